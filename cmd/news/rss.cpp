// The RSS reader: our own scanner passes over the prolog, then Expat reads the
// document from the root's start tag on. Handing Expat only the root keeps
// every entity out of reach (no document type declaration ever reaches it,
// so anything but the five predefined entities and character references is
// "undefined"), and lets text stand before the root as the feed format allows.

#include "rss.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quote.h"

namespace news {

namespace {

constexpr std::uint32_t tail2(char a, char b) {
    return (std::uint32_t(std::uint8_t(a)) << 8) | std::uint8_t(b);
}
constexpr std::uint32_t tail3(char a, char b, char c) {
    return (tail2(a, b) << 8) | std::uint8_t(c);
}
constexpr std::uint32_t tail4(char a, char b, char c, char d) {
    return (tail3(a, b, c) << 8) | std::uint8_t(d);
}

// Expat's memory, counted against kParserMemoryLimit. Expat's allocator
// functions take no context, so the budget of the parser being called is
// named by a thread-local while we call it, and every block remembers the
// budget it was counted against (in a header before it) for when it is
// grown or freed.
struct Budget {
    std::size_t used = 0;
    bool exceeded = false;
};

thread_local Budget* tBudget = nullptr;

class BudgetScope {
  public:
    explicit BudgetScope(Budget& b) : saved_(tBudget) { tBudget = &b; }
    ~BudgetScope() { tBudget = saved_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

  private:
    Budget* saved_;
};

struct BlockHead {
    std::size_t size;
    Budget* budget;
};
constexpr std::size_t kHeadSize = alignof(std::max_align_t);
static_assert(sizeof(BlockHead) <= kHeadSize);

bool fits(Budget* b, std::size_t more) {
    if (b == nullptr || more <= kParserMemoryLimit - b->used)
        return true;
    b->exceeded = true;
    return false;
}

void* budgetMalloc(std::size_t n) {
    Budget* b = tBudget;
    if (!fits(b, n))
        return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(kHeadSize + n));
    if (p == nullptr)
        return nullptr;
    const BlockHead head{n, b};
    std::memcpy(p, &head, sizeof head);
    if (b != nullptr)
        b->used += n;
    return p + kHeadSize;
}

void budgetFree(void* block) {
    if (block == nullptr)
        return;
    auto* p = static_cast<unsigned char*>(block) - kHeadSize;
    BlockHead head;
    std::memcpy(&head, p, sizeof head);
    if (head.budget != nullptr)
        head.budget->used -= head.size;
    std::free(p);
}

void* budgetRealloc(void* block, std::size_t n) {
    if (block == nullptr)
        return budgetMalloc(n);
    auto* p = static_cast<unsigned char*>(block) - kHeadSize;
    BlockHead head;
    std::memcpy(&head, p, sizeof head);
    if (n > head.size && !fits(head.budget, n - head.size))
        return nullptr;
    auto* q = static_cast<unsigned char*>(std::realloc(p, kHeadSize + n));
    if (q == nullptr)
        return nullptr;
    if (head.budget != nullptr)
        head.budget->used = head.budget->used - head.size + n;
    head.size = n;
    std::memcpy(q, &head, sizeof head);
    return q + kHeadSize;
}

const XML_Memory_Handling_Suite kBudgetSuite{&budgetMalloc, &budgetRealloc, &budgetFree};

std::string mib(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// Largest buffer of a field that is kept for the next item.
constexpr std::size_t kKeptFieldCapacity = 4096;

// The most handed to Expat in one call.
constexpr std::size_t kParsePiece = 64 * 1024;

// Longest processing instruction body kept for inspection; only the XML
// declaration is looked at, and a real one is a few dozen bytes.
constexpr std::size_t kMaxDeclaration = 4096;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of pseudo-attribute `name` in an XML declaration body, or
// nullopt-like empty/false when it is absent or not a quoted value.
bool declValue(std::string_view body, std::string_view name, std::string& value) {
    for (std::size_t at = body.find(name); at != std::string_view::npos;
         at = body.find(name, at + 1)) {
        if (at > 0 && !isSpace(body[at - 1]))
            continue;
        std::size_t i = at + name.size();
        while (i < body.size() && isSpace(body[i]))
            ++i;
        if (i >= body.size() || body[i] != '=')
            continue;
        ++i;
        while (i < body.size() && isSpace(body[i]))
            ++i;
        if (i >= body.size() || (body[i] != '"' && body[i] != '\''))
            continue;
        std::size_t end = body.find(body[i], i + 1);
        if (end == std::string_view::npos)
            continue;
        value.assign(body.substr(i + 1, end - i - 1));
        return true;
    }
    return false;
}

bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Whether the local part of element name `name` (what follows its last ':')
// is `local`, which holds no ':'.
bool isLocal(std::string_view name, std::string_view local) {
    return name.ends_with(local) &&
           (name.size() == local.size() || name[name.size() - local.size() - 1] == ':');
}

// The field of an item that element `name` sets: 0 title, 1 link, 2 pubDate,
// 3 guid, -1 none. Decided by the last letter first, as this runs for every
// child of every item.
int fieldIndex(std::string_view name) {
    if (name.empty())
        return -1;
    switch (name.back()) {
        case 'e':
            if (isLocal(name, "title"))
                return 0;
            if (isLocal(name, "pubDate"))
                return 2;
            return -1;
        case 'k':
            return isLocal(name, "link") ? 1 : -1;
        case 'd':
            return isLocal(name, "guid") ? 3 : -1;
        default:
            return -1;
    }
}

}  // namespace

// Expat and the position in the newsRSS shape. Levels: 1 root, 2 channel,
// 3 item, 4 field. Elements that are not part of the shape are skipped by
// counting their depth, so nesting costs an integer, never stack.
struct RSSDecoder::Parser {
    Budget budget;  // before xml: Expat's blocks are counted against it until freed
    XML_Parser xml = nullptr;
    newsRSS* rss = nullptr;
    std::uint64_t level = 0;
    std::uint64_t skip = 0;
    // The open item's fields, gathered here and copied into one block when
    // the item ends; their buffers are reused from item to item.
    std::array<std::string, 4> fields;
    std::string* field = nullptr;
    std::size_t itemsSize = 0;  // counted against kItemsMemoryLimit
    bool done = false;
    bool outOfMemory = false;
    bool tooManyItems = false;

    explicit Parser(newsRSS* out) : rss(out) {
        BudgetScope scope(budget);
        xml = XML_ParserCreate_MM("UTF-8", &kBudgetSuite, nullptr);
        if (!xml)
            throw std::bad_alloc();
        XML_SetUserData(xml, this);
        XML_SetElementHandler(xml, &Parser::onStart, &Parser::onEnd);
        // Character data matters only inside a field; outside, Expat is
        // spared the calls (see listen()).
    }

    // Text is wanted exactly while a field element is open and no nested
    // element inside it is.
    void listen(bool on) { XML_SetCharacterDataHandler(xml, on ? &Parser::onText : nullptr); }
    ~Parser() { XML_ParserFree(xml); }

    // Counts `n` more bytes of items; false (and the parser stopped) when
    // that would pass kItemsMemoryLimit.
    bool grow(std::size_t n) {
        if (n <= kItemsMemoryLimit - itemsSize) {
            itemsSize += n;
            return true;
        }
        tooManyItems = true;
        XML_StopParser(xml, XML_FALSE);
        return false;
    }

    void outOfMemoryStop() {
        outOfMemory = true;
        XML_StopParser(xml, XML_FALSE);
    }

    // The open item has ended: it joins the list. A field buffer that an
    // unusually long text made large is let go, so that the text is not
    // held twice for the rest of the document.
    void addItem() {
        try {
            rss->Channel.Items.emplace_back(fields[0], fields[1], fields[2], fields[3]);
        } catch (const std::bad_alloc&) {
            outOfMemoryStop();
        }
        for (std::string& f : fields) {
            if (f.capacity() > kKeptFieldCapacity)
                std::string().swap(f);
        }
    }

    void start(std::string_view name) {
        if (skip != 0) {
            ++skip;
            return;
        }
        switch (level) {
            case 0:
                level = 1;
                return;
            case 1:
                if (isLocal(name, "channel")) {
                    level = 2;
                    return;
                }
                break;
            case 2:
                if (isLocal(name, "item")) {
                    if (!grow(sizeof(newsRSS::item)))
                        return;
                    for (std::string& f : fields)
                        f.clear();
                    level = 3;
                    return;
                }
                break;
            case 3:
                if (int i = fieldIndex(name); i >= 0) {
                    field = &fields[std::size_t(i)];
                    itemsSize -= field->size();
                    field->clear();  // the last occurrence wins
                    level = 4;
                    listen(true);
                    return;
                }
                break;
            case 4:
                listen(false);  // text of a nested element is left out
                break;
            default:
                break;
        }
        skip = 1;
    }

    void end() {
        if (skip != 0) {
            if (--skip == 0 && level == 4)
                listen(true);  // back in the field
            return;
        }
        if (level == 4) {
            field = nullptr;
            listen(false);
        } else if (level == 3) {
            addItem();
        }
        if (--level == 0) {
            done = true;
            XML_StopParser(xml, XML_FALSE);
        }
    }

    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<Parser*>(self)->start(std::string_view(name));
    }
    static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<Parser*>(self)->end(); }
    static void XMLCALL onText(void* self, const XML_Char* s, int len) {
        auto* p = static_cast<Parser*>(self);
        if (!p->grow(static_cast<std::size_t>(len)))
            return;
        try {
            p->field->append(s, static_cast<std::size_t>(len));
        } catch (const std::bad_alloc&) {
            p->outOfMemoryStop();
        }
    }
};

newsRSS::item::item(std::string_view title, std::string_view link, std::string_view pubDate,
                    std::string_view guid) {
    text_.reserve(title.size() + link.size() + pubDate.size() + guid.size());
    std::size_t i = 0;
    for (std::string_view f : {title, link, pubDate, guid}) {
        text_.append(f);
        ends_[i++] = static_cast<std::uint32_t>(text_.size());
    }
}

RSSDecoder::RSSDecoder() : parser_(std::make_unique<Parser>(&rss_)) {}
RSSDecoder::~RSSDecoder() = default;

RSSDecoder::Status RSSDecoder::fail(std::string message) {
    status_ = Status::failed;
    error_ = Error(std::move(message));
    return status_;
}

RSSDecoder::Status RSSDecoder::failLimits() {
    if (parser_->budget.exceeded) {
        return fail("xml: document needs more than " + mib(kParserMemoryLimit) +
                    " to parse (elements nested too deep or a token too long)");
    }
    if (parser_->tooManyItems)
        return fail("xml: items larger than " + mib(kItemsMemoryLimit) + " in all");
    return status_;
}

RSSDecoder::Status RSSDecoder::failSyntax(std::uint64_t line, std::string_view what) {
    return fail("XML syntax error on line " + std::to_string(line) + ": " + std::string(what));
}

RSSDecoder::Status RSSDecoder::feed(std::string_view chunk) {
    if (status_ != Status::more)
        return status_;
    return inRoot_ ? feedParser(chunk) : scanProlog(chunk);
}

RSSDecoder::Status RSSDecoder::feedParser(std::string_view chunk) {
    Parser& p = *parser_;
    BudgetScope scope(p.budget);
    do {
        // Expat copies each piece into its own buffer before parsing it:
        // pieces of moderate size keep that copy, counted against
        // kParserMemoryLimit, small whatever the caller hands us at once.
        std::size_t n = std::min(chunk.size(), kParsePiece);
        if (XML_Parse(p.xml, chunk.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
            if (p.done) {
                status_ = Status::done;
                return status_;
            }
            if (Status s = failLimits(); s == Status::failed)
                return s;
            if (p.outOfMemory)
                return fail("xml: out of memory");
            return failSyntax(lines_ + XML_GetCurrentLineNumber(p.xml),
                              XML_ErrorString(XML_GetErrorCode(p.xml)));
        }
        chunk.remove_prefix(n);
    } while (!chunk.empty());
    return status_;
}

RSSDecoder::Status RSSDecoder::finish() {
    if (status_ != Status::more)
        return status_;
    if (!inRoot_) {
        if (prolog_ == Prolog::text)
            return fail("EOF");
        return failSyntax(lines_ + 1, "unexpected end of input");
    }
    Parser& p = *parser_;
    BudgetScope scope(p.budget);
    if (XML_Parse(p.xml, nullptr, 0, XML_TRUE) != XML_STATUS_OK || !p.done) {
        if (Status s = failLimits(); s == Status::failed)
            return s;
        XML_Error code = XML_GetErrorCode(p.xml);
        // Expat says "no element found" when the input ends inside the root.
        std::string_view what = code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_NONE
                                    ? "unexpected end of input"
                                    : XML_ErrorString(code);
        return failSyntax(lines_ + XML_GetCurrentLineNumber(p.xml), what);
    }
    status_ = Status::done;
    return status_;
}

// The XML declaration: version 1.0 and UTF-8 only, when they are stated.
bool RSSDecoder::checkDeclaration() {
    std::string value;
    if (declValue(piBody_, "version", value) && value != "1.0") {
        failSyntax(lines_ + 1,
                   "unsupported version " + quote(value) + "; only version 1.0 is supported");
        return false;
    }
    if (declValue(piBody_, "encoding", value) && !value.empty() && !equalsFold(value, "utf-8")) {
        fail("xml: encoding " + quote(value) + " is not supported (only UTF-8)");
        return false;
    }
    return true;
}

RSSDecoder::Status RSSDecoder::scanProlog(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char b = chunk[i];
        if (prolog_ == Prolog::lt && b != '?' && b != '!') {
            // The root's start tag (or something malformed that Expat will
            // name): from here on Expat reads.
            inRoot_ = true;
            if (feedParser("<") != Status::more)
                return status_;
            return feedParser(chunk.substr(i));
        }
        if (b == '\r') {
            ++lines_;
            prevCR_ = true;
        } else {
            if (b == '\n' && !prevCR_)
                ++lines_;
            prevCR_ = false;
        }
        tail_ = (tail_ << 8) | std::uint8_t(b);

        switch (prolog_) {
            case Prolog::text:
                if (b == '<')
                    prolog_ = Prolog::lt;
                break;
            case Prolog::lt:
                tail_ = 0;
                if (b == '?') {
                    prolog_ = Prolog::pi;
                    piTarget_.clear();
                    piBody_.clear();
                    piTargetDone_ = false;
                } else {
                    prolog_ = Prolog::bang;
                    bang_.clear();
                }
                break;
            case Prolog::pi:
                if ((tail_ & 0xFFFF) == tail2('?', '>') && (piTargetDone_ || !piTarget_.empty())) {
                    // piTarget_ / piBody_ hold a trailing '?' that ends the PI.
                    std::string& last = piTargetDone_ ? piBody_ : piTarget_;
                    if (!last.empty())
                        last.pop_back();
                    if (piTarget_.empty()) {
                        return failSyntax(lines_ + 1, "processing instruction without target");
                    }
                    if (piTarget_ == "xml") {
                        if (piBody_.size() > kMaxDeclaration) {
                            return failSyntax(lines_ + 1, "XML declaration too long");
                        }
                        if (!checkDeclaration())
                            return status_;
                    }
                    prolog_ = Prolog::text;
                } else if ((tail_ & 0xFFFF) == tail2('?', '>')) {
                    return failSyntax(lines_ + 1, "processing instruction without target");
                } else if (!piTargetDone_) {
                    if (isSpace(b)) {
                        piTargetDone_ = true;
                    } else if (piTarget_.size() <= kMaxDeclaration) {
                        piTarget_.push_back(b);
                    }
                } else if (piTarget_ == "xml" && piBody_.size() <= kMaxDeclaration) {
                    piBody_.push_back(b);
                } else if (piTarget_ != "xml" && b == '?') {
                    // Keep the '?' so that the end test above can strip it.
                    piBody_.assign(1, '?');
                }
                break;
            case Prolog::bang:
                bang_.push_back(b);
                if (bang_[0] == '-') {
                    if (bang_.size() == 2) {
                        if (b != '-')
                            return failSyntax(lines_ + 1, "invalid sequence \"<!-\"");
                        prolog_ = Prolog::comment;
                        tail_ = 0;
                    }
                } else if (bang_[0] == '[') {
                    static constexpr std::string_view cdata = "[CDATA[";
                    if (cdata.substr(0, bang_.size()) != bang_) {
                        return failSyntax(lines_ + 1, "invalid sequence \"<![\"");
                    }
                    if (bang_.size() == cdata.size()) {
                        prolog_ = Prolog::cdata;
                        tail_ = 0;
                    }
                } else {
                    prolog_ = Prolog::directive;
                    quote_ = 0;
                    dirDepth_ = 0;
                    tail_ = std::uint8_t(b);
                    if (b == '"' || b == '\'')
                        quote_ = b;
                    if (b == '>')
                        prolog_ = Prolog::text;
                    if (b == '<')
                        ++dirDepth_;
                }
                break;
            case Prolog::comment:
                if ((tail_ & 0xFFFF00) == tail3('-', '-', 0) && (tail_ & 0xFF0000) != 0) {
                    // "--" must end the comment.
                    if (b != '>') {
                        return failSyntax(lines_ + 1, "invalid sequence \"--\" inside a comment");
                    }
                    prolog_ = Prolog::text;
                }
                break;
            case Prolog::cdata:
                if ((tail_ & 0xFFFFFF) == tail3(']', ']', '>'))
                    prolog_ = Prolog::text;
                break;
            case Prolog::directive:
                if (quote_ != 0) {
                    if (b == quote_)
                        quote_ = 0;
                } else if (b == '"' || b == '\'') {
                    quote_ = b;
                } else if (b == '<') {
                    ++dirDepth_;
                } else if (b == '>') {
                    if (dirDepth_ == 0) {
                        prolog_ = Prolog::text;
                    } else {
                        --dirDepth_;
                    }
                } else if (tail_ == tail4('<', '!', '-', '-')) {
                    --dirDepth_;  // the '<' opened a comment, not a nesting
                    prolog_ = Prolog::dirComment;
                    tail_ = 0;
                }
                break;
            case Prolog::dirComment:
                if ((tail_ & 0xFFFFFF) == tail3('-', '-', '>')) {
                    prolog_ = Prolog::directive;
                    tail_ = 0;
                }
                break;
        }
    }
    return status_;
}

Result<newsRSS> RSSDecoder::decode(std::string_view doc) {
    RSSDecoder d;
    d.feed(doc);
    if (d.finish() == Status::failed)
        return d.error();
    return std::move(d.result());
}

}  // namespace news

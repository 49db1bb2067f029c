// The RSS reader: our own scanner passes over the prolog, then Expat reads the
// document from the root's start tag on. Handing Expat only the root keeps
// every entity out of reach (no document type declaration ever reaches it,
// so anything but the five predefined entities and character references is
// "undefined"), and lets text stand before the root as the feed format allows.

#include "platform/rss.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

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

// The most handed to Expat in one call while it keeps up.
constexpr std::size_t kParsePiece = 64 * 1024;

// Expat 2.5 scans an unfinished token (a comment, a tag, an attribute value)
// again from its start whenever it is given more input, so a token that a
// feed keeps long would cost time quadratic in its length, all of it on the
// feed loop that serves every other GET /news. Once Expat
// holds an unfinished tail longer than kRescanAtOnce, the next bytes are
// copied into Expat's own buffer without being parsed until they are as
// many as that tail, and then parsed in one call: the tail doubles between
// two scans, so every byte is scanned a few times at most (newer Expat
// releases defer their re-parsing the same way). A shorter tail is scanned
// again at once: that costs at most this much per piece.
constexpr std::size_t kRescanAtOnce = 64 * 1024;
// The tail and the bytes deferred behind it stay within half the parser's
// budget, as Expat's buffer is copied into one twice its size to grow: past
// that the deferral shrinks, so that the longest token that fits is not cut
// by it, down to kRescanAtOnce for the last stretch before the limit.
constexpr std::size_t kDeferredSpan = kParserMemoryLimit / 2 - 64 * 1024;
// Longest processing instruction body kept for inspection; only the XML
// declaration is looked at, and a real one is a few dozen bytes.
constexpr std::size_t kMaxDeclaration = 4096;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "U+0001" and the like.
std::string codePoint(char32_t c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4)
        s.push_back(kHex[(c >> shift) & 0xF]);
    return "U+" + s;
}

// The characters an XML 1.0 document may hold.
bool isXMLChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the UTF-8 sequence that lead byte `b` begins (0 when no
// sequence begins with it).
std::uint8_t utf8Length(unsigned char b) {
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool isPredefinedEntity(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "apos" || name == "quot";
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

// The long unfinished token that Expat holds while its re-scan is deferred,
// read alongside Expat: the deferred bytes are handed over as soon as one of
// them may end the token, so that what follows it (the rest of the document,
// the root's end tag) is parsed when it arrives, not when more bytes have
// come or the input ends. Only the true end of a token counts ('>' inside a
// quoted attribute value does not), so that a hostile token cannot force
// a re-scan with every few bytes it sends.
struct TokenWatch {
    enum class Kind : std::uint8_t { unknown, startTag, endTag, comment, cdata, pi, reference };
    std::uint64_t start = UINT64_MAX;  // where the token begins in the input
    std::uint64_t to = 0;              // the input up to here has been watched
    Kind kind = Kind::unknown;
    char quote = 0;          // the open quote of an attribute value in a start tag
    std::uint32_t last = 0;  // the last bytes watched, for "-->", "]]>", "?>"

    // Starts watching the token `token` (its bytes so far) that begins at
    // input offset `at`; false when those bytes already hold an end.
    bool begin(std::uint64_t at, std::string_view token) {
        start = at;
        to = at + token.size();
        quote = 0;
        last = 0;
        std::size_t skip = 0;
        if (token.starts_with("<!--")) {
            kind = Kind::comment;
            skip = 4;
        } else if (token.starts_with("<![CDATA[")) {
            kind = Kind::cdata;
            skip = 9;
        } else if (token.starts_with("<?")) {
            kind = Kind::pi;
            skip = 2;
        } else if (token.starts_with("</")) {
            kind = Kind::endTag;
            skip = 2;
        } else if (token.starts_with("<")) {
            kind = Kind::startTag;
            skip = 1;
        } else if (token.starts_with("&")) {
            kind = Kind::reference;
            skip = 1;
        } else {
            kind = Kind::unknown;
        }
        skip = std::min(skip, token.size());
        for (char b : token.substr(skip)) {
            if (ends(b))
                return false;
        }
        return true;
    }

    // Watches the next byte of the token: true when the token may end with it.
    bool ends(char b) {
        last = (last << 8) | std::uint8_t(b);
        switch (kind) {
            case Kind::startTag:
                if (quote != 0) {
                    if (b == quote)
                        quote = 0;
                    return false;
                }
                if (b == '"' || b == '\'')
                    quote = b;
                return b == '>';
            case Kind::endTag:
                return b == '>';
            case Kind::comment:
                return (last & 0xFFFFFF) == tail3('-', '-', '>');
            case Kind::cdata:
                return (last & 0xFFFFFF) == tail3(']', ']', '>');
            case Kind::pi:
                return (last & 0xFFFF) == tail2('?', '>');
            case Kind::reference:
                return !isNameByte(b) && b != '#';
            case Kind::unknown:
                break;
        }
        return b == '>' || b == ';';
    }
};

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
    // Bytes written into Expat's buffer but not parsed yet, while it holds a
    // long unfinished token (see kRescanAtOnce).
    char* deferred = nullptr;
    std::size_t deferredSize = 0;    // room obtained from XML_GetBuffer
    std::size_t deferredFilled = 0;  // of which written
    std::uint64_t given = 0;         // bytes given to Expat so far
    std::uint64_t tail = 0;          // of those, the unfinished token it holds unparsed
    TokenWatch watch;                // what would end that token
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
    while (!chunk.empty()) {
        if (p.deferred == nullptr && p.tail > kRescanAtOnce) {
            // Expat holds a long unfinished token: its next scan waits until
            // it has as many new bytes as it would scan again.
            std::size_t room = static_cast<std::size_t>(p.tail);
            if (p.tail + room > kDeferredSpan) {
                room = p.tail + kRescanAtOnce < kDeferredSpan
                           ? kDeferredSpan - static_cast<std::size_t>(p.tail)
                           : kRescanAtOnce;
            }
            const std::uint64_t at = p.given - p.tail;
            if (p.watch.start != at || p.watch.to != p.given) {
                // A token not watched yet: read what Expat holds of it.
                int offset = 0, size = 0;
                const char* held = XML_GetInputContext(p.xml, &offset, &size);
                const bool whole = held != nullptr && offset >= 0 && size >= offset &&
                                   std::uint64_t(size - offset) == p.tail;
                const std::string_view token =
                    whole ? std::string_view(held + offset, std::size_t(size - offset))
                          : std::string_view();
                if (!p.watch.begin(at, token))
                    p.watch.kind = TokenWatch::Kind::unknown;
                p.watch.to = p.given;
            }
            p.deferred = static_cast<char*>(XML_GetBuffer(p.xml, static_cast<int>(room)));
            if (p.deferred == nullptr)
                return failParser();
            p.deferredSize = room;
            p.deferredFilled = 0;
        }
        if (p.deferred != nullptr) {
            const std::size_t room = std::min(chunk.size(), p.deferredSize - p.deferredFilled);
            std::size_t n = 0;
            bool ended = false;
            while (n < room && !ended)
                ended = p.watch.ends(chunk[n++]);
            std::memcpy(p.deferred + p.deferredFilled, chunk.data(), n);
            p.deferredFilled += n;
            p.watch.to += n;
            chunk.remove_prefix(n);
            if ((ended || p.deferredFilled == p.deferredSize) && parseDeferred() != Status::more)
                return status_;
            continue;
        }
        // Expat copies each piece into its own buffer before parsing it:
        // pieces of moderate size keep that copy small whatever the caller
        // hands us at once.
        const std::size_t n = std::min(chunk.size(), kParsePiece);
        if (XML_Parse(p.xml, chunk.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
            return failParser();
        parsed(n);
        chunk.remove_prefix(n);
    }
    return status_;
}

// Parses the bytes written into Expat's buffer behind the unfinished token.
RSSDecoder::Status RSSDecoder::parseDeferred() {
    Parser& p = *parser_;
    const std::size_t n = p.deferredFilled;
    p.deferred = nullptr;
    if (XML_ParseBuffer(p.xml, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
        return failParser();
    parsed(n);
    return status_;
}

// Expat has parsed `n` more bytes: where it stopped is the start of the
// token it could not finish.
void RSSDecoder::parsed(std::size_t n) {
    Parser& p = *parser_;
    p.given += n;
    const XML_Index at = XML_GetCurrentByteIndex(p.xml);
    p.tail = at < 0 || std::uint64_t(at) > p.given ? 0 : p.given - std::uint64_t(at);
}

// Expat stopped: the root has ended, or why the document is refused.
RSSDecoder::Status RSSDecoder::failParser() {
    Parser& p = *parser_;
    if (p.done) {
        status_ = Status::done;
        return status_;
    }
    if (Status s = failLimits(); s == Status::failed)
        return s;
    if (p.outOfMemory || XML_GetErrorCode(p.xml) == XML_ERROR_NO_MEMORY)
        return fail("xml: out of memory");
    return failSyntax(lines_ + XML_GetCurrentLineNumber(p.xml),
                      XML_ErrorString(XML_GetErrorCode(p.xml)));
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
    const std::size_t n = p.deferred != nullptr ? p.deferredFilled : 0;
    p.deferred = nullptr;
    const XML_Status last = n != 0 ? XML_ParseBuffer(p.xml, static_cast<int>(n), XML_TRUE)
                                   : XML_Parse(p.xml, nullptr, 0, XML_TRUE);
    if (last != XML_STATUS_OK || !p.done) {
        if (p.done) {
            status_ = Status::done;
            return status_;
        }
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

// Every byte before the root: valid UTF-8, and only characters XML allows.
RSSDecoder::Status RSSDecoder::checkPrologByte(char b) {
    const auto u = static_cast<unsigned char>(b);
    if (utf8Need_ == 0) {
        if (u < 0x80) {
            if (!isXMLChar(u))
                return failSyntax(lines_ + 1, "character " + codePoint(u) + " is not allowed");
            return status_;
        }
        utf8Need_ = utf8Length(u);
        if (utf8Need_ == 0)
            return failSyntax(lines_ + 1, "invalid UTF-8");
        utf8Have_ = 0;
    }
    utf8_[utf8Have_++] = b;
    if (utf8Have_ < utf8Need_)
        return status_;
    char32_t c = 0;
    const std::string_view seq(utf8_.data(), utf8Need_);
    utf8Need_ = 0;
    if (decodeUTF8(seq, 0, c) != seq.size())
        return failSyntax(lines_ + 1, "invalid UTF-8");
    if (!isXMLChar(c))
        return failSyntax(lines_ + 1, "character " + codePoint(c) + " is not allowed");
    return status_;
}

// The next byte of a reference in the text before the root: only the five
// predefined entities and numbers of characters XML allows; no document type
// declaration defines anything for this reader.
RSSDecoder::Status RSSDecoder::checkReference(char b) {
    auto invalid = [&] {
        // A line end that breaks the reference is counted already.
        const bool lineEnd = b == '\n' || b == '\r';
        return failSyntax(lines_ + (lineEnd ? 0 : 1), "invalid character entity reference");
    };
    switch (ref_) {
        case Ref::none:
            break;
        case Ref::amp:
            refName_.clear();
            refCode_ = 0;
            if (b == '#') {
                ref_ = Ref::hash;
            } else if (isNameByte(b) && !(b >= '0' && b <= '9') && b != '-' && b != '.') {
                ref_ = Ref::name;
                refName_.push_back(b);
            } else {
                return invalid();
            }
            break;
        case Ref::name:
            if (b == ';') {
                if (!isPredefinedEntity(refName_))
                    return failSyntax(lines_ + 1, "undefined entity");
                ref_ = Ref::none;
            } else if (!isNameByte(b)) {
                return invalid();
            } else if (refName_.size() <= 4) {
                refName_.push_back(b);
            } else {
                refName_ = "-";  // longer than any predefined name
            }
            break;
        case Ref::hash:
            if (b == 'x') {
                ref_ = Ref::hexStart;
            } else if (b >= '0' && b <= '9') {
                ref_ = Ref::dec;
                refCode_ = std::uint32_t(b - '0');
            } else {
                return invalid();
            }
            break;
        case Ref::dec:
        case Ref::hexStart:
        case Ref::hex: {
            const bool hex = ref_ != Ref::dec;
            if (b == ';' && ref_ != Ref::hexStart) {
                if (!isXMLChar(refCode_))
                    return failSyntax(lines_ + 1, "reference to invalid character number");
                ref_ = Ref::none;
                break;
            }
            const int digit = hex ? hexValue(b) : (b >= '0' && b <= '9' ? b - '0' : -1);
            if (digit < 0)
                return invalid();
            ref_ = hex ? Ref::hex : Ref::dec;
            refCode_ = std::min<std::uint32_t>(refCode_ * (hex ? 16 : 10) + std::uint32_t(digit),
                                               0x110000);
            break;
        }
    }
    return status_;
}

RSSDecoder::Status RSSDecoder::scanProlog(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char b = chunk[i];
        if (prolog_ == Prolog::lt && b != '?' && b != '!') {
            // The root's start tag (or something malformed that Expat will
            // name): from here on Expat reads. Its first two bytes are the
            // only ones Expat guesses an encoding from, whatever it was told:
            // '<' then NUL would switch it to UTF-16, so the byte after '<'
            // is checked as every byte before it.
            if (checkPrologByte(b) != Status::more)
                return status_;
            inRoot_ = true;
            if (feedParser("<") != Status::more)
                return status_;
            return feedParser(chunk.substr(i));
        }
        if (checkPrologByte(b) != Status::more)
            return status_;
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
                if (ref_ != Ref::none) {
                    if (checkReference(b) != Status::more)
                        return status_;
                } else if (b == '&') {
                    ref_ = Ref::amp;
                } else if (b == '<') {
                    prolog_ = Prolog::lt;
                } else if ((tail_ & 0xFFFFFF) == tail3(']', ']', '>')) {
                    return failSyntax(lines_ + 1, "\"]]>\" outside a CDATA section");
                }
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

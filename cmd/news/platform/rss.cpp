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

#include "platform/rss_prolog.h"

namespace news {

namespace {

using detail::isNameByte;
using detail::tail2;
using detail::tail3;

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

// Expat and the position in the newsRSS shape. Levels: 1 root, 2 channel,
// 3 item, 4 field. Elements that are not part of the shape are skipped by
// counting their depth, so nesting costs an integer, never stack.
struct Parser {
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

}  // namespace

// The decoder's state: our scanner reads the prolog, then Expat the root.
class RSSDecoder::Impl {
  public:
    Status feed(std::string_view chunk);
    Status finish();

    Status status_ = Status::more;
    Error error_;
    newsRSS rss_;

  private:
    Status scanProlog(std::string_view chunk);
    Status feedParser(std::string_view chunk);
    Status parseDeferred();
    void parsed(std::size_t n);
    Status failParser();
    Status fail(std::string message);
    Status failSyntax(std::uint64_t line, std::string_view what);
    Status failLimits();  // failed when a memory limit was passed, else unchanged

    detail::PrologScanner prolog_;
    bool inRoot_ = false;  // the root's start tag has been handed to Expat
    std::unique_ptr<Parser> parser_ = std::make_unique<Parser>(&rss_);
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

RSSDecoder::RSSDecoder() : impl_(std::make_unique<Impl>()) {}
RSSDecoder::~RSSDecoder() = default;

RSSDecoder::Status RSSDecoder::feed(std::string_view chunk) {
    return impl_->feed(chunk);
}

RSSDecoder::Status RSSDecoder::finish() {
    return impl_->finish();
}

const Error& RSSDecoder::error() const {
    return impl_->error_;
}

newsRSS& RSSDecoder::result() {
    return impl_->rss_;
}

RSSDecoder::Status RSSDecoder::Impl::fail(std::string message) {
    status_ = Status::failed;
    error_ = Error(std::move(message));
    return status_;
}

RSSDecoder::Status RSSDecoder::Impl::failLimits() {
    if (parser_->budget.exceeded) {
        return fail("xml: document needs more than " + mib(kParserMemoryLimit) +
                    " to parse (elements nested too deep or a token too long)");
    }
    if (parser_->tooManyItems)
        return fail("xml: items larger than " + mib(kItemsMemoryLimit) + " in all");
    return status_;
}

RSSDecoder::Status RSSDecoder::Impl::failSyntax(std::uint64_t line, std::string_view what) {
    return fail(detail::syntaxError(line, what));
}

RSSDecoder::Status RSSDecoder::Impl::feed(std::string_view chunk) {
    if (status_ != Status::more)
        return status_;
    return inRoot_ ? feedParser(chunk) : scanProlog(chunk);
}

// Before the root: the scanner reads, until the root's start tag begins.
RSSDecoder::Status RSSDecoder::Impl::scanProlog(std::string_view chunk) {
    std::string_view rest;
    switch (prolog_.scan(chunk, rest)) {
        case detail::PrologScanner::Step::more:
            return status_;
        case detail::PrologScanner::Step::failed:
            return fail(std::move(prolog_.error()));
        case detail::PrologScanner::Step::root:
            break;
    }
    inRoot_ = true;
    if (feedParser("<") != Status::more)
        return status_;
    return feedParser(rest);
}

RSSDecoder::Status RSSDecoder::Impl::feedParser(std::string_view chunk) {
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
RSSDecoder::Status RSSDecoder::Impl::parseDeferred() {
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
void RSSDecoder::Impl::parsed(std::size_t n) {
    Parser& p = *parser_;
    p.given += n;
    const XML_Index at = XML_GetCurrentByteIndex(p.xml);
    p.tail = at < 0 || std::uint64_t(at) > p.given ? 0 : p.given - std::uint64_t(at);
}

// Expat stopped: the root has ended, or why the document is refused.
RSSDecoder::Status RSSDecoder::Impl::failParser() {
    Parser& p = *parser_;
    if (p.done) {
        status_ = Status::done;
        return status_;
    }
    if (Status s = failLimits(); s == Status::failed)
        return s;
    if (p.outOfMemory || XML_GetErrorCode(p.xml) == XML_ERROR_NO_MEMORY)
        return fail("xml: out of memory");
    return failSyntax(prolog_.lines() + XML_GetCurrentLineNumber(p.xml),
                      XML_ErrorString(XML_GetErrorCode(p.xml)));
}

RSSDecoder::Status RSSDecoder::Impl::finish() {
    if (status_ != Status::more)
        return status_;
    if (!inRoot_)
        return fail(prolog_.unfinished());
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
        return failSyntax(prolog_.lines() + XML_GetCurrentLineNumber(p.xml), what);
    }
    status_ = Status::done;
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

// Decoding of the YAML configuration text with references expanded: the
// node tree comes from libfyaml; the references are resolved on that tree
// (values only, in file order), and the record is filled by the YAML 1.2
// core schema's rules for null, booleans, integers and floats.
#include "configexpand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <libfyaml.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace news {

const ErrorKind kEndOfInput{"end of input"};

namespace {
// Expand's error for a "${" that no "}" closes, which quotes the whole value.
const ErrorKind kUnterminated{"unterminated reference"};
// The key whose value is the hub credential: an error never shows any of it.
constexpr std::string_view kSecretKey = "corvel_api_key";
// What an error says in place of the credential's text.
constexpr std::string_view kNotShown = "in the value of corvel_api_key, not shown";

// A text of the configuration as a message shows it: unchanged, unless it
// holds control bytes (a zero byte or a line break from a "\0" or "\n"
// escape), which are escaped so that the message stays one honest line.
std::string asWritten(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            const std::string q = quote(s);
            return q.substr(1, q.size() - 2);
        }
    }
    return std::string(s);
}

// The system's wording of an error code, in lower case.
std::string reason(int err) {
    std::string r = std::error_code(err, std::generic_category()).message();
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z')
        r[0] += 'a' - 'A';
    return r;
}
}  // namespace

Error systemError(std::string_view op, std::string_view path, int err) {
    return Error::fromCode(fmt::format("{} {}: {}", op, asWritten(path), reason(err)),
                           std::error_code(err, std::generic_category()));
}

namespace {

// An open file descriptor, closed on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

Result<std::string> readAll(ByteSource& r) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string data;
    for (;;) {
        const std::size_t old = data.size();
        data.resize(old + kChunk);
        auto n = r.read(data.data() + old, kChunk);
        if (!n)
            return n.error();
        data.resize(old + *n);
        if (*n == 0)
            return data;
    }
}

// A file as a byte source; the caller keeps it open.
class FdSource : public ByteSource {
  public:
    FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return systemError("read", path_, errno);
        }
    }

  private:
    int fd_;
    std::string path_;
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return systemError("open", path, errno);
    FdSource src(fd.get(), path);
    return readAll(src);
}

namespace {

// The walk of the node tree never goes deeper than this; the parser's own
// limit is far lower, so this only guards against a change underneath.
constexpr int kMaxDepth = 1000;

// A value inside a message shows at most this many bytes.
constexpr std::size_t kShownBytes = 64;

std::string shown(std::string_view v) {
    if (v.size() <= kShownBytes)
        return quote(v);
    return quote(v.substr(0, kShownBytes)) + "...";
}

Error yamlError(int line, std::string_view message) {
    if (line > 0)
        return Error(fmt::format("yaml: line {}: {}", line, message));
    return Error(fmt::format("yaml: {}", message));
}

// A YAML stream may hold only printable characters: tab, line breaks and the
// printable ranges of Unicode, in UTF-8 here. The parser underneath is
// lenient (it cuts a value at a zero byte and drops malformed bytes without
// a word), so the text is checked before it is parsed.
Error checkCharacters(std::string_view data) {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < data.size(); ++column) {
        char32_t r = 0;
        const std::size_t n = decodeUTF8(data, i, r);
        if (n == 0) {
            return Error(fmt::format("yaml: line {}, column {}: invalid UTF-8 (byte 0x{:02x})",
                                     line, column, static_cast<unsigned char>(data[i])));
        }
        const bool c0 = r < 0x20 && r != '\t' && r != '\n' && r != '\r';
        const bool c1 = (r >= 0x7F && r <= 0x9F && r != 0x85) || r == 0xFFFE || r == 0xFFFF;
        if (c0 || c1) {
            return Error(
                fmt::format("yaml: line {}, column {}: control character U+{:04X} is not allowed",
                            line, column, static_cast<unsigned>(r)));
        }
        if (r == '\n' || (r == '\r' && (i + 1 == data.size() || data[i + 1] != '\n'))) {
            ++line;
            column = 0;
        }
        i += n;
    }
    return {};
}

// Keeps a diagnostic message printable: it may quote bytes of the input.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return out;
}

// libfyaml's message without the bytes of the text that it quotes ("invalid
// escape 'q' in double-quoted string"): the error may lie in the credential,
// and its line and column point at those bytes anyway.
std::string withoutQuotedInput(std::string_view msg) {
    std::string out;
    for (std::size_t i = 0; i < msg.size();) {
        const std::size_t open = msg.find('\'', i);
        const std::size_t close = open == std::string_view::npos ? open : msg.find('\'', open + 1);
        if (close == std::string_view::npos) {
            out += msg.substr(i);
            break;
        }
        out += msg.substr(i, open - i);
        if (!out.empty() && out.back() == ' ')
            out.pop_back();
        i = close + 1;
    }
    // "plain scalar cannot start with '@'" still needs its object.
    if (const std::size_t at = out.find("start with"); at != std::string::npos) {
        const std::size_t after = at + std::string_view("start with").size();
        if (after == out.size() || out[after] != ' ' || out.compare(after, 9, " followed") == 0)
            out.insert(after, " this character");
    }
    return out;
}

std::string twice(std::string_view key) {
    return fmt::format("key {} given twice in one mapping", shown(key));
}

void discardOutput(fy_diag*, void*, const char*, std::size_t) {}

// libfyaml refuses a document nested 64 levels deep, but its scanner first
// reads a flow collection's tokens far ahead of the parser: a megabyte of
// "[" took seconds to refuse. This finds, cheaply, the first "[" or "{" at
// which flow collections may stand kDeepFlow levels deep, so that a parse of
// the text up to there refuses it at once. The scan is rough (a "[" inside a
// plain scalar or a block scalar counts too): only that parse decides.
constexpr int kDeepFlow = 64;

std::size_t deepFlowStart(std::string_view s) {
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool tokenStart =
            i == 0 || std::string_view(" \t\r\n").find(s[i - 1]) != std::string_view::npos;
        const bool nodeStart =
            tokenStart ||
            (depth > 0 && std::string_view("[{,:").find(s[i - 1]) != std::string_view::npos);
        if (c == '#' && tokenStart) {
            i = s.find_first_of("\r\n", i);
            if (i == std::string_view::npos)
                break;
        } else if ((c == '"' || c == '\'') && nodeStart) {
            // A quoted scalar: "\" escapes in double quotes, '' in single.
            for (++i; i < s.size(); ++i) {
                if (c == '"' && s[i] == '\\') {
                    ++i;
                } else if (s[i] == c) {
                    if (c == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
                        ++i;
                        continue;
                    }
                    break;
                }
            }
        } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '<') {
            i = s.find('>', i);  // a verbatim tag may hold brackets
            if (i == std::string_view::npos)
                break;
        } else if ((c == '[' || c == '{') && (depth > 0 || tokenStart)) {
            if (++depth >= kDeepFlow)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

// The YAML 1.2 core schema's reading of an untagged plain scalar.
enum class Kind { null, boolean, integer, floating, text };

bool allOf(std::string_view s, bool (*pred)(char)) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (!pred(c))
            return false;
    }
    return true;
}
bool isDec(char c) {
    return c >= '0' && c <= '9';
}
bool isOct(char c) {
    return c >= '0' && c <= '7';
}
bool isHex(char c) {
    return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isNullWord(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool isTrueWord(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE";
}
bool isFalseWord(std::string_view s) {
    return s == "false" || s == "False" || s == "FALSE";
}
// The older YAML words for a boolean, still taken for a boolean field when
// written plain (auto_start: yes).
bool isOldTrueWord(std::string_view s) {
    return s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" ||
           s == "On" || s == "ON";
}
bool isOldFalseWord(std::string_view s) {
    return s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" ||
           s == "Off" || s == "OFF";
}
std::string_view unsigned_(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    return s;
}
bool isIntText(std::string_view s) {
    if (s.starts_with("0o"))
        return allOf(s.substr(2), isOct);
    if (s.starts_with("0x"))
        return allOf(s.substr(2), isHex);
    return allOf(unsigned_(s), isDec);
}
bool isFloatText(std::string_view s) {
    std::string_view u = unsigned_(s);
    if (u == ".inf" || u == ".Inf" || u == ".INF")
        return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return true;
    // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0, digits = 0;
    while (i < u.size() && isDec(u[i]))
        ++i, ++digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        std::size_t frac = 0;
        while (i < u.size() && isDec(u[i]))
            ++i, ++frac;
        if (digits == 0 && frac == 0)
            return false;
    } else if (digits == 0) {
        return false;
    }
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '-' || u[i] == '+'))
            ++i;
        if (!allOf(u.substr(i), isDec))
            return false;
        i = u.size();
    }
    return i == u.size();
}

Kind kindOfPlain(std::string_view s) {
    if (isNullWord(s))
        return Kind::null;
    if (isTrueWord(s) || isFalseWord(s))
        return Kind::boolean;
    if (isIntText(s))
        return Kind::integer;
    if (isFloatText(s))
        return Kind::floating;
    return Kind::text;
}

enum class IntParse { ok, invalid, outOfRange };

// An integer of the core schema: decimal with an optional sign, 0o octal,
// 0x hexadecimal.
IntParse parseInt(std::string_view s, std::int64_t& value) {
    if (!isIntText(s))
        return IntParse::invalid;
    unsigned base = 10;
    bool negative = false;
    if (s.starts_with("0o")) {
        base = 8, s.remove_prefix(2);
    } else if (s.starts_with("0x")) {
        base = 16, s.remove_prefix(2);
    } else if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : s) {
        const unsigned d = isDec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        if (v > (limit - d) / base)
            return IntParse::outOfRange;
        v = v * base + d;
    }
    value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return IntParse::ok;
}

// A float of the core schema that holds a whole number within the signed
// 64-bit range.
bool floatAsInt(std::string_view s, std::int64_t& value) {
    std::string u(unsigned_(s));
    if (!isFloatText(s) || u.find_first_of("iInN") != std::string::npos)
        return false;
    double d = std::strtod(u.c_str(), nullptr);
    if (!s.empty() && s[0] == '-')
        d = -d;
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    // In range, the conversion is defined and drops the fraction, if any.
    const auto whole = static_cast<std::int64_t>(d);
    if (static_cast<double>(whole) != d)
        return false;
    value = whole;
    return true;
}

// The parsed first document of a text, with the values that expansion
// replaced kept beside libfyaml's tree (so anchors and aliases stay intact).
class Document {
  public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() {
        if (doc_ != nullptr)
            fy_parse_document_destroy(parser_, doc_);
        if (parser_ != nullptr)
            fy_parser_destroy(parser_);
        if (diag_ != nullptr)
            fy_diag_destroy(diag_);
    }

    // Parses the first document of `data`, which must outlive this object.
    // Later documents are never read, so whatever follows the first one
    // (even text that is not YAML) is ignored.
    Error parse(std::string_view data) {
        if (Error err = checkCharacters(data))
            return err;
        // Nesting deep enough to be refused is refused from the text up to
        // there; libfyaml would read the rest of the text first (see
        // deepFlowStart).
        if (const std::size_t deep = deepFlowStart(data); deep != std::string_view::npos) {
            Document prefix;
            Error err = prefix.load(data.substr(0, deep + 1));
            if (err && prefix.tooDeep_)
                return err;
        }
        if (Error err = load(data))
            return err;
        findSecret();
        return checkTree(false);
    }

    // A mapping may not hold the same key twice, wherever it stands. Checked
    // once the references are expanded, as the record is decoded, so that a
    // reference error earlier in the decode comes first.
    Error checkKeys() const { return checkTree(true); }

    // libfyaml's parse of the first document of `data`.
    Error load(std::string_view data) {
        text_ = data;
        fy_diag_cfg dc;
        fy_diag_cfg_default(&dc);
        dc.fp = nullptr;  // never print: messages are collected below
        dc.output_fn = &discardOutput;
        dc.colorize = false;
        diag_ = fy_diag_create(&dc);
        if (diag_ == nullptr)
            return Error("yaml: cannot set up the parser");
        fy_diag_set_collect_errors(diag_, true);

        fy_parse_cfg pc{};
        pc.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
                                                   FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                                   FYPCF_ALLOW_DUPLICATE_KEYS);
        pc.diag = diag_;
        parser_ = fy_parser_create(&pc);
        if (parser_ == nullptr)
            return Error("yaml: cannot set up the parser");
        if (fy_parser_set_string(parser_, data.data(), data.size()) != 0) {
            return Error("yaml: cannot set up the parser");
        }
        doc_ = fy_parse_load_document(parser_);
        if (doc_ == nullptr) {
            if (fy_parser_get_stream_error(parser_) || fy_diag_got_error(diag_)) {
                return parseError();
            }
            return Error("yaml: end of input: the text holds no document", &kEndOfInput);
        }
        return {};
    }

    fy_node* root() const { return fy_document_root(doc_); }

    std::string_view text(fy_node* n) const {
        if (auto it = replaced_.find(n); it != replaced_.end())
            return it->second.text;
        std::size_t len = 0;
        const char* p = fy_node_get_scalar(n, &len);
        return blockText(n, p != nullptr ? std::string_view(p, len) : std::string_view());
    }

    // The tag written on the node in short form ("!!int", "!mine"); empty
    // when none was written, for the non-specific "!", and after expansion
    // cleared it.
    std::string explicitTag(fy_node* n) const {
        if (auto it = replaced_.find(n); it != replaced_.end() && it->second.tagCleared)
            return {};
        std::size_t len = 0;
        const char* p = fy_node_get_tag(n, &len);
        if (p == nullptr || len == 0)
            return {};
        std::string_view t(p, len);
        if (t == "!")
            return {};
        constexpr std::string_view kCore = "tag:yaml.org,2002:";
        if (t.starts_with(kCore))
            return "!!" + std::string(t.substr(kCore.size()));
        return std::string(t);
    }

    bool plain(fy_node* n) const { return fy_node_get_style(n) == FYNS_PLAIN; }
    bool alias(fy_node* n) const {
        return fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_ALIAS;
    }

    // The tag that decides how a scalar decodes: the explicit one, or for a
    // plain scalar the core schema's reading of its text, or else "!!str".
    std::string tag(fy_node* n) const {
        std::string t = explicitTag(n);
        if (!t.empty())
            return t;
        if (!plain(n))
            return "!!str";
        switch (kindOfPlain(text(n))) {
            case Kind::null:
                return "!!null";
            case Kind::boolean:
                return "!!bool";
            case Kind::integer:
                return "!!int";
            case Kind::floating:
                return "!!float";
            case Kind::text:
                break;
        }
        return "!!str";
    }

    // The line (from 1) on which a scalar or alias begins: at its anchor or
    // tag when one is written before it, at the indicator of a literal or
    // folded block; 0 when unknown.
    int line(fy_node* n) const {
        if (n == nullptr || fy_node_get_type(n) != FYNT_SCALAR)
            return 0;
        fy_token* t = fy_node_get_scalar_token(n);
        const fy_mark* m = t != nullptr ? fy_token_start_mark(t) : nullptr;
        if (m == nullptr)
            return 0;
        int first = m->line + 1;
        const fy_node_style style = fy_node_get_style(n);
        if ((style == FYNS_LITERAL || style == FYNS_FOLDED) && m->column == 0 && m->line > 0 &&
            m->input_pos > 0 && m->input_pos <= text_.size() &&
            (text_[m->input_pos - 1] == '\n' || text_[m->input_pos - 1] == '\r')) {
            // The block's text starts after the line break of its header.
            first = m->line;
        }
        if (fy_token* tag = fy_node_get_tag_token(n)) {
            if (const fy_mark* tm = fy_token_start_mark(tag))
                first = std::min(first, tm->line + 1);
        }
        if (fy_anchor* a = fy_node_get_anchor(n)) {
            // The anchor's text lies in the input, right after its '&'.
            std::size_t len = 0;
            const char* p = fy_anchor_get_text(a, &len);
            if (p != nullptr && p > text_.data() && p < text_.data() + text_.size())
                first = std::min(first, lineAt(std::size_t(p - text_.data())));
        }
        return first;
    }

    // The line of the first scalar inside a node, for nodes without a token.
    int firstLine(fy_node* n) const {
        for (int depth = 0; n != nullptr && depth <= kMaxDepth; ++depth) {
            void* it = nullptr;
            switch (fy_node_get_type(n)) {
                case FYNT_SCALAR:
                    return line(n);
                case FYNT_SEQUENCE:
                    n = fy_node_sequence_iterate(n, &it);
                    break;
                case FYNT_MAPPING: {
                    fy_node_pair* p = fy_node_mapping_iterate(n, &it);
                    n = p != nullptr ? fy_node_pair_key(p) : nullptr;
                    break;
                }
            }
        }
        return 0;
    }

    void replace(fy_node* n, std::string text, bool clearTag) {
        replaced_[n] = Replaced{std::move(text), clearTag};
    }

    // The text as written in the file, before any expansion.
    std::string_view written(fy_node* n) const {
        std::size_t len = 0;
        const char* p = fy_node_get_scalar(n, &len);
        return blockText(n, p != nullptr ? std::string_view(p, len) : std::string_view());
    }
    bool expanded(fy_node* n) const { return replaced_.contains(n); }

    // True for the credential's value and, when that is an alias, for the
    // node it stands for: an error never quotes their text.
    bool secret(fy_node* n) const { return secret_.contains(n); }

    // The node an alias stands for; nullptr when its anchor is unknown.
    fy_node* target(fy_node* n) const { return fy_node_resolve_alias(n); }

  private:
    struct Replaced {
        std::string text;
        bool tagCleared;
    };

    // libfyaml 0.7 gets two ends of a literal or folded block scalar wrong.
    // An empty one on the text's last line comes back as one zero byte; no
    // block holds a zero byte of its own (the text has none, and a block has
    // no escapes). And one whose last line of content is cut off by the end
    // of the text, without a line break, comes back with a line break at its
    // end that is not in the text: clipping keeps the final line break only
    // when there is one. `raw` is libfyaml's text of the node.
    std::string_view blockText(fy_node* n, std::string_view raw) const {
        const fy_node_style style = fy_node_get_style(n);
        if (style != FYNS_LITERAL && style != FYNS_FOLDED)
            return raw;
        if (raw == std::string_view("\0", 1))
            return {};
        if (raw.empty() || raw.back() != '\n' || text_.empty() || isBreak(text_.back()))
            return raw;
        fy_token* t = fy_node_get_scalar_token(n);
        const fy_mark* start = t != nullptr ? fy_token_start_mark(t) : nullptr;
        const fy_mark* end = t != nullptr ? fy_token_end_mark(t) : nullptr;
        if (start == nullptr || end == nullptr || end->input_pos != text_.size() ||
            start->input_pos > text_.size())
            return raw;
        // The block's indentation: its first line with more than blanks, less
        // the blanks that the same line keeps in the text.
        const std::string_view source = text_.substr(start->input_pos);
        const auto first = firstNonBlankLine(source);
        const auto kept = firstNonBlankLine(raw);
        if (!first || !kept || *first < *kept)
            return raw;
        const std::size_t indent = *first - *kept;
        // The text's last line, with no break after it, is content when it
        // holds more than the indentation.
        std::size_t lineStart = text_.find_last_of("\r\n");
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        const std::string_view last = text_.substr(lineStart);
        if (last.size() <= indent || last.find_first_not_of(' ') < indent)
            return raw;
        raw.remove_suffix(1);
        return raw;
    }

    static bool isBreak(char c) { return c == '\n' || c == '\r'; }

    // The blanks before the first line of `s` that holds more than blanks.
    static std::optional<std::size_t> firstNonBlankLine(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t blanks = s.find_first_not_of(' ', i);
            if (blanks == std::string_view::npos)
                return std::nullopt;
            if (!isBreak(s[blanks]))
                return blanks - i;
            i = blanks + 1;
        }
        return std::nullopt;
    }

    void findSecret() {
        fy_node* top = root();
        if (top != nullptr && alias(top))
            top = target(top);
        if (top == nullptr || fy_node_get_type(top) != FYNT_MAPPING)
            return;
        void* it = nullptr;
        while (fy_node_pair* p = fy_node_mapping_iterate(top, &it)) {
            fy_node* key = fy_node_pair_key(p);
            if (key != nullptr && alias(key))
                key = target(key);
            if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR || text(key) != kSecretKey)
                continue;
            fy_node* value = fy_node_pair_value(p);
            secret_.insert(value);
            if (value != nullptr && alias(value))
                secret_.insert(target(value));
        }
    }

    // The line (from 1) of the byte at `pos` of the text: LF, CR LF and a
    // lone CR each end a line.
    int lineAt(std::size_t pos) const {
        int n = 1;
        for (std::size_t i = 0; i < pos; ++i) {
            if (text_[i] == '\n' ||
                (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n')))
                ++n;
        }
        return n;
    }

    Error parseError() {
        void* it = nullptr;
        const fy_diag_error* first = nullptr;
        while (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
            if (first == nullptr || (first->type < FYET_ERROR && e->type >= FYET_ERROR))
                first = e;
        }
        if (first == nullptr || first->msg == nullptr) {
            return Error("yaml: the text is not a well-formed YAML document");
        }
        tooDeep_ = std::string_view(first->msg).starts_with("Max depth");
        if (first->line > 0) {
            return Error(fmt::format("yaml: line {}, column {}: {}", first->line, first->column,
                                     printable(withoutQuotedInput(first->msg))));
        }
        return Error("yaml: " + printable(withoutQuotedInput(first->msg)));
    }

    // An alias must name an anchor of the document, wherever it stands; with
    // `keys`, a mapping may not hold the same key twice either. (libfyaml's own
    // duplicate check compares every key with every other one, which takes
    // minutes on a large mapping; a scalar key is compared by its text here,
    // through a hash.)
    Error checkTree(bool keys) const {
        struct Item {
            fy_node* n;
            int depth;
            bool hidden;  // inside the credential's value
        };
        std::vector<Item> stack{{root(), 0, false}};
        while (!stack.empty()) {
            auto [n, depth, hidden] = stack.back();
            stack.pop_back();
            if (n == nullptr)
                continue;
            hidden = hidden || secret(n);
            if (depth > kMaxDepth) {
                return yamlError(firstLine(n),
                                 fmt::format("nested deeper than {} levels", kMaxDepth));
            }
            void* it = nullptr;
            switch (fy_node_get_type(n)) {
                case FYNT_SCALAR:
                    if (alias(n) && target(n) == nullptr) {
                        return yamlError(
                            line(n),
                            hidden ? "unknown anchor referenced " + std::string(kNotShown)
                                   : fmt::format("unknown anchor {} referenced", shown(text(n))));
                    }
                    break;
                case FYNT_SEQUENCE:
                    while (fy_node* c = fy_node_sequence_iterate(n, &it)) {
                        stack.push_back({c, depth + 1, hidden});
                    }
                    break;
                case FYNT_MAPPING: {
                    std::unordered_set<std::string_view> seen;
                    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
                        fy_node* key = fy_node_pair_key(p);
                        fy_node* same = key != nullptr && alias(key) ? target(key) : key;
                        if (keys && (same == nullptr || fy_node_get_type(same) == FYNT_SCALAR)) {
                            const std::string_view name = same != nullptr ? text(same) : "";
                            if (!seen.insert(name).second) {
                                return yamlError(line(key),
                                                 hidden ? "a key given twice in one mapping " +
                                                              std::string(kNotShown)
                                                        : twice(name));
                            }
                        }
                        stack.push_back({fy_node_pair_value(p), depth + 1, hidden});
                        stack.push_back({key, depth + 1, hidden});
                    }
                    break;
                }
            }
        }
        return {};
    }

  private:
    std::string_view text_;  // the text being parsed
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    fy_document* doc_ = nullptr;
    std::unordered_map<fy_node*, Replaced> replaced_;
    std::unordered_set<fy_node*> secret_;
    bool tooDeep_ = false;  // the parse failed at libfyaml's limit of nesting
};

bool validName(std::string_view s) {
    if (s.empty())
        return false;
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(s[0]))
        return false;
    for (char c : s.substr(1)) {
        if (!letter(c) && !isDec(c))
            return false;
    }
    return true;
}

std::string invalidReference(std::string_view ref, bool hidden) {
    if (hidden)
        return "invalid reference " + std::string(kNotShown) + " (write $$ for a literal $)";
    return "invalid reference ${" + asWritten(ref) + "} (write $$ for a literal $)";
}

// The replacement text for one reference body (the bytes between "${" and
// "}"): a file's content, or an environment variable's value or default.
// With `hidden`, the body is part of the credential and no error shows it.
Result<std::string> resolve(std::string_view ref, bool hidden) {
    if (ref.starts_with("file:")) {
        const std::string path(ref.substr(5));
        if (path.empty())
            return Error("${file:} needs a path");
        // No file name holds a zero byte (a "\0" escape can put one here):
        // the path is used as written, so it names no file.
        Result<std::string> content = path.find('\0') == std::string::npos
                                          ? readFile(path)
                                          : Result<std::string>(systemError("open", path, EINVAL));
        if (!content) {
            if (hidden) {
                const std::error_code code = content.error().code();
                return Error::fromCode(fmt::format("${{file:}} {}: {}", kNotShown,
                                                   code ? reason(code.value()) : "cannot be read"),
                                       code);
            }
            return Error::wrap("${file:" + asWritten(path) + "}: ", content.error());
        }
        std::string s = std::move(content).value();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        return s;
    }
    std::string_view name = ref;
    std::optional<std::string_view> fallback;
    if (auto at = ref.find(":-"); at != std::string_view::npos) {
        name = ref.substr(0, at);
        fallback = ref.substr(at + 2);
    }
    if (!validName(name))
        return Error(invalidReference(ref, hidden));
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value != nullptr && *value != '\0')
        return std::string(value);
    if (fallback)
        return std::string(*fallback);
    if (hidden) {
        return Error("environment variable " + std::string(kNotShown) +
                     ", is not set (or empty) and has no :-default");
    }
    return Error("environment variable " + key + " is not set (or empty) and ${" + key +
                 "} has no :-default");
}

// Expand, with `hidden` for the credential's text, which no error shows.
Result<std::string> expandText(std::string_view s, bool hidden) {
    if (!HasReference(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '$' && i + 1 < s.size()) {
            if (s[i + 1] == '$') {
                out.push_back('$');
                i += 2;
                continue;
            }
            if (s[i + 1] == '{') {
                const std::size_t close = s.find('}', i + 2);
                if (close == std::string_view::npos) {
                    return Error("unterminated ${ " +
                                     (hidden ? std::string(kNotShown) : "in " + quote(s)) +
                                     " (write $$ for a literal $)",
                                 &kUnterminated);
                }
                auto value = resolve(s.substr(i + 2, close - i - 2), hidden);
                if (!value)
                    return value.error();
                out += *value;
                i = close + 1;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

// Expands the references in the values of the tree, depth first in file
// order; keys are never touched. A plain scalar loses its tag, so that its
// new text is typed as if it had been written in the file.
Error expandNode(Document& doc, fy_node* n, int depth = 0, bool hidden = false) {
    if (n == nullptr)
        return {};
    hidden = hidden || doc.secret(n);
    if (depth > kMaxDepth) {
        return yamlError(doc.firstLine(n), fmt::format("nested deeper than {} levels", kMaxDepth));
    }
    void* it = nullptr;
    switch (fy_node_get_type(n)) {
        case FYNT_SEQUENCE:
            while (fy_node* c = fy_node_sequence_iterate(n, &it)) {
                if (Error err = expandNode(doc, c, depth + 1, hidden))
                    return err;
            }
            return {};
        case FYNT_MAPPING:
            while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
                if (Error err = expandNode(doc, fy_node_pair_value(p), depth + 1, hidden))
                    return err;
            }
            return {};
        case FYNT_SCALAR:
            break;
    }
    if (doc.alias(n))
        return {};
    const std::string tag = doc.explicitTag(n);
    if (!tag.empty() && tag != "!!str")
        return {};
    const std::string_view text = doc.text(n);
    if (!HasReference(text))
        return {};
    auto expanded = expandText(text, hidden);
    if (!expanded)
        return Error::wrap(fmt::format("config line {}: ", doc.line(n)), expanded.error());
    doc.replace(n, std::move(expanded).value(), doc.plain(n));
    return {};
}

// ---- filling the record ----

using Value = std::variant<std::string, std::int64_t, bool>;

const char* kindName(const Field& f) {
    switch (f.target.index()) {
        case 0:
            return "text";
        case 1:
            return "an integer";
        default:
            return "a boolean";
    }
}

// A scalar as a decoding error names it: its text in quotes; for a value
// that references replaced, the text as written, as the replacement may come
// from a file or variable that is nobody's business (a credential, a proxy
// password); nothing of the credential's text.
std::string subject(const Document& doc, fy_node* n, bool hidden) {
    if (hidden)
        return "the value of " + std::string(kSecretKey) + " (not shown)";
    if (doc.expanded(n))
        return "the expansion of " + shown(doc.written(n));
    return shown(doc.text(n));
}

// Checks a scalar against an explicit core tag ("!!int 12" must be an
// integer whatever field it fills).
Error checkExplicitTag(const Document& doc, fy_node* n, int line, bool hidden) {
    const std::string tag = doc.explicitTag(n);
    const std::string_view text = doc.text(n);
    bool ok = true;
    if (tag == "!!null") {
        ok = isNullWord(text);
    } else if (tag == "!!bool") {
        ok = isTrueWord(text) || isFalseWord(text);
    } else if (tag == "!!int") {
        ok = isIntText(text);
    } else if (tag == "!!float") {
        ok = isFloatText(text) || isIntText(text);
    }
    if (ok)
        return {};
    return yamlError(line, fmt::format("{} is not a valid {}", subject(doc, n, hidden), tag));
}

// The value a node gives its field; nullopt to leave the field as it was.
Result<std::optional<Value>> decodeValue(const Document& doc, fy_node* n, const Field& f,
                                         int keyLine) {
    if (n == nullptr)
        return std::optional<Value>();
    int line = doc.line(n) > 0 ? doc.line(n) : keyLine;
    bool hidden = doc.secret(n);
    if (doc.alias(n))
        n = doc.target(n);  // checked while parsing: never unknown
    if (n == nullptr)
        return std::optional<Value>();
    hidden = hidden || doc.secret(n);
    const auto type = fy_node_get_type(n);
    if (type != FYNT_SCALAR) {
        return yamlError(
            line, fmt::format("cannot decode a {} as {} for {}",
                              type == FYNT_MAPPING ? "mapping" : "sequence", kindName(f), f.key));
    }
    if (Error err = checkExplicitTag(doc, n, line, hidden))
        return err;
    const std::string tag = doc.tag(n);
    const std::string_view text = doc.text(n);
    if (tag == "!!null")
        return std::optional<Value>();

    auto mismatch = [&](Kind wanted) -> Error {
        std::string hint;
        if (!doc.plain(n) && doc.explicitTag(n).empty()) {
            Kind k = kindOfPlain(text);
            if (k == wanted || (wanted == Kind::integer && k == Kind::floating)) {
                hint = " (a quoted or block value is always text)";
            }
        }
        return yamlError(line, fmt::format("cannot decode {} as {} for {}{}",
                                           subject(doc, n, hidden), kindName(f), f.key, hint));
    };

    switch (f.target.index()) {
        case 0:
            return std::optional<Value>(std::string(text));
        case 1: {
            std::int64_t v = 0;
            if (tag == "!!int") {
                switch (parseInt(text, v)) {
                    case IntParse::ok:
                        return std::optional<Value>(v);
                    case IntParse::outOfRange:
                        return yamlError(line,
                                         fmt::format("{} is out of range for {} (a signed 64-bit "
                                                     "integer)",
                                                     subject(doc, n, hidden), f.key));
                    case IntParse::invalid:
                        break;
                }
            } else if (tag == "!!float" && floatAsInt(text, v)) {
                return std::optional<Value>(v);
            }
            return mismatch(Kind::integer);
        }
        default:
            if (tag == "!!bool")
                return std::optional<Value>(isTrueWord(text));
            if (tag == "!!str" && doc.plain(n) && doc.explicitTag(n).empty() &&
                (isOldTrueWord(text) || isOldFalseWord(text))) {
                return std::optional<Value>(isOldTrueWord(text));
            }
            return mismatch(Kind::boolean);
    }
}

Error fill(const Document& doc, const Record& out) {
    fy_node* root = doc.root();
    if (root != nullptr && doc.alias(root))
        root = doc.target(root);
    if (root == nullptr)
        return {};
    switch (fy_node_get_type(root)) {
        case FYNT_MAPPING:
            break;
        case FYNT_SCALAR:
            if (doc.tag(root) == "!!null")
                return {};
            return yamlError(doc.line(root), "the top level must be a mapping, not a scalar");
        case FYNT_SEQUENCE:
            return yamlError(doc.firstLine(root),
                             "the top level must be a mapping, not a sequence");
    }

    std::vector<std::pair<const Field*, Value>> pending;
    std::vector<bool> seen(out.size(), false);
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(root, &it)) {
        fy_node* key = fy_node_pair_key(p);
        const int keyLine = doc.line(key);
        if (key != nullptr && doc.alias(key))
            key = doc.target(key);
        if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR)
            continue;
        const std::string_view name = doc.text(key);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].key != name)
                continue;
            if (seen[i]) {
                return yamlError(keyLine, twice(name));
            }
            seen[i] = true;
            auto value = decodeValue(doc, fy_node_pair_value(p), out[i], keyLine);
            if (!value)
                return value.error();
            if (*value)
                pending.emplace_back(&out[i], std::move(**value));
            break;
        }
    }
    // Every value fitted: only now is the record changed.
    for (auto& entry : pending) {
        auto& value = entry.second;  // a plain reference: lambdas may capture it
        std::visit(
            [&](auto* target) {
                *target = std::get<std::remove_pointer_t<decltype(target)>>(std::move(value));
            },
            entry.first->target);
    }
    return {};
}

}  // namespace

bool HasReference(std::string_view raw) {
    return raw.find("${") != std::string_view::npos || raw.find("$$") != std::string_view::npos;
}

Result<std::string> Expand(std::string_view s) {
    return expandText(s, false);
}

Error Decode(std::string_view data, const Record& out) {
    Document doc;
    if (Error err = doc.parse(data))
        return err;
    if (Error err = expandNode(doc, doc.root()))
        return err;
    if (Error err = doc.checkKeys())
        return err;
    return fill(doc, out);
}

Error DecodeReader(ByteSource& r, const Record& out) {
    auto data = readAll(r);
    if (!data)
        return data.error();
    return Decode(*data, out);
}

}  // namespace news

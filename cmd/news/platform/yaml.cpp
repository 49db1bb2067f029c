// libfyaml behind a small owner: the text checked before it is parsed, the
// parser's messages made safe to show, and the ends of block scalars that
// libfyaml 0.7 gets wrong put right.
#include "platform/yaml.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace news {

const ErrorKind kEndOfInput{"end of input"};

namespace {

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

bool isBreak(char c) {
    return c == '\n' || c == '\r';
}

// The blanks before the first line of `s` that holds more than blanks.
std::optional<std::size_t> firstNonBlankLine(std::string_view s) {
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

}  // namespace

YamlDocument::~YamlDocument() {
    if (doc_ != nullptr)
        fy_parse_document_destroy(parser_, doc_);
    if (parser_ != nullptr)
        fy_parser_destroy(parser_);
    if (diag_ != nullptr)
        fy_diag_destroy(diag_);
}

Error YamlDocument::parse(std::string_view data) {
    if (Error err = checkCharacters(data))
        return err;
    // Nesting deep enough to be refused is refused from the text up to
    // there; libfyaml would read the rest of the text first (see
    // deepFlowStart).
    if (const std::size_t deep = deepFlowStart(data); deep != std::string_view::npos) {
        YamlDocument prefix;
        Error err = prefix.load(data.substr(0, deep + 1));
        if (err && prefix.tooDeep_)
            return err;
    }
    if (Error err = load(data))
        return err;
    return index();
}

// libfyaml's parse of the first document of `data`.
Error YamlDocument::load(std::string_view data) {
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
    // A document that no "..." closes ends where a line can no longer belong
    // to it, and what follows must start another document ("---") or end the
    // text: only the next event tells. "&a &b {name: x}" is a document of
    // one anchored empty node followed by text that can do neither.
    fy_document_state* state = fy_document_get_document_state(doc_);
    if (state != nullptr && fy_document_state_end_implicit(state)) {
        if (fy_event* next = fy_parser_parse(parser_)) {
            fy_parser_event_free(parser_, next);
        } else if (fy_parser_get_stream_error(parser_) || fy_diag_got_error(diag_)) {
            return parseError(true);
        }
    }
    return {};
}

// The first error libfyaml reported. With `afterDocument`, it was found
// after the first document had ended: at an anchor or tag right after an
// empty node that has one already, it is a second one for the same node.
Error YamlDocument::parseError(bool afterDocument) {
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
    std::string msg = printable(withoutQuotedInput(first->msg));
    fy_node* top = afterDocument ? root() : nullptr;
    if (top != nullptr && first->fyt != nullptr && fy_node_get_type(top) == FYNT_SCALAR &&
        plain(top) && written(top).empty()) {
        const fy_token_type type = fy_token_get_type(first->fyt);
        if (type == FYTT_ANCHOR && fy_node_get_anchor(top) != nullptr)
            msg = "two anchors for a single value";
        else if (type == FYTT_TAG && fy_node_get_tag_token(top) != nullptr)
            msg = "two tags for a single value";
    }
    if (first->line > 0)
        return Error(fmt::format("yaml: line {}, column {}: {}", first->line, first->column, msg));
    return Error("yaml: " + msg);
}

// Indexes the anchors and aliases of the document in one walk of its tree in
// file order, and refuses a byte order mark that stands anywhere but at the
// start of the text or inside a quoted scalar (libfyaml takes one anywhere
// else for text: "\uFEFFname: x" would be a key that matches nothing).
Error YamlDocument::index() {
    struct Anchor {
        std::string_view name;
        std::size_t pos;  // of the name in the text, or npos
    };
    std::unordered_map<fy_node*, Anchor> anchors;
    void* it = nullptr;
    while (fy_anchor* a = fy_document_anchor_iterate(doc_, &it)) {
        std::size_t len = 0;
        const char* p = fy_anchor_get_text(a, &len);
        fy_node* n = fy_anchor_node(a);
        if (n == nullptr || p == nullptr)
            continue;
        const bool inText = p > text_.data() && p < text_.data() + text_.size();
        anchors[n] = Anchor{std::string_view(p, len),
                            inText ? std::size_t(p - text_.data()) : std::string_view::npos};
    }

    // Byte order marks past the first byte and inside the document, which
    // ends at its "..." or where the next one begins.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    fy_document_state* state = fy_document_get_document_state(doc_);
    const fy_mark* end = state != nullptr ? fy_document_state_end_mark(state) : nullptr;
    const std::size_t docEnd = end != nullptr ? end->input_pos : text_.size();
    const std::size_t firstBom = text_.find(kBom, 1);
    const bool boms = firstBom < docEnd;
    std::vector<std::pair<std::size_t, std::size_t>> quoted;  // the quoted scalars' text

    std::unordered_map<std::string_view, fy_node*> named;  // each name's latest anchor
    std::vector<fy_node*> stack{root()};
    std::vector<fy_node*> children;
    while (!stack.empty()) {
        fy_node* n = stack.back();
        stack.pop_back();
        if (n == nullptr)
            continue;
        if (alias(n)) {
            std::size_t len = 0;
            const char* p = fy_node_get_scalar(n, &len);
            auto found = named.find(p != nullptr ? std::string_view(p, len) : std::string_view());
            targets_[n] = found != named.end() ? found->second : nullptr;
            continue;
        }
        if (auto a = anchors.find(n); a != anchors.end()) {
            named[a->second.name] = n;
            if (a->second.pos != std::string_view::npos)
                anchors_[n] = a->second.pos;
        }
        children.clear();
        void* child = nullptr;
        switch (fy_node_get_type(n)) {
            case FYNT_SCALAR:
                if (const fy_node_style style = fy_node_get_style(n);
                    boms && (style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED)) {
                    fy_token* t = fy_node_get_scalar_token(n);
                    const fy_mark* from = t != nullptr ? fy_token_start_mark(t) : nullptr;
                    const fy_mark* to = t != nullptr ? fy_token_end_mark(t) : nullptr;
                    if (from != nullptr && to != nullptr)
                        quoted.emplace_back(from->input_pos, to->input_pos);
                }
                break;
            case FYNT_SEQUENCE:
                while (fy_node* c = fy_node_sequence_iterate(n, &child))
                    children.push_back(c);
                break;
            case FYNT_MAPPING:
                while (fy_node_pair* p = fy_node_mapping_iterate(n, &child)) {
                    children.push_back(fy_node_pair_key(p));
                    children.push_back(fy_node_pair_value(p));
                }
                break;
        }
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }

    if (!anchors_.empty() || boms) {
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\n' ||
                (text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] != '\n')))
                lineStarts_.push_back(i + 1);
        }
    }
    if (!boms)
        return {};
    std::sort(quoted.begin(), quoted.end());
    for (std::size_t at = firstBom; at < docEnd; at = text_.find(kBom, at + kBom.size())) {
        auto after =
            std::upper_bound(quoted.begin(), quoted.end(), std::pair{at, std::string_view::npos});
        if (after != quoted.begin() && at < std::prev(after)->second)
            continue;
        const int line = lineAt(at);
        const std::size_t lineStart = line > 1 ? lineStarts_[line - 2] : 0;
        int column = 1;
        for (std::size_t i = lineStart; i < at; ++i)
            column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
        return Error(fmt::format(
            "yaml: line {}, column {}: a byte order mark may stand only at the start of the "
            "text or inside a quoted scalar",
            line, column));
    }
    return {};
}

fy_node* YamlDocument::root() const {
    return fy_document_root(doc_);
}

std::string_view YamlDocument::text(fy_node* n) const {
    if (auto it = replacements_.find(n); it != replacements_.end())
        return it->second.text;
    return written(n);
}

std::string_view YamlDocument::written(fy_node* n) const {
    std::size_t len = 0;
    const char* p = fy_node_get_scalar(n, &len);
    return blockText(n, p != nullptr ? std::string_view(p, len) : std::string_view());
}

void YamlDocument::replace(fy_node* n, std::string text, bool clearTag) {
    replacements_[n] = Replacement{std::move(text), clearTag};
}

std::string YamlDocument::explicitTag(fy_node* n) const {
    if (auto it = replacements_.find(n); it != replacements_.end() && it->second.tagCleared)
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

int YamlDocument::line(fy_node* n) const {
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
    if (auto a = anchors_.find(n); a != anchors_.end())
        first = std::min(first, lineAt(a->second));
    return first;
}

fy_node* YamlDocument::target(fy_node* n) const {
    auto it = targets_.find(n);
    return it != targets_.end() ? it->second : nullptr;
}

int YamlDocument::firstLine(fy_node* n) const {
    for (int depth = 0; n != nullptr && depth <= kYamlMaxDepth; ++depth) {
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

// libfyaml 0.7 gets two ends of a literal or folded block scalar wrong. An
// empty one on the text's last line comes back as one zero byte; no block
// holds a zero byte of its own (the text has none, and a block has no
// escapes). And one whose last line of content is cut off by the end of the
// text, without a line break, comes back with a line break at its end that
// is not in the text: clipping keeps the final line break only when there is
// one. `raw` is libfyaml's text of the node.
std::string_view YamlDocument::blockText(fy_node* n, std::string_view raw) const {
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

// The line (from 1) of the byte at `pos` of the text: LF, CR LF and a lone
// CR each end a line.
int YamlDocument::lineAt(std::size_t pos) const {
    return 1 + static_cast<int>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), pos) -
                                lineStarts_.begin());
}

}  // namespace news

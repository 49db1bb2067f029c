// libfyaml's event parser behind a small owner: the text checked before it is
// parsed, a tree of the first document built from the events, the parser's
// messages made safe to show, and the ends of block scalars that libfyaml 0.7
// gets wrong put right.
#include "platform/yaml.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libfyaml.h>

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

// The collections that may hold one another: a collection inside this many
// is refused (the limit and the words are those of libfyaml's own document
// loader, which this replaces).
constexpr std::size_t kMaxNesting = 63;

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

std::string_view tokenText(fy_token* t) {
    std::size_t len = 0;
    const char* p = t != nullptr ? fy_token_get_text(t, &len) : nullptr;
    return p != nullptr ? std::string_view(p, len) : std::string_view();
}

int tokenLine(fy_token* t) {
    const fy_mark* m = t != nullptr ? fy_token_start_mark(t) : nullptr;
    return m != nullptr ? m->line + 1 : 0;
}

YamlNode::Style styleOf(fy_token* value) {
    switch (fy_token_scalar_style(value)) {
        case FYSS_SINGLE_QUOTED:
            return YamlNode::Style::singleQuoted;
        case FYSS_DOUBLE_QUOTED:
            return YamlNode::Style::doubleQuoted;
        case FYSS_LITERAL:
            return YamlNode::Style::literal;
        case FYSS_FOLDED:
            return YamlNode::Style::folded;
        default:
            return YamlNode::Style::plain;
    }
}

}  // namespace

YamlDocument::~YamlDocument() {
    if (documentStart_ != nullptr)
        fy_parser_event_free(parser_, documentStart_);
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
    return checkByteOrderMarks();
}

// The tree of the first document of `data`, built from libfyaml's events.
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
                                               FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    pc.diag = diag_;
    parser_ = fy_parser_create(&pc);
    if (parser_ == nullptr)
        return Error("yaml: cannot set up the parser");
    if (fy_parser_set_string(parser_, data.data(), data.size()) != 0) {
        return Error("yaml: cannot set up the parser");
    }

    // The collections being filled, innermost last; a mapping's key waits
    // for its value.
    struct Open {
        YamlNode* node;
        const YamlNode* key = nullptr;
    };
    std::vector<Open> open;
    std::unordered_map<std::string, const YamlNode*> anchors;  // each name's latest node
    bool inDocument = false;
    bool implicitEnd = false;
    auto freeEvent = [this](fy_event* e) { fy_parser_event_free(parser_, e); };
    for (;;) {
        std::unique_ptr<fy_event, decltype(freeEvent)> e(fy_parser_parse(parser_), freeEvent);
        if (e == nullptr) {
            if (inDocument || fy_parser_get_stream_error(parser_) || fy_diag_got_error(diag_))
                return parseError();
            return Error("yaml: end of input: the text holds no document", &kEndOfInput);
        }
        if (e->type == FYET_STREAM_START)
            continue;
        if (e->type == FYET_STREAM_END)
            return Error("yaml: end of input: the text holds no document", &kEndOfInput);
        if (e->type == FYET_DOCUMENT_START) {
            inDocument = true;
            documentStart_ = e.release();
            continue;
        }
        if (e->type == FYET_DOCUMENT_END) {
            implicitEnd = e->document_end.implicit;
            break;
        }
        if (e->type == FYET_SEQUENCE_END || e->type == FYET_MAPPING_END) {
            open.pop_back();
            continue;
        }

        if ((e->type == FYET_SEQUENCE_START || e->type == FYET_MAPPING_START) &&
            open.size() >= kMaxNesting) {
            tooDeep_ = true;
            const fy_mark* m = fy_event_start_mark(e.get());
            if (m == nullptr)
                return Error(fmt::format("yaml: Max depth ({}) exceeded", kMaxNesting + 1));
            return Error(fmt::format("yaml: line {}, column {}: Max depth ({}) exceeded",
                                     m->line + 1, m->column + 1, kMaxNesting + 1));
        }

        YamlNode& n = nodes_.emplace_back();
        fy_token* anchor = fy_event_get_anchor_token(e.get());
        fy_token* tag = fy_event_get_tag_token(e.get());
        switch (e->type) {
            case FYET_ALIAS: {
                n.style = YamlNode::Style::alias;
                n.written = tokenText(e->alias.anchor);
                n.line = tokenLine(e->alias.anchor);
                anchor = nullptr;
                auto found = anchors.find(n.written);
                n.target = found != anchors.end() ? found->second : nullptr;
                break;
            }
            case FYET_SCALAR: {
                fy_token* value = e->scalar.value;
                n.style = styleOf(value);
                n.written = blockText(n.style, tokenText(value), value);
                const fy_mark* from = value != nullptr ? fy_token_start_mark(value) : nullptr;
                const fy_mark* to = value != nullptr ? fy_token_end_mark(value) : nullptr;
                if (from == nullptr)
                    break;
                n.line = from->line + 1;
                if ((n.style == YamlNode::Style::literal || n.style == YamlNode::Style::folded) &&
                    from->column == 0 && from->line > 0 && from->input_pos > 0 &&
                    from->input_pos <= text_.size() && isBreak(text_[from->input_pos - 1])) {
                    // The block's text starts after the line break of its header.
                    n.line = from->line;
                }
                if (tag != nullptr && tokenLine(tag) > 0)
                    n.line = std::min(n.line, tokenLine(tag));
                if (anchor != nullptr && tokenLine(anchor) > 0)
                    n.line = std::min(n.line, tokenLine(anchor));
                if ((n.style == YamlNode::Style::singleQuoted ||
                     n.style == YamlNode::Style::doubleQuoted) &&
                    to != nullptr)
                    quoted_.emplace_back(from->input_pos, to->input_pos);
                break;
            }
            case FYET_SEQUENCE_START:
            case FYET_MAPPING_START:
                n.kind = e->type == FYET_SEQUENCE_START ? YamlNode::Kind::sequence
                                                        : YamlNode::Kind::mapping;
                n.style = YamlNode::Style::collection;
                break;
            default:
                break;
        }
        n.tag = tokenText(tag);
        if (anchor != nullptr)
            anchors[std::string(tokenText(anchor))] = &n;

        if (open.empty()) {
            root_ = &n;
            rootAnchored_ = anchor != nullptr;
            rootTagged_ = tag != nullptr;
        } else if (open.back().node->kind == YamlNode::Kind::sequence) {
            open.back().node->items.push_back(&n);
        } else if (open.back().key == nullptr) {
            open.back().key = &n;
        } else {
            open.back().node->pairs.emplace_back(open.back().key, &n);
            open.back().key = nullptr;
        }
        if (n.kind != YamlNode::Kind::scalar)
            open.push_back({&n});
    }

    // A document that no "..." closes ends where a line can no longer belong
    // to it, and what follows must start another document ("---") or end the
    // text: only the next event tells. "&a &b {name: x}" is a document of
    // one anchored empty node followed by text that can do neither.
    if (implicitEnd) {
        if (fy_event* next = fy_parser_parse(parser_)) {
            fy_parser_event_free(parser_, next);
        } else if (fy_parser_get_stream_error(parser_) || fy_diag_got_error(diag_)) {
            return parseError(true);
        }
    }
    fy_document_state* state = documentStart_->document_start.document_state;
    const fy_mark* end = state != nullptr ? fy_document_state_end_mark(state) : nullptr;
    documentEnd_ = end != nullptr ? end->input_pos : text_.size();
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
    const YamlNode* top = afterDocument ? root_ : nullptr;
    if (top != nullptr && first->fyt != nullptr && top->kind == YamlNode::Kind::scalar &&
        plain(top) && top->written.empty()) {
        const fy_token_type type = fy_token_get_type(first->fyt);
        if (type == FYTT_ANCHOR && rootAnchored_)
            msg = "two anchors for a single value";
        else if (type == FYTT_TAG && rootTagged_)
            msg = "two tags for a single value";
    }
    if (first->line > 0)
        return Error(fmt::format("yaml: line {}, column {}: {}", first->line, first->column, msg));
    return Error("yaml: " + msg);
}

// Refuses a byte order mark that stands anywhere in the first document but
// at the start of the text or inside a quoted scalar (libfyaml takes one
// anywhere else for text: "\uFEFFname: x" would be a key that matches
// nothing).
Error YamlDocument::checkByteOrderMarks() const {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    for (std::size_t at = text_.find(kBom, 1); at < documentEnd_;
         at = text_.find(kBom, at + kBom.size())) {
        auto after =
            std::upper_bound(quoted_.begin(), quoted_.end(), std::pair{at, std::string_view::npos});
        if (after != quoted_.begin() && at < std::prev(after)->second)
            continue;
        // LF, CR LF and a lone CR each end a line.
        int line = 1, column = 1;
        for (std::size_t i = 0; i < at; ++i) {
            if (text_[i] == '\n' || (text_[i] == '\r' && text_[i + 1] != '\n')) {
                ++line;
                column = 1;
            } else {
                column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
            }
        }
        return Error(fmt::format(
            "yaml: line {}, column {}: a byte order mark may stand only at the start of the "
            "text or inside a quoted scalar",
            line, column));
    }
    return {};
}

const YamlNode* YamlDocument::root() const {
    return root_;
}

std::string_view YamlDocument::text(const YamlNode* n) const {
    if (auto it = replacements_.find(n); it != replacements_.end())
        return it->second.text;
    return written(n);
}

std::string_view YamlDocument::written(const YamlNode* n) const {
    return n->written;
}

void YamlDocument::replace(const YamlNode* n, std::string text, bool clearTag) {
    replacements_[n] = Replacement{std::move(text), clearTag};
}

std::string YamlDocument::explicitTag(const YamlNode* n) const {
    if (auto it = replacements_.find(n); it != replacements_.end() && it->second.tagCleared)
        return {};
    const std::string_view t = n->tag;
    if (t.empty() || t == "!")
        return {};
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (t.starts_with(kCore))
        return "!!" + std::string(t.substr(kCore.size()));
    return std::string(t);
}

int YamlDocument::line(const YamlNode* n) const {
    return n != nullptr ? n->line : 0;
}

const YamlNode* YamlDocument::target(const YamlNode* n) const {
    return n->target;
}

int YamlDocument::firstLine(const YamlNode* n) const {
    for (int depth = 0; n != nullptr && depth <= kYamlMaxDepth; ++depth) {
        switch (n->kind) {
            case YamlNode::Kind::scalar:
                return line(n);
            case YamlNode::Kind::sequence:
                n = n->items.empty() ? nullptr : n->items.front();
                break;
            case YamlNode::Kind::mapping:
                n = n->pairs.empty() ? nullptr : n->pairs.front().first;
                break;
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
// one. `raw` is libfyaml's text of the scalar token `t`.
std::string YamlDocument::blockText(YamlNode::Style style, std::string_view raw,
                                    fy_token* t) const {
    if (style != YamlNode::Style::literal && style != YamlNode::Style::folded)
        return std::string(raw);
    if (raw == std::string_view("\0", 1))
        return {};
    if (raw.empty() || raw.back() != '\n' || text_.empty() || isBreak(text_.back()))
        return std::string(raw);
    const fy_mark* start = t != nullptr ? fy_token_start_mark(t) : nullptr;
    const fy_mark* end = t != nullptr ? fy_token_end_mark(t) : nullptr;
    if (start == nullptr || end == nullptr || end->input_pos != text_.size() ||
        start->input_pos > text_.size())
        return std::string(raw);
    // The block's indentation: its first line with more than blanks, less
    // the blanks that the same line keeps in the text.
    const std::string_view source = text_.substr(start->input_pos);
    const auto first = firstNonBlankLine(source);
    const auto kept = firstNonBlankLine(raw);
    if (!first || !kept || *first < *kept)
        return std::string(raw);
    const std::size_t indent = *first - *kept;
    // The text's last line, with no break after it, is content when it
    // holds more than the indentation.
    std::size_t lineStart = text_.find_last_of("\r\n");
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    const std::string_view last = text_.substr(lineStart);
    if (last.size() <= indent || last.find_first_not_of(' ') < indent)
        return std::string(raw);
    raw.remove_suffix(1);
    return std::string(raw);
}

}  // namespace news

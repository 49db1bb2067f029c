// The YAML parser the configuration is read with: the first document of a
// text as a small tree of its own, built from libfyaml's events by one object
// that checks the text first, corrects what libfyaml 0.7 gets wrong and words
// its errors.
//
// Promises: the text is refused unless it is UTF-8 without control
// characters, with a byte order mark only at its start or inside a quoted
// scalar; a node with two anchors or two tags is refused; nesting deep enough to be refused is
// refused without reading the rest of the text; an error says "yaml: line L, column C: ..." and
// never repeats bytes of the text (they may be a credential's); a literal or folded scalar's text
// is the one YAML defines, at the end of the text too. Later documents are never parsed. A
// scalar's text can be replaced without touching the tree, so anchors and aliases stay intact.
// Loading takes time and memory linear in the text: an alias finds its anchor through a hash
// table (libfyaml's own document keeps anchors in a list and scans it for every node it frees,
// which made a text with many anchors take minutes).
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/limits.h"

struct fy_diag;
struct fy_event;
struct fy_parser;
struct fy_token;

namespace news {

// The text holds no YAML document at all (empty, or only blanks and
// comments). Returned unchanged, so that callers can test for it with is().
extern const ErrorKind kEndOfInput;

// A node of the tree. Its text, tag and line are read through YamlDocument.
struct YamlNode {
    enum class Kind { scalar, sequence, mapping };
    enum class Style { plain, singleQuoted, doubleQuoted, literal, folded, alias, collection };

    Kind kind = Kind::scalar;
    Style style = Style::plain;
    std::vector<const YamlNode*> items;                              // a sequence's
    std::vector<std::pair<const YamlNode*, const YamlNode*>> pairs;  // a mapping's, in order

    std::string written;               // a scalar's text as YAML defines it; an alias's name
    std::string tag;                   // the explicit tag in full ("tag:yaml.org,2002:int"), if any
    int line = 0;                      // see YamlDocument::line
    const YamlNode* target = nullptr;  // an alias's node
};

class YamlDocument {
  public:
    YamlDocument() = default;
    YamlDocument(const YamlDocument&) = delete;
    YamlDocument& operator=(const YamlDocument&) = delete;
    ~YamlDocument();

    // Parses the first document of `data`, which must outlive this object;
    // whatever follows it (even text that is not YAML) is ignored, but the
    // text as a whole must be UTF-8 without control characters. Errors:
    // kEndOfInput when there is no document; "yaml: line L, column C: ..."
    // for text that is not well-formed YAML, not UTF-8, or nested deeper than
    // libfyaml allows (64 levels).
    Error parse(std::string_view data);

    // The document's top node; nullptr for an empty document.
    const YamlNode* root() const;

    // A scalar's text: the replacement when one was given, else as parsed.
    std::string_view text(const YamlNode* n) const;
    // A scalar's text as parsed, before any replacement.
    std::string_view written(const YamlNode* n) const;
    // Gives a scalar a new text; with `clearTag`, its explicit tag no longer
    // counts either, so that the text is typed as if written plain.
    void replace(const YamlNode* n, std::string text, bool clearTag);
    bool replaced(const YamlNode* n) const { return replacements_.contains(n); }

    // The tag written on the node in short form ("!!int", "!mine"); empty
    // when none was written, for the non-specific "!", and after a
    // replacement cleared it.
    std::string explicitTag(const YamlNode* n) const;

    bool plain(const YamlNode* n) const { return n->style == YamlNode::Style::plain; }
    bool alias(const YamlNode* n) const { return n->style == YamlNode::Style::alias; }
    // The node an alias stands for: the last node anchored with its name
    // before it; nullptr when there is none.
    const YamlNode* target(const YamlNode* n) const;

    // The line (from 1) on which a scalar or alias begins: at its anchor or
    // tag when one is written before it, at the indicator of a literal or
    // folded block; 0 when unknown.
    int line(const YamlNode* n) const;
    // The line of the first scalar inside a node, for nodes without a token.
    int firstLine(const YamlNode* n) const;

  private:
    struct Replacement {
        std::string text;
        bool tagCleared;
    };

    Error load(std::string_view data);
    Error parseError(bool afterDocument = false);
    Error checkByteOrderMarks() const;
    std::string blockText(YamlNode::Style style, std::string_view raw, fy_token* t) const;

    std::string_view text_;  // the text being parsed
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    fy_event* documentStart_ = nullptr;  // holds the document's state
    std::deque<YamlNode> nodes_;
    const YamlNode* root_ = nullptr;
    bool rootAnchored_ = false, rootTagged_ = false;
    std::unordered_map<const YamlNode*, Replacement> replacements_;
    std::vector<std::pair<std::size_t, std::size_t>> quoted_;  // the quoted scalars' text
    std::size_t documentEnd_ = 0;                              // where the first document ends
    bool tooDeep_ = false;  // the parse failed at libfyaml's limit of nesting
};

}  // namespace news

// The YAML parser the configuration is read with: libfyaml's node tree of the
// first document of a text, owned by one small object that checks the text
// first, corrects what libfyaml 0.7 gets wrong and words its errors.
//
// Promises: the text is refused unless it is UTF-8 without control
// characters, with a byte order mark only at its start or inside a quoted
// scalar; a node with two anchors or two tags is refused; nesting deep enough to be refused is
// refused without reading the rest of the text; an error says "yaml: line L, column C: ..." and
// never repeats bytes of the text (they may be a credential's); a literal or folded scalar's text
// is the one YAML defines, at the end of the text too. Later documents are never parsed. The nodes
// are libfyaml's (walked with its fy_node_* functions) and live as long as the document; a scalar's
// text can be replaced here without touching libfyaml's tree, so anchors and aliases stay intact.
// Anchors and aliases are indexed once after the parse: libfyaml looks an anchor up by walking all
// of them, which made a text with many anchors take minutes.
#pragma once

#include <libfyaml.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace news {

// The text holds no YAML document at all (empty, or only blanks and
// comments). Returned unchanged, so that callers can test for it with is().
extern const ErrorKind kEndOfInput;

// No walk of a tree goes deeper than this; the parser's own limit is far
// lower, so this only guards against a change underneath.
constexpr int kYamlMaxDepth = 1000;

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
    fy_node* root() const;

    // A scalar's text: the replacement when one was given, else as parsed.
    std::string_view text(fy_node* n) const;
    // A scalar's text as parsed, before any replacement.
    std::string_view written(fy_node* n) const;
    // Gives a scalar a new text; with `clearTag`, its explicit tag no longer
    // counts either, so that the text is typed as if written plain.
    void replace(fy_node* n, std::string text, bool clearTag);
    bool replaced(fy_node* n) const { return replacements_.contains(n); }

    // The tag written on the node in short form ("!!int", "!mine"); empty
    // when none was written, for the non-specific "!", and after a
    // replacement cleared it.
    std::string explicitTag(fy_node* n) const;

    bool plain(fy_node* n) const { return fy_node_get_style(n) == FYNS_PLAIN; }
    bool alias(fy_node* n) const {
        return fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_ALIAS;
    }
    // The node an alias stands for: the last node anchored with its name
    // before it; nullptr when there is none.
    fy_node* target(fy_node* n) const;

    // The line (from 1) on which a scalar or alias begins: at its anchor or
    // tag when one is written before it, at the indicator of a literal or
    // folded block; 0 when unknown.
    int line(fy_node* n) const;
    // The line of the first scalar inside a node, for nodes without a token.
    int firstLine(fy_node* n) const;

  private:
    struct Replacement {
        std::string text;
        bool tagCleared;
    };

    Error load(std::string_view data);
    Error parseError(bool afterDocument = false);
    Error index();
    std::string_view blockText(fy_node* n, std::string_view raw) const;
    int lineAt(std::size_t pos) const;

    std::string_view text_;  // the text being parsed
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    fy_document* doc_ = nullptr;
    std::unordered_map<fy_node*, Replacement> replacements_;
    std::unordered_map<fy_node*, std::size_t> anchors_;  // where each node's anchor name starts
    std::unordered_map<fy_node*, fy_node*> targets_;     // each alias's node, or nullptr
    std::vector<std::size_t> lineStarts_;  // offsets of the lines after the first, when needed
    bool tooDeep_ = false;                 // the parse failed at libfyaml's limit of nesting
};

}  // namespace news

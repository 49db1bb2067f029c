// The RSS reader's own scanner of what stands before the root element. Only
// platform/rss.cpp uses it; users of the reader see platform/rss.h alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace news::detail {

// The last bytes seen, packed into an integer, so that a scanner can spot
// "?>", "-->" or "]]>" by one comparison.
constexpr std::uint32_t tail2(char a, char b) {
    return (std::uint32_t(std::uint8_t(a)) << 8) | std::uint8_t(b);
}
constexpr std::uint32_t tail3(char a, char b, char c) {
    return (tail2(a, b) << 8) | std::uint8_t(c);
}

// A byte that may stand in an XML name (a UTF-8 byte always may: the
// character it belongs to is checked elsewhere).
inline bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// "XML syntax error on line <line>: <what>".
std::string syntaxError(std::uint64_t line, std::string_view what);

// Passes over the prolog before the root element (XML declaration, comments,
// processing instructions, a document type declaration, text) and checks it
// is well-formed, byte by byte, so that it may arrive in pieces of any size.
// It counts the lines it reads, as Expat, which is handed the document from
// the root on, counts from there.
class PrologScanner {
  public:
    enum class Step : std::uint8_t {
        more,    // the root has not begun yet
        root,    // the root's start tag begins; see scan()
        failed,  // the prolog is malformed; error() tells why
    };

    // Reads the next bytes of the document. At Step::root, `rest` is the
    // rest of `chunk` from the byte after the root's '<' on, that byte
    // checked already.
    Step scan(std::string_view chunk, std::string_view& rest);
    // Why a document that ends before its root has begun is refused.
    std::string unfinished() const;

    std::uint64_t lines() const { return lines_; }
    std::string& error() { return error_; }

  private:
    bool checkByte(char b);
    void countLine(char b);
    bool scanByte(char b);
    bool scanText(char b);
    bool scanReference(char b);
    bool scanCharacterNumber(char b);
    bool failReference(char b);
    void scanMarkupStart(char b);
    bool scanProcessingInstruction(char b);
    bool endProcessingInstruction();
    bool checkDeclaration();
    bool scanBang(char b);
    void beginDoctype(char b);
    bool scanComment(char b);
    void scanCDATA();
    void scanDoctype(char b);
    void scanDoctypeComment();
    bool fail(std::string message);
    bool failSyntax(std::string_view what);

    enum class State : std::uint8_t {
        text,
        lt,          // after '<'
        pi,          // <? ... ?>
        bang,        // after "<!", deciding what follows
        comment,     // <!-- ... -->
        cdata,       // <![CDATA[ ... ]]>
        directive,   // <!DOCTYPE ...>, with quotes, nested <...> and comments
        dirComment,  // a comment inside a directive
    };
    State state_ = State::text;
    bool prevCR_ = false;      // the last byte was a CR (CR LF is one line end)
    std::uint64_t lines_ = 0;  // line ends seen
    std::string piTarget_;     // target of the processing instruction being read
    bool piTargetDone_ = false;
    std::string piBody_;  // body of an "xml" declaration
    std::string bang_;    // bytes after "<!" while deciding
    char quote_ = 0;      // open quote inside a directive
    std::uint32_t dirDepth_ = 0;
    std::uint32_t tail_ = 0;  // last bytes seen, for "-->", "?>", "]]>", "<!--"
    // The UTF-8 sequence being read, checked once it is complete.
    std::array<char, 4> utf8_{};
    std::uint8_t utf8Have_ = 0;
    std::uint8_t utf8Need_ = 0;
    // A reference in the text, checked as it is read.
    enum class Ref : std::uint8_t { none, amp, name, hash, dec, hexStart, hex };
    Ref ref_ = Ref::none;
    std::string refName_;        // its name, kept up to the longest predefined one
    std::uint32_t refCode_ = 0;  // its character number, kept below 0x110001
    std::string error_;
};

}  // namespace news::detail

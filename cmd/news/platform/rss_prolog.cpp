// What stands before a feed's root element is passed over, not parsed: no
// document type declaration ever reaches Expat, so no entity it defines can
// be used, and text may stand before the root as the feed format allows. It
// must be well-formed all the same.

#include "platform/rss_prolog.h"

#include <algorithm>
#include <cstddef>

#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace news::detail {

namespace {

constexpr std::uint32_t tail4(char a, char b, char c, char d) {
    return (tail3(a, b, c) << 8) | std::uint8_t(d);
}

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

}  // namespace

std::string syntaxError(std::uint64_t line, std::string_view what) {
    return "XML syntax error on line " + std::to_string(line) + ": " + std::string(what);
}

PrologScanner::Step PrologScanner::scan(std::string_view chunk, std::string_view& rest) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char b = chunk[i];
        if (state_ == State::lt && b != '?' && b != '!') {
            // The root's start tag (or something malformed that Expat will
            // name): from here on Expat reads. Its first two bytes are the
            // only ones Expat guesses an encoding from, whatever it was told:
            // '<' then NUL would switch it to UTF-16, so the byte after '<'
            // is checked as every byte before it.
            if (!checkByte(b))
                return Step::failed;
            rest = chunk.substr(i);
            return Step::root;
        }
        if (!checkByte(b) || !scanByte(b))
            return Step::failed;
    }
    return Step::more;
}

std::string PrologScanner::unfinished() const {
    if (state_ == State::text)
        return "EOF";
    return syntaxError(lines_ + 1, "unexpected end of input");
}

bool PrologScanner::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// Fails on the line being read.
bool PrologScanner::failSyntax(std::string_view what) {
    return fail(syntaxError(lines_ + 1, what));
}

// Every byte before the root: valid UTF-8, and only characters XML allows.
bool PrologScanner::checkByte(char b) {
    const auto u = static_cast<unsigned char>(b);
    if (utf8Need_ == 0) {
        if (u < 0x80) {
            if (!isXMLChar(u))
                return failSyntax("character " + codePoint(u) + " is not allowed");
            return true;
        }
        utf8Need_ = utf8Length(u);
        if (utf8Need_ == 0)
            return failSyntax("invalid UTF-8");
        utf8Have_ = 0;
    }
    utf8_[utf8Have_++] = b;
    if (utf8Have_ < utf8Need_)
        return true;
    char32_t c = 0;
    const std::string_view seq(utf8_.data(), utf8Need_);
    utf8Need_ = 0;
    if (decodeUTF8(seq, 0, c) != seq.size())
        return failSyntax("invalid UTF-8");
    if (!isXMLChar(c))
        return failSyntax("character " + codePoint(c) + " is not allowed");
    return true;
}

void PrologScanner::countLine(char b) {
    if (b == '\r') {
        ++lines_;
        prevCR_ = true;
    } else {
        if (b == '\n' && !prevCR_)
            ++lines_;
        prevCR_ = false;
    }
}

// A checked byte, read by what it stands in.
bool PrologScanner::scanByte(char b) {
    countLine(b);
    tail_ = (tail_ << 8) | std::uint8_t(b);
    switch (state_) {
        case State::text:
            return scanText(b);
        case State::lt:
            scanMarkupStart(b);
            return true;
        case State::pi:
            return scanProcessingInstruction(b);
        case State::bang:
            return scanBang(b);
        case State::comment:
            return scanComment(b);
        case State::cdata:
            scanCDATA();
            return true;
        case State::directive:
            scanDoctype(b);
            return true;
        case State::dirComment:
            scanDoctypeComment();
            return true;
    }
    return true;
}

// Text, and the references in it.
bool PrologScanner::scanText(char b) {
    if (ref_ != Ref::none)
        return scanReference(b);
    if (b == '&') {
        ref_ = Ref::amp;
    } else if (b == '<') {
        state_ = State::lt;
    } else if ((tail_ & 0xFFFFFF) == tail3(']', ']', '>')) {
        return failSyntax("\"]]>\" outside a CDATA section");
    }
    return true;
}

// The next byte of a reference in the text: only the five predefined
// entities and numbers of characters XML allows; no document type
// declaration defines anything for this reader.
bool PrologScanner::scanReference(char b) {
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
                return failReference(b);
            }
            break;
        case Ref::name:
            if (b == ';') {
                if (!isPredefinedEntity(refName_))
                    return failSyntax("undefined entity");
                ref_ = Ref::none;
            } else if (!isNameByte(b)) {
                return failReference(b);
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
                return failReference(b);
            }
            break;
        case Ref::dec:
        case Ref::hexStart:
        case Ref::hex:
            return scanCharacterNumber(b);
    }
    return true;
}

// The digits of a character reference, after "&#" or "&#x".
bool PrologScanner::scanCharacterNumber(char b) {
    const bool hex = ref_ != Ref::dec;
    if (b == ';' && ref_ != Ref::hexStart) {
        if (!isXMLChar(refCode_))
            return failSyntax("reference to invalid character number");
        ref_ = Ref::none;
        return true;
    }
    const int digit = hex ? hexValue(b) : (b >= '0' && b <= '9' ? b - '0' : -1);
    if (digit < 0)
        return failReference(b);
    ref_ = hex ? Ref::hex : Ref::dec;
    refCode_ = std::min<std::uint32_t>(refCode_ * (hex ? 16 : 10) + std::uint32_t(digit), 0x110000);
    return true;
}

bool PrologScanner::failReference(char b) {
    // A line end that breaks the reference is counted already.
    const bool lineEnd = b == '\n' || b == '\r';
    return fail(syntaxError(lines_ + (lineEnd ? 0 : 1), "invalid character entity reference"));
}

// The byte after a '<' that does not begin the root: '?' or '!'.
void PrologScanner::scanMarkupStart(char b) {
    tail_ = 0;
    if (b == '?') {
        state_ = State::pi;
        piTarget_.clear();
        piBody_.clear();
        piTargetDone_ = false;
    } else {
        state_ = State::bang;
        bang_.clear();
    }
}

// A processing instruction, the XML declaration among them.
bool PrologScanner::scanProcessingInstruction(char b) {
    const bool end = (tail_ & 0xFFFF) == tail2('?', '>');
    if (end && (piTargetDone_ || !piTarget_.empty()))
        return endProcessingInstruction();
    if (end)
        return failSyntax("processing instruction without target");
    if (!piTargetDone_) {
        if (isSpace(b)) {
            piTargetDone_ = true;
        } else if (piTarget_.size() <= kMaxDeclaration) {
            piTarget_.push_back(b);
        }
    } else if (piTarget_ == "xml" && piBody_.size() <= kMaxDeclaration) {
        piBody_.push_back(b);
    } else if (piTarget_ != "xml" && b == '?') {
        // Keep the '?' so that endProcessingInstruction() can strip it.
        piBody_.assign(1, '?');
    }
    return true;
}

// The "?>" that ends a processing instruction has been read.
bool PrologScanner::endProcessingInstruction() {
    // piTarget_ / piBody_ hold a trailing '?' that ends the PI.
    std::string& last = piTargetDone_ ? piBody_ : piTarget_;
    if (!last.empty())
        last.pop_back();
    if (piTarget_.empty())
        return failSyntax("processing instruction without target");
    if (piTarget_ == "xml") {
        if (piBody_.size() > kMaxDeclaration)
            return failSyntax("XML declaration too long");
        if (!checkDeclaration())
            return false;
    }
    state_ = State::text;
    return true;
}

// The XML declaration: version 1.0 and UTF-8 only, when they are stated.
bool PrologScanner::checkDeclaration() {
    std::string value;
    if (declValue(piBody_, "version", value) && value != "1.0")
        return failSyntax("unsupported version " + quote(value) +
                          "; only version 1.0 is supported");
    if (declValue(piBody_, "encoding", value) && !value.empty() && !equalsFold(value, "utf-8"))
        return fail("xml: encoding " + quote(value) + " is not supported (only UTF-8)");
    return true;
}

// The bytes after "<!" until they tell a comment, a CDATA section or a
// document type declaration apart.
bool PrologScanner::scanBang(char b) {
    bang_.push_back(b);
    if (bang_[0] == '-') {
        if (bang_.size() == 2) {
            if (b != '-')
                return failSyntax("invalid sequence \"<!-\"");
            state_ = State::comment;
            tail_ = 0;
        }
    } else if (bang_[0] == '[') {
        static constexpr std::string_view cdata = "[CDATA[";
        if (cdata.substr(0, bang_.size()) != bang_)
            return failSyntax("invalid sequence \"<![\"");
        if (bang_.size() == cdata.size()) {
            state_ = State::cdata;
            tail_ = 0;
        }
    } else {
        beginDoctype(b);
    }
    return true;
}

// The first byte after "<!" of a document type declaration (or any other
// markup declaration, read the same way).
void PrologScanner::beginDoctype(char b) {
    state_ = State::directive;
    quote_ = 0;
    dirDepth_ = 0;
    tail_ = std::uint8_t(b);
    if (b == '"' || b == '\'')
        quote_ = b;
    if (b == '>')
        state_ = State::text;
    if (b == '<')
        ++dirDepth_;
}

bool PrologScanner::scanComment(char b) {
    if ((tail_ & 0xFFFF00) == tail3('-', '-', 0) && (tail_ & 0xFF0000) != 0) {
        // "--" must end the comment.
        if (b != '>')
            return failSyntax("invalid sequence \"--\" inside a comment");
        state_ = State::text;
    }
    return true;
}

void PrologScanner::scanCDATA() {
    if ((tail_ & 0xFFFFFF) == tail3(']', ']', '>'))
        state_ = State::text;
}

// A document type declaration: quotes, nested <...> and comments, up to
// the '>' that ends it.
void PrologScanner::scanDoctype(char b) {
    if (quote_ != 0) {
        if (b == quote_)
            quote_ = 0;
    } else if (b == '"' || b == '\'') {
        quote_ = b;
    } else if (b == '<') {
        ++dirDepth_;
    } else if (b == '>') {
        if (dirDepth_ == 0) {
            state_ = State::text;
        } else {
            --dirDepth_;
        }
    } else if (tail_ == tail4('<', '!', '-', '-')) {
        --dirDepth_;  // the '<' opened a comment, not a nesting
        state_ = State::dirComment;
        tail_ = 0;
    }
}

void PrologScanner::scanDoctypeComment() {
    if ((tail_ & 0xFFFFFF) == tail3('-', '-', '>')) {
        state_ = State::directive;
        tail_ = 0;
    }
}

}  // namespace news::detail

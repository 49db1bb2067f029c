#include "quote.h"

#include <cstdint>

namespace news {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
    // Unchecked read: the caller guarantees i < s.size(), and the length test below must come
    // before any b(k) with k > 0.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n = 0;
    char32_t min = 0;
    if (c < 0x80) {
        r = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, r = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, r = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, r = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        r = (r << 6) | (b(k) & 0x3F);
    }
    // Comparing with min refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
    // values past U+10FFFF are refused too.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        return 0;
    return n;
}

// Non-ASCII code points shown escaped: C1 controls, non-ASCII blanks and the
// invisible format characters that could disguise a text.
bool printable(char32_t r) {
    if (r < 0xA0)
        return false;
    if (r == 0xA0 || r == 0xAD)
        return false;
    if (r >= 0x2000 && r <= 0x200F)
        return false;
    if (r >= 0x2028 && r <= 0x202F)
        return false;
    if (r >= 0x205F && r <= 0x206F)
        return false;
    if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF)
        return false;
    if (r >= 0xFFF9 && r <= 0xFFFB)
        return false;
    // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
    // noncharacters.
    if ((r & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Unsigned, so that bytes from 0x80 up compare as large values and c >> 4 stays a valid
        // index into kHex.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        switch (c) {
            case '\a':
                out += "\\a";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\v':
                out += "\\v";
                ++i;
                continue;
            default:
                break;
        }
        char32_t r = 0;
        std::size_t n = decodeRune(s, i, r);
        // Only one byte is consumed here, so decoding resumes at the next: E2 82 41 gives
        // \xe2\x82A.
        if (n == 0 || r < 0x80) {
            // Invalid UTF-8 byte, other ASCII control or DEL.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            ++i;
            continue;
        }
        if (printable(r)) {
            out.append(s.substr(i, n));
        } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(kHex[(r >> shift) & 15]);
        } else {
            // Eight digits, since four cannot hold the value: U+1FFFE gives \U0001fffe.
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4)
                out.push_back(kHex[(r >> shift) & 15]);
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

}  // namespace news

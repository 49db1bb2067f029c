#include "base/quote.h"
#include "base/printable.h"
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace news {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a non-ASCII code point is shown as it is: letters, marks, numbers,
// punctuation and symbols are; C1 controls, blanks other than the space,
// format characters, private use and unassigned code points are escaped.
bool printable(char32_t r) {
    if (r < 0xA0)
        return false;
    // The first range that ends at or after r holds r when it starts at or before it.
    const auto* end = std::end(kUnprintable);
    const auto* it =
        std::lower_bound(std::begin(kUnprintable), end, r,
                         [](const CodePointRange& g, char32_t c) { return g.last < c; });
    return it == end || it->first > r;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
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
        std::size_t n = decodeUTF8(s, i, r);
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

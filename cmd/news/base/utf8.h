// UTF-8 decoding shared by the units that inspect text byte by byte: the
// message quoting, the JSON reply's escaping and the configuration's check
// for characters YAML does not allow.
#pragma once

#include <cstddef>
#include <string_view>

namespace news {

// Decodes the UTF-8 sequence that starts at s[i] and sets `r` to its code
// point. Returns its length in bytes, or 0 when the bytes there are not
// valid UTF-8 (a bad lead byte, a bad or missing continuation, an overlong
// form, a surrogate, or a value beyond U+10FFFF).
inline std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& r) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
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
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace news

#include "platform/jsontext.h"

#include "base/text.h"

namespace news {

namespace {

// The code unit of the "\uXXXX" escape at s[i], or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexValue(s[k]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

bool isHigh(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLow(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string withLoneSurrogatesReplaced(std::string_view json) {
    std::string out(json);
    bool inString = false;
    for (std::size_t i = 0; i < out.size();) {
        const char c = out[i];
        if (!inString) {
            inString = c == '"';
            ++i;
        } else if (c == '"') {
            inString = false;
            ++i;
        } else if (c != '\\') {
            ++i;
        } else if (const long unit = escapedUnit(out, i); unit < 0) {
            i += 2;  // a one-letter escape (or a broken one, for the parser to refuse)
        } else if (isHigh(unit) && isLow(escapedUnit(out, i + 6))) {
            i += 12;  // a surrogate pair: one code point
        } else {
            if (isHigh(unit) || isLow(unit))
                out.replace(i + 2, 4, "fffd");
            i += 6;
        }
    }
    return out;
}

}  // namespace news

// The JSON writer for HTTP replies: compact JSON (no blank, no line break
// between tokens) with an escaping that is safe to embed in HTML. Records
// bring their own appendJSON overload; lists and texts are handled here.
// Nothing here fails except by running out of memory.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace news {

// Appends `s` as a JSON string literal: \" \\ \b \f \n \r \t; other bytes
// below 0x20 as \u00xx; < > & as \u003c \u003e \u0026; U+2028 and U+2029
// escaped; each byte that does not begin a valid UTF-8 sequence as \ufffd;
// everything else (DEL included) as is.
void appendJSONString(std::string& out, std::string_view s);
// The number of bytes appendJSONString(out, s) appends, quotes included: a
// large reply is sized exactly once instead of regrowing.
std::size_t jsonStringSize(std::string_view s);

// Compact JSON encodings. A record type gets its own
// appendJSON(std::string&, const Record&) next to its definition, writing its
// fields in order with appendJSONString for keys and texts.
inline void appendJSON(std::string& out, std::string_view s) {
    appendJSONString(out, s);
}
inline void appendJSON(std::string& out, const std::string& s) {
    appendJSONString(out, s);
}
inline void appendJSON(std::string& out, const char* s) {
    appendJSONString(out, s);
}
void appendJSON(std::string& out, bool b);
void appendJSON(std::string& out, std::int64_t n);
template <std::integral T>
requires(!std::same_as<T, bool>) void appendJSON(std::string& out, T n) {
    appendJSON(out, static_cast<std::int64_t>(n));
}

// A list is an array; an empty list is [] (never null).
template <class T>
void appendJSON(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        appendJSON(out, list[i]);
    }
    out.push_back(']');
}

}  // namespace news

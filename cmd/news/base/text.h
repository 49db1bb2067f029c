// Small text helpers shared by the protocol code: ASCII case folding and
// comparison, trimming, comma-separated token lists, and the base64 and SHA-1
// that HTTP credentials and the WebSocket handshake need. ASCII only: none of
// these texts (header names and tokens, host names) is anything else.
#pragma once

#include <string>
#include <string_view>

namespace news {

// `s` with A-Z folded to a-z; other bytes unchanged.
std::string asciiLower(std::string_view s);

// Whether `a` and `b` are equal, ASCII letter case aside.
bool iequals(std::string_view a, std::string_view b);

// `s` without the blanks, tabs, CRs and LFs at either end.
std::string_view trim(std::string_view s);

// Whether the comma-separated list `list` (an HTTP header value such as
// "keep-alive, Upgrade") holds `token`, letter case aside.
bool hasToken(std::string_view list, std::string_view token);

// The value of the hexadecimal digit `c`, or -1 when it is none.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Standard base64 (RFC 4648, with padding) of `bytes`.
std::string base64(std::string_view bytes);

// The Sec-WebSocket-Accept value that a server must answer to `key`: the
// base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string webSocketAccept(std::string_view key);

}  // namespace news

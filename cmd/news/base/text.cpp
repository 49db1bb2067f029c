/*
 * ASCII-only text helpers that work byte by byte whatever the locale, plus base64 and the
 * WebSocket accept value on top of OpenSSL; hasToken builds on trim and iequals, and
 * webSocketAccept passes its raw digest bytes, not hex, to base64.
 */
#include "base/text.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace news {

namespace {
char foldASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string asciiLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), foldASCII);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldASCII(x) == foldASCII(y);
           });
}

// The result points into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = s.find_first_not_of(kSpace);
    // Nothing but blanks: substr would throw on npos.
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool hasToken(std::string_view list, std::string_view token) {
    for (;;) {
        const std::size_t comma = list.find(',');
        // Without a comma left, the count is npos and takes the whole rest. An empty token matches
        // an empty element, as in "a,,b".
        if (iequals(trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun: 20 bytes give 4 * (22 / 3) = 28.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string webSocketAccept(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace news

// URLs that name a server to connect to (the hub's ws/wss URL, a proxy's
// http/socks5 URL), read with Boost.URL and held to what a dial needs: an
// authority with a host, a port that is a number from 1 to 65535 when one is
// written, and a path that begins with "/" when there is one. Anything else
// is refused before a connection is opened, so that a mistyped port never
// sends a credential to some other port. Error texts never show the URL:
// it may hold a password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace news {

struct ServerURL {
    std::string scheme;  // lower case
    bool hasUserInfo = false;
    bool hasPassword = false;
    std::string user;         // percent-decoded
    std::string password;     // percent-decoded
    std::string host;         // percent-decoded; an IPv6 address without brackets
    std::uint16_t port = 0;   // 0 when the URL gives none
    std::string hostAndPort;  // as written, for a Host header
    std::string target;       // path ("/" when empty) and query, as written
    bool hasFragment = false;
};

// The kinds of parseServerURL's errors.
extern const ErrorKind kMalformedURL;  // not a URL with an authority
extern const ErrorKind kURLWithoutHost;

// Reads `text` as scheme://[userinfo@]host[:port][/path][?query][#fragment].
// Fails with "malformed URL" (kMalformedURL), "no host" (kURLWithoutHost),
// "host holding control characters" or "invalid port %q".
Result<ServerURL> parseServerURL(std::string_view text);

}  // namespace news

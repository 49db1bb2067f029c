#include "platform/serverurl.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/quote.h"

namespace news {

const ErrorKind kMalformedURL{"malformed URL"};
const ErrorKind kURLWithoutHost{"URL without host"};

Result<ServerURL> parseServerURL(std::string_view text) {
    auto u = boost::urls::parse_uri(text);
    // Boost.URL 1.81 reads "h:8a0/ws" as port 8 and the path "a0/ws", and
    // "h:abc/ws" as an empty port and the path "abc/ws": after an authority
    // the grammar allows only a path that is empty or begins with "/", so
    // anything else means the text after the colon was no port.
    if (!u || !u->has_authority() ||
        (!u->encoded_path().empty() && !u->encoded_path().starts_with('/'))) {
        return Error("malformed URL", &kMalformedURL);
    }
    ServerURL s;
    s.scheme = u->scheme();
    std::transform(s.scheme.begin(), s.scheme.end(), s.scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (u->has_userinfo()) {
        s.hasUserInfo = true;
        s.user = u->user();
        s.hasPassword = u->has_password();
        s.password = u->password();
    }
    if (u->host_type() == boost::urls::host_type::ipvfuture)
        return Error("unsupported host address");
    s.host = u->host_address();
    if (s.host.empty())
        return Error("no host", &kURLWithoutHost);
    // A percent-encoded NUL would cut the name short where the system reads
    // it ("localhost%00.example" would dial localhost); no host name holds
    // control characters or blanks.
    if (std::any_of(s.host.begin(), s.host.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
        return Error("host holding control characters");
    }
    if (u->has_port()) {
        // Read here rather than with port_number(), which in Boost 1.81 can
        // give a port above 65535 modulo 65536 (99999 as 34463).
        const std::string_view digits = u->port();
        const char* end = digits.data() + digits.size();
        unsigned value = 0;
        const auto [stop, ec] = std::from_chars(digits.data(), end, value);
        if (digits.empty() || ec != std::errc() || stop != end || value == 0 || value > 65535)
            return Error(fmt::format("invalid port {}", quote(digits)));
        s.port = static_cast<std::uint16_t>(value);
    }
    s.hostAndPort = u->encoded_host_and_port();
    s.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query())
        s.target += "?" + std::string(u->encoded_query());
    s.hasFragment = u->has_fragment();
    return s;
}

}  // namespace news

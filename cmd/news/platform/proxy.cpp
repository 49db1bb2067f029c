/*
 * Decides from environment variables whether a connection goes through a proxy, and opens the
 * tunnel through that proxy. proxyFor reads the variables through the lookup it is given, applies
 * the exclusions and yields a ProxyURL, or nothing for a direct connection. openTunnel then takes
 * that ProxyURL and a socket already connected to the proxy, and runs an HTTP CONNECT or a SOCKS5
 * exchange on it. Either exchange stops reading at the last byte of the proxy's answer, so that
 * the next byte on the socket belongs to the target. Network and protocol failures come back as an
 * Error, an empty one meaning success, and no state is kept between calls.
 */
#include "platform/proxy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/limits.h"
#include "base/quote.h"
#include "base/text.h"
#include "platform/serverurl.h"

namespace news {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes each await yield an (error_code, byte count) tuple instead of throwing, so that every
// failure can be turned into an Error naming its step.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// An IPv6 literal needs brackets, or its last group would read as the port: "::1" and 8080 give
// "[::1]:8080". The host must come without brackets, since a colon in it is the only test.
std::string hostPort(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::optional<asio::ip::address> parseIP(std::string_view s) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(s), ec);
    if (ec)
        return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        // This conversion throws for an address that is not v4-mapped, so the test above has to
        // stay in front of it.
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

// Whether `ip` lies in the range `net`/`bits`.
bool inRange(const asio::ip::address& ip, const asio::ip::address& net, unsigned bits) {
    // The two families never match each other; past this point both byte arrays have the same
    // length.
    if (ip.is_v4() != net.is_v4())
        return false;
    auto bytesOf = [](const asio::ip::address& a) {
        std::vector<unsigned char> b;
        if (a.is_v4()) {
            auto x = a.to_v4().to_bytes();
            b.assign(x.begin(), x.end());
        } else {
            auto x = a.to_v6().to_bytes();
            b.assign(x.begin(), x.end());
        }
        return b;
    };
    auto a = bytesOf(ip), n = bytesOf(net);
    // The caller lets through prefix lengths up to 999; without this test the loop would index
    // past the 4 or 16 address bytes.
    if (bits > a.size() * 8)
        return false;
    for (unsigned i = 0; i < bits; ++i) {
        unsigned mask = 0x80u >> (i % 8);
        if ((a[i / 8] & mask) != (n[i / 8] & mask))
            return false;
    }
    return true;
}

// Splits "host:port", "[v6]:port" or a bare host; port empty when absent.
void splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
    // The results are views into `s`, which must outlive them. The whole input is the host unless
    // a port can be told apart below.
    port = {};
    host = s;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos)
            return;
        host = s.substr(1, close - 1);
        if (close + 1 < s.size() && s[close + 1] == ':')
            port = s.substr(close + 2);
        return;
    }
    auto colon = s.rfind(':');
    // Only a single colon separates a port. With two or more and no brackets, the text is kept
    // whole as the host, as an IPv6 literal would be.
    if (colon != std::string_view::npos && s.find(':') == colon) {
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
}

// Names the proxy by display(), which leaves out the user and password, so they do not reach error
// texts this way.
Error proxyError(const ProxyURL& p, std::string_view what) {
    return Error(fmt::format("proxy {}: {}", p.display(), what));
}

Error ioError(const ProxyURL& p, std::string_view step, const boost::system::error_code& ec) {
    return Error::fromCode(fmt::format("proxy {}: {}: {}", p.display(), step, ec.message()), ec);
}

// Sends the CONNECT request, reads the answer's header and accepts status 200 only. An empty Error
// means that the socket now leads to the target.
asio::awaitable<Error> tunnelHTTP(tcp::socket& sock, const ProxyURL& p, const std::string& host,
                                  std::uint16_t port) {
    const std::string target = hostPort(host, port);
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    // A user without a password sends no credentials at all.
    if (p.hasUser && p.hasPassword) {
        req += "Proxy-Authorization: Basic " + base64(p.user + ":" + p.password) + "\r\n";
    }
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kNoThrow);
    if (wec)
        co_return ioError(p, "write CONNECT", wec);

    // Read the answer's header a byte at a time: whatever follows it belongs
    // to the tunnel (the TLS or WebSocket handshake) and must stay unread.
    // Lines may end in CR LF or in LF alone.
    std::string head;
    // The end is tested before the size, so a header of exactly kProxyHeadLimit bytes is still
    // accepted.
    while (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) {
        if (head.size() >= kProxyHeadLimit)
            co_return proxyError(p, "CONNECT answer header too large");
        char c;
        auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(&c, 1), kNoThrow);
        if (rec)
            co_return ioError(p, "read CONNECT answer", rec);
        head.push_back(c);
    }
    // The loop ends only once `head` ends in a line feed, so find() always succeeds here.
    std::string_view line(head.data(), head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // "HTTP/1.1 200 Connection established"
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
        !std::all_of(line.begin() + 9, line.begin() + 12,
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 12 && line[12] != ' ')) {
        co_return proxyError(p, "malformed CONNECT answer " + quote(line));
    }
    // The check above has proved characters 9 to 11 to be digits, so atoi sees a plain three-digit
    // number.
    int status = std::atoi(std::string(line.substr(9, 3)).c_str());
    if (status != 200) {
        // The reason starts after the space at index 12: "HTTP/1.1 403 Forbidden" gives
        // "Forbidden". It may be missing altogether, hence the length test.
        std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
        co_return proxyError(p, fmt::format("CONNECT refused: {} {}", status, quote(reason)));
    }
    co_return Error{};
}

const char* socksReplyText(unsigned char rep) {
    switch (rep) {
        case 1:
            return "general failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown failure";
    }
}

// Runs greeting, optional user/password step and connect request in that fixed order, each answer
// being read in full before the next message is written. The tunnel is open once the connect reply
// has been read to its end.
asio::awaitable<Error> tunnelSOCKS5(tcp::socket& sock, const ProxyURL& p, const std::string& host,
                                    std::uint16_t port) {
    // An empty user name counts as no user, even when a password is set.
    const bool auth = p.hasUser && !p.user.empty();
    // The user name and the password each go out behind a one-byte length; a longer one would be
    // cut to a wrong count.
    if (auth && (p.user.size() > 255 || p.password.size() > 255)) {
        co_return proxyError(p, "user name or password longer than 255 bytes");
    }
    // The address to ask for: a literal as such, a name as the name. The
    // proxy resolves it: a hub name may be known only where the proxy
    // stands, and it is never looked up here.
    std::vector<unsigned char> addr;
    if (auto ip = parseIP(host); !ip) {
        if (host.size() > 255)
            co_return proxyError(p, "host name longer than 255 bytes");
        // Address type 3 is a name: a length byte, then the bytes without a terminator. Types 1
        // and 4 below are IPv4 and IPv6, whose lengths are fixed and not sent.
        addr.push_back(3);
        addr.push_back(static_cast<unsigned char>(host.size()));
        addr.insert(addr.end(), host.begin(), host.end());
    } else if (ip->is_v4()) {
        auto b = ip->to_v4().to_bytes();
        addr.push_back(1);
        addr.insert(addr.end(), b.begin(), b.end());
    } else {
        auto b = ip->to_v6().to_bytes();
        addr.push_back(4);
        addr.insert(addr.end(), b.begin(), b.end());
    }

    // Each step of the exchange: all of `b` written, or read; a failure
    // names the step.
    auto send = [&](asio::const_buffer b, const char* step) -> asio::awaitable<Error> {
        // The captured references live in the lambda object, not in this coroutine's frame, so the
        // lambda must stay in scope until the await ends. The same holds for `receive`.
        auto [ec, n] = co_await asio::async_write(sock, b, kNoThrow);
        co_return ec ? ioError(p, step, ec) : Error{};
    };
    auto receive = [&](asio::mutable_buffer b, const char* step) -> asio::awaitable<Error> {
        auto [ec, n] = co_await asio::async_read(sock, b, kNoThrow);
        co_return ec ? ioError(p, step, ec) : Error{};
    };

    // Offer "no authentication", and user/password when there is a user.
    const std::array<unsigned char, 4> greeting = {5, static_cast<unsigned char>(auth ? 2 : 1), 0,
                                                   2};
    // Without a user only three bytes go out, which leaves off the method 2 at the end and agrees
    // with the method count of 1.
    if (Error e = co_await send(asio::buffer(greeting.data(), auth ? 4 : 3), "write greeting"))
        co_return e;
    std::array<unsigned char, 2> choice{};
    if (Error e = co_await receive(asio::buffer(choice), "read greeting"))
        co_return e;
    if (choice[0] != 5)
        co_return proxyError(p, "not a SOCKS5 server");
    // Method 2 is taken only if it was offered. A proxy that picks it unasked falls to the error
    // branch below, and method 0 passes both branches and goes straight on to the request.
    if (choice[1] == 2 && auth) {
        // This step has its own version byte, 1 and not 5, followed by the length-prefixed user
        // name and password.
        std::vector<unsigned char> up = {1, static_cast<unsigned char>(p.user.size())};
        up.insert(up.end(), p.user.begin(), p.user.end());
        up.push_back(static_cast<unsigned char>(p.password.size()));
        up.insert(up.end(), p.password.begin(), p.password.end());
        if (Error e = co_await send(asio::buffer(up), "write authentication"))
            co_return e;
        std::array<unsigned char, 2> verdict{};
        if (Error e = co_await receive(asio::buffer(verdict), "read authentication"))
            co_return e;
        if (verdict[1] != 0)
            co_return proxyError(p, "user name or password refused");
    } else if (choice[1] != 0) {
        co_return proxyError(
            p, auth ? "no acceptable authentication method" : "proxy requires authentication");
    }

    // The request is version 5, command 1 (connect), a reserved zero, the address built above,
    // then the port with its high byte first: 443 goes out as 1, 187.
    std::vector<unsigned char> req;
    req.reserve(3 + addr.size() + 2);
    for (unsigned char b : {5, 1, 0})
        req.push_back(b);
    req.insert(req.end(), addr.begin(), addr.end());
    req.push_back(static_cast<unsigned char>(port >> 8));
    req.push_back(static_cast<unsigned char>(port & 0xFF));
    if (Error e = co_await send(asio::buffer(req), "write connect request"))
        co_return e;
    std::array<unsigned char, 4> rep{};
    if (Error e = co_await receive(asio::buffer(rep), "read connect reply"))
        co_return e;
    if (rep[0] != 5)
        co_return proxyError(p, "malformed connect reply");
    // The failure is reported before the rest of the reply is read, so the socket is of no use for
    // another attempt.
    if (rep[1] != 0) {
        co_return proxyError(p, fmt::format("connect to {} failed: {}", hostPort(host, port),
                                            socksReplyText(rep[1])));
    }
    // The bound address that follows is of no use here; read past it.
    std::size_t rest = 0;
    // The address type decides how many bytes remain: the address and two bytes of port. Any byte
    // left unread would show up as the first byte of the tunnelled data.
    if (rep[3] == 1) {
        rest = 4 + 2;
    } else if (rep[3] == 4) {
        rest = 16 + 2;
    } else if (rep[3] == 3) {
        unsigned char len = 0;
        if (Error e = co_await receive(asio::buffer(&len, 1), "read connect reply"))
            co_return e;
        // The length byte is already consumed, so only the name and the port are left, at most 257
        // bytes.
        rest = len + 2u;
    } else {
        co_return proxyError(p, "malformed connect reply");
    }
    std::vector<unsigned char> skip(rest);
    if (Error e = co_await receive(asio::buffer(skip), "read connect reply"))
        co_return e;
    co_return Error{};
}

}  // namespace

std::string ProxyURL::display() const {
    return fmt::format("{}://{}", scheme, hostPort(host, port));
}

// An unset variable gives the same empty string as an empty one; proxyFor relies on that and
// treats both as not set.
std::string systemEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Judges by the text alone and looks up no name, so another name that resolves to a loopback
// address is not recognised.
bool isLoopbackHost(std::string_view host) {
    std::string h = asciiLower(host);
    if (h == "localhost" || h == "localhost.")
        return true;
    auto ip = parseIP(h);
    return ip && ip->is_loopback();
}

// Takes the list apart at its commas and stops at the first entry that matches. Each entry is
// tried as "*", a range, an address or a name, in that order, and a port in the entry narrows it
// to that port. Host and entries are lowercased first, so case does not matter.
bool excludedByNoProxy(std::string_view host, std::uint16_t port, std::string_view noProxy) {
    const std::string h = asciiLower(host);
    const std::string portText = std::to_string(port);
    const auto ip = parseIP(h);
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        std::string entry = asciiLower(trim(noProxy.substr(0, comma)));
        // The list is shortened before any `continue`, so each pass makes progress and the loop
        // ends.
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;

        // A CIDR range applies to IP literals only.
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            auto net = parseIP(entry.substr(0, slash));
            const std::string bitsText = entry.substr(slash + 1);
            // At most three digits reach stoi, so it cannot throw; a prefix too long for the
            // address is turned down by inRange.
            if (ip && net && !bitsText.empty() && bitsText.size() <= 3 &&
                std::all_of(bitsText.begin(), bitsText.end(),
                            [](char c) { return c >= '0' && c <= '9'; }) &&
                inRange(*ip, *net, static_cast<unsigned>(std::stoi(bitsText)))) {
                return true;
            }
            // An entry with a slash is never tried as a name, even when its range is malformed.
            continue;
        }
        std::string_view ehost, eport;
        if (parseIP(entry)) {
            ehost = entry;  // a bare IPv6 literal holds colons but no port
        } else {
            splitHostPort(entry, ehost, eport);
        }
        if (!eport.empty() && eport != portText)
            continue;
        // Addresses compare by value, not by spelling: "0:0:0:0:0:0:0:1" matches "::1". An entry
        // that is an address goes no further, so it cannot match as the tail of a name.
        if (auto eip = parseIP(ehost)) {
            if (ip && *ip == *eip)
                return true;
            continue;
        }
        std::string_view name = ehost;
        // "*.example.com" becomes ".example.com" and so follows the rule for subdomains only.
        if (name.substr(0, 2) == "*.")
            name.remove_prefix(1);
        if (name.empty())
            continue;
        // A name without a leading dot matches itself and its subdomains, but only at a label
        // boundary: "example.com" covers "a.example.com" and not "badexample.com", where the
        // character before the tail is 'd' instead of a dot.
        if (name.front() == '.') {
            // ".example.com": subdomains only.
            if (h.size() > name.size() &&
                h.compare(h.size() - name.size(), name.size(), name) == 0) {
                return true;
            }
        } else if (h == name || (h.size() > name.size() + 1 &&
                                 h.compare(h.size() - name.size(), name.size(), name) == 0 &&
                                 h[h.size() - name.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// Returns an empty optional for a direct connection and an Error only when a proxy is called for
// but its value cannot be used. Loopback hosts go direct before any variable is read.
Result<std::optional<ProxyURL>> proxyFor(bool secure, std::string_view host, std::uint16_t port,
                                         const EnvLookup& env) {
    std::optional<ProxyURL> none;
    if (isLoopbackHost(host))
        return none;
    // The uppercase variable wins, and the lowercase one is read only when it is empty. NO_PROXY
    // below follows the same order.
    std::string value = secure ? env("HTTPS_PROXY") : env("HTTP_PROXY");
    if (value.empty())
        value = secure ? env("https_proxy") : env("http_proxy");
    if (value.empty())
        return none;
    std::string noProxy = env("NO_PROXY");
    if (noProxy.empty())
        noProxy = env("no_proxy");
    // Tested before the proxy value is parsed, so a malformed value does not stop connections to
    // excluded hosts.
    if (excludedByNoProxy(host, port, noProxy))
        return none;

    const char* variable = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
    // A bare "host:port" means an HTTP proxy.
    if (value.find("://") == std::string::npos)
        value = "http://" + value;
    // The value itself is never shown: it may hold a password. A '/', '?' or
    // '#' left unescaped in a password ends the authority early, and the
    // rest of the password would be taken for host and port, which errors
    // show: an '@' after the authority refuses the value.
    const std::size_t authorityEnd = value.find_first_of("/?#", value.find("://") + 3);
    if (authorityEnd != std::string::npos && value.find('@', authorityEnd) != std::string::npos) {
        return Error(fmt::format(
            "proxy from {}: not a valid URL ('/', '?' and '#' in a user name or password must be "
            "percent-encoded)",
            variable));
    }
    auto u = parseServerURL(value);
    if (!u) {
        if (u.error().is(kMalformedURL))
            return Error(fmt::format("proxy from {}: not a valid URL", variable));
        return Error::wrap(fmt::format("proxy from {}: ", variable), u.error());
    }
    ProxyURL p;
    p.scheme = u->scheme;
    // openTunnel tells only these two schemes apart, so a new one needs a branch there as well as
    // here.
    if (p.scheme != "http" && p.scheme != "socks5") {
        return Error(
            fmt::format("proxy from {}: unsupported scheme {}", variable, quote(p.scheme)));
    }
    p.host = u->host;
    p.port = u->port != 0 ? u->port : p.scheme == "http" ? 80 : 1080;
    p.hasUser = u->hasUserInfo;
    p.user = u->user;
    p.hasPassword = u->hasPassword;
    p.password = u->password;
    return std::optional<ProxyURL>(std::move(p));
}

// `sock` must already be connected to the proxy. It and the other references must stay valid until
// the awaitable finishes, because the coroutine does not copy them. On an error the socket is left
// open in the middle of the exchange, and closing it is up to the caller. Every scheme but "http"
// is taken for SOCKS5, which relies on proxyFor having refused the rest.
asio::awaitable<Error> openTunnel(tcp::socket& sock, const ProxyURL& proxy, const std::string& host,
                                  std::uint16_t port) {
    if (proxy.scheme == "http")
        co_return co_await tunnelHTTP(sock, proxy, host, port);
    co_return co_await tunnelSOCKS5(sock, proxy, host, port);
}

}  // namespace news

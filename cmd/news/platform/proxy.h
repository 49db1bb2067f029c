// Proxies for the hub dial, taken from the conventional environment variables
// (HTTP_PROXY for ws, HTTPS_PROXY for wss, NO_PROXY), and the two ways
// through them: HTTP CONNECT and SOCKS5. Proxy credentials never appear in
// an error text; a proxy is only ever shown as scheme://host:port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace news {

struct ProxyURL {
    std::string scheme;  // "http" or "socks5"
    std::string host;    // without brackets for IPv6
    std::uint16_t port = 0;
    bool hasUser = false;
    bool hasPassword = false;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded

    // scheme://host:port, never the credentials.
    std::string display() const;
};

// Reads one environment variable; unset and empty are the same.
using EnvLookup = std::function<std::string(const char* name)>;
std::string systemEnv(const char* name);

// The proxy to use for a hub at host:port (secure: wss), or none. Upper-case
// variables win over lower-case ones. "localhost" and loopback addresses
// never use a proxy. Fails when the proxy variable cannot be used (bad URL,
// a scheme other than http and socks5).
Result<std::optional<ProxyURL>> proxyFor(bool secure, std::string_view host, std::uint16_t port,
                                         const EnvLookup& env = systemEnv);

// True when NO_PROXY's list `noProxy` excludes host:port from proxying:
// "*", host names (matching the name and its subdomains), ".domain"
// (subdomains only), "*.domain", host:port, IP literals and CIDR ranges.
bool excludedByNoProxy(std::string_view host, std::uint16_t port, std::string_view noProxy);

// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

// Asks the proxy, already connected on `sock`, for a tunnel to host:port.
// A host name goes to the proxy as it is (for socks5 too: the proxy resolves
// it); an IP literal as an address.
boost::asio::awaitable<Error> openTunnel(boost::asio::ip::tcp::socket& sock, const ProxyURL& proxy,
                                         const std::string& host, std::uint16_t port);

}  // namespace news

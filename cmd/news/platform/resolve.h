// Name lookups that can be abandoned at any moment: the system's resolver
// cannot be interrupted (a name server that never answers holds it for as
// long as resolv.conf's timeouts say), so lookups are made with c-ares,
// driven on the caller's io_context. c-ares reads /etc/resolv.conf and
// /etc/hosts itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace news {

// The addresses of `host` (a name, "localhost" or an IP literal, IPv6
// without brackets) with `port`. An IP literal and "localhost" need no name
// server. Fails with the reason alone ("Host not found (authoritative)"),
// for the caller to put the host in front. When the awaiting coroutine is
// cancelled (one side of `||` finishing first, say), the lookup is abandoned
// at once and fails with "Operation canceled".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> lookup(
    const std::string& host, std::uint16_t port);

// The name servers that lookups ask instead of resolv.conf's, as c-ares
// takes them ("127.0.0.1:5353,[::1]:53"); empty, the default, for the
// system's. For tests, which need a name server of their own.
void setNameServers(std::string servers);

}  // namespace news

// Name lookups against a name server of the test's own on a loopback UDP
// port: one that answers, one that says the name does not exist, one that
// never answers. A lookup that waits on the silent one is abandoned at once
// by the caller's cancellation, and so the hub dial ends at its time limit,
// for the hub's name, a proxy's name and a SOCKS5 target's name alike.

#include "platform/resolve.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../support.h"
#include "base/shutdown.h"
#include "platform/websocket.h"

namespace news {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

enum class Server { kAnswers, kNoSuchName, kSilent };

// A name server on 127.0.0.1: to every A query it gives 10.1.2.3 (or
// NXDOMAIN); AAAA queries get no records. The silent one only counts.
struct NameServer {
    NameServer(asio::io_context& io, Server how)
        : sock(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), how(how) {
        asio::co_spawn(io, serve(), asio::detached);
    }

    std::string address() const {
        return "127.0.0.1:" + std::to_string(sock.local_endpoint().port());
    }

    asio::awaitable<void> serve() {
        for (;;) {
            unsigned char q[512];
            udp::endpoint from;
            auto [ec, n] = co_await sock.async_receive_from(asio::buffer(q), from,
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            ++queries;
            if (how == Server::kSilent || n < 12)
                continue;
            std::string a(reinterpret_cast<char*>(q), n);
            // The question's type: the two bytes after its name.
            std::size_t at = 12;
            while (at < n && q[at] != 0)
                at += q[at] + 1u;
            const bool typeA = at + 2 < n && q[at + 1] == 0 && q[at + 2] == 1;
            a[2] = static_cast<char>(0x81);  // an answer, recursion desired
            a[3] = static_cast<char>(how == Server::kNoSuchName ? 0x83 : 0x80);
            if (how == Server::kAnswers && typeA) {
                a[7] = 1;  // one answer record: the name, A, IN, TTL 60, 10.1.2.3
                a += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x0A\x01\x02\x03",
                                 16);
            }
            co_await sock.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
        }
    }

    udp::socket sock;
    Server how;
    int queries = 0;
};

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

struct Found {
    bool done = false;
    std::string error;
    std::vector<std::string> endpoints;
};

asio::awaitable<void> find(std::string host, Found& out) {
    auto r = co_await lookup(host, 8080);
    if (r) {
        for (const auto& e : *r) {
            std::ostringstream s;
            s << e;
            out.endpoints.push_back(s.str());
        }
    } else {
        out.error = r.error().message();
    }
    out.done = true;
}

TEST(Lookup, LiteralsAndLocalhostNeedNoNameServer) {
    asio::io_context io;
    NameServer silent(io, Server::kSilent);
    setNameServers(silent.address());
    const std::map<std::string, std::vector<std::string>> cases = {
        {"127.0.0.1", {"127.0.0.1:8080"}},
        {"::1", {"[::1]:8080"}},
        {"localhost", {"127.0.0.1:8080", "[::1]:8080"}},
    };
    for (const auto& [host, want] : cases) {
        Found f;
        asio::co_spawn(io, find(host, f), asio::detached);
        ASSERT_TRUE(test::runUntil(io, [&] { return f.done; })) << host;
        EXPECT_EQ(f.error, "") << host;
        EXPECT_EQ(f.endpoints, want) << host;
    }
    EXPECT_EQ(silent.queries, 0);
    setNameServers("");
}

TEST(Lookup, AnswersFromANameServer) {
    struct Case {
        Server server;
        std::string error;
        std::vector<std::string> endpoints;
    };
    const Case cases[] = {
        {Server::kAnswers, "", {"10.1.2.3:8080"}},
        {Server::kNoSuchName, "Host not found (authoritative)", {}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        NameServer ns(io, c.server);
        setNameServers(ns.address());
        Found f;
        asio::co_spawn(io, find("hub.example", f), asio::detached);
        ASSERT_TRUE(test::runUntil(io, [&] { return f.done; }));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.endpoints, c.endpoints);
        EXPECT_GT(ns.queries, 0);
    }
    setNameServers("");
}

TEST(Lookup, ASilentNameServerIsWalkedAwayFromAtOnce) {
    const int before = openDescriptors();
    {
        asio::io_context io;
        NameServer silent(io, Server::kSilent);
        setNameServers(silent.address());
        Found f;
        asio::steady_timer giveUp(io, 200ms);
        const auto started = std::chrono::steady_clock::now();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await (find("hub.example", f) || giveUp.async_wait(asio::use_awaitable));
                f.done = true;
            },
            asio::detached);
        ASSERT_TRUE(test::runUntil(io, [&] { return f.done; }));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_GT(silent.queries, 0);
        EXPECT_TRUE(f.endpoints.empty());
        setNameServers("");
    }
    // The lookup's sockets were closed with it.
    EXPECT_EQ(openDescriptors(), before);
}

// The dial's time limit and the shutdown signal both end a dial that waits
// on a name server that never answers: for the hub's own name, and for a
// proxy given by name, HTTP or SOCKS5. (The hub name that a SOCKS5 proxy is
// asked to reach is the proxy's to look up, never looked up here.)
TEST(Lookup, TheDialLimitAndTheStopEndALookupThatHangs) {
    asio::io_context io;
    NameServer silent(io, Server::kSilent);
    setNameServers(silent.address());
    struct Case {
        const char* name;
        const char* url;
        std::string proxy;
    };
    const Case cases[] = {
        {"hub by name", "ws://hub.example:8080/ws", ""},
        {"proxy by name", "ws://hub.example:8080/ws", "http://proxy.example:3128"},
        {"SOCKS5 proxy by name", "wss://hub.example/ws", "socks5://proxy.example:1080"},
    };
    for (const auto& c : cases) {
        for (const bool stop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ", time limit"));
            test::EnvGuard env;
            for (const char* name :
                 {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"})
                env.set(name, nullptr);
            if (!c.proxy.empty()) {
                env.set("HTTP_PROXY", c.proxy.c_str());
                env.set("HTTPS_PROXY", c.proxy.c_str());
            }
            const int queriesBefore = silent.queries;
            Shutdown ctx(io);
            WebSocket ws(io.get_executor());
            std::optional<DialResult> result;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    result = co_await ws.dial(ctx, c.url, {}, stop ? 30s : 1s);
                },
                asio::detached);
            ASSERT_TRUE(test::runUntil(io, [&] { return silent.queries > queriesBefore; }));
            const auto asked = std::chrono::steady_clock::now();
            if (stop)
                ctx.fire();
            ASSERT_TRUE(test::runUntil(io, [&] { return result.has_value(); }));
            // c-ares would wait 5 s and more for its first answer.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
            EXPECT_EQ(result->err.message(), stop ? "canceled by shutdown" : "timed out after 1s");
        }
    }
    setNameServers("");
}

}  // namespace
}  // namespace news

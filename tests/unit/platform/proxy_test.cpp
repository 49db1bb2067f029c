#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../support.h"

namespace news {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

TEST(NoProxy, Matching) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string list;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {"hub.example.com", 443, "", false},
        {"hub.example.com", 443, "*", true},
        {"hub.example.com", 443, " other.org , *", true},
        {"hub.example.com", 443, "example.com", true},  // name and subdomains
        {"example.com", 443, "example.com", true},
        {"badexample.com", 443, "example.com", false},
        {"hub.example.com", 443, ".example.com", true},  // subdomains only
        {"example.com", 443, ".example.com", false},
        {"hub.example.com", 443, "*.example.com", true},
        {"HUB.Example.COM", 443, "hub.example.com", true},  // letter case aside
        {"hub.example.com", 443, "hub.example.com:443", true},
        {"hub.example.com", 8443, "hub.example.com:443", false},
        {"10.1.2.3", 80, "10.1.2.3", true},
        {"10.1.2.3", 80, "10.1.2.4", false},
        {"10.1.2.3", 80, "10.0.0.0/8", true},
        {"11.1.2.3", 80, "10.0.0.0/8", false},
        {"2001:db8::1", 80, "2001:db8::1", true},
        {"2001:db8::1", 80, "2001:db8::/32", true},
        {"2001:db8::1", 80, "[2001:db8::1]:80", true},
        {"2001:db8::1", 81, "[2001:db8::1]:80", false},
        {"hub.example.com", 443, ",,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(excludedByNoProxy(c.host, c.port, c.list), c.excluded)
            << c.host << ":" << c.port << " in " << c.list;
    }
}

TEST(Proxy, Loopback) {
    for (const char* h :
         {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(isLoopbackHost(h)) << h;
    }
    for (const char* h : {"vm", "128.0.0.1", "10.0.0.1", "localhost.example", "::2"}) {
        EXPECT_FALSE(isLoopbackHost(h)) << h;
    }
}

TEST(Proxy, ChoiceFromEnvironment) {
    auto env = envOf({{"HTTP_PROXY", "http://u:p%40ss@proxy:3128"},
                      {"http_proxy", "http://lower:1"},
                      {"https_proxy", "socks5://s:1080"},
                      {"NO_PROXY", "skip.example"}});
    auto ws = proxyFor(false, "hub.example", 80, env);
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(ws->has_value());
    EXPECT_EQ((*ws)->scheme, "http");
    EXPECT_EQ((*ws)->host, "proxy");
    EXPECT_EQ((*ws)->port, 3128);
    EXPECT_EQ((*ws)->user, "u");
    EXPECT_EQ((*ws)->password, "p@ss");
    EXPECT_EQ((*ws)->display(), "http://proxy:3128");

    auto wss = proxyFor(true, "hub.example", 443, env);
    ASSERT_TRUE(wss.ok());
    EXPECT_EQ((*wss)->display(), "socks5://s:1080");

    EXPECT_FALSE(proxyFor(false, "skip.example", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "localhost", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "127.0.0.1", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "hub", 80, envOf({}))->has_value());

    // Defaults: a bare host:port is an HTTP proxy; ports 80 and 1080.
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "p:8080"}})))->display(),
              "http://p:8080");
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "http://p"}})))->port, 80);
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "socks5://p"}})))->port, 1080);
}

TEST(Proxy, UnusableSettingsFailWithoutShowingTheValue) {
    for (const char* value :
         {"ftp://user:secret@p:21", "https://user:secret@p", "http://user:secret@p:99999",
          "http://user:secret@:8080", "http://user:secret@p:abc/", "http://user:secret@p:8a0",
          "user:secret@p:3128:3128", "http://user:secret@p%00.example:3128",
          "socks5://user:secret@p:/"}) {
        auto r = proxyFor(false, "hub", 80, envOf({{"HTTP_PROXY", value}}));
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().rfind("proxy from HTTP_PROXY: ", 0), 0u);
    }
}

TEST(Proxy, PasswordCutShortByAnUnescapedDelimiterIsNotShown) {
    // "4711" would otherwise be read as the port of the host "user".
    for (const char* value : {"http://user:4711/x@p:3128", "socks5://user:4711?x@p",
                              "user:4711#x@p:3128", "http://user:4711/@p/"}) {
        auto r = proxyFor(false, "hub", 80, envOf({{"HTTP_PROXY", value}}));
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error().message(),
                  "proxy from HTTP_PROXY: not a valid URL ('/', '?' and '#' in a user name or "
                  "password must be percent-encoded)");
    }
    // Escaped, it is a password like any other.
    auto r = proxyFor(false, "hub", 80, envOf({{"HTTP_PROXY", "http://user:4711%2Fx@p:3128"}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->password, "4711/x");
    EXPECT_EQ((*r)->display(), "http://p:3128");
}

// A proxy scripted byte for byte on a real socket: at each step it reads
// what the tunnel must send, and answers; after its last answer it closes,
// or, for a tunnel it opened, sends bytes of the tunnel's own, which must
// reach the caller untouched.
struct ScriptedProxy {
    struct Step {
        std::string expect;  // what the client must send next
        std::string answer;
    };
    std::vector<Step> steps;
    bool closeAtEnd = false;
};

struct TunnelOutcome {
    std::string error;     // the tunnel's error text, empty when it opened
    std::string sent;      // what the client sent
    std::string followed;  // what the client read after an open tunnel
};

TunnelOutcome runTunnel(const ProxyURL& proxy, const std::string& host, std::uint16_t port,
                        const ScriptedProxy& script) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor = test::loopbackListener(io);
    TunnelOutcome out;
    auto peer = [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        for (const auto& step : script.steps) {
            std::string got(step.expect.size(), '\0');
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(got),
                                                     asio::as_tuple(asio::use_awaitable));
            out.sent += got.substr(0, n);
            if (ec || got != step.expect)
                co_return;
            co_await asio::async_write(s, asio::buffer(step.answer), asio::use_awaitable);
        }
        if (script.closeAtEnd)
            co_return;
        co_await asio::async_write(s, asio::buffer("tunnel", 6), asio::use_awaitable);
        char c;
        co_await asio::async_read(s, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    };
    auto client = [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        Error e = co_await openTunnel(s, proxy, host, port);
        if (e) {
            out.error = e.message();
            co_return;
        }
        std::string rest(6, '\0');
        auto [ec, n] =
            co_await asio::async_read(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        out.followed = rest.substr(0, n);
    };
    auto rethrow = [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    };
    asio::co_spawn(io, peer(), rethrow);
    asio::co_spawn(io, client(), rethrow);
    // A bound on the exchange, so that a tunnel that waits for bytes the
    // script never sends fails here instead of hanging.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "the exchange stalled";
    return out;
}

ProxyURL proxyURL(std::string scheme, std::string user = {}, std::string password = {}) {
    ProxyURL p;
    p.scheme = std::move(scheme);
    p.host = "127.0.0.1";
    p.port = 1080;
    p.hasUser = !user.empty();
    p.hasPassword = !password.empty();
    p.user = std::move(user);
    p.password = std::move(password);
    return p;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

// Every step of both tunnels against what a proxy may answer: the bytes on
// the wire, the error text of each refusal (naming the proxy, never its
// password), and the tunnel's own bytes left unread after an answer.
TEST(Tunnel, ScriptedProxies) {
    const std::string greeting = bytes({5, 1, 0});
    const std::string greetingAuth = bytes({5, 2, 0, 2});
    const std::string login = bytes({1, 4}) + "user" + bytes({6}) + "s3cret";
    const std::string connectTo = bytes({5, 1, 0, 1, 127, 0, 0, 9, 0x1f, 0x90});
    const std::string boundV4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});
    const std::string httpAsk =
        "CONNECT 127.0.0.9:8080 HTTP/1.1\r\nHost: 127.0.0.9:8080\r\n"
        "Proxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n\r\n";
    const std::string who = "proxy socks5://127.0.0.1:1080: ";
    struct Case {
        const char* name;
        ProxyURL proxy;
        ScriptedProxy script;
        std::string error;  // empty: the tunnel opens
    };
    const std::string refused = bytes({5, 5, 0, 1});
    const Case cases[] = {
        {"socks5, no authentication, bound IPv4",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})}, {connectTo, boundV4}}},
         ""},
        {"socks5, user and password, bound name",
         proxyURL("socks5", "user", "s3cret"),
         {{{greetingAuth, bytes({5, 2})},
           {login, bytes({1, 0})},
           {connectTo, bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80})}}},
         ""},
        {"socks5, bound IPv6",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})},
           {connectTo, bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80})}}},
         ""},
        {"socks5, not a SOCKS5 server",
         proxyURL("socks5"),
         {{{greeting, bytes({4, 0})}}, true},
         who + "not a SOCKS5 server"},
        {"socks5, authentication wanted without a user",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 2})}}, true},
         who + "proxy requires authentication"},
        {"socks5, no acceptable method",
         proxyURL("socks5", "user", "s3cret"),
         {{{greetingAuth, bytes({5, 0xff})}}, true},
         who + "no acceptable authentication method"},
        {"socks5, password refused",
         proxyURL("socks5", "user", "s3cret"),
         {{{greetingAuth, bytes({5, 2})}, {login, bytes({1, 1})}}, true},
         who + "user name or password refused"},
        {"socks5, connection refused behind the proxy",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})}, {connectTo, refused}}, true},
         who + "connect to 127.0.0.9:8080 failed: connection refused"},
        {"socks5, malformed connect reply",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})}, {connectTo, bytes({4, 0, 0, 1})}}, true},
         who + "malformed connect reply"},
        {"socks5, unknown bound address type",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})}, {connectTo, bytes({5, 0, 0, 9})}}, true},
         who + "malformed connect reply"},
        {"socks5, closed after the greeting",
         proxyURL("socks5"),
         {{{greeting, ""}}, true},
         who + "read greeting: End of file"},
        {"socks5, closed inside the bound address",
         proxyURL("socks5"),
         {{{greeting, bytes({5, 0})}, {connectTo, bytes({5, 0, 0, 1, 10})}}, true},
         who + "read connect reply: End of file"},
        {"http, established",
         proxyURL("http", "user", "s3cret"),
         {{{httpAsk, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n"}}},
         ""},
        {"http, refused",
         proxyURL("http", "user", "s3cret"),
         {{{httpAsk, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, true},
         "proxy http://127.0.0.1:1080: CONNECT refused: 407 \"Proxy Authentication Required\""},
        {"http, not HTTP",
         proxyURL("http", "user", "s3cret"),
         {{{httpAsk, "SSH-2.0-x\r\n\r\n"}}, true},
         "proxy http://127.0.0.1:1080: malformed CONNECT answer \"SSH-2.0-x\""},
        {"http, established, lines ended in LF alone",
         proxyURL("http", "user", "s3cret"),
         {{{httpAsk, "HTTP/1.1 200 OK\nVia: x\n\n"}}},
         ""},
        {"http, closed inside the header",
         proxyURL("http", "user", "s3cret"),
         {{{httpAsk, "HTTP/1.1 200 OK\r\n"}}, true},
         "proxy http://127.0.0.1:1080: read CONNECT answer: End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TunnelOutcome got = runTunnel(c.proxy, "127.0.0.9", 8080, c.script);
        std::string sent;
        for (const auto& step : c.script.steps)
            sent += step.expect;
        EXPECT_EQ(got.sent, sent);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.error.find("s3cret"), std::string::npos);
        EXPECT_EQ(got.followed, c.error.empty() ? "tunnel" : "");
    }
}

// The hub's host in the SOCKS5 connect request: a name goes as the name, for
// the proxy to resolve; IP literals go as addresses.
TEST(Tunnel, SocksAsksForTheNameOrTheAddress) {
    const std::string greeting = bytes({5, 1, 0});
    const std::string bound = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});
    const std::string name(255, 'n');
    struct Case {
        std::string host;
        std::string request;
    };
    const Case cases[] = {
        {"only.proxy.test", bytes({5, 1, 0, 3, 15}) + "only.proxy.test" + bytes({0x1f, 0x90})},
        {name, bytes({5, 1, 0, 3, 255}) + name + bytes({0x1f, 0x90})},
        {"192.0.2.10", bytes({5, 1, 0, 1, 192, 0, 2, 10, 0x1f, 0x90})},
        {"2001:db8::10", bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,
                                0, 0, 0, 0, 0,    0,    0,    0,    0x10, 0x1f, 0x90})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const TunnelOutcome got = runTunnel(proxyURL("socks5"), c.host, 8080,
                                            {{{greeting, bytes({5, 0})}, {c.request, bound}}});
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.sent, greeting + c.request);
        EXPECT_EQ(got.followed, "tunnel");
    }
    // One byte holds the name's length: a longer name never reaches the proxy.
    const TunnelOutcome got =
        runTunnel(proxyURL("socks5"), name + "n", 8080, {{{greeting, ""}}, true});
    EXPECT_EQ(got.error, "proxy socks5://127.0.0.1:1080: host name longer than 255 bytes");
    EXPECT_EQ(got.sent, "");
}

}  // namespace
}  // namespace news

#include "admin.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace news {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> nothing(Reply&, const Request&) {
    co_return;
}

TEST(CleanURLPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"status", "/status"},
        {"/status", "/status"},
        {"//status", "/status"},
        {"/status/", "/status/"},
        {"/status//", "/status/"},
        {"///a//b///", "/a/b/"},
        {"/./status", "/status"},
        {"/status/.", "/status"},
        {"/a/./", "/a/"},
        {"/a/../status", "/status"},
        {"/a/b/../..", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"/../../status", "/status"},
        {"/a/b/../", "/a/"},
        {"/..a/.b/...", "/..a/.b/..."},
        {"a/../../b", "/b"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(cleanURLPath(in), want) << in;
}

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        router.add("GET /status", nothing);
        router.add("GET /news", nothing);
    }
    Router router;
};

TEST_F(RouterTest, Table) {
    using K = RouteDecision::Kind;
    struct Case {
        std::string method, target;
        K kind;
        std::size_t route = 0;
        std::string extra = {};  // location or allow
    };
    const std::vector<Case> cases = {
        {"GET", "/status", K::handle, 0},
        {"HEAD", "/status", K::handle, 0},
        {"GET", "/status?x=1", K::handle, 0},
        {"GET", "/news?lang=ja", K::handle, 1},
        {"HEAD", "/news", K::handle, 1},
        {"GET", "http://example.test/status", K::handle, 0},
        {"GET", "HTTP://example.test/news?lang=de", K::handle, 1},
        {"GET", "/%73tatus", K::handle, 0},
        {"POST", "/status", K::methodNotAllowed, 0, "GET, HEAD"},
        {"DELETE", "/news", K::methodNotAllowed, 0, "GET, HEAD"},
        {"get", "/status", K::methodNotAllowed, 0, "GET, HEAD"},
        {"GET", "/status/", K::notFound},
        {"GET", "/Status", K::notFound},
        {"GET", "/", K::notFound},
        {"GET", "/statusx", K::notFound},
        {"GET", "/news/x", K::notFound},
        {"GET", "//status?x=1", K::redirect, 0, "/status?x=1"},
        {"GET", "//status?", K::redirect, 0, "/status"},
        {"POST", "//status", K::redirect, 0, "/status"},
        {"GET", "/a/../status", K::redirect, 0, "/status"},
        {"GET", "/./news?lang=ja&x=%20", K::redirect, 0, "/news?lang=ja&x=%20"},
        {"GET", "/status/.", K::redirect, 0, "/status"},
        {"GET", "/../../status", K::redirect, 0, "/status"},
        {"GET", "//status//", K::redirect, 0, "/status/"},
        {"GET", "status", K::redirect, 0, "/status"},
        {"GET", "*", K::redirect, 0, "/*"},
        {"GET", "http://example.test", K::redirect, 0, "/"},
        {"GET", "/%2e%2e/status", K::redirect, 0, "/status"},
        {"GET", "//a%20b%0d%0a%3fc", K::redirect, 0, "/a%20b%0D%0A%3Fc"},
        {"GET", "/%zz", K::badRequest},
        {"GET", "/%4", K::badRequest},
        {"GET", "/%", K::badRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        RouteDecision d = router.decide(c.method, c.target);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.route, c.route);
        EXPECT_EQ(d.location, c.kind == K::redirect ? c.extra : "");
        EXPECT_EQ(d.allow, c.kind == K::methodNotAllowed ? c.extra : "");
    }
}

TEST(Router, AllowListsEveryMethodOfThePathSorted) {
    Router r;
    r.add("PUT /x", nothing);
    r.add("GET /x", nothing);
    r.add("DELETE /x", nothing);
    RouteDecision d = r.decide("POST", "/x");
    EXPECT_EQ(d.kind, RouteDecision::Kind::methodNotAllowed);
    EXPECT_EQ(d.allow, "DELETE, GET, HEAD, PUT");
}

TEST(JSONString, EscapingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"/'", R"("/'")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is written as is
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                              // cut short
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each byte on its own
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80z", R"("\ufffdz")"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        appendJSONString(out, in);
        EXPECT_EQ(out, want) << in;
        EXPECT_EQ(jsonStringSize(in), out.size()) << in;
    }
}

// Runs of plain bytes are skipped several at a time: every byte value, at
// every position of a longer text, is still escaped just as it is alone,
// and the size count agrees with what is written.
TEST(JSONString, EveryByteAtEveryPosition) {
    constexpr std::size_t kLength = 24;
    for (int b = 0; b < 256; ++b) {
        std::string alone;
        appendJSONString(alone, std::string(1, char(b)));
        const std::string escaped = alone.substr(1, alone.size() - 2);
        for (std::size_t at = 0; at < kLength; ++at) {
            std::string in(kLength, 'a');
            in[at] = char(b);
            std::string out;
            appendJSONString(out, in);
            // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about
            // the memcpy inlined into "\"" + std::string(...).
            std::string want = "\"";
            want.append(at, 'a');
            want += escaped;
            want.append(kLength - 1 - at, 'a');
            want += '"';
            ASSERT_EQ(out, want) << "byte " << b << " at " << at;
            ASSERT_EQ(jsonStringSize(in), out.size()) << "byte " << b << " at " << at;
        }
    }
}

TEST(WriteJSON, CompactWithNewlineAndArrays) {
    Reply w;
    writeJSON(w, std::vector<std::string>{"<a&b>", ""});
    EXPECT_EQ(w.res.body(), "[\"\\u003ca\\u0026b\\u003e\",\"\"]\n");
    EXPECT_EQ(w.res[http::field::content_type], "application/json");
    EXPECT_EQ(w.res.result(), http::status::ok);
    EXPECT_TRUE(w.logWriteFailure);

    Reply empty;
    writeJSON(empty, std::vector<std::string>{});
    EXPECT_EQ(empty.res.body(), "[]\n");

    Reply nested;
    writeJSON(nested, std::vector<std::vector<int>>{{1, -2}, {}});
    EXPECT_EQ(nested.res.body(), "[[1,-2],[]]\n");
}

TEST(WriteError, ReplacesHeadersAndDropsLength) {
    Reply w;
    w.res.set(http::field::content_length, "99");
    w.res.set(http::field::content_type, "application/json");
    w.res.set("X-Content-Type-Options", "other");
    writeError(w, "news feed returned 404 Not Found", http::status::bad_gateway);
    EXPECT_EQ(w.res.result(), http::status::bad_gateway);
    EXPECT_EQ(w.res.count(http::field::content_length), 0u);
    EXPECT_EQ(w.res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w.res.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(w.res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.res.body(), "news feed returned 404 Not Found\n");
}

// An in-process server with a slow route, and a blocking client on a thread
// of its own, to see what happens around a handler that waits.
class SlowRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Router router;
        router.add("GET /slow", [this](Reply& w, const Request&) -> asio::awaitable<void> {
            started = true;
            asio::steady_timer t(co_await asio::this_coro::executor, slowFor);
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            cancelled = ec == asio::error::operation_aborted;
            finished = true;
            writeJSON(w, std::string("slow"));
        });
        router.add("GET /fast", [](Reply& w, const Request&) -> asio::awaitable<void> {
            writeJSON(w, std::string("fast"));
            co_return;
        });
        {
            tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port = probe.local_endpoint().port();
        }
        auto srv = serveRoutes(io, port, std::move(router));
        ASSERT_TRUE(srv.ok()) << srv.error().message();
        server = *srv;
    }

    // Every test ends with the server shut down: a connection still parked
    // in a read when the io_context goes away would be lost with its handler.
    void TearDown() override {
        if (server && !shutDown) {
            startShutdown();
            runUntil(shutDown);
        }
    }

    // Runs the io_context until `done` or 20 s.
    void runUntil(const std::atomic<bool>& done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < deadline)
            io.run_for(10ms);
    }

    // Runs the shutdown on the io_context; sets shutDown when it returns.
    void startShutdown() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                co_await server->shutdown();
                shutDown = true;
            },
            asio::detached);
    }

    asio::io_context io{1};
    std::shared_ptr<Server> server;
    unsigned short port = 0;
    std::chrono::milliseconds slowFor = 30s;
    std::atomic<bool> started{false}, cancelled{false}, finished{false}, shutDown{false};
};

// Reads one response of known framing: headers, then Content-Length bytes.
std::string readResponse(tcp::socket& s, std::string& buf) {
    std::size_t end = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n");
    std::string head = buf.substr(0, end);
    std::size_t at = head.find("Content-Length: ");
    std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (buf.size() < end + len) {
        asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(end + len - buf.size()));
    }
    std::string out = buf.substr(0, end + len);
    buf.erase(0, end + len);
    return out;
}

TEST_F(SlowRouteTest, ClientLeavingCancelsTheHandler) {
    std::thread client([&] {
        asio::io_context cio;
        tcp::socket s(cio);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
        while (!started)
            std::this_thread::sleep_for(1ms);
        s.close();
    });
    runUntil(finished);
    client.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(cancelled);
    startShutdown();
    runUntil(shutDown);
    EXPECT_TRUE(shutDown);
}

TEST_F(SlowRouteTest, PipelinedRequestsWaitTheirTurn) {
    slowFor = 200ms;
    std::string got;
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        asio::io_context cio;
        tcp::socket s(cio);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(
            s, asio::buffer(std::string("GET /slow HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n")));
        std::string buf;
        got = readResponse(s, buf);
        got += readResponse(s, buf);
        clientDone = true;
    });
    runUntil(clientDone);
    client.join();
    EXPECT_FALSE(cancelled);
    auto slow = got.find("\"slow\"\n"), fast = got.find("\"fast\"\n");
    ASSERT_NE(slow, std::string::npos) << got;
    ASSERT_NE(fast, std::string::npos) << got;
    EXPECT_LT(slow, fast);
}

TEST_F(SlowRouteTest, ShutdownWaitsForTheRequestInProgress) {
    slowFor = 300ms;
    std::string got;
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        asio::io_context cio;
        tcp::socket s(cio);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\n\r\n")));
        std::string buf;
        got = readResponse(s, buf);
        clientDone = true;
    });
    runUntil(started);
    startShutdown();
    runUntil(shutDown);
    client.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(cancelled);
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n\"slow\"\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace news

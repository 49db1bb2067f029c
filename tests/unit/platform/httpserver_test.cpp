// The HTTP server around a handler that waits: a client that leaves cancels
// it, pipelined requests wait their turn, a reply larger than the socket
// takes at once arrives whole, and a graceful shutdown lets the request in
// progress finish.

#include "platform/httpserver.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../support.h"

namespace news {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client on a thread of its own, beside the server's loop.
class Client {
  public:
    // A receive buffer of `receiveBuffer` bytes, when given, keeps the
    // server's writes waiting on a full socket.
    explicit Client(unsigned short port, int receiveBuffer = 0) : sock_(io_) {
        sock_.open(tcp::v4());
        if (receiveBuffer > 0)
            sock_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
    void close() { sock_.close(); }

    // Reads one response of known framing: headers, then Content-Length bytes.
    std::string readResponse() {
        std::size_t end = asio::read_until(sock_, asio::dynamic_buffer(buf_), "\r\n\r\n");
        std::string head = buf_.substr(0, end);
        std::size_t at = head.find("Content-Length: ");
        std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (buf_.size() < end + len) {
            asio::read(sock_, asio::dynamic_buffer(buf_),
                       asio::transfer_exactly(end + len - buf_.size()));
        }
        std::string out = buf_.substr(0, end + len);
        buf_.erase(0, end + len);
        return out;
    }

  private:
    asio::io_context io_;
    tcp::socket sock_;
    std::string buf_;
};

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
            replyText(w, "slow", http::status::ok);
        });
        router.add("GET /big", [](Reply& w, const Request&) -> asio::awaitable<void> {
            replyText(w, bigBody(), http::status::ok);
            co_return;
        });
        router.add("GET /fast", [](Reply& w, const Request&) -> asio::awaitable<void> {
            replyText(w, "fast", http::status::ok);
            co_return;
        });
        port = test::freeLoopbackPort();
        auto srv = listenAndServe(io, port, std::move(router), {});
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

    void runUntil(const std::atomic<bool>& done) {
        test::runUntil(io, [&] { return done.load(); });
    }

    // Runs the shutdown on the io_context; sets shutDown when it returns.
    void startShutdown() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                Error closing = co_await server->shutdown();
                EXPECT_FALSE(closing) << closing.message();
                shutDown = true;
            },
            asio::detached);
    }

    // 4 MiB of a pattern that shows a lost, doubled or misplaced piece.
    static std::string bigBody() {
        std::string body;
        for (int i = 0; body.size() < (4u << 20); ++i)
            body += std::to_string(i) + ' ';
        return body;
    }

    asio::io_context io{1};
    std::shared_ptr<Server> server;
    unsigned short port = 0;
    std::chrono::milliseconds slowFor = 30s;
    std::atomic<bool> started{false}, cancelled{false}, finished{false}, shutDown{false};
};

TEST_F(SlowRouteTest, ClientLeavingCancelsTheHandler) {
    std::thread client([&] {
        Client c(port);
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        while (!started)
            std::this_thread::sleep_for(1ms);
        c.close();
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
        Client c(port);
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        got = c.readResponse();
        got += c.readResponse();
        clientDone = true;
    });
    runUntil(clientDone);
    client.join();
    EXPECT_FALSE(cancelled);
    auto slow = got.find("\r\n\r\nslow\n"), fast = got.find("\r\n\r\nfast\n");
    ASSERT_NE(slow, std::string::npos) << got;
    ASSERT_NE(fast, std::string::npos) << got;
    EXPECT_LT(slow, fast);
}

TEST_F(SlowRouteTest, AReplyLargerThanTheSocketTakesArrivesWholeBeforeTheNext) {
    std::string big, fast;
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        Client c(port, 4096);
        c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        big = c.readResponse();
        fast = c.readResponse();
        clientDone = true;
    });
    runUntil(clientDone);
    client.join();
    const std::size_t body = big.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << big.substr(0, 200);
    EXPECT_TRUE(big.substr(body + 4) == bigBody() + "\n") << "the large body arrived altered";
    EXPECT_NE(fast.find("\r\n\r\nfast\n"), std::string::npos) << fast;
}

TEST_F(SlowRouteTest, ShutdownWaitsForTheRequestInProgress) {
    slowFor = 300ms;
    std::string got;
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        Client c(port);
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        got = c.readResponse();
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
    EXPECT_NE(got.find("\r\n\r\nslow\n"), std::string::npos) << got;
}

// No route reads a request body: the server keeps none, so no allocation
// can be sized by the length a client announces.
static_assert(std::is_empty_v<Request::body_type::value_type>);

TEST_F(SlowRouteTest, BodiesAreDroppedAndTheNextRequestFollows) {
    const std::string sized(5000, 'b');
    std::string chunked;
    for (int i = 0; i < 40; ++i)
        chunked += "80\r\n" + std::string(0x80, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    std::string got;
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        Client c(port);
        c.send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + sized +
               "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
               "POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunked + "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int i = 0; i < 4; ++i)
            got += c.readResponse();
        clientDone = true;
    });
    runUntil(clientDone);
    client.join();
    // Each body is read to its end and dropped: a POST is refused, the GET
    // after it is served. The GET's handler ends at once while the bytes
    // after it are still being read: its reply is written all the same.
    std::size_t at = 0;
    for (const char* want :
         {"405 Method Not Allowed", "\r\n\r\nfast\n", "405 Method Not Allowed", "\r\n\r\nfast\n"}) {
        at = got.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << " in " << got;
    }
}

}  // namespace
}  // namespace news

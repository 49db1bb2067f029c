// libcurl on the io_context against a plain-HTTP peer on a loopback socket
// that writes raw bytes: the body reaching the sink piece by piece, a sink
// that waits or has had enough, a peer that hangs up, a status other than
// 200, a cancelled fetch, and two fetches at once on the one loop.

#include "platform/fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "../support.h"

namespace news {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using End = FetchResult::End;
using namespace std::chrono_literals;

// What the sink does with the pieces offered to it.
enum class Sink {
    takeAll,
    enoughAtFirst,  // takes the first piece and says it has had enough
    cancelAtFirst,  // takes the first piece; the caller then cancels the fetch
};

struct Case {
    const char* name;
    std::string head;                 // status line, headers, blank line
    std::vector<std::string> pieces;  // the body, each written once the one before was offered
    bool hangUp;  // the peer closes after the pieces; else it waits for the client to close
                  // (a whole body would not make it: curl keeps the connection for reuse)
    Sink sink;
    End end;
    std::string text;
    std::string taken;  // what the sink keeps
};

// One fetch and its peer.
struct Exchange {
    explicit Exchange(const Case& c) : c(c) {}
    const Case& c;
    std::string request;      // as the peer read it
    std::size_t written = 0;  // body pieces the peer has written
    bool peerDone = false;
    std::size_t offers = 0;
    bool sawFirst = false;
    std::string taken;
    std::optional<FetchResult> result;
    asio::cancellation_signal cancel;
};

// Writes the case's head, then its pieces, each once `mayGoOn` holds; then
// hangs up, or waits for the client to close.
asio::awaitable<void> peer(tcp::acceptor& acceptor, Exchange& x, std::function<bool()> mayGoOn) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    const std::size_t end = co_await asio::async_read_until(s, asio::dynamic_buffer(x.request),
                                                            "\r\n\r\n", asio::use_awaitable);
    x.request.resize(end);
    co_await asio::async_write(s, asio::buffer(x.c.head), asio::use_awaitable);
    for (const std::string& piece : x.c.pieces) {
        co_await asio::async_write(s, asio::buffer(piece), asio::use_awaitable);
        ++x.written;
        const bool offered = co_await test::waitUntil(mayGoOn);
        EXPECT_TRUE(offered) << "piece " << x.written << " never offered";
    }
    if (!x.c.hangUp) {
        char byte;
        co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }
    s.close();
    x.peerDone = true;
}

BodySink sinkFor(asio::io_context& io, Exchange& x) {
    return [&io, &x](std::string_view piece) {
        ++x.offers;
        const bool first = !x.sawFirst;
        switch (x.c.sink) {
            case Sink::takeAll:
                break;
            case Sink::enoughAtFirst:
                x.taken += piece;
                return Take::enough;
            case Sink::cancelAtFirst:
                if (first) {
                    x.sawFirst = true;
                    asio::post(io, [&x] { x.cancel.emit(asio::cancellation_type::terminal); });
                }
                break;
        }
        x.taken += piece;
        return Take::more;
    };
}

// Starts the fetch of the peer's one resource.
void startFetch(asio::io_context& io, unsigned short port, Exchange& x) {
    FetchOptions options;
    options.timeout = 20s;
    asio::co_spawn(
        io, fetch("http://127.0.0.1:" + std::to_string(port) + "/feed", sinkFor(io, x), options),
        asio::bind_cancellation_slot(x.cancel.slot(), [&x](std::exception_ptr e, FetchResult r) {
            EXPECT_FALSE(e) << "the fetch threw";
            x.result = std::move(r);
        }));
}

void expectOutcome(const Exchange& x) {
    EXPECT_EQ(x.request.substr(0, x.request.find("\r\n")), "GET /feed HTTP/1.1");
    ASSERT_TRUE(x.result.has_value());
    EXPECT_EQ(x.result->end, x.c.end) << x.result->text;
    if (x.c.end == End::unreadable) {
        EXPECT_NE(x.result->text, "");  // curl's own words
    } else if (x.c.end == End::cancelled) {
        EXPECT_TRUE(x.result->text.ends_with("/feed")) << x.result->text;  // the URL asked for
    } else {
        EXPECT_EQ(x.result->text, x.c.text);
    }
    EXPECT_EQ(x.taken, x.c.taken);
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";

TEST(Fetch, AgainstAPeer) {
    const std::vector<Case> cases = {
        {"body in three pieces",
         kHead,
         {"abcd", "efgh", "ijkl"},
         true,
         Sink::takeAll,
         End::body,
         "",
         "abcdefghijkl"},
        {"enough ends the transfer early",
         kHead,
         {"abcd"},
         false,
         Sink::enoughAtFirst,
         End::body,
         "",
         "abcd"},
        {"peer hangs up inside the body",
         kHead,
         {"abcd"},
         true,
         Sink::takeAll,
         End::unreadable,
         "",
         "abcd"},
        {"cancelled while the body comes",
         kHead,
         {"abcd"},
         false,
         Sink::cancelAtFirst,
         End::cancelled,
         "",
         "abcd"},
        {"status other than 200",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
         {},
         true,
         Sink::takeAll,
         End::status,
         "404 Not Found",
         ""},
        {"status without a reason phrase",
         "HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n",
         {},
         true,
         Sink::takeAll,
         End::status,
         "503 Service Unavailable",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(c);
        asio::io_context io;
        tcp::acceptor acceptor = test::loopbackListener(io);
        asio::co_spawn(io, peer(acceptor, x, [&x] { return x.offers >= x.written; }),
                       asio::detached);
        startFetch(io, acceptor.local_endpoint().port(), x);
        ASSERT_TRUE(test::runUntil(io, [&] { return x.result && x.peerDone; }));
        expectOutcome(x);
        if (c.sink == Sink::takeAll && c.end == End::body) {
            EXPECT_EQ(x.offers, c.pieces.size());
        }
    }
}

// Each peer goes on only once both fetches have had their first piece: a
// fetch that held the loop, or a mix-up of the two transfers, never ends.
TEST(Fetch, TwoAtOnceOnOneLoop) {
    const Case c = {"", kHead,         {"abcd", "efgh", "ijkl"}, true, Sink::takeAll, End::body,
                    "", "abcdefghijkl"};
    Exchange a(c), b(c);
    asio::io_context io;
    tcp::acceptor acceptorA = test::loopbackListener(io), acceptorB = test::loopbackListener(io);
    // Both sinks have been offered every piece that `x`'s peer has written.
    auto lockstep = [&](const Exchange& x) {
        return [&a, &b, peerOf = &x] {
            return a.offers >= peerOf->written && b.offers >= peerOf->written;
        };
    };
    asio::co_spawn(io, peer(acceptorA, a, lockstep(a)), asio::detached);
    asio::co_spawn(io, peer(acceptorB, b, lockstep(b)), asio::detached);
    startFetch(io, acceptorA.local_endpoint().port(), a);
    startFetch(io, acceptorB.local_endpoint().port(), b);
    ASSERT_TRUE(
        test::runUntil(io, [&] { return a.result && b.result && a.peerDone && b.peerDone; }));
    expectOutcome(a);
    expectOutcome(b);
}

// The reason phrase of every code from 100 to 599, as the feed client and
// the feed stand-in show it: "" for a code without a standard phrase.
TEST(Fetch, ReasonPhrases) {
    const std::map<long, std::string_view> known = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (long code = 100; code < 600; ++code) {
        const auto it = known.find(code);
        EXPECT_EQ(reasonPhrase(code), it == known.end() ? "" : it->second) << code;
    }
    EXPECT_EQ(reasonPhrase(0), "");
    EXPECT_EQ(reasonPhrase(-1), "");
    EXPECT_EQ(reasonPhrase(1000), "");
    EXPECT_EQ(reasonPhrase(100200), "");
}

}  // namespace
}  // namespace news

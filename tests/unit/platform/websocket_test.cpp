// The WebSocket reader against a peer on a loopback socket that answers the
// upgrade and then writes raw frames: what a read returns, and the frames the
// client writes back (a pong for a ping, a close for a close or a fault).

#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "../support.h"
#include "base/text.h"

namespace news {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A frame as the peer sends it: `b0` is the first byte (FIN, reserved bits,
// opcode), the payload unmasked, its length in the shortest form.
std::string frame(unsigned char b0, std::string_view payload) {
    std::string f(1, static_cast<char>(b0));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f += {126, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    } else {
        f.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    return f.append(payload);
}

std::string closePayload(unsigned code, std::string_view reason = {}) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p.append(reason);
}

// A frame the client wrote, unmasked.
struct Sent {
    unsigned op;
    std::string payload;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{op " << s.op << ", " << testing::PrintToString(s.payload) << "}";
}

// The client's frames in `bytes`. Every one must be final and masked.
std::vector<Sent> sentFrames(std::string_view bytes) {
    std::vector<Sent> out;
    while (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        EXPECT_EQ(b0 & 0xF0, 0x80) << "not a final frame without reserved bits";
        EXPECT_TRUE(b1 & 0x80) << "an unmasked frame from the client";
        std::size_t len = b1 & 0x7F, at = 2;
        if (len >= 126) {
            const std::size_t extra = len == 126 ? 2 : 8;
            len = 0;
            for (std::size_t i = 0; i < extra && at < bytes.size(); ++i)
                len = (len << 8) | static_cast<unsigned char>(bytes[at++]);
        }
        if (bytes.size() < at + 4 + len) {
            ADD_FAILURE() << "a frame cut short";
            break;
        }
        std::string payload(bytes.substr(at + 4, len));
        for (std::size_t i = 0; i < len; ++i)
            payload[i] = static_cast<char>(payload[i] ^ bytes[at + i % 4]);
        out.push_back({b0 & 0x0Fu, std::move(payload)});
        bytes.remove_prefix(at + 4 + len);
    }
    EXPECT_TRUE(bytes.empty()) << "stray bytes after the client's frames";
    return out;
}

struct Case {
    const char* name;
    std::string frames;  // what the peer writes after the upgrade
    std::string error;   // what the read fails with; "" when it returns a message
    std::string message;
    std::vector<Sent> replies;
    std::size_t limit = 1 << 20;
    bool tinyWrites = false;  // the frames a byte a write
    bool hangUp = false;      // the peer ends its side after the frames
};

// A protocol fault: the read's error and the client's close 1002 naming it.
Case fault(const char* name, std::string frames, std::string_view reason) {
    return {name,
            std::move(frames),
            "websocket: protocol error: " + std::string(reason),
            "",
            {{0x8, closePayload(1002, reason)}}};
}

// The peer: accepts, answers the upgrade, writes the case's frames and
// collects what the client writes until the client closes.
asio::awaitable<void> peer(tcp::acceptor& acceptor, const Case& c, std::string& fromClient,
                           bool& done) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    std::string in;
    const std::size_t end = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                            asio::use_awaitable);
    const std::string_view head(in.data(), end);
    const std::size_t at = head.find("Sec-WebSocket-Key: ") + 19;
    const std::string key(head.substr(at, head.find("\r\n", at) - at));
    in.erase(0, end);
    co_await asio::async_write(s,
                               asio::buffer("HTTP/1.1 101 Switching Protocols\r\n"
                                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Accept: " +
                                            webSocketAccept(key) + "\r\n\r\n"),
                               asio::use_awaitable);
    const std::size_t step = c.tinyWrites ? 1 : c.frames.size();
    for (std::size_t i = 0; i < c.frames.size(); i += step) {
        co_await asio::async_write(s, asio::buffer(c.frames.substr(i, step)), asio::use_awaitable);
    }
    if (c.hangUp)
        s.shutdown(tcp::socket::shutdown_send);
    for (;;) {
        char chunk[4096];
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        in.append(chunk, n);
        if (ec)
            break;
    }
    fromClient = std::move(in);
    done = true;
}

struct Outcome {
    bool done = false;
    std::string dialError, error, message;
};

// The client: dials the peer, reads one message and closes.
asio::awaitable<void> client(asio::io_context& io, unsigned short port, const Case& c,
                             Outcome& out) {
    Shutdown never(io);
    WebSocket ws(io.get_executor());
    const DialResult d =
        co_await ws.dial(never, "ws://127.0.0.1:" + std::to_string(port) + "/ws", {}, 10s);
    if (d.err) {
        out.dialError = d.err.message();
    } else {
        const Error e = co_await ws.read(&out.message, c.limit);
        out.error = e ? e.message() : "";
    }
    ws.close();
    out.done = true;
}

TEST(WebSocketRead, FramesFromAPeer) {
    const std::string big(300, 'b'), huge(70000, 'h'), long126(126, 'p');
    const std::vector<Case> cases = {
        {"text in one frame", frame(0x81, "hello"), "", "hello", {}},
        {"binary in one frame",
         frame(0x82, std::string("\0\xff", 2)),
         "",
         std::string("\0\xff", 2),
         {}},
        {"empty message", frame(0x81, ""), "", "", {}},
        {"16-bit length", frame(0x82, big), "", big, {}},
        {"64-bit length", frame(0x82, huge), "", huge, {}},
        {"fragments with a ping between",
         frame(0x01, "he") + frame(0x89, "p1") + frame(0x00, "l") + frame(0x80, "lo"),
         "",
         "hello",
         {{0xA, "p1"}}},
        {"ping before the message, pong ignored",
         frame(0x89, "") + frame(0x8A, "x") + frame(0x89, long126.substr(1)) + frame(0x81, "m"),
         "",
         "m",
         {{0xA, ""}, {0xA, long126.substr(1)}}},
        {"many tiny writes",
         frame(0x02, big.substr(0, 100)) + frame(0x89, "tiny") + frame(0x80, big.substr(100)),
         "",
         big,
         {{0xA, "tiny"}},
         1 << 20,
         true},
        {"close with a code and a reason",
         frame(0x88, closePayload(1000, "bye")),
         "websocket: close 1000 \"bye\"",
         "",
         {{0x8, closePayload(1000)}}},
        {"close without a code",
         frame(0x88, ""),
         "websocket: close 1005 (no status)",
         "",
         {{0x8, ""}}},
        {"message over the limit",
         frame(0x81, "0123456789"),
         "websocket: message larger than 5 bytes",
         "",
         {{0x8, closePayload(1009, "message too big")}},
         5},
        {"fragments over the limit",
         frame(0x01, "abc") + frame(0x80, "def"),
         "websocket: message larger than 5 bytes",
         "abc",
         {{0x8, closePayload(1009, "message too big")}},
         5},
        {"end of stream inside a frame",
         "\x81\x05he",
         "unexpected EOF",
         "he",
         {},
         1 << 20,
         false,
         true},
        fault("masked frame", "\x81\x81\x01\x02\x03\x04x", "masked frame from server"),
        fault("length with the top bit set", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
              "invalid payload length"),
        fault("reserved bit 1", frame(0xC1, "x"), "reserved bits set"),
        fault("reserved bit 3", frame(0x91, "x"), "reserved bits set"),
        fault("reserved data opcode", frame(0x83, ""), "unknown opcode 3"),
        fault("reserved control opcode", frame(0x8B, ""), "unknown opcode 11"),
        fault("control frame over 125 bytes", frame(0x89, long126), "control frame too long"),
        fault("fragmented control frame", frame(0x09, ""), "fragmented control frame"),
        fault("continuation with no message", frame(0x80, "x"),
              "continuation frame with no message"),
        fault("new message inside a fragmented one", frame(0x01, "a") + frame(0x81, "b"),
              "new data frame inside an unfinished message"),
        fault("close with a 1-byte payload", frame(0x88, "\x03"),
              "close frame with a 1-byte payload"),
        fault("close code out of range", frame(0x88, closePayload(999)), "invalid close code 999"),
        fault("close reason not UTF-8", frame(0x88, closePayload(1000, "\xff")),
              "close reason not UTF-8"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        std::string fromClient;
        bool peerDone = false;
        asio::io_context io;
        tcp::acceptor acceptor = test::loopbackListener(io);
        asio::co_spawn(io, peer(acceptor, c, fromClient, peerDone), asio::detached);
        asio::co_spawn(io, client(io, acceptor.local_endpoint().port(), c, out), asio::detached);
        ASSERT_TRUE(test::runUntil(io, [&] { return out.done && peerDone; }));
        ASSERT_EQ(out.dialError, "");
        EXPECT_EQ(out.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(out.message, c.message);
        }
        EXPECT_EQ(sentFrames(fromClient), c.replies);
    }
}

}  // namespace
}  // namespace news

// The WebSocket client of platform/websocket.h: the connection (TCP, TLS on
// top for wss, the bytes read but not yet used), the frames, and the dial
// with its proxy, TLS and upgrade steps.

#include "platform/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/proxy.h"
#include "platform/resolve.h"
#include "platform/serverurl.h"

namespace news {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool validUTF8(std::string_view s) {
    char32_t r;
    for (std::size_t i = 0, n; i < s.size(); i += n) {
        if ((n = decodeUTF8(s, i, r)) == 0)
            return false;
    }
    return true;
}

bool validCloseCode(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

// "what: reason" for a system failure; just the reason when `what` is empty.
Error codeError(std::string_view what, const error_code& ec) {
    std::string reason = ec == asio::error::eof ? "unexpected EOF" : ec.message();
    if (what.empty())
        return Error::fromCode(reason, ec);
    return Error::fromCode(fmt::format("{}: {}", what, reason), ec);
}

}  // namespace

enum Op : unsigned char {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// The TCP socket as the TLS layer sees it. The TLS layer writes to the
// socket on its own account, also in the middle of a read, where no time
// limit of ours is around it; a peer that stops reading would hold such a
// write, and the read with it, for good. So each of its writes is held to
// the control-reply limit here, where the wait is: past it the socket is
// closed, the TLS operation fails, and `timedOut` tells why.
class TimedWrites {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit TimedWrites(tcp::socket& sock) : state_(std::make_shared<State>(sock)) {}
    ~TimedWrites() { state_->sock = nullptr; }
    TimedWrites(TimedWrites&&) = delete;

    executor_type get_executor() { return state_->timer.get_executor(); }
    lowest_layer_type& lowest_layer() { return state_->sock->lowest_layer(); }
    bool timedOut() const { return state_->timedOut; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return state_->sock->async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, std::shared_ptr<State> st, const Buffers& buffers) {
                st->writing = true;
                st->timer.expires_after(kControlReplyLimit);
                st->timer.async_wait([st](error_code ec) {
                    if (ec || !st->writing || st->sock == nullptr)
                        return;  // the write finished first
                    st->timedOut = true;
                    error_code ignored;  // only ever "already closed"
                    st->sock->close(ignored);
                });
                st->sock->async_write_some(buffers, [st, handler = std::move(handler)](
                                                        error_code ec, std::size_t n) mutable {
                    st->writing = false;
                    st->timer.cancel();
                    std::move(handler)(ec, n);
                });
            },
            token, state_, buffers);
    }

  private:
    // Shared with the waits in flight, which may end after the link.
    struct State {
        explicit State(tcp::socket& s) : sock(&s), timer(s.get_executor()) {}
        tcp::socket* sock;
        asio::steady_timer timer;
        bool writing = false;
        bool timedOut = false;
    };
    std::shared_ptr<State> state_;
};

// One hub connection: the TCP socket, TLS on top of it for wss, and the bytes
// read but not yet used. Everything is touched by one task at a time, except
// close(), which the watcher and the time limits may call in between.
class WebSocket::Link {
  public:
    explicit Link(const asio::any_io_executor& ex) : sock(ex) {}
    ~Link() { close(); }

    tcp::socket sock;
    std::optional<ssl::context> tlsContext;
    std::optional<ssl::stream<TimedWrites>> tls;

    // Whether the TLS layer's write to the socket ran out of time.
    bool writeTimedOut() const { return tls && tls->next_layer().timedOut(); }

    // Closes the TCP connection (no close frame, no TLS goodbye); a blocked
    // read or write fails at once. Harmless when repeated.
    void close() {
        error_code ignored;  // only ever "already closed", which is the goal
        sock.close(ignored);
    }

    // Runs `op`; when it has not finished within `limit`, closes the
    // connection so that it fails, and reports the time limit.
    asio::awaitable<Error> bounded(std::chrono::steady_clock::duration limit,
                                   asio::awaitable<Error> op) {
        asio::steady_timer timer(sock.get_executor(), limit);
        auto result = co_await (std::move(op) ||
                                closeAfter([&] { return timer.async_wait(asio::use_awaitable); }));
        if (result.index() == 0)
            co_return std::get<0>(result);
        co_return Error("i/o timeout");
    }

    // Waits for what `wait()` starts, then closes the connection, which ends
    // whatever is waiting on it: the other side of a race against an
    // operation on the connection. When the race went to the operation while
    // the end of the wait was already on its way, the connection stays open.
    template <class Wait>
    asio::awaitable<void> closeAfter(Wait wait) {
        co_await wait();
        const asio::cancellation_state race = co_await asio::this_coro::cancellation_state;
        if (race.cancelled() == asio::cancellation_type::none)
            close();
    }

    // Reads more bytes into the buffer. The bytes already used are dropped
    // first: callers ask for more only when what is left is a short piece (a
    // frame header, a control payload, a header line), so this moves little,
    // and the buffer stays that small however the peer splits its writes.
    asio::awaitable<Error> readMore() {
        in_.erase(0, pos_);
        pos_ = 0;
        char chunk[kHubReadPiece];
        auto [ec, n] = tls ? co_await tls->async_read_some(asio::buffer(chunk), kNoThrow)
                           : co_await sock.async_read_some(asio::buffer(chunk), kNoThrow);
        in_.append(chunk, n);
        if (n > 0)
            co_return Error{};
        if (writeTimedOut())
            co_return Error("i/o timeout");
        if (ec == ssl::error::stream_truncated)
            ec = asio::error::eof;
        co_return codeError("", ec ? ec : error_code(asio::error::eof));
    }

    // Makes at least n unread bytes available.
    asio::awaitable<Error> fill(std::size_t n) {
        while (available() < n) {
            if (Error e = co_await readMore())
                co_return e;
        }
        co_return Error{};
    }

    std::size_t available() const { return in_.size() - pos_; }
    std::string_view peek(std::size_t n) const { return std::string_view(in_).substr(pos_, n); }
    unsigned char byteAt(std::size_t i) const { return static_cast<unsigned char>(in_[pos_ + i]); }
    void consume(std::size_t n) { pos_ += n; }

    asio::awaitable<Error> writeAll(std::string_view data) {
        auto [ec, n] = tls ? co_await asio::async_write(*tls, asio::buffer(data), kNoThrow)
                           : co_await asio::async_write(sock, asio::buffer(data), kNoThrow);
        if (writeTimedOut())
            co_return Error("i/o timeout");
        if (ec)
            co_return codeError("write", ec);
        co_return Error{};
    }

  private:
    std::string in_;
    std::size_t pos_ = 0;
};

namespace {

using Link = WebSocket::Link;

// ---- frames ------------------------------------------------------------

// Unpredictable bytes for masks and handshake keys, from the kernel; from
// OpenSSL's generator only where the kernel lacks getrandom.
void fillRandom(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::getrandom(out + done, n - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom (a very old kernel): the TLS library's generator.
            if (RAND_bytes(out + done, static_cast<int>(n - done)) != 1)
                throw std::runtime_error("no source of random bytes");
            return;
        }
    }
}

// A masked frame from the client, FIN set.
std::string clientFrame(Op op, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | op));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    unsigned char mask[4];
    fillRandom(mask, sizeof mask);
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

std::string closePayload(unsigned code, std::string_view reason) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    p.append(reason.substr(0, 123));
    return p;
}

// Writes a control reply within its one-second limit.
asio::awaitable<Error> writeControl(Link& link, Op op, std::string_view payload) {
    co_return co_await link.bounded(kControlReplyLimit, link.writeAll(clientFrame(op, payload)));
}

// Sends a close frame on the way out of a read that fails with `failure`.
// That failure is what the caller reports: a close frame that cannot be
// written (the hub gone, its one second passed) changes nothing, since the
// connection is closed next in any case, so its error is dropped here.
asio::awaitable<Error> closeAndFail(Link& link, std::string_view payload, Error failure) {
    [[maybe_unused]] const Error unsent = co_await writeControl(link, kClose, payload);
    co_return failure;
}

// Fails the connection for a protocol fault: close 1002 with the fault named.
asio::awaitable<Error> protocolFault(Link& link, std::string_view fault) {
    co_return co_await closeAndFail(link, closePayload(1002, fault),
                                    Error(fmt::format("websocket: protocol error: {}", fault)));
}

// Reads the next data message, answering control frames on the way. With
// `keep` the message is collected there, up to `limit` bytes; without, it is
// dropped as it streams in.
asio::awaitable<Error> readMessage(Link& link, std::string* keep, std::size_t limit) {
    bool inMessage = false;
    for (;;) {
        if (Error e = co_await link.fill(2))
            co_return e;
        const unsigned char b0 = link.byteAt(0), b1 = link.byteAt(1);
        const bool fin = b0 & 0x80;
        const unsigned op = b0 & 0x0F;
        const bool control = op & 0x8;
        std::uint64_t len = b1 & 0x7F;
        if (b0 & 0x70)
            co_return co_await protocolFault(link, "reserved bits set");
        if (op != kContinuation && op != kText && op != kBinary && op != kClose && op != kPing &&
            op != kPong) {
            co_return co_await protocolFault(link, fmt::format("unknown opcode {}", op));
        }
        if (b1 & 0x80)
            co_return co_await protocolFault(link, "masked frame from server");
        if (control && !fin)
            co_return co_await protocolFault(link, "fragmented control frame");
        if (control && len > 125)
            co_return co_await protocolFault(link, "control frame too long");
        const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (Error e = co_await link.fill(2 + extra))
            co_return e;
        if (extra > 0) {
            len = 0;
            for (std::size_t i = 0; i < extra; ++i)
                len = (len << 8) | link.byteAt(2 + i);
            if (len >> 63)
                co_return co_await protocolFault(link, "invalid payload length");
        }
        link.consume(2 + extra);

        if (control) {
            if (Error e = co_await link.fill(len))
                co_return e;
            std::string payload(link.peek(len));
            link.consume(len);
            if (op == kPing) {
                if (Error e = co_await writeControl(link, kPong, payload))
                    co_return e;
                continue;
            }
            if (op == kPong)
                continue;
            // Close: answer with the same code and no reason, then fail.
            if (len == 1)
                co_return co_await protocolFault(link, "close frame with a 1-byte payload");
            if (len == 0) {
                co_return co_await closeAndFail(link, "",
                                                Error("websocket: close 1005 (no status)"));
            }
            const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) |
                                  static_cast<unsigned char>(payload[1]);
            if (!validCloseCode(code)) {
                co_return co_await protocolFault(link, fmt::format("invalid close code {}", code));
            }
            std::string_view reason = std::string_view(payload).substr(2);
            if (!validUTF8(reason))
                co_return co_await protocolFault(link, "close reason not UTF-8");
            Error closed(reason.empty()
                             ? fmt::format("websocket: close {}", code)
                             : fmt::format("websocket: close {} {}", code, quote(reason)));
            co_return co_await closeAndFail(link, closePayload(code, ""), std::move(closed));
        }

        if (op == kContinuation && !inMessage) {
            co_return co_await protocolFault(link, "continuation frame with no message");
        }
        if (op != kContinuation && inMessage) {
            co_return co_await protocolFault(link, "new data frame inside an unfinished message");
        }
        inMessage = true;
        if (keep != nullptr && keep->size() + len > limit) {
            co_return co_await closeAndFail(
                link, closePayload(1009, "message too big"),
                Error(fmt::format("websocket: message larger than {} bytes", limit)));
        }
        // Stream the payload through: keep it or drop it chunk by chunk.
        while (len > 0) {
            if (link.available() == 0) {
                if (Error e = co_await link.readMore())
                    co_return e;
            }
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(len, link.available()));
            if (keep != nullptr)
                keep->append(link.peek(n));
            link.consume(n);
            len -= n;
        }
        if (fin)
            co_return Error{};
    }
}

// ---- dial --------------------------------------------------------------

// The hub URL as the dial uses it.
struct HubURL {
    bool secure = false;
    std::string host;  // for DNS, TLS and proxy decisions: no brackets
    std::uint16_t port = 0;
    std::string hostPort;  // for the Host header: as written
    std::string target;    // path and query
};

// The URL for an error text; left out when it may hold a password.
std::string shownURL(std::string_view text) {
    std::string shown;
    if (text.find('@') == std::string_view::npos) {
        shown = " ";
        shown += quote(text);
    }
    return shown;
}

// Every check happens here, before anything is opened: a URL that is not a
// well-formed ws or wss URL never reaches the network with the credential.
Result<HubURL> parseHubURL(std::string_view text) {
    auto u = parseServerURL(text);
    if (!u) {
        if (u.error().is(kMalformedURL))
            return Error("malformed ws or wss URL" + shownURL(text));
        if (u.error().is(kURLWithoutHost))
            return Error("no host in URL" + shownURL(text));
        return u.error();
    }
    HubURL h;
    if (u->scheme == "wss") {
        h.secure = true;
    } else if (u->scheme != "ws") {
        return Error(fmt::format("bad scheme {}: want ws or wss", quote(u->scheme)));
    }
    if (u->hasUserInfo)
        return Error("user information in the hub URL is not allowed");
    // A WebSocket URL has no fragment: "#" belongs escaped as %23.
    if (u->hasFragment)
        return Error("a fragment (#) in the hub URL is not allowed");
    h.host = u->host;
    h.port = u->port != 0 ? u->port : h.secure ? 443 : 80;
    h.hostPort = u->hostAndPort;
    h.target = u->target;
    return h;
}

bool isIPLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Without keep-alive an acknowledged link would never notice a hub that
// vanished, so a socket that refuses it fails the dial.
Error setKeepAlive(tcp::socket& sock) {
    error_code ec;
    if (sock.set_option(asio::socket_base::keep_alive(true), ec); ec)
        return codeError("set keep-alive", ec);
    const int fd = sock.native_handle();
    for (const auto& [option, value] : {std::pair{TCP_KEEPIDLE, kKeepAliveIdleSeconds},
                                        std::pair{TCP_KEEPINTVL, kKeepAliveIntervalSeconds},
                                        std::pair{TCP_KEEPCNT, kKeepAliveProbes}}) {
        if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0)
            return codeError("set keep-alive", error_code(errno, boost::system::system_category()));
    }
    return {};
}

asio::awaitable<Error> startTLS(Link& link, const std::string& host) {
    error_code ec;
    link.tlsContext.emplace(ssl::context::tls_client);
    link.tlsContext->set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
    if (ec)
        co_return codeError("tls: trust store", ec);
    link.tlsContext->set_verify_mode(ssl::verify_peer);
    link.tls.emplace(link.sock, *link.tlsContext);
    if (!isIPLiteral(host) &&
        SSL_set_tlsext_host_name(link.tls->native_handle(), host.c_str()) != 1)
        co_return Error(fmt::format("tls: cannot use {} as the server name", quote(host)));
    link.tls->set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await link.tls->async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) {
        long verify = SSL_get_verify_result(link.tls->native_handle());
        if (verify != X509_V_OK) {
            co_return Error::fromCode(
                fmt::format("tls: {}: {}", hec.message(), X509_verify_cert_error_string(verify)),
                hec);
        }
        co_return codeError("tls", hec);
    }
    co_return Error{};
}

// A header value may not hold line breaks or NUL: it would end the header
// early and let the rest pose as further headers.
bool safeHeaderValue(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The length of an HTTP answer's head up to and including its blank line, or
// 0 while the blank line has not arrived. Lines may end in CR LF or LF alone.
std::size_t headLength(std::string_view data) {
    for (std::size_t nl = data.find('\n'); nl != std::string_view::npos;
         nl = data.find('\n', nl + 1)) {
        std::size_t next = nl + 1;
        if (next < data.size() && data[next] == '\r')
            ++next;
        if (next < data.size() && data[next] == '\n')
            return next + 1;
    }
    return 0;
}

// The head with every line ended in CR LF, and a status line without a
// reason phrase ("HTTP/1.1 409") given the blank that the parser requires
// before the (empty) phrase: both forms are common in the wild.
std::string normalizedHead(std::string_view head) {
    std::string out;
    out.reserve(head.size() + 16);
    bool first = true;
    while (!head.empty()) {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out += line;
        if (first && line.size() == 12 && line.starts_with("HTTP/") && line[8] == ' ')
            out += ' ';
        first = false;
        out += "\r\n";
    }
    return out;
}

asio::awaitable<DialResult> upgrade(Link& link, const HubURL& url, const UpgradeHeaders& headers) {
    unsigned char nonce[16];
    fillRandom(nonce, sizeof nonce);
    const std::string key = base64(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));

    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: news/1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
        url.target, url.hostPort, key);
    for (const auto& [name, value] : headers) {
        if (!safeHeaderValue(value))
            co_return DialResult{Error(fmt::format("invalid value for header {}", name))};
        req += name + ": " + value + "\r\n";
    }
    req += "\r\n";
    if (Error e = co_await link.writeAll(req))
        co_return DialResult{e};

    // The answer's head, up to its blank line; what follows it stays in the
    // link for the frames.
    std::size_t headSize = 0;
    while ((headSize = headLength(link.peek(link.available()))) == 0) {
        if (link.available() > kUpgradeHeadLimit)
            co_return DialResult{Error("malformed upgrade answer: header limit exceeded")};
        if (Error e = co_await link.readMore())
            co_return DialResult{e};
    }
    if (headSize > kUpgradeHeadLimit)
        co_return DialResult{Error("malformed upgrade answer: header limit exceeded")};
    const std::string head = normalizedHead(link.peek(headSize));
    link.consume(headSize);
    http::response_parser<http::empty_body> parser;
    parser.header_limit(2 * kUpgradeHeadLimit);
    error_code ec;
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) {
        co_return DialResult{Error(fmt::format(
            "malformed upgrade answer: {}", ec ? ec.message() : std::string("incomplete head")))};
    }
    const auto& res = parser.get();
    const int status = static_cast<int>(res.result_int());
    if (status != 101) {
        co_return DialResult{Error(fmt::format("websocket: bad handshake: status {} {}", status,
                                               quote(res.reason()))),
                             status};
    }
    auto fail = [status](std::string_view what) {
        return DialResult{Error(fmt::format("websocket: bad handshake: {}", what)), status};
    };
    // A header given on several lines is one list.
    auto listHas = [&res](http::field f, std::string_view token) {
        auto [first, last] = res.equal_range(f);
        return std::any_of(first, last,
                           [token](const auto& line) { return hasToken(line.value(), token); });
    };
    auto names = [&res](http::field f) {
        auto [first, last] = res.equal_range(f);
        return std::any_of(first, last,
                           [](const auto& line) { return !trim(line.value()).empty(); });
    };
    if (!listHas(http::field::upgrade, "websocket"))
        co_return fail("no Upgrade: websocket");
    if (!listHas(http::field::connection, "upgrade"))
        co_return fail("no Connection: Upgrade");
    if (res[http::field::sec_websocket_accept] != webSocketAccept(key)) {
        co_return fail("wrong Sec-WebSocket-Accept");
    }
    if (names(http::field::sec_websocket_extensions))
        co_return fail("unrequested extension");
    if (names(http::field::sec_websocket_protocol))
        co_return fail("unrequested subprotocol");
    co_return DialResult{Error{}, status};
}

// Connects to the first endpoint that takes the connection. The socket is
// opened here rather than by the connect itself, so that a failure to open it
// (no descriptors left, say) is reported as it is. The dial's time limit and
// the shutdown end the attempt by closing the socket; that is never followed
// by another endpoint.
asio::awaitable<error_code> connectAny(tcp::socket& sock,
                                       const std::vector<tcp::endpoint>& endpoints) {
    error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        // The socket of the endpoint tried before, if any: closing it can
        // only fail for a socket that is closed already.
        error_code ignored;
        sock.close(ignored);
        if (sock.open(endpoint.protocol(), ec); ec)
            continue;
        std::tie(ec) = co_await sock.async_connect(endpoint, kNoThrow);
        if (!ec)
            co_return ec;
        if (!sock.is_open())
            co_return error_code(asio::error::operation_aborted);
    }
    co_return ec;
}

// The dial's steps, each failing the dial with its own error.
asio::awaitable<DialResult> dialSteps(Link& link, const std::string& urlText,
                                      const UpgradeHeaders& headers) {
    auto url = parseHubURL(urlText);
    if (!url)
        co_return DialResult{url.error()};
    auto proxy = proxyFor(url->secure, url->host, url->port);
    if (!proxy)
        co_return DialResult{proxy.error()};

    const std::string& dialHost = *proxy ? (*proxy)->host : url->host;
    const std::uint16_t dialPort = *proxy ? (*proxy)->port : url->port;
    auto endpoints = co_await lookup(dialHost, dialPort);
    if (!endpoints) {
        const std::string what =
            *proxy ? "lookup proxy " + (*proxy)->display() : "lookup " + dialHost;
        co_return DialResult{Error::wrap(what + ": ", endpoints.error())};
    }
    error_code cec = co_await connectAny(link.sock, *endpoints);
    if (cec) {
        const std::string what = *proxy ? "connect to proxy " + (*proxy)->display()
                                        : fmt::format("connect to {}:{}", dialHost, dialPort);
        co_return DialResult{codeError(what, cec)};
    }
    if (Error e = setKeepAlive(link.sock))
        co_return DialResult{e};
    if (*proxy) {
        if (Error e = co_await openTunnel(link.sock, **proxy, url->host, url->port)) {
            co_return DialResult{e};
        }
    }
    if (url->secure) {
        if (Error e = co_await startTLS(link, url->host))
            co_return DialResult{e};
    }
    co_return co_await upgrade(link, *url, headers);
}

// The dial's steps, raced against its time limit and the shutdown signal:
// the first of those two to come closes the connection, which ends the step
// under way, and a name lookup is abandoned by the cancellation that the race
// sends to the losing steps. The shutdown wins over an error that the steps
// meet on their way out; a dial that has finished stands.
asio::awaitable<DialResult> dialLink(Shutdown& ctx, Link& link, const std::string& url,
                                     const UpgradeHeaders& headers,
                                     std::chrono::steady_clock::duration timeLimit) {
    asio::steady_timer limit(link.sock.get_executor(), timeLimit);
    auto result = co_await (dialSteps(link, url, headers) || link.closeAfter([&] {
        return limit.async_wait(asio::use_awaitable);
    }) || link.closeAfter([&] { return ctx.wait(); }));
    if (result.index() == 0) {
        DialResult r = std::get<0>(std::move(result));
        if (!r.err || !ctx.fired())
            co_return r;
    }
    if (ctx.fired())
        co_return DialResult{Error("canceled by shutdown")};
    co_return DialResult{
        Error(fmt::format("timed out after {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count()))};
}

}  // namespace

WebSocket::WebSocket(const asio::any_io_executor& ex) : link_(std::make_unique<Link>(ex)) {}

WebSocket::~WebSocket() = default;

asio::awaitable<DialResult> WebSocket::dial(Shutdown& ctx, const std::string& url,
                                            const UpgradeHeaders& headers,
                                            std::chrono::steady_clock::duration limit) {
    co_return co_await dialLink(ctx, *link_, url, headers, limit);
}

asio::awaitable<Error> WebSocket::read(std::string* keep, std::size_t limit) {
    co_return co_await readMessage(*link_, keep, limit);
}

asio::awaitable<Error> WebSocket::readWithin(std::chrono::steady_clock::duration timeLimit,
                                             std::string* keep, std::size_t limit) {
    co_return co_await link_->bounded(timeLimit, readMessage(*link_, keep, limit));
}

void WebSocket::close() {
    link_->close();
}

}  // namespace news

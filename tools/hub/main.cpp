// news-hub-standin: a small stand-in for the platform's hub, to run next to
// the service and to drive its hub link in tests. It accepts WebSocket
// upgrades on 127.0.0.1 (or --bind), shows who connected (the service name,
// never the credential), sends the "control.ack" envelope and then does what
// its flags ask: refuse, stay silent, ping, send messages, close, drop.
//
// Every event is one line on standard error, e.g.
//   hub: listening on 127.0.0.1:8080
//   hub: connection 1 from 127.0.0.1:40000: service="news" protocol="1.1" credential=absent
//   hub: connection 1: sent ack

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/quote.h"
#include "wire.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using news::quote;

namespace {

// Every asynchronous call made with this token returns its error code as the first element of a
// tuple instead of throwing, which is why the results below are unpacked with auto [ec, ...].
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kKeyVariable = "HUB_API_KEY";

const char* kUsage =
    "Usage: news-hub-standin [flags]\n"
    "A stand-in for the hub: accepts the service's WebSocket connection and\n"
    "sends the \"control.ack\" envelope. Events are printed on standard error.\n"
    "\n"
    "  --port N            port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --cert FILE         serve wss with this certificate chain (PEM) ...\n"
    "  --key FILE          ... and this private key (PEM)\n"
    "  --require-key       demand \"Authorization: Bearer <key>\" with the key\n"
    "                      from the environment variable HUB_API_KEY (401 otherwise)\n"
    "  --refuse STATUS     answer every upgrade with this HTTP status (e.g. 409)\n"
    "  --silent            accept the upgrade but never send the ack\n"
    "  --first TEXT        send TEXT as the first message instead of the ack\n"
    "  --binary            send the first message (ack or --first) as binary\n"
    "  --send TEXT         after the ack, send TEXT as a text message (repeatable)\n"
    "  --send-bytes N      after the ack, send one binary message of N bytes\n"
    "  --ping-every MS     send a ping every MS milliseconds\n"
    "  --close-after MS    MS after the ack, close with --close-code (default 1000)\n"
    "  --close-code CODE   the code for --close-after\n"
    "  --drop-after MS     MS after the ack, close the TCP connection (no close frame)\n"
    "  --rst               with --drop-after: reset the connection instead\n"
    "  -h, --help          show this help\n";

// Filled once by parseFlags and then shared by reference with every connection, so it must stay
// unchanged and alive while the io_context runs.
struct Options {
    std::string bind = "127.0.0.1";
    unsigned short port = 8080;
    std::string cert, key;
    bool requireKey = false;
    std::string apiKey;
    // 0 means no refusal. The parser accepts only 100 to 999, so no given status can be mistaken
    // for it.
    int refuse = 0;
    bool silent = false;
    // Optional rather than a plain string, so that an empty --first still counts as given and
    // sends an empty message in place of the ack.
    std::optional<std::string> first;
    bool binary = false;
    std::vector<std::string> send;
    std::size_t sendBytes = 0;
    long pingEvery = 0;
    // Here and in dropAfter -1 means off, because 0 is a valid delay: act at once. pingEvery can
    // use 0 for off, since its flag must be at least 1.
    long closeAfter = -1;
    unsigned closeCode = 1000;
    long dropAfter = -1;
    bool rst = false;
};

// The newline is joined to the text first so that each event goes out in one write, and the flush
// lets a test that reads the output see it immediately.
void say(const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
}

// Exits with 2, while main returns 1 when the certificate or the listening socket fails, so a
// caller can tell a bad command line from a failed start.
[[noreturn]] void usageError(const std::string& complaint) {
    std::fprintf(stderr, "news-hub-standin: %s\n%s", complaint.c_str(), kUsage);
    std::exit(2);
}

// Parses a whole decimal number within min and max, both inclusive, or ends the program through
// usageError. For "80x" strtol stops at the x, so *end is not the terminator. An empty string
// would pass that test and needs its own, and overflow shows only in errno, which is why it is
// cleared first.
long number(const std::string& flag, const std::string& v, long min, long max) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < min || n > max) {
        usageError(fmt::format("bad value for --{}: {}", flag, quote(v)));
    }
    return n;
}

Options parseFlags(int argc, char** argv) {
    Options o;
    // The bool tells whether the flag takes a value. A new flag needs an entry here as well as a
    // branch in the chain below; with the entry alone it would be accepted and do nothing.
    const std::map<std::string, bool> known = {
        {"port", true},         {"bind", true},       {"cert", true},       {"key", true},
        {"require-key", false}, {"refuse", true},     {"silent", false},    {"first", true},
        {"binary", false},      {"send", true},       {"send-bytes", true}, {"ping-every", true},
        {"close-after", true},  {"close-code", true}, {"drop-after", true}, {"rst", false},
        {"h", false},           {"help", false},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The length test also protects the read of arg[1] below. A lone "-" is rejected here,
        // while "--" gives an empty name and fails as an unknown flag.
        if (arg.size() < 2 || arg[0] != '-')
            usageError("unexpected argument " + quote(arg));
        // One dash or two are treated alike, so -port and --port are the same flag.
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        // Only the first equals sign splits, so --first=a=b gives the name first and the value
        // a=b.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto it = known.find(name);
        if (it == known.end())
            usageError("unknown flag " + quote(arg));
        if (it->second && !value) {
            if (i + 1 >= argc)
                usageError("flag needs a value: --" + name);
            // The next argument is taken as it stands, even if it starts with a dash: --first
            // --silent sends the text "--silent" and does not turn on silent mode. Advancing i
            // keeps the loop from parsing it again.
            value = argv[++i];
        }
        // Takes effect as soon as it is reached, so a bad flag earlier on the line still ends in a
        // usage error, and later ones are not looked at.
        if (name == "h" || name == "help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (name == "port") {
            o.port = static_cast<unsigned short>(number(name, *value, 0, 65535));
        } else if (name == "bind") {
            o.bind = *value;
        } else if (name == "cert") {
            o.cert = *value;
        } else if (name == "key") {
            o.key = *value;
        } else if (name == "require-key") {
            o.requireKey = true;
        } else if (name == "refuse") {
            o.refuse = static_cast<int>(number(name, *value, 100, 999));
        } else if (name == "silent") {
            o.silent = true;
        } else if (name == "first") {
            o.first = *value;
        } else if (name == "binary") {
            o.binary = true;
        } else if (name == "send") {
            o.send.push_back(*value);
        } else if (name == "send-bytes") {
            o.sendBytes = static_cast<std::size_t>(number(name, *value, 0, 1L << 32));
        } else if (name == "ping-every") {
            o.pingEvery = number(name, *value, 1, 1L << 31);
        } else if (name == "close-after") {
            o.closeAfter = number(name, *value, 0, 1L << 31);
        } else if (name == "close-code") {
            o.closeCode = static_cast<unsigned>(number(name, *value, 0, 65535));
        } else if (name == "drop-after") {
            o.dropAfter = number(name, *value, 0, 1L << 31);
        } else if (name == "rst") {
            o.rst = true;
        }
    }
    // True when exactly one of the two is set. main tests only cert to choose TLS and relies on
    // key being there too.
    if (o.cert.empty() != o.key.empty())
        usageError("--cert and --key go together");
    if (o.requireKey) {
        const char* k = std::getenv(kKeyVariable);
        // An empty variable counts as missing, so apiKey is never empty when requireKey is set.
        if (k == nullptr || *k == '\0') {
            usageError(fmt::format("--require-key needs the key in {}", kKeyVariable));
        }
        o.apiKey = k;
    }
    return o;
}

// Compares two secrets in time that does not depend on where they differ,
// nor on their lengths.
bool sameSecret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs two buffers of the same size, and the inputs may differ in length, so
    // the fixed-size digests are compared in their place.
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// A header that is present goes through quote, and a missing one gives the bare word (none), so
// the log keeps the two apart.
std::string headerOr(const http::request<http::string_body>& req, std::string_view name) {
    auto it = req.find(name);
    return it == req.end() ? std::string("(none)") : quote(it->value());
}

// Builds the encoded ack for connection n. Connection 3 gets the ID "ack-3", and TS is the current
// time in milliseconds since the epoch.
std::string ackText(int n) {
    news::Envelope e;
    e.ID = fmt::format("ack-{}", n);
    e.Type = "control.ack";
    e.Version = "1.1";
    e.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    e.Source = "hub";
    e.Ack = news::AckMeta{"", "ok", ""};
    return news::encodeEnvelope(e);
}

// The result of the wait is dropped, so a sleep cut short by cancellation returns to its caller
// just as a finished one does.
asio::awaitable<void> sleepMs(long ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(kNoThrow);
}

// Drives one connection after its upgrade, with a reader and a writer running side by side. Next
// is the layer under WebSocket, a plain TCP socket or a TLS stream. The stream and the options are
// held by reference and must outlive run().
template <class Next>
class Session {
  public:
    Session(websocket::stream<Next>& ws, const Options& o, int n) : ws_(ws), o_(o), n_(n) {}

    asio::awaitable<void> run() {
        // The first side to finish cancels the other, and the operator waits for both before it
        // resumes, so neither can touch the session after run() returns. The writer parks in
        // forever() when it is done or fails, leaving it to the reader to end the session.
        co_await (reader() || writer());
        co_return;
    }

  private:
    std::string tag() const { return fmt::format("hub: connection {}", n_); }

    // Keeps a read pending for the whole session. Beast handles control frames only while reading,
    // so the pong and ping lines from the control callback and the detection of a peer's close
    // depend on this loop, even when no messages are expected.
    asio::awaitable<void> reader() {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buf, kNoThrow);
            if (ec == websocket::error::closed) {
                // When closer() started the close it prints the result itself; reporting here too
                // would show the same close twice.
                if (!closing_)
                    sayClose();
                co_return;
            }
            if (closing_)
                co_return;  // the closer reports
            if (ec) {
                say(fmt::format("{}: connection ended: {}", tag(), ec.message()));
                co_return;
            }
            say(fmt::format("{}: received a message of {} bytes", tag(), n));
            // async_read appends to the buffer, so without this every message would stay in memory
            // behind the next.
            buf.consume(buf.size());
        }
    }

    // Sends the first message, then the --send texts in order, then the --send-bytes block, one at
    // a time because Beast allows a single pending write per stream. With --silent all of these
    // are skipped, but pings and the timed close or drop still run.
    asio::awaitable<void> writer() {
        if (!o_.silent) {
            std::string first = o_.first ? *o_.first : ackText(n_);
            // The text or binary choice stays on the stream until changed, hence the reset to text
            // below before the --send messages.
            ws_.binary(o_.binary);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(first), kNoThrow);
            if (ec)
                co_return co_await forever();
            say(fmt::format("{}: sent {}", tag(), o_.first ? "first message" : "ack"));
            ws_.text(true);
            for (const auto& m : o_.send) {
                auto [e2, n2] = co_await ws_.async_write(asio::buffer(m), kNoThrow);
                if (e2)
                    co_return co_await forever();
            }
            if (o_.sendBytes > 0) {
                ws_.binary(true);
                std::string big(o_.sendBytes, 'x');
                auto [e3, n3] = co_await ws_.async_write(asio::buffer(big), kNoThrow);
                if (e3)
                    co_return co_await forever();
            }
            if (!o_.send.empty() || o_.sendBytes > 0)
                say(fmt::format("{}: sent messages", tag()));
        }
        // Both run at once, which Beast permits for a ping and a close. Each waits in forever()
        // when its work is done or its flag is off, since returning would cancel the other. Their
        // delays start after the writes above have finished.
        co_await ((pings() || closer()));
        co_await forever();
    }

    // Payloads are numbered from 1, so a pong in the log can be matched to its ping. The interval
    // runs from the end of one ping to the start of the next: with --ping-every 1000, ping-1 goes
    // out after about one second and ping-2 a second later.
    asio::awaitable<void> pings() {
        if (o_.pingEvery <= 0)
            co_return co_await forever();
        for (int i = 1;; ++i) {
            co_await sleepMs(o_.pingEvery);
            std::string data = fmt::format("ping-{}", i);
            auto [ec] = co_await ws_.async_ping(websocket::ping_data(data.c_str()), kNoThrow);
            if (ec)
                co_return co_await forever();
            say(fmt::format("{}: sent ping {}", tag(), quote(data)));
        }
    }

    asio::awaitable<void> closer() {
        // At most one of the two endings runs, the earlier one, and a tie goes to the close. With
        // 100 for the close and 200 for the drop, only the close at 100 takes place.
        if (o_.closeAfter >= 0 && (o_.dropAfter < 0 || o_.closeAfter <= o_.dropAfter)) {
            co_await sleepMs(o_.closeAfter);
            say(fmt::format("{}: closing with {}", tag(), o_.closeCode));
            // Must be set before async_close starts, because the reader may wake with the outcome
            // while that call is still pending, and checks this flag to stay quiet.
            closing_ = true;
            auto [ec] = co_await ws_.async_close(
                websocket::close_reason(static_cast<std::uint16_t>(o_.closeCode)), kNoThrow);
            if (!ec || ec == websocket::error::closed) {
                sayClose();
            } else {
                say(fmt::format("{}: close failed: {}", tag(), ec.message()));
            }
        } else if (o_.dropAfter >= 0) {
            co_await sleepMs(o_.dropAfter);
            // Closing the TCP socket beneath WebSocket and TLS skips the close frame and the TLS
            // shutdown, so the peer sees the connection vanish.
            auto& sock = beast::get_lowest_layer(ws_);
            boost::system::error_code ignored;
            // Lingering for zero seconds makes the close below send a reset instead of an orderly
            // end, so it has to be set first.
            if (o_.rst)
                sock.set_option(asio::socket_base::linger(true, 0), ignored);
            say(fmt::format("{}: dropping the connection{}", tag(), o_.rst ? " (reset)" : ""));
            sock.close(ignored);
        }
        co_await forever();
    }

    // Waits until cancelled: the session ends with its reader.
    asio::awaitable<void> forever() {
        // The expiry is the latest time the clock can express, so in practice only cancellation
        // completes this wait.
        asio::steady_timer t(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
        co_await t.async_wait(kNoThrow);
    }

    // Call only once the close handshake is over, when the stream holds the peer's reason. A close
    // frame without a code leaves 0 there, which is shown as 1005, the WebSocket number for "no
    // status received".
    void sayClose() {
        auto cr = ws_.reason();
        say(fmt::format("{}: received close {} {}", tag(), cr.code == 0 ? 1005 : cr.code,
                        quote(std::string_view(cr.reason.data(), cr.reason.size()))));
    }

    websocket::stream<Next>& ws_;
    const Options& o_;
    int n_;
    // Written by closer() and read by reader(). Both run on the single thread that calls io.run(),
    // so no lock is needed.
    bool closing_ = false;
};

// Reads the upgrade request, shows who connected, refuses or accepts.
template <class Next>
asio::awaitable<void> serveUpgrade(websocket::stream<Next>& ws, const Options& o, int n,
                                   const std::string& peer) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read by hand from the layer below, rather than by the WebSocket accept, so
    // that its headers can be logged and the upgrade refused with a chosen HTTP status.
    auto [ec, bytes] = co_await http::async_read(ws.next_layer(), buf, req, kNoThrow);
    if (ec) {
        say(fmt::format("hub: connection {} from {}: bad request: {}", n, peer, ec.message()));
        co_return;
    }
    const bool hasCredential = req.find(http::field::authorization) != req.end();
    say(fmt::format("hub: connection {} from {}: service={} protocol={} credential={}", n, peer,
                    headerOr(req, "X-Service-Name"), headerOr(req, "X-Protocol-Version"),
                    hasCredential ? "present" : "absent"));

    // This coroutine uses the captured locals by reference, so it must be awaited before
    // serveUpgrade returns, as each call below does.
    auto refuseWith = [&](int status, std::string_view why) -> asio::awaitable<void> {
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = std::string(why) + "\n";
        res.keep_alive(false);
        // Computes Content-Length from the body, so it has to come after the body is set.
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, kNoThrow);
        say(fmt::format("hub: connection {}: refused with {}", n, status));
    };
    // The checks run in a fixed order: 400 for a plain request, then 401 for the key, then
    // --refuse. With --require-key and --refuse 409, a client with the wrong key gets 401 and only
    // one with the right key gets 409.
    if (!websocket::is_upgrade(req)) {
        co_return co_await refuseWith(400, "not a WebSocket upgrade");
    }
    if (o.requireKey) {
        auto it = req.find(http::field::authorization);
        // A missing header becomes an empty view, which cannot match, because the expected text
        // always starts with "Bearer ".
        std::string_view given =
            it == req.end() ? std::string_view() : std::string_view(it->value());
        if (!sameSecret(given, "Bearer " + o.apiKey))
            co_return co_await refuseWith(401, "bad credential");
    }
    if (o.refuse != 0)
        co_return co_await refuseWith(o.refuse, "refused by the stand-in");

    // The handshake may take 30 seconds, but an idle connection is never timed out and Beast sends
    // no pings of its own, so the only pings sent are those of --ping-every.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "news-hub-standin"); }));
    // Copies n because the callback is kept by the stream and runs later, during reads. It only
    // logs: Beast answers a ping with a pong by itself.
    ws.control_callback([n](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::pong)
            say(fmt::format("hub: connection {}: got pong {}", n, quote(payload)));
        if (kind == websocket::frame_type::ping)
            say(fmt::format("hub: connection {}: got ping {}", n, quote(payload)));
    });
    // Takes the request already read above; the plain overload would wait for a second one.
    auto [aec] = co_await ws.async_accept(req, kNoThrow);
    if (aec) {
        say(fmt::format("hub: connection {}: upgrade failed: {}", n, aec.message()));
        co_return;
    }
    Session<Next> session(ws, o, n);
    co_await session.run();
}

// Owns the socket of one connection from accept to end. The WebSocket stream lives in this
// coroutine's frame, so returning on any path destroys it and closes the socket.
asio::awaitable<void> session(tcp::socket sock, const Options& o, ssl::context* tls, int n) {
    boost::system::error_code ec;
    // Asked before the socket is moved into a stream. It can fail if the peer has already gone,
    // and the log then says "unknown".
    auto remote = sock.remote_endpoint(ec);
    const std::string peer =
        ec ? "unknown" : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    if (tls != nullptr) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), *tls);
        auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
        if (hec) {
            say(fmt::format("hub: connection {} from {}: TLS failed: {}", n, peer, hec.message()));
            co_return;
        }
        co_await serveUpgrade(ws, o, n, peer);
    } else {
        websocket::stream<tcp::socket> ws(std::move(sock));
        co_await serveUpgrade(ws, o, n, peer);
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Options& o, ssl::context* tls) {
    for (int n = 1;; ++n) {
        auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
        if (ec) {
            say("hub: accept failed: " + ec.message());
            co_return;
        }
        // Each connection runs as its own detached coroutine, so a slow one does not hold up the
        // next accept. Nothing waits for it, so o and tls must outlive the io.run() call in main.
        asio::co_spawn(acceptor.get_executor(), session(std::move(sock), o, tls, n),
                       asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseFlags(argc, argv);
    asio::io_context io(1);

    std::optional<ssl::context> tls;
    if (!o.cert.empty()) {
        tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(o.cert, ec);
        // Each step runs only if the one before succeeded, so ec keeps the first failure for the
        // message. The listening steps below work the same way.
        if (!ec)
            tls->use_private_key_file(o.key, ssl::context::pem, ec);
        if (ec) {
            say(fmt::format("hub: cannot load --cert/--key: {}", ec.message()));
            return 1;
        }
    }

    boost::system::error_code ec;
    auto address = asio::ip::make_address(o.bind, ec);
    if (ec)
        usageError("bad --bind address " + quote(o.bind));
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(address, o.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ep, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        say(fmt::format("hub: cannot listen on {}:{}: {}", o.bind, o.port, ec.message()));
        return 1;
    }
    // Asks the socket rather than the options, because with --port 0 the system picks the port and
    // this line is how a caller learns it. IPv6 addresses get brackets, as in [::1]:8080, to set
    // the port apart.
    auto local = acceptor.local_endpoint();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    say(fmt::format("hub: listening on {}:{}{}", host, local.port(), tls ? " (wss)" : ""));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping makes io.run() return without waiting for open connections, which get no close
    // frame.
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, acceptLoop(acceptor, o, tls ? &*tls : nullptr), asio::detached);
    io.run();
    return 0;
}

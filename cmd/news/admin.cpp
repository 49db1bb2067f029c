// The admin server: accepts on 127.0.0.1, one coroutine per connection,
// requests of a connection one after another, the router, the reply forms,
// the status endpoint and the graceful shutdown.
//
// Memory: an idle keep-alive connection holds only its socket and a small
// record (with a 128-byte inbox), parked in a pending read with no coroutine.
// The parser, buffers and reply (RequestState) are taken from a small pool
// when bytes arrive and given back when the connection is idle again.

#include "admin.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "log.h"
#include "utf8.h"

namespace news {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets bound to the io_context's own executor: smaller than the
// type-erased default, which counts with thousands of idle connections.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// JSON

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that are copied as they are without a closer look: printable ASCII
// other than " \ < > &. Everything else (controls, escapes, the start of a
// multi-byte sequence) takes the slow path below.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

// Eight bytes at a time: whether all of them are plain (see kPlain). The
// tests are the usual word tricks for "some byte is zero" and "some byte is
// below n"; they may report a plain word as not plain, never the reverse,
// and such a word then goes through the byte loop.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

constexpr std::uint64_t hasZeroByte(std::uint64_t v) {
    return (v - kOnes) & ~v & kHighs;
}
constexpr std::uint64_t hasByte(std::uint64_t v, unsigned char c) {
    return hasZeroByte(v ^ (kOnes * c));
}

bool plainWord(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const std::uint64_t special = (v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) |
                                  hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') |
                                  hasByte(v, '>') | hasByte(v, '&');
    return special == 0;
}

// The index of the first byte at or after `i` that is not plain.
std::size_t skipPlain(std::string_view s, std::size_t i) {
    while (i + 8 <= s.size() && plainWord(s.data() + i))
        i += 8;
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])])
        ++i;
    return i;
}

// Walks `s` as the reply's escaping sees it: each run of bytes written as
// they are goes to plain(run), each escape to escaped(text). Both the
// writer and the size count below are built on it, so they cannot disagree.
template <class Plain, class Escaped>
void scanJSONString(std::string_view s, Plain&& plain, Escaped&& escaped) {
    std::size_t run = 0;  // start of the run of bytes written as they are
    auto flush = [&](std::size_t i) {
        if (i > run)
            plain(s.substr(run, i - run));
    };
    for (std::size_t i = 0; i < s.size();) {
        i = skipPlain(s, i);
        if (i == s.size())
            break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::string_view esc;
        if (c < 0x80) {
            switch (c) {
                case '"':
                    esc = "\\\"";
                    break;
                case '\\':
                    esc = "\\\\";
                    break;
                case '\b':
                    esc = "\\b";
                    break;
                case '\f':
                    esc = "\\f";
                    break;
                case '\n':
                    esc = "\\n";
                    break;
                case '\r':
                    esc = "\\r";
                    break;
                case '\t':
                    esc = "\\t";
                    break;
                case '<':
                    esc = "\\u003c";
                    break;
                case '>':
                    esc = "\\u003e";
                    break;
                case '&':
                    esc = "\\u0026";
                    break;
                default:
                    break;
            }
            if (esc.empty() && c >= 0x20) {
                ++i;
                continue;
            }
            flush(i);
            if (!esc.empty()) {
                escaped(esc);
            } else {
                const char hex[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                escaped(std::string_view(hex, sizeof hex));
            }
            run = ++i;
            continue;
        }
        char32_t r = 0;
        std::size_t n = decodeUTF8(s, i, r);
        if (n == 0) {
            flush(i);
            escaped("\\ufffd");
            run = ++i;
        } else if (r == 0x2028 || r == 0x2029) {
            flush(i);
            escaped(r == 0x2028 ? "\\u2028" : "\\u2029");
            run = i += n;
        } else {
            i += n;
        }
    }
    flush(s.size());
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    auto put = [&out](std::string_view piece) { out.append(piece); };
    scanJSONString(s, put, put);
    out.push_back('"');
}

std::size_t jsonStringSize(std::string_view s) {
    std::size_t size = 2;  // the quotes
    auto count = [&size](std::string_view piece) { size += piece.size(); };
    scanJSONString(s, count, count);
    return size;
}

void appendJSON(std::string& out, bool b) {
    out.append(b ? "true" : "false");
}

void appendJSON(std::string& out, std::int64_t n) {
    out.append(std::to_string(n));
}

namespace detail {

void setJSONReply(Reply& w, std::string body) {
    w.res.set(http::field::content_type, "application/json");
    w.res.body() = std::move(body);
    w.logWriteFailure = true;
}

void logJSONFailure(std::string_view what) {
    logf("news: writeJSON: {}", what);
}

}  // namespace detail

void writeError(Reply& w, std::string_view message, http::status code) {
    w.res.erase(http::field::content_length);
    w.res.set(http::field::content_type, "text/plain; charset=utf-8");
    w.res.set("X-Content-Type-Options", "nosniff");
    w.res.result(code);
    std::string& body = w.res.body();
    body.assign(message);
    body.push_back('\n');
    w.logWriteFailure = false;
}

// ---------------------------------------------------------------------------
// The status endpoint

void adminServer::handleStatus(Reply& w, const Request&) {
    w.res.set(http::field::content_type, "application/json");
    w.res.body().assign(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// The server

void notifyServiceManager(const char* state) {
    // The service manager's notification protocol: one datagram holding the
    // state, sent to the unix socket named by NOTIFY_SOCKET (a leading '@'
    // names an abstract socket). Without the variable there is no manager
    // to tell; a failure to tell it is not the service's to handle.
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len < 2 || len >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    [[maybe_unused]] auto sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&addr), addrLen);
    ::close(fd);
}

namespace {

// The Date header's value, made once a second.
std::string_view httpDate() {
    static std::time_t cachedAt = 0;
    static char text[40];
    static std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedAt = now;
    }
    return {text, len};
}

// Writes the whole reply into `out`: status line, the handler's headers,
// Date, Content-Length and the connection header, then the body unless the
// request was HEAD (which still gets the body's length).
void serializeReply(std::string& out, const Reply& w, bool head, bool keepAlive,
                    unsigned requestVersion) {
    const unsigned code = w.res.result_int();
    const bool bodyless = code < 200 || code == 204 || code == 304;
    out.append("HTTP/1.1 ");
    out.append(std::to_string(code));
    out.push_back(' ');
    out.append(w.res.reason());
    out.append("\r\n");
    for (const auto& f : w.res.base()) {
        switch (f.name()) {
            case http::field::content_length:
            case http::field::transfer_encoding:
            case http::field::connection:
            case http::field::keep_alive:
            case http::field::date:
                continue;
            default:
                break;
        }
        out.append(f.name_string());
        out.append(": ");
        out.append(f.value());
        out.append("\r\n");
    }
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
    if (!bodyless) {
        out.append("Content-Length: ");
        out.append(std::to_string(w.res.body().size()));
        out.append("\r\n");
    }
    if (!keepAlive) {
        out.append("Connection: close\r\n");
    } else if (requestVersion < 11) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (!head && !bodyless)
        out.append(w.res.body());
}

class ServerImpl;

// Everything one request needs while it is read, handled and answered. Lives
// only while its connection is busy; idle connections hold none.
struct RequestState {
    static constexpr std::size_t kBufferLimit = 16 * 1024;

    beast::flat_buffer buffer{kBufferLimit};  // received, not yet parsed
    std::optional<http::request_parser<http::string_body>> parser;
    Reply reply;
    std::string out;  // the serialised reply
    // A reply begun in place that the connection's task is to finish: the
    // bytes of `out` from `unsentFrom` on, then keep the connection or close.
    bool finishReply = false;
    bool finishKeepAlive = false;
    std::size_t unsentFrom = 0;

    // A parser for the next request, with the server's limits.
    http::request_parser<http::string_body>& newParser() {
        auto& p = parser.emplace();
        p.header_limit(static_cast<std::uint32_t>(Server::kHeaderLimit));
        p.body_limit(Server::kBodyLimit);
        p.eager(true);
        return p;
    }

    // Ready for another request; keeps unparsed bytes and capacities.
    void resetForRequest() {
        parser.reset();
        reply.res = {};
        reply.logWriteFailure = false;
        out.clear();
        finishReply = false;
    }
};

// One accepted connection.
struct Session {
    enum class State : std::uint8_t { idle, reading, handling, writing };

    Session(Socket s, ServerImpl* srv);
    ~Session();

    // Closes the socket so that the operation under way fails at once.
    void abandon() {
        abandoned = true;
        boost::system::error_code ec;
        socket.close(ec);
    }

    Socket socket;
    ServerImpl* server;  // outlives its sessions: its shutdown waits for them
    Session* prev = nullptr;
    Session* next = nullptr;
    Clock::time_point acceptedAt;
    Clock::time_point stallSince;  // last progress seen by the shutdown sweep
    std::uint32_t progress = 0;    // counts reads and writes that moved bytes
    std::uint32_t stallMark = 0;
    State state = State::idle;
    bool servedAny = false;
    bool abandoned = false;
    std::uint8_t inboxSize = 0;
    // The first bytes of the next request, read by the idle wait itself: a
    // pending read needs no re-arming of the descriptor, unlike a readiness
    // wait, which saves a system call per request on keep-alive connections.
    std::array<char, 128> inbox;
};

// Writes what the socket takes at once, without a trip through the event
// loop; a reply usually fits whole. Returns the bytes written.
std::size_t writeNow(Session& s, std::string_view data, boost::system::error_code& ec) {
    std::size_t n = s.socket.write_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
    }
    if (n > 0) {
        ++s.progress;
    }
    return n;
}

bool tooManyFields(const Request& req) {
    return static_cast<std::size_t>(std::distance(req.begin(), req.end())) >
           Server::kMaxHeaderFields;
}

// How reading one request ended.
enum class ReadOutcome { ok, closed, refused };

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(asio::io_context& io, Acceptor acceptor, Router router)
        : io_(io),
          acceptor_(std::move(acceptor)),
          backoff_(io),
          wake_(io),
          router_(std::move(router)) {
        boost::system::error_code ec;
        auto ep = acceptor_.local_endpoint(ec);
        address_ = "127.0.0.1:" + std::to_string(ep.port());
    }

    void start() {
        acceptRunning_ = true;
        asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
    }

    std::string address() const override { return address_; }
    asio::awaitable<Error> shutdown() override;

    void link(Session* s) {
        s->next = sessions_;
        if (sessions_ != nullptr)
            sessions_->prev = s;
        sessions_ = s;
    }
    void unlink(Session* s) {
        if (s->prev != nullptr)
            s->prev->next = s->next;
        if (s->next != nullptr)
            s->next->prev = s->prev;
        if (sessions_ == s)
            sessions_ = s->next;
        if (shuttingDown_ && sessions_ == nullptr)
            wake_.cancel();
    }

    bool shuttingDown() const { return shuttingDown_; }

    // During a shutdown: a connection waiting for a request may be closed
    // once it has been served or has had its grace for a first request.
    bool idleMayClose(const Session& s, Clock::time_point now) const {
        return s.servedAny || now - s.acceptedAt > kFirstRequestGrace;
    }

    // An idle connection: parked in a read into its inbox, with no
    // coroutine, no parser and no buffer. Bytes arriving are answered in
    // place when they can be, else start busy().
    void park(Session* s);
    // Serves requests on a coroutine until the connection is idle again;
    // `st` carries a reply begun in place, if any.
    void busy(Session* s, std::unique_ptr<RequestState> st = nullptr);
    // Answers the request in the inbox without a coroutine when it is whole,
    // alone and its route never waits. False leaves everything to busy().
    bool answerInPlace(Session* s);
    // The request states of busy connections come from a small pool.
    std::unique_ptr<RequestState> acquireState();
    void releaseState(std::unique_ptr<RequestState> st);

  private:
    static asio::awaitable<void> acceptLoop(std::shared_ptr<ServerImpl> self);
    asio::awaitable<bool> serveRequests(Session& s, std::unique_ptr<RequestState> leased);
    const RouteHandler* prepareReply(RequestState& st, bool& keepAlive);
    asio::awaitable<ReadOutcome> readRequest(Session& s, RequestState& st, http::status& refusal);
    // How a handler's run ended: on its own; cancelled because the client
    // closed its sending side (it may still read the reply); or cancelled
    // because the connection failed (nobody to answer).
    enum class HandlerEnd { done, peerClosed, peerGone };
    static asio::awaitable<HandlerEnd> runHandler(Session& s, RequestState& st,
                                                  const RouteHandler& h);
    static asio::awaitable<void> watchPeer(Session& s, RequestState& st, HandlerEnd& end);
    static asio::awaitable<boost::system::error_code> writeAll(Session& s, std::string_view data);
    static asio::awaitable<void> lingerClose(Session& s);
    void sweep(Clock::time_point now);

    asio::io_context& io_;
    Acceptor acceptor_;
    asio::steady_timer backoff_;  // pause after a passing accept failure
    asio::steady_timer wake_;     // the shutdown's tick; cancelled when all are gone
    Router router_;
    std::string address_;
    Session* sessions_ = nullptr;
    std::vector<std::unique_ptr<RequestState>> pool_;
    Clock::time_point shutdownStart_;
    bool shuttingDown_ = false;
    bool acceptRunning_ = false;
};

constexpr std::size_t kPoolLimit = 32;

// A RequestState taken from the pool for a while; back to it at the end
// unless handed on.
struct StateLease {
    ServerImpl& srv;
    std::unique_ptr<RequestState> st;
    ~StateLease() {
        if (st)
            srv.releaseState(std::move(st));
    }
};

Session::Session(Socket s, ServerImpl* srv)
    : socket(std::move(s)), server(srv), acceptedAt(Clock::now()) {
    server->link(this);
}

Session::~Session() {
    boost::system::error_code ec;
    socket.close(ec);
    server->unlink(this);
}

std::unique_ptr<RequestState> ServerImpl::acquireState() {
    if (pool_.empty())
        return std::make_unique<RequestState>();
    auto st = std::move(pool_.back());
    pool_.pop_back();
    return st;
}

void ServerImpl::releaseState(std::unique_ptr<RequestState> st) {
    if (pool_.size() >= kPoolLimit || st->out.capacity() > 64 * 1024)
        return;
    st->resetForRequest();
    st->buffer.clear();
    pool_.push_back(std::move(st));
}

// Accept failures that pass: the connection or the process ran short of
// something for a moment. Anything else ends serving.
bool passingAcceptFailure(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

asio::awaitable<void> ServerImpl::acceptLoop(std::shared_ptr<ServerImpl> self) {
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
        if (self->shuttingDown_)
            break;  // closed by the shutdown: no log line
        if (ec) {
            if (!passingAcceptFailure(ec)) {
                logf("news: admin server: accept: {}", ec.message());
                break;
            }
            // The pending connection stays queued, so retrying at once would
            // spin: pause 5 ms, doubling up to 1 s, until accept works again.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
            self->backoff_.expires_after(pause);
            co_await self->backoff_.async_wait(kTuple);
            if (self->shuttingDown_)
                break;
            continue;
        }
        pause = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);  // lets writeNow try a write in place
        self->park(new Session(std::move(socket), self.get()));
    }
    self->acceptRunning_ = false;
    self->wake_.cancel();
}

void ServerImpl::park(Session* s) {
    s->state = Session::State::idle;
    if (shuttingDown_ && idleMayClose(*s, Clock::now())) {
        delete s;
        return;
    }
    s->socket.async_read_some(asio::buffer(s->inbox),
                              [s](const boost::system::error_code& ec, std::size_t n) {
                                  ServerImpl& srv = *s->server;
                                  if (ec || n == 0 || s->abandoned ||
                                      (srv.shuttingDown_ && srv.idleMayClose(*s, Clock::now()))) {
                                      delete s;  // closed, failed, or idle during a shutdown
                                      return;
                                  }
                                  s->inboxSize = static_cast<std::uint8_t>(n);
                                  if (!srv.answerInPlace(s))
                                      srv.busy(s);
                              });
}

// The common case on a keep-alive connection: a small request that arrives
// whole in the inbox, for a route that finishes at once. It is parsed,
// answered and written right here, and the connection parked again, which
// spares a task and its frames per request. Anything else (a partial or
// pipelined request, a refusal, a waiting route, a shutdown) goes to
// busy(), which parses the inbox afresh; so does a reply the socket does
// not take whole, to be finished there.
bool ServerImpl::answerInPlace(Session* s) {
    if (shuttingDown_)
        return false;
    StateLease lease{*this, acquireState()};
    RequestState& st = *lease.st;
    auto& parser = st.newParser();
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(s->inbox.data(), s->inboxSize), ec);
    if (ec || !parser.is_done() || used != s->inboxSize || tooManyFields(parser.get()))
        return false;
    s->state = Session::State::handling;
    bool keepAlive = parser.get().keep_alive();
    if (prepareReply(st, keepAlive) != nullptr) {
        s->state = Session::State::reading;
        return false;  // a route that waits
    }
    const Request& req = parser.get();
    serializeReply(st.out, st.reply, req.method_string() == "HEAD", keepAlive, req.version());
    s->inboxSize = 0;
    ++s->progress;
    s->state = Session::State::writing;
    boost::system::error_code wec;
    const std::size_t sent = writeNow(*s, st.out, wec);
    if (wec) {
        if (st.reply.logWriteFailure)
            logf("news: writeJSON: write: {}", wec.message());
        delete s;
        return true;
    }
    if (sent < st.out.size() || !keepAlive) {
        st.finishReply = true;
        st.finishKeepAlive = keepAlive;
        st.unsentFrom = sent;
        busy(s, std::move(lease.st));
        return true;
    }
    s->servedAny = true;
    // Parked from the queue, not here: the park starts with an attempt to
    // read, which finds the client's next request already there when the
    // other ready connections have been served first. Right after our reply
    // it would find nothing and cost a read and a wake-up more per request.
    asio::post(io_, [s] { s->server->park(s); });
    return true;
}

void ServerImpl::busy(Session* s, std::unique_ptr<RequestState> st) {
    if (!st)
        s->state = Session::State::reading;
    asio::co_spawn(io_, serveRequests(*s, std::move(st)),
                   [s](std::exception_ptr failure, bool idle) {
                       // A failure (a handler's exception, no memory) drops this connection only.
                       if (failure || !idle) {
                           delete s;
                           return;
                       }
                       s->server->park(s);
                   });
}

// Serves requests until the connection is idle (true) or must close (false).
asio::awaitable<bool> ServerImpl::serveRequests(Session& s, std::unique_ptr<RequestState> leased) {
    StateLease lease{*this, leased ? std::move(leased) : acquireState()};
    RequestState& st = *lease.st;
    if (st.finishReply) {
        // A reply begun in place: write the rest, then as it decided.
        auto ec = co_await writeAll(s, std::string_view(st.out).substr(st.unsentFrom));
        if (ec) {
            if (st.reply.logWriteFailure)
                logf("news: writeJSON: write: {}", ec.message());
            co_return false;
        }
        s.servedAny = true;
        if (!st.finishKeepAlive) {
            co_await lingerClose(s);
            co_return false;
        }
        co_return true;
    }
    if (s.inboxSize > 0) {
        auto room = st.buffer.prepare(s.inboxSize);
        std::memcpy(room.data(), s.inbox.data(), s.inboxSize);
        st.buffer.commit(s.inboxSize);
        s.inboxSize = 0;
        ++s.progress;
    }

    for (;;) {
        st.resetForRequest();
        s.state = Session::State::reading;
        http::status refusal = http::status::bad_request;
        ReadOutcome got = co_await readRequest(s, st, refusal);
        if (got == ReadOutcome::closed)
            co_return false;
        if (got == ReadOutcome::refused) {
            st.out.clear();
            Reply& w = st.reply;
            writeError(w,
                       std::to_string(static_cast<unsigned>(refusal)) + " " +
                           std::string(http::obsolete_reason(refusal)),
                       refusal);
            serializeReply(st.out, w, false, false, 11);
            s.state = Session::State::writing;
            auto ec = co_await writeAll(s, st.out);
            if (!ec)
                co_await lingerClose(s);
            co_return false;
        }

        s.state = Session::State::handling;
        const Request& req = st.parser->get();
        const bool head = req.method_string() == "HEAD";
        Reply& w = st.reply;
        bool keepAlive = req.keep_alive();
        if (const RouteHandler* h = prepareReply(st, keepAlive)) {
            switch (co_await runHandler(s, st, *h)) {
                case HandlerEnd::done:
                    break;
                case HandlerEnd::peerClosed:
                    keepAlive = false;  // the reply is the connection's last
                    break;
                case HandlerEnd::peerGone:
                    co_return false;  // the reply is dropped, nothing logged
            }
        }
        // A reply written during a shutdown is the connection's last.
        keepAlive = keepAlive && !shuttingDown_;
        serializeReply(st.out, w, head, keepAlive, req.version());
        s.state = Session::State::writing;
        boost::system::error_code ec;
        std::size_t sent = writeNow(s, st.out, ec);
        if (!ec && sent < st.out.size()) {
            ec = co_await writeAll(s, std::string_view(st.out).substr(sent));
        }
        if (ec) {
            if (w.logWriteFailure)
                logf("news: writeJSON: write: {}", ec.message());
            co_return false;
        }
        s.servedAny = true;
        if (!keepAlive) {
            co_await lingerClose(s);
            co_return false;
        }
        if (st.buffer.size() == 0)
            co_return true;  // idle until more arrives
    }
}

// Routes the request parsed in `st` and fills its reply as far as that can
// be done at once: redirects, refusals and instant handlers. Returns the
// handler still to run when the route's handler waits. `keepAlive` is
// cleared when the reply must end the connection.
const RouteHandler* ServerImpl::prepareReply(RequestState& st, bool& keepAlive) {
    const Request& req = st.parser->get();
    Reply& w = st.reply;
    RouteDecision d = router_.decide(req.method_string(), req.target());
    switch (d.kind) {
        case RouteDecision::Kind::handle:
            if (const InstantHandler& now = router_.instant(d.route)) {
                now(w, req);
                return nullptr;
            }
            return &router_.handler(d.route);
        case RouteDecision::Kind::redirect:
            w.res.result(http::status::moved_permanently);
            w.res.set(http::field::location, d.location);
            break;
        case RouteDecision::Kind::methodNotAllowed:
            w.res.set(http::field::allow, d.allow);
            writeError(w, "Method Not Allowed", http::status::method_not_allowed);
            break;
        case RouteDecision::Kind::notFound:
            writeError(w, "404 page not found", http::status::not_found);
            break;
        case RouteDecision::Kind::badRequest:
            writeError(w, "400 Bad Request", http::status::bad_request);
            keepAlive = false;
            break;
    }
    return nullptr;
}

// The status that answers a request the parser refused.
http::status refusalFor(const beast::error_code& ec, const beast::flat_buffer& buffer) {
    if (ec == http::error::header_limit)
        return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit)
        return http::status::payload_too_large;
    if (ec == http::error::bad_version) {
        // A well-formed version other than 1.0 and 1.1 is one we do not speak.
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        std::string_view line = data.substr(0, data.find("\r\n"));
        std::string_view v = line.substr(line.rfind(' ') + 1);
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' &&
            digit(v[7])) {
            return http::status::http_version_not_supported;
        }
    }
    return http::status::bad_request;
}

// Reads one request into st.parser. Bytes already buffered (pipelined) are
// parsed first. `refusal` is set when the request is refused.
asio::awaitable<ReadOutcome> ServerImpl::readRequest(Session& s, RequestState& st,
                                                     http::status& refusal) {
    auto& parser = st.newParser();
    bool headerChecked = false;
    for (;;) {
        if (st.buffer.size() > 0) {
            beast::error_code ec;
            std::size_t n = parser.put(st.buffer.data(), ec);
            st.buffer.consume(n);
            if (ec == http::error::need_more)
                ec = {};
            if (ec) {
                refusal = refusalFor(ec, st.buffer);
                co_return ReadOutcome::refused;
            }
            if (!headerChecked && parser.is_header_done()) {
                headerChecked = true;
                const Request& req = parser.get();
                if (tooManyFields(req)) {
                    refusal = http::status::request_header_fields_too_large;
                    co_return ReadOutcome::refused;
                }
                if (!parser.is_done() && req.version() >= 11 &&
                    beast::iequals(req[http::field::expect], "100-continue")) {
                    s.state = Session::State::writing;
                    auto wec = co_await writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n");
                    s.state = Session::State::reading;
                    if (wec)
                        co_return ReadOutcome::closed;
                }
            }
            if (parser.is_done())
                co_return ReadOutcome::ok;
            if (n > 0 && st.buffer.size() > 0)
                continue;
        }
        std::size_t room = st.buffer.max_size() - st.buffer.size();
        if (room == 0) {
            refusal = parser.is_header_done() ? http::status::bad_request
                                              : http::status::request_header_fields_too_large;
            co_return ReadOutcome::refused;
        }
        auto [ec, n] = co_await s.socket.async_read_some(
            st.buffer.prepare(std::min<std::size_t>(room, 8192)), kTuple);
        st.buffer.commit(n);
        if (n > 0)
            ++s.progress;
        // The client closed or failed: there is nobody left to answer, whether
        // or not part of a request had arrived.
        if (ec || s.abandoned)
            co_return ReadOutcome::closed;
    }
}

// Runs a route handler on the request in `st`. A handler that finishes
// without waiting costs nothing more; one that waits runs next to watchPeer,
// and if the client closes or the connection fails first, it is cancelled
// and awaited, and the way the client left is returned.
asio::awaitable<ServerImpl::HandlerEnd> ServerImpl::runHandler(Session& s, RequestState& st,
                                                               const RouteHandler& h) {
    struct Run {
        bool done = false;
        std::exception_ptr failure;
        asio::steady_timer* finished = nullptr;  // cancelled once done
    } run;
    asio::cancellation_signal cancel;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, h(st.reply, st.parser->get()),
                   asio::bind_cancellation_slot(cancel.slot(), [&run](std::exception_ptr e) {
                       run.done = true;
                       run.failure = e;
                       if (run.finished != nullptr)
                           run.finished->cancel();
                   }));
    if (!run.done) {
        asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
        run.finished = &finished;
        HandlerEnd end = HandlerEnd::done;
        using namespace asio::experimental::awaitable_operators;
        co_await (finished.async_wait(kTuple) || watchPeer(s, st, end));
        if (!run.done) {
            // The client left first. The handler still refers to the request
            // and reply, so wait for it to end before they are reused.
            cancel.emit(asio::cancellation_type::all);
            while (!run.done) {
                finished.expires_at(asio::steady_timer::time_point::max());
                co_await finished.async_wait(kTuple);
            }
            if (run.failure)
                std::rethrow_exception(run.failure);
            co_return end;
        }
    }
    if (run.failure)
        std::rethrow_exception(run.failure);
    co_return HandlerEnd::done;
}

// Runs next to a handler: keeps reading what the client pipelines (bounded by
// the buffer) and completes when the client closes or the socket fails, which
// cancels the handler; `end` tells which. Leaves `end` alone when cancelled itself.
asio::awaitable<void> ServerImpl::watchPeer(Session& s, RequestState& st, HandlerEnd& end) {
    for (;;) {
        std::size_t room = st.buffer.max_size() - st.buffer.size();
        if (room == 0) {
            // Full: stop reading and leave the handler alone until it ends.
            asio::steady_timer never(s.socket.get_executor(),
                                     asio::steady_timer::time_point::max());
            co_await never.async_wait(kTuple);
            co_return;
        }
        auto [ec, n] = co_await s.socket.async_read_some(st.buffer.prepare(room), kTuple);
        st.buffer.commit(n);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            end = ec == asio::error::eof ? HandlerEnd::peerClosed : HandlerEnd::peerGone;
            co_return;
        }
    }
}

asio::awaitable<boost::system::error_code> ServerImpl::writeAll(Session& s, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto [ec, n] = co_await s.socket.async_write_some(
            asio::buffer(data.data() + done, data.size() - done), kTuple);
        done += n;
        if (n > 0)
            ++s.progress;
        if (ec)
            co_return ec;
        if (s.abandoned)
            co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
}

// Ends a connection after its last reply: our side is shut for sending, and
// what the client still sends is read and dropped for a moment (at most 1 s,
// 256 KiB), so that the close does not reset the connection and destroy the
// reply before the client has read it.
asio::awaitable<void> ServerImpl::lingerClose(Session& s) {
    boost::system::error_code ec;
    s.socket.shutdown(Socket::shutdown_send, ec);
    if (ec)
        co_return;
    auto drain = [&s]() -> asio::awaitable<void> {
        static char sink[4096];
        for (std::size_t total = 0; total < 256 * 1024;) {
            auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(sink), kTuple);
            total += n;
            if (rec)
                co_return;
        }
    };
    asio::steady_timer timer(s.socket.get_executor());
    timer.expires_after(std::chrono::seconds(1));
    using namespace asio::experimental::awaitable_operators;
    co_await (drain() || timer.async_wait(kTuple));
}

// During a shutdown: closes idle connections that may be closed, and those
// whose unfinished request or reply has not moved for kShutdownStallLimit.
void ServerImpl::sweep(Clock::time_point now) {
    for (Session* s = sessions_; s != nullptr; s = s->next) {
        switch (s->state) {
            case Session::State::idle:
                if (idleMayClose(*s, now))
                    s->abandon();
                break;
            case Session::State::reading:
            case Session::State::writing:
                if (s->stallSince < shutdownStart_ || s->progress != s->stallMark) {
                    s->stallMark = s->progress;
                    s->stallSince = now;
                } else if (now - s->stallSince >= kShutdownStallLimit) {
                    s->abandon();
                }
                break;
            case Session::State::handling:
                break;  // requests in progress run to their end
        }
    }
}

asio::awaitable<Error> ServerImpl::shutdown() {
    auto self = shared_from_this();
    notifyServiceManager("STOPPING=1");
    shuttingDown_ = true;
    shutdownStart_ = Clock::now();
    Error err;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (ec)
        err = Error::fromCode("close listener: " + ec.message(), ec);
    backoff_.cancel();
    sweep(Clock::now());
    while (sessions_ != nullptr || acceptRunning_) {
        wake_.expires_after(std::chrono::milliseconds(250));
        co_await wake_.async_wait(kTuple);
        sweep(Clock::now());
    }
    co_return err;
}

}  // namespace

Result<std::shared_ptr<Server>> adminServer::serve(asio::io_context& io, std::int64_t port) {
    // The handlers are bound to an instance of their own: adminServer has no
    // state, and the router must not depend on the caller's object living on.
    auto api = std::make_shared<adminServer>();
    Router router;
    router.addInstant("GET /status",
                      [api](Reply& w, const Request& r) { api->handleStatus(w, r); });
    router.add("GET /news", [api](Reply& w, const Request& r) { return api->handleNews(w, r); });
    return serveRoutes(io, port, std::move(router));
}

Result<std::shared_ptr<Server>> serveRoutes(asio::io_context& io, std::int64_t port,
                                            Router router) {
    if (port < 1 || port > 65535) {
        return Error::wrap("admin listen: ", Error(fmt::format("invalid port {}", port)));
    }
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    Acceptor acceptor(io.get_executor());
    boost::system::error_code ec;
    auto fail = [&](const char* step) {
        return Error::wrap(
            "admin listen: ",
            Error::fromCode(fmt::format("{} 127.0.0.1:{}: {}", step, port, ec.message()), ec));
    };
    if (acceptor.open(ep.protocol(), ec); ec)
        return fail("socket");
    if (acceptor.set_option(Acceptor::reuse_address(true), ec); ec)
        return fail("setsockopt");
    if (acceptor.bind(ep, ec); ec)
        return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail("listen");
    auto srv = std::make_shared<ServerImpl>(io, std::move(acceptor), std::move(router));
    srv->start();
    return std::shared_ptr<Server>(std::move(srv));
}

}  // namespace news

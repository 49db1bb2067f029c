// The HTTP server: the accept loop, one coroutine per connection that reads
// request after request, runs its handler and writes its reply, and the
// graceful shutdown. See httpserver.h for what it promises.
//
// Speed: a keep-alive connection reuses its parser's buffer, its reply
// record and its header buffer from one request to the next, so a request
// for a route that never waits costs one read, one parse and one write.
//
// Memory: an idle connection holds its coroutine frames, its socket and a
// small read buffer; a buffer grown by a large request or reply is given
// back once the connection is idle again.

#include "platform/httpserver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace news {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets bound to the io_context's own executor: smaller than the
// type-erased default, which counts with thousands of idle connections.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

// The server's own coroutines run on the io_context's executor type rather
// than the type-erased one: every frame and every pending operation of a
// connection is smaller, and no operation copies a type-erased executor
// (bench/run's memory per idle keep-alive connection and GET /status CPU per
// request against nginx).
using Executor = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kAwait;
// Socket and timer operations are awaited as deferred operations, their
// results as a tuple: use_awaitable would wrap each one in a coroutine frame
// of its own, held while the operation waits (bench/run's memory per idle
// keep-alive connection). The awaitable operators need kAwaitTuple.
constexpr auto kTuple = asio::as_tuple(asio::deferred);
constexpr auto kAwaitTuple = asio::as_tuple(kAwait);

void replyText(Reply& w, std::string_view message, http::status code) {
    w.res.erase(http::field::content_length);
    w.res.set(http::field::content_type, "text/plain; charset=utf-8");
    w.res.set("X-Content-Type-Options", "nosniff");
    w.res.result(code);
    std::string& body = w.res.body();
    body.assign(message);
    body.push_back('\n');
    w.logWriteFailure = false;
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

// Whether a reply with this status carries no body (nor Content-Length).
bool bodyless(unsigned code) {
    return code < 200 || code == 204 || code == 304;
}

// Writes the status line and headers of the reply into `out`: the handler's
// headers, then Date, Content-Length and the connection header.
void serializeHead(std::string& out, const Reply& w, bool keepAlive, unsigned requestVersion) {
    using namespace std::string_view_literals;  // literals of known length
    const unsigned code = w.res.result_int();
    out.reserve(256);  // a typical head in one allocation
    out.append("HTTP/1.1 "sv);
    out.append(std::to_string(code));
    out.push_back(' ');
    out.append(w.res.reason());
    out.append("\r\n"sv);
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
        out.append(": "sv);
        out.append(f.value());
        out.append("\r\n"sv);
    }
    out.append("Date: "sv);
    out.append(httpDate());
    out.append("\r\n"sv);
    if (!bodyless(code)) {
        out.append("Content-Length: "sv);
        out.append(std::to_string(w.res.body().size()));
        out.append("\r\n"sv);
    }
    if (!keepAlive) {
        out.append("Connection: close\r\n"sv);
    } else if (requestVersion < 11) {
        out.append("Connection: keep-alive\r\n"sv);
    }
    out.append("\r\n"sv);
}

// One request's parser, reply and buffers, kept by its connection and reused
// for the next request.
struct Exchange {
    static constexpr std::size_t kBufferLimit = 16 * 1024;
    // What a read asks for at least.
    static constexpr std::size_t kReadChunk = 512;

    beast::flat_buffer buffer{kBufferLimit};  // received, not yet parsed
    std::optional<http::request_parser<DiscardedBody>> parser;
    Reply reply;
    std::string head;  // the serialised status line and headers

    // Ready for the next request: a parser with the server's limits, an empty
    // reply; pipelined bytes already received stay.
    http::request_parser<DiscardedBody>& startRequest() {
        reply.res = {};
        reply.logWriteFailure = false;
        head.clear();
        auto& p = parser.emplace();
        p.header_limit(static_cast<std::uint32_t>(Server::kHeaderLimit));
        p.body_limit(Server::kBodyLimit);
        p.eager(true);
        return p;
    }

    // Room for the next read: what the buffer holds spare, at least
    // kReadChunk, within the limit. Zero when the buffer is full.
    asio::mutable_buffer prepareRead() {
        const std::size_t room = buffer.max_size() - buffer.size();
        const std::size_t spare = buffer.capacity() - buffer.size();
        return buffer.prepare(std::min(room, std::max(spare, kReadChunk)));
    }
};

class ServerImpl;

// Room inside a connection's frame for the one operation an idle
// connection keeps pending, its read of the next request. Asio's recycling
// allocator would hand that operation whatever cached block it holds, often
// one sized for a larger coroutine frame, kept as long as the connection
// idles (bench/run's memory per idle keep-alive connection). An operation
// larger than the room is allocated as usual.
class OperationRoom {
  public:
    void* allocate(std::size_t n) {
        if (!inUse_ && n <= sizeof storage_) {
            inUse_ = true;
            return storage_;
        }
        return ::operator new(n);
    }
    void deallocate(void* p) {
        if (p == storage_)
            inUse_ = false;
        else
            ::operator delete(p);
    }

  private:
    alignas(std::max_align_t) unsigned char storage_[144];
    bool inUse_ = false;
};

// The allocator that places an operation in an OperationRoom.
template <class T>
struct RoomAllocator {
    using value_type = T;
    explicit RoomAllocator(OperationRoom& r) : room(&r) {}
    template <class U>
    RoomAllocator(const RoomAllocator<U>& other) : room(other.room) {}
    T* allocate(std::size_t n) { return static_cast<T*>(room->allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t) { room->deallocate(p); }
    template <class U>
    bool operator==(const RoomAllocator<U>& o) const {
        return room == o.room;
    }
    OperationRoom* room;
};

// One accepted connection, listed by its server for the shutdown sweep. It
// lives in its connection's coroutine frame.
struct Session {
    // Where the connection is; see Server in httpserver.h for the bound
    // each state has during a graceful shutdown.
    enum class State : std::uint8_t {
        idle,      // waiting for a request, nothing of it received
        partial,   // part of a request's line and headers received
        body,      // headers complete, the body being read
        handling,  // the route's handler running
        writing,   // a reply (or the interim 100 Continue) being written
    };

    Session(Socket s, ServerImpl& srv);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closes the socket so that the operation under way fails at once.
    void abandon() {
        abandoned = true;
        boost::system::error_code ec;
        socket.close(ec);
    }

    Socket socket;
    ServerImpl& server;
    // Where an idle connection's next request arrives: a short request
    // (such as a benchmark's GET /status) whole, a longer one in part, the
    // rest read into its exchange.
    std::array<char, 64> inbox;
    OperationRoom inboxRead;  // where the read into the inbox lives
    Session* prev = nullptr;
    Session* next = nullptr;
    Clock::time_point acceptedAt;
    // The state the shutdown sweep last saw and when it first saw it there:
    // a bounded state's time runs from then, whatever bytes move meanwhile.
    Clock::time_point seenSince;
    State state = State::idle;
    State seenState = State::idle;
    bool servedAny = false;
    bool abandoned = false;
};

// The read of an idle connection's next request into its inbox, the
// operation placed in the session's room.
auto readInbox(Session& s) {
    return asio::async_initiate<decltype(kTuple), void(boost::system::error_code, std::size_t)>(
        [&s](auto handler) {
            s.socket.async_read_some(
                asio::buffer(s.inbox),
                asio::bind_allocator(RoomAllocator<void>(s.inboxRead), std::move(handler)));
        },
        kTuple);
}

bool tooManyFields(const Request& req) {
    return static_cast<std::size_t>(std::distance(req.begin(), req.end())) >
           Server::kMaxHeaderFields;
}

// How reading one request ended.
enum class ReadOutcome { ok, closed, refused };

// How a waiting handler's run ended: on its own; cancelled because the
// client closed its sending side (it may still read the reply); or cancelled
// because the connection failed (nobody to answer).
enum class HandlerEnd { done, peerClosed, peerGone };

// What the watch on the client saw while a handler ran.
enum class PeerEvent { stopped, bufferFull, closed, failed };

// The parallel group of a handler and the watch on its client: the handler's
// end stops the watch; the client's departure cancels the handler; a full
// buffer only ends the watch.
struct HandlerOrDeparture {
    asio::cancellation_type_t operator()(const std::exception_ptr&) const {
        return asio::cancellation_type::all;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, PeerEvent e) const {
        return e == PeerEvent::bufferFull ? asio::cancellation_type::none
                                          : asio::cancellation_type::all;
    }
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(asio::io_context& io, Acceptor acceptor, Router router, ServerEvents events)
        : io_(io),
          acceptor_(std::move(acceptor)),
          backoff_(io),
          wake_(io),
          router_(std::move(router)),
          events_(std::move(events)) {}

    void start() {
        acceptRunning_ = true;
        asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
    }

    asio::awaitable<Error> shutdown() override;

    void link(Session& s) {
        s.next = sessions_;
        if (sessions_ != nullptr)
            sessions_->prev = &s;
        sessions_ = &s;
    }
    void unlink(Session& s) {
        if (s.prev != nullptr)
            s.prev->next = s.next;
        if (s.next != nullptr)
            s.next->prev = s.prev;
        if (sessions_ == &s)
            sessions_ = s.next;
        if (shuttingDown_ && sessions_ == nullptr)
            wake_.cancel();
    }

  private:
    static Task<void> acceptLoop(std::shared_ptr<ServerImpl> self);
    static Task<void> serveConnection(std::shared_ptr<ServerImpl> self, Socket socket);
    Task<ReadOutcome> readRequest(Session& s, Exchange& x, http::status& refusal);
    Task<bool> answer(Session& s, Exchange& x);
    static Task<void> refuse(Session& s, Exchange& x, http::status refusal);
    std::size_t route(Exchange& x, const RouteHandler*& wait, bool& keepAlive);
    void count(std::size_t route, unsigned code) const {
        if (events_.counts != nullptr)
            events_.counts->add(route, code);
    }
    static Task<HandlerEnd> runHandler(Session& s, Exchange& x, const RouteHandler& h);
    static Task<PeerEvent> watchPeer(Session& s, Exchange& x);
    static Task<boost::system::error_code> writeReply(Session& s, Exchange& x, bool withBody);
    static Task<void> lingerClose(Session& s);
    void replyLost(const Reply& w, const boost::system::error_code& ec) const;
    // During a shutdown: a connection waiting for a request may be closed
    // once it has been served or has had its grace for a first request.
    bool idleMayClose(const Session& s) const {
        return shuttingDown_ && (s.servedAny || Clock::now() - s.acceptedAt > kFirstRequestGrace);
    }
    void sweep(Clock::time_point now);

    asio::io_context& io_;
    Acceptor acceptor_;
    asio::steady_timer backoff_;  // pause after a passing accept failure
    asio::steady_timer wake_;     // the shutdown's tick; cancelled when all are gone
    Router router_;
    ServerEvents events_;
    Session* sessions_ = nullptr;
    bool shuttingDown_ = false;
    bool acceptRunning_ = false;
};

Session::Session(Socket s, ServerImpl& srv)
    : socket(std::move(s)), server(srv), acceptedAt(Clock::now()) {
    server.link(*this);
}

Session::~Session() {
    server.unlink(*this);
}

// Accept failures that pass: the connection or the process ran short of
// something for a moment. Anything else ends serving.
bool passingAcceptFailure(const boost::system::error_code& ec) {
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

Task<void> ServerImpl::acceptLoop(std::shared_ptr<ServerImpl> self) {
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
        if (self->shuttingDown_)
            break;  // closed by the shutdown: no log line
        if (ec) {
            if (!passingAcceptFailure(ec)) {
                if (self->events_.servingLost)
                    self->events_.servingLost("accept: " + ec.message());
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
        // A failure (a handler's exception, no memory) drops this connection only.
        asio::co_spawn(self->io_, serveConnection(self, std::move(socket)),
                       [](const std::exception_ptr&) {});
    }
    self->acceptRunning_ = false;
    self->wake_.cancel();
}

// The life of one connection: read a request, answer it, until the client
// leaves, a reply ends the connection, or a shutdown finds it idle.
Task<void> ServerImpl::serveConnection(std::shared_ptr<ServerImpl> self, Socket socket) {
    Session s(std::move(socket), *self);
    boost::system::error_code nbec;
    s.socket.non_blocking(true, nbec);  // for the reply's first write
    if (nbec)
        co_return;
    // The request state lives while the connection is busy; one that must
    // wait for its next request gives it up and holds no parser, buffer or
    // reply while it waits (bench/run's memory per idle keep-alive
    // connection, 1.5 KB at most). The wait is here rather than inside
    // readRequest, so that no frame of a reading coroutine is held either.
    std::unique_ptr<Exchange> xp;
    for (;;) {
        if (!xp || xp->buffer.size() == 0) {
            s.state = Session::State::idle;
            if (self->idleMayClose(s))
                co_return;
            xp.reset();
            // The wait for the next request is a read, not a wait for
            // readability: Asio re-arms the descriptor with epoll_ctl for
            // every wait for readability, while a read that finds nothing
            // waits on the registration the socket already has (bench/run's
            // paced GET /status CPU per request). Asio still tries the read
            // once before it waits, which right after a reply finds nothing.
            auto [ec, n] = co_await readInbox(s);
            if (ec || s.abandoned || self->idleMayClose(s))
                co_return;
            xp = std::make_unique<Exchange>();
            auto room = xp->buffer.prepare(n);
            std::memcpy(room.data(), s.inbox.data(), n);
            xp->buffer.commit(n);
        }
        Exchange& x = *xp;
        http::status refusal = http::status::bad_request;
        switch (co_await self->readRequest(s, x, refusal)) {
            case ReadOutcome::ok:
                break;
            case ReadOutcome::closed:
                co_return;
            case ReadOutcome::refused:
                self->count(RequestCounts::kUnrouted, static_cast<unsigned>(refusal));
                co_await refuse(s, x, refusal);
                co_return;
        }
        if (!co_await self->answer(s, x))
            co_return;
    }
}

// Answers the request read into `x`; false when the connection ends with it.
Task<bool> ServerImpl::answer(Session& s, Exchange& x) {
    s.state = Session::State::handling;
    const Request& req = x.parser->get();
    bool keepAlive = req.keep_alive();
    const RouteHandler* wait = nullptr;
    const std::size_t routed = route(x, wait, keepAlive);
    if (wait != nullptr) {
        switch (co_await runHandler(s, x, *wait)) {
            case HandlerEnd::done:
                break;
            case HandlerEnd::peerClosed:
                keepAlive = false;  // the reply is the connection's last
                break;
            case HandlerEnd::peerGone:
                count(routed, x.reply.res.result_int());
                co_return false;  // the reply is dropped, nothing logged
        }
    }
    count(routed, x.reply.res.result_int());
    // A reply written during a shutdown is the connection's last.
    keepAlive = keepAlive && !shuttingDown_;
    serializeHead(x.head, x.reply, keepAlive, req.version());
    const bool withBody = req.method() != http::verb::head;
    if (auto ec = co_await writeReply(s, x, withBody)) {
        replyLost(x.reply, ec);
        co_return false;
    }
    s.servedAny = true;
    if (!keepAlive) {
        co_await lingerClose(s);
        co_return false;
    }
    co_return true;
}

// Answers a request that could not be read with `refusal`, the connection's
// last reply.
Task<void> ServerImpl::refuse(Session& s, Exchange& x, http::status refusal) {
    x.reply.res = {};
    replyText(x.reply,
              std::to_string(static_cast<unsigned>(refusal)) + " " +
                  std::string(http::obsolete_reason(refusal)),
              refusal);
    serializeHead(x.head, x.reply, false, 11);
    if (auto ec = co_await writeReply(s, x, true); !ec)
        co_await lingerClose(s);
    co_return;  // GCC 12 built this coroutine to trap when it flowed off its end
}

// Fills the reply for the request in `x` as far as routing decides it:
// redirects, refusals and instant handlers. Sets `wait` to the handler still
// to run when the route's handler waits; clears `keepAlive` when the reply
// must end the connection. Returns the route taken, or
// RequestCounts::kUnrouted.
std::size_t ServerImpl::route(Exchange& x, const RouteHandler*& wait, bool& keepAlive) {
    const Request& req = x.parser->get();
    Reply& w = x.reply;
    RouteDecision d = router_.decide(req.method_string(), req.target());
    switch (d.kind) {
        case RouteDecision::Kind::handle:
            if (const InstantHandler& now = router_.instant(d.route)) {
                now(w, req);
            } else {
                wait = &router_.handler(d.route);
            }
            return d.route;
        case RouteDecision::Kind::redirect:
            w.res.result(http::status::moved_permanently);
            w.res.set(http::field::location, d.location);
            break;
        case RouteDecision::Kind::methodNotAllowed:
            w.res.set(http::field::allow, d.allow);
            replyText(w, "Method Not Allowed", http::status::method_not_allowed);
            break;
        case RouteDecision::Kind::notFound:
            replyText(w, "404 page not found", http::status::not_found);
            break;
        case RouteDecision::Kind::badRequest:
            replyText(w, "400 Bad Request", http::status::bad_request);
            keepAlive = false;
            break;
    }
    return RequestCounts::kUnrouted;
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
        // A request line is a method, a target and a version, one blank
        // apart: with a blank inside the target, the version is not known.
        if (std::count(line.begin(), line.end(), ' ') == 2 && v.size() == 8 &&
            v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7])) {
            return http::status::http_version_not_supported;
        }
    }
    return http::status::bad_request;
}

// Reads one request into x.parser, starting with the bytes already buffered
// (at least the first of the request). `refusal` is set when the request is
// refused.
Task<ReadOutcome> ServerImpl::readRequest(Session& s, Exchange& x, http::status& refusal) {
    auto& parser = x.startRequest();
    bool headerChecked = false;
    for (;;) {
        if (x.buffer.size() > 0) {
            beast::error_code ec;
            std::size_t n = parser.put(x.buffer.data(), ec);
            x.buffer.consume(n);
            s.state = parser.is_header_done() ? Session::State::body : Session::State::partial;
            if (ec == http::error::need_more)
                ec = {};
            if (ec) {
                refusal = refusalFor(ec, x.buffer);
                co_return ReadOutcome::refused;
            }
            if (!headerChecked && parser.is_header_done()) {
                headerChecked = true;
                const Request& req = parser.get();
                if (tooManyFields(req)) {
                    refusal = http::status::request_header_fields_too_large;
                    co_return ReadOutcome::refused;
                }
                // The parser reads a body in the chunked coding alone; with
                // any other, the body's end is unknown, and reading on would
                // take the body for the next request.
                if (req.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
                    refusal = http::status::not_implemented;
                    co_return ReadOutcome::refused;
                }
                if (!parser.is_done() && req.version() >= 11 &&
                    beast::iequals(req[http::field::expect], "100-continue")) {
                    s.state = Session::State::writing;
                    auto [wec, wn] = co_await asio::async_write(
                        s.socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                        kTuple);
                    s.state = Session::State::body;
                    if (wec)
                        co_return ReadOutcome::closed;
                }
            }
            if (parser.is_done())
                co_return ReadOutcome::ok;
            if (n > 0 && x.buffer.size() > 0)
                continue;
        }
        auto room = x.prepareRead();
        if (room.size() == 0) {
            refusal = parser.is_header_done() ? http::status::bad_request
                                              : http::status::request_header_fields_too_large;
            co_return ReadOutcome::refused;
        }
        auto [ec, n] = co_await s.socket.async_read_some(room, kTuple);
        x.buffer.commit(n);
        // The client closed or failed: there is nobody left to answer, whether
        // or not part of a request had arrived.
        if (ec || s.abandoned)
            co_return ReadOutcome::closed;
    }
}

// Runs a waiting route handler on the request in `x` next to a watch on the
// client. If the client leaves first, the handler is cancelled and awaited
// (it refers to the request and reply), and the way the client left is
// returned.
Task<HandlerEnd> ServerImpl::runHandler(Session& s, Exchange& x, const RouteHandler& h) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, failure, watchFailure, peer] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, h(x.reply, x.parser->get()), asio::deferred),
            asio::co_spawn(ex, watchPeer(s, x), asio::deferred))
            .async_wait(HandlerOrDeparture{}, kAwait);
    if (failure)
        std::rethrow_exception(failure);
    if (watchFailure)
        std::rethrow_exception(watchFailure);
    switch (peer) {
        case PeerEvent::closed:
            co_return HandlerEnd::peerClosed;
        case PeerEvent::failed:
            co_return HandlerEnd::peerGone;
        case PeerEvent::stopped:
        case PeerEvent::bufferFull:
            break;
    }
    co_return HandlerEnd::done;
}

// Runs next to a handler: keeps reading what the client pipelines, until
// the client closes or the socket fails, the buffer is full, or the handler
// ends and this is cancelled.
Task<PeerEvent> ServerImpl::watchPeer(Session& s, Exchange& x) {
    // The handler may end while a read that took bytes is being resumed:
    // the next read would then throw instead of starting, and the reply
    // would be lost with the connection.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
            co_return PeerEvent::stopped;
        auto room = x.prepareRead();
        if (room.size() == 0)
            co_return PeerEvent::bufferFull;
        auto [ec, n] = co_await s.socket.async_read_some(room, kTuple);
        x.buffer.commit(n);
        if (ec == asio::error::operation_aborted)
            co_return PeerEvent::stopped;
        if (ec)
            co_return ec == asio::error::eof ? PeerEvent::closed : PeerEvent::failed;
    }
}

// Writes the serialised head and, unless `withBody` is false or the status
// has none, the body: one write when the socket takes it all.
Task<boost::system::error_code> ServerImpl::writeReply(Session& s, Exchange& x, bool withBody) {
    s.state = Session::State::writing;
    const std::string& body = x.reply.res.body();
    if (!withBody || bodyless(x.reply.res.result_int()))
        withBody = false;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(std::array<asio::const_buffer, 2>{
        asio::buffer(x.head), withBody ? asio::buffer(body) : asio::const_buffer()});
    std::size_t left = x.head.size() + (withBody ? body.size() : 0);
    // Tried at once on the non-blocking socket, which takes a small reply
    // whole: no asynchronous operation, nor the trip through the io_context
    // that its completion makes (bench/run's paced GET /status CPU per
    // request). What the socket did not take is written as it drains.
    {
        boost::system::error_code ec;
        const std::size_t n = s.socket.write_some(rest, ec);
        if (ec && ec != asio::error::would_block)
            co_return ec;
        rest.consume(n);
        left -= n;
    }
    while (left > 0) {
        auto [ec, n] = co_await s.socket.async_write_some(rest, kTuple);
        rest.consume(n);
        left -= n;
        if (ec)
            co_return ec;
        if (s.abandoned)
            co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
}

void ServerImpl::replyLost(const Reply& w, const boost::system::error_code& ec) const {
    if (w.logWriteFailure && events_.replyLost)
        events_.replyLost("write: " + ec.message());
}

// Ends a connection after its last reply: our side is shut for sending, and
// what the client still sends is read and dropped for a moment (at most 1 s,
// 256 KiB), so that the close does not reset the connection and destroy the
// reply before the client has read it.
Task<void> ServerImpl::lingerClose(Session& s) {
    boost::system::error_code ec;
    s.socket.shutdown(Socket::shutdown_send, ec);
    if (ec)
        co_return;
    auto drain = [&s]() -> Task<void> {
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
    co_await (drain() || timer.async_wait(kAwaitTuple));
}

// During a shutdown: closes each connection whose state's bound has passed
// (see Server in httpserver.h). Runs at the start and every tick after.
void ServerImpl::sweep(Clock::time_point now) {
    for (Session* s = sessions_; s != nullptr; s = s->next) {
        if (s->seenState != s->state) {
            s->seenState = s->state;
            s->seenSince = now;
        }
        switch (s->state) {
            case Session::State::idle:
            case Session::State::partial:
                // No request delivered yet: waiting for one, however many
                // of its bytes have come.
                if (idleMayClose(*s))
                    s->abandon();
                break;
            case Session::State::body:
            case Session::State::writing:
                if (now - s->seenSince >= kShutdownStallLimit)
                    s->abandon();
                break;
            case Session::State::handling:
                break;  // requests in progress run to their end
        }
    }
}

asio::awaitable<Error> ServerImpl::shutdown() {
    auto self = shared_from_this();
    shuttingDown_ = true;
    Error err;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (ec)
        err = Error::fromCode("close listener: " + ec.message(), ec);
    backoff_.cancel();
    sweep(Clock::now());
    while (sessions_ != nullptr || acceptRunning_) {
        wake_.expires_after(std::chrono::milliseconds(250));
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        sweep(Clock::now());
    }
    co_return err;
}

}  // namespace

Result<std::shared_ptr<Server>> listenAndServe(asio::io_context& io, std::int64_t port,
                                               Router router, ServerEvents events) {
    if (port < 1 || port > 65535)
        return Error(fmt::format("invalid port {}", port));
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    Acceptor acceptor(io.get_executor());
    boost::system::error_code ec;
    auto fail = [&](const char* step) {
        return Error::fromCode(fmt::format("{} 127.0.0.1:{}: {}", step, port, ec.message()), ec);
    };
    if (acceptor.open(ep.protocol(), ec); ec)
        return fail("socket");
    if (acceptor.set_option(Acceptor::reuse_address(true), ec); ec)
        return fail("setsockopt");
    if (acceptor.bind(ep, ec); ec)
        return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail("listen");
    auto srv =
        std::make_shared<ServerImpl>(io, std::move(acceptor), std::move(router), std::move(events));
    srv->start();
    return std::shared_ptr<Server>(std::move(srv));
}

}  // namespace news

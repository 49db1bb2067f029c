// The HTTP server: the accept loop, one coroutine per connection that reads
// request after request, runs its handler and writes its reply, and the
// graceful shutdown. See httpserver.h for what it promises.
//
// A connection keeps its socket and its read buffer; each request gets a
// parser and a reply of its own, whose head is written by hand (see
// writeReply). An idle connection waits in an ordinary read with its
// buffer's memory given back.

#include "platform/httpserver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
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
#include <boost/beast/core/read_size.hpp>

#include "base/text.h"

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

using RequestParser = http::request_parser<DiscardedBody>;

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

// The status line and fields of the reply: the handler's fields, then the
// server's own, Date, Content-Length (unless the status has none) and the
// connection's fate, "close" when it ends with this reply, "keep-alive" when
// an HTTP/1.0 client's connection stays. What a handler set under these
// names is dropped.
std::string replyHead(const Reply& w, bool keepAlive, unsigned requestVersion) {
    using namespace std::string_view_literals;  // literals of known length
    const unsigned code = w.res.result_int();
    std::string out;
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
    if (!keepAlive)
        out.append("Connection: close\r\n"sv);
    else if (requestVersion < 11)
        out.append("Connection: keep-alive\r\n"sv);
    out.append("\r\n"sv);
    return out;
}

// Calls `each` with every member of the comma-separated lists in all the
// request's fields named `name`, in order, blanks trimmed; empty members are
// skipped.
template <class F>
void forEachMember(const Request& req, http::field name, F each) {
    auto [first, last] = req.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view list = it->value();
        for (;;) {
            const std::size_t comma = list.find(',');
            if (std::string_view m = trim(list.substr(0, comma)); !m.empty())
                each(m);
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
}

// Whether the connection may serve another request after this one: a
// "close" in any Connection field ends it; an HTTP/1.0 connection stays only
// when the client asked for keep-alive.
bool keepsAlive(const Request& req) {
    bool close = false, keep = false;
    forEachMember(req, http::field::connection, [&](std::string_view t) {
        close = close || iequals(t, "close");
        keep = keep || iequals(t, "keep-alive");
    });
    return !close && (req.version() >= 11 || keep);
}

// Whether `v` is a Host value: a host name or address, with a port or not.
bool validHost(std::string_view v) {
    std::string_view host = v, port;
    if (!v.empty() && v.front() == '[') {
        const std::size_t close = v.find(']');
        if (close == std::string_view::npos)
            return false;
        host = v.substr(1, close - 1);
        std::string_view rest = v.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest;
        for (char c : host) {
            if (hexValue(c) < 0 && c != ':' && c != '.')
                return false;
        }
    } else {
        const std::size_t colon = v.find(':');
        if (colon != std::string_view::npos) {
            host = v.substr(0, colon);
            port = v.substr(colon);
        }
        static constexpr std::string_view kNameChars = "-._~!$&'()*+,;=%";
        for (char c : host) {
            const bool alnum =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && kNameChars.find(c) == std::string_view::npos)
                return false;
        }
    }
    if (!port.empty()) {
        port.remove_prefix(1);  // the colon
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
        }
    }
    return true;
}

// The refusal that a complete request head earns, if any: a head that a
// proxy in front of this server could read differently from it is refused,
// and the connection closed after the reply, rather than guessed at.
std::optional<http::status> refusalOfHead(const RequestParser& parser) {
    const Request& req = parser.get();
    std::size_t fields = 0, hosts = 0;
    std::string_view host;
    bool encoded = false, expects = false;
    for (const auto& f : req) {
        ++fields;
        switch (f.name()) {
            case http::field::host:
                ++hosts;
                host = f.value();
                break;
            case http::field::transfer_encoding:
                encoded = true;
                break;
            case http::field::expect:
                expects = true;
                break;
            default:
                break;
        }
    }
    if (fields > kMaxHeaderFields)
        return http::status::request_header_fields_too_large;

    // Exactly one Host, with a host for its value (none at all only in
    // HTTP/1.0): which host a request is for must not depend on the reader.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11) || (hosts == 1 && !validHost(host)))
        return http::status::bad_request;

    // The body's end must be the one every reader finds. The parser reads
    // the chunked coding alone, and only as the last: any other coding is
    // one this server does not implement; chunked elsewhere than last, or
    // twice, and any coding in HTTP/1.0, which has none, leave the framing
    // in doubt.
    if (encoded) {
        if (req.version() < 11)
            return http::status::bad_request;
        std::size_t codings = 0, chunked = 0;
        bool unknown = false;
        forEachMember(req, http::field::transfer_encoding, [&](std::string_view c) {
            ++codings;
            if (iequals(c, "chunked"))
                ++chunked;
            else
                unknown = true;
        });
        if (unknown)
            return http::status::not_implemented;
        if (codings != 1 || chunked != 1 || !parser.chunked())
            return http::status::bad_request;
    }

    // 100-continue is the only expectation there is; HTTP/1.0 clients
    // cannot mean it and it is ignored from them.
    bool unmet = false;
    if (expects) {
        forEachMember(req, http::field::expect,
                      [&](std::string_view e) { unmet = unmet || !iequals(e, "100-continue"); });
    }
    if (unmet)
        return http::status::expectation_failed;
    return std::nullopt;
}

// Whether a read's error is the parser's refusal of what it read, rather
// than the client leaving or the socket failing (nobody left to answer).
bool refusedByParser(const beast::error_code& ec) {
    static const auto& parsing = beast::error_code(http::error::need_more).category();
    return ec.category() == parsing && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

// The status that answers a request the parser refused; `buffer` holds what
// it could not take.
http::status refusalFor(const beast::error_code& ec, const RequestParser& parser,
                        const beast::flat_buffer& buffer) {
    if (ec == http::error::header_limit)
        return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit)
        return http::status::payload_too_large;
    if (ec == http::error::buffer_overflow && !parser.is_header_done())
        return http::status::request_header_fields_too_large;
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

class ServerImpl;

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
    // Received and not yet parsed: pipelined requests wait here.
    beast::flat_buffer buffer{kReadBufferLimit};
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
    static Task<ReadOutcome> readBody(Session& s, RequestParser& parser, http::status& refusal);
    Task<bool> answer(Session& s, const Request& req);
    static Task<void> refuse(Session& s, http::status refusal);
    std::size_t route(Reply& w, const Request& req, const RouteHandler*& wait, bool& keepAlive);
    void count(std::size_t route, unsigned code) const {
        if (events_.counts != nullptr)
            events_.counts->add(route, code);
    }
    static Task<HandlerEnd> runHandler(Session& s, Reply& w, const Request& req,
                                       const RouteHandler& h);
    static Task<PeerEvent> watchPeer(Session& s);
    static Task<boost::system::error_code> writeReply(Session& s, const Reply& w, bool keepAlive,
                                                      unsigned requestVersion, bool withBody);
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
    for (;;) {
        // A wait with nothing of the next request received: the memory the
        // last request made the buffer take is given back first.
        const bool idle = s.buffer.size() == 0;
        if (idle)
            s.buffer.shrink_to_fit();
        s.state = idle ? Session::State::idle : Session::State::partial;
        if (idle && self->idleMayClose(s))
            co_return;
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read_header(s.socket, s.buffer, parser, kTuple);
        if (s.abandoned || (idle && self->idleMayClose(s)))
            co_return;
        if (ec && !refusedByParser(ec))
            co_return;  // the client left or the socket failed: nobody to answer
        http::status refusal = http::status::bad_request;
        ReadOutcome read = ReadOutcome::ok;
        if (ec) {
            refusal = refusalFor(ec, parser, s.buffer);
            read = ReadOutcome::refused;
        } else if (auto r = refusalOfHead(parser)) {
            refusal = *r;
            read = ReadOutcome::refused;
        } else if (!parser.is_done()) {
            read = co_await readBody(s, parser, refusal);
        }
        switch (read) {
            case ReadOutcome::ok:
                break;
            case ReadOutcome::closed:
                co_return;
            case ReadOutcome::refused:
                self->count(RequestCounts::kUnrouted, static_cast<unsigned>(refusal));
                co_await refuse(s, refusal);
                co_return;
        }
        if (!co_await self->answer(s, parser.get()))
            co_return;
    }
}

// Answers the request; false when the connection ends with it.
Task<bool> ServerImpl::answer(Session& s, const Request& req) {
    s.state = Session::State::handling;
    Reply reply;
    bool keepAlive = keepsAlive(req);
    const RouteHandler* wait = nullptr;
    const std::size_t routed = route(reply, req, wait, keepAlive);
    if (wait != nullptr) {
        switch (co_await runHandler(s, reply, req, *wait)) {
            case HandlerEnd::done:
                break;
            case HandlerEnd::peerClosed:
                keepAlive = false;  // the reply is the connection's last
                break;
            case HandlerEnd::peerGone:
                count(routed, reply.res.result_int());
                co_return false;  // the reply is dropped, nothing logged
        }
    }
    count(routed, reply.res.result_int());
    // A reply written during a shutdown is the connection's last.
    keepAlive = keepAlive && !shuttingDown_;
    const bool withBody = req.method() != http::verb::head;
    if (auto ec = co_await writeReply(s, reply, keepAlive, req.version(), withBody)) {
        replyLost(reply, ec);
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
Task<void> ServerImpl::refuse(Session& s, http::status refusal) {
    Reply reply;
    replyText(reply,
              std::to_string(static_cast<unsigned>(refusal)) + " " +
                  std::string(http::obsolete_reason(refusal)),
              refusal);
    if (auto ec = co_await writeReply(s, reply, false, 11, true); !ec)
        co_await lingerClose(s);
    co_return;  // GCC 12 built this coroutine to trap when it flowed off its end
}

// Fills the reply for the request as far as routing decides it: redirects,
// refusals and instant handlers. Sets `wait` to the handler still to run
// when the route's handler waits; clears `keepAlive` when the reply must end
// the connection. Returns the route taken, or RequestCounts::kUnrouted.
std::size_t ServerImpl::route(Reply& w, const Request& req, const RouteHandler*& wait,
                              bool& keepAlive) {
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

// Reads the body of the request whose head `parser` holds, after an
// interim 100 Continue when the client waits for one. `refusal` is set when
// the request is refused.
Task<ReadOutcome> ServerImpl::readBody(Session& s, RequestParser& parser, http::status& refusal) {
    const Request& req = parser.get();
    if (req.version() >= 11 && req.count(http::field::expect) > 0) {
        s.state = Session::State::writing;
        auto [ec, n] = co_await asio::async_write(
            s.socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kTuple);
        if (ec)
            co_return ReadOutcome::closed;
    }
    s.state = Session::State::body;
    auto [ec, n] = co_await http::async_read(s.socket, s.buffer, parser, kTuple);
    if (!ec)
        co_return ReadOutcome::ok;
    if (s.abandoned || !refusedByParser(ec))
        co_return ReadOutcome::closed;
    refusal = refusalFor(ec, parser, s.buffer);
    co_return ReadOutcome::refused;
}

// Runs a waiting route handler on the request next to a watch on the
// client. If the client leaves first, the handler is cancelled and awaited
// (it refers to the request and reply), and the way the client left is
// returned.
Task<HandlerEnd> ServerImpl::runHandler(Session& s, Reply& w, const Request& req,
                                        const RouteHandler& h) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, failure, watchFailure, peer] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, h(w, req), asio::deferred),
            asio::co_spawn(ex, watchPeer(s), asio::deferred))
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
Task<PeerEvent> ServerImpl::watchPeer(Session& s) {
    // The handler may end while a read that took bytes is being resumed:
    // the next read would then throw instead of starting, and the reply
    // would be lost with the connection.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
            co_return PeerEvent::stopped;
        const std::size_t room = beast::read_size(s.buffer, 65536);
        if (room == 0)
            co_return PeerEvent::bufferFull;
        auto [ec, n] = co_await s.socket.async_read_some(s.buffer.prepare(room), kTuple);
        s.buffer.commit(n);
        if (ec == asio::error::operation_aborted)
            co_return PeerEvent::stopped;
        if (ec)
            co_return ec == asio::error::eof ? PeerEvent::closed : PeerEvent::failed;
    }
}

// Writes the reply: its head (see replyHead) and, unless `withBody` is false
// or the status has none, its body, gathered into one write where the socket
// takes it all.
//
// The head is written by hand into one buffer and the write is tried at once
// on the non-blocking socket, which takes a small reply whole; what it did
// not take is written as it drains. This is for bench/run's GET /status CPU
// per request against nginx: it costs about 7,100 instructions per request
// (callgrind) where Beast's serializer, the fields it needs and an
// asynchronous write cost 12,800.
Task<boost::system::error_code> ServerImpl::writeReply(Session& s, const Reply& w, bool keepAlive,
                                                       unsigned requestVersion, bool withBody) {
    s.state = Session::State::writing;
    const std::string head = replyHead(w, keepAlive, requestVersion);
    const std::string_view body =
        withBody && !bodyless(w.res.result_int()) ? std::string_view(w.res.body()) : "";
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
        std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)});
    std::size_t left = head.size() + body.size();
    boost::system::error_code ec;
    std::size_t n = s.socket.write_some(rest, ec);
    if (ec == asio::error::would_block)
        ec = {};
    for (;;) {
        rest.consume(n);
        left -= n;
        if (ec || left == 0)
            co_return ec;
        if (s.abandoned)
            co_return asio::error::operation_aborted;
        std::tie(ec, n) = co_await s.socket.async_write_some(rest, kTuple);
    }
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
        for (std::size_t total = 0; total < kLingerBytes;) {
            auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(sink), kTuple);
            total += n;
            if (rec)
                co_return;
        }
    };
    asio::steady_timer timer(s.socket.get_executor());
    timer.expires_after(kLingerTime);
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
        wake_.expires_after(kShutdownSweepInterval);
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

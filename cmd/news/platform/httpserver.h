// A small HTTP/1.x server for a local API: a loopback listener, one coroutine
// per connection serving its requests one after another, method-and-path
// routing and a graceful shutdown.
//
// Promises: every request gets exactly one reply, written whole in one write
// (status line, headers with Date and Content-Length, body; for HEAD the
// headers only, with the length the body would have had). Pipelined requests
// are answered in order. Hostile input is bounded (see Server) and refused
// with a plain-text reply, after which the connection is closed.
//
// Route handlers. One that waits on something is a coroutine; one that never
// waits is a plain function:
//
//     boost::asio::awaitable<void> handleX(Reply& w, const Request& r);
//     void handleY(Reply& w, const Request& r);
//
// A handler fills `w` and returns; it writes nothing to the socket itself.
//
// Cancellation: while a coroutine handler runs, its connection watches the
// socket. If the client goes away (end of stream or a socket error) before the
// handler has returned, the handler is cancelled through Asio's per-operation
// cancellation: the operation it is waiting on completes with
// operation_aborted (or its cancellation state shows the cancellation). A
// client that only closed its sending side still gets the reply; one whose
// connection failed does not, and nothing is logged. Bytes that a client
// pipelines while a handler runs are kept (up to a bound) and served
// afterwards, in order. A plain-function handler has nothing to cancel. A
// graceful shutdown never cancels a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/limits.h"

namespace news {

namespace http = boost::beast::http;

// The body of a request as the server keeps it: nothing. No route reads a
// request body, so its bytes are dropped as they arrive (still counted
// against the body limit), and nothing is ever sized by the length a client
// announces.
struct DiscardedBody {
    struct value_type {};

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }
    };
};

using Request = http::request<DiscardedBody>;

// The reply under way. A handler fills it; its connection writes it whole
// once the handler returns.
struct Reply {
    http::response<http::string_body> res;
    // A failed write of this reply is reported through ServerEvents::replyLost.
    bool logWriteFailure = false;
};

// A plain-text reply: `message` plus a newline with status `code`, as
// text/plain with nosniff; any Content-Length set before is dropped.
void replyText(Reply& w, std::string_view message, http::status code);

// A route handler that waits: fills the reply for the request.
using RouteHandler = std::function<boost::asio::awaitable<void>(Reply&, const Request&)>;
// A route handler that never waits: it fills the reply before it returns.
using InstantHandler = std::function<void(Reply&, const Request&)>;

// What the router decided for one request line.
struct RouteDecision {
    enum class Kind {
        handle,            // run routes[route]
        redirect,          // 301 to `location`
        methodNotAllowed,  // 405 with Allow: `allow`
        notFound,          // 404
        badRequest,        // the target cannot be read (a broken %-escape)
    };
    Kind kind = Kind::notFound;
    std::size_t route = 0;
    std::string location;
    std::string allow;
};

// The path in clean form: a leading slash added, runs of slashes collapsed,
// "." segments dropped, ".." dropped with the segment before it (never above
// the root); a trailing slash stays.
std::string cleanURLPath(std::string_view path);

// Method-and-path routing, private to one server and filled before serving.
// Patterns are "METHOD /path"; a GET pattern also matches HEAD. Matching is
// exact and case-sensitive on the %-decoded path of the request target; the
// host a request names plays no part.
class Router {
  public:
    // A handler that waits; it is cancelled when the client leaves.
    void add(std::string_view pattern, RouteHandler handler);
    // A handler that never waits, so has nothing to cancel.
    void addInstant(std::string_view pattern, InstantHandler handler);
    RouteDecision decide(std::string_view method, std::string_view target) const;
    std::size_t size() const { return routes_.size(); }
    // The path of a route, as its pattern gave it.
    const std::string& path(std::size_t route) const { return routes_[route].path; }
    // A route has one of the two: the instant handler when it was added so.
    const RouteHandler& handler(std::size_t route) const { return routes_[route].handler; }
    const InstantHandler& instant(std::size_t route) const { return routes_[route].instant; }

  private:
    struct Route {
        std::string method;
        std::string path;
        RouteHandler handler;
        InstantHandler instant;
    };
    std::vector<Route> routes_;
};

// Replies by route and status code, counted on the server's loop as each
// reply is settled (plain counters: the loop is one thread, and whoever reads
// them, such as a route's handler, runs there too). A request no route took
// (not found, redirected, refused before routing) counts under kUnrouted.
class RequestCounts {
  public:
    static constexpr std::size_t kUnrouted = static_cast<std::size_t>(-1);
    struct Row {
        std::size_t route;
        unsigned code;
        std::uint64_t count;
    };

    void add(std::size_t route, unsigned code) {
        for (Row& r : rows_) {
            if (r.route == route && r.code == code) {
                ++r.count;
                return;
            }
        }
        rows_.push_back(Row{route, code, 1});
    }
    // One row per route and code seen, in the order first seen.
    const std::vector<Row>& rows() const { return rows_; }

  private:
    std::vector<Row> rows_;
};

// What the server reports about itself; each may be left empty.
struct ServerEvents {
    // Accepting failed for good (`what` says how); the server accepts no more.
    std::function<void(std::string_view what)> servingLost;
    // A reply with logWriteFailure set could not be written (`what` says why).
    std::function<void(std::string_view what)> replyLost;
    // Where every reply is counted; it outlives the server.
    RequestCounts* counts = nullptr;
};

// The running server. Its owner keeps it for the graceful shutdown only.
//
// Limits (each refusal closes the connection after its reply): request line
// and headers at most 8 KiB and 100 header fields (431), a body at most 1 MiB
// (413), a transfer coding other than chunked (501), anything unreadable
// (400), an HTTP version other than 1.0 or 1.1 (505). A head that two
// readers could take differently is unreadable too: no Host, or two, in
// HTTP/1.1 (or two in 1.0), a Host that names no host, chunked other than as
// the one coding, any transfer coding in HTTP/1.0. An expectation other than
// 100-continue is refused with 417. A body is never kept (see
// DiscardedBody). There is no time limit on reading, handling, writing or
// idling, except during a graceful shutdown.
//
// The connection stays open after a reply unless a Connection field of the
// request says close (any of them, anywhere in its list) or, in HTTP/1.0,
// none asks for keep-alive.
//
// The graceful shutdown ends every connection within a bound. The state a
// connection is in when the shutdown begins (or reaches during it) and what
// ends it there:
//
//   idle: served before, waiting for its next request with nothing of it
//     received. Closed at once.
//   young and silent: accepted less than kFirstRequestGrace ago, nothing
//     received. It may still send its first request; closed once
//     kFirstRequestGrace has passed since the accept.
//   young with part of a request: as young and silent. The request counts as
//     delivered only when its headers are complete; until then the bound
//     stays kFirstRequestGrace after the accept, however the bytes trickle.
//   old with part of a request: a first request whose headers are still
//     incomplete kFirstRequestGrace after the accept, or a kept connection
//     part-way through its next request. Counts as idle: closed at once.
//   a request being read (headers complete, body arriving): closed when it
//     has not finished kShutdownStallLimit after the shutdown began (or
//     after the headers completed, if later).
//   a handler running: never cancelled; it ends by its own bound (a feed
//     fetch has its overall time limit). Its reply is then written.
//   a reply being written, to a client that reads slowly or not at all:
//     abandoned when it has not finished kShutdownStallLimit after the
//     shutdown began (or after the write began, if later). Closing then
//     lingers for at most 1 s.
//
// Bytes that move never extend a bound: each runs from the start of its
// state, not from the last progress. The shutdown looks at its connections
// every 250 ms, so a bound may be passed by that much.
class Server {
  public:
    virtual ~Server() = default;

    // Graceful shutdown: stops accepting at once, closes idle connections at
    // once (one that has not delivered a request counts as idle once it was
    // accepted more than 5 s ago), lets requests in progress finish and be
    // answered within the bounds above, and returns when no connection is
    // left. Returns the error of closing the listener, if any. Call once.
    virtual boost::asio::awaitable<Error> shutdown() = 0;
};

// Listens on 127.0.0.1:port (and nowhere else) and serves `router` on `io`
// in the background; the socket listens when this returns. Errors: the
// failed step and the socket's reason ("bind 127.0.0.1:8081: Address already
// in use"), or "invalid port N" outside 1..65535.
Result<std::shared_ptr<Server>> listenAndServe(boost::asio::io_context& io, std::int64_t port,
                                               Router router, ServerEvents events);

}  // namespace news

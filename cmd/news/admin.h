// The admin server: HTTP/1.x on 127.0.0.1 at the admin port, its router and
// the two reply forms every route uses (writeJSON, writeError).
//
// Route handlers are members of adminServer. One that waits on something is a
// coroutine; one that never waits is a plain function, which the server runs
// in place, often without starting a task for the request at all:
//
//     boost::asio::awaitable<void> handleX(Reply& w, const Request& r);
//     void handleY(Reply& w, const Request& r);
//
// A handler fills `w` and returns; it writes nothing to the socket itself. The
// connection's task then writes the reply whole, in one write (for HEAD the
// status and headers only, with the Content-Length the body would have had).
//
// Cancellation: while a handler runs, its connection's task watches the
// socket. If the client goes away (end of stream or a socket error) before the
// handler has returned, the handler is cancelled through Asio's per-operation
// cancellation: the operation it is waiting on completes with
// operation_aborted (or its cancellation state shows the cancellation), its
// reply is discarded, the connection is closed and nothing is logged. Bytes
// that a client pipelines while a handler runs are kept (up to a bound) and
// served afterwards, in order. A graceful shutdown never cancels a handler.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "error.h"

namespace news {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;

// The reply under way. A handler fills it; the connection's task writes it
// whole once the handler returns (headers only for HEAD).
struct Reply {
    http::response<http::string_body> res;
    // Set by writeJSON: a failed write of this reply is logged.
    bool logWriteFailure = false;
};

// Appends `s` as a JSON string literal with the admin API's escaping:
// \" \\ \b \f \n \r \t; other bytes below 0x20 as \u00xx; < > & as \u003c
// \u003e \u0026; U+2028 and U+2029 escaped; each byte that does not begin a
// valid UTF-8 sequence as \ufffd; everything else (DEL included) as is.
void appendJSONString(std::string& out, std::string_view s);
// The number of bytes appendJSONString(out, s) appends, quotes included: a
// large reply is sized exactly once instead of regrowing.
std::size_t jsonStringSize(std::string_view s);

// Compact JSON encodings for writeJSON. A record type gets its own
// appendJSON(std::string&, const Record&) next to its definition, writing its
// fields in order with appendJSONString for keys and texts.
inline void appendJSON(std::string& out, std::string_view s) {
    appendJSONString(out, s);
}
inline void appendJSON(std::string& out, const std::string& s) {
    appendJSONString(out, s);
}
inline void appendJSON(std::string& out, const char* s) {
    appendJSONString(out, s);
}
void appendJSON(std::string& out, bool b);
void appendJSON(std::string& out, std::int64_t n);
template <std::integral T>
requires(!std::same_as<T, bool>) void appendJSON(std::string& out, T n) {
    appendJSON(out, static_cast<std::int64_t>(n));
}

// A list is an array; an empty list is [] (never null).
template <class T>
void appendJSON(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        appendJSON(out, list[i]);
    }
    out.push_back(']');
}

namespace detail {
// Puts an encoded JSON body (newline included) into the reply.
void setJSONReply(Reply& w, std::string body);
// Logs "news: writeJSON: %v" for an encoding failure.
void logJSONFailure(std::string_view what);
}  // namespace detail

// JSON reply: 200, application/json, compact JSON of `v` plus a newline,
// written in one write. `v` is anything with an appendJSON overload. A failed
// encoding or write is logged as "news: writeJSON: %v"; no error reply follows.
template <class T>
void writeJSON(Reply& w, const T& v) {
    std::string body;
    try {
        appendJSON(body, v);
    } catch (const std::exception& e) {
        detail::logJSONFailure(e.what());
        return;
    }
    body.push_back('\n');
    detail::setJSONReply(w, std::move(body));
}

// Plain-text error reply: `message` plus a newline with status `code`, as
// text/plain with nosniff; any Content-Length set before is dropped.
void writeError(Reply& w, std::string_view message, http::status code);

class Server;
class Router;

// A route handler: fills the reply for the request (see the top of this file).
using RouteHandler = std::function<boost::asio::awaitable<void>(Reply&, const Request&)>;
// A route handler that never waits: it fills the reply before it returns.
using InstantHandler = std::function<void(Reply&, const Request&)>;

// The admin server's operations. It has no state: the route table lives in
// the running server object that serve() returns.
struct adminServer {
    // Listens on 127.0.0.1:port (and nowhere else) and starts serving on `io`
    // in the background. Errors: "admin listen: %w" with the socket's error.
    Result<std::shared_ptr<Server>> serve(boost::asio::io_context& io, std::int64_t port);

    // GET /status: 200, application/json, exactly {"ok":true} (no newline).
    void handleStatus(Reply& w, const Request& r);
    // GET /news: the news list (defined in news.cpp).
    boost::asio::awaitable<void> handleNews(Reply& w, const Request& r);
};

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
// exact and case-sensitive on the %-decoded path of the request target.
class Router {
  public:
    // A handler that waits runs next to a watch on the client and is
    // cancelled when the client leaves.
    void add(std::string_view pattern, RouteHandler handler);
    // A handler that never waits runs in place, without the watch: that
    // saves a read and a task per request.
    void addInstant(std::string_view pattern, InstantHandler handler);
    RouteDecision decide(std::string_view method, std::string_view target) const;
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

// The running server: what serve() returns. The entry keeps it for the
// graceful shutdown only.
//
// Limits (each refusal closes the connection after its reply): request line
// and headers at most 8 KiB and 100 header fields (431), a body at most 1 MiB
// (413), anything unreadable (400), an HTTP version other than 1.0 or 1.1
// (505). There is no time limit on reading, handling, writing or idling,
// except during a graceful shutdown: a connection whose unfinished request or
// reply makes no progress for kShutdownStallLimit is abandoned.
class Server {
  public:
    static constexpr std::size_t kHeaderLimit = 8 * 1024;
    static constexpr std::size_t kMaxHeaderFields = 100;
    static constexpr std::size_t kBodyLimit = 1024 * 1024;
    static constexpr std::chrono::seconds kFirstRequestGrace{5};
    static constexpr std::chrono::seconds kShutdownStallLimit{5};

    virtual ~Server() = default;

    // Graceful shutdown: stops accepting at once, closes idle connections at
    // once (one that has sent nothing counts as idle once it was accepted
    // more than 5 s ago), lets requests in progress finish and be answered,
    // and returns when no connection is left. Returns the error of closing
    // the listener, if any. Call once.
    virtual boost::asio::awaitable<Error> shutdown() = 0;

    // The address actually listened on ("127.0.0.1:port").
    virtual std::string address() const = 0;
};

// Serves `router` on 127.0.0.1:port as serve() does; serve() is this with the
// service's route table. Errors: "admin listen: %w".
Result<std::shared_ptr<Server>> serveRoutes(boost::asio::io_context& io, std::int64_t port,
                                            Router router);

// Tells the service manager `state` ("READY=1", "STOPPING=1") when it asked
// for notices (NOTIFY_SOCKET); does nothing otherwise.
void notifyServiceManager(const char* state);

}  // namespace news

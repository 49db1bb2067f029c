// The admin API: its routes (GET /status and GET /metrics here, GET /news in
// news.cpp), the
// two reply forms every route uses (writeJSON, writeError) and serve(), which
// puts them on the HTTP server (platform/httpserver.h) at 127.0.0.1 and the
// admin port.
//
// A new endpoint is a member handler of adminServer, registered in serve():
// a coroutine if it waits on something, a plain function if it never does.
// It fills the reply through writeJSON or writeError and logs nothing itself.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "metrics.h"
#include "platform/httpserver.h"
#include "platform/json.h"
#include "platform/workloop.h"

namespace news {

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

// The admin server's operations. Its state is the loop that GET /news runs
// on and the service's counters; the route table lives in the running server
// object that serve() returns.
struct adminServer {
    // Where each GET /news fetches, decodes and encodes, so that a feed's cost
    // never holds up the main loop. It outlives the server.
    WorkLoop& feeds;
    // What GET /metrics shows; the server counts its replies into it, GET
    // /news its fetches. It outlives the server.
    ServiceMetrics& metrics;

    // Listens on 127.0.0.1:port (and nowhere else) and starts serving on `io`
    // in the background. Errors: "admin listen: %w" with the socket's error.
    Result<std::shared_ptr<Server>> serve(boost::asio::io_context& io, std::int64_t port);

    // GET /status: 200, application/json, exactly {"ok":true} (no newline).
    void handleStatus(Reply& w, const Request& r);
    // GET /news: the news list (defined in news.cpp).
    boost::asio::awaitable<void> handleNews(Reply& w, const Request& r);
    // GET /metrics: the service's counters and the process's own figures in
    // the text format a metrics scraper reads.
    void handleMetrics(Reply& w, const Request& r);
};

// Serves `router` on 127.0.0.1:port as serve() does, with the admin API's
// log lines, counting replies into `counts` when given; serve() is this with
// the service's route table. Errors: "admin listen: %w".
Result<std::shared_ptr<Server>> serveRoutes(boost::asio::io_context& io, std::int64_t port,
                                            Router router, RequestCounts* counts = nullptr);

}  // namespace news

// The admin API: the reply forms, the status endpoint and the route table.
// The serving itself is platform/httpserver's.

#include "admin.h"

#include <utility>

#include "base/log.h"

namespace news {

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
    replyText(w, message, code);
}

void adminServer::handleStatus(Reply& w, const Request&) {
    w.res.set(http::field::content_type, "application/json");
    w.res.body().assign(R"({"ok":true})");
}

void adminServer::handleMetrics(Reply& w, const Request&) {
    w.res.set(http::field::content_type, kExpositionContentType);
    w.res.body() = metricsText(metrics);
}

Result<std::shared_ptr<Server>> adminServer::serve(boost::asio::io_context& io, std::int64_t port) {
    // The handlers are bound to a copy of their own: the router must not
    // depend on the caller's object living on.
    auto api = std::make_shared<adminServer>(*this);
    Router router;
    router.addInstant("GET /status",
                      [api](Reply& w, const Request& r) { api->handleStatus(w, r); });
    router.add("GET /news", [api](Reply& w, const Request& r) { return api->handleNews(w, r); });
    // An operator's addition, after the two routes every client relies on.
    router.addInstant("GET /metrics",
                      [api](Reply& w, const Request& r) { api->handleMetrics(w, r); });
    metrics.routes.clear();
    for (std::size_t i = 0; i < router.size(); ++i)
        metrics.routes.push_back(router.path(i));
    return serveRoutes(io, port, std::move(router), &metrics.requests);
}

Result<std::shared_ptr<Server>> serveRoutes(boost::asio::io_context& io, std::int64_t port,
                                            Router router, RequestCounts* counts) {
    ServerEvents events;
    events.counts = counts;
    events.servingLost = [](std::string_view what) { logf("news: admin server: {}", what); };
    events.replyLost = [](std::string_view what) { detail::logJSONFailure(what); };
    auto srv = listenAndServe(io, port, std::move(router), std::move(events));
    if (!srv)
        return Error::wrap("admin listen: ", srv.error());
    return srv;
}

}  // namespace news

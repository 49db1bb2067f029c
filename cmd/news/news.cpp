// The news endpoint, GET /news. Until the feed fetch is in place it answers
// 502 so that the route exists and behaves like a failed fetch.
#include "admin.h"

namespace news {

boost::asio::awaitable<void> adminServer::handleNews(Reply& w, const Request&) {
    writeError(w, "news feed not available", http::status::bad_gateway);
    co_return;
}

}  // namespace news

// The news feed's HTTP client: one GET through libcurl, driven from the
// io_context through curl's multi socket interface, so a fetch never blocks
// the loop. One multi handle per io_context (created on first use) lets
// connections and TLS sessions to the feed be reused between requests; each
// fetch gets its own easy handle, limits and records.
//
// Rules of a fetch: GET, no headers of our own, 5 seconds in all (connect,
// TLS, redirects, body), at most 9 redirects (301, 302, 303, 307, 308 with a
// Location) to http or https, peer and host verified against the system's
// roots or those named by SSL_CERT_FILE / SSL_CERT_DIR, proxies from the
// standard environment variables, no cookies. The body is handed to a sink
// as it arrives; the sink may say it has had enough.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/limits.h"

namespace news {

// What a body sink wants after a piece of the body.
enum class Take {
    more,    // keep reading
    enough,  // all that is needed has arrived: stop reading, this is success
    stop,    // the body is unusable: stop reading
};
using BodySink = std::function<Take(std::string_view)>;

struct FetchResult {
    enum class End {
        body,         // status 200; the body went to the sink until its end or until it stopped
        status,       // the final status was not 200; text is e.g. "404 Not Found"
        failed,       // the fetch failed; text is `Get "<url>": <cause>`
        unreadable,   // status 200, then reading the body failed; text is the cause
        unbuildable,  // the request could not be built; text says why
        cancelled,    // the caller's cancellation stopped the fetch; text is the URL last asked for
    };
    End end = End::failed;
    std::string text;
};

struct FetchOptions {
    std::chrono::milliseconds timeout = kFetchTimeout;
    int maxRequests = kFetchMaxRequests;  // a redirect answer to this request fails the fetch
};

// Fetches `url`, handing the body of a 200 answer to `sink`. Bound to the
// calling coroutine's cancellation: a cancelled fetch is abandoned at once.
boost::asio::awaitable<FetchResult> fetch(std::string url, BodySink sink,
                                          FetchOptions options = {});

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view reasonPhrase(long code);

}  // namespace news

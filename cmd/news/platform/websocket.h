// A WebSocket client (RFC 6455) for a long-lived link to a server: the dial
// (proxy from the environment, TLS for wss, the upgrade) and the reading of
// messages. It is small and our own because its replies are fixed: every
// frame it sends is masked; a ping gets a pong with the same data; a close
// frame is answered with the same code and no reason (an empty close for an
// empty one); a frame that breaks the protocol gets a close 1002 with a short
// reason naming the fault; each of these replies is written within one
// second. Of its own accord it sends nothing: no ping, no close, no data. It
// ends a connection by closing the TCP connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/limits.h"
#include "base/shutdown.h"

namespace news {

// Extra lines of the upgrade request, name and value, in order.
using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

struct DialResult {
    Error err;
    int status = 0;  // the HTTP status of the upgrade answer, when there was one
};

class WebSocket {
  public:
    explicit WebSocket(const boost::asio::any_io_executor& ex);
    ~WebSocket();  // closes the connection
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Opens the connection to `url` (ws or wss, nothing else; checked before
    // anything is opened) with `headers` in the upgrade request, through the
    // proxy that HTTP_PROXY / HTTPS_PROXY / NO_PROXY name. Fails after
    // `limit`, or at once with "canceled by shutdown" when `ctx` fires. The
    // result's status is the upgrade answer's when there was one.
    boost::asio::awaitable<DialResult> dial(Shutdown& ctx, const std::string& url,
                                            const UpgradeHeaders& headers,
                                            std::chrono::steady_clock::duration limit);

    // Reads the next data message (text or binary, fragments joined),
    // answering control frames on the way. With `keep` the message is
    // collected there, up to `limit` bytes (a bigger one is closed with 1009
    // and fails); without, it is dropped as it streams in. Fails on a close
    // frame, a protocol fault, the end of the stream or a network error.
    boost::asio::awaitable<Error> read(std::string* keep, std::size_t limit);

    // The same within `timeLimit`: past it the connection is closed and the
    // read fails with "i/o timeout".
    boost::asio::awaitable<Error> readWithin(std::chrono::steady_clock::duration timeLimit,
                                             std::string* keep, std::size_t limit);

    // Closes the TCP connection (no close frame, no TLS goodbye); a blocked
    // read fails at once. Harmless when repeated; callable between the steps
    // of a read on the same io_context.
    void close();

    class Link;

  private:
    std::unique_ptr<Link> link_;
};

}  // namespace news

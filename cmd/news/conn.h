// The hub link: one WebSocket connection to the hub at a time (connect), and
// the loop that keeps one open for the life of the process (reconnectLoop).
// Both run as coroutines on the service's one io_context.
//
// The WebSocket client is this unit's own small RFC 6455 client, because the
// hub link's exact replies are fixed: every frame it sends is masked; a ping
// gets a pong with the same data; a close frame is answered with the same
// code and no reason (an empty close for an empty one); a frame that breaks
// the protocol gets a close 1002 with a short reason naming the fault; each
// of these replies is written within one second. Of its own accord it sends
// nothing: no ping, no close, no data. It ends a connection by closing the
// TCP connection.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "error.h"
#include "shutdown.h"

namespace news {

// The first message (the acknowledgement) is held whole to be decoded, up to
// this size; a bigger one fails the handshake with a close 1009. Messages
// after it are read and dropped as they stream in, so they have no limit.
inline constexpr std::size_t kAckMessageLimit = 1 << 20;

// Limits of one connection.
inline constexpr std::chrono::seconds kDialLimit{45};
inline constexpr std::chrono::seconds kAckLimit{5};
inline constexpr std::chrono::seconds kControlReplyLimit{1};

// An attempt that lasted longer than this resets the back-off to its base.
inline constexpr std::chrono::seconds kBackoffResetAfter{10};

// TCP keep-alive of the hub connection: an acknowledged connection has no
// read limit and sends no pings, so a hub that vanished without closing is
// found by the transport: first probe after 30 s idle, then every 10 s, given
// up after 3 unanswered probes (about 60 s in all).
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;

class conn {
  public:
    // One life of one hub connection: dial corvel_ws_url with the
    // ConnectHeaders of the configuration (45 s limit, abandoned when the
    // shutdown signal fires), demand a "control.ack" envelope as the first
    // message within 5 s, log "news: corvel: connected", then read and drop
    // messages until the connection fails or the shutdown signal fires.
    // Returns no error only in that last case. Errors: "dial: %w" (after the
    // refusal line for a 409 or 400 answer), "handshake: %w",
    // "expected control.ack, got type=%q", "read: %w".
    boost::asio::awaitable<Error> connect(Shutdown& ctx, const Config& cfg);

    // Calls connect again and again with jittered exponential back-off,
    // logging each failure, until the shutdown signal fires.
    boost::asio::awaitable<void> reconnectLoop(Shutdown& ctx, const Config& cfg);
};

// The back-off after `backoff`: doubled, capped at `maxMs`, at least 1 ms.
std::int64_t nextBackoff(std::int64_t backoff, std::int64_t maxMs);

// The actual wait for a back-off of at least 1 ms and a uniform r in [0, 1):
// the whole part of (0.2 r + 0.9) times the back-off, never outside the whole
// parts of 0.9 and 1.1 times it, up to the largest 64-bit back-off.
std::int64_t jitteredWait(std::int64_t backoff, double r);

}  // namespace news

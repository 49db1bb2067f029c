// The hub link: one WebSocket connection to the hub at a time (connect), and
// the loop that keeps one open for the life of the process (reconnectLoop).
// Both run as coroutines on the service's one io_context; the WebSocket
// client itself is platform/websocket.h.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/limits.h"
#include "base/shutdown.h"
#include "config.h"
#include "metrics.h"

namespace news {

// An attempt that lasted longer than this resets the back-off to its base.
inline constexpr std::chrono::seconds kBackoffResetAfter{10};

class conn {
  public:
    // The link's counters, kept up to date as attempts start, fail, are
    // acknowledged and pause. It outlives the link.
    HubStats& stats;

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

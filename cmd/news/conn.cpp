#include "conn.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "platform/websocket.h"
#include "wire.h"

namespace news {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The header set as the upgrade request's extra lines.
UpgradeHeaders upgradeHeaders(const HeaderSet& set) {
    UpgradeHeaders lines;
    for (const auto& [name, values] : set.entries()) {
        for (const auto& v : values)
            lines.emplace_back(name, v);
    }
    return lines;
}

// After the acknowledgement: read and drop until the connection fails.
asio::awaitable<Error> drain(WebSocket& ws) {
    for (;;) {
        if (Error e = co_await ws.read(nullptr, 0))
            co_return e;
    }
}

// The watcher: on the shutdown signal, closes the connection, which ends the
// blocked read at once. Ends with its connection otherwise.
asio::awaitable<void> watch(Shutdown& ctx, WebSocket& ws) {
    co_await ctx.wait();
    if (ctx.fired())
        ws.close();
}

}  // namespace

asio::awaitable<Error> conn::connect(Shutdown& ctx, const Config& cfg) {
    ++stats.attempts;
    const HeaderSet headers = ConnectHeaders(cfg.CorvelAPIKey, cfg.Name, "");
    WebSocket ws(co_await asio::this_coro::executor);  // closed on every way out

    DialResult d = co_await ws.dial(ctx, cfg.CorvelWSURL, upgradeHeaders(headers), kDialLimit);
    if (d.err) {
        const bool refused = d.status == 409 || d.status == 400;
        stats.failed(refused ? HubFailure::refused : HubFailure::dial);
        if (refused) {
            logf(
                "news: corvel: REJECTED ({}): dial refused for service {} \u2014 check for a "
                "duplicate process or a misconfigured name; will keep retrying",
                d.status, quote(cfg.Name));
        }
        co_return Error::wrap("dial: ", d.err);
    }

    {
        // The acknowledgement, up to its limit, is let go before the long
        // read that follows: it would otherwise stay held for the whole life
        // of the connection.
        std::string first;
        if (Error e = co_await ws.readWithin(kAckLimit, &first, kAckMessageLimit)) {
            stats.failed(HubFailure::handshake);
            co_return Error::wrap("handshake: ", e);
        }
        auto envelope = decodeEnvelope(first);
        if (!envelope || envelope->Type != "control.ack") {
            stats.failed(HubFailure::notAck);
            co_return Error(fmt::format("expected control.ack, got type={}",
                                        quote(envelope ? envelope->Type : std::string())));
        }
    }
    logLine("news: corvel: connected");

    stats.upSince =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto ended = co_await (drain(ws) || watch(ctx, ws));
    stats.upSince = 0;
    if (ctx.fired())
        co_return Error{};
    stats.failed(HubFailure::read);
    if (ended.index() == 0)
        co_return Error::wrap("read: ", std::get<0>(ended));
    co_return Error("read: connection closed");
}

std::int64_t nextBackoff(std::int64_t backoff, std::int64_t maxMs) {
    std::int64_t next = backoff > std::numeric_limits<std::int64_t>::max() / 2
                            ? maxMs
                            : std::min(backoff * 2, maxMs);
    return std::max<std::int64_t>(next, 1);
}

std::int64_t jitteredWait(std::int64_t backoff, double r) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const double wait = (0.2 * r + 0.9) * static_cast<double>(backoff);
    // 2^63 and above do not fit: converting them would be undefined (and
    // gives a negative count on x86-64, an immediate retry).
    const std::int64_t drawn = wait >= 0x1p63 ? kMax : static_cast<std::int64_t>(wait);
    // Above 2^53 the double rounds the back-off itself; the wait still stays
    // within the whole parts of 0.9 and 1.1 times the back-off, counted
    // exactly in integers (the upper one saturating).
    const std::int64_t least = backoff / 10 * 9 + backoff % 10 * 9 / 10;
    const std::int64_t most = backoff > kMax - backoff / 10 ? kMax : backoff + backoff / 10;
    return std::clamp(drawn, least, most);
}

namespace {

// Waits `ms` milliseconds, or less when the shutdown signal fires first. A
// timer holds at most about 292 years in nanoseconds, so a longer wait is
// made of day-long pieces.
asio::awaitable<void> pause(Shutdown& ctx, std::int64_t ms) {
    constexpr std::int64_t kPieceMs = 24 * 60 * 60 * 1000;
    auto executor = co_await asio::this_coro::executor;
    while (ms > 0 && !ctx.fired()) {
        const std::int64_t piece = std::min(ms, kPieceMs);
        asio::steady_timer timer(executor, std::chrono::milliseconds(piece));
        // Ended by the timer or by the signal: the loop condition tells.
        co_await (timer.async_wait(kNoThrow) || ctx.wait());
        ms -= piece;
    }
}

}  // namespace

asio::awaitable<void> conn::reconnectLoop(Shutdown& ctx, const Config& cfg) {
    // A back-off below 1 ms would let attempts follow each other without
    // pause; the floor keeps the loop paced whatever the configuration says.
    const std::int64_t base = std::max<std::int64_t>(cfg.ReconnectBaseMs, 1);
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double kBelowOne = std::nextafter(1.0, 0.0);  // r < 1 even if rounding says 1
    std::int64_t backoff = base;

    while (!ctx.fired()) {
        const auto started = std::chrono::steady_clock::now();
        Error err = co_await connect(ctx, cfg);
        if (ctx.fired())
            co_return;
        if (std::chrono::steady_clock::now() - started > kBackoffResetAfter)
            backoff = base;
        logf("news: corvel: {} \u2014 reconnecting in {}ms", err.message(), backoff);

        const std::int64_t wait = jitteredWait(backoff, std::min(uniform(rng), kBelowOne));
        stats.backoff = static_cast<double>(wait) / 1000;
        co_await pause(ctx, wait);
        stats.backoff = 0;
        if (ctx.fired())
            co_return;
        backoff = nextBackoff(backoff, cfg.ReconnectMaxMs);
    }
}

}  // namespace news
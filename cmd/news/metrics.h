// What the service counts about itself, and the text GET /metrics answers
// with. Everything here is touched on the main loop only (the hub link, the
// admin server and the end of each GET /news run there), so the counters are
// plain numbers and no request takes a lock; the text is made only when
// scraped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exposition.h"
#include "platform/httpserver.h"

namespace news {

// How one hub connection attempt failed.
enum class HubFailure : std::uint8_t {
    dial,       // the connection or the upgrade failed
    refused,    // the hub answered the upgrade with 409 or 400
    handshake,  // no acknowledgement within its limit, or the link broke first
    notAck,     // the first message was not an acknowledgement
    read,       // the acknowledged link failed
};
inline constexpr std::array<std::string_view, 5> kHubFailureNames = {"dial", "refused", "handshake",
                                                                     "not_ack", "read"};

// The hub link, kept by its reconnect loop.
struct HubStats {
    std::uint64_t attempts = 0;
    std::array<std::uint64_t, kHubFailureNames.size()> failures{};
    // When the current link was acknowledged (seconds since the epoch);
    // zero while there is none.
    double upSince = 0;
    // The back-off pause under way, in seconds; zero when not pausing.
    double backoff = 0;

    void failed(HubFailure f) { ++failures[static_cast<std::size_t>(f)]; }
};

// Buckets of the fetch duration: a fetch has five seconds in all.
inline constexpr std::array<double, 10> kFetchSecondsBuckets = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                                0.25,  0.5,  1,     2.5,  5};

// How one GET /news fetch ended.
enum class FeedOutcome : std::uint8_t {
    ok,         // items answered
    badStatus,  // the feed answered with a status other than 200
    invalid,    // the document is not a readable feed
    error,      // the fetch itself failed: connection, TLS, time limit
    cancelled,  // the admin client left first
};
inline constexpr std::array<std::string_view, 5> kFeedOutcomeNames = {"ok", "bad_status", "invalid",
                                                                      "error", "cancelled"};

// GET /news, counted as each request's fetch ends, by language and outcome.
// The languages are the feed's, given by its owner, in the order they are
// shown.
struct FeedStats {
    explicit FeedStats(std::span<const std::string_view> langs)
        : langs(langs.begin(), langs.end()), fetches(langs.size()) {}

    std::vector<std::string_view> langs;
    std::vector<std::array<std::uint64_t, kFeedOutcomeNames.size()>> fetches;
    Histogram duration{kFetchSecondsBuckets};
    std::uint64_t items = 0;

    void fetched(std::string_view lang, FeedOutcome outcome, std::chrono::duration<double> took,
                 std::size_t itemCount);
};

// Everything GET /metrics shows beside the process's own figures.
struct ServiceMetrics {
    explicit ServiceMetrics(std::span<const std::string_view> feedLangs) : feed(feedLangs) {}

    HubStats hub;
    FeedStats feed;
    RequestCounts requests;
    // The admin routes' paths, by route number.
    std::vector<std::string> routes;
    // The build's version, shown as a label of news_build_info.
    std::string version;
};

// The exposition text of `m` and of the process.
std::string metricsText(const ServiceMetrics& m);

}  // namespace news

/*
 * Fills a ServiceMetrics by hand, renders it with metricsText and looks for whole lines in the
 * result. One test sets counters, link state and feed results and checks the samples they lead to;
 * the other renders an untouched object to pin what shows before anything has happened. Lines are
 * searched for one by one, so their order and the help texts are left open.
 */
#include "metrics.h"
#include "news.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace news {
namespace {

// The newlines on both sides force a whole-line match, so a wanted "... 4" is not satisfied by
// "... 40". The very first line of the text has no newline before it and cannot be found this way.
bool hasLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, CountersAsCounted) {
    ServiceMetrics m(newsFeedLangs);
    m.version = "9.8.7";
    m.routes = {"/status", "/news", "/status"};  // two routes may share a path
    // The first argument is an index into m.routes. Indexes 0 and 2 both name "/status", so their
    // counts must come out as one sample of 2 + 1 = 3; two samples with the same labels would be a
    // duplicate series.
    m.requests.add(0, 200);
    m.requests.add(0, 200);
    m.requests.add(2, 200);
    m.requests.add(1, 502);
    m.requests.add(RequestCounts::kUnrouted, 404);
    m.requests.add(RequestCounts::kUnrouted, 431);
    m.hub.attempts = 4;
    m.hub.failed(HubFailure::refused);
    m.hub.failed(HubFailure::notAck);
    m.hub.failed(HubFailure::notAck);
    m.hub.upSince = 1797555963.5;
    m.hub.backoff = 0.25;
    using std::chrono::milliseconds;
    // Of 30 ms, 3 ms and 6000 ms, one is within 0.005 s, two within 0.05 s and still two within 5
    // s; the third shows only in +Inf. The items add up to 12 + 8 + 0 = 20.
    m.feed.fetched("ja", FeedOutcome::ok, milliseconds(30), 12);
    m.feed.fetched("ja", FeedOutcome::ok, milliseconds(3), 8);
    m.feed.fetched("zh-TW", FeedOutcome::cancelled, milliseconds(6000), 0);

    const std::string text = metricsText(m);
    for (const char* line : {
             "news_hub_link_up 1",
             "news_hub_link_start_time_seconds 1797555963.5",
             "news_hub_attempts_total 4",
             "news_hub_failures_total{stage=\"dial\"} 0",
             "news_hub_failures_total{stage=\"refused\"} 1",
             "news_hub_failures_total{stage=\"not_ack\"} 2",
             "news_hub_failures_total{stage=\"read\"} 0",
             "news_hub_backoff_seconds 0.25",
             "news_admin_requests_total{route=\"/status\",code=\"200\"} 3",
             "news_admin_requests_total{route=\"/news\",code=\"502\"} 1",
             "news_admin_requests_total{route=\"other\",code=\"404\"} 1",
             "news_admin_requests_total{route=\"other\",code=\"431\"} 1",
             "news_feed_fetches_total{lang=\"ja\",outcome=\"ok\"} 2",
             "news_feed_fetches_total{lang=\"zh-TW\",outcome=\"cancelled\"} 1",
             "news_feed_fetches_total{lang=\"en\",outcome=\"error\"} 0",
             "news_feed_fetch_duration_seconds_bucket{le=\"0.005\"} 1",
             "news_feed_fetch_duration_seconds_bucket{le=\"0.05\"} 2",
             "news_feed_fetch_duration_seconds_bucket{le=\"5\"} 2",
             "news_feed_fetch_duration_seconds_bucket{le=\"+Inf\"} 3",
             "news_feed_fetch_duration_seconds_count 3",
             "news_feed_items_total 20",
             "news_build_info{version=\"9.8.7\"} 1",
         }) {
        EXPECT_TRUE(hasLine(text, line)) << line;
    }
    // The values of these families differ from run to run, so only their TYPE lines are compared.
    for (const char* family :
         {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
          "process_open_fds gauge", "process_start_time_seconds gauge"}) {
        EXPECT_TRUE(hasLine(text, std::string("# TYPE ") + family)) << family;
    }
}

TEST(MetricsText, LinkDownShowsZero) {
    ServiceMetrics m(newsFeedLangs);
    const std::string text = metricsText(m);
    EXPECT_TRUE(hasLine(text, "news_hub_link_up 0"));
    EXPECT_TRUE(hasLine(text, "news_hub_link_start_time_seconds 0"));
    EXPECT_TRUE(hasLine(text, "news_hub_backoff_seconds 0"));
    // Request samples appear only once a request has been counted, unlike the feed and failure
    // samples, which are written at 0. The brace limits the search to samples with labels.
    EXPECT_EQ(text.find("news_admin_requests_total{"), std::string::npos);
}

}  // namespace
}  // namespace news

/*
 * Compares the text made by ExpositionWriter, byte for byte, with the Prometheus text format.
 * Separate tests cover family headers, label escaping, number formatting and histograms, each
 * starting from a fresh writer because text() returns everything written so far. Histogram only
 * collects observations; the writer turns them into cumulative buckets, a sum and a count.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "platform/exposition.h"

namespace news {
namespace {

// Help text has its newline and backslash escaped, since a raw newline would end the comment line.
// An empty label list writes no braces. The largest 64-bit count must keep all its digits, which a
// detour through double would lose.
TEST(Exposition, FamilyAndSamples) {
    ExpositionWriter w;
    w.family("x_requests_total", "counter", "Requests.\nSecond \\ line.");
    w.sample("x_requests_total", {}, std::uint64_t{3});
    w.sample("x_requests_total", {{"route", "/a"}, {"code", "200"}},
             std::uint64_t{18446744073709551615u});
    EXPECT_EQ(w.text(),
              "# HELP x_requests_total Requests.\\nSecond \\\\ line.\n"
              "# TYPE x_requests_total counter\n"
              "x_requests_total 3\n"
              "x_requests_total{route=\"/a\",code=\"200\"} 18446744073709551615\n");
}

// Label values need the quote escaped as well, because a bare one would close the value early.
TEST(Exposition, LabelValuesEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"caf\xc3\xa9 {x=1}", "caf\xc3\xa9 {x=1}"},  // UTF-8 and braces stay as they are
        {"", ""},
    };
    for (const auto& [value, escaped] : cases) {
        ExpositionWriter w;
        w.sample("m", {{"v", value}}, 1.0);
        EXPECT_EQ(w.text(), "m{v=\"" + escaped + "\"} 1\n") << value;
    }
}

// Whole numbers get no decimal point, and a timestamp in the billions keeps its fraction without
// switching to an exponent.
TEST(Exposition, Values) {
    const std::pair<double, std::string> cases[] = {
        {0, "0"},
        {1, "1"},
        {2.5, "2.5"},
        {0.005, "0.005"},
        {1797555963.18, "1797555963.18"},
        {-3, "-3"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(formatMetricValue(v), text);
}

TEST(Exposition, HistogramCumulativeWithInf) {
    static constexpr std::array<double, 3> kBounds = {0.1, 1, 5};
    Histogram h(kBounds);
    // On a bound counts into that bound's bucket (le is "at most").
    for (double v : {0.05, 0.1, 0.5, 1.0, 1.0, 4.0, 7.0})
        h.observe(v);
    // Two values are at most 0.1, three more at most 1, one more at most 5, and 7.0 exceeds every
    // bound: 2, 5, 6, 7. The sum is 0.05 + 0.1 + 0.5 + 1 + 1 + 4 + 7 = 13.65. The le label comes
    // after the caller's own.
    ExpositionWriter w;
    w.histogram("d_seconds", {{"k", "v"}}, h);
    EXPECT_EQ(w.text(),
              "d_seconds_bucket{k=\"v\",le=\"0.1\"} 2\n"
              "d_seconds_bucket{k=\"v\",le=\"1\"} 5\n"
              "d_seconds_bucket{k=\"v\",le=\"5\"} 6\n"
              "d_seconds_bucket{k=\"v\",le=\"+Inf\"} 7\n"
              "d_seconds_sum{k=\"v\"} 13.65\n"
              "d_seconds_count{k=\"v\"} 7\n");
}

// Buckets without observations are still written as 0, and with no caller labels the sum and count
// lines have no braces.
TEST(Exposition, EmptyHistogramHasEveryBucket) {
    static constexpr std::array<double, 2> kBounds = {1, 2};
    Histogram h(kBounds);
    ExpositionWriter w;
    w.histogram("e", {}, h);
    EXPECT_EQ(w.text(),
              "e_bucket{le=\"1\"} 0\n"
              "e_bucket{le=\"2\"} 0\n"
              "e_bucket{le=\"+Inf\"} 0\n"
              "e_sum 0\n"
              "e_count 0\n");
}

}  // namespace
}  // namespace news

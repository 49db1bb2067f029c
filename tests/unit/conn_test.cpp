/*
 * Pins the arithmetic of two functions: nextBackoff doubles a wait up to a cap, and jitteredWait
 * spreads a wait by a fraction r from 0 up to just below 1. The expected waits follow b * (0.9 +
 * 0.2 r), cut to a whole number. The largest 64-bit values are tried as well, since plain doubling
 * or scaling would overflow on them.
 */
#include "conn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace news {
namespace {

TEST(Backoff, DoublesToTheCapNeverBelowOne) {
    EXPECT_EQ(nextBackoff(500, 30000), 1000);
    EXPECT_EQ(nextBackoff(16000, 30000), 30000);
    EXPECT_EQ(nextBackoff(30000, 30000), 30000);
    EXPECT_EQ(nextBackoff(90, 30), 30);
    EXPECT_EQ(nextBackoff(std::numeric_limits<std::int64_t>::max(), 7), 7);
    EXPECT_EQ(nextBackoff(1, 0), 1);
    EXPECT_EQ(nextBackoff(1, -5), 1);

    std::vector<std::int64_t> shown{500};
    while (shown.size() < 9)
        shown.push_back(nextBackoff(shown.back(), 30000));
    EXPECT_EQ(shown,
              (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(Backoff, JitterStaysWithinTenPercent) {
    EXPECT_EQ(jitteredWait(500, 0.0), 450);
    EXPECT_EQ(jitteredWait(500, 0.5), 500);
    EXPECT_EQ(jitteredWait(500, 0.9999999), 549);
    EXPECT_EQ(jitteredWait(1, 0.0), 0);
    EXPECT_EQ(jitteredWait(30000, 0.25), 28500);
}

TEST(Backoff, JitterHoldsUpToTheLargestBackoff) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const double kBelowOne = std::nextafter(1.0, 0.0);
    for (std::int64_t b : {kMax, kMax - 1, kMax / 10 * 9, std::int64_t{1} << 62,
                           (std::int64_t{1} << 53) + 1, std::int64_t{15}}) {
        // Dividing before multiplying keeps b * 9 from overflowing; for 15 this is 1 * 9 + 45 / 10
        // = 13.
        const std::int64_t least = b / 10 * 9 + b % 10 * 9 / 10;  // whole part of 0.9 b
        for (double r : {0.0, 0.5, 0.95, kBelowOne}) {
            const std::int64_t w = jitteredWait(b, r);
            EXPECT_GE(w, least) << b << " " << r;
            EXPECT_GE(w, b - b / 10 - 1) << b << " " << r;
            // For kMax and kMax - 1 the sum b + b / 10 would itself overflow, so they get only the
            // lower checks.
            if (b <= kMax / 11 * 10) {
                EXPECT_LE(w, b + b / 10) << b << " " << r;
            }
        }
    }
    EXPECT_EQ(jitteredWait(kMax, kBelowOne), kMax);
    EXPECT_EQ(jitteredWait(15, 0.0), 13);
}

}  // namespace
}  // namespace news

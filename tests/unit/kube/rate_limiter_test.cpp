#include <gtest/gtest.h>

#include "kube/rate_limiter.hpp"

namespace orvane {
namespace {

TEST(RateLimiterTest, BurstOfTenThenFivePerSecondPerGroup) {
    auto t = TokenBucket::Clock::time_point{};
    ApiGroupRateLimiter limiter([&] { return t; });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.reserve(""), TokenBucket::Clock::duration::zero()) << i;
    EXPECT_EQ(limiter.reserve(""), std::chrono::milliseconds(200));
    EXPECT_EQ(limiter.reserve(""), std::chrono::milliseconds(400));  // queued behind the one before
    EXPECT_EQ(limiter.reserve("networking.k8s.io"), TokenBucket::Clock::duration::zero());  // its own bucket
    t += std::chrono::seconds(10);  // refills, but never beyond the burst
    for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.reserve(""), TokenBucket::Clock::duration::zero()) << i;
    EXPECT_GT(limiter.reserve(""), TokenBucket::Clock::duration::zero());
}

}  // namespace
}  // namespace orvane

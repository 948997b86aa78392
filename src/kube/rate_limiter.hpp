#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvane {

// A token bucket: qps tokens a second, at most burst of them saved up. take() gives how long the
// caller must wait before its request may go (zero when a token is at hand) and books the token.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    TokenBucket(
        double qps, int burst, Now now = [] { return Clock::now(); });
    Clock::duration take();

private:
    double qps_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
    Now now_;
};

// One bucket per API group ("" for the core group), 5 requests a second with bursts of 10.
class ApiGroupRateLimiter {
public:
    static constexpr double QPS = 5.0;
    static constexpr int BURST = 10;

    explicit ApiGroupRateLimiter(TokenBucket::Now now = [] { return TokenBucket::Clock::now(); });
    // Waits, if needed, until a request to group may go.
    void wait(const std::string& group);
    // The wait wait() would sleep, with the token booked; for callers that sleep themselves.
    TokenBucket::Clock::duration reserve(const std::string& group);

private:
    std::mutex mutex_;
    std::map<std::string, TokenBucket> buckets_;
    TokenBucket::Now now_;
};

}  // namespace orvane

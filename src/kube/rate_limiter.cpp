/*
 * Paces requests per API group with token buckets. reserve() finds or lazily creates the group's
 * bucket under the mutex and books one token; wait() then sleeps the returned delay after the lock
 * is released, so a sleeping caller holds no lock.
 */
#include "kube/rate_limiter.hpp"

#include <algorithm>
#include <thread>

namespace orvane {

TokenBucket::TokenBucket(double qps, int burst, Now now)
    : qps_(qps), burst_(burst), tokens_(burst), last_(now()), now_(std::move(now)) {}

TokenBucket::Clock::duration TokenBucket::take() {
    auto t = now_();
    if (t > last_) {
        double elapsed = std::chrono::duration<double>(t - last_).count();
        tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
        last_ = t;
    }
    tokens_ -= 1.0;  // a negative balance is the debt of callers already waiting
    if (tokens_ >= 0.0) return Clock::duration::zero();
    // With qps 5 and burst 10, the eleventh call in one instant leaves -1 tokens and waits 0.2 s,
    // and the twelfth waits 0.4 s.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

ApiGroupRateLimiter::ApiGroupRateLimiter(TokenBucket::Now now) : now_(std::move(now)) {}

TokenBucket::Clock::duration ApiGroupRateLimiter::reserve(const std::string& group) {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(group);
    if (it == buckets_.end()) it = buckets_.emplace(group, TokenBucket(QPS, BURST, now_)).first;
    return it->second.take();
}

void ApiGroupRateLimiter::wait(const std::string& group) {
    auto d = reserve(group);
    if (d > TokenBucket::Clock::duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace orvane

/*
 * Tests waiting for a pod to run: the step chosen from a phase and the time waited, the whole wait
 * driven by scripted lookups and a fake clock, and the status line shown while waiting. The fake
 * clock moves only when the wait sleeps or a lookup adds time. This lets the five-minute bound and
 * the one-second spacing between lookups be checked without real waiting. Each lookup returns a
 * Pod whose names differ from the ones the wait is given, so a message shows which names it was
 * built from.
 */
#include <gtest/gtest.h>

#include "k8s/pod_wait.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only the exact phase "Running" ends the wait with success, at any elapsed time. "Failed" and
// "Succeeded" stop it. Any other phase polls while less than five minutes have passed: 4 min 59 s
// still polls, and 5 min times out.
TEST(PodWait, StepDecision) {
    struct Case {
        std::string phase;
        Clock::duration elapsed;
        PodWaitStep step;
    };
    const std::vector<Case> cases = {
        {"Running", 0s, PodWaitStep::Running},
        {"Running", 10min, PodWaitStep::Running},  // a running pod is never given up on
        {"Failed", 0s, PodWaitStep::Stopped},
        {"Succeeded", 0s, PodWaitStep::Stopped},
        {"Pending", 0s, PodWaitStep::Poll},
        {"", 1s, PodWaitStep::Poll},
        {"Unknown", 4min + 59s, PodWaitStep::Poll},
        {"running", 0s, PodWaitStep::Poll},  // the phase must match exactly
        {"Pending", 5min, PodWaitStep::TimedOut},
        {"", 6min, PodWaitStep::TimedOut},
    };
    for (const auto& c : cases) {
        // The phase and the tick count are streamed so that a failure names its case.
        EXPECT_EQ(podWaitStep(c.phase, c.elapsed), c.step) << c.phase << " " << c.elapsed.count();
    }
}

namespace {

// A clock that only moves when the wait sleeps (plus a little per lookup), recording each sleep.
struct FakeClock {
    Clock::time_point t{};
    std::vector<Clock::time_point> lookups;
    PodWaitClock clock() {
        // The sleep moves t forward to until only when until is later, so the time never goes
        // backwards. A wait that already overran gets no sleep.
        return PodWaitClock{[this] { return t; }, [this](Clock::time_point until) {
                                if (until > t) t = until;
                            }};
    }
};

// The names differ from the "ns" and "copy-pod" the wait is given. The running message carries the
// reply's names, while the errors carry the ones the wait was called with.
Pod podIn(const std::string& phase) {
    Pod p;
    p.metadata = ObjectMeta{"ns-from-reply", "pod-from-reply"};
    p.status.phase = phase;
    return p;
}

}  // namespace

// Each lookup adds 20 ms, so a wait that slept a flat second after each lookup would space them
// 1.02 s apart. Exact 1 s gaps show that it sleeps until one second after the previous lookup
// began.
TEST(PodWait, EndsAfterTheBoundWithOneLookupPerSecond) {
    orvane::testing::RecordingContext rc;
    FakeClock fc;
    int calls = 0;
    auto lookup = [&]() -> ApiResult<Pod> {
        fc.lookups.push_back(fc.t);
        fc.t += 20ms;  // each lookup takes a little time
        ++calls;
        return podIn("Pending");
    };
    EXPECT_FALSE(waitForPodRunning(rc.ctx, "ns", "copy-pod", lookup, fc.clock()));
    // lookups start one second apart, the last at or just after five minutes
    for (size_t i = 1; i < fc.lookups.size(); ++i) EXPECT_EQ(fc.lookups[i] - fc.lookups[i - 1], 1s);
    // The lookup at 300 s is the first to see five minutes elapsed, so it is the last; nothing is
    // printed while waiting.
    EXPECT_EQ(calls, 301);  // at 0 s, 1 s, ... 300 s
    EXPECT_TRUE(rc.messages.empty());
    ASSERT_EQ(rc.errors.size(), 1u);
    EXPECT_EQ(rc.errors[0], "Pod: ns copy-pod is not running after 5 minutes: phase \"Pending\"");
}

// Each case scripts the phases that successive lookups return. A stopped phase ends the wait even
// when a later lookup would have said Running, and a failed lookup ends it with the API error's
// message after "Failed to get Pod: ".
TEST(PodWait, OutcomesAndLines) {
    struct Case {
        std::vector<std::string> phases;  // "!" is a failed lookup
        bool ok;
        int lookups;
        std::vector<std::string> messages;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {{"Running"}, true, 1, {"Pod: ns-from-reply pod-from-reply is running"}, {}},
        {{"", "Pending", "Running"}, true, 3, {"Pod: ns-from-reply pod-from-reply is running"}, {}},
        {{"Pending", "Failed", "Running"}, false, 2, {}, {"Pod: ns copy-pod will not run: phase \"Failed\""}},
        {{"Succeeded"}, false, 1, {}, {"Pod: ns copy-pod will not run: phase \"Succeeded\""}},
        {{"Pending", "!"}, false, 2, {}, {"Failed to get Pod: pods \"copy-pod\" not found"}},
    };
    for (const auto& c : cases) {
        orvane::testing::RecordingContext rc;
        FakeClock fc;
        size_t i = 0;
        auto lookup = [&]() -> ApiResult<Pod> {
            // at() throws when the wait asks for more lookups than the script holds, which fails
            // the case instead of reading past it.
            const std::string& phase = c.phases.at(i++);
            if (phase == "!") return tl::unexpected(ApiError{"pods \"copy-pod\" not found", "NotFound", 404});
            return podIn(phase);
        };
        // The clock must end at (lookups - 1) seconds, so there is no sleep after the final
        // lookup: three lookups leave it at 2 s.
        EXPECT_EQ(waitForPodRunning(rc.ctx, "ns", "copy-pod", lookup, fc.clock()), c.ok);
        EXPECT_EQ(static_cast<int>(i), c.lookups);
        EXPECT_EQ(rc.messages, c.messages);
        EXPECT_EQ(rc.errors, c.errors);
        // at most one lookup per second
        EXPECT_EQ(fc.t - Clock::time_point{}, (c.lookups - 1) * Clock::duration(1s));
    }
}

// The reason is added in parentheses only when it is not empty, and an empty phase reads as not
// yet scheduled. The seconds are truncated, not rounded: 61.9 s shows as 61.
TEST(PodWait, StatusLineNamesPhaseWaitingReasonAndSecondsWaited) {
    struct Case {
        PodStatus status;
        Clock::duration elapsed;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"Pending", "ContainerCreating"}, 0s, "Pod: ns copy-pod is Pending (ContainerCreating), waited 0 s"},
        {{"Pending", "ImagePullBackOff"}, 61s + 900ms, "Pod: ns copy-pod is Pending (ImagePullBackOff), waited 61 s"},
        {{"Pending", ""}, 2s, "Pod: ns copy-pod is Pending, waited 2 s"},
        {{"", ""}, 1s, "Pod: ns copy-pod is not yet scheduled, waited 1 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(podWaitStatus("ns", "copy-pod", c.status, c.elapsed), c.text);
}

/*
 * Tests the wait for a copy pod to reach Running. It covers the pure step decision, the status
 * line, the detection of a container stuck on its image or set-up, and the whole polling loop.
 * waitForPodRunning is driven by a scripted lookup callback and a FakeClock whose time moves only
 * through the wait's sleeps and the lookups' own cost. That lets the tests count lookups and check
 * their spacing without real waiting. Outcome lines go to RecordingContext, split into messages
 * and errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "commands/k8s/pod_wait.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Running wins at any elapsed time, and Failed or Succeeded stop at once. Any other phase polls
// until five minutes have elapsed: 4 min 59 s still polls, 5 min times out.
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
        EXPECT_EQ(podWaitStep(c.phase, c.elapsed), c.step) << c.phase << " " << c.elapsed.count();
    }
}

namespace {

// A clock that only moves when the wait sleeps (plus a little per lookup), recording each sleep.
struct FakeClock {
    // Starts at the clock's epoch, so t minus a default time_point is the time waited.
    Clock::time_point t{};
    // Filled by the tests' lookup lambdas, not by the clock.
    std::vector<Clock::time_point> lookups;
    // now returns t. Sleep-until moves t forward only, never back, so a deadline already past
    // costs no time.
    PodWaitClock clock() {
        return PodWaitClock{[this] { return t; },
                            [this](Clock::time_point until) {
                                if (until > t) t = until;
                            }};
    }
};

// The reply's names differ from the "ns"/"copy-pod" the wait is given. Tests use this to show the
// running line takes the reply's names while every error line takes the requested ones.
Pod podIn(const std::string& phase) {
    Pod p;
    p.metadata = ObjectMeta{"ns-from-reply", "pod-from-reply"};
    p.status.phase = phase;
    return p;
}

}  // namespace

TEST(PodWait, EndsAfterTheBoundWithOneLookupPerSecond) {
    orvane::testing::RecordingContext rc;
    FakeClock fc;
    int calls = 0;
    auto lookup = [&]() -> ApiResult<Pod> {
        fc.lookups.push_back(fc.t);
        // Even with 20 ms spent per lookup, the gaps below stay exactly 1 s. The wait therefore
        // sleeps until one second after the previous lookup began, not for a fixed second after it
        // ends.
        fc.t += 20ms;  // each lookup takes a little time
        ++calls;
        return podIn("Pending");
    };
    EXPECT_FALSE(waitForPodRunning(rc.ctx, "ns", "copy-pod", lookup, fc.clock()));
    // lookups start one second apart, the last at or just after five minutes
    for (size_t i = 1; i < fc.lookups.size(); ++i) EXPECT_EQ(fc.lookups[i] - fc.lookups[i - 1], 1s);
    // The lookup at 300 s finds five minutes elapsed and ends the wait, so there are 301 lookups
    // counting the one at 0 s.
    EXPECT_EQ(calls, 301);  // at 0 s, 1 s, ... 300 s
    EXPECT_TRUE(rc.messages.empty());
    ASSERT_EQ(rc.errors.size(), 1u);
    // The timeout line names the last phase seen.
    EXPECT_EQ(rc.errors[0], "Pod: ns copy-pod is not running after 5 minutes: phase \"Pending\"");
}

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
            // at() throws if the wait asks for more lookups than the case scripts.
            const std::string& phase = c.phases.at(i++);
            // The error line is "Failed to get Pod: " followed by the ApiError message, and the
            // wait ends with false.
            if (phase == "!") return tl::unexpected(ApiError{"pods \"copy-pod\" not found", "NotFound", 404});
            return podIn(phase);
        };
        EXPECT_EQ(waitForPodRunning(rc.ctx, "ns", "copy-pod", lookup, fc.clock()), c.ok);
        EXPECT_EQ(static_cast<int>(i), c.lookups);
        EXPECT_EQ(rc.messages, c.messages);
        EXPECT_EQ(rc.errors, c.errors);
        // at most one lookup per second
        EXPECT_EQ(fc.t - Clock::time_point{}, (c.lookups - 1) * Clock::duration(1s));
    }
}

TEST(PodWait, StatusLineNamesPhaseWaitingReasonAndSecondsWaited) {
    struct Case {
        PodStatus status;
        Clock::duration elapsed;
        std::string text;
    };
    // Fields, as podWaiting also builds them: container name, image, waiting reason, message. An
    // empty reason means the container is not waiting.
    const ContainerStatus running{"a", "img", "", ""};
    const ContainerStatus creating{"b", "img", "ContainerCreating", ""};
    const ContainerStatus backOff{"c", "img", "ImagePullBackOff", "Back-off pulling image"};
    // Elapsed time is shown in whole seconds, truncated: 61.9 s prints as 61. An empty phase reads
    // "not yet scheduled". No waiting container means no parenthesis.
    const std::vector<Case> cases = {
        {{"Pending", {creating}}, 0s, "Pod: ns copy-pod is Pending (ContainerCreating), waited 0 s"},
        // the first container that waits gives the reason
        {{"Pending", {running, backOff, creating}},
         61s + 900ms,
         "Pod: ns copy-pod is Pending (ImagePullBackOff), waited 61 s"},
        {{"Pending", {running}}, 2s, "Pod: ns copy-pod is Pending, waited 2 s"},
        {{"", {}}, 1s, "Pod: ns copy-pod is not yet scheduled, waited 1 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(podWaitStatus("ns", "copy-pod", c.status, c.elapsed), c.text);
}

namespace {

// A pending pod whose container "ssh" (image "reg.example/copy:latest" in the pod object) waits for reason.
Pod podWaiting(const std::string& reason, const std::string& message = "the node's message") {
    Pod p = podIn("Pending");
    // The spec's image is the one stuck lines must quote. The status carries a different image
    // text to tell the two apart.
    p.spec.containers.push_back(Container{"ssh", "reg.example/copy:latest", "Always", {}, {}});
    // With no reason, the pod has no container status at all.
    if (!reason.empty()) {
        p.status.containerStatuses.push_back(
            ContainerStatus{"ssh", "reg.example/copy:latest-as-resolved", reason, message});
    }
    return p;
}

}  // namespace

// Only image pull and container set-up reasons count as stuck. Passing states and crash loops do
// not, and case matters.
TEST(PodWait, StuckContainerReasons) {
    const std::vector<std::pair<std::string, std::optional<StuckContainer::Kind>>> cases = {
        {"ErrImagePull", StuckContainer::Kind::ImagePull},
        {"ImagePullBackOff", StuckContainer::Kind::ImagePull},
        {"InvalidImageName", StuckContainer::Kind::ImagePull},
        {"CreateContainerConfigError", StuckContainer::Kind::CreateContainer},
        {"CreateContainerError", StuckContainer::Kind::CreateContainer},
        {"ContainerCreating", std::nullopt},  // passes by itself
        {"PodInitializing", std::nullopt},
        {"CrashLoopBackOff", std::nullopt},
        {"imagepullbackoff", std::nullopt},  // reasons match exactly
        {"", std::nullopt},
    };
    for (const auto& [reason, kind] : cases) {
        auto stuck = stuckContainer(podWaiting(reason));
        ASSERT_EQ(stuck.has_value(), kind.has_value()) << reason;
        if (!stuck) continue;
        EXPECT_EQ(stuck->kind, *kind) << reason;
        EXPECT_EQ(stuck->container, "ssh");
        EXPECT_EQ(stuck->image, "reg.example/copy:latest");  // what the pod asks for, not the node's form
        EXPECT_EQ(stuck->reason, reason);
        EXPECT_EQ(stuck->message, "the node's message");
    }
}

TEST(PodWait, StuckContainerEndsTheWaitAfterTheLimit) {
    // The pull line quotes the spec's image, the reason and the message, then points to the
    // setting that picks another image.
    const std::string pullLine =
        "Pod: ns copy-pod cannot pull image \"reg.example/copy:latest\": ImagePullBackOff: Back-off pulling image "
        "\"reg.example/copy:latest\" (set ORVANE_PVC_RSYNC_IMAGE to an image the cluster can pull)";
    struct Case {
        std::string name;
        std::function<Pod(int second)> podAt;  // the pod at the lookup of that second
        bool ok;
        int lookups;
        std::vector<std::string> errors;
    };
    // Each lookup below happens at a whole second, so a case's second s is simply the s-th lookup.
    // From the counts: a stretch of stuck lookups that begins at S is given up at S + 31 s, the
    // first lookup more than 30 s later. Starting at 0 gives 32 lookups, at 10 gives 42, and at 21
    // (after the break at 20) gives 53. Either pull reason continues an ImagePull stretch. A
    // switch to the other kind at 20 restarts it, ending at 51 with 52 lookups.
    const std::string backOff = "Back-off pulling image \"reg.example/copy:latest\"";
    const std::vector<Case> cases = {
        {"back-off from the start: given up at the first lookup more than 30 s after the first",
         [&](int) { return podWaiting("ImagePullBackOff", backOff); },
         false,
         32,
         {pullLine}},
        {"pull error and back-off alternate as the node retries: one stretch",
         [&](int s) {
             return s % 2 ? podWaiting("ImagePullBackOff", backOff) : podWaiting("ErrImagePull", "pull access denied");
         },
         false,
         32,
         {pullLine}},
        {"the stretch starts at the first stuck lookup",
         [&](int s) { return s < 10 ? podWaiting("ContainerCreating") : podWaiting("ImagePullBackOff", backOff); },
         false,
         42,
         {pullLine}},
        {"a pull that gets going again starts the count afresh",
         [&](int s) { return s == 20 ? podWaiting("ContainerCreating") : podWaiting("ImagePullBackOff", backOff); },
         false,
         53,
         {pullLine}},
        {"runs within the limit: success",
         [&](int s) { return s < 30 ? podWaiting("ErrImagePull", "x") : podIn("Running"); },
         true,
         31,
         {}},
        {"container set-up failure names reason and message",
         [&](int) { return podWaiting("CreateContainerConfigError", "configmap \"keys\" not found"); },
         false,
         32,
         {"Pod: ns copy-pod cannot start container \"ssh\": CreateContainerConfigError: configmap \"keys\" not found"}},
        {"a change of kind starts the count afresh",
         [&](int s) {
             return s < 20 ? podWaiting("ErrImagePull", "x") : podWaiting("CreateContainerError", "no such file");
         },
         false,
         52,
         {"Pod: ns copy-pod cannot start container \"ssh\": CreateContainerError: no such file"}},
    };
    for (const auto& c : cases) {
        orvane::testing::RecordingContext rc;
        FakeClock fc;
        int calls = 0;
        auto lookup = [&]() -> ApiResult<Pod> {
            // Read before adding the 20 ms, so it is the whole second at which this lookup began.
            const int second = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(fc.t - Clock::time_point{}).count());
            fc.t += 20ms;
            ++calls;
            return c.podAt(second);
        };
        EXPECT_EQ(waitForPodRunning(rc.ctx, "ns", "copy-pod", lookup, fc.clock()), c.ok) << c.name;
        EXPECT_EQ(calls, c.lookups) << c.name;
        EXPECT_EQ(rc.errors, c.errors) << c.name;
    }
}

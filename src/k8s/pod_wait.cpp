/*
 * Waits for a pod to reach phase Running by polling a lookup until the phase settles or the wait
 * limit passes. podWaitStep sorts each lookup's phase into Running, Stopped, TimedOut or Poll.
 * podWaitStatus writes the status line shown between polls. The clock is passed in as a pair of
 * now and sleepUntil functions: system() binds them to the steady clock, and the overload that
 * takes a Clientset builds the lookup from getPod.
 */
#include "k8s/pod_wait.hpp"

#include <thread>

#include <fmt/format.h>

#include "net/go_quote.hpp"

namespace orvane {

// The phase is checked before the time, so a pod seen Running or stopped at or past the limit
// still gets that answer. Only a phase that is empty, Pending or any other value can time out.
PodWaitStep podWaitStep(const std::string& phase, std::chrono::steady_clock::duration elapsed) {
    if (phase == "Running") return PodWaitStep::Running;
    if (phase == "Failed" || phase == "Succeeded") return PodWaitStep::Stopped;
    if (elapsed >= POD_WAIT_LIMIT) return PodWaitStep::TimedOut;
    return PodWaitStep::Poll;
}

std::string podWaitStatus(const std::string& namespace_, const std::string& name, const PodStatus& status,
                          std::chrono::steady_clock::duration elapsed) {
    // duration_cast truncates, so 4.9 s of waiting shows as "waited 4 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string text = fmt::format("Pod: {} {} is {}", namespace_, name,
                                   status.phase.empty() ? std::string("not yet scheduled") : status.phase);
    if (!status.waitingReason.empty()) text += fmt::format(" ({})", status.waitingReason);
    return text + fmt::format(", waited {} s", seconds);
}

PodWaitClock PodWaitClock::system() {
    return PodWaitClock{[] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

bool waitForPodRunning(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& name,
                       const PodLookup& lookup, const PodWaitClock& clock) {
    const auto start = clock.now();
    for (;;) {
        // This time is taken before the lookup, so polls are spaced from start to start. A lookup
        // slower than POD_WAIT_INTERVAL makes sleep_until return at once.
        const auto lookupStart = clock.now();
        auto pod = lookup();
        if (!pod) {
            ctx.errors(fmt::format("Failed to get Pod: {}", pod.error().message));
            return false;
        }
        const std::string& phase = pod->status.phase;
        // Elapsed time is measured after the lookup returns, so a slow lookup counts toward the
        // limit.
        switch (podWaitStep(phase, clock.now() - start)) {
            case PodWaitStep::Running:
                // The names here come from the returned pod's metadata, while the other messages
                // use the names that were asked for.
                ctx.messages(fmt::format("Pod: {} {} is running", pod->metadata.namespace_, pod->metadata.name));
                return true;
            case PodWaitStep::Stopped:
                ctx.errors(fmt::format("Pod: {} {} will not run: phase {}", namespace_, name, goQuote(phase)));
                return false;
            case PodWaitStep::TimedOut:
                ctx.errors(fmt::format("Pod: {} {} is not running after {} minutes: phase {}", namespace_, name,
                                       POD_WAIT_LIMIT.count(), goQuote(phase)));
                return false;
            case PodWaitStep::Poll:
                setStatusLine(podWaitStatus(namespace_, name, pod->status, clock.now() - start));
                clock.sleepUntil(lookupStart + POD_WAIT_INTERVAL);
                break;
        }
    }
}

bool waitForPodRunning(ProcessCommandContext& ctx, Clientset& clientset, const std::string& namespace_,
                       const std::string& name) {
    return waitForPodRunning(
        ctx, namespace_, name, [&] { return clientset.getPod(namespace_, name); }, PodWaitClock::system());
}

}  // namespace orvane

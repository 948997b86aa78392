/*
 * Polls a pod until its phase is "Running" and builds the lines shown during the wait. On each
 * pass, waitForPodRunning looks the pod up and asks podWaitStep what the phase and the time
 * elapsed call for. While still polling, it uses stuckContainer to track how long the same
 * container has been stuck for the same kind of reason. podWaitStatus builds the interim status
 * line, and stuckContainerLine builds the line that ends a stuck wait. All time readings and
 * pauses in the wait go through PodWaitClock, so tests can drive them; system() binds the steady
 * clock and a sleep that an interrupt cuts short.
 */
#include "commands/k8s/pod_wait.hpp"
#include "base/terminal_lines.hpp"

#include <fmt/format.h>

#include "base/interrupts.hpp"
#include "commands/k8s/pvc_rsync_plan.hpp"
#include "base/go_quote.hpp"

namespace orvane {

// The phase is checked before the time, so a pod found running or stopped at or past the limit
// still gets that answer. An empty or "Pending" phase gives TimedOut from exactly 5 minutes on and
// Poll at 4:59.
PodWaitStep podWaitStep(const std::string& phase, std::chrono::steady_clock::duration elapsed) {
    if (phase == "Running") return PodWaitStep::Running;
    if (phase == "Failed" || phase == "Succeeded") return PodWaitStep::Stopped;
    if (elapsed >= POD_WAIT_LIMIT) return PodWaitStep::TimedOut;
    return PodWaitStep::Poll;
}

std::string podWaitStatus(const std::string& namespace_, const std::string& name, const PodStatus& status,
                          std::chrono::steady_clock::duration elapsed) {
    // The cast truncates, so 2.9 s shows as "waited 2 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string text = fmt::format("Pod: {} {} is {}", namespace_, name,
                                   status.phase.empty() ? std::string("not yet scheduled") : status.phase);
    std::string reason;
    // Only the first container in status order that has a waiting reason is named. An example line
    // is "Pod: ns p is Pending (ContainerCreating), waited 12 s".
    for (const ContainerStatus& cs : status.containerStatuses) {
        if (!cs.waitingReason.empty()) {
            reason = cs.waitingReason;
            break;
        }
    }
    if (!reason.empty()) text += fmt::format(" ({})", reason);
    return text + fmt::format(", waited {} s", seconds);
}

// Gives the first container, in status order, whose waiting reason is one of the listed ones.
// Containers waiting for any other reason are skipped.
std::optional<StuckContainer> stuckContainer(const Pod& pod) {
    for (const ContainerStatus& cs : pod.status.containerStatuses) {
        const std::string& r = cs.waitingReason;
        StuckContainer::Kind kind;
        if (r == "ErrImagePull" || r == "ImagePullBackOff" || r == "InvalidImageName") {
            kind = StuckContainer::Kind::ImagePull;
        } else if (r == "CreateContainerConfigError" || r == "CreateContainerError") {
            kind = StuckContainer::Kind::CreateContainer;
        } else {
            continue;
        }
        std::string image = cs.image;  // the node's view; the pod object names what was asked for
        // A spec container with the same name and a non-empty image replaces the status image. If
        // several match, the last one wins.
        for (const Container& c : pod.spec.containers) {
            if (c.name == cs.name && !c.image.empty()) image = c.image;
        }
        return StuckContainer{kind, cs.name, image, r, cs.waitingMessage};
    }
    return std::nullopt;
}

std::string stuckContainerLine(const std::string& namespace_, const std::string& name, const StuckContainer& stuck) {
    if (stuck.kind == StuckContainer::Kind::ImagePull) {
        return fmt::format("Pod: {} {} cannot pull image {}: {}: {} (set {} to an image the cluster can pull)",
                           namespace_, name, goQuote(stuck.image), stuck.reason, stuck.message, PVC_RSYNC_IMAGE_ENV);
    }
    return fmt::format("Pod: {} {} cannot start container {}: {}: {}", namespace_, name, goQuote(stuck.container),
                       stuck.reason, stuck.message);
}

PodWaitClock PodWaitClock::system() {
    return PodWaitClock{[] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::steady_clock::time_point t) { sleepUntilUnlessInterrupted(t); }};
}

bool waitForPodRunning(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& name,
                       const PodLookup& lookup, const PodWaitClock& clock) {
    const auto start = clock.now();
    // Since when the same container has been stuck for the same kind of reason.
    std::optional<std::pair<std::string, StuckContainer::Kind>> stuckKey;
    std::chrono::steady_clock::time_point stuckSince{};
    for (;;) {
        // An interrupted run stops waiting without a line; the caller tidies up.
        if (interrupted()) return false;
        // The time is read before the lookup, so the lookup's own duration counts toward the
        // interval. A lookup that takes 300 ms is followed by a pause of about 700 ms.
        const auto lookupStart = clock.now();
        auto pod = lookup();
        if (!pod) {
            ctx.errors(fmt::format("Failed to get Pod: {}", pod.error().message));
            return false;
        }
        const std::string& phase = pod->status.phase;
        // Elapsed time is measured after the lookup returns, so a slow final lookup can still
        // reach TimedOut.
        switch (podWaitStep(phase, clock.now() - start)) {
            case PodWaitStep::Running:
                // The namespace and name come from the reply, not from the arguments.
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
                if (auto stuck = stuckContainer(*pod)) {
                    const std::pair key{stuck->container, stuck->kind};
                    // The timer restarts when the container or the kind changes. A reason that
                    // moves within one kind, such as "ErrImagePull" to "ImagePullBackOff", keeps
                    // the timer running.
                    if (stuckKey != key) {
                        stuckKey = key;
                        stuckSince = lookupStart;
                    } else if (lookupStart - stuckSince > CONTAINER_STUCK_LIMIT) {
                        ctx.errors(stuckContainerLine(namespace_, name, *stuck));
                        return false;
                    }
                } else {
                    // A pass with no stuck container clears the key, so a later stuck spell is
                    // timed from its own start.
                    stuckKey.reset();
                }
                setStatusLine(podWaitStatus(namespace_, name, pod->status, clock.now() - start));
                clock.sleepUntil(lookupStart + POD_WAIT_INTERVAL);
                break;
        }
    }
}


}  // namespace orvane

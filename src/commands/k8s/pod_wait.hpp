#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "kube/kube_client.hpp"

namespace orvane {

// The pause between two lookups of the pod, and the bound on the whole wait.
inline constexpr std::chrono::seconds POD_WAIT_INTERVAL{1};
inline constexpr std::chrono::minutes POD_WAIT_LIMIT{5};
// How long a container may wait for a reason that does not pass by itself (its image cannot be pulled,
// its set-up failed) before the wait gives up on the pod.
inline constexpr std::chrono::seconds CONTAINER_STUCK_LIMIT{30};

// What the wait does after one lookup that gave the phase, elapsed after the wait began.
enum class PodWaitStep {
    Running,   // phase "Running": done
    Stopped,   // phase "Failed" or "Succeeded": the pod will not run, give up at once
    TimedOut,  // still not running when the bound is reached
    Poll,      // look again after the pause
};
PodWaitStep podWaitStep(const std::string& phase, std::chrono::steady_clock::duration elapsed);

// A container of the pod that waits for a reason that does not pass by itself: its image cannot be pulled
// ("ErrImagePull", "ImagePullBackOff", "InvalidImageName") or it cannot be created
// ("CreateContainerConfigError", "CreateContainerError").
struct StuckContainer {
    enum class Kind { ImagePull, CreateContainer };
    Kind kind;
    std::string container;
    std::string image;  // the reference the pod asks for
    std::string reason;
    std::string message;
};
std::optional<StuckContainer> stuckContainer(const Pod& pod);
// The one line that ends the wait for a container stuck for longer than CONTAINER_STUCK_LIMIT.
std::string stuckContainerLine(const std::string& namespace_, const std::string& name, const StuckContainer& stuck);

// The clock of the wait, replaceable in tests.
struct PodWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
    static PodWaitClock system();
};

// The status line shown on a terminal while the pod is not yet running: the pod, its phase, the reason of a
// waiting container when there is one, and the whole seconds waited.
std::string podWaitStatus(const std::string& namespace_, const std::string& name, const PodStatus& status,
                          std::chrono::steady_clock::duration elapsed);

using PodLookup = std::function<ApiResult<Pod>()>;

// Looks the pod up at most once per POD_WAIT_INTERVAL until its phase is "Running" ("Pod: %s %s is
// running", namespace and name from the reply). A failed lookup writes "Failed to get Pod: %s"; a pod
// that stopped, or that is not running after POD_WAIT_LIMIT, writes one line naming the pod and its
// last phase. A container that stays stuck (stuckContainer, for the same kind of reason) for longer than
// CONTAINER_STUCK_LIMIT ends the wait with stuckContainerLine. Gives true when the pod runs; an interrupt
// ends the wait with false and no line. Between lookups, standard error shows podWaitStatus as its status
// line (on a terminal only).
bool waitForPodRunning(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& name,
                       const PodLookup& lookup, const PodWaitClock& clock);

}  // namespace orvane

#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/unique_fd.hpp"

namespace orvane {

// How a child starts. It never goes through a shell: argv[0] is looked up in the search path and the
// arguments go straight to the program. The child keeps only the three standard streams of the tool (no
// API-server connection, no listener of a port forward), starts with an empty signal mask and the default
// signal actions (the tool's own signal handling is not passed on).
struct ChildLaunch {
    std::vector<std::string> argv;
    // The whole environment, "NAME=value" each; nothing: the tool's own.
    std::optional<std::vector<std::string>> environment;
    // Standard input reads /dev/null; else the child shares the tool's.
    bool stdinFromDevNull = true;
    // Standard output goes to this descriptor when it is set; else the child shares the tool's.
    int stdoutFd = -1;
};

// A started child process. It is reaped exactly once: by wait(), or when the owner ends, which first kills a
// child that has not been waited for (SIGKILL), so no path leaves a zombie or a stray child behind.
class ChildProcess {
public:
    // Starts the child; the error is the errno value of the failed start (ENOENT: no such program).
    static tl::expected<ChildProcess, int> spawn(const ChildLaunch& launch);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits until the child has exited without reaping it, so its number cannot go to another process
    // while someone may still signal it.
    void waitUntilExited() const;
    // Reaps the child: its wait status, or the errno value of the failed wait.
    tl::expected<int, int> wait();
    // A descriptor that becomes readable when the child exits, or the errno value.
    tl::expected<UniqueFd, int> openPidFd() const;
    // Kills the child (SIGKILL) and reaps it.
    void killAndWait();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;  // -1 once reaped
};

}  // namespace orvane

#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/sys/process_id.hpp"
#include "base/unique_fd.hpp"

namespace orvane {

// How a child starts. It never goes through a shell: argv[0] is looked up in the search path and the
// arguments go straight to the program. The child keeps only the three standard streams of the tool (no
// API-server connection, no listener of a port forward), starts with an empty signal mask and the default
// signal actions (the tool's own signal handling is not passed on). On Windows the program is started with
// CreateProcessW from a command line quoted as the C runtime splits it (windowsCommandLine), inherits only
// its three standard handles, and belongs to a job object that ends it when the tool ends.
struct ChildLaunch {
    std::vector<std::string> argv;
    // The whole environment, "NAME=value" each; nothing: the tool's own.
    std::optional<std::vector<std::string>> environment;
    // Standard input reads /dev/null (NUL on Windows); else the child shares the tool's.
    bool stdinFromDevNull = true;
    // Standard output goes to this descriptor (a C runtime descriptor on Windows) when it is set; else the
    // child shares the tool's.
    int stdoutFd = -1;
};

// How a reaped child ended, from the status wait() gives.
struct ExitStatus {
    bool exited = false;    // it ended by itself (or, on Windows, was terminated) with code
    int64_t code = 0;       // on Windows the whole 32-bit exit code, unsigned (3221225786 after Ctrl-C)
    bool signaled = false;  // ended by signal (POSIX only)
    int signal = 0;
};
ExitStatus decodeExitStatus(int status);
// The C library's words for a signal ("Killed").
std::string signalDescription(int signal);

// Ends the process pid (SIGTERM; TerminateProcess on Windows). The caller guarantees that pid still names
// its child (not reaped yet).
void terminateProcess(ProcessId pid);

// A pipe for a child's standard output: the tool reads readEnd, the child gets writeEnd as stdoutFd. Neither
// end is inherited by other children. The errno value on failure.
struct OutputPipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};
tl::expected<OutputPipe, int> makeOutputPipe();

// What came through a child's output pipe, and why the reading stopped.
struct CollectedOutput {
    enum class End { Exited, TimedOut, TooLarge };
    End end = End::Exited;
    std::string text;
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

    ProcessId pid() const { return pid_; }

    // Waits until the child has exited without reaping it, so its number cannot go to another process
    // while someone may still signal it.
    void waitUntilExited() const;
    // Reaps the child: its wait status, or the errno value of the failed wait.
    tl::expected<int, int> wait();
#ifndef _WIN32
    // A descriptor that becomes readable when the child exits, or the errno value.
    tl::expected<UniqueFd, int> openPidFd() const;
#endif
    // Reads readFd (the read end of the child's output pipe) until the child has exited (not until every holder
    // of the pipe has closed it: a child it left behind may keep it open), until more than maxBytes came, or
    // until deadline. Does not reap the child. The error is the failed step and its reason ("poll: ...").
    tl::expected<CollectedOutput, std::string> collectOutput(int readFd, std::chrono::steady_clock::time_point deadline,
                                                             size_t maxBytes);
    // Kills the child (SIGKILL; TerminateProcess on Windows) and reaps it.
    void killAndWait();

private:
#ifdef _WIN32
    ChildProcess(ProcessId pid, void* handle) : pid_(pid), handle_(handle) {}
    ProcessId pid_ = 0;
    void* handle_ = nullptr;  // the process handle; nullptr once reaped
#else
    explicit ChildProcess(ProcessId pid) : pid_(pid) {}
    ProcessId pid_ = -1;  // -1 once reaped
#endif
};

}  // namespace orvane

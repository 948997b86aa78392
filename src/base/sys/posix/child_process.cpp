/*
 * Runs child processes on POSIX systems and keeps them until they are reaped. spawn prepares file
 * actions, signal attributes, argv and an optional environment for posix_spawnp. A ChildProcess
 * owns its pid: a move hands the pid over, while destruction or being assigned over kills the
 * child and reaps it. waitUntilExited blocks without reaping, so the pid can still be signalled
 * until wait reaps it. collectOutput drains a pipe until the child exits, a deadline passes or a
 * size limit is exceeded.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "signal_attributes.hpp"

// Used as the child's environment when the launch gives none, so the child inherits the tool's.
extern char** environ;

namespace orvane {

namespace {

// Destroys the file actions on every return from spawn; copying is deleted because two copies
// would destroy them twice.
class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Pointers into strings, ending with a null pointer, as exec takes them.
std::vector<char*> pointerList(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

tl::expected<ChildProcess, int> ChildProcess::spawn(const ChildLaunch& launch) {
    // argv[0] names the program, so an empty argv cannot be spawned.
    if (launch.argv.empty()) return tl::unexpected(EINVAL);
    SpawnFileActions actions;
    if (launch.stdoutFd >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), launch.stdoutFd, STDOUT_FILENO);
    if (launch.stdinFromDevNull) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Descriptors a library opened without close-on-exec stay with the tool.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    const sys::ChildSignalAttributes signalAttributes;
    const std::vector<char*> args = pointerList(launch.argv);
    std::vector<char*> envp;
    if (launch.environment) envp = pointerList(*launch.environment);
    pid_t pid = -1;
    // posix_spawnp searches the search path for argv[0]; rc is an errno value, and ENOENT is what
    // runProgram turns into its "not found" text.
    const int rc = ::posix_spawnp(&pid, launch.argv[0].c_str(), actions.get(), signalAttributes.get(), args.data(),
                                  launch.environment ? envp.data() : environ);
    if (rc != 0) return tl::unexpected(rc);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held before is killed and reaped first, so overwriting it never leaves it
        // running unreaped.
        if (pid_ > 0) killAndWait();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) killAndWait();
}

void ChildProcess::waitUntilExited() const {
    if (pid_ <= 0) return;
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so its pid cannot be reused and is still safe to
    // signal. Errors other than EINTR return silently and are left for wait() to report.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return;
    }
}

tl::expected<int, int> ChildProcess::wait() {
    if (pid_ <= 0) return tl::unexpected(ECHILD);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            pid_ = -1;  // nothing left to wait for: never try again
            return tl::unexpected(err);
        }
    }
    pid_ = -1;
    return status;
}

tl::expected<UniqueFd, int> ChildProcess::openPidFd() const {
    // The pidfd becomes readable when the process exits, which lets poll watch for the exit next
    // to the pipe.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!fd) return tl::unexpected(errno);
    return fd;
}

tl::expected<CollectedOutput, std::string> ChildProcess::collectOutput(int readFd,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       size_t maxBytes) {
    using Clock = std::chrono::steady_clock;
    auto pidFd = openPidFd();
    if (!pidFd) return tl::unexpected(fmt::format("pidfd_open: {}", std::strerror(pidFd.error())));
    CollectedOutput out;
    bool open = true;
    // Reads once; false once the pipe has nothing more right now or is closed.
    auto readSome = [&] {
        char buf[8192];
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        // Returning true on EINTR retries the read. Any other error, including EAGAIN once the
        // pipe is non-blocking, ends a drain.
        if (n < 0) return errno == EINTR;
        if (n == 0) {
            open = false;
            return false;
        }
        out.text.append(buf, static_cast<size_t>(n));
        return true;
    };
    // Strictly greater, so exactly maxBytes still counts as fine; one read can overshoot the limit
    // by up to 8192 bytes.
    auto tooLarge = [&] { return out.text.size() > maxBytes; };
    bool exited = false;
    while (!exited && !tooLarge()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            out.end = CollectedOutput::End::TimedOut;
            return out;
        }
        pollfd fds[2] = {{pidFd->get(), POLLIN, 0}, {open ? readFd : -1, POLLIN, 0}};
        // Each wait is capped at 60 seconds so the count fits poll's int, and the loop works out
        // the time left again. A closed pipe is polled as -1, which poll ignores.
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000))) < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(fmt::format("poll: {}", std::strerror(errno)));
        }
        // The pipe is read before the exit is noted, so data that arrives in the same round is
        // kept.
        if (fds[1].revents != 0) readSome();
        if (fds[0].revents != 0) exited = true;
    }
    if (exited && open) {
        // What the child wrote before it exited is in the pipe already: take it without waiting for others
        // that may hold the pipe.
        const int flags = ::fcntl(readFd, F_GETFL);
        (void)::fcntl(readFd, F_SETFL, flags | O_NONBLOCK);
        while (open && !tooLarge() && readSome()) {
        }
    }
    // TooLarge wins over Exited even when the child has exited.
    out.end = tooLarge() ? CollectedOutput::End::TooLarge : CollectedOutput::End::Exited;
    return out;
}

// A status that is neither an exit nor a signal, such as a stop, leaves both flags false.
ExitStatus decodeExitStatus(int status) {
    ExitStatus e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signaled = true;
        e.signal = WTERMSIG(status);
    }
    return e;
}

std::string signalDescription(int signal) { return strsignal(signal); }

void terminateProcess(ProcessId pid) { ::kill(pid, SIGTERM); }

tl::expected<OutputPipe, int> makeOutputPipe() {
    int fds[2];
    // Both ends are close-on-exec, so no child inherits them by accident; spawn's dup2 onto
    // standard output makes a copy without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
    return OutputPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// SIGKILL cannot be caught, so the wait that follows returns, and wait() clears pid_.
void ChildProcess::killAndWait() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

}  // namespace orvane

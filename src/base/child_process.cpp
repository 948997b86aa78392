/*
 * Starts a program with posix_spawnp and owns its process number until that child is reaped. spawn
 * prepares the file actions and argument and environment pointer lists, then returns a
 * ChildProcess that holds the pid. The rule that pid_ > 0 means "started and not reaped yet" is
 * shared by wait, killAndWait, the destructor and move assignment, and wait sets pid_ to -1
 * whether it succeeds or fails. waitUntilExited only observes the exit (WNOWAIT), so the number
 * stays reserved until wait reaps it.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/interrupts.hpp"

extern char** environ;

namespace orvane {

namespace {

// Initialises the actions on construction and destroys them when spawn returns by any path;
// copying is deleted so the destroy runs once.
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
    // exec takes char*, hence the const_cast; the pointers are valid only while strings lives
    // unchanged.
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

tl::expected<ChildProcess, int> ChildProcess::spawn(const ChildLaunch& launch) {
    // An empty argv has no program to look up, so it fails with EINVAL before anything is set up.
    if (launch.argv.empty()) return tl::unexpected(EINVAL);
    SpawnFileActions actions;
    if (launch.stdoutFd >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), launch.stdoutFd, STDOUT_FILENO);
    if (launch.stdinFromDevNull) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Descriptors a library opened without close-on-exec stay with the tool.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    const ChildSignalAttributes signalAttributes;
    const std::vector<char*> args = pointerList(launch.argv);
    std::vector<char*> envp;
    // envp points into launch.environment's strings, so it must live until posix_spawnp has
    // returned.
    if (launch.environment) envp = pointerList(*launch.environment);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, launch.argv[0].c_str(), actions.get(), signalAttributes.get(), args.data(),
                                  launch.environment ? envp.data() : environ);
    // posix_spawnp returns its error number rather than setting errno, so rc itself is the
    // reported value.
    if (rc != 0) return tl::unexpected(rc);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Assigning over a live child kills and reaps it first, so it is not left as a zombie.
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
    // WNOWAIT leaves the child unreaped, so its number is not reused; EINTR retries, any other
    // error just returns.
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
    // Marks the child reaped, so the destructor and killAndWait do nothing afterwards.
    pid_ = -1;
    return status;
}

tl::expected<UniqueFd, int> ChildProcess::openPidFd() const {
    // A failed syscall gives -1, which the check below treats as no descriptor, with the reason
    // left in errno.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!fd) return tl::unexpected(errno);
    return fd;
}

void ChildProcess::killAndWait() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

}  // namespace orvane

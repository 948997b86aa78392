#include "base/interrupts.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/terminal_lines.hpp"
#include "base/unique_fd.hpp"

namespace orvane {

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

struct InterruptState {
    std::mutex mutex;
    std::condition_variable wake;
    int pending = 0;  // the first signal that came while a scope lived
    std::list<std::pair<const InterruptScope*, std::vector<std::string>>> scopes;
    std::set<pid_t> children;
    sigset_t handled;         // the signals the waiting thread takes
    sigset_t defaultInChild;  // the signals a child gets with their default action
    UniqueFd signalFd;        // read only with mutex held, so that a queued signal is never half taken
    bool started = false;
};

InterruptState& state() {
    static InterruptState* s = new InterruptState();  // never destroyed: the waiting thread outlives main
    return *s;
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return fmt::format("signal {}", sig);
    }
}

bool ignoredAtStart(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Ends the process by sig with its default action (after lastLine, when not empty), as if the tool had
// never caught it; falls back to the exit status a shell would show.
[[noreturn]] void endBySignal(int sig, const std::string& lastLine) {
    holdStderrForExit(lastLine);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_kill(::pthread_self(), sig);  // pending for this thread until it is unblocked below
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + sig);
}

// Called with s.mutex held by lock.
void onSignal(std::unique_lock<std::mutex>& lock, int sig) {
    InterruptState& s = state();
    if (s.scopes.empty()) {
        lock.unlock();
        endBySignal(sig, "");
    }
    if (s.pending != 0) {
        std::vector<std::string> left;
        for (const auto& scope : s.scopes) left.insert(left.end(), scope.second.begin(), scope.second.end());
        std::string line = fmt::format("Interrupted again by {}", signalName(sig));
        if (!left.empty()) line += fmt::format(", left behind: {}", fmt::join(left, ", "));
        lock.unlock();
        endBySignal(sig, line);
    }
    s.pending = sig;
    for (pid_t child : s.children) ::kill(child, SIGTERM);
    s.wake.notify_all();
}

void waitForSignals() {
    InterruptState& s = state();
    for (;;) {
        pollfd p{s.signalFd.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        std::unique_lock lock(s.mutex);
        signalfd_siginfo info{};
        if (::read(s.signalFd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        onSignal(lock, static_cast<int>(info.ssi_signo));
    }
}

}  // namespace

void startInterruptHandling() {
    InterruptState& s = state();
    if (s.started) return;
    s.started = true;
    ::sigemptyset(&s.handled);
    ::sigemptyset(&s.defaultInChild);
    for (int sig : ENDING_SIGNALS) {
        // A signal ignored by whoever started the tool (nohup, a background job) stays ignored, for the
        // tool and its children alike.
        if (ignoredAtStart(sig)) continue;
        ::sigaddset(&s.handled, sig);
        ::sigaddset(&s.defaultInChild, sig);
    }
    if (!ignoredAtStart(SIGPIPE)) ::sigaddset(&s.defaultInChild, SIGPIPE);
    // A reader that goes away (standard error piped into "head -1") must not end the tool before it has tidied
    // up: a write to it fails instead, and the lines stop (see TerminalLines). Children get the default back.
    ::signal(SIGPIPE, SIG_IGN);
    ::pthread_sigmask(SIG_BLOCK, &s.handled, nullptr);
    s.signalFd.reset(::signalfd(-1, &s.handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s.signalFd) {
        // Without a way to wait for them the signals keep their default action.
        ::pthread_sigmask(SIG_UNBLOCK, &s.handled, nullptr);
        ::sigemptyset(&s.handled);
        return;
    }
    std::thread(waitForSignals).detach();
}

int interruptSignal() {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    return s.pending;
}

bool interruptArrived() {
    InterruptState& s = state();
    std::unique_lock lock(s.mutex);
    if (s.pending != 0) return true;
    // The signal fd is read only under the lock: a signal that is not queued any more has been recorded.
    sigset_t queued;
    ::sigemptyset(&queued);
    ::sigpending(&queued);
    bool coming = false;
    for (int sig : ENDING_SIGNALS) coming = coming || (::sigismember(&s.handled, sig) && ::sigismember(&queued, sig));
    if (!coming) return false;
    s.wake.wait(lock, [&] { return s.pending != 0; });  // or the process ends by it
    return true;
}

std::string interruptedLine(int signal) { return fmt::format("Interrupted by {}", signalName(signal)); }

bool sleepUntilUnlessInterrupted(std::chrono::steady_clock::time_point deadline) {
    InterruptState& s = state();
    std::unique_lock lock(s.mutex);
    return !s.wake.wait_until(lock, deadline, [&] { return s.pending != 0; });
}

bool sleepForUnlessInterrupted(std::chrono::steady_clock::duration d) {
    return sleepUntilUnlessInterrupted(std::chrono::steady_clock::now() + d);
}

InterruptScope::InterruptScope() {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    s.scopes.emplace_back(this, std::vector<std::string>{});
}

InterruptScope::~InterruptScope() {
    InterruptState& s = state();
    std::unique_lock lock(s.mutex);
    s.scopes.remove_if([this](const auto& scope) { return scope.first == this; });
    if (s.scopes.empty() && s.pending != 0) {
        const int sig = s.pending;
        lock.unlock();
        endBySignal(sig, "");
    }
}

void InterruptScope::setLeftovers(std::vector<std::string> leftovers) {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& scope : s.scopes) {
        if (scope.first == this) scope.second = std::move(leftovers);
    }
}

TerminateOnInterrupt::TerminateOnInterrupt(pid_t pid) : pid_(pid) {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    s.children.insert(pid_);
    if (s.pending != 0) ::kill(pid_, SIGTERM);  // the interrupt came before the child was known
}

TerminateOnInterrupt::~TerminateOnInterrupt() {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    s.children.erase(pid_);
}

ChildSignalAttributes::ChildSignalAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    InterruptState& s = state();
    if (s.started) {
        ::posix_spawnattr_setsigdefault(&attr_, &s.defaultInChild);
    } else {
        sigset_t empty;
        ::sigemptyset(&empty);
        ::posix_spawnattr_setsigdefault(&attr_, &empty);
    }
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignalAttributes::~ChildSignalAttributes() { ::posix_spawnattr_destroy(&attr_); }

}  // namespace orvane

/*
 * Keeps one process-wide InterruptState under a mutex, shared by the signal-waiting thread (which
 * calls onSignal with that mutex held) and the command threads. Each InterruptScope registers
 * itself with its leftovers, and each TerminateOnInterrupt registers a child's pid. A first signal
 * while a scope lives records pending, sends a terminate to every registered child and wakes
 * sleepers. A signal with no scope, a second signal, or the last scope ending with a signal
 * pending ends the process by that signal.
 */
#include "base/interrupts.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/child_process.hpp"
#include "base/sys/signals.hpp"
#include "base/terminal_lines.hpp"

namespace orvane {

namespace {

struct InterruptState {
    std::mutex mutex;
    std::condition_variable wake;
    int pending = 0;  // the first signal that came while a scope lived
    // Keyed by scope address so each destructor removes its own entry; the list keeps creation
    // order, which is the order the leftovers are named in.
    std::list<std::pair<const InterruptScope*, std::vector<std::string>>> scopes;
    std::set<ProcessId> children;
    // Makes repeated startInterruptHandling calls return without starting another waiting thread.
    bool started = false;
};

InterruptState& state() {
    static InterruptState* s = new InterruptState();  // never destroyed: the waiting thread outlives main
    return *s;
}

std::string signalName(int sig) {
    switch (sig) {
        case sys::SIGNAL_INTERRUPT: return "SIGINT";
        case sys::SIGNAL_TERMINATE: return "SIGTERM";
        case sys::SIGNAL_HANGUP: return "SIGHUP";
        case sys::SIGNAL_BREAK: return "SIGBREAK";
        // Any other number is shown as "signal N".
        default: return fmt::format("signal {}", sig);
    }
}

// Ends the process by sig with its default action (after lastLine, when not empty), as if the tool had
// never caught it.
[[noreturn]] void endBySignal(int sig, const std::string& lastLine) {
    holdStderrForExit(lastLine);
    sys::endProcessBySignal(sig);
}

// Called with s.mutex held by lock.
void onSignal(std::unique_lock<std::mutex>& lock, int sig) {
    InterruptState& s = state();
    // No scope lives, so nothing tidies up: the lock is released and the process ends by the
    // signal at once.
    if (s.scopes.empty()) {
        lock.unlock();
        endBySignal(sig, "");
    }
    // Second signal: the leftovers of every scope are joined in order, e.g. "Interrupted again by
    // SIGINT, left behind: Pod a, Pod b".
    if (s.pending != 0) {
        std::vector<std::string> left;
        for (const auto& scope : s.scopes) left.insert(left.end(), scope.second.begin(), scope.second.end());
        std::string line = fmt::format("Interrupted again by {}", signalName(sig));
        if (!left.empty()) line += fmt::format(", left behind: {}", fmt::join(left, ", "));
        lock.unlock();
        endBySignal(sig, line);
    }
    s.pending = sig;
    // Done under the mutex, so no TerminateOnInterrupt can remove its pid while the loop runs.
    for (ProcessId child : s.children) terminateProcess(child);
    s.wake.notify_all();
}

}  // namespace

void startInterruptHandling() {
    InterruptState& s = state();
    if (s.started) return;
    s.started = true;
    sys::startSignalWaiting(s.mutex, onSignal);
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
    if (!sys::signalQueued()) return false;
    // A signal is queued but not yet taken: wait until the waiting thread records it in pending.
    s.wake.wait(lock, [&] { return s.pending != 0; });  // or the process ends by it
    return true;
}

std::string interruptedLine(int signal) { return fmt::format("Interrupted by {}", signalName(signal)); }

bool sleepUntilUnlessInterrupted(std::chrono::steady_clock::time_point deadline) {
    InterruptState& s = state();
    std::unique_lock lock(s.mutex);
    // wait_until returns the predicate's value, true when a signal is pending, so the result is
    // negated.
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
    // Removes only this scope's entry; other scopes keep their leftovers.
    s.scopes.remove_if([this](const auto& scope) { return scope.first == this; });
    // The last scope is gone with a signal pending: tidying is over, so the process ends by that
    // signal.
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
        // A scope not found in the list leaves nothing changed.
        if (scope.first == this) scope.second = std::move(leftovers);
    }
}

TerminateOnInterrupt::TerminateOnInterrupt(ProcessId pid) : pid_(pid) {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    s.children.insert(pid_);
    if (s.pending != 0) terminateProcess(pid_);  // the interrupt came before the child was known
}

TerminateOnInterrupt::~TerminateOnInterrupt() {
    InterruptState& s = state();
    std::lock_guard lock(s.mutex);
    // Erased under the mutex, so once this returns onSignal can no longer signal the pid.
    s.children.erase(pid_);
}

}  // namespace orvane

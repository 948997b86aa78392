#pragma once
// How the tool meets SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl-C, Ctrl-Break and close; see
// base/sys/signals.hpp). Start-up blocks them in every thread and one thread
// waits for them. Outside an InterruptScope a signal ends the tool at once, by that same signal (a shell
// shows status 130, 143 or 129). Inside one, the first signal only marks the run as interrupted: the
// command notices it at its next wait or step, tidies up what it made, writes interruptedLine() and
// returns; when the last scope ends the tool ends by the signal. A second signal inside a scope ends the
// tool at once, after one line naming what the scopes said would be left behind.
#include <chrono>
#include <string>
#include <vector>

#include "base/sys/process_id.hpp"

namespace orvane {

// Blocks the three signals (each one not ignored when the process started) in the calling thread and
// every thread it starts later, and starts the thread that waits for them. Ignores SIGPIPE, so that a write
// to a pipe nobody reads fails instead of ending the tool. Call once, first thing.
void startInterruptHandling();

// The signal that interrupted the run inside a scope, or 0.
int interruptSignal();
inline bool interrupted() { return interruptSignal() != 0; }

// interrupted(), also counting a signal the kernel has already queued for the tool but the waiting thread
// has not taken yet (then it waits until it is taken). A child that a signal to the whole process group
// ended has its end seen before the tool may have taken its own copy of that signal: ask this after it.
bool interruptArrived();

// "Interrupted by SIGINT": the last line of a command that tidied up after an interrupt.
std::string interruptedLine(int signal);

// Pauses until deadline or an interrupt, whichever comes first; false when interrupted.
bool sleepUntilUnlessInterrupted(std::chrono::steady_clock::time_point deadline);
bool sleepForUnlessInterrupted(std::chrono::steady_clock::duration d);

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // What would stay behind if the tool ended now ("Pod default orvane-pvc-rsync-data"); a second
    // signal names it.
    void setLeftovers(std::vector<std::string> leftovers);
};

// A child started by the tool gets SIGTERM when the run is interrupted, for as long as this lives. The
// owner must not reap the child before this ends (wait with WNOWAIT, end this, then reap), so that the
// signal can never reach another process that took over the number.
class TerminateOnInterrupt {
public:
    explicit TerminateOnInterrupt(ProcessId pid);
    ~TerminateOnInterrupt();
    TerminateOnInterrupt(const TerminateOnInterrupt&) = delete;
    TerminateOnInterrupt& operator=(const TerminateOnInterrupt&) = delete;

private:
    ProcessId pid_;
};

}  // namespace orvane

#pragma once
// The system's side of interrupts: on POSIX systems the signals SIGINT, SIGTERM and SIGHUP, taken by one
// waiting thread; on Windows the console's control events (Ctrl-C as SIGINT, Ctrl-Break as SIGBREAK, the
// console's close, a log-off or a shutdown as SIGHUP). base/interrupts.hpp builds the tool's rules on it.
#include <functional>
#include <mutex>

namespace orvane::sys {

// The numbers the tool gives the interrupts, the same on every platform (Linux's numbers).
inline constexpr int SIGNAL_HANGUP = 1;
inline constexpr int SIGNAL_INTERRUPT = 2;
inline constexpr int SIGNAL_TERMINATE = 15;
inline constexpr int SIGNAL_BREAK = 21;  // Windows only: Ctrl-Break

// Called with the lock held (taken by the waiting side) for each interrupt; it may unlock it.
using SignalHandler = std::function<void(std::unique_lock<std::mutex>&, int)>;

// Starts taking the interrupts; each is handed to onSignal with lock held. The POSIX half blocks the signals
// in the calling thread and every thread it starts later, and ignores SIGPIPE (children get the defaults
// back). Call once, before any other thread exists.
void startSignalWaiting(std::mutex& lock, SignalHandler onSignal);

// Whether an interrupt has come that the waiting side has not handed on yet (call with the lock held).
bool signalQueued();

// Ends the process by sig as if the tool had never caught it: by the signal itself on POSIX systems (a shell
// shows 128 + sig), with the status of a console program ended by Ctrl-C on Windows (STATUS_CONTROL_C_EXIT).
[[noreturn]] void endProcessBySignal(int sig);

}  // namespace orvane::sys

#include "base/sys/signals.hpp"

#include <windows.h>

#include "base/sys/terminal.hpp"

namespace orvane::sys {

namespace {

// The status of a console program ended by Ctrl-C (what cmd shows as -1073741510).
constexpr UINT CONTROL_C_EXIT_STATUS = 0xC000013AU;

struct ConsoleState {
    std::mutex* lock = nullptr;
    SignalHandler onSignal;
};

ConsoleState& state() {
    static ConsoleState* s = new ConsoleState();  // never destroyed: the handler may run while the process ends
    return *s;
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    int sig = 0;
    switch (event) {
        case CTRL_C_EVENT: sig = SIGNAL_INTERRUPT; break;
        case CTRL_BREAK_EVENT: sig = SIGNAL_BREAK; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: sig = SIGNAL_HANGUP; break;
        default: return FALSE;
    }
    ConsoleState& s = state();
    {
        std::unique_lock held(*s.lock);
        s.onSignal(held, sig);  // ends the process itself unless a clean-up is to run first
    }
    if (sig == SIGNAL_HANGUP) {
        // The process ends as soon as this returns: wait while the clean-up runs (the system allows some
        // seconds) and ends the process by itself.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void startSignalWaiting(std::mutex& lock, SignalHandler onSignal) {
    ConsoleState& s = state();
    if (s.lock != nullptr) return;
    s.lock = &lock;
    s.onSignal = std::move(onSignal);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// The system hands each event to its handler at once: there is never one waiting.
bool signalQueued() { return false; }

void endProcessBySignal(int) {
    // As a console program that Ctrl-C (or a closed console) ended: no clean-up of the runtime, the job closes
    // with the process and ends the children.
    restoreConsole();
    ::TerminateProcess(::GetCurrentProcess(), CONTROL_C_EXIT_STATUS);
    for (;;) ::Sleep(INFINITE);
}

}  // namespace orvane::sys

#include "base/sys/terminal.hpp"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <initializer_list>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace orvane::sys {

namespace {

DWORD standardHandleId(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input: return STD_INPUT_HANDLE;
        case StandardStream::Output: return STD_OUTPUT_HANDLE;
        case StandardStream::Error: break;
    }
    return STD_ERROR_HANDLE;
}

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// Whether the console of standard error takes escape sequences (set by prepareConsole).
bool& errorConsoleTakesSequences() {
    static bool takes = false;
    return takes;
}

// What prepareConsole found, for restoreConsole: the output code page and each console's mode it changed.
struct ConsoleBefore {
    UINT outputCodePage = 0;  // 0: not changed
    HANDLE handles[2] = {nullptr, nullptr};
    DWORD modes[2] = {0, 0};
    std::atomic<bool> restored{false};
};

ConsoleBefore& consoleBefore() {
    static ConsoleBefore* before = new ConsoleBefore();  // never destroyed: restored as the process ends
    return *before;
}

}  // namespace

int standardFd(StandardStream stream) { return static_cast<int>(stream); }

bool isTerminal(StandardStream stream) {
    // A console only (_isatty would also take the NUL device for one). Standard error counts only where the
    // console takes the escape sequences that rewrite the status line.
    const HANDLE h = ::GetStdHandle(standardHandleId(stream));
    if (!isConsole(h)) return false;
    return stream != StandardStream::Error || errorConsoleTakesSequences();
}

int terminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void prepareConsole() {
    ConsoleBefore& before = consoleBefore();
    // The tool writes UTF-8 bytes; the console shows them as such.
    const UINT codePage = ::GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) before.outputCodePage = codePage;
    int changed = 0;
    for (StandardStream stream : {StandardStream::Output, StandardStream::Error}) {
        const HANDLE h = ::GetStdHandle(standardHandleId(stream));
        DWORD mode = 0;
        if (!isConsole(h) || !::GetConsoleMode(h, &mode)) continue;
        const bool had = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        const bool takes = had || ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        if (takes && !had) {
            before.handles[changed] = h;
            before.modes[changed] = mode;
            ++changed;
        }
        if (stream == StandardStream::Error) errorConsoleTakesSequences() = takes;
    }
}

void restoreConsole() {
    ConsoleBefore& before = consoleBefore();
    if (before.restored.exchange(true)) return;
    // Standard output and standard error may be one console: the first mode saved is the one it had.
    for (int i = 1; i >= 0; --i) {
        if (before.handles[i] != nullptr) ::SetConsoleMode(before.handles[i], before.modes[i]);
    }
    if (before.outputCodePage != 0) ::SetConsoleOutputCP(before.outputCodePage);
}

bool standardErrorGone() {
    const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

}  // namespace orvane::sys

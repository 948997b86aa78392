#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.hpp"

namespace orvane {

// Whole lines on one file descriptor, plus at most one status line that rewrites itself in place (progress of a
// long step). The status line is shown only on a terminal and is erased before the next whole line, so what a
// pipe or a file receives is exactly the whole lines. Every line is written with its control characters escaped
// (escapeControlCharacters): text from outside in a line can neither split it nor send the terminal an escape
// sequence. Once a write fails (the reader of a pipe went away), nothing more is written.
class TerminalLines {
public:
    TerminalLines(int fd, bool isTerminal);
    // Writes msg and a line feed as one write, even when several threads write.
    void writeLine(const std::string& msg);
    // Replaces the status line (escaped, cut to the terminal's width); does nothing when the fd is not a terminal.
    void setStatus(const std::string& text);
    // Erases the status line if one is shown.
    void clearStatus();
    // For a process about to end: takes the lock for good, so that no line is cut or started any more,
    // erases the status line and writes lastLine (when not empty) as one last whole line.
    void holdForExit(const std::string& lastLine);

private:
    int fd_;
    bool isTerminal_;
    bool statusShown_ = false;
    bool failed_ = false;  // a write failed: the fd takes no more
    // Writes bytes unless an earlier write failed; called with mutex_ held.
    void write(std::string_view bytes);
    // Takes the lock, waiting at most limit; false when it could not be had.
    bool lockWithin(std::chrono::steady_clock::duration limit);

    std::mutex mutex_;
};

// The lines of standard error (a terminal or not, decided once).
TerminalLines& stderrLines();

// Writes msg and a line feed to standard error as one whole line, even when several threads write.
void writeLineToStderr(const std::string& msg);
// The status line of standard error: see TerminalLines.
void setStatusLine(const std::string& text);
void clearStatusLine();

// TerminalLines::holdForExit on standard error.
void holdStderrForExit(const std::string& lastLine);

// The two sinks of a run. The error sink sets hadErrors before it writes.
Sink makeMessageSink();
Sink makeErrorSink(std::atomic<bool>& hadErrors);

}  // namespace orvane

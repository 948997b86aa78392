#include "base/terminal_lines.hpp"

#include "base/file_io.hpp"
#include "base/line_text.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/sys/terminal.hpp"

namespace orvane {

namespace {
// Moves the cursor to the start of the line and erases the line.
constexpr std::string_view ERASE_LINE = "\r\x1b[K";
}  // namespace

TerminalLines::TerminalLines(int fd, bool isTerminal) : fd_(fd), isTerminal_(isTerminal) {}

void TerminalLines::writeLine(const std::string& msg) {
    const std::string shown = escapeControlCharacters(msg);
    std::string out;
    out.reserve(shown.size() + ERASE_LINE.size() + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusShown_) out.append(ERASE_LINE);
    out.append(shown);
    out.push_back('\n');
    statusShown_ = false;
    write(out);
}

void TerminalLines::write(std::string_view bytes) {
    if (failed_) return;
    // A reader that went away (EPIPE) or a device that fails takes no more: the run goes on without its lines.
    if (writeAll(fd_, bytes) != 0) failed_ = true;
}

void TerminalLines::setStatus(const std::string& text) {
    if (!isTerminal_) return;
    std::string shown = escapeControlCharacters(text);
    // A status line that wraps could no longer be erased with one carriage return: cut it to the width.
    const int columns = sys::terminalColumns(fd_);
    if (columns > 1 && shown.size() >= static_cast<size_t>(columns)) {
        size_t cut = static_cast<size_t>(columns) - 1U;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        shown.resize(cut);
    }
    std::string out;
    out.reserve(shown.size() + ERASE_LINE.size());
    out.append(ERASE_LINE);
    out.append(shown);
    std::lock_guard<std::mutex> lock(mutex_);
    statusShown_ = true;
    write(out);
}

void TerminalLines::clearStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!statusShown_) return;
    statusShown_ = false;
    write(ERASE_LINE);
}

void TerminalLines::holdForExit(const std::string& lastLine) {
    // A line that is being written is finished first; a standard error that nobody reads does not keep
    // the process alive for long.
    if (!lockWithin(std::chrono::seconds(1))) return;
    std::string out;
    if (statusShown_) out.append(ERASE_LINE);
    statusShown_ = false;
    if (!lastLine.empty()) {
        out.append(escapeControlCharacters(lastLine));
        out.push_back('\n');
    }
    if (!out.empty()) write(out);
}

bool TerminalLines::lockWithin(std::chrono::steady_clock::duration limit) {
    // Polled with try_lock rather than a timed mutex's try_lock_for: the thread sanitizer of g++ 12 takes the
    // writes made under a lock got by try_lock_for for a race with those of other threads; a plain mutex it follows.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!mutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TerminalLines& stderrLines() {
    // Never destroyed: other threads may still write while the process ends.
    static TerminalLines* lines = new TerminalLines(sys::standardFd(sys::StandardStream::Error),
                                                    sys::isTerminal(sys::StandardStream::Error));
    return *lines;
}

void writeLineToStderr(const std::string& msg) { stderrLines().writeLine(msg); }

void setStatusLine(const std::string& text) { stderrLines().setStatus(text); }

void clearStatusLine() { stderrLines().clearStatus(); }

void holdStderrForExit(const std::string& lastLine) { stderrLines().holdForExit(lastLine); }

Sink makeMessageSink() {
    return [](const std::string& msg) { writeLineToStderr(msg); };
}

Sink makeErrorSink(std::atomic<bool>& hadErrors) {
    return [&hadErrors](const std::string& msg) {
        hadErrors.store(true);
        writeLineToStderr(msg);
    };
}

}  // namespace orvane

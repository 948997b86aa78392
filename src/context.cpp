#include "context.hpp"

#include "file_utils.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unistd.h>

namespace orvane {

namespace {
std::timed_mutex& stderrMutex() {
    static std::timed_mutex m;
    return m;
}
}  // namespace

void writeLineToStderr(const std::string& msg) {
    std::string line;
    line.reserve(msg.size() + 1);
    line.append(msg);
    line.push_back('\n');
    std::lock_guard<std::timed_mutex> lock(stderrMutex());
    (void)writeAll(STDERR_FILENO, line);
}

void holdStderrForExit(const std::string& lastLine) {
    // A line that is being written is finished first; a standard error that nobody reads does not keep
    // the process alive for long.
    const bool held = stderrMutex().try_lock_for(std::chrono::seconds(1));
    if (held && !lastLine.empty()) (void)writeAll(STDERR_FILENO, lastLine + "\n");
}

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

#include "context.hpp"

#include "file_utils.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace orvane {

namespace {
std::mutex& stderrMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void writeLineToStderr(const std::string& msg) {
    std::string line;
    line.reserve(msg.size() + 1);
    line.append(msg);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(stderrMutex());
    (void)writeAll(STDERR_FILENO, line);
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

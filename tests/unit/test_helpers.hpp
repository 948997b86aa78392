#pragma once
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/process_id.hpp"
#include "base/sys/sockets.hpp"
#include "base/unique_fd.hpp"
#include "commands/command_context.hpp"

namespace orvane::testing {

// A new folder of its own under the system's temporary folder (a unique name, so concurrent runs never
// meet), removed with everything in it at the end of the test.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "orvane-test") {
#ifdef _WIN32
        // No mkdtemp on Windows: a random name, taken only when the folder did not exist yet.
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
            if (std::filesystem::create_directory(candidate)) path = candidate;
        }
        if (path.empty()) throw std::runtime_error("cannot make a temporary folder for " + prefix);
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
        path = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path.string(); }
};

// A pipe, neither end inherited by children (on Windows a C runtime pipe in binary mode).
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};
Pipe makePipe();

// Everything fd gives until its end.
std::string readToEnd(int fd);

// A new descriptor for what fd names (dup), and fd made to name what from names (dup2); -1 and false on failure.
int duplicateFd(int fd);
bool duplicateOnto(int from, int fd);

// Whether fd is an open descriptor.
bool isOpenFd(int fd);

// Two connected stream sockets, non-blocking, not inherited by children: a unix socket pair on POSIX systems,
// a loopback TCP connection on Windows (where the tool's waits take sockets only).
struct SocketPair {
    sys::UniqueSocket first;
    sys::UniqueSocket second;
};
SocketPair makeSocketPair();

// The local port a bound socket has.
int localPort(sys::SocketHandle socket);

// A blocking connection to 127.0.0.1:port (receiveBuffer > 0: that size of receive buffer, set before the
// connection); an invalid socket when it fails.
sys::UniqueSocket connectToLoopback(int port, int receiveBuffer = 0);

// Sets the size of a socket's send buffer.
void setSendBuffer(sys::SocketHandle socket, int bytes);

// Sends all of data on a socket that may be non-blocking, waiting while it is full; false when it fails.
bool sendAll(sys::SocketHandle socket, std::string_view data);

// Ends both halves of a connection (the peer reads its end, its writes fail).
void shutdownBoth(sys::SocketHandle socket);

// One receive that never blocks: the count (0 at the end), or the errno value of the failure (EAGAIN when
// nothing is there yet; on Windows the socket error turned into its errno value, ECONNRESET for a reset).
tl::expected<size_t, int> receiveWithError(sys::SocketHandle socket, char* buf, size_t len);

// Whether the process pid is still running (not ended, or not yet reaped).
bool processIsRunning(ProcessId pid);

// A run context whose sinks record their lines instead of writing them. Like the tool's own sinks, they may
// be called from several threads at once (the re-publish's workers); read the lines once the run is over.
struct RecordingContext {
    ProcessCommandContext ctx;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::vector<std::string> args;

    explicit RecordingContext(std::vector<std::string> words = {}) {
        ctx.allArgs.push_back("orvane");
        for (auto& w : words) ctx.allArgs.push_back(w);
        ctx.restArgs = std::span<const std::string>(ctx.allArgs).subspan(1);
        ctx.messages = [this](const std::string& m) {
            const std::lock_guard hold(lock_);
            messages.push_back(m);
        };
        ctx.errors = [this](const std::string& m) {
            const std::lock_guard hold(lock_);
            errors.push_back(m);
        };
    }

private:
    std::mutex lock_;
};

}  // namespace orvane::testing

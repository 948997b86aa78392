#pragma once
// Sockets and waiting on them. A socket is an int descriptor on POSIX systems and a SOCKET (an unsigned
// pointer-sized number) on Windows: code above the seam holds it as SocketHandle and owns it as UniqueSocket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/unique_fd.hpp"

namespace orvane::sys {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle NO_SOCKET = ~SocketHandle{0};

// Closes a socket.
void closeSocket(SocketHandle socket);

// Owns one socket and closes it once.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle s) : s_(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : s_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    SocketHandle get() const { return s_; }
    bool valid() const { return s_ != NO_SOCKET; }
    explicit operator bool() const { return valid(); }
    SocketHandle release() { return std::exchange(s_, NO_SOCKET); }
    void reset(SocketHandle s = NO_SOCKET) {
        if (s_ != NO_SOCKET) closeSocket(s_);
        s_ = s;
    }

private:
    SocketHandle s_ = NO_SOCKET;
};
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
using UniqueSocket = UniqueFd;
#endif

// What a wait asks for and what it found, in one set of bits on every platform.
inline constexpr short WAIT_READABLE = 0x001;
inline constexpr short WAIT_WRITABLE = 0x004;
inline constexpr short FOUND_ERROR = 0x008;
inline constexpr short FOUND_HANGUP = 0x010;
inline constexpr short FOUND_INVALID = 0x020;

struct PollEntry {
    SocketHandle socket = NO_SOCKET;  // NO_SOCKET: left out of the wait
    short events = 0;
    short revents = 0;
};

// Waits until one of the sockets is ready or timeoutMs passes (-1: no limit). Gives the number of ready
// entries, or the errno value (EINTR when a signal cut the wait short).
tl::expected<int, int> pollSockets(std::vector<PollEntry>& entries, int timeoutMs);
// Waits, without a limit, until one socket is ready for events (interruptions do not end the wait).
void waitForSocket(SocketHandle socket, short events);

// Why a send or receive moved nothing.
enum class SocketFailure {
    WouldBlock,   // nothing can move now: wait for readiness
    Interrupted,  // try again at once
    Failed,       // the connection is broken
};

// One send that never blocks and never raises SIGPIPE; one receive that never blocks (0: the peer ended).
tl::expected<size_t, SocketFailure> sendSome(SocketHandle socket, const char* data, size_t len);
tl::expected<size_t, SocketFailure> receiveSome(SocketHandle socket, char* buf, size_t len);

// Ends the sending half of a connection.
void shutdownSending(SocketHandle socket);
// Closes a connection so that its peer sees a reset, not a clean end.
void abortConnection(UniqueSocket& socket);

// One connection from a non-blocking listener, itself non-blocking; Interrupted also for a connection that
// was reset before it was taken (take the next).
tl::expected<UniqueSocket, SocketFailure> acceptConnection(SocketHandle listener);

// The two families of internet addresses.
enum class IpFamily { IPv4, IPv6 };
// A non-blocking listening socket on the loopback address of the family at port; the errno value on failure.
tl::expected<UniqueSocket, int> listenOnLoopback(IpFamily family, int port);

// A socket for a connection (as libcurl asks for one), not inherited by children; the errno value on failure.
tl::expected<SocketHandle, int> openConnectionSocket(int family, int type, int protocol);
// Limits the bytes a TCP socket holds that the peer has not taken yet, where the system can.
void limitUnsentBytes(SocketHandle socket, int bytes);

// Why a connection to the local (unix) socket at path fails, in the system's words ("dial unix <path>:
// connect: No such file or directory").
std::string unixSocketFailure(const std::string& path);

// A wake-up that a thread waiting on sockets can take in its wait: the read end is a socket (a pipe on POSIX
// systems, a connected loopback socket pair on Windows, as the wait there takes sockets only).
class WakeUp {
public:
    // The errno value when it cannot be made.
    static tl::expected<WakeUp, int> make();
    // The handle to wait on for readability.
    SocketHandle waitHandle() const;
    // Makes waitHandle() readable for good.
    void wake();

private:
    WakeUp(UniqueSocket readEnd, UniqueSocket writeEnd) : read_(std::move(readEnd)), write_(std::move(writeEnd)) {}
    UniqueSocket read_;
    UniqueSocket write_;
};

// Reads an IPv4 address (4 bytes to out) or an IPv6 address (16 bytes) in its text form, as inet_pton does;
// false when the text is no such address.
bool parseIpAddress(IpFamily family, const std::string& text, unsigned char* out);

// The reason text of a socket errno value.
std::string socketErrorText(int err);

// Makes a write to a connection that was closed fail with an error in the calling thread, rather than end the
// process (SIGPIPE is blocked in the thread); nothing to do on Windows.
void keepBrokenPipesFromEndingThread();

// Starts the system's socket library (Windows); call before the first socket. Does nothing elsewhere.
void startSockets();

}  // namespace orvane::sys

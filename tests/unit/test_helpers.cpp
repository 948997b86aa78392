// The parts of the test helpers that speak to the system directly.
#include "test_helpers.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "base/sys/files.hpp"

namespace orvane::testing {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

Pipe makePipe() {
    int fds[2];
#ifdef _WIN32
    // On Windows `_pipe` takes a buffer size, here 65536 bytes. `_O_NOINHERIT` keeps both ends out
    // of child processes, as `O_CLOEXEC` does below.
    if (::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) throw std::runtime_error("pipe failed");
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
#endif
    // Index 0 of `fds` is the read end and index 1 the write end; each is wrapped at once so it
    // closes with the `Pipe`.
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = sys::readSome(fd, buf, sizeof buf);
        // A read of 0 means the end was reached. A failed read also stops the loop, so the caller
        // gets what arrived so far rather than an exception.
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

int duplicateFd(int fd) {
#ifdef _WIN32
    return ::_dup(fd);
#else
    return ::dup(fd);
#endif
}

bool duplicateOnto(int from, int fd) {
#ifdef _WIN32
    // `_dup2` returns 0 on success, while POSIX `dup2` returns the target descriptor, so each
    // branch checks a different value.
    return ::_dup2(from, fd) == 0;
#else
    return ::dup2(from, fd) == fd;
#endif
}

bool isOpenFd(int fd) {
#ifdef _WIN32
    return ::_get_osfhandle(fd) != -1;
#else
    // `F_GETFD` only reads the descriptor flags, so this checks the descriptor without changing
    // it.
    return ::fcntl(fd, F_GETFD) != -1;
#endif
}

int localPort(sys::SocketHandle socket) {
    sockaddr_in a{};
    SocketLength len = sizeof a;
    // The address is read into a `sockaddr_in`, so this expects an IPv4 socket.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("getsockname failed");
    }
    // `sin_port` is in network byte order; `ntohs` turns the bytes 0x1F 0x90 into 8080.
    return ntohs(a.sin_port);
}

sys::UniqueSocket connectToLoopback(int port, int receiveBuffer) {
    // Called before any socket is opened here.
    sys::startSockets();
    auto opened = sys::openConnectionSocket(AF_INET, SOCK_STREAM, 0);
    if (!opened) return {};
    sys::UniqueSocket s(*opened);
    // The size is set before `connect` so it applies from the connection's start. A failed
    // `setsockopt` is ignored.
    if (receiveBuffer > 0) {
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                     sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Returning an empty socket lets `s` close the failed connection; callers test the result for
    // validity.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

void setSendBuffer(sys::SocketHandle socket, int bytes) {
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool sendAll(sys::SocketHandle socket, std::string_view data) {
    while (!data.empty()) {
        // `sendSome` may take only part of the data; the prefix it took is dropped and the loop
        // sends the rest.
        auto n = sys::sendSome(socket, data.data(), data.size());
        if (n) {
            data.remove_prefix(*n);
        } else if (n.error() == sys::SocketFailure::WouldBlock) {
            sys::waitForSocket(socket, sys::WAIT_WRITABLE);
        } else if (n.error() != sys::SocketFailure::Interrupted) {
            return false;
        }
    }
    return true;
}

void shutdownBoth(sys::SocketHandle socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

tl::expected<size_t, int> receiveWithError(sys::SocketHandle socket, char* buf, size_t len) {
#ifdef _WIN32
    const int n = ::recv(socket, buf, static_cast<int>(len), 0);
    if (n >= 0) return static_cast<size_t>(n);
    // Winsock errors are turned into the errno values that the POSIX branch returns, so tests
    // compare one set of codes. Unmapped codes pass through as Winsock numbers.
    switch (const int err = ::WSAGetLastError()) {
        case WSAEWOULDBLOCK: return tl::unexpected(EAGAIN);
        case WSAEINTR: return tl::unexpected(EINTR);
        case WSAECONNRESET: return tl::unexpected(ECONNRESET);
        case WSAECONNABORTED: return tl::unexpected(ECONNABORTED);
        default: return tl::unexpected(err);
    }
#else
    // `MSG_DONTWAIT` keeps this one call from blocking even on a blocking socket.
    const ssize_t n = ::recv(socket, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    return tl::unexpected(errno);
#endif
}

bool processIsRunning(ProcessId pid) {
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A pid that cannot be opened counts as not running.
    if (process == nullptr) return false;
    DWORD code = 0;
    // `STILL_ACTIVE` as the exit code means the process has not ended; the handle is closed before
    // returning.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    // Signal 0 sends nothing and only checks the pid. Any failure, including lacking permission,
    // reads as not running.
    return ::kill(pid, 0) == 0;
#endif
}

SocketPair makeSocketPair() {
#ifdef _WIN32
    // Port 0 lets the system choose a free port, read back with `localPort`.
    auto listener = sys::listenOnLoopback(sys::IpFamily::IPv4, 0);
    if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1");
    sys::UniqueSocket first = connectToLoopback(localPort(listener->get()));
    if (!first) throw std::runtime_error("cannot connect to 127.0.0.1");
    // Waits until the connection is pending before accepting it.
    sys::waitForSocket(listener->get(), sys::WAIT_READABLE);
    auto second = sys::acceptConnection(listener->get());
    if (!second) throw std::runtime_error("cannot accept on 127.0.0.1");
    // `FIONBIO` set to 1 makes `first` non-blocking. The listener closes on return while the pair
    // stays connected.
    u_long on = 1;
    ::ioctlsocket(first.get(), FIONBIO, &on);
    return {std::move(first), std::move(*second)};
#else
    int fds[2];
    // `SOCK_NONBLOCK` and `SOCK_CLOEXEC` set both ends' flags in the same call that makes them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
#endif
}

}  // namespace orvane::testing

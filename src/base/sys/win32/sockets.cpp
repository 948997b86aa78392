/*
 * Gives the socket calls of base/sys their Winsock form. Winsock is started once through
 * ensureStarted before the first socket is made, and every socket made or accepted here is kept
 * from child processes. Listening and accepted sockets are non-blocking, and pollSockets waits on
 * them with WSAPoll, translating between PollEntry flags and Winsock's poll flags. WakeUp builds
 * on listenOnLoopback and acceptConnection to make a connected loopback pair whose read end a poll
 * can watch.
 */
#include "base/sys/sockets.hpp"

// winsock2.h comes before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "windows_text.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Supplies the flag when the Windows headers in use do not define it.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace orvane::sys {

namespace {

// call_once makes the start happen once per process however many threads ask.
void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Version 2.2 of Winsock is requested.
        WSADATA data{};
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Only an interrupt and a would-block are told apart; every other code is a plain failure.
SocketFailure failureOf(int err) {
    if (err == WSAEINTR) return SocketFailure::Interrupted;
    if (err == WSAEWOULDBLOCK) return SocketFailure::WouldBlock;
    return SocketFailure::Failed;
}

// FIONBIO with a nonzero value makes calls on s return WSAEWOULDBLOCK instead of waiting.
bool makeNonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// A socket that no child inherits.
SOCKET newSocket(int family, int type, int protocol) {
    // Winsock is started first, since no socket can be made before WSAStartup.
    ensureStarted();
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

void closeSocket(SocketHandle socket) { ::closesocket(static_cast<SOCKET>(socket)); }

// Each entry's revents is cleared first, so skipped entries report nothing; index keeps each
// polled socket's position in entries so results go back to the right entry.
tl::expected<int, int> pollSockets(std::vector<PollEntry>& entries, int timeoutMs) {
    // WSAPoll takes sockets only, and no entry that is left out: those are skipped here.
    std::vector<WSAPOLLFD> polled;
    std::vector<size_t> index;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].revents = 0;
        if (entries[i].socket == NO_SOCKET) continue;
        SHORT events = 0;
        if (entries[i].events & WAIT_READABLE) events |= POLLRDNORM;
        if (entries[i].events & WAIT_WRITABLE) events |= POLLWRNORM;
        polled.push_back(WSAPOLLFD{static_cast<SOCKET>(entries[i].socket), events, 0});
        index.push_back(i);
    }
    // With nothing to poll, the call only waits out the timeout (a negative one waits forever) and
    // reports 0, as a poll that timed out would.
    if (polled.empty()) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    // n counts the sockets with any event, not the events themselves.
    const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs);
    if (n == SOCKET_ERROR) return tl::unexpected(::WSAGetLastError());
    for (size_t k = 0; k < polled.size(); ++k) {
        const SHORT found = polled[k].revents;
        short r = 0;
        // Normal and priority data both count as readable; errors, hang-ups and invalid sockets
        // get flags of their own.
        if (found & (POLLRDNORM | POLLRDBAND)) r |= WAIT_READABLE;
        if (found & POLLWRNORM) r |= WAIT_WRITABLE;
        if (found & POLLERR) r |= FOUND_ERROR;
        if (found & POLLHUP) r |= FOUND_HANGUP;
        if (found & POLLNVAL) r |= FOUND_INVALID;
        entries[index[k]].revents = r;
    }
    return n;
}

// Polls with no timeout and retries whenever the poll fails, so it returns only once the socket
// reports some event, an error or hang-up included.
void waitForSocket(SocketHandle socket, short events) {
    std::vector<PollEntry> one{PollEntry{socket, events, 0}};
    while (!pollSockets(one, -1)) {
    }
}

tl::expected<size_t, SocketFailure> sendSome(SocketHandle socket, const char* data, size_t len) {
    // Capped at 1 << 30 bytes so the count fits an int; sending fewer bytes is a normal result.
    const int ask = static_cast<int>(std::min<size_t>(len, 1 << 30));
    const int n = ::send(static_cast<SOCKET>(socket), data, ask, 0);
    if (n == SOCKET_ERROR) return tl::unexpected(failureOf(::WSAGetLastError()));
    return static_cast<size_t>(n);
}

tl::expected<size_t, SocketFailure> receiveSome(SocketHandle socket, char* buf, size_t len) {
    const int ask = static_cast<int>(std::min<size_t>(len, 1 << 30));
    // A return of 0 is passed on as is and means the peer has closed its side.
    const int n = ::recv(static_cast<SOCKET>(socket), buf, ask, 0);
    if (n == SOCKET_ERROR) return tl::unexpected(failureOf(::WSAGetLastError()));
    return static_cast<size_t>(n);
}

void shutdownSending(SocketHandle socket) { ::shutdown(static_cast<SOCKET>(socket), SD_SEND); }

void abortConnection(UniqueSocket& socket) {
    if (!socket) return;
    // A linger with zero timeout makes the close reset the connection at once instead of ending it
    // gracefully; reset then closes the socket.
    linger l{1, 0};
    ::setsockopt(static_cast<SOCKET>(socket.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    socket.reset();
}

tl::expected<UniqueSocket, SocketFailure> acceptConnection(SocketHandle listener) {
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int err = ::WSAGetLastError();
        // A connection reset before it was taken is reported as Interrupted, so the caller can
        // accept again.
        if (err == WSAECONNRESET || err == WSAEINTR) return tl::unexpected(SocketFailure::Interrupted);
        return tl::unexpected(err == WSAEWOULDBLOCK ? SocketFailure::WouldBlock : SocketFailure::Failed);
    }
    // The accepted socket is then made non-inheritable, like those from newSocket.
    UniqueSocket owned(static_cast<SocketHandle>(s));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (!makeNonBlocking(s)) return tl::unexpected(SocketFailure::Interrupted);  // drop it, take the next
    return owned;
}

// Port 0 lets the system choose a free port, which WakeUp::make reads back with getsockname. The
// socket listens on the loopback address only, with a backlog of 128, and is non-blocking.
tl::expected<UniqueSocket, int> listenOnLoopback(IpFamily family, int port) {
    const int af = family == IpFamily::IPv4 ? AF_INET : AF_INET6;
    const SOCKET s = newSocket(af, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return tl::unexpected(::WSAGetLastError());
    UniqueSocket owned(static_cast<SocketHandle>(s));
    // SO_REUSEADDR would let another program take the port over on Windows: the port is held exclusively.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    int rc;
    if (af == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = ::htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // V6ONLY keeps the IPv6 socket to IPv6, so an IPv4 listener on the same port stays
        // separate.
        DWORD v6only = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = ::htons(static_cast<u_short>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) rc = ::listen(s, 128);
    if (rc != 0 || !makeNonBlocking(s)) return tl::unexpected(::WSAGetLastError());
    return owned;
}

// The raw handle is returned unowned; closeSocket closes it.
tl::expected<SocketHandle, int> openConnectionSocket(int family, int type, int protocol) {
    const SOCKET s = newSocket(family, type, protocol);
    if (s == INVALID_SOCKET) return tl::unexpected(::WSAGetLastError());
    return static_cast<SocketHandle>(s);
}

void limitUnsentBytes(SocketHandle, int) {}  // no such limit on Windows

// Tries the connection once and turns the outcome into a message. The path plus its terminating
// null must fit sun_path, so the longest path allowed is one byte shorter than the field. When the
// connection succeeds, only a general message is returned; the socket closes on return either way.
std::string unixSocketFailure(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return fmt::format("dial unix {}: the socket path is longer than {} bytes", path, sizeof addr.sun_path - 1);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const SOCKET s = newSocket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return fmt::format("dial unix {}: socket: {}", path, socketErrorText(::WSAGetLastError()));
    const UniqueSocket owned(static_cast<SocketHandle>(s));
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fmt::format("dial unix {}: connect: {}", path, socketErrorText(::WSAGetLastError()));
    }
    return fmt::format("dial unix {}: the connection failed", path);
}

tl::expected<WakeUp, int> WakeUp::make() {
    // WSAPoll waits on sockets only: the wake-up is a connected pair of loopback sockets, made through a
    // listener that takes exactly this one connection.
    auto listener = listenOnLoopback(IpFamily::IPv4, 0);
    if (!listener) return tl::unexpected(listener.error());
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(static_cast<SOCKET>(listener->get()), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return tl::unexpected(::WSAGetLastError());
    }
    const SOCKET client = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client == INVALID_SOCKET) return tl::unexpected(::WSAGetLastError());
    UniqueSocket writeEnd(static_cast<SocketHandle>(client));
    // The client socket is blocking, so connect returns once the loopback connection is made.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return tl::unexpected(::WSAGetLastError());
    }
    // The connection is queued on the listener by now; a non-blocking accept takes it.
    std::vector<PollEntry> ready{PollEntry{listener->get(), WAIT_READABLE, 0}};
    // Waits at most 5000 ms for the listener to report the connection; a timeout gives
    // WSAETIMEDOUT. The listener closes when make returns.
    if (auto n = pollSockets(ready, 5000); !n || *n == 0) return tl::unexpected(WSAETIMEDOUT);
    auto readEnd = acceptConnection(listener->get());
    if (!readEnd) return tl::unexpected(WSAECONNABORTED);
    return WakeUp(std::move(*readEnd), std::move(writeEnd));
}

// A poll watching this handle sees it readable once wake has sent a byte.
SocketHandle WakeUp::waitHandle() const { return read_.get(); }

void WakeUp::wake() {
    // One byte is enough to make the read end readable.
    const char b = 1;
    (void)::send(static_cast<SOCKET>(write_.get()), &b, 1, 0);
}

// inet_pton returns 1 only for a valid address; out needs 4 bytes for IPv4 and 16 for IPv6.
bool parseIpAddress(IpFamily family, const std::string& text, unsigned char* out) {
    return ::inet_pton(family == IpFamily::IPv4 ? AF_INET : AF_INET6, text.c_str(), out) == 1;
}

// FormatMessageW allocates the text, which is copied and then freed with LocalFree; trailing line
// ends and periods are cut, so "Access is denied.\r\n" becomes "Access is denied". A code without
// a message gives "error" and the number.
std::string socketErrorText(int err) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                     nullptr);
    if (n == 0 || text == nullptr) return fmt::format("error {}", err);
    std::wstring message(text, n);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return narrow(message);
}

void keepBrokenPipesFromEndingThread() {}  // no SIGPIPE on Windows

// Calls after the first do nothing, as ensureStarted runs its work once.
void startSockets() { ensureStarted(); }

}  // namespace orvane::sys

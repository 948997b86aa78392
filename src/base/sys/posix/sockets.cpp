/*
 * The POSIX half of the socket seam: thin wrappers over poll, send, recv, accept4, bind and listen
 * that hand back results through tl::expected, as an errno value or as a SocketFailure sorted from
 * errno by failureOf. The static asserts make PollEntry and the wait bits identical to pollfd and
 * the poll flags, so a caller's vector goes to poll unchanged. WakeUp is a non-blocking pipe whose
 * read end joins a caller's poll set; nothing here ever reads it. startSockets has nothing to set
 * up.
 */
#include "base/sys/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::sys {

// These checks stop the build if the shared bits or the PollEntry layout ever differ from poll's,
// instead of misreading revents at run time.
static_assert(WAIT_READABLE == POLLIN && WAIT_WRITABLE == POLLOUT && FOUND_ERROR == POLLERR &&
              FOUND_HANGUP == POLLHUP && FOUND_INVALID == POLLNVAL);
static_assert(sizeof(PollEntry) == sizeof(pollfd) && offsetof(PollEntry, events) == offsetof(pollfd, events) &&
              offsetof(PollEntry, revents) == offsetof(pollfd, revents));

tl::expected<int, int> pollSockets(std::vector<PollEntry>& entries, int timeoutMs) {
    // The entries have the layout of pollfd, and NO_SOCKET (-1) is what poll leaves out.
    const int n = ::poll(reinterpret_cast<pollfd*>(entries.data()), entries.size(), timeoutMs);
    if (n < 0) return tl::unexpected(errno);
    return n;
}

void waitForSocket(SocketHandle socket, short events) {
    pollfd p{socket, events, 0};
    // Only EINTR restarts the wait; any other poll failure returns at once, with nothing reported.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

namespace {
SocketFailure failureOf(int err) {
    if (err == EINTR) return SocketFailure::Interrupted;
    // Both names are checked because POSIX lets EAGAIN and EWOULDBLOCK be different values.
    if (err == EAGAIN || err == EWOULDBLOCK) return SocketFailure::WouldBlock;
    return SocketFailure::Failed;
}
}  // namespace

tl::expected<size_t, SocketFailure> sendSome(SocketHandle socket, const char* data, size_t len) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure (Failed) instead of SIGPIPE;
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket.
    const ssize_t n = ::send(socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return tl::unexpected(failureOf(errno));
    return static_cast<size_t>(n);
}

tl::expected<size_t, SocketFailure> receiveSome(SocketHandle socket, char* buf, size_t len) {
    const ssize_t n = ::recv(socket, buf, len, MSG_DONTWAIT);
    // A return of 0 is passed on as success: the peer ended its sending half.
    if (n < 0) return tl::unexpected(failureOf(errno));
    return static_cast<size_t>(n);
}

void shutdownSending(SocketHandle socket) { ::shutdown(socket, SHUT_WR); }

void abortConnection(UniqueSocket& socket) {
    if (!socket) return;
    // Linger on with a zero timeout makes the close below drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket.reset();
}

tl::expected<UniqueSocket, SocketFailure> acceptConnection(SocketHandle listener) {
    UniqueSocket fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) return fd;
    // ECONNABORTED is a connection reset while it was queued, so the caller should simply accept
    // again.
    if (errno == EINTR || errno == ECONNABORTED) return tl::unexpected(SocketFailure::Interrupted);
    // Only WouldBlock passes through from failureOf, as EINTR was handled above.
    return tl::unexpected(failureOf(errno) == SocketFailure::WouldBlock ? SocketFailure::WouldBlock
                                                                        : SocketFailure::Failed);
}

tl::expected<UniqueSocket, int> listenOnLoopback(IpFamily family, int port) {
    const int af = family == IpFamily::IPv4 ? AF_INET : AF_INET6;
    UniqueSocket fd(::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return tl::unexpected(errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (af == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // listen runs only when bind worked, so the errno below comes from whichever step failed.
    if (rc == 0) rc = ::listen(fd.get(), 128);
    if (rc != 0) return tl::unexpected(errno);
    return fd;
}

tl::expected<SocketHandle, int> openConnectionSocket(int family, int type, int protocol) {
    // Only close-on-exec is added; blocking mode stays as the caller's type asks.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return tl::unexpected(errno);
    return fd;
}

void limitUnsentBytes(SocketHandle socket, int bytes) {
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

std::string unixSocketFailure(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL: with Linux's 108-byte array, a path of 107
    // bytes is the longest accepted.
    if (path.size() >= sizeof addr.sun_path) {
        return fmt::format("dial unix {}: the socket path is longer than {} bytes", path, sizeof addr.sun_path - 1);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fmt::format("dial unix {}: socket: {}", path, std::strerror(errno));
    int err = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    // Connecting to a file that is not a socket fails with ECONNREFUSED, so stat tells that case
    // apart.
    if (err == ECONNREFUSED) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return fmt::format("dial unix {}: connect: not a socket", path);
        }
    }
    // When the connect succeeds there is no system reason to quote.
    if (err == 0) return fmt::format("dial unix {}: the connection failed", path);
    return fmt::format("dial unix {}: connect: {}", path, std::strerror(err));
}

tl::expected<WakeUp, int> WakeUp::make() {
    int fds[2];
    // Both ends are non-blocking, so wake never blocks: on a full pipe the write fails with
    // EAGAIN, yet the read end is already readable.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(errno);
    return WakeUp(UniqueSocket(fds[0]), UniqueSocket(fds[1]));
}

SocketHandle WakeUp::waitHandle() const { return read_.get(); }

void WakeUp::wake() {
    char b = 1;
    // Only EINTR repeats the write; any other failure leaves it be.
    while (::write(write_.get(), &b, 1) < 0 && errno == EINTR) {
    }
}

bool parseIpAddress(IpFamily family, const std::string& text, unsigned char* out) {
    return ::inet_pton(family == IpFamily::IPv4 ? AF_INET : AF_INET6, text.c_str(), out) == 1;
}

std::string socketErrorText(int err) { return std::strerror(err); }

void keepBrokenPipesFromEndingThread() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask is per thread: other threads still get SIGPIPE's action, and here a write to a
    // closed connection fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

void startSockets() {}

}  // namespace orvane::sys

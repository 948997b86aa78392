/*
 * The POSIX half of the terminal queries, through isatty, TIOCGWINSZ and a zero-timeout poll; the
 * console needs no setup here.
 */
#include "base/sys/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane::sys {

int standardFd(StandardStream stream) { return static_cast<int>(stream); }

bool isTerminal(StandardStream stream) { return ::isatty(standardFd(stream)) == 1; }

int terminalColumns(int fd) {
    struct winsize ws {};
    // Fails on anything but a terminal, giving 0.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void prepareConsole() {}

void restoreConsole() {}

bool standardErrorGone() {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    // The zero timeout never waits; POLLHUP or POLLERR mean no reader, POLLNVAL a closed
    // descriptor.
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace orvane::sys

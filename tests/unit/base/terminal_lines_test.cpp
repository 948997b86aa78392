#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "base/terminal_lines.hpp"

using namespace orvane;

namespace {
// Runs body against a TerminalLines on a pipe and gives back every byte written.
template <typename Body>
std::string bytesWritten(bool isTerminal, Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        TerminalLines lines(fds[1], isTerminal);
        body(lines);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

void statusThenLines(TerminalLines& lines) {
    lines.writeLine("Adding ./site");
    lines.setStatus("1/3 files");
    lines.setStatus("2/3 files");
    lines.writeLine("Added ./site");
    lines.clearStatus();
    lines.setStatus("waiting");
    lines.clearStatus();
    lines.clearStatus();
}
}  // namespace

TEST(TerminalLines, StatusLineIsRewrittenAndErasedBeforeTheNextLineOnATerminal) {
    EXPECT_EQ(bytesWritten(true, statusThenLines),
              "Adding ./site\n\r\x1b[K1/3 files\r\x1b[K2/3 files\r\x1b[KAdded ./site\n\r\x1b[Kwaiting\r\x1b[K");
}

TEST(TerminalLines, NoStatusBytesWhenNotATerminal) {
    EXPECT_EQ(bytesWritten(false, statusThenLines), "Adding ./site\nAdded ./site\n");
}

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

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

TEST(TerminalLines, TextFromOutsideCannotSplitALineOrReachTheTerminalAsAnEscape) {
    const std::string forged = "key\x1b]0;owned\x07\r\n[OK] forged";
    EXPECT_EQ(bytesWritten(true,
                           [&](TerminalLines& lines) {
                               lines.writeLine("Generated key " + forged);
                               lines.setStatus("Adding " + forged);
                               lines.writeLine("Added");
                           }),
              "Generated key key\\x1b]0;owned\\x07\\r\\n[OK] forged\n"
              "\r\x1b[KAdding key\\x1b]0;owned\\x07\\r\\n[OK] forged"
              "\r\x1b[KAdded\n");
}

TEST(TerminalLines, AfterAFailedWriteNothingMoreIsWritten) {
    // The reader of standard error went away: the write fails (EPIPE, the signal being ignored as the tool
    // ignores it), and later lines are dropped, even once the descriptor could take them again.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int gone[2], good[2];
    ASSERT_EQ(::pipe(gone), 0);
    ASSERT_EQ(::pipe(good), 0);
    ::close(gone[0]);
    const int fd = ::dup(gone[1]);
    TerminalLines lines(fd, true);
    lines.writeLine("first");  // fails
    ASSERT_EQ(::dup2(good[1], fd), fd);
    lines.writeLine("second");
    lines.setStatus("status");
    TerminalLines fresh(fd, false);
    fresh.writeLine("control");  // the descriptor itself takes lines again
    for (int f : {fd, gone[1], good[1]}) ::close(f);
    ::sigaction(SIGPIPE, &old, nullptr);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(good[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(good[0]);
    EXPECT_EQ(out, "control\n");
}

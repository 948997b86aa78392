#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <string>

#include "base/terminal_lines.hpp"
#include "test_helpers.hpp"

using namespace orvane;

namespace {
// Runs body against a TerminalLines on a pipe and gives back every byte written.
template <typename Body>
std::string bytesWritten(bool isTerminal, Body body) {
    auto pipe = orvane::testing::makePipe();
    {
        TerminalLines lines(pipe.writeEnd.get(), isTerminal);
        body(lines);
    }
    pipe.writeEnd.reset();
    return orvane::testing::readToEnd(pipe.readEnd.get());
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
#ifndef _WIN32
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
#endif
    auto gone = orvane::testing::makePipe();
    auto good = orvane::testing::makePipe();
    gone.readEnd.reset();
    UniqueFd fd(orvane::testing::duplicateFd(gone.writeEnd.get()));
    ASSERT_TRUE(fd.valid());
    TerminalLines lines(fd.get(), true);
    lines.writeLine("first");  // fails
    ASSERT_TRUE(orvane::testing::duplicateOnto(good.writeEnd.get(), fd.get()));
    lines.writeLine("second");
    lines.setStatus("status");
    TerminalLines fresh(fd.get(), false);
    fresh.writeLine("control");  // the descriptor itself takes lines again
    fd.reset();
    good.writeEnd.reset();
#ifndef _WIN32
    ::sigaction(SIGPIPE, &old, nullptr);
#endif
    EXPECT_EQ(orvane::testing::readToEnd(good.readEnd.get()), "control\n");
}

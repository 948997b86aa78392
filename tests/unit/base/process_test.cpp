#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "base/child_process.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

// The children here are programs of the system: POSIX tools on POSIX systems, Windows' own on Windows.
#ifndef _WIN32
TEST(ProcessRunner, ChildInheritsOnlyTheStandardStreams) {
    // a descriptor of ours without close-on-exec (as a library may leave a connection) stays with us
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const UniqueFd readEnd(fds[0]);
    const UniqueFd writeEnd(fds[1]);
    const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fds[0]) + " && test ! -e /proc/self/fd/" +
                              std::to_string(fds[1]);
    auto ran = runProgram({"sh", "-c", probe});
    EXPECT_TRUE(ran) << ran.error();
}

TEST(ProcessRunner, ChildStartsWithNoSignalBlocked) {
    // the tool keeps the ending signals blocked in every thread; the child must not inherit that
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    auto ran = runProgram({"grep", "-qE", "^SigBlk:[[:space:]]+0+$", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(ran) << ran.error();
}

TEST(ProcessRunner, ReportsExitStatusMissingProgramAndNoStdin) {
    auto failureOf = [](const std::vector<std::string>& argv) -> std::string {
        auto ran = runProgram(argv);
        return ran ? "ok" : ran.error();
    };
    EXPECT_EQ(failureOf({"true"}), "ok");
    EXPECT_EQ(failureOf({"sh", "-c", "exit 23"}), "exit status 23");
    EXPECT_EQ(failureOf({"sh", "-c", "kill -KILL $$"}), "signal: Killed");
    EXPECT_EQ(failureOf({"orvane-no-such-program"}),
              "exec: \"orvane-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(failureOf({}), "exec: no command");
    // standard input is /dev/null: a reader sees end of input at once
    EXPECT_EQ(failureOf({"sh", "-c", "read line && exit 5; exit 0"}), "ok");
    // arguments are never interpreted by a shell
    EXPECT_EQ(failureOf({"test", "a;exit 3", "=", "a;exit 3"}), "ok");
}

TEST(ChildProcessTest, AChildNotWaitedForIsKilledAndReapedByItsOwner) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn(ChildLaunch{{"sleep", "120"}, std::nullopt, true, -1});
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
        ChildProcess moved = std::move(*child);  // the moved-from owner lets go of it
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Reaped: the number names no process (a zombie would still take the signal test).
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, EnvironmentAndStandardOutputAreTheCallersChoice) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    auto child = ChildProcess::spawn(ChildLaunch{
        {"sh", "-c", "echo \"$ONLY_THIS${HOME:-}\""}, std::vector<std::string>{"ONLY_THIS=yes"}, true, writeEnd.get()});
    ASSERT_TRUE(child) << child.error();
    writeEnd.reset();
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(out, "yes\n");
    EXPECT_FALSE(child->wait());  // reaped once only
}
#else
TEST(ProcessRunner, ReportsExitStatusMissingProgramAndNoStdin) {
    auto failureOf = [](const std::vector<std::string>& argv) -> std::string {
        auto ran = runProgram(argv);
        return ran ? "ok" : ran.error();
    };
    EXPECT_EQ(failureOf({"cmd", "/c", "exit 0"}), "ok");
    EXPECT_EQ(failureOf({"cmd", "/c", "exit 23"}), "exit status 23");
    EXPECT_EQ(failureOf({"orvane-no-such-program"}),
              "exec: \"orvane-no-such-program\": executable file not found in %PATH%");
    EXPECT_EQ(failureOf({}), "exec: no command");
    // standard input is NUL: a reader sees end of input at once
    EXPECT_EQ(failureOf({"cmd", "/c", "set /p line= & if defined line (exit 5) else (exit 0)"}), "ok");
}

TEST(ChildProcessTest, AChildNotWaitedForIsKilledAndReapedByItsOwner) {
    ProcessId pid = 0;
    {
        auto child = ChildProcess::spawn(ChildLaunch{{"ping", "-n", "120", "127.0.0.1"}, std::nullopt, true, -1});
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
        ChildProcess moved = std::move(*child);  // the moved-from owner lets go of it
        ASSERT_TRUE(orvane::testing::processIsRunning(pid));
    }
    EXPECT_FALSE(orvane::testing::processIsRunning(pid));
}

TEST(ChildProcessTest, EnvironmentAndStandardOutputAreTheCallersChoice) {
    auto pipe = orvane::testing::makePipe();
    auto child = ChildProcess::spawn(ChildLaunch{{"cmd", "/c", "echo %ONLY_THIS%%USERPROFILE%"},
                                                 std::vector<std::string>{"ONLY_THIS=yes"},
                                                 true,
                                                 pipe.writeEnd.get()});
    ASSERT_TRUE(child) << child.error();
    pipe.writeEnd.reset();
    const std::string out = orvane::testing::readToEnd(pipe.readEnd.get());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(decodeExitStatus(*status).exited && decodeExitStatus(*status).code == 0);
    EXPECT_EQ(out, "yes%USERPROFILE%\r\n");  // cmd leaves an unset variable as it is written
    EXPECT_FALSE(child->wait());             // reaped once only
}
#endif

}  // namespace
}  // namespace orvane

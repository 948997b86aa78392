#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>
#include <thread>

#include "base/file_io.hpp"
#include "test_helpers.hpp"

using namespace orvane;

TEST(FileIo, ReadWholeFileTellsMissingFromEmpty) {
    orvane::testing::TempDir tmp;
    const std::string dir = tmp.str();
    const std::string empty = dir + "/empty", data = dir + "/data";
    std::ofstream(empty).close();
    std::ofstream(data, std::ios::binary) << std::string("a\0b\n", 4);
    EXPECT_EQ(readWholeFile(data), std::string("a\0b\n", 4));
    EXPECT_EQ(readWholeFile(empty), "");
    EXPECT_EQ(readWholeFile(data, 3), tl::unexpected(FileFailure{"read", EFBIG}));  // longer than the limit
    auto errorText = [](const std::string& path) {
        auto content = readWholeFile(path);
        return content ? std::string("read") : fileErrorText(content.error().op, path, content.error().err);
    };
    EXPECT_EQ(errorText(dir + "/missing"), "open " + dir + "/missing: No such file or directory");
    EXPECT_EQ(errorText(dir), "read " + dir + ": Is a directory");  // a folder opens but cannot be read
}

TEST(FileIo, ReadWholeFileNeverWaitsOnAFifoNorReadsAnEndlessDeviceForEver) {
    orvane::testing::TempDir tmp;
    const std::string dir = tmp.str();
    const std::string fifo = dir + "/fifo", link = dir + "/link", data = dir + "/data";
    std::ofstream(data, std::ios::binary) << "0123456789";
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
#endif
    struct Case {
        std::string path;
        size_t maxBytes;
        FileKinds kinds;
        std::string expected;  // the content, or the error text
    };
    const std::vector<Case> cases = {
#ifndef _WIN32  // (no FIFOs and no endless devices on Windows; a symbolic link there needs a privilege)
        // a FIFO with no writer: refused when a regular file is asked for, else read to its (immediate) end
        {fifo, 4096, FileKinds::RegularOnly, "open " + fifo + ": not a regular file"},
        {fifo, 4096, FileKinds::Any, ""},
        {"/dev/zero", 4096, FileKinds::RegularOnly, "open /dev/zero: not a regular file"},
        {"/dev/zero", 4096, FileKinds::Any, "read /dev/zero: File too large"},
        {link, 4096, FileKinds::RegularOnly, "0123456789"},  // a link to a regular file is followed
#endif
        {dir, 4096, FileKinds::RegularOnly, "read " + dir + ": Is a directory"},
        {data, 10, FileKinds::RegularOnly, "0123456789"},  // exactly at the limit
        {data, 9, FileKinds::RegularOnly, "read " + data + ": File too large"},
    };
    for (const auto& c : cases) {
        auto content = readWholeFile(c.path, c.maxBytes, c.kinds);
        const std::string got = content ? *content : fileErrorText(content.error().op, c.path, content.error().err);
        EXPECT_EQ(got, c.expected) << c.path << " " << static_cast<int>(c.kinds);
    }
}

// Made with fork and a non-blocking pipe, which a Windows program has not: kept to POSIX systems.
#ifndef _WIN32
TEST(FileIo, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // In a child, so that the test process keeps its own standard streams.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(100);
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        ensureStandardDescriptorsOpen();
        struct stat devNull {};
        struct stat st {};
        int failures = 0;
        ::stat("/dev/null", &devNull);
        for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
            failures += ::fstat(fd, &st) != 0 || st.st_rdev != devNull.st_rdev;
        }
        // fd 1 was open (a pipe) and stays what it was; a new file takes a number above 2
        failures += ::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode);
        failures += ::open("/dev/null", O_RDONLY) <= STDERR_FILENO;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FileIo, WriteAllWaitsWhileANonBlockingDescriptorIsFull) {
    // Standard error may be a pipe that another process made non-blocking: a full pipe is no failure.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string data(1 << 20, 'x');  // far more than the pipe holds
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            pollfd ready{fds[0], POLLIN, 0};
            ::poll(&ready, 1, -1);
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n == 0) break;
            if (n > 0) received.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(writeAll(fds[1], data), 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), data.size());
}
#endif

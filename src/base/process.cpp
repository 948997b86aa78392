#include "base/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/interrupts.hpp"
#include "base/go_quote.hpp"

extern char** environ;

namespace orvane {

std::optional<std::string> runProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) return "exec: no command";
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child gets nothing of ours beyond the three standard streams (no API-server connection, no
    // listener of the port forward).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The tool's own signal handling (blocked signals) is not passed on.
    const ChildSignalAttributes signalAttributes;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, signalAttributes.get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (rc == ENOENT) return fmt::format("exec: {}: executable file not found in $PATH", goQuote(argv[0]));
        return fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc));
    }
    {
        // An interrupted run ends the child with SIGTERM (when the signal came to the whole process group
        // the child has it already). The child stays unreaped until it can no longer be signalled.
        const TerminateOnInterrupt terminate(pid);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fmt::format("wait: {}", std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return fmt::format("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    return "exit status unknown";
}

}  // namespace orvane

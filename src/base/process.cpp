#include "base/process.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/go_quote.hpp"
#include "base/interrupts.hpp"
#include "base/platform.hpp"

namespace orvane {

tl::expected<void, std::string> runProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) return tl::unexpected(std::string("exec: no command"));
    auto child = ChildProcess::spawn(ChildLaunch{argv, std::nullopt, true, -1});
    if (!child) {
        if (child.error() == ENOENT) {
            // The search path is named as the platform's shell names it.
            const char* pathName = currentPlatform() == Platform::Windows ? "%PATH%" : "$PATH";
            return tl::unexpected(fmt::format("exec: {}: executable file not found in {}", goQuote(argv[0]), pathName));
        }
        return tl::unexpected(fmt::format("fork/exec {}: {}", argv[0], std::strerror(child.error())));
    }
    {
        // An interrupted run ends the child with SIGTERM (when the signal came to the whole process group
        // the child has it already). The child stays unreaped until it can no longer be signalled.
        const TerminateOnInterrupt terminate(child->pid());
        child->waitUntilExited();
    }
    auto status = child->wait();
    if (!status) return tl::unexpected(fmt::format("wait: {}", std::strerror(status.error())));
    const ExitStatus how = decodeExitStatus(*status);
    if (how.exited) {
        if (how.code == 0) return {};
        return tl::unexpected(fmt::format("exit status {}", how.code));
    }
    if (how.signaled) return tl::unexpected(fmt::format("signal: {}", signalDescription(how.signal)));
    return tl::unexpected(std::string("exit status unknown"));
}

}  // namespace orvane

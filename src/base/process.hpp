#pragma once
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace orvane {

// Starts argv[0] found through the search path, with the tool's standard output and standard error and no
// standard input (it reads /dev/null), and waits for it. Never goes through a shell. Succeeds when the
// program ran and exited with status 0, else gives the failure's text ("exit status 23",
// `exec: "rsync": executable file not found in $PATH`, "signal: Killed"). The child starts with an empty
// signal mask and default signal actions, and gets SIGTERM when the run is interrupted.
tl::expected<void, std::string> runProgram(const std::vector<std::string>& argv);

}  // namespace orvane

#pragma once

namespace orvane {

// The number of a process (pid_t on POSIX systems, a process id on Windows).
#ifdef _WIN32
using ProcessId = unsigned long;
#else
using ProcessId = int;
#endif

}  // namespace orvane

#pragma once
#include <spawn.h>

namespace orvane::sys {

// Spawn attributes that give a child an empty signal mask and the default action for the signals the
// tool waits for and SIGPIPE (those not ignored when the tool started), as if the tool had never
// touched them.
class ChildSignalAttributes {
public:
    ChildSignalAttributes();
    ~ChildSignalAttributes();
    ChildSignalAttributes(const ChildSignalAttributes&) = delete;
    ChildSignalAttributes& operator=(const ChildSignalAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace orvane::sys

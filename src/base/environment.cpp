/*
 * Forwards process-environment lookups to sys::environmentVariable.
 */
#include "base/environment.hpp"

#include "base/sys/system.hpp"

namespace orvane {

std::optional<std::string> processEnv(const std::string& name) { return sys::environmentVariable(name); }

}  // namespace orvane

#include "base/environment.hpp"

#include <cstdlib>

namespace orvane {

std::optional<std::string> processEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace orvane

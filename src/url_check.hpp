#pragma once
#include <vector>

namespace orvane {

// The status codes that make a URL check pass.
extern const std::vector<long> OK_STATUSES;

}  // namespace orvane

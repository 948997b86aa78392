#pragma once
#include <functional>
#include <string>

namespace orvane {

// Where a layer writes the whole lines it reports (messages or errors); the command decides where they go.
using Sink = std::function<void(const std::string&)>;

}  // namespace orvane

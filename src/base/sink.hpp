#pragma once
#include <functional>
#include <string>

namespace orvane {

// Where a layer writes the whole lines it reports (messages or errors); the command decides where they go.
// A sink may be called from several threads at once (the re-publish runs its keys in parallel).
using Sink = std::function<void(const std::string&)>;

}  // namespace orvane

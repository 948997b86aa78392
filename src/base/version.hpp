#pragma once
#include <string_view>

namespace orvane {
// Supplied by the build: "<branch>-<seven hex digits of the commit>", or empty outside git.
extern const std::string_view version;
}

#pragma once

namespace orvane {

// The conventions of paths and sockets the tool follows: the node may tell them apart.
enum class Platform { Posix, Windows };

// The platform this build runs on.
Platform currentPlatform();

}  // namespace orvane

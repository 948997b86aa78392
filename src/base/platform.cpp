/*
 * Picks the platform at compile time, from whether _WIN32 is defined.
 */
#include "base/platform.hpp"

namespace orvane {

Platform currentPlatform() {
#ifdef _WIN32
    return Platform::Windows;
#else
    return Platform::Posix;
#endif
}

}  // namespace orvane

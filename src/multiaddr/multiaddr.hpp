#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/platform.hpp"

namespace orvane {

struct MultiaddrComponent {
    std::string protocol;  // its name, e.g. "ip4"
    std::string value;     // empty for protocols without a value; a path protocol's value begins with "/"
};

struct Multiaddr {
    std::vector<MultiaddrComponent> components;
};

// Parses multiaddr text. Trailing slashes are ignored; the text is otherwise taken as it is. The error
// texts are those the tool shows ("failed to parse multiaddr %q: ...").
tl::expected<Multiaddr, std::string> parseMultiaddr(std::string_view text);

// The canonical text of an address: "/" + protocol [+ "/" + value] for each component.
std::string multiaddrText(const Multiaddr& addr);

// Where a connection to the address goes: a host ("127.0.0.1:5001", "[::1]:5001", "localhost") or,
// for a unix address, the socket path.
struct DialTarget {
    bool unixSocket = false;
    std::string address;
};

// The host of the address's leading components; later components are ignored. Errors: "%s is not a
// 'thin waist' address", "%s has ip4 with zone", "%s has multiple zones".
tl::expected<DialTarget, std::string> multiaddrDialTarget(const Multiaddr& addr, Platform platform);

// A socket path as the platform uses it: on Windows without its leading slashes and with backslashes.
std::string unixSocketPathForPlatform(const std::string& path, Platform platform);

// Whether any component is "https" or "tls".
bool multiaddrAsksForTls(const Multiaddr& addr);

}  // namespace orvane

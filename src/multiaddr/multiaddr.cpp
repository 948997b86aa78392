/*
 * Parses multiaddr text into a list of protocol components and checks each value by its protocol's
 * kind from a fixed table. It also writes a list back as text and turns its leading components
 * into a host or socket path to dial. The text and dial functions read components as
 * parseMultiaddr leaves them: a value-taking protocol carries its checked value, and a path value
 * begins with "/".
 */
#include "multiaddr/multiaddr.hpp"

#include <fmt/format.h>

#include <array>

#include "multiformats/peer_id.hpp"
#include "base/go_quote.hpp"
#include "base/sys/sockets.hpp"
#include "base/line_text.hpp"

namespace orvane {

namespace {

// How a protocol's value is checked: None marks a protocol that takes no value, and Path marks one
// that takes the rest of the address.
enum class ValueKind { None, Ip4, Ip6, Port, Zone, Name, Path, PeerId, Text, Cidr };

struct ProtocolInfo {
    std::string_view name;
    ValueKind kind;
};

// The protocols of the multiaddr table.
constexpr std::array<ProtocolInfo, 41> PROTOCOLS{{
    {"ip4", ValueKind::Ip4},
    {"tcp", ValueKind::Port},
    {"dccp", ValueKind::Port},
    {"ip6", ValueKind::Ip6},
    {"ip6zone", ValueKind::Zone},
    {"ipcidr", ValueKind::Cidr},
    {"dns", ValueKind::Name},
    {"dns4", ValueKind::Name},
    {"dns6", ValueKind::Name},
    {"dnsaddr", ValueKind::Name},
    {"sctp", ValueKind::Port},
    {"udp", ValueKind::Port},
    {"p2p-webrtc-star", ValueKind::None},
    {"p2p-webrtc-direct", ValueKind::None},
    {"p2p-stardust", ValueKind::None},
    {"webrtc-direct", ValueKind::None},
    {"webrtc", ValueKind::None},
    {"p2p-circuit", ValueKind::None},
    {"udt", ValueKind::None},
    {"utp", ValueKind::None},
    {"unix", ValueKind::Path},
    {"p2p", ValueKind::PeerId},
    {"ipfs", ValueKind::PeerId},
    {"onion", ValueKind::Text},
    {"onion3", ValueKind::Text},
    {"garlic64", ValueKind::Text},
    {"garlic32", ValueKind::Text},
    {"tls", ValueKind::None},
    {"sni", ValueKind::Name},
    {"noise", ValueKind::None},
    {"quic", ValueKind::None},
    {"quic-v1", ValueKind::None},
    {"webtransport", ValueKind::None},
    {"certhash", ValueKind::Text},
    {"http", ValueKind::None},
    {"http-path", ValueKind::Text},
    {"https", ValueKind::None},
    {"ws", ValueKind::None},
    {"wss", ValueKind::None},
    {"p2p-websocket-star", ValueKind::None},
    {"memory", ValueKind::Text},
}};

// Linear search by exact, case-sensitive name; an unknown or empty name gives nullptr, which the
// parser reports as an unknown protocol. The pointer points into the static table, so it stays
// valid.
const ProtocolInfo* findProtocol(std::string_view name) {
    for (const auto& p : PROTOCOLS) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

tl::unexpected<std::string> invalid(const char* reason) { return tl::unexpected(std::string(reason)); }

// Whether a value is valid for the protocol; the protocol's own reason when it is not.
tl::expected<void, std::string> checkValue(ValueKind kind, const std::string& value) {
    switch (kind) {
        case ValueKind::Ip4: {
            unsigned char buf[4];
            // The parsed bytes in buf are not used; only whether the text parses matters.
            if (!sys::parseIpAddress(sys::IpFamily::IPv4, value, buf)) return invalid("invalid IPv4 address");
            return {};
        }
        case ValueKind::Ip6: {
            unsigned char buf[16];
            if (!sys::parseIpAddress(sys::IpFamily::IPv6, value, buf)) return invalid("invalid IPv6 address");
            return {};
        }
        case ValueKind::Port:
        case ValueKind::Cidr: {
            // Capping the length at six digits before parsing keeps n at most 999999, so it cannot
            // overflow and the range checks see the true value; leading zeros pass, so "0080" is
            // port 80.
            if (value.empty() || value.size() > 6) return invalid("invalid number");
            unsigned long n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return invalid("invalid number");
                n = n * 10 + static_cast<unsigned long>(c - '0');
            }
            if (kind == ValueKind::Port && n > 65535) return invalid("port number greater than 65535");
            if (kind == ValueKind::Cidr && n > 255) return invalid("mask greater than 255");
            return {};
        }
        case ValueKind::Zone:
            if (value.empty()) return invalid("empty ip6zone");
            return {};
        case ValueKind::Name:
            if (value.empty()) return invalid("empty name");
            return {};
        case ValueKind::PeerId: {
            // A peer ID is checked by decoding it fully, and its error text is passed on
            // unchanged.
            auto id = decodePeerId(value);
            if (!id) return tl::unexpected(id.error());
            return {};
        }
        case ValueKind::Text:
            if (value.empty()) return invalid("empty value");
            return {};
        case ValueKind::Path:
        // A path is accepted as it is, and a protocol without a value has nothing to check.
        case ValueKind::None: return {};
    }
    return {};
}

}  // namespace


tl::expected<Multiaddr, std::string> parseMultiaddr(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // A value the parser refuses is named by a short prefix: it may be a whole file's worth of bytes.
    const std::string quoted = goQuote(clippedForLine(text));
    auto fail = [&](const std::string& what) {
        return tl::unexpected(fmt::format("failed to parse multiaddr {}: {}", quoted, what));
    };
    // An empty text passes this check ("/" and "///" are empty after stripping) and is refused
    // below as an empty multiaddr.
    if (!text.empty() && text.front() != '/') return fail("must begin with /");
    std::vector<std::string_view> parts;
    size_t pos = 1;
    while (pos <= text.size() && !text.empty()) {
        size_t next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    if (parts.empty()) return fail("empty multiaddr");
    Multiaddr addr;
    for (size_t i = 0; i < parts.size();) {
        const ProtocolInfo* proto = findProtocol(parts[i]);
        // The unknown name is clipped too, so one long segment cannot flood the error.
        if (proto == nullptr) return fail(fmt::format("unknown protocol {}", clippedForLine(parts[i])));
        ++i;
        MultiaddrComponent comp{std::string(proto->name), ""};
        if (proto->kind != ValueKind::None) {
            // A value-taking protocol at the end, such as "/tcp", has no value left to read.
            if (i >= parts.size()) return fail("unexpected end of multiaddr");
            if (proto->kind == ValueKind::Path) {
                // a path takes the rest of the address
                for (; i < parts.size(); ++i) {
                    comp.value += "/";
                    comp.value += parts[i];
                }
            } else {
                comp.value = std::string(parts[i]);
                ++i;
            }
            // The value is checked only after it is assembled, so a path is checked in its full
            // "/"-joined form.
            if (auto valid = checkValue(proto->kind, comp.value); !valid) {
                return fail(fmt::format("invalid value {} for protocol {}: {}", goQuote(clippedForLine(comp.value)),
                                        proto->name, valid.error()));
            }
        }
        addr.components.push_back(std::move(comp));
    }
    return addr;
}

// A path value already starts with "/", so no separator is added and "/unix/tmp/sock" comes back
// unchanged. A component with an empty value writes only its protocol.
std::string multiaddrText(const Multiaddr& addr) {
    std::string out;
    for (const auto& c : addr.components) {
        out += "/";
        out += c.protocol;
        if (c.value.empty()) continue;
        if (c.value.front() != '/') out += "/";
        out += c.value;
    }
    return out;
}

std::string unixSocketPathForPlatform(const std::string& path, Platform platform) {
    // On every platform but Windows the path is returned untouched.
    if (platform != Platform::Windows) return path;
    // "/C:/run/node.sock" becomes "C:\run\node.sock": all leading slashes are dropped and the
    // remaining slashes become backslashes.
    size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    std::string out = path.substr(start);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

tl::expected<DialTarget, std::string> multiaddrDialTarget(const Multiaddr& addr, Platform platform) {
    const auto& cs = addr.components;
    // Errors name the address by its canonical text, clipped to fit one line.
    const std::string text = clippedForLine(multiaddrText(addr));
    size_t i = 0;
    std::string zone;
    // A leading ip6zone is allowed only directly before ip6, and its value is kept to append to
    // the host.
    if (i < cs.size() && cs[i].protocol == "ip6zone") {
        zone = cs[i].value;
        ++i;
        if (i < cs.size() && cs[i].protocol == "ip4") return tl::unexpected(fmt::format("{} has ip4 with zone", text));
        if (i < cs.size() && cs[i].protocol == "ip6zone")
            return tl::unexpected(fmt::format("{} has multiple zones", text));
        if (i >= cs.size() || cs[i].protocol != "ip6")
            return tl::unexpected(fmt::format("{} is not a 'thin waist' address", text));
    }
    // An empty address, with or without a zone, ends here.
    if (i >= cs.size()) return tl::unexpected(fmt::format("{} is not a 'thin waist' address", text));
    const auto& first = cs[i];
    if (first.protocol == "unix") {
        // For a unix address the socket path is the whole target, and components after it are not
        // read.
        return DialTarget{true, unixSocketPathForPlatform(first.value, platform)};
    }
    const bool ip4 = first.protocol == "ip4";
    const bool ip6 = first.protocol == "ip6";
    const bool dns = first.protocol == "dns" || first.protocol == "dns4" || first.protocol == "dns6";
    if (!ip4 && !ip6 && !dns) return tl::unexpected(fmt::format("{} is not a 'thin waist' address", text));
    std::string host = first.value;
    // "/ip6zone/eth0/ip6/fe80::1/tcp/5001" gives "[fe80::1%eth0]:5001".
    if (ip6 && !zone.empty()) host += "%" + zone;
    // Only tcp or udp directly after the host supplies a port. Any other next component leaves
    // just the host, so "/dns/localhost" gives "localhost".
    const bool hasPort = i + 1 < cs.size() && (cs[i + 1].protocol == "tcp" || cs[i + 1].protocol == "udp");
    if (!hasPort) return DialTarget{false, host};
    const std::string& port = cs[i + 1].value;
    // IPv6 hosts are bracketed so that the colon before the port is unambiguous: "[::1]:5001".
    if (ip6) return DialTarget{false, "[" + host + "]:" + port};
    return DialTarget{false, host + ":" + port};
}

bool multiaddrAsksForTls(const Multiaddr& addr) {
    // Components are matched anywhere in the address, not only after the host.
    for (const auto& c : addr.components) {
        if (c.protocol == "https" || c.protocol == "tls") return true;
    }
    return false;
}

}  // namespace orvane

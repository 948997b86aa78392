/*
 * Tests for multiaddr parsing and for turning a node API multiaddr into the base addresses of the
 * RPC client and the content client. The parse error texts are fixed word for word, including
 * Go-style quoting and the shortening of long values. Other tests cover the Posix and Windows
 * rules for Unix socket paths, the canonical text of a parsed address, and how a p2p component
 * affects the dial target.
 */
#include <gtest/gtest.h>

#include "ipfs_node/node_clients.hpp"
#include "multiaddr/multiaddr.hpp"

using namespace orvane;

TEST(Multiaddr, ParseErrorsCarryTheExactTexts) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"localhost:5001", R"(failed to parse multiaddr "localhost:5001": must begin with /)"},
        {"", R"(failed to parse multiaddr "": empty multiaddr)"},
        {"///", R"(failed to parse multiaddr "": empty multiaddr)"},
        {"/ip5/1.2.3.4", R"(failed to parse multiaddr "/ip5/1.2.3.4": unknown protocol ip5)"},
        {"/ip4/127.0.0.1/tcp", R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp": unexpected end of multiaddr)"},
        {"/ip4/127.0.0.1/tcp/abc",
         R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp/abc": invalid value "abc" for protocol tcp: invalid number)"},
        {"/ip4/127.0.0.1/tcp/70000",
         R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp/70000": invalid value "70000" for protocol tcp: )"
         "port number greater than 65535"},
        {"/ip4/300.0.0.1/tcp/1",
         R"(failed to parse multiaddr "/ip4/300.0.0.1/tcp/1": invalid value "300.0.0.1" for protocol ip4: )"
         "invalid IPv4 address"},
        // a line break at the end is part of the text, shown with Go quoting
        {"/ip4/127.0.0.1/tcp/5001\n",
         R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp/5001\n": invalid value "5001\n" for protocol tcp: )"
         "invalid number"},
        {" /ip4/127.0.0.1", R"(failed to parse multiaddr " /ip4/127.0.0.1": must begin with /)"},
        {"/ip4/1.2.3.4/\xff", "failed to parse multiaddr \"/ip4/1.2.3.4/\\xff\": unknown protocol \xff"},
        // a long value (a whole file's worth) is named by a short prefix
        {"/ip4/127.0.0.1/tcp/" + std::string(4000, '9'),
         "failed to parse multiaddr \"/ip4/127.0.0.1/tcp/" + std::string(181, '9') + "...\": invalid value \"" +
             std::string(200, '9') + "...\" for protocol tcp: invalid number"},
        {"/" + std::string(300, 'x'), "failed to parse multiaddr \"/" + std::string(199, 'x') +
                                          "...\": unknown protocol " + std::string(200, 'x') + "..."},
    };
    // Each case must fail, and its whole error text must match.
    for (const auto& c : cases) {
        auto addr = parseMultiaddr(c.text);
        ASSERT_FALSE(addr) << c.text;
        EXPECT_EQ(addr.error(), c.error);
    }
}

TEST(Multiaddr, BaseAddressesOfBothClients) {
    const struct {
        std::string api;
        std::string rpc;      // RPC client base address, or its error
        std::string content;  // content client URL prefix
    } cases[] = {
        {"/ip4/127.0.0.1/tcp/5001", "http://127.0.0.1:5001", "http://127.0.0.1:5001"},
        {"/ip4/127.0.0.1/tcp/5001///", "http://127.0.0.1:5001", "http://127.0.0.1:5001"},
        {"/ip6/::1/tcp/5001", "http://[::1]:5001", "http://[::1]:5001"},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/5001", "http://[fe80::1%eth0]:5001", "http://[fe80::1%eth0]:5001"},
        {"/dns4/localhost/tcp/5001", "http://localhost:5001", "http://localhost:5001"},
        {"/dns/node.local/udp/7", "http://node.local:7", "http://node.local:7"},
        {"/ip4/127.0.0.1", "http://127.0.0.1", "http://127.0.0.1"},
        {"/ip4/127.0.0.1/tcp/5001/https", "https://127.0.0.1:5001", "http://127.0.0.1:5001"},
        {"/ip4/127.0.0.1/tcp/5001/tls/http", "https://127.0.0.1:5001", "http://127.0.0.1:5001"},
        {"/unix/tmp/node.sock", "unix", "http://unix"},
        {"/tcp/5001", "/tcp/5001 is not a 'thin waist' address", "http:///tcp/5001"},
        {"/ip6zone/x/ip4/1.2.3.4/tcp/1", "/ip6zone/x/ip4/1.2.3.4/tcp/1 has ip4 with zone", ""},
        {"/ip6zone/x/ip6zone/y/ip6/::1", "/ip6zone/x/ip6zone/y/ip6/::1 has multiple zones", ""},
        {"/ip6zone/x", "/ip6zone/x is not a 'thin waist' address", ""},
    };
    for (const auto& c : cases) {
        auto rpc = rpcEndpointFor(c.api, Platform::Posix);
        // The rpc column holds either the expected base address or the expected error, so one
        // comparison covers both outcomes.
        EXPECT_EQ(rpc ? rpc->baseAddress : rpc.error(), c.rpc) << c.api;
        if (!c.content.empty()) {
            EXPECT_EQ(nodeCommandUrl(contentEndpointFor(c.api, Platform::Posix), "add", ""), c.content + "/api/v0/add?")
                << c.api;
        }
    }
    auto unixRpc = rpcEndpointFor("/unix/tmp/node.sock", Platform::Posix);
    EXPECT_EQ(unixRpc->unixSocket, "/tmp/node.sock");
    EXPECT_EQ(nodeCommandUrl(*unixRpc, "key/list", ""), "http://unix/api/v0/key/list?");
    // text that is no multiaddr is kept as the content client's address
    EXPECT_EQ(nodeCommandUrl(contentEndpointFor("localhost:5001", Platform::Posix), "version", ""),
              "http://localhost:5001/api/v0/version?");
    EXPECT_EQ(nodeCommandUrl(contentEndpointFor("https://node:443", Platform::Posix), "version", ""),
              "https://node:443/api/v0/version?");
}

// The path after /unix keeps its leading slashes. On Windows they are dropped and the separators
// become backslashes, while Posix uses the path unchanged.
TEST(Multiaddr, WindowsSocketPathRule) {
    auto addr = parseMultiaddr("/unix//C:/Users/op/ipfs.sock");
    ASSERT_TRUE(addr);
    EXPECT_EQ(multiaddrDialTarget(*addr, Platform::Windows)->address, "C:\\Users\\op\\ipfs.sock");
    EXPECT_EQ(multiaddrDialTarget(*addr, Platform::Posix)->address, "//C:/Users/op/ipfs.sock");
    EXPECT_EQ(unixSocketPathForPlatform("/a/b", Platform::Windows), "a\\b");
}

// The unix protocol takes the rest of the text as one component with a leading slash. Printing the
// address again gives back the input text.
TEST(Multiaddr, CanonicalTextAndPathProtocol) {
    auto addr = parseMultiaddr("/unix/var/run/ipfs/api.sock");
    ASSERT_TRUE(addr);
    ASSERT_EQ(addr->components.size(), 1u);
    EXPECT_EQ(addr->components[0].value, "/var/run/ipfs/api.sock");
    EXPECT_EQ(multiaddrText(*addr), "/unix/var/run/ipfs/api.sock");
    auto p2p = parseMultiaddr("/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
    ASSERT_TRUE(p2p);
    // The peer component does not appear in the dial target, which is only host and port.
    EXPECT_EQ(multiaddrDialTarget(*p2p, Platform::Posix)->address, "1.2.3.4:4001");
    // A p2p value that is not a valid peer ID makes the whole parse fail.
    EXPECT_FALSE(parseMultiaddr("/ip4/1.2.3.4/p2p/notapeer"));
}

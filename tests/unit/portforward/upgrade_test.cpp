#include <gtest/gtest.h>


#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "portforward/upgrade.hpp"
#include "test_sockets.hpp"

using namespace orvane;
using orvane::testing::deadlineFromNow;
using orvane::testing::waitReady;

namespace {}  // namespace

TEST(PortForwardUpgrade, UrlKeepsTheServerPathAndEscapesNames) {
    EXPECT_EQ(portForwardUrl("https://h:6443", "ns", "orvane-pvc-rsync-data"),
              "https://h:6443/api/v1/namespaces/ns/pods/orvane-pvc-rsync-data/portforward");
    EXPECT_EQ(portForwardUrl("https://h/k8s/clusters/c-1/", "a b", "p/q"),
              "https://h/k8s/clusters/c-1/api/v1/namespaces/a%20b/pods/p%2Fq/portforward");
}

TEST(PortForwardUpgrade, RequestCarriesTheUpgradeHeadersAndCredentials) {
    ClusterConnection bearer;
    bearer.bearerToken = "tok";
    std::string req = buildUpgradeRequest("h:6443", "/api/v1/namespaces/ns/pods/p/portforward", bearer);
    EXPECT_EQ(req.rfind("POST /api/v1/namespaces/ns/pods/p/portforward HTTP/1.1\r\nHost: h:6443\r\n", 0), 0u);
    for (const char* line : {"\r\nAuthorization: Bearer tok\r\n", "\r\nConnection: Upgrade\r\n",
                             "\r\nUpgrade: SPDY/3.1\r\n", "\r\nX-Stream-Protocol-Version: portforward.k8s.io\r\n"})
        EXPECT_NE(req.find(line), std::string::npos) << line;
    EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");

    ClusterConnection basic;
    basic.username = "admin";
    basic.password = "s3cret";
    EXPECT_NE(buildUpgradeRequest("h", "/", basic).find("\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"),
              std::string::npos);
    EXPECT_EQ(buildUpgradeRequest("h", "/", ClusterConnection{}).find("Authorization"), std::string::npos);
}

TEST(PortForwardUpgrade, ParsesTheResponseHead) {
    auto head = parseResponseHead(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nX-Accepted-Stream-Protocol-Versions: a\r\n"
        "x-accepted-stream-protocol-versions: b");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 403);
    EXPECT_EQ(head->reason, "Forbidden");
    EXPECT_EQ(head->headers.at("content-type"), "text/plain");
    EXPECT_EQ(head->headers.at("x-accepted-stream-protocol-versions"), "a, b");
    EXPECT_FALSE(parseResponseHead("SSH-2.0-OpenSSH_9.2"));
    EXPECT_FALSE(parseResponseHead("HTTP/1.1 1x1 Nope"));
}

TEST(PortForwardUpgrade, DecidesOnTheAnswer) {
    auto head = [](const std::string& text) { return *parseResponseHead(text); };
    const std::string agreed =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
        "X-Stream-Protocol-Version: portforward.k8s.io";
    struct Case {
        std::string head;
        std::string body;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {agreed, "", std::nullopt},
        {"HTTP/1.1 101 Switching Protocols\r\nconnection: keep-alive, upgrade\r\nupgrade: spdy/3.1\r\n"
         "x-stream-protocol-version: portforward.k8s.io",
         "", std::nullopt},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "X-Stream-Protocol-Version: portforward.k8s.io",
         "", "unable to upgrade connection: the server did not agree to the SPDY/3.1 upgrade"},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1", "",
         "unable to upgrade connection: the server did not agree to the protocol portforward.k8s.io (it chose \"\")"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json",
         R"({"kind":"Status","status":"Failure","message":"pods \"p\" is forbidden","reason":"Forbidden","code":403})",
         "pods \"p\" is forbidden"},
        {"HTTP/1.1 404 Not Found", R"({"kind":"Status","message":""})",
         R"(unable to upgrade connection: {"kind":"Status","message":""})"},
        {"HTTP/1.1 500 Internal Server Error", "pod ns/p is not running\n",
         "unable to upgrade connection: pod ns/p is not running"},
        {"HTTP/1.1 502 Bad Gateway", "", "unable to upgrade connection: 502 Bad Gateway"},
        {"HTTP/1.1 200 OK", "[1,2]", "unable to upgrade connection: [1,2]"},
    };
    for (const auto& c : cases) {
        auto answer = checkUpgradeAnswer(head(c.head), c.body);
        EXPECT_EQ(answer ? std::nullopt : std::optional(answer.error()), c.refusal) << c.head;
    }
}

TEST(PortForwardUpgrade, TransportErrorsNeverShowThePassword) {
    // nothing listens on the port: the connection fails and its text names the URL without the password
    ClusterConnection config;
    config.server = "http://admin:s3cret@127.0.0.1:1";
    auto upgraded = upgradePortForwardConnection(config, "ns", "pod");
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error().find("s3cret"), std::string::npos) << upgraded.error();
    const std::string shown = "Post \"http://admin:xxxxx@127.0.0.1:1/api/v1/namespaces/ns/pods/pod/portforward\"";
    EXPECT_NE(upgraded.error().find(shown), std::string::npos) << upgraded.error();
}

TEST(PortForwardUpgrade, ReadsTheRefusalBodyInEachFraming) {
    const std::string status = R"({"kind":"Status","status":"Failure","message":"pods \"p\" is forbidden","code":403})";
    const std::string longText = "no route to the kubelet " + std::string(100000, '.');
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"chunked",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 10, status.substr(0, 10), status.size() - 10,
                         status.substr(10)),
         "pods \"p\" is forbidden"},
        {"by its length",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 24\r\n\r\npod ns/p is not running\nnot this",
         "unable to upgrade connection: pod ns/p is not running"},
        {"up to the end of the connection",  // longer than what comes with the head
         "HTTP/1.1 502 Bad Gateway\r\n\r\n" + longText, "unable to upgrade connection: " + longText},
        {"without a body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
         "unable to upgrade connection: 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::testing::OneReplyServer server(c.reply);
        ClusterConnection config;
        config.server = server.url();
        config.bearerToken = "tok";
        auto upgraded = upgradePortForwardConnection(config, "ns", "p");
        ASSERT_FALSE(upgraded);
        EXPECT_EQ(upgraded.error(), c.error);
        const std::string request = server.request();
        EXPECT_EQ(request.rfind("POST /api/v1/namespaces/ns/pods/p/portforward HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos)
            << request;
    }
}

TEST(PortForwardUpgrade, AnAgreedUpgradeGivesTheConnectionAndTheBytesAfterTheAnswer) {
    orvane::testing::OneReplyServer server(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
        "X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\nframes");
    ClusterConnection config;
    config.server = server.url();
    auto upgraded = upgradePortForwardConnection(config, "ns", "p");
    ASSERT_TRUE(upgraded) << upgraded.error();
    ASSERT_NE(upgraded->transport, nullptr);
    // The bytes after the head come with the answer or on the connection; together they are "frames".
    std::string rest = upgraded->initialBytes;
    char buf[64];
    while (rest.size() < 6 && waitReady(upgraded->transport->pollFd(), sys::WAIT_READABLE, deadlineFromNow())) {
        auto r = upgraded->transport->recv(buf, sizeof buf);
        if (r.status != spdy::IoStatus::OK && r.status != spdy::IoStatus::AGAIN) break;
        rest.append(buf, r.bytes);
    }
    EXPECT_EQ(rest, "frames");
}

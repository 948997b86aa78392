/*
 * Tests the port-forward dialers: how FallbackDialer picks between a primary and a secondary dial,
 * the WebSocket upgrade request, and the checks on the server's answer. It also tests a real
 * WebSocket dial against a local server that sends one reply, and how failures are classed by
 * whether the server answered at all. CannedDialer gives a fixed outcome and counts its dials, so
 * the fallback rules are checked with no network. The local servers capture the request, so the
 * path and headers the dialer sent can be checked afterwards.
 */
#include <gtest/gtest.h>


#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "net/websocket.hpp"
#include "portforward/upgrade.hpp"
#include "test_sockets.hpp"

using namespace orvane;
using orvane::testing::deadlineFromNow;
using orvane::testing::waitReady;

namespace {

// The search includes the leading CRLF, so a match must begin a header line and the request line
// never matches. The +4 skips those two bytes and ": ". An absent header gives "". With no CRLF
// after the value, the value runs to the end of the request.
std::string headerOf(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

// A dialer that gives a result decided in advance and counts its dials.
class CannedDialer : public PortForwardDialer {
public:
    explicit CannedDialer(std::optional<DialFailure> failure) : failure_(std::move(failure)) {}
    // Success has no transport, and its initialBytes "canned" are what the fallback test takes as
    // the sign of a connection.
    tl::expected<UpgradedConnection, DialFailure> dial() override {
        dials++;
        if (failure_) return tl::unexpected(*failure_);
        return UpgradedConnection{nullptr, "canned"};
    }
    int dials = 0;

private:
    std::optional<DialFailure> failure_;
};

// A first success never dials the secondary, and a first failure of NO_ANSWER is returned with no
// fallback. REFUSED or NOT_AGREED dials the secondary exactly once. The callback hears of the
// first failure only when that second dial succeeds. When both fail, the second failure is the one
// returned.
TEST(PortForwardDialers, FallBackOnceOnlyWhenTheServerAnsweredWithoutAgreeing) {
    using Kind = DialFailure::Kind;
    struct Case {
        std::optional<Kind> first;
        std::optional<Kind> second;
        int secondDials;
        bool noticed;
        std::string outcome;  // the text of the failure given, or "canned" for a connection
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, false, "canned"},   {Kind::NO_ANSWER, std::nullopt, 0, false, "first"},
        {Kind::REFUSED, std::nullopt, 1, true, "canned"},   {Kind::NOT_AGREED, std::nullopt, 1, true, "canned"},
        {Kind::REFUSED, Kind::REFUSED, 1, false, "second"}, {Kind::NOT_AGREED, Kind::NO_ANSWER, 1, false, "second"},
    };
    for (const auto& c : cases) {
        auto failure = [](std::optional<Kind> kind, const char* text) {
            return kind ? std::optional(DialFailure{*kind, text}) : std::nullopt;
        };
        auto primary = std::make_unique<CannedDialer>(failure(c.first, "first"));
        auto secondary = std::make_unique<CannedDialer>(failure(c.second, "second"));
        // The pointer is taken before ownership moves into the FallbackDialer, so the secondary's
        // dial count can be read afterwards. The dialer lives until the end of the loop body.
        CannedDialer* second = secondary.get();
        std::optional<DialFailure> noticed;
        FallbackDialer dialer(std::move(primary), std::move(secondary), [&](const DialFailure& f) { noticed = f; });
        auto result = dialer.dial();
        // Folds both results into one string: the initialBytes on success, the failure text
        // otherwise.
        const std::string outcome = result ? result->initialBytes : result.error().text;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(second->dials, c.secondDials);
        EXPECT_EQ(noticed.has_value(), c.noticed);
        if (noticed) {
            EXPECT_EQ(noticed->kind, *c.first);
            EXPECT_EQ(noticed->text, "first");
        }
    }
}

// The key is passed in, so the request is fixed and checked line by line. It has no body, so it
// has no Content-Length, and it must end with the blank line that closes the head.
TEST(PortForwardDialers, WebSocketRequestAsksForTheTunnelWithTheCredentials) {
    ClusterConnection config;
    config.bearerToken = "tok";
    const std::string req = buildWebSocketUpgradeRequest("h:6443", "/api/v1/namespaces/ns/pods/p/portforward", config,
                                                         "a2V5a2V5a2V5a2V5a2V5aw==");
    // rfind with position 0 is a starts-with check: the request line and Host come first.
    EXPECT_EQ(req.rfind("GET /api/v1/namespaces/ns/pods/p/portforward HTTP/1.1\r\nHost: h:6443\r\n", 0), 0u);
    for (const char* line :
         {"\r\nAuthorization: Bearer tok\r\n", "\r\nConnection: Upgrade\r\n", "\r\nUpgrade: websocket\r\n",
          "\r\nSec-WebSocket-Version: 13\r\n", "\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n",
          "\r\nSec-WebSocket-Protocol: SPDY/3.1+portforward.k8s.io\r\n"})
        EXPECT_NE(req.find(line), std::string::npos) << line;
    EXPECT_EQ(req.find("Content-Length"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
}

// Header names and values are matched regardless of case, and Connection may list several tokens,
// one of them upgrade. A missing protocol header quotes the server's choice as "". A JSON Status
// body gives its message alone, while a plain body gets the "unable to upgrade connection: "
// prefix and loses its trailing newline.
TEST(PortForwardDialers, DecidesOnTheWebSocketAnswer) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = "Sec-WebSocket-Accept: " + webSocketAccept(key);
    const std::string protocol = "Sec-WebSocket-Protocol: SPDY/3.1+portforward.k8s.io";
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade";
    struct Case {
        std::string head;
        std::string body;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {ok + "\r\n" + accept + "\r\n" + protocol, "", std::nullopt},
        {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n" + accept +
             "\r\n" + protocol,
         "", std::nullopt},
        {ok + "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOx=\r\n" + protocol, "",
         "unable to upgrade connection: the server's Sec-WebSocket-Accept does not answer the key"},
        {ok + "\r\n" + accept, "",
         "unable to upgrade connection: the server did not agree to the protocol SPDY/3.1+portforward.k8s.io (it chose "
         "\"\")"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: SPDY/3.1\r\nConnection: Upgrade\r\n" + accept + "\r\n" +
             protocol,
         "", "unable to upgrade connection: the server did not agree to the WebSocket upgrade"},
        {"HTTP/1.1 403 Forbidden",
         R"({"kind":"Status","status":"Failure","message":"pods \"p\" is forbidden","reason":"Forbidden","code":403})",
         "pods \"p\" is forbidden"},
        {"HTTP/1.1 400 Bad Request", "query parameter \"port\" is required\n",
         "unable to upgrade connection: query parameter \"port\" is required"},
    };
    for (const auto& c : cases) {
        // Each head is parsed, then checked against the body and the key that its Accept header
        // must answer.
        auto answer = checkWebSocketAnswer(*parseResponseHead(c.head), c.body, key);
        // Acceptance maps to nullopt, so one comparison covers both accepting and refusing cases.
        EXPECT_EQ(answer ? std::nullopt : std::optional(answer.error()), c.refusal) << c.head;
    }
}

// The reply puts a WebSocket message carrying "hello" directly after the 101 head. The dial must
// hand those bytes to the transport rather than lose them or return them raw.
TEST(PortForwardDialers, WebSocketDialGivesTheMessagesAsAByteStream) {
    orvane::testing::OneReplyServer server([](const std::string& request) {
        std::string frame = "\x82\x05hello";
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
               webSocketAccept(headerOf(request, "Sec-WebSocket-Key")) +
               "\r\nSec-WebSocket-Protocol: SPDY/3.1+portforward.k8s.io\r\n\r\n" + frame;
    });
    ClusterConnection config;
    config.server = server.url();
    // No initialBytes are expected, because the transport unwraps the message and gives its
    // payload through recv.
    auto dialed = makeWebSocketDialer(config, "ns", "p")->dial();
    ASSERT_TRUE(dialed) << dialed.error().text;
    EXPECT_TRUE(dialed->initialBytes.empty());  // the stream has them
    std::string got;
    char buf[64];
    const auto deadline = deadlineFromNow();
    // On AGAIN it waits for the transport's poll handle until the shared deadline. A timeout or
    // any status other than OK ends the loop, and the comparison below then fails.
    while (got.size() < 5) {
        auto r = dialed->transport->recv(buf, sizeof buf);
        if (r.status == IoStatus::AGAIN) {
            if (!waitReady(dialed->transport->pollFd(), sys::WAIT_READABLE, deadline)) break;
            continue;
        }
        if (r.status != IoStatus::OK) break;
        got.append(buf, r.bytes);
    }
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(server.request().rfind("GET /api/v1/namespaces/ns/pods/p/portforward HTTP/1.1\r\n", 0), 0u);
}

// A non-101 answer is REFUSED, with the body as the text, and a 101 without the required headers
// is NOT_AGREED. For both dialers a connection that nothing accepts is NO_ANSWER, which is the
// only kind the fallback does not retry.
TEST(PortForwardDialers, FailuresSayWhetherTheServerAnswered) {
    {
        orvane::testing::OneReplyServer server([](const std::string&) {
            return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnope");
        });
        ClusterConnection config;
        config.server = server.url();
        auto dialed = makeWebSocketDialer(config, "ns", "p")->dial();
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().kind, DialFailure::Kind::REFUSED);
        EXPECT_EQ(dialed.error().text, "unable to upgrade connection: nope");
    }
    {
        orvane::testing::OneReplyServer server([](const std::string&) {
            // The 101 answer lacks both Sec-WebSocket-Accept and Sec-WebSocket-Protocol.
            return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        });
        ClusterConnection config;
        config.server = server.url();
        auto dialed = makeWebSocketDialer(config, "ns", "p")->dial();
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().kind, DialFailure::Kind::NOT_AGREED);
    }
    // Both factories must report an unreachable server in the same words.
    for (auto make : {makeWebSocketDialer, makeSpdyDialer}) {
        // nothing listens there: no answer, and the text names the forward's request as the POST it is
        ClusterConnection config;
        config.server = "http://127.0.0.1:1";
        auto dialed = make(config, "ns", "p")->dial();
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().kind, DialFailure::Kind::NO_ANSWER);
        EXPECT_EQ(dialed.error().text.rfind("Post \"http://127.0.0.1:1/api/v1/namespaces/ns/pods/p/portforward\": ", 0),
                  0u)
            << dialed.error().text;
    }
}

}  // namespace

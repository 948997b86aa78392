/*
 * Tests postToNode, which sends one POST through a request step and turns the libcurl-style
 * callbacks into a reply: status, content type, error body, stream error, and body chunks handed
 * to a sink. FakeRequestStep plays a scripted reply and records the request, so the tests can also
 * check the headers postToNode adds. The second test covers how failures are worded: a sink that
 * refuses the body, an upload source that fails partway, and connect failures where the system's
 * reason is appended.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/sys/sockets.hpp"
#include "ipfs_node/fake_request_step.hpp"
#include "ipfs_node/node_http.hpp"

namespace orvane {
namespace {

using testing::FakeRequestStep;
using testing::ScriptedReply;

// Any fixed URL works; it matters only in the "Post \"...\": " prefix of errors.
const std::string URL = "http://127.0.0.1:5001/api/v0/files/stat?arg=%2F";

// A request body that fails after its first bytes.
class FailingUpload final : public UploadSource {
public:
    // The first read gives one byte, 'x', and every later read fails, so the fake step aborts the
    // request with this text as the upload failure.
    tl::expected<size_t, std::string> read(char* buf, size_t len) override {
        if (sent_) return tl::unexpected(std::string("read /tmp/x: input/output error"));
        sent_ = true;
        buf[0] = 'x';
        return size_t{len > 0 ? 1u : 0u};
    }

private:
    bool sent_ = false;
};

TEST(PostToNodeTest, TheReplyAsTheClientsSeeIt) {
    struct Case {
        const char* title;
        ScriptedReply reply;
        long status;
        std::string contentType;
        std::string errorBody;
        std::string streamError;
        std::string body;  // what onBody received
    };
    // Traces: of two Content-Type headers with differently cased names, "application/json" is
    // reported. A 100 interim response is skipped and 200 kept. X-Stream-Error counts only as a
    // trailer, matched case-insensitively and trimmed, so "  cut short " becomes "cut short". A
    // 500 body goes to errorBody and never reaches the sink, and a 301 without Location is
    // streamed as the answer, with no content type.
    const std::vector<Case> cases = {
        {"a plain reply",
         {200, {"Content-Type: application/json", "content-type: text/plain"}, "{}", {}, CURLE_OK, "", 0},
         200,
         "application/json",
         "",
         "",
         "{}"},
        {"an interim response is passed over",
         {200, {"Content-Type: text/plain"}, "ok", {}, CURLE_OK, "", 100},
         200,
         "text/plain",
         "",
         "",
         "ok"},
        {"the trailer after a streamed body",
         {200,
          {"Content-Type: application/json", "X-Stream-Error: header, not trailer"},
          "{}",
          {"x-stream-error:  cut short "},
          CURLE_OK,
          "",
          0},
         200,
         "application/json",
         "",
         "cut short",
         "{}"},
        {"an error body is kept for the clients, not streamed",
         {500, {"Content-Type: text/plain"}, "broken", {}, CURLE_OK, "", 0},
         500,
         "text/plain",
         "broken",
         "",
         ""},
        {"a redirect status without a Location is an answer",
         {301, {}, "moved", {}, CURLE_OK, "", 0},
         301,
         "",
         "",
         "",
         "moved"},
    };
    for (const auto& c : cases) {
        FakeRequestStep node;
        node.replies = {c.reply};
        std::string body;
        auto reply = postToNode(
            NodePost{URL, "", {"X-Extra: 1"}, nullptr},
            [&](std::string_view chunk) -> tl::expected<void, std::string> {
                body.append(chunk);
                return {};
            },
            node.step());
        ASSERT_TRUE(reply) << c.title << ": " << reply.error();
        EXPECT_EQ(reply->status, c.status) << c.title;
        EXPECT_EQ(reply->hasContentType, !c.contentType.empty()) << c.title;
        EXPECT_EQ(reply->contentType, c.contentType) << c.title;
        EXPECT_EQ(reply->errorBody, c.errorBody) << c.title;
        EXPECT_EQ(reply->streamError, c.streamError) << c.title;
        EXPECT_EQ(body, c.body) << c.title;
        ASSERT_EQ(node.seen.size(), 1u);
        // postToNode puts "Connection: close" and an empty "Expect:" before the caller's headers;
        // in libcurl the empty Expect header stops it from sending "Expect: 100-continue".
        EXPECT_EQ(node.seen[0].headers, (std::vector<std::string>{"Connection: close", "Expect:", "X-Extra: 1"}));
    }
}

TEST(PostToNodeTest, FailuresNameTheRequest) {
    const std::string prefix = "Post \"" + URL + "\": ";
    {
        FakeRequestStep node;  // the reader of the body refuses it: its text alone
        node.replies = {ScriptedReply{200, {"Content-Type: application/json"}, "{}", {}, CURLE_OK, "", 0}};
        auto reply = postToNode(
            NodePost{URL, "", {}, nullptr},
            [](std::string_view) -> tl::expected<void, std::string> { return tl::unexpected(std::string("too deep")); },
            node.step());
        // The sink's error comes back as is, without the request prefix.
        EXPECT_EQ(reply.error(), "too deep");
    }
    {
        FakeRequestStep node;  // the request body fails while it is sent
        FailingUpload upload;
        auto reply = postToNode(NodePost{URL, "", {}, &upload}, nullptr, node.step());
        // An upload failure is prefixed with the request, and a request with an upload source is
        // sent with chunked transfer encoding.
        EXPECT_EQ(reply.error(), prefix + "read /tmp/x: input/output error");
        EXPECT_NE(std::find(node.seen[0].headers.begin(), node.seen[0].headers.end(), "Transfer-Encoding: chunked"),
                  node.seen[0].headers.end());
    }
    {
        FakeRequestStep node;  // the system's reason is added where libcurl's text leaves it out
        node.replies = {ScriptedReply{0, {}, "", {}, CURLE_COULDNT_CONNECT, "Couldn't connect to server", 0}};
        // Wraps the fake so that the result also carries a socket error code, as if creating the
        // socket had failed.
        auto step = [&](const HttpRequest& r) {
            HttpResult result = node.step()(r);
#ifdef _WIN32
            result.socketErrno = 10024;  // WSAEMFILE: socket errors are the socket library's codes on Windows
#else
            result.socketErrno = EMFILE;
#endif
            return result;
        };
        auto reply = postToNode(NodePost{URL, "", {}, nullptr}, nullptr, step);
#ifdef _WIN32
        EXPECT_EQ(reply.error(), prefix + "Couldn't connect to server: socket: " + sys::socketErrorText(10024));
        EXPECT_EQ(reply.error().find("error 10024"), std::string::npos);  // the system's words, not the number
#else
        // The reason is appended after "socket: " in the system's words, here EMFILE's text.
        EXPECT_EQ(reply.error(), prefix + "Couldn't connect to server: socket: Too many open files");
#endif
    }
#ifndef _WIN32  // (Wine has no unix sockets: the Windows words for a missing one cannot be seen here)
    {
        FakeRequestStep node;  // a local socket that is not there says so in the system's words
        node.replies = {ScriptedReply{0, {}, "", {}, CURLE_COULDNT_CONNECT, "Couldn't connect to server", 0}};
        auto reply = postToNode(NodePost{URL, "/nonexistent/orvane.sock", {}, nullptr}, nullptr, node.step());
        // With a unix socket path, libcurl's cause is replaced by "dial unix <path>: connect: "
        // followed by the system's text.
        EXPECT_EQ(reply.error(), prefix + "dial unix /nonexistent/orvane.sock: connect: No such file or directory");
        // The socket path reaches the request step unchanged.
        EXPECT_EQ(node.seen[0].unixSocket, "/nonexistent/orvane.sock");
    }
#endif
}

}  // namespace
}  // namespace orvane

#include <gtest/gtest.h>

#include <cerrno>

#include "net/curl_handles.hpp"
#include "net/http_request.hpp"
#include "portforward/test_sockets.hpp"

namespace orvane {
namespace {

using testing::OneReplyServer;

// A request body that gives its first piece and then fails.
class FailingUpload final : public UploadSource {
public:
    tl::expected<size_t, std::string> read(char* buf, size_t len) override {
        if (calls_++ > 0) return tl::unexpected(std::string("the file went away"));
        const std::string piece = "abc";
        const size_t n = std::min(len, piece.size());
        piece.copy(buf, n);
        return n;
    }

private:
    int calls_ = 0;
};

TEST(PerformRequestTest, SendsTheRequestAndHandsOnEveryHeaderLineAndTheBody) {
    OneReplyServer server("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello");
    CurlEasy handle = makeCurlEasy();
    std::vector<std::string> lines;
    std::string body;
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url() + "/a/../b?x=1";
    request.pathAsIs = true;
    request.headers = {"X-Test: yes", "Accept:"};
    request.body = "{}";
    request.userAgent = "orvane-test";
    request.onHeaderLine = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    request.onBody = [&](std::string_view data) {
        body.append(data);
        return true;
    };
    const HttpResult result = performRequest(handle.get(), request);
    EXPECT_EQ(result.code, CURLE_OK) << result.cause;
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"HTTP/1.1 201 Created\r\n", "Content-Length: 5\r\n", "X-A: 1\r\n", "\r\n"}));
    const std::string sent = server.request();
    EXPECT_TRUE(sent.starts_with("PUT /a/../b?x=1 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("\r\nX-Test: yes\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nUser-Agent: orvane-test\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("\r\nAccept:"), std::string::npos) << sent;  // "Accept:" leaves the header out
    EXPECT_NE(sent.find("\r\nContent-Length: 2\r\n"), std::string::npos) << sent;
}

TEST(PerformRequestTest, WhatEndsATransferEarlyIsToldApart) {
    {
        OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
        CurlEasy handle = makeCurlEasy();
        HttpRequest request;
        request.url = server.url();
        request.maxBody = 4;
        const HttpResult result = performRequest(handle.get(), request);
        EXPECT_TRUE(result.bodyTooLarge);
        EXPECT_NE(result.code, CURLE_OK);
        EXPECT_EQ(result.status, 200);
    }
    {
        OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        CurlEasy handle = makeCurlEasy();
        FailingUpload upload;
        HttpRequest request;
        request.method = "POST";
        request.url = server.url();
        request.headers = {"Transfer-Encoding: chunked", "Expect:"};
        request.upload = &upload;
        const HttpResult result = performRequest(handle.get(), request);
        EXPECT_EQ(result.uploadFailure, "the file went away");
        EXPECT_NE(result.code, CURLE_OK);
    }
    {
        // Settings that cannot be applied: nothing is sent (the port is closed, so a request would fail
        // differently).
        const auto closed = testing::listenOnLoopback();
        const int port = closed.port;
        CurlEasy handle = makeCurlEasy();
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
        request.setup = [](CURL*, const std::string&) -> tl::expected<void, std::string> {
            return tl::unexpected(std::string("the CA file cannot be read"));
        };
        const HttpResult result = performRequest(handle.get(), request);
        EXPECT_EQ(result.setupFailure, "the CA file cannot be read");
        EXPECT_EQ(result.status, 0);
    }
    {
        int port = 0;
        {
            const auto gone = testing::listenOnLoopback();  // a port nobody listens on any more
            port = gone.port;
        }
        CurlEasy handle = makeCurlEasy();
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
        const HttpResult result = performRequest(handle.get(), request);
        EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT);
        EXPECT_FALSE(result.cause.empty());
#ifdef _WIN32
        EXPECT_EQ(result.osErrno, 10061);  // WSAECONNREFUSED: libcurl gives the socket library's code
#else
        EXPECT_EQ(result.osErrno, ECONNREFUSED);
#endif
    }
}

}  // namespace
}  // namespace orvane

#include "ipfs_node/node_http.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/strings.hpp"
#include "base/sys/sockets.hpp"
#include "base/unique_fd.hpp"
#include "net/curl_handles.hpp"
#include "net/http_status.hpp"

namespace orvane {

namespace {

struct Transfer {
    const NodePost* request = nullptr;
    const NodeBodySink* onBody = nullptr;
    NodeReply reply;
    bool headersDone = false;
    bool hasLocation = false;
    std::optional<std::string> bodyError;  // from onBody
    bool errorBodyTooLarge = false;
};

bool onHeader(Transfer* t, std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        // a new response (after an interim one): start over
        t->reply = NodeReply{};
        t->headersDone = false;
        t->hasLocation = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            t->reply.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        }
        return true;
    }
    std::string_view content = trimmed(line, BLANKS_AND_LINE_ENDS);
    if (content.empty()) {
        if (t->reply.status >= 200) t->headersDone = true;
        return true;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trimmed(content.substr(0, colon));
    std::string_view value = trimmed(content.substr(colon + 1));
    if (t->headersDone) {
        // a trailer, after the body
        if (equalsIgnoringAsciiCase(name, "X-Stream-Error")) t->reply.streamError = std::string(value);
        return true;
    }
    if (equalsIgnoringAsciiCase(name, "Content-Type") && !t->reply.hasContentType) {
        t->reply.hasContentType = true;
        t->reply.contentType = std::string(value);
    } else if (equalsIgnoringAsciiCase(name, "Location")) {
        t->hasLocation = true;
    }
    return true;
}

bool onWrite(Transfer* t, std::string_view data) {
    if (isRedirectStatus(t->reply.status) && t->hasLocation) return false;  // not followed: stop reading
    if (t->reply.status >= 400) {
        if (t->reply.errorBody.size() + data.size() > MAX_NODE_REPLY_BYTES) {
            t->errorBodyTooLarge = true;
            return false;
        }
        t->reply.errorBody.append(data);
        return true;
    }
    if (auto taken = (*t->onBody)(data); !taken) {
        t->bodyError = std::move(taken.error());
        return false;
    }
    return true;
}

// The cause of a failed transfer with the system's reason added where libcurl left it out of its text: a
// connection that cannot be made reads "Couldn't connect to server" whether it was refused or no
// descriptor was left for its socket, which then adds "socket: Too many open files".
std::string causeWithSystemError(const HttpResult& result) {
    std::string cause = result.cause;
    if (result.socketErrno != 0) return fmt::format("{}: socket: {}", cause, sys::socketErrorText(result.socketErrno));
    if (result.osErrno == 0) return cause;
    // (libcurl's system error is an errno value on POSIX systems and a socket library code on Windows)
    const std::string reason = sys::socketErrorText(static_cast<int>(result.osErrno));
    if (cause.find(reason) == std::string::npos) cause += ": " + reason;
    return cause;
}

// The request: one connection per request, HTTP/1.1, no "Expect: 100-continue" wait, and chunks for a body.
HttpRequest nodeRequest(const NodePost& post, Transfer& t) {
    HttpRequest request;
    request.method = "POST";
    request.url = post.url;
    request.unixSocket = post.unixSocket;
    request.freshConnection = true;
    request.http11 = true;
    request.headers = {"Connection: close", "Expect:"};
    request.headers.insert(request.headers.end(), post.headers.begin(), post.headers.end());
    if (post.body != nullptr) {
        request.headers.emplace_back("Transfer-Encoding: chunked");
        request.upload = post.body;
        request.uploadBufferSize = 512 * 1024;
        // The tool reads files faster than the node takes them in: without a limit the node's receive buffer
        // stays full (megabytes), and the node then copies every byte out of it after the byte has left the
        // processor's cache, which costs it more CPU per byte than the same upload from its own client.
        // Keeping at most 128 KiB unsent makes the tool wait for the node instead.
        request.unsentLowWater = 128 * 1024;
    }
    request.onHeaderLine = [&t](std::string_view line) { return onHeader(&t, line); };
    request.onBody = [&t](std::string_view data) { return onWrite(&t, data); };
    return request;
}

}  // namespace

HttpResult performNodeRequest(const HttpRequest& request) {
    CurlEasy handle = makeCurlEasy();
    if (!handle) {
        HttpResult result;
        result.code = CURLE_OUT_OF_MEMORY;
        result.cause = "out of memory";
        return result;
    }
    return performRequest(handle.get(), request);
}

tl::expected<NodeReply, std::string> postToNode(const NodePost& request, const NodeBodySink& onBody,
                                                const RequestStep& step) {
    auto fail = [&](const std::string& cause) {
        return tl::unexpected(transportErrorText("Post", request.url, cause));
    };
    Transfer t;
    t.request = &request;
    t.onBody = &onBody;
    const HttpResult result = step(nodeRequest(request, t));
    const CURLcode rc = result.code;
    if (result.uploadFailure) return fail(*result.uploadFailure);
    if (t.bodyError) return tl::unexpected(*t.bodyError);
    if (isRedirectStatus(t.reply.status) && t.hasLocation) return fail("unexpected redirect");
    if (t.errorBodyTooLarge) return fail(fmt::format("the error reply is larger than {} bytes", MAX_NODE_REPLY_BYTES));
    if (rc == CURLE_COULDNT_CONNECT && !request.unixSocket.empty())
        return fail(sys::unixSocketFailure(request.unixSocket));
    if (rc != CURLE_OK) return fail(causeWithSystemError(result));
    return std::move(t.reply);
}

}  // namespace orvane

#pragma once
// One POST to the node over libcurl: a fresh connection per request, no redirects followed, an optional
// streamed request body, the reply body handed on as it arrives, and the X-Stream-Error trailer.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "net/http_request.hpp"

namespace orvane {

struct NodePost {
    std::string url;         // "http://host/api/v0/<command>?<query>"
    std::string unixSocket;  // the local socket every connection goes to, or ""
    std::vector<std::string> headers;
    UploadSource* body = nullptr;  // sent with chunked transfer encoding
};

struct NodeReply {
    long status = 0;
    bool hasContentType = false;
    std::string contentType;
    std::string errorBody;    // the body of a reply with status 400 or above
    std::string streamError;  // the X-Stream-Error trailer
};

// Receives the body of a reply as it arrives; an error text ends the request with that text.
using NodeBodySink = std::function<tl::expected<void, std::string>(std::string_view)>;

// Largest body of a reply that is kept whole (error bodies and plain JSON replies).
inline constexpr size_t MAX_NODE_REPLY_BYTES = 64u << 20;

// The node's request step: each request on a handle of its own.
HttpResult performNodeRequest(const HttpRequest& request);

// Sends the request through step. onBody receives the body of a reply below status 400; an error it gives
// ends the request with that text. Transport failures give `Post "<url>": <cause>`, a redirect
// `Post "<url>": unexpected redirect`.
tl::expected<NodeReply, std::string> postToNode(const NodePost& request, const NodeBodySink& onBody,
                                                const RequestStep& step = performNodeRequest);

}  // namespace orvane

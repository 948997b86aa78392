#pragma once
// One POST to the node over libcurl: a fresh connection per request, no redirects followed, an optional
// streamed request body, the reply body handed on as it arrives, and the X-Stream-Error trailer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane {

// A request body produced while it is sent.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // Fills up to len bytes; 0 means the body has ended. On failure returns nothing and sets cause.
    virtual std::optional<size_t> read(char* buf, size_t len, std::string& cause) = 0;
};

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

// Largest body of a reply that is kept whole (error bodies and plain JSON replies).
inline constexpr size_t MAX_NODE_REPLY_BYTES = 64u << 20;

// Sends the request. onBody receives the body of a reply below status 400; an error text it gives ends
// the request with that text. Transport failures give `Post "<url>": <cause>`, a redirect
// `Post "<url>": unexpected redirect`.
tl::expected<NodeReply, std::string> postToNode(
    const NodePost& request, const std::function<std::optional<std::string>(std::string_view)>& onBody);

}  // namespace orvane

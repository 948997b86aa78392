// The readers of the IPFS node's replies: the stream of JSON objects of an add (split anywhere, it must
// give the same objects as in one piece), the error texts of failed replies with their media type, the
// version text, and whole HTTP answers (status, headers, body, the X-Stream-Error trailer) sent by a
// loopback server to the real request code.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ipfs_node/node_http.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "net/curl_handles.hpp"

namespace {

using namespace orvane;

// The values of a stream and how it ended.
struct StreamResult {
    std::vector<std::string> values;
    std::optional<std::string> error;
    bool operator==(const StreamResult&) const = default;
};

constexpr size_t MAX_VALUE_BYTES = 4096;

StreamResult readStream(const std::vector<std::string>& pieces) {
    StreamResult result;
    JsonValueStream stream(
        [&](const nlohmann::json& v) -> tl::expected<void, std::string> {
            result.values.push_back(v.dump());
            return {};
        },
        MAX_VALUE_BYTES);
    for (const auto& piece : pieces) {
        if (auto fed = stream.feed(piece); !fed) {
            result.error = fed.error();
            return result;
        }
    }
    if (auto finished = stream.finish(); !finished) result.error = finished.error();
    return result;
}

void fuzzStream(FuzzedDataProvider& in) {
    std::vector<std::string> pieces;
    std::string whole;
    while (in.remaining_bytes() > 0) {
        pieces.push_back(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64)));
        whole += pieces.back();
    }
    ORVANE_FUZZ_CHECK(readStream(pieces) == readStream({whole}));
}

void fuzzErrorTexts(FuzzedDataProvider& in) {
    FailedReply reply;
    reply.status = in.ConsumeIntegralInRange<long>(400, 599);
    reply.contentType = in.ConsumeRandomLengthString(64);
    const std::string version = in.ConsumeRandomLengthString(64);
    reply.body = in.ConsumeRemainingBytesAsString();
    if (auto mediaType = parseMediaType(reply.contentType)) {
        (void)rpcClientErrorText(reply, *mediaType);
    }
    (void)contentClientErrorText("add", reply);
    if (auto v = parseSemanticVersion(version)) {
        ORVANE_FUZZ_CHECK(compareSemanticVersions(*v, *v) == 0);
        static const SemanticVersion since = *parseSemanticVersion("0.23.0-dev");
        ORVANE_FUZZ_CHECK(compareSemanticVersions(*v, since) == -compareSemanticVersions(since, *v));
    }
}

void fuzzHttpAnswer(FuzzedDataProvider& in) {
    static fuzz::LoopbackPeer* peer = [] {
        fuzz::clearProxyEnvironment();
        initCurlGlobal();
        return new fuzz::LoopbackPeer();
    }();
    peer->setAnswers({in.ConsumeRemainingBytesAsString()});
    NodePost post;
    post.url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/api/v0/add?";
    JsonValueStream stream([](const nlohmann::json&) -> tl::expected<void, std::string> { return {}; },
                           MAX_VALUE_BYTES);
    auto reply = postToNode(post, [&](std::string_view chunk) { return stream.feed(chunk); });
    if (!reply) return;
    (void)stream.finish();
    (void)parseMediaType(reply->hasContentType ? reply->contentType : "");
    if (reply->status >= 400) {
        (void)contentClientErrorText("add", FailedReply{reply->status, reply->contentType, reply->errorBody});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: fuzzStream(in); break;
        case 1: fuzzErrorTexts(in); break;
        default: fuzzHttpAnswer(in); break;
    }
    return 0;
}

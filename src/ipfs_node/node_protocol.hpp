#pragma once
// Pure pieces of the node protocol: query strings, media types, the error texts of failed replies, the
// reader of a stream of JSON objects, and semantic versions.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace orvane {

// "arg=..." for each argument in order, plus the options, all keys in sorted order.
std::string buildNodeQuery(const std::vector<std::string>& args, const std::map<std::string, std::string>& options);

// The media type of a Content-Type value, lower case, parameters ignored; or the parser's message.
tl::expected<std::string, std::string> parseMediaType(std::string_view contentType);

// What a reply with status 400 or above carried.
struct FailedReply {
    long status = 0;
    std::string contentType;  // the header's value as received ("" when missing)
    std::string body;
};

// The error text a client gives for a failed reply, and the warning lines about the reply that are shown
// before it.
struct FailedReplyText {
    std::string error;
    std::vector<std::string> warnings;
};

// The RPC client's text for a failed reply (the media type was checked before).
FailedReplyText rpcClientErrorText(const FailedReply& reply, const std::string& mediaType);

// The content client's text for a failed reply of a command.
FailedReplyText contentClientErrorText(const std::string& command, const FailedReply& reply);

// Splits a byte stream into successive JSON values (objects or arrays separated by white space) and hands
// each parsed value to onValue. An error (of the stream or of onValue) stops the stream.
class JsonValueStream {
public:
    using OnValue = std::function<tl::expected<void, std::string>(const nlohmann::json&)>;
    JsonValueStream(OnValue onValue, size_t maxValueBytes);
    tl::expected<void, std::string> feed(std::string_view bytes);
    // At the end of the stream: an error when a value was cut short.
    tl::expected<void, std::string> finish();

private:
    tl::expected<void, std::string> emit();
    OnValue onValue_;
    size_t maxValueBytes_;
    std::string current_;
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
};

struct SemanticVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
};
tl::expected<SemanticVersion, std::string> parseSemanticVersion(std::string_view text);
// <0, 0, >0 in semantic-version precedence (build metadata ignored).
int compareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace orvane

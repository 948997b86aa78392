/*
 * Builds request queries for the node, turns failed node replies into error texts for the two
 * clients, splits a streamed reply body into its top-level JSON values, and parses and orders
 * semantic versions. buildNodeQuery and the media-type parser shape requests and read reply
 * headers. rpcClientErrorText and contentClientErrorText share the JSON error decoder but read the
 * Content-Type differently. JsonValueStream keeps its bracket depth and string state between feed
 * calls, so a value may span chunks; finish is called once the body has ended.
 * parseSemanticVersion peels off build metadata, then the pre-release, then the numeric core, and
 * compareSemanticVersions ranks the results.
 */
#include "ipfs_node/node_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/go_quote.hpp"
#include "base/json_error.hpp"
#include "base/json_limits.hpp"
#include "base/strings.hpp"
#include "net/url_escape.hpp"

namespace orvane {

namespace {

// Accepts printable ASCII above space and below DEL, minus the separator characters listed. '/' is
// a separator, so "text/plain" stops at the slash.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Message and Code of a JSON error body, or the decoder's complaint.
struct JsonError {
    std::string message;
    std::string type;
    // Stays 0 when Code is absent or null; contentClientErrorText treats 0 as "no code".
    int64_t code = 0;
};
// readType: whether the client looks at Type (the content client does not).
tl::expected<JsonError, std::string> decodeJsonError(const std::string& body, bool readType) {
    JsonError out;
    // The depth check runs before parsing, so an over-nested body is refused without being parsed.
    if (auto depth = checkJsonDepth(body); !depth) return tl::unexpected(depth.error());
    try {
        auto doc = nlohmann::json::parse(body);
        if (!doc.is_object()) return tl::unexpected(std::string("the error reply is not a JSON object"));
        // An absent or null Message leaves the message empty rather than failing.
        if (auto it = doc.find("Message"); it != doc.end() && !it->is_null()) {
            if (!it->is_string()) return tl::unexpected(std::string("the field Message is not a string"));
            out.message = it->get<std::string>();
        }
        // With readType false, Type is skipped even when it is not a string, so such a body still
        // decodes for the content client.
        if (auto it = doc.find("Type"); readType && it != doc.end() && !it->is_null()) {
            if (!it->is_string()) return tl::unexpected(std::string("the field Type is not a string"));
            out.type = it->get<std::string>();
        }
        if (auto it = doc.find("Code"); it != doc.end() && !it->is_null()) {
            // A Code of 3.0 or "3" fails the whole decode, not just the code.
            if (!it->is_number_integer()) return tl::unexpected(std::string("the field Code is not an integer"));
            out.code = it->get<int64_t>();
        }
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(jsonErrorText(e));
    }
    return out;
}

std::string unknownEncodingText(const std::string& type, const std::string& body) {
    return fmt::format("unknown error encoding: {} - {}", goQuote(type), goQuote(body));
}

std::string undecodableWarning(long status, const std::string& cause) {
    return fmt::format("warning: the node's error reply ({}) could not be decoded: {}", status, cause);
}

std::string unhandledTypeWarning(long status, const std::string& type) {
    return fmt::format("warning: the node's error reply ({}) has the unhandled type {}", status, goQuote(type));
}

}  // namespace

// The map sorts keys, and each key keeps its values in the order given. Example: options {key:
// self} and args {a, b} give "arg=a&arg=b&key=self".
std::string buildNodeQuery(const std::vector<std::string>& args, const std::map<std::string, std::string>& options) {
    std::map<std::string, std::vector<std::string>> all;
    for (const auto& [k, v] : options) all[k].push_back(v);
    for (const auto& a : args) all["arg"].push_back(a);
    std::string out;
    for (const auto& [k, values] : all) {
        for (const auto& v : values) {
            if (!out.empty()) out.push_back('&');
            out += escapeQueryComponent(k);
            out.push_back('=');
            out += escapeQueryComponent(v);
        }
    }
    return out;
}

tl::expected<std::string, std::string> parseMediaType(std::string_view contentType) {
    // Parameters after ';' are dropped: "Application/JSON; charset=utf-8" gives
    // "application/json".
    std::string_view head = contentType.substr(0, contentType.find(';'));
    head = trimmed(head, BLANKS);
    size_t i = 0;
    while (i < head.size() && isTokenChar(head[i])) ++i;
    if (i == 0) return tl::unexpected(std::string("mime: no media type"));
    // A lone token without a slash is accepted and lowercased, e.g. "text".
    if (i == head.size()) return asciiLower(head);
    if (head[i] != '/') return tl::unexpected(std::string("mime: expected slash after first token"));
    size_t j = i + 1;
    while (j < head.size() && isTokenChar(head[j])) ++j;
    if (j == i + 1) return tl::unexpected(std::string("mime: expected token after slash"));
    if (j != head.size()) return tl::unexpected(std::string("mime: unexpected content after media subtype"));
    return asciiLower(head);
}

FailedReplyText rpcClientErrorText(const FailedReply& reply, const std::string& mediaType) {
    // A 404 gives "command not found" whatever its body says.
    if (reply.status == 404) return {"command not found", {}};
    if (mediaType == "text/plain") return {reply.body, {}};
    if (mediaType == "application/json") {
        auto decoded = decodeJsonError(reply.body, true);
        // An undecodable JSON body gives an empty error text and a warning.
        if (!decoded) return {"", {undecodableWarning(reply.status, decoded.error())}};
        // A decoded JSON error whose Type is not "error" also gives an empty text, but no warning.
        return {decoded->type == "error" ? decoded->message : "", {}};
    }
    return {unknownEncodingText(mediaType, reply.body), {unhandledTypeWarning(reply.status, mediaType)}};
}

FailedReplyText contentClientErrorText(const std::string& command, const FailedReply& reply) {
    FailedReplyText out;
    std::string message;
    int64_t code = 0;
    // The type is only cut at ';', not trimmed or lowercased, so "Application/JSON" falls into the
    // unhandled-type branch.
    const std::string type = reply.contentType.substr(0, reply.contentType.find(';'));
    if (reply.status == 404) {
        message = "command not found";
    } else if (type == "text/plain") {
        message = reply.body;
    } else if (type == "application/json") {
        if (auto decoded = decodeJsonError(reply.body, false)) {
            message = decoded->message;
            code = decoded->code;
        } else {
            out.warnings.push_back(undecodableWarning(reply.status, decoded.error()));
        }
    } else {
        out.warnings.push_back(unhandledTypeWarning(reply.status, type));
        message = unknownEncodingText(type, reply.body);
    }
    // With command "files/stat": code 3 gives "files/stat: 3: msg", and code 0 gives "files/stat:
    // msg". A failed decode gives "files/stat: ".
    out.error = code != 0 ? fmt::format("{}: {}: {}", command, code, message) : fmt::format("{}: {}", command, message);
    return out;
}

JsonValueStream::JsonValueStream(OnValue onValue, size_t maxValueBytes)
    : onValue_(std::move(onValue)), maxValueBytes_(maxValueBytes) {}

tl::expected<void, std::string> JsonValueStream::emit() {
    nlohmann::json value;
    // current_ holds exactly one complete top-level value here.
    if (auto depth = checkJsonDepth(current_); !depth)
        return tl::unexpected("decoding the node's reply: " + depth.error());
    try {
        value = nlohmann::json::parse(current_);
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected("decoding the node's reply: " + jsonErrorText(e));
    }
    // current_ is cleared only after a successful parse.
    current_.clear();
    return onValue_(value);
}

tl::expected<void, std::string> JsonValueStream::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // Between values only whitespace may appear. A top-level scalar is refused, so the reply
        // must be a sequence of objects or arrays.
        if (depth_ == 0) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c != '{' && c != '[') {
                return tl::unexpected(
                    fmt::format("decoding the node's reply: invalid character {} looking for the beginning of a value",
                                goQuote(std::string_view(&bytes[i], 1))));
            }
        }
        current_.push_back(c);
        // The cap counts the whole current value, including bytes from earlier chunks.
        if (current_.size() > maxValueBytes_) {
            return tl::unexpected(
                fmt::format("decoding the node's reply: a reply object is larger than {} bytes", maxValueBytes_));
        }
        // Brackets inside strings do not count. escape_ skips the character after a backslash, so
        // \" does not end the string.
        if (inString_) {
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // The closing bracket's kind is not matched against the opening one here; the parse in
            // emit rejects a mismatch. Feeding {"a":[1]}{"b":2} emits two values.
            if (--depth_ == 0) {
                if (auto emitted = emit(); !emitted) return emitted;
            }
        }
    }
    return {};
}

tl::expected<void, std::string> JsonValueStream::finish() {
    // Depth above 0, or kept bytes, mean a value was only partly received.
    if (depth_ != 0 || !current_.empty()) {
        return tl::unexpected(std::string("decoding the node's reply: unexpected end of the reply"));
    }
    return {};
}

namespace {

// "major.minor.patch", each a number without a leading zero; an error gives the reason.
tl::expected<SemanticVersion, std::string> parseVersionCore(std::string_view rest) {
    SemanticVersion v;
    uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int f = 0; f < 3; ++f) {
        size_t dot = f < 2 ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos) {
            return tl::unexpected(std::string("it needs major, minor and patch numbers"));
        }
        std::string_view num = rest.substr(0, dot);
        // At most 18 digits keeps n below 10^18, well inside uint64_t.
        if (num.empty() || num.size() > 18) return tl::unexpected(std::string("invalid number"));
        if (num.size() > 1 && num.front() == '0') return tl::unexpected(std::string("a number has a leading zero"));
        uint64_t n = 0;
        for (char c : num) {
            if (c < '0' || c > '9') return tl::unexpected(std::string("invalid number"));
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        *fields[f] = n;
        rest = f < 2 ? rest.substr(dot + 1) : std::string_view();
    }
    return v;
}

// The dot-separated identifiers of a pre-release; an error gives the reason.
tl::expected<std::vector<std::string>, std::string> parsePrerelease(std::string_view pre) {
    // Reached for text such as "1.2.3-".
    if (pre.empty()) return tl::unexpected(std::string("empty pre-release"));
    std::vector<std::string> ids;
    size_t start = 0;
    // The <= lets a trailing dot yield an empty identifier, so "rc." fails.
    while (start <= pre.size()) {
        size_t dot = pre.find('.', start);
        if (dot == std::string_view::npos) dot = pre.size();
        std::string_view id = pre.substr(start, dot - start);
        if (id.empty()) return tl::unexpected(std::string("empty pre-release identifier"));
        bool numeric = true;
        for (char c : id) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return tl::unexpected(std::string("invalid pre-release identifier"));
            if (c < '0' || c > '9') numeric = false;
        }
        // "01" is refused but "0a" is not, because only all-digit identifiers are numbers.
        if (numeric && id.size() > 1 && id.front() == '0') {
            return tl::unexpected(std::string("a pre-release number has a leading zero"));
        }
        ids.emplace_back(id);
        start = dot + 1;
    }
    return ids;
}

}  // namespace

tl::expected<SemanticVersion, std::string> parseSemanticVersion(std::string_view text) {
    auto fail = [&](const std::string& why) {
        return tl::unexpected(fmt::format("invalid semantic version {}: {}", goQuote(text), why));
    };
    std::string_view rest = text;
    // Build metadata is only checked for being non-empty and then dropped, so it never affects
    // ordering.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (plus + 1 == rest.size()) return fail("empty build metadata");
        rest = rest.substr(0, plus);
    }
    std::optional<std::string_view> pre;
    // The first '-' splits; later dashes belong to the pre-release: "0.23.0-dev-x" has the
    // pre-release "dev-x".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    auto version = parseVersionCore(rest);
    if (!version) return fail(version.error());
    if (pre) {
        auto ids = parsePrerelease(*pre);
        if (!ids) return fail(ids.error());
        version->prerelease = std::move(*ids);
    }
    return version;
}

int compareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b) {
    auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // Example: 0.23.0 ranks above 0.23.0-dev.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // a version without pre-release ranks above one with
        return a.prerelease.empty() ? (b.prerelease.empty() ? 0 : 1) : -1;
    }
    for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        // Numeric identifiers have no leading zeros, so the longer one is larger, and equal
        // lengths compare as text: "9" < "10".
        const bool xn = std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
        const bool yn = std::all_of(y.begin(), y.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one.
            return xn ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // With an equal shared prefix, more identifiers rank higher: "alpha" < "alpha.1".
    return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace orvane

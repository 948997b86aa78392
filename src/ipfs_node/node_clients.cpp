/*
 * Talks to an IPFS node's HTTP RPC API. The API multiaddr becomes an endpoint, each command is a
 * POST to /api/v0/<command> with its arguments in the query, and JSON replies are decoded into
 * records or texts. RpcClient handles key and name commands and collects the whole reply body.
 * ContentClient handles add and the mutable file system commands, streams the body through a
 * caller's sink, and caches one answer taken from the node's version, which shapes upload bodies.
 * In both, a status of 400 or above becomes an error text after the reply's warnings go to the
 * warnings sink, and a stream error after a good status is an error too.
 */
#include "ipfs_node/node_clients.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_error.hpp"
#include "base/json_limits.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "ipfs_node/upload_body.hpp"
#include "multiaddr/multiaddr.hpp"
#include "multiformats/peer_id.hpp"

namespace orvane {

namespace {

using Json = nlohmann::json;


tl::expected<Json, std::string> parseReply(const std::string& command, const std::string& body) {
    // The nesting depth is checked on the raw text before the recursive parse, and both kinds of
    // failure name the command.
    if (auto depth = checkJsonDepth(body); !depth) {
        return tl::unexpected(fmt::format("decoding the reply of {}: {}", command, depth.error()));
    }
    try {
        return Json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(fmt::format("decoding the reply of {}: {}", command, jsonErrorText(e)));
    }
}

// A string field of a reply object: "" when absent or null, an error for another type.
tl::expected<std::string, std::string> stringField(const std::string& command, const Json& obj, const char* field) {
    // An item that is not an object, such as a bare string in Keys, fails here rather than at the
    // lookup.
    if (!obj.is_object()) return tl::unexpected(fmt::format("decoding the reply of {}: not a JSON object", command));
    auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return tl::unexpected(fmt::format("decoding the reply of {}: the field {} is not a string", command, field));
    }
    return it->get<std::string>();
}

tl::expected<KeyRecord, std::string> keyRecordFrom(const std::string& command, const Json& obj) {
    auto name = stringField(command, obj, "Name");
    if (!name) return tl::unexpected(name.error());
    auto id = stringField(command, obj, "Id");
    if (!id) return tl::unexpected(id.error());
    // The Id text is decoded into the peer ID bytes that the KeyRecord holds; an Id that does not
    // decode fails the whole reply.
    auto peer = decodePeerId(*id);
    if (!peer) return tl::unexpected(peer.error());
    return KeyRecord{*name, *peer};
}

// Writes the warnings of a failed reply and gives its error.
tl::unexpected<std::string> reportFailedReply(const Sink& warnings, FailedReplyText text) {
    // An empty warnings sink drops the warnings; the error is given either way.
    if (warnings) {
        for (const auto& w : text.warnings) warnings(w);
    }
    return tl::unexpected(std::move(text.error));
}

// Collects a reply body up to MAX_NODE_REPLY_BYTES.
NodeBodySink collectInto(std::string& out) {
    return [&out](std::string_view chunk) -> tl::expected<void, std::string> {
        // The cap is checked before appending, so out never grows past it: a chunk that would
        // cross it fails and adds nothing.
        if (out.size() + chunk.size() > MAX_NODE_REPLY_BYTES) {
            return tl::unexpected(fmt::format("the node's reply is larger than {} bytes", MAX_NODE_REPLY_BYTES));
        }
        out.append(chunk);
        return {};
    };
}

const SemanticVersion& abspathEncodedSince() {
    // Semantic-version order puts a pre-release below its release, so 0.23.0 and its dev builds
    // both count as at or above this version, while 0.22.x does not.
    static const SemanticVersion v = *parseSemanticVersion("0.23.0-dev");
    return v;
}

}  // namespace

tl::expected<NodeEndpoint, std::string> rpcEndpointFor(const std::string& ipfsApi, Platform platform) {
    auto addr = parseMultiaddr(ipfsApi);
    if (!addr) return tl::unexpected(addr.error());
    auto target = multiaddrDialTarget(*addr, platform);
    if (!target) return tl::unexpected(target.error());
    if (target->unixSocket) return NodeEndpoint{"unix", target->address};
    const char* scheme = multiaddrAsksForTls(*addr) ? "https://" : "http://";
    return NodeEndpoint{scheme + target->address, ""};
}

// Unlike rpcEndpointFor, this cannot fail: text that does not parse or dial as a multiaddr is used
// as the base address as it stands, and no scheme is added here.
NodeEndpoint contentEndpointFor(const std::string& ipfsApi, Platform platform) {
    if (auto addr = parseMultiaddr(ipfsApi)) {
        if (auto target = multiaddrDialTarget(*addr, platform)) {
            if (target->unixSocket) return NodeEndpoint{"unix", target->address};
            return NodeEndpoint{target->address, ""};
        }
    }
    return NodeEndpoint{ipfsApi, ""};
}

std::string nodeCommandUrl(const NodeEndpoint& endpoint, const std::string& command, const std::string& query) {
    std::string base = endpoint.baseAddress;
    if (base.rfind("http", 0) != 0) base = "http://" + base;
    return fmt::format("{}/api/v0/{}?{}", base, command, query);
}

// ---- RPC client ----

tl::expected<std::string, std::string> RpcClient::request(const std::string& command,
                                                          const std::vector<std::string>& args,
                                                          const std::map<std::string, std::string>& options) const {
    NodePost post;
    post.url = nodeCommandUrl(endpoint_, command, buildNodeQuery(args, options));
    post.unixSocket = endpoint_.unixSocket;
    std::string body;
    auto reply = postToNode(post, collectInto(body), step_);
    if (!reply) return tl::unexpected(reply.error());
    // The media type is parsed before the status is looked at, so an unparsable Content-Type fails
    // every reply; a reply without the header is parsed as "".
    auto mediaType = parseMediaType(reply->hasContentType ? reply->contentType : "");
    if (!mediaType) return tl::unexpected(mediaType.error());
    if (reply->status >= 400) {
        // The error text comes from the reply's errorBody, not from the capped body that the sink
        // collected.
        const FailedReply failed{reply->status, reply->contentType, reply->errorBody};
        return reportFailedReply(warnings_, rpcClientErrorText(failed, *mediaType));
    }
    // Checked after the status, so a failed status reports the node's error rather than the broken
    // stream.
    if (!reply->streamError.empty()) return tl::unexpected(reply->streamError);
    return body;
}

tl::expected<std::vector<KeyRecord>, std::string> RpcClient::keyList() const {
    auto body = request("key/list", {}, {});
    if (!body) return tl::unexpected(body.error());
    auto doc = parseReply("key/list", *body);
    if (!doc) return tl::unexpected(doc.error());
    if (!doc->is_object()) return tl::unexpected(std::string("decoding the reply of key/list: not a JSON object"));
    std::vector<KeyRecord> keys;
    auto it = doc->find("Keys");
    // No Keys, or a null one, gives an empty list rather than an error.
    if (it == doc->end() || it->is_null()) return keys;
    if (!it->is_array()) return tl::unexpected(std::string("decoding the reply of key/list: Keys is not a list"));
    for (const auto& item : *it) {
        auto key = keyRecordFrom("key/list", item);
        if (!key) return tl::unexpected(key.error());
        keys.push_back(std::move(*key));
    }
    return keys;
}

tl::expected<KeyRecord, std::string> RpcClient::keyGen(const std::string& name) const {
    auto body = request("key/gen", {name}, {{"size", "-1"}, {"type", "rsa"}});
    if (!body) return tl::unexpected(body.error());
    auto doc = parseReply("key/gen", *body);
    if (!doc) return tl::unexpected(doc.error());
    return keyRecordFrom("key/gen", *doc);
}

tl::expected<std::string, std::string> RpcClient::namePublish(const std::string& ipfsPath,
                                                              const std::string& keyName) const {
    auto body = request("name/publish", {ipfsPath},
                        {{"allow-offline", "false"}, {"key", keyName}, {"lifetime", "24h0m0s"}, {"resolve", "false"}});
    if (!body) return tl::unexpected(body.error());
    auto doc = parseReply("name/publish", *body);
    if (!doc) return tl::unexpected(doc.error());
    auto name = stringField("name/publish", *doc, "Name");
    if (!name) return tl::unexpected(name.error());
    // The reply's Name must decode as an IPNS name; the text itself is returned unchanged.
    auto peer = decodeIpnsName(*name);
    if (!peer) return tl::unexpected(peer.error());
    return *name;
}

tl::expected<RpcClient, std::string> getIpfsClient(const std::string& ipfsApi, Sink warnings) {
    // The endpoint is resolved for the platform the tool runs on, so a bad API multiaddr fails
    // here, before any request.
    auto endpoint = rpcEndpointFor(ipfsApi, currentPlatform());
    if (!endpoint) return tl::unexpected(endpoint.error());
    return RpcClient(std::move(*endpoint), std::move(warnings));
}

// ---- content client ----

ContentClient::ContentClient(const std::string& ipfsApi, Sink warnings, RequestStep step)
    : endpoint_(contentEndpointFor(ipfsApi, currentPlatform())),
      warnings_(std::move(warnings)),
      step_(std::move(step)) {}

tl::expected<void, std::string> ContentClient::request(const std::string& command, const std::vector<std::string>& args,
                                                       const std::map<std::string, std::string>& options,
                                                       const NodeBodySink& onBody, UploadSource* body,
                                                       std::vector<std::string> headers) {
    // Unlike RpcClient::request, this passes the reply body straight to onBody, may send an upload
    // body with extra headers, and reads no media type. Failures are turned into text by
    // contentClientErrorText.
    NodePost post;
    post.url = nodeCommandUrl(endpoint_, command, buildNodeQuery(args, options));
    post.unixSocket = endpoint_.unixSocket;
    post.headers = std::move(headers);
    post.body = body;
    auto reply = postToNode(post, onBody, step_);
    if (!reply) return tl::unexpected(reply.error());
    if (reply->status >= 400) {
        const FailedReply failed{reply->status, reply->contentType, reply->errorBody};
        return reportFailedReply(warnings_, contentClientErrorText(command, failed));
    }
    if (!reply->streamError.empty()) return tl::unexpected(reply->streamError);
    return {};
}

tl::expected<bool, std::string> ContentClient::absPathEncoded() {
    // The lock makes concurrent callers ask the node only once. Only a successful answer is
    // cached, so a failed version request is tried again on the next call.
    std::lock_guard<std::mutex> lock(versionMutex_);
    if (absPathEncoded_) return *absPathEncoded_;
    std::string body;
    auto done = request("version", {}, {}, collectInto(body));
    if (!done) return tl::unexpected(done.error());
    auto doc = parseReply("version", body);
    if (!doc) return tl::unexpected(doc.error());
    auto text = stringField("version", *doc, "Version");
    if (!text) return tl::unexpected(text.error());
    auto version = parseSemanticVersion(*text);
    if (!version) return tl::unexpected(version.error());
    // Example: Version "0.22.0" gives false and "0.23.0" gives true.
    absPathEncoded_ = compareSemanticVersions(*version, abspathEncodedSince()) >= 0;
    return *absPathEncoded_;
}

tl::expected<std::string, std::string> ContentClient::upload(UploadSource& body, const std::string& boundary,
                                                             bool folder) {
    std::string hash;
    bool any = false;
    JsonValueStream stream(
        [&](const Json& obj) -> tl::expected<void, std::string> {
            // For a folder each object overwrites hash, so the last object's Hash is returned; a
            // single file keeps the first.
            if (!folder && any) return {};  // a single file's CID is in the first object
            auto h = stringField("add", obj, "Hash");
            if (!h) return tl::unexpected(h.error());
            hash = *h;
            any = true;
            return {};
        },
        MAX_NODE_REPLY_BYTES);
    auto done = request("add", {},
                        folder ? std::map<std::string, std::string>{{"recursive", "true"}}
                               : std::map<std::string, std::string>{},
                        [&](std::string_view chunk) { return stream.feed(chunk); }, &body,
                        {"Content-Type: multipart/form-data; boundary=" + boundary,
                         "Content-Disposition: form-data; name=\"files\""});
    if (!done) return tl::unexpected(done.error());
    // The stream's finish result is checked after the request, so its error counts as the upload's
    // error.
    if (auto finished = stream.finish(); !finished) return tl::unexpected(finished.error());
    // A reply with no objects, or whose chosen object has an empty or missing Hash, gives "no
    // results received".
    if (!any || hash.empty()) return tl::unexpected(std::string("no results received"));
    return hash;
}

tl::expected<std::string, std::string> ContentClient::addFile(UniqueFd fd, const std::string& path) {
    // The version answer is learned before the body is built, because the body is made with it.
    auto encoded = absPathEncoded();
    if (!encoded) return tl::unexpected(encoded.error());
    auto body = MultipartUpload::forFile(std::move(fd), path, *encoded);
    return upload(*body, body->boundary(), false);
}

tl::expected<std::string, std::string> ContentClient::addFolder(const std::string& localPath,
                                                                std::optional<UploadTotals> totals,
                                                                UploadProgressFn onProgress) {
    auto encoded = absPathEncoded();
    if (!encoded) return tl::unexpected(encoded.error());
    auto body = MultipartUpload::forFolder(localPath, *encoded);
    if (!body) return tl::unexpected(body.error());
    // Progress is reported only when both totals and a callback are given.
    if (totals && onProgress) (*body)->setProgress(*totals, std::move(onProgress));
    return upload(**body, (*body)->boundary(), true);
}

tl::expected<void, std::string> ContentClient::filesMkdir(const std::string& path) {
    std::string ignored;
    // The reply body is collected only to be dropped, but it is still held to the size cap.
    return request("files/mkdir", {path}, {{"parents", "true"}}, collectInto(ignored));
}

tl::expected<void, std::string> ContentClient::filesRm(const std::string& path) {
    std::string ignored;
    return request("files/rm", {path}, {{"force", "true"}}, collectInto(ignored));
}

tl::expected<void, std::string> ContentClient::filesCp(const std::string& from, const std::string& to) {
    std::string ignored;
    return request("files/cp", {from, to}, {}, collectInto(ignored));
}

tl::expected<std::string, std::string> ContentClient::filesStat(const std::string& path) {
    std::string body;
    auto done = request("files/stat", {path}, {}, collectInto(body));
    if (!done) return tl::unexpected(done.error());
    auto doc = parseReply("files/stat", body);
    if (!doc) return tl::unexpected(doc.error());
    // An absent or null Hash gives "" rather than an error.
    return stringField("files/stat", *doc, "Hash");
}

}  // namespace orvane

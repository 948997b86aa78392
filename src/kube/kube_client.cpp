/*
 * Builds, sends and decodes the Kubernetes API requests of KubeClient over one reused curl handle,
 * paced per API group. create normalises the server address; coreRequest checks namespace and name
 * and builds the path; send performs the request, shows Warning headers and turns transport
 * failures and non-2xx replies into ApiError. fetch parses and decodes a whole JSON reply, perform
 * ignores it, and listIngressHostPage streams its reply into an IngressListScanner instead of
 * keeping it. Reply errors take the server's Status when the body holds one, else a Go-style text
 * for the HTTP code.
 */
#include "kube/kube_client.hpp"

#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/go_quote.hpp"
#include "base/json_limits.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "net/http_request.hpp"
#include "net/server_warnings.hpp"
#include "net/url_escape.hpp"

namespace orvane {

using nlohmann::json;

namespace {

// The rate limiter's key for Ingress requests; core requests use "".
constexpr const char* NETWORKING_GROUP = "networking.k8s.io";
// Bytes of a 5xx body quoted in its generic message.
constexpr size_t MAX_QUOTED_BODY = 1024;

// The value of a Warning header line, nothing for another line.
std::optional<std::string> warningHeaderValue(std::string_view line) {
    constexpr std::string_view NAME = "warning:";
    // The name match ignores case, and a line that is only "warning:" counts as none; "Warning:
    // 299 - \"x\"\r\n" gives "299 - \"x\"".
    if (line.size() <= NAME.size() || !equalsIgnoringAsciiCase(line.substr(0, NAME.size()), NAME)) return std::nullopt;
    return std::string(trimmed(line.substr(NAME.size()), BLANKS_AND_LINE_ENDS));
}

// Go's http method spelling in transport errors ("Get", "Post", ...).
std::string goMethod(std::string_view method) {
    if (method.empty()) return "";
    // "GET" gives "Get", "DELETE" gives "Delete".
    return method.front() + asciiLower(method.substr(1));
}

// The text for a reply without a Status; only an unlisted 5xx code quotes the body.
std::string genericMessage(long code, const std::string& body) {
    switch (code) {
        case 400: return "the server rejected our request for an unknown reason";
        case 401: return "the server has asked for the client to provide credentials";
        case 403: return "the server does not allow access to the requested resource";
        case 404: return "the server could not find the requested resource";
        case 405: return "the server does not allow this method on the requested resource";
        case 409: return "the server reported a conflict";
        case 410: return "the server has indicated that the resource is gone";
        case 422: return "the server rejected our request due to an error in our request";
        case 429: return "the server has received too many requests and has asked us to try again later";
        case 503: return "the server is currently unable to handle the request";
        case 504:
            return "the server was unable to return a response in the time allotted, but may still be processing "
                   "the request";
        default: break;
    }
    if (code >= 500) {
        // A 600-byte body is quoted whole, a 5000-byte one only up to byte 1024.
        std::string shown = body.size() > MAX_QUOTED_BODY ? body.substr(0, MAX_QUOTED_BODY) : body;
        return fmt::format("an error on the server ({}) has prevented the request from succeeding", goQuote(shown));
    }
    return fmt::format("the server responded with the status code {} but did not return more information", code);
}

// The reason that goes with genericMessage's text for the same code.
std::string genericReason(long code) {
    switch (code) {
        case 400: return "BadRequest";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "NotFound";
        case 405: return "MethodNotAllowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 422: return "Invalid";
        case 429: return "TooManyRequests";
        case 503: return "ServiceUnavailable";
        case 504: return "Timeout";
        default: return code >= 500 ? "InternalError" : "Unknown";
    }
}

// The parse error of a reply, without the parser's own prefix or the text it last read.
std::string parseErrorText(const json::parse_error& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos) what = what.substr(close + 2);
    auto lastRead = what.find("; last read");
    if (lastRead != std::string::npos) what = what.substr(0, lastRead);
    return what;
}

}  // namespace

std::optional<Status> statusFromBody(std::string_view body) {
    // Too deep a body counts as no Status, and the parser never sees it.
    if (!checkJsonDepth(body)) return std::nullopt;
    // No exceptions: a syntax error yields a discarded value.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return statusFromJson(j);
}

ApiError errorFromReply(long code, const std::string& body, const std::string& verb, const std::string& resource,
                        const std::string& name) {
    if (auto status = statusFromBody(body)) {
        // A Status with code 0 takes the HTTP code of the reply.
        const int statusCode = status->code != 0 ? status->code : static_cast<int>(code);
        ApiError error{status->message, status->reason, statusCode};
        // The body is passed as "" so a 5xx Status without a message never quotes the body.
        if (error.message.empty()) error.message = genericMessage(code, "");
        return error;
    }
    // A 404 with a plain-text body on get pods "web" gives "the server could not find the
    // requested resource (get pods web)".
    std::string message = genericMessage(code, body);
    message += name.empty() ? fmt::format(" ({} {})", verb, resource)
                            : fmt::format(" ({} {} {})", verb, resource, name);
    return ApiError{message, genericReason(code), static_cast<int>(code)};
}

tl::expected<void, std::string> pathSegmentProblem(const std::string& value) {
    const char* problem = nullptr;
    // Checked in this order, so "" reports empty before anything else.
    if (value.empty()) problem = "may not be empty";
    else if (value == ".") problem = "may not be '.'";
    else if (value == "..") problem = "may not be '..'";
    else if (value.find('/') != std::string::npos) problem = "may not contain '/'";
    else if (value.find('%') != std::string::npos) problem = "may not contain '%'";
    if (problem == nullptr) return {};
    return tl::unexpected(std::string(problem));
}

tl::expected<void, std::string> checkPathSegment(const std::string& kind, const std::string& value) {
    auto checked = pathSegmentProblem(value);
    if (checked) return {};
    // "namespace may not be empty" for an empty value, else e.g. "invalid resource name \"a/b\":
    // [may not contain '/']".
    if (value.empty()) return tl::unexpected(fmt::format("{} {}", kind, checked.error()));
    return tl::unexpected(fmt::format("invalid {} {}: [{}]", kind, goQuote(value), checked.error()));
}

tl::expected<KubeClient, std::string> KubeClient::create(const ClusterConnection& config) {
    ClusterConnection c = config;
    if (c.server.find("://") == std::string::npos) c.server = "https://" + c.server;
    auto scheme = c.server.substr(0, c.server.find("://"));
    auto authority = c.server.substr(c.server.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    if ((scheme != "https" && scheme != "http") || host.empty() || host.front() == ':') {
        return tl::unexpected(
            fmt::format("host must be a URL or a host:port pair: {}", goQuote(redactedUrl(config.server))));
    }
    // Every request path is appended to the address: a query or fragment there would swallow it.
    if (c.server.find_first_of("?#") != std::string::npos) {
        return tl::unexpected(
            fmt::format("host must be a URL without a query or fragment: {}", goQuote(redactedUrl(config.server))));
    }
    while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
    // Errors above quote the caller's address redacted, never the normalised copy.
    return KubeClient(std::make_shared<const ClusterConnection>(std::move(c)));
}

// Copies of a client share the limiter, the curl handle and the settings through these shared
// pointers.
KubeClient::KubeClient(std::shared_ptr<const ClusterConnection> config)
    : config_(std::move(config)),
      limiter_(std::make_shared<ApiGroupRateLimiter>()),
      handle_(std::make_shared<CurlEasy>(makeCurlEasy())),
      warnings_(&serverWarnings()) {}

ApiError KubeClient::transportError(const Request& r, const std::string& cause, int code) const {
    // The URL shown is the server plus the path alone, with no query, redacted.
    return ApiError{transportErrorText(goMethod(r.method), redactedUrl(config_->server + r.path), cause), "", code};
}

ApiResult<KubeClient::Reply> KubeClient::send(const Request& r, const BodySink* sink) {
    // Pacing happens before the handle is touched, so every request waits its group's turn,
    // failures included.
    limiter_->wait(r.group);
    CURL* h = handle_->get();
    if (h == nullptr) return tl::unexpected(transportError(r, "out of memory"));
    std::string body;
    std::vector<std::string> warnings;
    HttpRequest request;
    request.method = r.method;
    // The query is appended only when set, so a request without one ends at the path.
    request.url = config_->server + r.path + (r.query.empty() ? "" : "?" + r.query);
    request.pathAsIs = true;
    request.acceptEncoded = true;
    request.headers = {"Accept: application/json",
                       fmt::format("User-Agent: orvane/{}", version.empty() ? "unknown" : std::string(version))};
    if (r.body) {
        request.headers.emplace_back("Content-Type: application/json");
        // An empty "Expect:" header keeps curl from sending "Expect: 100-continue" with the body.
        request.headers.emplace_back("Expect:");
        request.body = *r.body;
    }
    const ClusterConnection* config = config_.get();
    request.setup = [config](CURL* handle, const std::string& url) {
        return applyConnectionSettings(handle, *config, url);
    };
    request.maxBody = MAX_API_REPLY_BYTES;
    // A successful reply goes to the sink as it arrives when there is one; any other is kept for its Status.
    std::string sinkError;
    // The status is read from the handle at each chunk; only a 2xx goes to the sink, so a non-2xx
    // reply is still collected into body for its Status. Returning false after a sink failure
    // stops the transfer.
    request.onBody = [&body, &sinkError, sink, h](std::string_view data) {
        if (sink != nullptr) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status <= 299) {
                if (auto taken = (*sink)(data); !taken) {
                    sinkError = taken.error();
                    return false;
                }
                return true;
            }
        }
        body.append(data);
        return true;
    };
    // Headers are collected during the transfer and shown after it, even when the request then
    // fails.
    request.onHeaderLine = [&warnings](std::string_view line) {
        if (auto w = warningHeaderValue(line)) warnings.push_back(std::move(*w));
        return true;
    };
    const HttpResult result = performRequest(h, request);  // keeps the connection for the next request
    for (const std::string& w : warnings) warnings_->showHeader(w);
    // The checks run in this order: a sink refusal also ends the transfer with a curl error, so
    // sinkError is tested before result.code to report the scanner's text, with the HTTP status it
    // had.
    if (result.setupFailure) return tl::unexpected(transportError(r, *result.setupFailure));
    if (result.bodyTooLarge) {
        return tl::unexpected(
            transportError(r, fmt::format("the API server's reply is larger than {} MiB", MAX_API_REPLY_BYTES >> 20)));
    }
    if (!sinkError.empty()) {
        return tl::unexpected(transportError(r, "invalid reply: " + sinkError, static_cast<int>(result.status)));
    }
    if (result.code != CURLE_OK) return tl::unexpected(transportError(r, result.cause));
    const long code = result.status;
    // Only 2xx replies get here with success; the rest become the body's Status or a generic
    // error.
    if (code < 200 || code > 299) return tl::unexpected(errorFromReply(code, body, r.verb, r.resource, r.name));
    // With a sink the body stays empty on success; the sink has taken it.
    return Reply{code, std::move(body)};
}

template <class T, class Decode>
ApiResult<T> KubeClient::fetch(const ApiResult<Request>& request, Decode decode) {
    if (!request) return tl::unexpected(request.error());
    auto reply = send(*request);
    if (!reply) return tl::unexpected(reply.error());
    const int code = static_cast<int>(reply->code);
    // A successful reply that is not usable JSON is a transport error that still carries its HTTP
    // code.
    if (auto depth = checkJsonDepth(reply->body); !depth) {
        return tl::unexpected(transportError(*request, "invalid reply: " + depth.error(), code));
    }
    json j;
    try {
        j = json::parse(reply->body);
    } catch (const json::parse_error& e) {
        return tl::unexpected(transportError(*request, "invalid reply: " + parseErrorText(e), code));
    }
    // decode's error text joins the same "invalid reply:" form as a parse error.
    auto decoded = decode(j);
    if (!decoded) return tl::unexpected(transportError(*request, "invalid reply: " + decoded.error(), code));
    return std::move(*decoded);
}

ApiResult<void> KubeClient::perform(const ApiResult<Request>& request) {
    if (!request) return tl::unexpected(request.error());
    auto reply = send(*request);
    if (!reply) return tl::unexpected(reply.error());
    return {};
}

// ("pods", "default", "web") gives "/api/v1/namespaces/default/pods/web"; an empty name ends at
// the collection.
std::string namespacedPath(const std::string& resource, const std::string& ns, const std::string& name) {
    std::string path = fmt::format("/api/v1/namespaces/{}/{}", escapePathSegment(ns), resource);
    if (!name.empty()) path += "/" + escapePathSegment(name);
    return path;
}

ApiResult<KubeClient::Request> KubeClient::coreRequest(CoreCall call) {
    // The raw values are checked before escaping; a failure has code 0 and no reason, and nothing
    // is sent.
    if (auto checked = checkPathSegment("namespace", call.namespace_); !checked) {
        return tl::unexpected(ApiError{checked.error(), "", 0});
    }
    if (call.name != nullptr) {
        if (auto checked = checkPathSegment("resource name", *call.name); !checked) {
            return tl::unexpected(ApiError{checked.error(), "", 0});
        }
    }
    std::optional<std::string> body;
    if (call.body != nullptr) {
        auto text = jsonRequestText(*call.body);
        if (!text) return tl::unexpected(ApiError{text.error(), "", 0});
        body = std::move(*text);
    }
    // The name is kept for error texts even when nameInPath is false, as for a create.
    const std::string name = call.name != nullptr ? *call.name : "";
    return Request{
        call.method,    call.verb, "",
        call.resource,  name,      namespacedPath(call.resource, call.namespace_, call.nameInPath ? name : ""),
        std::move(body)};
}

// The group, not the resource, picks the rate limiter, so all networking.k8s.io requests share one
// pace.
ApiResult<IngressHostPage> KubeClient::listIngressHostPage(const std::string& continueToken, size_t limit) {
    Request r{"GET",
              "list",
              NETWORKING_GROUP,
              "ingresses.networking.k8s.io",
              "",
              "/apis/networking.k8s.io/v1/ingresses",
              std::nullopt,
              fmt::format("limit={}", limit)};
    // The token is escaped as a query component: limit 500 and token "a&b" give
    // "limit=500&continue=a%26b".
    if (!continueToken.empty()) r.query += "&continue=" + escapeQueryComponent(continueToken);
    // The sink holds the scanner by reference; both live only for this call, and send uses the
    // sink only during the transfer.
    IngressListScanner scanner;
    const BodySink sink = [&scanner](std::string_view bytes) { return scanner.feed(bytes); };
    auto reply = send(r, &sink);
    if (!reply) return tl::unexpected(reply.error());
    // Called only after a 2xx reply, so a truncated or incomplete page is reported by finish as an
    // invalid reply.
    auto page = scanner.finish();
    if (!page)
        return tl::unexpected(transportError(r, "invalid reply: " + page.error(), static_cast<int>(reply->code)));
    return std::move(*page);
}

ApiResult<std::vector<Pod>> KubeClient::listPods(const std::string& ns) {
    // No name, so the path ends at the namespace's pods collection.
    return fetch<std::vector<Pod>>(coreRequest({.method = "GET", .verb = "list", .resource = "pods", .namespace_ = ns}),
                                   podListFromJson);
}

ApiResult<Pod> KubeClient::getPod(const std::string& ns, const std::string& name) {
    return fetch<Pod>(
        coreRequest(
            {.method = "GET", .verb = "get", .resource = "pods", .namespace_ = ns, .name = &name, .nameInPath = true}),
        podFromJson);
}

ApiResult<Pod> KubeClient::createPod(const Pod& pod) {
    const json body = podToJson(pod);
    // The create posts to the collection; the name is checked and used in error texts, not put in
    // the path.
    return fetch<Pod>(coreRequest({.method = "POST",
                                   .verb = "post",
                                   .resource = "pods",
                                   .namespace_ = pod.metadata.namespace_,
                                   .name = &pod.metadata.name,
                                   .body = &body}),
                      podFromJson);
}

ApiResult<void> KubeClient::deletePod(const std::string& ns, const std::string& name) {
    // The reply body of a delete is ignored, so perform skips parsing it.
    return perform(coreRequest({.method = "DELETE",
                                .verb = "delete",
                                .resource = "pods",
                                .namespace_ = ns,
                                .name = &name,
                                .nameInPath = true}));
}

ApiResult<ConfigMap> KubeClient::createConfigMap(const ConfigMap& cm) {
    const json body = configMapToJson(cm);
    return fetch<ConfigMap>(coreRequest({.method = "POST",
                                         .verb = "post",
                                         .resource = "configmaps",
                                         .namespace_ = cm.metadata.namespace_,
                                         .name = &cm.metadata.name,
                                         .body = &body}),
                            configMapFromJson);
}

ApiResult<ConfigMap> KubeClient::updateConfigMap(const ConfigMap& cm) {
    const json body = configMapToJson(cm);
    // PUT addresses the object itself, so unlike the create the name goes into the path.
    return fetch<ConfigMap>(coreRequest({.method = "PUT",
                                         .verb = "put",
                                         .resource = "configmaps",
                                         .namespace_ = cm.metadata.namespace_,
                                         .name = &cm.metadata.name,
                                         .nameInPath = true,
                                         .body = &body}),
                            configMapFromJson);
}

ApiResult<void> KubeClient::deleteConfigMap(const std::string& ns, const std::string& name) {
    return perform(coreRequest({.method = "DELETE",
                                .verb = "delete",
                                .resource = "configmaps",
                                .namespace_ = ns,
                                .name = &name,
                                .nameInPath = true}));
}

}  // namespace orvane

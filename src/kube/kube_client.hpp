#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kube/cluster_connection.hpp"
#include "kube/ingress_list.hpp"
#include "kube/objects.hpp"
#include "kube/rate_limiter.hpp"
#include "net/curl_handles.hpp"
#include "net/server_warnings.hpp"

namespace orvane {

// A failed API request: message is the text to show; reason is the Status reason ("AlreadyExists",
// "NotFound", ...) when the server sent one; code is the HTTP status (0 for a transport failure).
struct ApiError {
    std::string message;
    std::string reason;
    int code = 0;
};

// The largest reply the API client reads. The Ingress list comes in pages that are read as they arrive,
// so the bound holds per page: a page of INGRESS_PAGE_SIZE Ingresses of 50 KiB each fits in it.
inline constexpr size_t MAX_API_REPLY_BYTES = 512u << 20;

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// The Kubernetes API client: the operations the tool needs and no others, paced per API group, with
// the TLS, credentials and proxy of its ClusterConnection. No request carries a deadline.
class KubeClient {
public:
    // Checks the server address; gives the error text when it is unusable.
    static tl::expected<KubeClient, std::string> create(const ClusterConnection& config);

    // One page of that list: at most limit Ingresses from where continueToken points ("" for the first page),
    // read as it arrives and reduced to the rule hosts and the next page's token.
    ApiResult<IngressHostPage> listIngressHostPage(const std::string& continueToken, size_t limit);
    ApiResult<std::vector<Pod>> listPods(const std::string& namespace_);
    ApiResult<Pod> getPod(const std::string& namespace_, const std::string& name);
    ApiResult<Pod> createPod(const Pod& pod);
    ApiResult<void> deletePod(const std::string& namespace_, const std::string& name);
    ApiResult<ConfigMap> createConfigMap(const ConfigMap& configMap);
    ApiResult<ConfigMap> updateConfigMap(const ConfigMap& configMap);
    ApiResult<void> deleteConfigMap(const std::string& namespace_, const std::string& name);

    const ClusterConnection& config() const { return *config_; }
    // Where the Warning headers of the replies are shown (the run's printer unless set).
    void setWarningPrinter(WarningPrinter& printer) { warnings_ = &printer; }

private:
    struct Reply {
        long code = 0;
        std::string body;
    };
    struct Request {
        const char* method;               // GET, POST, PUT, DELETE
        const char* verb;                 // list, get, post, put, delete (for error texts)
        const char* group;                // "" for the core group
        const char* resource;             // "pods", "ingresses.networking.k8s.io", ...
        std::string name;                 // the object named in error texts, if any
        std::string path;                 // below the server address, with escaped segments
        std::optional<std::string> body;  // JSON
        std::string query = {};           // after "?" in the URL sent; error texts name the path alone
    };
    // Takes the body of a successful reply as it arrives; a failure ends the transfer.
    using BodySink = std::function<tl::expected<void, std::string>(std::string_view)>;
    // A call on a core (v1) resource in a namespace.
    struct CoreCall {
        const char* method;
        const char* verb;
        const char* resource;
        const std::string& namespace_;
        const std::string* name = nullptr;     // the one object the call is about; null for a list
        bool nameInPath = false;               // the path ends with the name (a create posts to the collection)
        const nlohmann::json* body = nullptr;  // the object sent, if any
    };

    explicit KubeClient(std::shared_ptr<const ClusterConnection> config);
    // The request of a core call, after its namespace and object name have been checked as path segments
    // and its body as JSON text.
    static ApiResult<Request> coreRequest(CoreCall call);
    // With a sink, a successful reply's body goes to it instead of into the Reply.
    ApiResult<Reply> send(const Request& request, const BodySink* sink = nullptr);
    ApiError transportError(const Request& request, const std::string& cause, int code = 0) const;
    // Sends the request and decodes a successful reply with decode (json -> expected<T, std::string>).
    template <class T, class Decode>
    ApiResult<T> fetch(const ApiResult<Request>& request, Decode decode);
    // Sends the request; the reply's body does not matter.
    ApiResult<void> perform(const ApiResult<Request>& request);

    // Shared so that the handle's pointers into the settings stay valid when the client moves.
    std::shared_ptr<const ClusterConnection> config_;
    std::shared_ptr<ApiGroupRateLimiter> limiter_;
    std::shared_ptr<CurlEasy> handle_;
    WarningPrinter* warnings_;
};

// The Status a reply's body holds (a JSON object of kind "Status"), else nothing.
std::optional<Status> statusFromBody(std::string_view body);

// The error of a non-success reply: the Status the body holds, else a text for the HTTP code alone.
ApiError errorFromReply(long code, const std::string& body, const std::string& verb, const std::string& resource,
                        const std::string& name);

// Checks that value can be one object name or namespace in a request path; fails with the problem alone
// ("may not contain '/'").
tl::expected<void, std::string> pathSegmentProblem(const std::string& value);

// Checks one object name or namespace as a path segment; fails with the error text when it cannot be one.
tl::expected<void, std::string> checkPathSegment(const std::string& kind, const std::string& value);

// The path of a core (v1) resource in a namespace, "/api/v1/namespaces/<ns>/<resource>[/<name>]", with the
// namespace and name percent-escaped as path segments.
std::string namespacedPath(const std::string& resource, const std::string& ns, const std::string& name = "");

}  // namespace orvane

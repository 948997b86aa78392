// The readers of the API server's replies: the body of a failed request (a Status or anything else), and
// the objects and lists of successful ones, read the way the API client reads them.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "kube/objects.hpp"
#include "kube/kube_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    const long code = in.ConsumeIntegralInRange<long>(100, 599);
    const std::string body = in.ConsumeRemainingBytesAsString();

    ApiError error = errorFromReply(code, body, "get", "pods", "p");
    ORVANE_FUZZ_CHECK(!error.message.empty());

    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return 0;
    (void)statusFromJson(j);
    if (auto pod = podFromJson(j)) {
        // What the tool would send back for the pod must read as the same pod.
        auto again = podFromJson(podToJson(*pod));
        ORVANE_FUZZ_CHECK(again && again->metadata.name == pod->metadata.name &&
                          again->spec.containers.size() == pod->spec.containers.size() &&
                          again->spec.volumes.size() == pod->spec.volumes.size());
    }
    if (auto configMap = configMapFromJson(j)) {
        auto again = configMapFromJson(configMapToJson(*configMap));
        ORVANE_FUZZ_CHECK(again && again->data == configMap->data && again->metadata.name == configMap->metadata.name);
    }
    (void)podListFromJson(j);
    return 0;
}

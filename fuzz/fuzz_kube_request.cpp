// The texts that go into the Kubernetes requests and the rsync command line of a PVC copy, and into a
// credential plugin's cluster information: the check before the first request, the request bodies and the
// claim path check. No text may throw; the texts that pass the check give bodies that are JSON; a claim path
// that passes the check stays at the claim's mount (or a name glued to it) however the pod resolves it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "commands/k8s/pvc_rsync_plan.hpp"
#include "fuzz_support.hpp"
#include "kube/exec_credential.hpp"
#include "kube/kubeconfig.hpp"

namespace {

// The path as the pod's file system resolves it without links: "." and empty segments dropped, ".."
// taking one segment back (none at the root).
std::string cleaned(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& s : kept) out += "/" + s;
    return out.empty() ? "/" : out;
}

bool isJson(const std::string& text) { return !nlohmann::json::parse(text, nullptr, false).is_discarded(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    const std::string ns = in.ConsumeRandomLengthString(64);
    const std::string pvcName = in.ConsumeRandomLengthString(64);
    const std::string image = in.ConsumeRandomLengthString(64);
    const std::string src = in.ConsumeRandomLengthString(64);
    const std::string dst = in.ConsumeRandomLengthString(64);
    const std::string key = in.ConsumeRandomLengthString(256);

    const bool usable = checkCopyTexts({ns, pvcName, image, src, dst}).has_value();
    const auto configMap = jsonRequestText(configMapToJson(authorizedKeysConfigMap(ns, key)));
    const auto pod = jsonRequestText(podToJson(rsyncPod(ns, PVC_RSYNC_POD_PREFIX + pvcName, pvcName, "node", image)));
    if (usable) {
        ORVANE_FUZZ_CHECK(pod.has_value());
        ORVANE_FUZZ_CHECK(configMap.has_value() == isValidUtf8(key));
        for (const std::string& path : {src, dst}) {
            if (path.empty() || path.front() != ':') continue;
            ORVANE_FUZZ_CHECK(cleaned("/data" + path.substr(1)).rfind("/data", 0) == 0);
        }
    }
    if (pod) ORVANE_FUZZ_CHECK(isJson(*pod));
    if (configMap) ORVANE_FUZZ_CHECK(isJson(*configMap));

    ExecConfig exec;
    exec.apiVersion = EXEC_API_V1;
    exec.provideClusterInfo = true;
    ClusterConnection cluster;
    cluster.server = in.ConsumeRandomLengthString(64);
    cluster.tlsServerName = in.ConsumeRandomLengthString(64);
    cluster.proxyUrl = in.ConsumeRemainingBytesAsString();
    const auto info = execInfoJson(exec, cluster, false);
    ORVANE_FUZZ_CHECK(info.has_value() == (isValidUtf8(cluster.server) && isValidUtf8(cluster.tlsServerName) &&
                                           isValidUtf8(cluster.proxyUrl)));
    if (info) ORVANE_FUZZ_CHECK(isJson(*info));
    return 0;
}

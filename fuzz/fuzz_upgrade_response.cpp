// The answer to the port-forward upgrade: either the head and body read by the parser directly, or the
// whole answer sent by a loopback server to the real upgrade (which reads the head, and the body of a
// refusal by its length, chunked, or up to the end of the connection).
#include <string>

#include "fuzz_support.hpp"
#include "portforward/upgrade.hpp"
#include "net/curl_handles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        const std::string answer = in.ConsumeRemainingBytesAsString();
        const size_t end = answer.find("\r\n\r\n");
        auto head = parseResponseHead(std::string_view(answer).substr(0, end));
        if (!head) return 0;
        const std::string_view body = end == std::string::npos ? std::string_view()
                                                               : std::string_view(answer).substr(end + 4);
        auto checked = checkUpgradeAnswer(*head, body);
        if (head->status != 101) ORVANE_FUZZ_CHECK(!checked && !checked.error().empty());
        return 0;
    }
    static fuzz::LoopbackPeer* peer = [] {
        fuzz::clearProxyEnvironment();
        initCurlGlobal();
        return new fuzz::LoopbackPeer();
    }();
    peer->setAnswers({in.ConsumeRemainingBytesAsString()});
    ClusterConnection config;
    config.server = "http://127.0.0.1:" + std::to_string(peer->port());
    config.bearerToken = "token";
    auto connection = upgradePortForwardConnection(config, "default", "pod");
    if (!connection) ORVANE_FUZZ_CHECK(!connection.error().empty());
    return 0;
}

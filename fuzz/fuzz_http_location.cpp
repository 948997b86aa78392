// The HTTP GET of a URL check and its handling of redirects: a loopback server, set as the proxy of
// every request, answers each request of the check with a piece of the input (status line, headers with
// any Location, body). No request leaves the machine, whatever host a Location names.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "net/curl_handles.hpp"
#include "net/http_get.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    static fuzz::LoopbackPeer* peer = [] {
        fuzz::clearProxyEnvironment();
        auto* p = new fuzz::LoopbackPeer();
        const std::string proxy = "http://127.0.0.1:" + std::to_string(p->port());
        ::setenv("HTTP_PROXY", proxy.c_str(), 1);
        ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
        initCurlGlobal();
        return p;
    }();
    FuzzedDataProvider in(data, size);
    const std::string url = in.ConsumeBool() ? "https://site.example/a/b?c" : "http://site.example/a/b?c";
    std::vector<std::string> answers;
    for (int i = 0; i < HTTP_GET_MAX_REQUESTS && in.remaining_bytes() > 0; ++i) {
        answers.push_back(in.ConsumeRandomLengthString(4096));
    }
    peer->setAnswers(std::move(answers));
    (void)httpGetStatus(url);
    return 0;
}

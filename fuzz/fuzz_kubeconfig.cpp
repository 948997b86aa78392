// The kubeconfig reader: the input is the text of a kubeconfig in an otherwise empty folder. Its
// credential plugin, if any, is not run.
#include <string>

#include "fuzz_support.hpp"
#include "kube/kubeconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = orvane::fuzz::makeScratchDir("kubeconfig");
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)orvane::parseKubeConfig(text, dir + "/config", dir);
    return 0;
}

// The reader of a credential plugin's standard output, for both API versions of the plugin protocol.
#include <string>

#include "fuzz_support.hpp"
#include "kube/exec_credential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    const char* version = in.ConsumeBool() ? EXEC_API_V1 : EXEC_API_V1BETA1;
    auto credential = parseExecCredential(in.ConsumeRemainingBytesAsString(), version);
    if (credential) {
        ORVANE_FUZZ_CHECK(!credential->token.empty() || !credential->clientCertificateData.empty());
        ORVANE_FUZZ_CHECK(credential->clientCertificateData.empty() == credential->clientKeyData.empty());
    }
    return 0;
}

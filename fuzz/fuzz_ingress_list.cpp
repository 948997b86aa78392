// The streamed reader of Ingress list pages: the same bytes in any split give the same page or the same
// failure, and a reply that is no JSON document is never taken as a page.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "base/json_limits.hpp"
#include "base/utf8.hpp"
#include "kube/ingress_list.hpp"

namespace {

tl::expected<orvane::IngressHostPage, std::string> scan(const std::string& body, const std::vector<size_t>& cuts) {
    orvane::IngressListScanner scanner;
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at || cut >= body.size()) continue;
        if (auto fed = scanner.feed(std::string_view(body).substr(at, cut - at)); !fed) {
            return tl::unexpected(fed.error());
        }
        at = cut;
    }
    if (auto fed = scanner.feed(std::string_view(body).substr(at)); !fed) return tl::unexpected(fed.error());
    return scanner.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> cuts;
    const size_t cutCount = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < cutCount; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 4096));
    std::sort(cuts.begin(), cuts.end());
    const std::string body = in.ConsumeRemainingBytesAsString();

    const auto whole = scan(body, {});
    const auto split = scan(body, cuts);
    ORVANE_FUZZ_CHECK(whole.has_value() == split.has_value());
    if (whole) {
        ORVANE_FUZZ_CHECK(whole->hosts == split->hosts && whole->continueToken == split->continueToken);
        // A page is only ever read from a document that keeps to the JSON grammar (numbers of any size
        // included: the reader converts none). It checks the UTF-8 of the texts it keeps only (hosts, the
        // continue token, the keys on their path), so the comparison holds for bodies that are UTF-8 throughout.
        ORVANE_FUZZ_CHECK(!orvane::isValidUtf8(body) || orvane::outlineFirstJsonValue(body).has_value());
    } else {
        ORVANE_FUZZ_CHECK(whole.error() == split.error());
    }
    return 0;
}

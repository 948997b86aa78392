// The grammar and depth check that every JSON reader of outside input runs before the JSON library sees the
// text. Differential: a text the JSON library accepts as one value, no deeper than the bound, must never be
// refused by the check (that would make a valid file unreadable), and the two depth answers must agree.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "base/json_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    // Small bounds reach the depth paths with short inputs; the real bound is tried too.
    const size_t maxDepth = in.ConsumeBool() ? MAX_JSON_DEPTH : in.ConsumeIntegralInRange<size_t>(1, 8);
    const std::string text = in.ConsumeRemainingBytesAsString();

    auto outline = outlineFirstJsonValue(text, maxDepth);
    const bool tooDeepByScan = !checkJsonDepth(text, maxDepth).has_value();
    if (outline) {
        ORVANE_FUZZ_CHECK(!tooDeepByScan);
        for (const auto& m : outline->members) {
            ORVANE_FUZZ_CHECK(m.key.size() >= 2 && m.key.front() == '"' && m.key.back() == '"');
            ORVANE_FUZZ_CHECK(!m.value.empty());
        }
    } else {
        ORVANE_FUZZ_CHECK(outline.error().offset <= text.size());
        if (outline.error().tooDeep) ORVANE_FUZZ_CHECK(tooDeepByScan);
    }

    if (nlohmann::json::accept(text) && !tooDeepByScan) {
        ORVANE_FUZZ_CHECK(outline.has_value());
    }
    return 0;
}

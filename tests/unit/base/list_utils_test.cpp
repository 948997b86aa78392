#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/list_utils.hpp"
#include "base/map_utils.hpp"

using namespace orvane;

TEST(ListAndMapFunctions, BehaveAsTheCommandsRelyOn) {
    using V = std::vector<std::string>;
    EXPECT_EQ(addNotPresent(V{"b"}, V{"a", "b", "a"}), (V{"b", "a"}));
    EXPECT_EQ(addNotPresent(V{}, V{"a", "b", "a"}), (V{"a", "b"}));
    EXPECT_EQ(removeAll(V{"a", "b", "a"}, V{"a"}), (V{"b", "a"}));
    EXPECT_EQ(removeAll(V{"a", "b", "a"}, V{"a", "a"}), (V{"b"}));
    EXPECT_EQ(removeAll(V{"a", "b", "a", "c", "b"}, V{"b", "a", "x"}), (V{"a", "c", "b"}));
    EXPECT_EQ(removeAll(V{"a"}, V{"x"}), (V{"a"}));
    EXPECT_TRUE(contains(std::vector<int>{200, 301}, 301));
    EXPECT_FALSE(contains(std::vector<int>{}, 200));
    EXPECT_FALSE(contains(V{"A"}, std::string("a")));
    std::map<std::string, std::string> present{};
    EXPECT_TRUE(initializeMapIfNeeded(present).empty());
    EXPECT_EQ(initializeMapIfNeeded(std::map<std::string, std::string>{{"k", "v"}}).at("k"), "v");
    EXPECT_TRUE(initializeMapIfNeeded(std::nullopt).empty());
}

// An element type that counts its comparisons, to see how the list functions grow with their input.
struct Counted {
    int v;
    static inline size_t comparisons = 0;
    bool operator==(const Counted& o) const {
        ++comparisons;
        return v == o.v;
    }
};
template <>
struct std::hash<Counted> {
    size_t operator()(const Counted& c) const noexcept { return std::hash<int>()(c.v); }
};

TEST(ListAndMapFunctions, GrowLinearlyWithTheirInput) {
    // 20,000 new items onto 20,000 saved ones, then removing them again: a pairwise scan would take
    // hundreds of millions of comparisons, a linear one a small multiple of the sizes.
    constexpr int n = 20000;
    std::vector<Counted> saved, added;
    for (int i = 0; i < n; ++i) saved.push_back({i});
    for (int i = 0; i < n; ++i) added.push_back({n + i});
    added.push_back({n});  // given twice: appended once
    Counted::comparisons = 0;
    auto grown = addNotPresent(saved, added);
    EXPECT_EQ(grown.size(), 2u * n);
    EXPECT_LT(Counted::comparisons, 20u * n);
    Counted::comparisons = 0;
    auto shrunk = removeAll(grown, added);
    EXPECT_EQ(shrunk.size(), static_cast<size_t>(n));
    EXPECT_EQ(shrunk.back().v, n - 1);
    EXPECT_LT(Counted::comparisons, 20u * n);
}

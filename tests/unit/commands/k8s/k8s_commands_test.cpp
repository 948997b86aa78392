#include <gtest/gtest.h>

#include "commands/k8s/cluster_access.hpp"

namespace orvane {
namespace {

TEST(UrlsFromIngressesTest, HostsSortedBytewiseThenPairs) {
    std::vector<Ingress> ingresses = {{{"a", "x"}, {{"b"}, {""}, {"\xc3\xa9"}}},
                                      {{"b", "y"}, {}},
                                      {{"c", "z"}, {{"B"}, {"b"}}}};
    EXPECT_EQ(urlsFromIngresses(ingresses),
              (std::vector<std::string>{"http://", "https://", "http://B", "https://B", "http://b", "https://b",
                                        "http://b", "https://b", "http://\xc3\xa9", "https://\xc3\xa9"}));
    EXPECT_TRUE(urlsFromIngresses({}).empty());
}

}  // namespace
}  // namespace orvane

/*
 * Checks that drawLocalPort stays within 20000 to 29999 and that 2000 draws give over 1000
 * distinct ports, so draws vary.
 */
#include <gtest/gtest.h>

#include <set>

#include "portforward/forwarder.hpp"

namespace orvane {
namespace {

TEST(ForwarderTest, LocalPortsStayInRange) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int p = drawLocalPort();
        ASSERT_GE(p, 20000);
        ASSERT_LE(p, 29999);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 1000u);
}

}  // namespace
}  // namespace orvane

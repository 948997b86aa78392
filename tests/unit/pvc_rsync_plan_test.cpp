#include <gtest/gtest.h>

#include <set>

#include "k8s/pvc_rsync_plan.hpp"
#include "process_runner.hpp"

using namespace orvane;

TEST(PvcRsyncPlan, MapsClaimPathsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {":", "127.0.0.1:/data"},
        {":/", "127.0.0.1:/data/"},
        {":/img/a.png", "127.0.0.1:/data/img/a.png"},
        {":img", "127.0.0.1:/dataimg"},
        {"::x", "127.0.0.1:/data:x"},
        {"./local/", "./local/"},
        {"", ""},
        {"host:/x", "host:/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mapRsyncPath(in), out) << in;
}

TEST(PvcRsyncPlan, ArgumentVectorIsExact) {
    EXPECT_EQ(rsyncArguments(23456, "127.0.0.1:/data/", "./out"),
              (std::vector<std::string>{"rsync", "--compress-level=9", "--delete", "-zrtve",
                                        "ssh -o StrictHostKeyChecking=no -p 23456 -l root", "127.0.0.1:/data/",
                                        "./out"}));
}

TEST(PvcRsyncPlan, LocalPortsStayInRange) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int p = drawLocalPort();
        ASSERT_GE(p, 20000);
        ASSERT_LE(p, 29999);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 1000u);
}

TEST(ProcessRunner, ReportsExitStatusMissingProgramAndNoStdin) {
    EXPECT_EQ(runProgram({"true"}), std::nullopt);
    EXPECT_EQ(runProgram({"sh", "-c", "exit 23"}), "exit status 23");
    EXPECT_EQ(runProgram({"orvane-no-such-program"}),
              "exec: \"orvane-no-such-program\": executable file not found in $PATH");
    // standard input is /dev/null: a reader sees end of input at once
    EXPECT_EQ(runProgram({"sh", "-c", "read line && exit 5; exit 0"}), std::nullopt);
    // arguments are never interpreted by a shell
    EXPECT_EQ(runProgram({"test", "a;exit 3", "=", "a;exit 3"}), std::nullopt);
}

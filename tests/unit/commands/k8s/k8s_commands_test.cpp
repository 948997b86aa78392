/*
 * Tests the helpers that turn Ingress host names into URLs, covering the page-size setting, paging
 * through Ingress hosts with continue tokens, and the whole lookup against a fake cluster. The
 * paging test drives listIngressHosts with a scripted fetch callback. That callback hands out one
 * reply per request and checks the token each request carries, so both the replies and the order
 * of requests are pinned. The last test goes through FakeCluster, whose log records each open and
 * list call, and RecordingContext, which collects the printed messages and errors.
 */
#include <gtest/gtest.h>

#include <deque>

#include "commands/k8s/cluster_access.hpp"
#include "commands/k8s/fake_cluster.hpp"
#include "commands/k8s/k8s_commands.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

// The empty host and the duplicate "b" are kept, not dropped. Bytewise order puts "" first, then
// "B" before "b", and the multi-byte host last, because its first byte is above every ASCII byte.
// Each host gives its http form followed by its https form.
TEST(UrlsFromHostsTest, HostsSortedBytewiseThenPairs) {
    EXPECT_EQ(urlsFromHosts({"b", "", "\xc3\xa9", "B", "b"}),
              (std::vector<std::string>{"http://", "https://", "http://B", "https://B", "http://b", "https://b",
                                        "http://b", "https://b", "http://\xc3\xa9", "https://\xc3\xa9"}));
    EXPECT_TRUE(urlsFromHosts({}).empty());
}

TEST(IngressPageSizeTest, OnlyAPositiveWholeNumberReplacesTheDefault) {
    EXPECT_EQ(ingressPageSize(std::nullopt), INGRESS_PAGE_SIZE);
    EXPECT_EQ(ingressPageSize("3"), 3u);
    // Each of these falls back to the default: empty, zero, negative, trailing junk, a leading
    // space, a fraction, and a number too large for a 64-bit count.
    for (const char* refused : {"", "0", "-1", "2x", " 5", "1.5", "99999999999999999999999"}) {
        EXPECT_EQ(ingressPageSize(refused), INGRESS_PAGE_SIZE) << refused;
    }
}

// One expected page request and what the server gives for it.
struct PageStep {
    std::string token;  // the continue token the request must carry
    // The reply to that request: a page of hosts with the next token, or an ApiError.
    ApiResult<IngressHostPage> result;
};

// An empty next token marks the last page, and the scripted cases below end on one.
IngressHostPage page(std::vector<std::string> hosts, std::string next) { return {std::move(hosts), std::move(next)}; }

ApiResult<IngressHostPage> failure(std::string message, std::string reason, int code) {
    return tl::unexpected(ApiError{std::move(message), std::move(reason), code});
}

// A lambda, so each use builds a fresh result. Reason "Expired" with code 410 is the reply the
// paging treats as a stale token.
const auto EXPIRED = [] {
    return failure(
        "The provided continue parameter is too old to display a consistent list result. You can start "
        "a new list without the continue parameter.",
        "Expired", 410);
};

TEST(ListIngressHostsTest, FollowsTheTokensAndStartsOverOnceWhenOneExpires) {
    struct Case {
        const char* title;
        std::vector<PageStep> steps;
        ApiResult<std::vector<std::string>> expected;
    };
    // From these cases: on an expired token the paging drops what it gathered and starts over with
    // an empty token, but only once. A second expiry, any other failure, or a 410 on the very
    // first request is returned as is.
    const std::vector<Case> cases = {
        {"one page", {{"", page({"a", ""}, "")}}, std::vector<std::string>{"a", ""}},
        {"pages in the order of the replies",
         {{"", page({"z", "y"}, "t1")}, {"t1", page({"x"}, "t2")}, {"t2", page({"y", "z"}, "")}},
         std::vector<std::string>{"z", "y", "x", "y", "z"}},
        {"empty last page", {{"", page({"a"}, "t1")}, {"t1", page({}, "")}}, std::vector<std::string>{"a"}},
        {"empty page in the middle", {{"", page({}, "t1")}, {"t1", page({"a"}, "")}}, std::vector<std::string>{"a"}},
        {"no ingresses", {{"", page({}, "")}}, std::vector<std::string>{}},
        {"expired token: a fresh list, the old hosts dropped",
         {{"", page({"old1"}, "t1")},
          {"t1", page({"old2"}, "t2")},
          {"t2", EXPIRED()},
          {"", page({"new1"}, "u1")},
          {"u1", page({"new2"}, "")}},
         std::vector<std::string>{"new1", "new2"}},
        {"expired twice: the second expiry is the result",
         {{"", page({"a"}, "t1")}, {"t1", EXPIRED()}, {"", page({"b"}, "u1")}, {"u1", EXPIRED()}},
         tl::unexpected(EXPIRED().error())},
        {"a bare 410 counts as expired",
         {{"", page({"a"}, "t1")}, {"t1", failure("gone", "Gone", 410)}, {"", page({"b"}, "")}},
         std::vector<std::string>{"b"}},
        {"first page fails",
         {{"", failure("refused", "Forbidden", 403)}},
         tl::unexpected(ApiError{"refused", "Forbidden", 403})},
        {"410 on the first page is no expired token",
         {{"", failure("gone", "Gone", 410)}},
         tl::unexpected(ApiError{"gone", "Gone", 410})},
        {"a later page fails: no retry",
         {{"", page({"a"}, "t1")}, {"t1", failure("etcd timed out", "InternalError", 500)}},
         tl::unexpected(ApiError{"etcd timed out", "InternalError", 500})},
        {"a token that does not advance ends the list",
         {{"", page({"a"}, "t1")}, {"t1", page({"b"}, "t1")}},
         tl::unexpected(ApiError{"the Ingress list does not advance: the server sent back the continue token it was "
                                 "given",
                                 "", 0})},
        {"a transport failure after the restart",
         {{"", page({"a"}, "t1")},
          {"t1", EXPIRED()},
          {"", page({"b"}, "u1")},
          {"u1", failure("Get \"https://x/apis/networking.k8s.io/v1/ingresses\": EOF", "", 0)}},
         tl::unexpected(ApiError{"Get \"https://x/apis/networking.k8s.io/v1/ingresses\": EOF", "", 0})},
    };
    for (const Case& c : cases) {
        // Copied into a deque so that each request takes the front reply, in order.
        std::deque<PageStep> steps(c.steps.begin(), c.steps.end());
        size_t calls = 0;
        // Checks that the limit given to listIngressHosts reaches every request unchanged. A
        // request past the end of the script fails the test and gets an error back, so the loop
        // under test cannot run forever.
        const IngressPageFetch fetch = [&](const std::string& token, size_t limit) -> ApiResult<IngressHostPage> {
            ++calls;
            EXPECT_EQ(limit, 7u) << c.title;
            if (steps.empty()) {
                ADD_FAILURE() << c.title << ": a page more than the server has";
                return failure("no such page", "", 0);
            }
            PageStep step = std::move(steps.front());
            steps.pop_front();
            EXPECT_EQ(token, step.token) << c.title << ", request " << calls;
            return std::move(step.result);
        };
        auto got = listIngressHosts(fetch, 7);
        // Leftover steps mean the paging stopped before the script did.
        EXPECT_TRUE(steps.empty()) << c.title << ": " << steps.size() << " pages not asked for";
        // ASSERT, so that error() is never read from a result that holds a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.title;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.title;
        } else {
            // ApiError is compared field by field.
            EXPECT_EQ(got.error().message, c.expected.error().message) << c.title;
            EXPECT_EQ(got.error().reason, c.expected.error().reason) << c.title;
            EXPECT_EQ(got.error().code, c.expected.error().code) << c.title;
        }
    }
}

TEST(FindK8sUrlsTest, UrlsOfThePagesOrNothingAfterOneLine) {
    {
        testing::FakeCluster fake;
        // Two pages: "b","a" with token "t", then "a" as the last page.
        fake.ingressPages = {{{"b", "a"}, "t"}, {{"a"}, ""}};
        testing::RecordingContext rc;
        rc.ctx.kubeConfigFile = "/kc";
        rc.ctx.ingressPageSize = 2;
        // Page size 2 from the context shows in each list call. The three hosts come out sorted
        // with the duplicate kept, giving six URLs.
        findK8sURLsPrint(rc.ctx, fake.access());
        EXPECT_EQ(rc.messages, (std::vector<std::string>{"http://a", "https://a", "http://a", "https://a", "http://b",
                                                         "https://b"}));
        EXPECT_EQ(fake.log, (std::vector<std::string>{"open /kc", "list Ingresses from '' by 2",
                                                      "list Ingresses from 't' by 2"}));
    }
    {
        testing::FakeCluster fake;
        fake.ingressPages = {{{}, ""}};
        testing::RecordingContext rc;
        auto urls = findK8sURLs(rc.ctx, fake.access());
        ASSERT_TRUE(urls.has_value());  // a cluster without rules gives a present, empty list
        EXPECT_TRUE(urls->empty());
        // With the context left as RecordingContext builds it, the list asks for 10000 per page.
        // Index 0 is the open.
        EXPECT_EQ(fake.log[1], "list Ingresses from '' by 10000");
    }
    {
        testing::FakeCluster fake;
        // A failure keyed by a log line makes that call of the fake fail.
        fake.failures["list Ingresses from '' by 10000"] = ApiError{"ingresses is forbidden", "Forbidden", 403};
        testing::RecordingContext rc;
        EXPECT_FALSE(findK8sURLs(rc.ctx, fake.access()).has_value());
        // Only the ApiError's message is printed as the error line.
        EXPECT_EQ(rc.errors, std::vector<std::string>{"ingresses is forbidden"});
    }
    {
        testing::FakeCluster fake;
        // openProblem makes the open step fail before any list is made.
        fake.openProblem = "open /kc: no such file or directory";
        testing::RecordingContext rc;
        EXPECT_FALSE(findK8sURLs(rc.ctx, fake.access()).has_value());
        EXPECT_EQ(rc.errors, std::vector<std::string>{"open /kc: no such file or directory"});
    }
}

}  // namespace
}  // namespace orvane

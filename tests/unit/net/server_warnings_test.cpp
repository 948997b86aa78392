#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/server_warnings.hpp"

using namespace orvane;

namespace {

TEST(ServerWarnings, ParsesTheWarningsOfAHeader) {
    struct Case {
        std::string value;
        std::vector<std::string> texts;  // "<code> <agent> <text>" of each warning found
    };
    const Case cases[] = {
        {R"(299 - "spec.x is deprecated")", {"299 - spec.x is deprecated"}},
        {R"(299 kube-apiserver "a, b" "Wed, 21 Oct 2015 07:28:00 GMT", 199 - "two")",
         {"299 kube-apiserver a, b", "199 - two"}},
        {R"(299 - "quote \" and backslash \\")", {"299 - quote \" and backslash \\"}},
        {R"(299 - "")", {"299 - "}},
        {R"(299 - "first", garbage)", {"299 - first"}},
        {R"(29 - "short code")", {}},
        {R"(299 - "unterminated)", {}},
        {"299 -", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& w : parseWarningHeader(c.value))
            got.push_back(std::to_string(w.code) + " " + w.agent + " " + w.text);
        EXPECT_EQ(got, c.texts) << c.value;
    }
}

TEST(ServerWarnings, ShowsEachTextOnceWithControlBytesEscaped) {
    std::vector<std::string> lines;
    WarningPrinter printer([&](const std::string& line) { lines.push_back(line); });
    printer.showHeader(R"(299 - "one", 299 - "one", 199 - "not for people", 299 - "")");
    printer.showHeader("299 - \"two\ttabs\x1b[31m\x7f\nnl\"");
    printer.showHeader(R"(299 - "one")");
    EXPECT_EQ(lines, (std::vector<std::string>{"Warning: one", "Warning: two\\ttabs\\x1b[31m\\x7f\\nnl"}));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/sys/windows_rules.hpp"

using namespace orvane::sys;

namespace {

// The C runtime's splitting of the arguments after the program name, written from its documented rules:
// 2n backslashes before a double quote give n backslashes and the quote opens or closes a quoted part, 2n+1
// give n backslashes and a literal double quote, backslashes before anything else stay as they are; blanks
// and tabs outside quotes end an argument.
std::vector<std::string> splitArguments(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
}

}  // namespace

TEST(WindowsCommandLine, QuotesAnArgumentOnlyWhenItMustAndEscapesAsTheRuntimeSplits) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"C:\\dir\\file", "C:\\dir\\file"},              // backslashes alone stay as they are
        {"\\\\server\\share\\", "\\\\server\\share\\"},  // also at the end, when nothing is quoted
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},                            // a backslash before a quote: both escaped
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},  // a trailing backslash must not close the quote
        {"-e", "-e"},
        {"ssh -p 20001 -o StrictHostKeyChecking=no", "\"ssh -p 20001 -o StrictHostKeyChecking=no\""},
    };
    for (const auto& [arg, quoted] : cases) {
        EXPECT_EQ(quoteWindowsArgument(arg), quoted) << arg;
        EXPECT_EQ(splitArguments(quoted), std::vector<std::string>{arg}) << quoted;
    }
}

TEST(WindowsCommandLine, AWholeArgumentVectorComesBackUnchanged) {
    const std::vector<std::string> argv = {
        "C:\\Program Files\\rsync\\rsync.exe", "-az", "", "a \"b\" c", "end\\", "x\\\\\"y", "dir with blank\\\\"};
    const std::string line = windowsCommandLine(argv);
    // The program name is taken up to the next double quote, without backslash escapes.
    EXPECT_EQ(line.substr(0, 38), "\"C:\\Program Files\\rsync\\rsync.exe\" -az");
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    EXPECT_EQ(splitArguments(line.substr(line.find("\" ") + 2)), rest);
    EXPECT_EQ(windowsCommandLine({"rsync", "a"}), "rsync a");
}

TEST(WindowsProgramSearch, TriesTheSearchPathWithComAndExeButNeverTheWorkingFolder) {
    EXPECT_EQ(windowsProgramCandidates("rsync", "C:\\bin;;\"D:\\x y\\\""),
              (std::vector<std::string>{"C:\\bin\\rsync.com", "C:\\bin\\rsync.exe", "C:\\bin\\rsync",
                                        "D:\\x y\\rsync.com", "D:\\x y\\rsync.exe", "D:\\x y\\rsync"}));
    EXPECT_EQ(windowsProgramCandidates("rsync.exe", "C:\\bin"), (std::vector<std::string>{"C:\\bin\\rsync.exe"}));
    EXPECT_EQ(windowsProgramCandidates("C:\\tools\\rsync", "C:\\bin"),
              (std::vector<std::string>{"C:\\tools\\rsync.com", "C:\\tools\\rsync.exe", "C:\\tools\\rsync"}));
    EXPECT_EQ(windowsProgramCandidates("./tool.v2", ""), (std::vector<std::string>{"./tool.v2"}));
    EXPECT_TRUE(windowsProgramCandidates("rsync", "").empty());
}

TEST(WindowsText, Utf8AndUtf16RoundTripAndBrokenInputBecomesTheReplacementCharacter) {
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"abc", u"abc"},
        {"C:\\Users\\J\xc3\xb6rg", u"C:\\Users\\J\u00f6rg"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},  // a surrogate pair
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(utf8ToUtf16(utf8), utf16) << utf8;
        EXPECT_EQ(utf16ToUtf8(utf16), utf8) << utf8;
    }
    EXPECT_EQ(utf8ToUtf16("a\xff"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate is no character
    EXPECT_EQ(utf8ToUtf16("\xc3"), u"\uFFFD");                      // cut short
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
}

TEST(WindowsPaths, CleanKeepsTheVolumeAndWritesBackslashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {"C:\\Users\\op\\.config\\orvane", "C:\\Users\\op\\.config\\orvane"},
        {"C:/Users/op//.kube/./config", "C:\\Users\\op\\.kube\\config"},
        {"C:\\a\\..\\..\\b", "C:\\b"},  // ".." stops at the root
        {"C:", "C:."},
        {"C:\\", "C:\\"},
        {"C:a\\..\\..\\b", "C:..\\b"},  // relative to the drive's working folder
        {"\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
        {"//server/share/x", "\\\\server\\share\\x"},
        {"\\rooted\\x\\", "\\rooted\\x"},
        {"a/b/../../..", ".."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanWindowsPath(in), out) << in;
}

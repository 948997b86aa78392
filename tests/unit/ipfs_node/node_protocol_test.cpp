/*
 * Tests the node protocol helpers: query building, media type parsing, turning failed HTTP replies
 * into error texts for the two clients, splitting a byte stream into JSON values, and semantic
 * version parsing and ordering. Each test calls the free functions or a JsonValueStream directly
 * with literal inputs and compares exact output strings, so any change in a message's wording
 * shows up here. A JsonValueStream is driven by feed calls followed by finish. Its reader callback
 * decides, for each value, whether the stream goes on.
 */
#include <gtest/gtest.h>

#include "ipfs_node/node_protocol.hpp"

using namespace orvane;

namespace {

// A stream reader that takes every value.
JsonValueStream::OnValue takeAll() {
    // The reader returns an empty expected, which is success, so a stream built with it can only
    // fail on framing, size, depth or syntax.
    return [](const nlohmann::json&) -> tl::expected<void, std::string> { return {}; };
}

}  // namespace

// Positional arguments become repeated arg= entries in their given order, and they are sorted by
// key together with the options, so arg lands between allow-offline and key in the last case.
TEST(NodeQuery, ArgsInOrderKeysSortedValuesEscaped) {
    // No arguments and no options give an empty string, not a lone separator.
    EXPECT_EQ(buildNodeQuery({}, {}), "");
    // A space becomes '+' and '-' is left as is; size sorts before type.
    EXPECT_EQ(buildNodeQuery({"my key"}, {{"type", "rsa"}, {"size", "-1"}}), "arg=my+key&size=-1&type=rsa");
    // Slashes are escaped as %2F so a whole path fits in one query value; the two args keep their
    // given order.
    EXPECT_EQ(buildNodeQuery({"/ipfs/bafy/a b", "/_orvane/k"}, {}), "arg=%2Fipfs%2Fbafy%2Fa+b&arg=%2F_orvane%2Fk");
    // The query characters &, = and ? inside a value are escaped, so a value cannot split the
    // query into extra parameters.
    EXPECT_EQ(
        buildNodeQuery({"/ipfs/x"},
                       {{"key", "k&=?"}, {"allow-offline", "false"}, {"resolve", "false"}, {"lifetime", "24h0m0s"}}),
        "allow-offline=false&arg=%2Fipfs%2Fx&key=k%26%3D%3F&lifetime=24h0m0s&resolve=false");
}

// On success the result is the lowercased type/subtype without its parameters; on failure it is an
// error text with the mime: prefix.
TEST(MediaType, ParsesOrGivesTheParserMessage) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"application/json", "application/json"},
        {"Text/Plain; charset=utf-8", "text/plain"},
        {" application/json ;", "application/json"},
        {"text", "text"},
        {"", "mime: no media type"},
        {";charset=utf-8", "mime: no media type"},
        {"text plain", "mime: expected slash after first token"},
        {"text/", "mime: expected token after slash"},
        {"text/plain x", "mime: unexpected content after media subtype"},
    };
    for (const auto& c : cases) {
        auto mt = parseMediaType(c.in);
        // Comparing the value on success and the error text on failure lets one table cover both
        // outcomes, and the input is printed when a row fails.
        EXPECT_EQ(mt ? *mt : mt.error(), c.out) << c.in;
    }
}

// Each row sends one failed reply through two error builders: the RPC client's text, and the
// content client's text prefixed with the command name.
TEST(FailedReplies, ErrorTextsOfBothClients) {
    const struct {
        long status;
        std::string type;
        std::string body;
        std::string rpc;
        std::string content;  // for the command files/stat
        // Whether both builders must add a warning, as for a body that cannot be decoded or an
        // unknown content type.
        bool warns;
    } cases[] = {
        {404, "text/plain", "404 page not found", "command not found", "files/stat: command not found", false},
        {500, "text/plain; charset=utf-8", "node says no", "node says no", "files/stat: node says no", false},
        {500, "application/json", R"({"Message":"file does not exist","Code":0,"Type":"error"})", "file does not exist",
         "files/stat: file does not exist", false},
        {500, "application/json", R"({"Message":"bad arg","Code":1,"Type":"error"})", "bad arg",
         "files/stat: 1: bad arg", false},
        {400, "application/json", R"({"Message":"m","Code":0,"Type":"other"})", "", "files/stat: m", false},
        {500, "application/json", "not json", "", "files/stat: ", true},
        {502, "text/html", "<b>bad gateway</b>", R"(unknown error encoding: "text/html" - "<b>bad gateway</b>")",
         R"(files/stat: unknown error encoding: "text/html" - "<b>bad gateway</b>")", true},
    };
    for (const auto& c : cases) {
        FailedReply reply{c.status, c.type, c.body};
        // The RPC builder takes a media type that is already parsed, and every type in the table
        // parses, so the dereference holds a value.
        const FailedReplyText rpc = rpcClientErrorText(reply, *parseMediaType(c.type));
        const FailedReplyText content = contentClientErrorText("files/stat", reply);
        EXPECT_EQ(rpc.error, c.rpc) << c.body;
        EXPECT_EQ(content.error, c.content) << c.body;
        EXPECT_EQ(!rpc.warnings.empty(), c.warns) << c.body;
        EXPECT_EQ(!content.warnings.empty(), c.warns) << c.body;
        // Every RPC warning must name the HTTP status, for example 502 for the gateway row.
        for (const auto& w : rpc.warnings) EXPECT_NE(w.find(std::to_string(c.status)), std::string::npos) << w;
    }
    // the content client takes the type before the first ";" unchanged: other letter case is another type
    EXPECT_EQ(contentClientErrorText("add", {500, "Text/Plain", "x"}).error,
              R"(add: unknown error encoding: "Text/Plain" - "x")");
    // the content client never looks at Type, so a Type of another JSON type does not spoil the message
    const FailedReplyText typed = contentClientErrorText("files/cp", {500, "application/json",
                                                                      R"({"Message":"m","Code":2,"Type":7})"});
    // A nonzero Code goes in front of the message, so Code 2 and Message m give 2: m after the
    // command prefix.
    EXPECT_EQ(typed.error, "files/cp: 2: m");
    EXPECT_TRUE(typed.warnings.empty());
}

// Feeding one byte at a time puts every structural character on a chunk boundary, including braces
// and escaped quotes inside strings.
TEST(JsonValueStream, SplitsObjectsAcrossChunkBoundaries) {
    std::vector<std::string> hashes;
    JsonValueStream stream(
        [&](const nlohmann::json& v) -> tl::expected<void, std::string> {
            hashes.push_back(v.value("Hash", ""));
            return {};
        },
        1024);
    // The first Name holds a closing brace, an escaped quote and an opening brace inside a string,
    // and none of them may count as nesting; the values are separated by a newline and a space,
    // and a CRLF comes last.
    const std::string text = "{\"Name\":\"a}\\\"{\",\"Hash\":\"h1\"}\n {\"Hash\":\"h2\",\"x\":[1,{\"y\":2}]}\r\n";
    for (char c : text) ASSERT_TRUE(stream.feed(std::string_view(&c, 1)));
    EXPECT_TRUE(stream.finish());
    EXPECT_EQ(hashes, (std::vector<std::string>{"h1", "h2"}));

    // The input ends inside a second value: feed accepts it, but finish reports the unfinished
    // value.
    JsonValueStream cut(takeAll(), 1024);
    ASSERT_TRUE(cut.feed("{\"Hash\":\"h1\"}{\"Hash\":"));
    EXPECT_FALSE(cut.finish());
    JsonValueStream junk(takeAll(), 1024);
    // Text that cannot start a JSON value fails during feed, not only at finish.
    EXPECT_FALSE(junk.feed("<html>"));
    // The second constructor argument bounds a value's size; this 27-byte object is over the bound
    // of 16.
    JsonValueStream big(takeAll(), 16);
    EXPECT_FALSE(big.feed("{\"Hash\":\"0123456789abcdef\"}"));
    JsonValueStream broken(takeAll(), 1024);
    // A missing colon is a syntax error found while feeding.
    EXPECT_FALSE(broken.feed("{\"a\" 1}"));
    // an error of the reader stops the stream with its text
    JsonValueStream refusing(
        [](const nlohmann::json&) -> tl::expected<void, std::string> {
            return tl::unexpected(std::string("no thanks"));
        },
        1024);
    // The first of the two values is already refused, and the reader's text comes back unchanged
    // as the stream's error.
    auto refused = refusing.feed("{} {}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no thanks");
}

// Nesting deeper than 1000 levels is refused with the same wording by the stream and by the
// content client's decoding of error replies.
TEST(NodeReplies, DeepJsonIsRefusedWithOneText) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObject = "{\"Message\":" + deep + "}";
    // The bound of one MiB is large enough for the 200000-byte input, so only the depth check can
    // fire.
    JsonValueStream stream(takeAll(), 1u << 20);
    EXPECT_EQ(stream.feed(deep).error(), "decoding the node's reply: the JSON value nests deeper than 1000 levels");
    // A reply that is too deep leaves the content client's error as the bare command prefix and
    // puts the cause into a single warning that names the status.
    const FailedReplyText text = contentClientErrorText("add", {500, "application/json", deepObject});
    EXPECT_EQ(text.error, "add: ");
    ASSERT_EQ(text.warnings.size(), 1u);
    EXPECT_EQ(text.warnings[0],
              "warning: the node's error reply (500) could not be decoded: the JSON value nests "
              "deeper than 1000 levels");
    // 999 levels still pass, so the limit is not set any lower than 1000.
    const std::string ok = std::string(999, '[') + std::string(999, ']');
    JsonValueStream fine(takeAll(), 1u << 20);
    EXPECT_TRUE(fine.feed(ok));
}

// The threshold 0.23.0-dev lies between the alpha and rc1 pre-releases because pre-release
// identifiers compare as text (alpha < dev < rc1), and every pre-release sorts below its plain
// release; the +build.5 suffix is build metadata and compares equal to the threshold.
TEST(SemanticVersion, ParseAndOrderAroundTheAbspathChange) {
    auto threshold = *parseSemanticVersion("0.23.0-dev");
    const struct {
        const char* version;
        int cmp;
    } cases[] = {{"0.22.0", -1}, {"0.23.0-alpha", -1}, {"0.23.0-dev", 0}, {"0.23.0-rc1", 1},
                 {"0.23.0", 1},  {"0.24.0", 1},        {"1.0.0", 1},      {"0.23.0-dev+build.5", 0}};
    for (const auto& c : cases) {
        auto v = parseSemanticVersion(c.version);
        ASSERT_TRUE(v) << c.version;
        EXPECT_EQ(compareSemanticVersions(*v, threshold), c.cmp) << c.version;
    }
    // Numeric identifiers compare by value, so 2 < 10, where a text comparison would give the
    // reverse.
    EXPECT_LT(compareSemanticVersions(*parseSemanticVersion("1.0.0-alpha.2"), *parseSemanticVersion("1.0.0-alpha.10")),
              0);
    // A numeric identifier sorts before an alphanumeric one.
    EXPECT_LT(compareSemanticVersions(*parseSemanticVersion("1.0.0-1"), *parseSemanticVersion("1.0.0-a")), 0);
    // Refused: an empty text, a missing patch, a leading v, an empty pre-release or build, a
    // leading zero, an empty identifier and a patch that is not a number.
    for (const char* bad : {"", "0.23", "v0.23.0", "0.23.0-", "01.2.3", "1.2.3-a..b", "1.2.x", "1.2.3+"}) {
        EXPECT_FALSE(parseSemanticVersion(bad)) << bad;
    }
}

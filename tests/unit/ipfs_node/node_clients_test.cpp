/*
 * Tests RpcClient and ContentClient, the two clients for the node's /api/v0 HTTP API, against a
 * FakeRequestStep that records each request and plays scripted replies. Each fixture passes the
 * fake's step() into its client and collects warnings through a callback. Each request takes the
 * reply at the front of the script, so replies must be listed in the order the calls run. The
 * tests check the URL and query each operation posts, how failed or odd replies become error
 * strings, and that the content client asks the node's version once and shapes add uploads from
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/sys/files.hpp"
#include "ipfs_node/fake_request_step.hpp"
#include "ipfs_node/node_clients.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

using testing::FakeRequestStep;
using testing::jsonReply;
using testing::ScriptedReply;

// Every request URL starts with this, including the ones from the content client, which is built
// from a multiaddr.
const std::string BASE = "http://127.0.0.1:5001/api/v0/";
// Fixed peer ID bytes; KEY_ID is their text as keyIdText writes it, so the replies below must
// parse back to the same bytes.
const KeyRecord KEY{"self", std::string("\x12\x20", 2) + std::string(32, 'k')};
const std::string KEY_ID = keyIdText(KEY);

// Like jsonReply but with a chosen Content-Type, plain UTF-8 text by default.
ScriptedReply textReply(long status, std::string body, std::string type = "text/plain; charset=utf-8") {
    return ScriptedReply{status, {"Content-Type: " + type}, std::move(body), {}, CURLE_OK, "", 0};
}

struct Rpc {
    FakeRequestStep node;
    std::vector<std::string> warnings;
    // `node` is declared before `client`, so it is already built when node.step() is passed in;
    // `warnings` is reached through the captured `this`.
    RpcClient client{NodeEndpoint{"http://127.0.0.1:5001", ""}, [this](const std::string& w) { warnings.push_back(w); },
                     node.step()};
};

// The three replies are consumed by keyList, keyGen and namePublish, in that order.
TEST(RpcClientTest, EachOperationPostsItsCommandAndQueryAndReadsItsReply) {
    Rpc rpc;
    rpc.node.replies = {jsonReply(fmt::format(R"({{"Keys":[{{"Name":"self","Id":"{}"}}]}})", KEY_ID)),
                        jsonReply(fmt::format(R"({{"Name":"site","Id":"{}"}})", KEY_ID)),
                        jsonReply(fmt::format(R"({{"Name":"/ipns/{}","Value":"/ipfs/x"}})", KEY_ID))};
    auto keys = rpc.client.keyList();
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].name, "self");
    EXPECT_EQ((*keys)[0].peerId, KEY.peerId);
    auto generated = rpc.client.keyGen("site");
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->name, "site");
    // "/ipfs/a b" shows the encoding: '/' becomes %2F and the space becomes '+'.
    auto name = rpc.client.namePublish("/ipfs/a b", "site");
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "/ipns/" + KEY_ID);

    ASSERT_EQ(rpc.node.seen.size(), 3u);
    EXPECT_EQ(rpc.node.seen[0].url, BASE + "key/list?");
    // Query parameters appear in alphabetical order with fixed defaults (size=-1, type=rsa;
    // allow-offline=false, lifetime=24h0m0s, resolve=false), and key/list still ends in "?" with
    // no parameters.
    EXPECT_EQ(rpc.node.seen[1].url, BASE + "key/gen?arg=site&size=-1&type=rsa");
    EXPECT_EQ(rpc.node.seen[2].url,
              BASE + "name/publish?allow-offline=false&arg=%2Fipfs%2Fa+b&key=site&lifetime=24h0m0s&resolve=false");
    // Every operation posts with no body and asks for "Connection: close".
    for (const auto& seen : rpc.node.seen) {
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.upload, "");
        EXPECT_NE(std::find(seen.headers.begin(), seen.headers.end(), "Connection: close"), seen.headers.end());
    }
}

TEST(RpcClientTest, WhatAFailedOrOddReplyGivesBack) {
    struct Case {
        const char* title;
        ScriptedReply reply;
        std::string error;
        size_t warnings = 0;
    };
    // Transport failures and redirects are prefixed with the method and quoted URL.
    const std::string url = "Post \"" + BASE + "key/list?\": ";
    // Traces: a 404 is "command not found" whatever its body says, and another status with a text
    // body returns that body. A JSON error object returns its Message, while an object whose Type
    // is not "error" gives an empty error that still fails. An unknown media type is quoted and
    // warned about once. A missing Content-Type fails even on 200, and a trailer X-Stream-Error
    // returns its value.
    const std::vector<Case> cases = {
        {"404", textReply(404, "404 page not found"), "command not found"},
        {"text body", textReply(500, "key not found"), "key not found"},
        {"error object", jsonReply(R"({"Message":"no key","Code":0,"Type":"error"})", 500), "no key"},
        {"an object that is no error", jsonReply(R"({"Message":"no key","Type":"ok"})", 500), ""},
        {"another type: quoted, with a warning", textReply(500, "<b>x</b>", "text/html"),
         "unknown error encoding: \"text/html\" - \"<b>x</b>\"", 1},
        {"no media type, whatever the status", ScriptedReply{200, {}, "{}", {}, CURLE_OK, "", 0},
         "mime: no media type"},
        {"a stream error after the body",
         ScriptedReply{200, {"Content-Type: application/json"}, "{}", {"X-Stream-Error: cut short"}, CURLE_OK, "", 0},
         "cut short"},
        {"a redirect is not followed",
         ScriptedReply{302, {"Location: http://elsewhere/", "Content-Type: text/plain"}, "go", {}, CURLE_OK, "", 0},
         url + "unexpected redirect"},
        {"no connection", ScriptedReply{0, {}, "", {}, CURLE_COULDNT_CONNECT, "Couldn't connect to server", 0},
         url + "Couldn't connect to server"},
        {"Keys that are no list", jsonReply(R"({"Keys":{}})"), "decoding the reply of key/list: Keys is not a list"},
        {"an Id that is no peer ID", jsonReply(R"({"Keys":[{"Name":"a","Id":"0"}]})"), "failed to parse peer ID: "},
    };
    for (const auto& c : cases) {
        Rpc rpc;
        rpc.node.replies = {c.reply};
        auto keys = rpc.client.keyList();
        ASSERT_FALSE(keys) << c.title;
        // An expected error ending in ": " is only matched as a prefix, because the parser's
        // detail after it is not fixed here.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(keys.error().starts_with(c.error)) << c.title << ": " << keys.error();
        } else {
            EXPECT_EQ(keys.error(), c.error) << c.title;
        }
        EXPECT_EQ(rpc.warnings.size(), c.warnings) << c.title;
    }
    Rpc empty;  // no Keys at all: no keys, no failure
    empty.node.replies = {jsonReply("{}")};
    auto keys = empty.client.keyList();
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
}

// Same layout as Rpc: `node` is built first, and the client is given a multiaddr instead of an
// endpoint.
struct Content {
    FakeRequestStep node;
    std::vector<std::string> warnings;
    ContentClient client{"/ip4/127.0.0.1/tcp/5001/https", [this](const std::string& w) { warnings.push_back(w); },
                         node.step()};
};

TEST(ContentClientTest, MfsOperationsGoOverPlainHttpAndPrefixTheirFailures) {
    Content content;
    content.node.replies = {
        jsonReply("{}"),
        jsonReply(R"({"Hash":"bafyroot","Size":0})"),
        textReply(404, "404 page not found"),
        jsonReply(R"({"Message":"file does not exist","Code":0,"Type":"error"})", 500),
        jsonReply(R"({"Message":"busy","Code":2,"Type":"error"})", 500),
        ScriptedReply{200, {"Content-Type: application/json"}, "", {"X-Stream-Error: gone"}, CURLE_OK, "", 0}};
    EXPECT_TRUE(content.client.filesMkdir("/_orvane/a b"));
    EXPECT_EQ(content.client.filesStat("/_orvane/a b"), "bafyroot");
    // Node errors from content operations carry the command name; a nonzero Code is inserted ("2:
    // busy"), while Code 0 is left out.
    EXPECT_EQ(content.client.filesRm("/x").error(), "files/rm: command not found");
    EXPECT_EQ(content.client.filesCp("/ipfs/a", "/x").error(), "files/cp: file does not exist");
    EXPECT_EQ(content.client.filesStat("/x").error(), "files/stat: 2: busy");
    EXPECT_EQ(content.client.filesMkdir("/x").error(), "gone");  // not prefixed

    ASSERT_EQ(content.node.seen.size(), 6u);
    // An https multiaddr still gets plain http from the content client.
    EXPECT_EQ(content.node.seen[0].url, BASE + "files/mkdir?arg=%2F_orvane%2Fa+b&parents=true");
    EXPECT_EQ(content.node.seen[1].url, BASE + "files/stat?arg=%2F_orvane%2Fa+b");
    EXPECT_EQ(content.node.seen[2].url, BASE + "files/rm?arg=%2Fx&force=true");
    EXPECT_EQ(content.node.seen[3].url, BASE + "files/cp?arg=%2Fipfs%2Fa&arg=%2Fx");
}

TEST(ContentClientTest, AddsAskTheVersionOnceAndTakeTheFirstOrLastHash) {
    testing::TempDir dir("orvane-add");
    const std::string file = dir.str() + "/page.html";
    // One file to add alone, and a folder holding one file to add recursively.
    std::ofstream(file) << "hello";
    std::filesystem::create_directory(dir.path / "site");
    std::ofstream(dir.path / "site" / "index.html") << "hi";

    struct Case {
        const char* version;
        const char* pathHeader;  // the part header that carries the file's absolute path
    };
    // Version "0.22.0" must give an "Abspath: " part header and "0.23.0-dev" an "Abspath-Encoded:
    // " one.
    for (const auto& c : {Case{"0.22.0", "Abspath: "}, Case{"0.23.0-dev", "Abspath-Encoded: "}}) {
        Content content;
        // The replies are the version, a file add with two results, a folder add whose leaf comes
        // before the folder, and an empty add reply.
        content.node.replies = {
            jsonReply(fmt::format(R"({{"Version":"{}","Commit":""}})", c.version)),
            jsonReply("{\"Name\":\"\",\"Hash\":\"first\"}\n{\"Name\":\"\",\"Hash\":\"second\"}\n"),
            jsonReply("{\"Name\":\"site/index.html\",\"Hash\":\"leaf\"}\n{\"Name\":\"site\",\"Hash\":\"folder\"}\n"),
            jsonReply("")};
        auto opened = sys::openForReading(file, false);
        ASSERT_TRUE(opened);
        // A file add returns the first Hash ("first", not "second"); a folder add returns the last
        // ("folder", not "leaf").
        EXPECT_EQ(content.client.addFile(std::move(*opened), file), "first");
        EXPECT_EQ(content.client.addFolder(dir.str() + "/site"), "folder");
        // An add reply with no result lines is an error, and the version is not asked again.
        EXPECT_EQ(content.client.addFolder(dir.str() + "/site").error(), "no results received");

        ASSERT_EQ(content.node.seen.size(), 4u) << c.version;  // one version request for all three adds
        EXPECT_EQ(content.node.seen[0].url, BASE + "version?");
        EXPECT_EQ(content.node.seen[1].url, BASE + "add?");
        // Only the folder add posts recursive=true; the file add posts no parameters.
        EXPECT_EQ(content.node.seen[2].url, BASE + "add?recursive=true");
        // The upload body is where the part header and the file contents are looked for.
        EXPECT_NE(content.node.seen[1].upload.find(c.pathHeader), std::string::npos) << c.version;
        EXPECT_NE(content.node.seen[1].upload.find("hello"), std::string::npos);
        EXPECT_NE(content.node.seen[2].upload.find("hi"), std::string::npos);
    }

    Content failing;  // a version that cannot be read fails the add, and nothing is uploaded
    failing.node.replies = {jsonReply(R"({"Version":"latest"})")};
    auto cid = failing.client.addFolder(dir.str() + "/site");
    ASSERT_FALSE(cid);
    // Only the version request was seen, so the add itself was never posted.
    EXPECT_EQ(failing.node.seen.size(), 1u);
}

}  // namespace
}  // namespace orvane

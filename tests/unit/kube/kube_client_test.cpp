/*
 * Tests the Kubernetes API client and its object encoding: pods and config maps to and from JSON,
 * the request each client call writes, how error replies become Status reasons and messages,
 * address and UTF-8 checks that refuse before any request, warning headers and paged ingress
 * listing. CannedServer answers on a loopback port with one scripted reply per connection, in the
 * given order, and records each request. The tests therefore call the client in the order of the
 * replies and then compare the recorded methods, paths, headers and bodies. The server's thread is
 * stopped through a WakeUp handle in the destructor.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/go_quote.hpp"
#include "base/sys/sockets.hpp"
#include "kube/kube_client.hpp"
#include "net/url_escape.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

using nlohmann::json;

// A one-request-per-connection HTTP server that answers with scripted replies and records each request. Its
// end stops it even while it waits for a connection or a request that never comes, so a failing test fails
// instead of hanging.
class CannedServer {
public:
    // A recorded request: head holds the request line and headers up to the blank line, and body
    // holds what follows it.
    struct Seen {
        std::string method, path, body, head;
    };
    // If starting fails, the test is marked failed and no thread starts, so the destructor has
    // nothing to join.
    explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        sys::startSockets();
        // Port 0 lets the system pick a free port, which is read back below.
        auto listener = sys::listenOnLoopback(sys::IpFamily::IPv4, 0);
        auto stop = sys::WakeUp::make();
        if (!listener || !stop) {
            ADD_FAILURE() << "cannot start the test server";
            return;
        }
        listener_ = std::move(*listener);
        stop_.emplace(std::move(*stop));
        port_ = testing::localPort(listener_.get());
        // The thread starts last, after every member it uses has been set.
        thread_ = std::thread([this] { serve(); });
    }
    // Waking stop makes every waiting readable() return false, so serve ends and the join cannot
    // block.
    ~CannedServer() {
        if (stop_) stop_->wake();
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The copy is taken under the lock because serve may still be appending.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Waits until fd is readable; false when the server is being stopped.
    bool readable(sys::SocketHandle fd) const {
        // Polls the socket together with the stop handle without a timeout; an EINTR restarts the
        // wait.
        std::vector<sys::PollEntry> fds{{fd, sys::WAIT_READABLE, 0}, {stop_->waitHandle(), sys::WAIT_READABLE, 0}};
        for (;;) {
            auto n = sys::pollSockets(fds, -1);
            if (n) break;
            if (n.error() != EINTR) return false;
        }
        // Data only counts when the stop handle did not fire, so stopping wins even if data is
        // ready too.
        return fds[1].revents == 0;
    }
    void serve() {
        // One connection per scripted reply: after the last reply the thread ends, and a later
        // request gets no answer.
        for (const std::string& reply : replies_) {
            if (!readable(listener_.get())) return;
            auto accepted = sys::acceptConnection(listener_.get());
            if (!accepted) return;
            const sys::UniqueSocket c = std::move(*accepted);
            std::string in;
            char buf[4096];
            size_t headEnd = std::string::npos;
            size_t want = 0;
            while (readable(c.get())) {
                const auto n = sys::receiveSome(c.get(), buf, sizeof buf);
                // A receive failure other than Failed is retried after the next wait.
                if (!n && n.error() != sys::SocketFailure::Failed) continue;
                if (!n || *n == 0) break;
                in.append(buf, *n);
                // Content-Length is read once the head is complete, and only if it lies within the
                // head; 16 is the length of the header name with its colon and space.
                if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
                    auto cl = in.find("Content-Length: ");
                    if (cl != std::string::npos && cl < headEnd) want = std::stoul(in.substr(cl + 16));
                }
                // The request is complete when want body bytes follow the blank line; a request
                // without Content-Length counts as having no body.
                if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
            }
            // A connection that closes before a full head ends the server.
            if (headEnd == std::string::npos) return;
            Seen s;
            s.head = in.substr(0, headEnd);
            s.method = in.substr(0, in.find(' '));
            // The path is the text between the first and second spaces of the request line.
            s.path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
            s.body = in.substr(headEnd + 4);
            {
                // The request is recorded before the reply is sent, so seen() already holds it by
                // the time the client has its answer.
                std::lock_guard lock(mutex_);
                seen_.push_back(s);
            }
            (void)testing::sendAll(c.get(), reply);
        }
    }
    std::vector<std::string> replies_;
    sys::UniqueSocket listener_;
    std::optional<sys::WakeUp> stop_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// Builds a full reply with Content-Length and Connection: close, so the client reads exactly the
// body and then sees the connection end.
std::string reply(int code, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A pod that fills every field podToJson writes: a node selector, one container with a port and
// two mounts, a config map volume and a claim volume.
Pod copyPod() {
    Pod pod;
    pod.metadata = {"ns", "copy-pod"};
    pod.spec.restartPolicy = "Always";
    pod.spec.nodeSelector = {{"kubernetes.io/hostname", "node-1"}};
    pod.spec.containers.push_back(
        Container{"ssh", "img:latest", "Always", {{"ssh", 22}}, {{"ssh", "/config"}, {"data", "/data"}}});
    pod.spec.volumes.push_back(Volume{"ssh", ConfigMapVolumeSource{"keys"}, std::nullopt});
    pod.spec.volumes.push_back(Volume{"data", std::nullopt, PersistentVolumeClaimVolumeSource{"claim"}});
    return pod;
}

// Fields that are not set are left out, so a pod with only a name gets an empty spec rather than
// empty arrays or nulls.
TEST(KubeObjectsTest, PodCarriesOnlyTheFieldsThatAreSet) {
    EXPECT_EQ(podToJson(copyPod()), json::parse(R"({"apiVersion":"v1","kind":"Pod",
        "metadata":{"namespace":"ns","name":"copy-pod"},
        "spec":{"restartPolicy":"Always","nodeSelector":{"kubernetes.io/hostname":"node-1"},
          "containers":[{"name":"ssh","image":"img:latest","imagePullPolicy":"Always",
            "ports":[{"name":"ssh","containerPort":22}],
            "volumeMounts":[{"name":"ssh","mountPath":"/config"},{"name":"data","mountPath":"/data"}]}],
          "volumes":[{"name":"ssh","configMap":{"name":"keys"}},{"name":"data","persistentVolumeClaim":{"claimName":"claim"}}]}})"));
    // Decoding accepts missing sections and fields it does not keep, such as emptyDir and
    // readOnly, while a field of the wrong type fails the whole list.
    Pod bare;
    bare.metadata.name = "p";
    EXPECT_EQ(podToJson(bare), json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{}})"));
    ConfigMap cm{{"ns", "keys"}, {{"authorized_keys", "ssh-rsa AAA"}}};
    EXPECT_EQ(configMapToJson(cm), json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
        "metadata":{"namespace":"ns","name":"keys"},"data":{"authorized_keys":"ssh-rsa AAA"}})"));
}

TEST(KubeObjectsTest, DecodesWhatTheServerSends) {
    auto pods = podListFromJson(json::parse(R"({"kind":"PodList","items":[
        {"metadata":{"namespace":"ns","name":"a","uid":"u"},"spec":{"nodeName":"n1","volumes":[
           {"name":"x","persistentVolumeClaim":{"claimName":"c1","readOnly":true}},{"name":"e","emptyDir":{}}]},
         "status":{"phase":"Running","podIP":"10.0.0.1"}},
        {"metadata":{"name":"b"}},
        {"metadata":{"name":"c"},"status":{"phase":"Pending","containerStatuses":[
           {"name":"ssh","image":"reg/x:1","ready":false,"restartCount":0,
            "state":{"waiting":{"reason":"ImagePullBackOff","message":"Back-off pulling image \"reg/x:1\""}}},
           {"name":"side","image":"reg/y","state":{"running":{"startedAt":"2026-01-01T00:00:00Z"}}}]}}]})"));
    ASSERT_TRUE(pods) << pods.error();
    ASSERT_EQ(pods->size(), 3u);
    EXPECT_EQ((*pods)[0].spec.nodeName, "n1");
    EXPECT_EQ((*pods)[0].spec.volumes[0].persistentVolumeClaim->claimName, "c1");
    EXPECT_FALSE((*pods)[0].spec.volumes[1].persistentVolumeClaim);
    EXPECT_EQ((*pods)[0].status.phase, "Running");
    // A pod without a status gets empty defaults.
    EXPECT_EQ((*pods)[1].status.phase, "");
    EXPECT_TRUE((*pods)[1].status.containerStatuses.empty());
    const auto& waiting = (*pods)[2].status.containerStatuses;
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{waiting[0].name, waiting[0].image, waiting[0].waitingReason,
                                        waiting[0].waitingMessage}),
              (std::vector<std::string>{"ssh", "reg/x:1", "ImagePullBackOff", "Back-off pulling image \"reg/x:1\""}));
    // Only a waiting state fills the reason and message, so the running container leaves them
    // empty.
    EXPECT_EQ((std::vector<std::string>{waiting[1].name, waiting[1].waitingReason}),
              (std::vector<std::string>{"side", ""}));
    EXPECT_FALSE(podListFromJson(json::parse(R"({"items":[{"spec":{"nodeName":7}}]})")));
    EXPECT_FALSE(podListFromJson(json::parse(R"({"items":[{"status":{"containerStatuses":{}}}]})")));
    // A Status must have kind Status, so a Pod object is refused.
    EXPECT_FALSE(statusFromJson(json::parse(R"({"kind":"Pod"})")));
}

// Each client call uses up the next scripted reply, so the calls below must keep the order of the
// replies.
TEST(KubeClientTest, WritesTheRequestsAndDecodesStatusReasons) {
    const std::string exists = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
        "message":"configmaps \"keys\" already exists","reason":"AlreadyExists","code":409})";
    CannedServer server({
        reply(409, exists),
        reply(200, R"({"kind":"ConfigMap","metadata":{"namespace":"ns","name":"keys"},"data":{"k":"v"}})"),
        reply(201, podToJson(copyPod()).dump()),
        reply(200, R"({"kind":"Pod","metadata":{"namespace":"ns","name":"copy-pod"},"status":{"phase":"Pending"}})"),
        reply(200, R"({"kind":"PodList","items":[]})"),
        reply(200, R"({"kind":"Status","status":"Success"})"),
        reply(
            404,
            R"({"kind":"Status","status":"Failure","message":"pods \"gone\" not found","reason":"NotFound","code":404})"),
        reply(403, "plain refusal", "text/plain"),
    });
    ClusterConnection config;
    // The trailing slash of the address does not double up in the request paths recorded below.
    config.server = server.url() + "/";
    config.bearerToken = "tok";
    auto client = KubeClient::create(config);
    ASSERT_TRUE(client) << client.error();
    ConfigMap cm{{"ns", "keys"}, {{"k", "v"}}};

    // A 409 with a Status body is an error that carries the server's reason and message.
    auto created = client->createConfigMap(cm);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().reason, "AlreadyExists");
    EXPECT_EQ(created.error().message, "configmaps \"keys\" already exists");
    // The update is a PUT, and it succeeds on the 200 reply.
    EXPECT_TRUE(client->updateConfigMap(cm));
    auto pod = client->createPod(copyPod());
    ASSERT_TRUE(pod) << pod.error().message;
    EXPECT_EQ(pod->spec.volumes.size(), 2u);
    auto got = client->getPod("ns", "copy-pod");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.phase, "Pending");
    EXPECT_TRUE(client->listPods("ns"));
    EXPECT_TRUE(client->deleteConfigMap("ns", "keys"));
    auto gone = client->deletePod("ns", "gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().reason, "NotFound");
    EXPECT_EQ(gone.error().message, "pods \"gone\" not found");
    // A 403 reply that is not JSON gets a generic message built from the verb, resource and name,
    // and the reason Forbidden from the status code.
    auto refused = client->deletePod("ns", "x y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the server does not allow access to the requested resource (delete pods x y)");
    EXPECT_EQ(refused.error().reason, "Forbidden");

    // Names that would change the path are refused before any request.
    auto escaping = client->getPod("ns", "../x");
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error().message, "invalid resource name \"../x\": [may not contain '/']");
    auto noNamespace = client->getPod("", "p");
    ASSERT_FALSE(noNamespace);
    EXPECT_EQ(noNamespace.error().message, "namespace may not be empty");

    const auto seen = server.seen();
    // Eight replies and eight requests: the two refused getPod calls never reached the server.
    ASSERT_EQ(seen.size(), 8u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"POST", "/api/v1/namespaces/ns/configmaps"},  {"PUT", "/api/v1/namespaces/ns/configmaps/keys"},
        {"POST", "/api/v1/namespaces/ns/pods"},        {"GET", "/api/v1/namespaces/ns/pods/copy-pod"},
        {"GET", "/api/v1/namespaces/ns/pods"},         {"DELETE", "/api/v1/namespaces/ns/configmaps/keys"},
        {"DELETE", "/api/v1/namespaces/ns/pods/gone"}, {"DELETE", "/api/v1/namespaces/ns/pods/x%20y"},
    };
    // Every request carries the bearer token in its Authorization header.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].method, expected[i].first) << i;
        EXPECT_EQ(seen[i].path, expected[i].second) << i;
        EXPECT_NE(seen[i].head.find("Authorization: Bearer tok"), std::string::npos) << i;
    }
    EXPECT_EQ(json::parse(seen[0].body), configMapToJson(cm));
    EXPECT_EQ(json::parse(seen[1].body), configMapToJson(cm));  // no resourceVersion: unconditional
    EXPECT_EQ(json::parse(seen[2].body), podToJson(copyPod()));
    // A GET sends no body.
    EXPECT_EQ(seen[3].body, "");
}

// An address that cannot be a URL is refused, and a password in it is shown as xxxxx in the text.
TEST(KubeClientTest, RefusesServerAddressesThatAreNoURL) {
    ClusterConnection config;
    for (const auto& [server, shown] :
         std::vector<std::pair<std::string, std::string>>{{"ftp://host", "ftp://host"},
                                                          {"https://user:pw@", "https://user:xxxxx@"},
                                                          {"https://:6443", "https://:6443"}}) {
        config.server = server;
        auto refused = KubeClient::create(config);
        ASSERT_FALSE(refused) << server;
        EXPECT_EQ(refused.error(), "host must be a URL or a host:port pair: \"" + shown + "\"");
    }
    // A query or fragment would swallow the path of every request appended to the address.
    for (const std::string server : {"https://k:6443/?", "https://k:6443#x", "https://u:pw@k/prefix?a=b"}) {
        config.server = server;
        auto refused = KubeClient::create(config);
        ASSERT_FALSE(refused) << server;
        EXPECT_EQ(refused.error(), "host must be a URL without a query or fragment: " + goQuote(redactedUrl(server)));
        EXPECT_EQ(refused.error().find("pw"), std::string::npos);
    }
    config.server = "127.0.0.1:6443";
    auto defaulted = KubeClient::create(config);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->config().server, "https://127.0.0.1:6443");
}

// Two replies with overlapping Warning headers: each text is printed once across requests, the
// header name matches in any case, one header may carry several comma-separated warnings, a
// control character is escaped, and only code 299 is shown.
TEST(KubeClientTest, ShowsEachWarningOfTheServerOnce) {
    const std::string list = R"({"kind":"PodList","items":[]})";
    // Builds a 200 list reply with the given header lines placed before Content-Length.
    auto reply = [&](const std::string& warnings) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + warnings +
               "Content-Length: " + std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list;
    };
    CannedServer server({reply("Warning: 299 - \"spec.field: deprecated\"\r\nwarning: 299 - \"second\"\r\n"),
                         reply("Warning: 299 - \"second\", 299 - \"third\\\x01\"\r\n"
                               "Warning: 199 - \"not for people\"\r\n")});
    ClusterConnection config;
    config.server = server.url();
    auto client = KubeClient::create(config);
    ASSERT_TRUE(client) << client.error();
    std::vector<std::string> lines;
    WarningPrinter printer([&](const std::string& line) { lines.push_back(line); });
    client->setWarningPrinter(printer);
    EXPECT_TRUE(client->listPods("ns"));
    EXPECT_TRUE(client->listPods("ns"));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Warning: spec.field: deprecated", "Warning: second", "Warning: third\\x01"}));
}

// A text that is not valid UTF-8, in the object or in the path, fails before any request with an
// empty reason.
TEST(KubeClientTest, TextsThatCannotGoIntoARequestFailBeforeIt) {
    // No replies: any request would go unanswered, and seen must stay empty.
    CannedServer server({});
    ClusterConnection config;
    config.server = server.url();
    auto client = KubeClient::create(config);
    ASSERT_TRUE(client) << client.error();
    auto expectRefused = [](const auto& result, const char* what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().message, "the request holds a text that is not valid UTF-8") << what;
        EXPECT_EQ(result.error().reason, "") << what;
    };
    expectRefused(client->createConfigMap(ConfigMap{{"ns", "keys"}, {{"k", "ssh-rsa AA\xff"}}}), "config map data");
    expectRefused(client->updateConfigMap(ConfigMap{{"ns\xff", "keys"}, {}}), "namespace");
    Pod pod = copyPod();
    pod.spec.containers[0].image = "img\xff:latest";
    expectRefused(client->createPod(pod), "image");
    pod = copyPod();
    // 0xc3 starts a two-byte sequence with no byte after it.
    pod.spec.volumes[1].persistentVolumeClaim->claimName = "claim\xc3";  // a sequence cut short
    expectRefused(client->createPod(pod), "claim name");
    // Nothing was sent for any of the four refused calls.
    EXPECT_TRUE(server.seen().empty());

    // Names go into the path as one escaped segment each.
    EXPECT_EQ(namespacedPath("pods", "n?s", "a#b c"), "/api/v1/namespaces/n%3Fs/pods/a%23b%20c");
}

TEST(KubeClientTest, GenericErrorsWithoutStatus) {
    // A body that is not a Status is quoted in the message and cut: a 2000-byte body adds exactly
    // 1024 characters to the template with an empty quote.
    EXPECT_EQ(
        errorFromReply(500, std::string(2000, 'x'), "list", "pods", "").message.size(),
        std::string("an error on the server (\"\") has prevented the request from succeeding (list pods)").size() +
            1024);
    // An empty body gives the message that names only the code, and the code is kept.
    auto e = errorFromReply(418, "", "get", "pods", "p");
    EXPECT_EQ(e.message,
              "the server responded with the status code 418 but did not return more information (get pods p)");
    EXPECT_EQ(e.code, 418);
    // A Status without a message gets the standard text for its reason.
    auto s = errorFromReply(401, R"({"kind":"Status","status":"Failure","reason":"Unauthorized","code":401})", "list",
                            "pods", "");
    EXPECT_EQ(s.message, "the server has asked for the client to provide credentials");
}

// A page request sends limit and continue as query parameters and reads the reply through the
// ingress scanner, whether it comes chunked or with a length. The error cases give a Status on
// 410, a shape fault that names the path, and a generic server error.
TEST(KubeClientTest, ListsIngressPagesWithLimitAndContinueAndStreamsTheReply) {
    const std::string expired = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
        "message":"The provided continue parameter is too old","reason":"Expired","code":410})";
    // the first page in 64 chunks of the chunked transfer coding, as a server streams a long list
    std::string items = R"({"kind":"IngressList","metadata":{"continue":"a+b/c=="},"items":[)";
    // 64 items of about 1 KB each make a reply long enough to arrive in many pieces.
    for (int i = 0; i < 64; ++i) {
        items += std::string(i == 0 ? "" : ",") + R"({"metadata":{"annotations":{"big":")" + std::string(1000, 'x') +
                 R"("}},"spec":{"rules":[{"host":"h)" + std::to_string(i) + R"(.test"}]}})";
    }
    items += "]}";
    std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    // 1031-byte pieces, each preceded by its size in hex and followed by CRLF, and then the final
    // zero-size chunk.
    for (size_t at = 0; at < items.size(); at += 1031) {
        const std::string piece = items.substr(at, 1031);
        chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    chunked += "0\r\n\r\n";
    CannedServer server({
        chunked,
        reply(200, R"({"kind":"IngressList","metadata":{},"items":[{"spec":{"rules":[{"host":"last.test"},{}]}}]})"),
        reply(410, expired),
        reply(200, R"({"items":[{"spec":{"rules":[{"host":7}]}}]})"),
        reply(500, "not a list"),
    });
    ClusterConnection config;
    config.server = server.url();
    auto client = KubeClient::create(config);
    ASSERT_TRUE(client) << client.error();

    auto first = client->listIngressHostPage("", 64);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->hosts.size(), 64u);
    EXPECT_EQ(first->hosts.front(), "h0.test");
    EXPECT_EQ(first->hosts.back(), "h63.test");
    // The token comes back with +, / and = intact.
    EXPECT_EQ(first->continueToken, "a+b/c==");
    auto last = client->listIngressHostPage(first->continueToken, 64);
    ASSERT_TRUE(last) << last.error().message;
    // A rule without a host gives an empty entry, as in the scanner.
    EXPECT_EQ(last->hosts, (std::vector<std::string>{"last.test", ""}));
    EXPECT_EQ(last->continueToken, "");
    auto gone = client->listIngressHostPage("old", 64);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().reason, "Expired");
    EXPECT_EQ(gone.error().code, 410);
    EXPECT_EQ(gone.error().message, "The provided continue parameter is too old");
    // error texts name the list's path without the query, as for a list in one piece
    const std::string path = server.url() + "/apis/networking.k8s.io/v1/ingresses";
    // The fourth reply has a host that is a number, so the scanner refuses it.
    auto bad = client->listIngressHostPage("", 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Get \"" + path + "\": invalid reply: field host is not a string");
    // A shape fault keeps the reply's HTTP status of 200.
    EXPECT_EQ(bad.error().code, 200);
    auto failed = client->listIngressHostPage("", 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "an error on the server (\"not a list\") has prevented the request from succeeding "
              "(list ingresses.networking.k8s.io)");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 5u);
    // Without a token only limit is sent.
    EXPECT_EQ(seen[0].path, "/apis/networking.k8s.io/v1/ingresses?limit=64");
    // The token is escaped in the query, so +, / and = become %2B, %2F and %3D.
    EXPECT_EQ(seen[1].path, "/apis/networking.k8s.io/v1/ingresses?limit=64&continue=a%2Bb%2Fc%3D%3D");
    EXPECT_EQ(seen[2].path, "/apis/networking.k8s.io/v1/ingresses?limit=64&continue=old");
}

}  // namespace
}  // namespace orvane

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/sys/sockets.hpp"
#include "portforward/session.hpp"
#include "spdy/frames.hpp"
#include "support/spdy_encoders.hpp"
#include "test_helpers.hpp"
#include "test_sockets.hpp"

using namespace orvane;
using namespace orvane::spdy;
using orvane::testing::encodeData;
using orvane::testing::encodeGoAway;
using orvane::testing::encodeSynReply;

namespace {

using orvane::testing::deadlineFromNow;
using orvane::testing::waitReady;

constexpr int REMOTE_PORT = 8080;

// A frame the session sent; the payload of a DATA frame is kept apart, since the parsed frame only points
// into the parser's buffer.
struct Received {
    Frame frame;
    std::string payload;
};

// The server's end of the connection: reads the session's frames and sends its own.
class FakeServer {
public:
    explicit FakeServer(sys::UniqueSocket fd) : fd_(std::move(fd)) {}

    void send(std::string_view bytes) {
        const auto deadline = deadlineFromNow();
        while (!bytes.empty()) {
            const auto n = sys::sendSome(fd_.get(), bytes.data(), bytes.size());
            if (n) {
                bytes.remove_prefix(*n);
            } else if (n.error() == sys::SocketFailure::Failed || !waitReady(fd_.get(), sys::WAIT_WRITABLE, deadline)) {
                ADD_FAILURE() << "cannot send to the session";
                return;
            }
        }
    }
    void sendFrame(const tl::expected<std::string, std::string>& frame) {
        ASSERT_TRUE(frame) << frame.error();
        send(*frame);
    }
    HeaderCompressor& compressor() { return compressor_; }
    void close() { orvane::testing::shutdownBoth(fd_.get()); }

    // The next frame of the session, leaving out its own pings; nothing when none comes in time.
    std::optional<Received> next() {
        const auto deadline = deadlineFromNow();  // the session's own pings must not extend it
        for (;;) {
            auto f = parser_.next();
            if (!f) {
                ADD_FAILURE() << "the session sent invalid data: " << f.error();
                return std::nullopt;
            }
            if (*f) {
                if (auto* ping = std::get_if<PingFrame>(&**f); ping && ping->id % 2 == 1) continue;
                const auto* d = std::get_if<DataFrame>(&**f);
                return Received{**f, d ? std::string(d->data) : std::string()};
            }
            char buf[65536];
            const bool ready = waitReady(fd_.get(), sys::WAIT_READABLE, deadline);
            const auto n = ready ? sys::receiveSome(fd_.get(), buf, sizeof buf) : size_t{0};
            if (!n && n.error() != sys::SocketFailure::Failed) continue;
            if (!n || *n == 0) {
                ADD_FAILURE() << "no frame from the session";
                return std::nullopt;
            }
            parser_.feed(std::string_view(buf, *n));
        }
    }

    template <typename T>
    T expect() {
        auto r = next();
        if (!r || !std::holds_alternative<T>(r->frame)) {
            ADD_FAILURE() << "another frame than expected (index " << (r ? static_cast<int>(r->frame.index()) : -1)
                          << ")";
            return T{};
        }
        return std::get<T>(r->frame);
    }

    // The payload of the next frame, which must be DATA on streamId with the given flags.
    std::string expectData(uint32_t streamId, uint8_t flags) {
        auto r = next();
        const auto* d = r ? std::get_if<DataFrame>(&r->frame) : nullptr;
        if (!d || d->streamId != streamId || d->flags != flags) {
            ADD_FAILURE() << "expected DATA on stream " << streamId << " with flags " << int(flags);
            return {};
        }
        return r->payload;
    }

    void expectReset(uint32_t streamId, uint32_t status) {
        auto rst = expect<RstStreamFrame>();
        EXPECT_EQ(rst.streamId, streamId);
        EXPECT_EQ(rst.status, status);
    }

private:
    sys::UniqueSocket fd_;
    FrameParser parser_;
    HeaderCompressor compressor_;
};

// Reads from a local client until it has want bytes, the end of the stream or an error: what was read
// and the errno of the failure that ended it (0 for the end of the stream).
struct ClientRead {
    std::string data;
    int err = 0;
};
ClientRead readClient(sys::SocketHandle fd, size_t want = SIZE_MAX) {
    ClientRead r;
    char buf[65536];
    const auto deadline = deadlineFromNow();
    while (r.data.size() < want) {
        if (!waitReady(fd, sys::WAIT_READABLE, deadline)) {
            ADD_FAILURE() << "the local client got nothing in time";
            r.err = ETIMEDOUT;
            return r;
        }
        const auto n = orvane::testing::receiveWithError(fd, buf, std::min(sizeof buf, want - r.data.size()));
        if (n && *n > 0) {
            r.data.append(buf, *n);
        } else if (n) {
            return r;
        } else if (n.error() != EAGAIN && n.error() != EINTR) {
            r.err = n.error();
            return r;
        }
    }
    return r;
}

// The errno of a local connection the session resets, as its client reads it. Windows sends a reset on a close
// with a zero linger as POSIX systems do, but Wine ends the connection cleanly: under Wine the client sees the
// end of the stream (still at once, and with no bytes).
#ifdef _WIN32
constexpr int RESET_SEEN = 0;
#else
constexpr int RESET_SEEN = ECONNRESET;
#endif

// A session on a socket pair and a loopback listener, run by its own thread.
class Harness {
public:
    explicit Harness(std::string initialBytes = {}) {
        auto pair = orvane::testing::makeSocketPair();
        server_.emplace(std::move(pair.first));
        auto wakeUp = sys::WakeUp::make();
        if (!wakeUp) throw std::runtime_error("cannot make the wake-up");
        wake_.emplace(std::move(*wakeUp));

        auto listener = orvane::testing::listenOnLoopback();
        localPort_ = listener.port;
        std::vector<sys::UniqueSocket> listeners;
        listeners.push_back(std::move(listener.fd));
        auto session = std::make_unique<PortForwardSession>(std::make_unique<orvane::testing::SocketStream>(
                                                                std::move(pair.second)),
                                                            std::move(listeners), REMOTE_PORT, std::move(initialBytes),
                                                            wake_->waitHandle());
        std::promise<SessionEnd> ended;
        ended_ = ended.get_future();
        thread_ = std::thread([session = std::move(session), ended = std::move(ended)]() mutable {
            SessionEnd end = session->run();
            session.reset();  // the local connections are reset before the end is told
            ended.set_value(std::move(end));
        });
    }

    ~Harness() {
        wake();
        if (finish()) return;
        ADD_FAILURE() << "the session did not end on the wake byte";
        thread_.detach();
    }

    FakeServer& server() { return *server_; }
    void wake() { wake_->wake(); }

    // How the session ended; nothing when it did not end in time.
    std::optional<SessionEnd> end() {
        if (!finish()) return std::nullopt;
        return ended_.get();
    }

    sys::UniqueSocket connectClient(int receiveBuffer = 0) {
        sys::UniqueSocket fd = orvane::testing::connectToLoopback(localPort_, receiveBuffer);
        EXPECT_TRUE(fd.valid()) << "cannot connect to the session's listener";
        return fd;
    }

    // The two streams the session opened for a new local connection; the data stream is answered.
    struct Streams {
        uint32_t error = 0;
        uint32_t data = 0;
    };
    Streams acceptStreams(const std::string& requestId) {
        auto headerOf = [](const SynStreamFrame& f, const char* name) {
            const std::string* v = findHeader(f.headers, name);
            return v ? *v : std::string("(none)");
        };
        auto errorSyn = server().expect<SynStreamFrame>();
        EXPECT_EQ(headerOf(errorSyn, "streamtype"), "error");
        EXPECT_EQ(headerOf(errorSyn, "port"), std::to_string(REMOTE_PORT));
        EXPECT_EQ(headerOf(errorSyn, "requestid"), requestId);
        EXPECT_EQ(server().expectData(errorSyn.streamId, FLAG_FIN), "");  // nothing to say on the error stream
        auto dataSyn = server().expect<SynStreamFrame>();
        EXPECT_EQ(headerOf(dataSyn, "streamtype"), "data");
        EXPECT_EQ(headerOf(dataSyn, "requestid"), requestId);
        server().sendFrame(encodeSynReply(SynReplyFrame{dataSyn.streamId, 0, {}}, server().compressor()));
        return {errorSyn.streamId, dataSyn.streamId};
    }

private:
    bool finish() {
        if (!thread_.joinable()) return true;
        if (ended_.wait_until(deadlineFromNow()) != std::future_status::ready) return false;
        thread_.join();
        return true;
    }

    std::optional<FakeServer> server_;
    std::optional<sys::WakeUp> wake_;
    int localPort_ = 0;
    std::future<SessionEnd> ended_;
    std::thread thread_;
};

}  // namespace

TEST(PortForwardSession, RelaysBothWaysAndEndsAConnectionCleanly) {
    Harness h(encodePing(PingFrame{2}));  // bytes that came with the upgrade answer are frames too
    EXPECT_EQ(h.server().expect<PingFrame>().id, 2u);

    sys::UniqueSocket client = h.connectClient();
    auto streams = h.acceptStreams("0");
    ASSERT_TRUE(orvane::testing::sendAll(client.get(), "ping?"));
    EXPECT_EQ(h.server().expectData(streams.data, 0), "ping?");
    h.server().send(encodeData(streams.data, 0, "pong!"));
    EXPECT_EQ(readClient(client.get(), 5).data, "pong!");

    // The server opens no streams here, and its pings are answered.
    auto serverSyn = encodeSynStream(SynStreamFrame{2, 0, 0, 0, {{"streamtype", "data"}}}, h.server().compressor());
    h.server().sendFrame(serverSyn);
    h.server().expectReset(2, RST_REFUSED_STREAM);

    sys::shutdownSending(client.get());
    EXPECT_EQ(h.server().expectData(streams.data, FLAG_FIN), "");
    h.server().send(encodeData(streams.data, FLAG_FIN, ""));
    auto rest = readClient(client.get());
    EXPECT_EQ(rest.data, "");
    EXPECT_EQ(rest.err, 0);  // a clean end of the stream

    sys::UniqueSocket second = h.connectClient();
    auto next = h.acceptStreams("1");
    EXPECT_EQ(next.error, streams.error + 4);
}

TEST(PortForwardSession, KeepsReadingTheServerWhileALocalReaderIsSlow) {
    Harness h;
    sys::UniqueSocket client = h.connectClient(4096);
    auto streams = h.acceptStreams("0");
    std::string sent;
    for (int i = 0; sent.size() < (16u << 20) && !::testing::Test::HasFailure(); i++) {
        std::string chunk(64 * 1024, static_cast<char>('a' + i % 26));
        h.server().send(encodeData(streams.data, 0, chunk));
        sent += chunk;
    }
    // The client has read nothing yet: the session answers the ping all the same.
    h.server().send(encodePing(PingFrame{4}));
    EXPECT_EQ(h.server().expect<PingFrame>().id, 4u);
    auto got = readClient(client.get(), sent.size());
    EXPECT_EQ(got.data.size(), sent.size());
    EXPECT_TRUE(got.data == sent) << "the bytes came out of order or changed";
}

TEST(PortForwardSession, AResetOnEitherSideEndsBothStreamsAndTheLocalConnection) {
    struct Case {
        const char* name;
        std::function<void(Harness&, sys::UniqueSocket& client, const Harness::Streams&)> reset;
        bool clientSeesReset;
    };
    const Case cases[] = {
        {"the server resets the data stream",
         [](Harness& h, sys::UniqueSocket&, const Harness::Streams& s) {
             h.server().send(encodeRstStream(RstStreamFrame{s.data, RST_CANCEL}));
         },
         true},
        {"the server reports an error on the error stream",
         [](Harness& h, sys::UniqueSocket&, const Harness::Streams& s) {
             h.server().send(encodeData(s.error, FLAG_FIN, "error forwarding port 8080: connection refused"));
         },
         true},
        {"the local client resets its connection",
         [](Harness&, sys::UniqueSocket& client, const Harness::Streams&) {
             sys::abortConnection(client);  // closing with a zero linger sends a reset
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        sys::UniqueSocket client = h.connectClient();
        auto streams = h.acceptStreams("0");
        c.reset(h, client, streams);
        h.server().expectReset(streams.data, RST_CANCEL);
        h.server().expectReset(streams.error, RST_CANCEL);
        if (c.clientSeesReset) {
            const auto read = readClient(client.get());
            EXPECT_EQ(read.err, RESET_SEEN);
            EXPECT_EQ(read.data, "");
        }
    }
}

TEST(PortForwardSession, EndsOnTheWakeByteOrWhenTheServerGoes) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> cause;
        bool stopped;
        std::string error;  // the whole text, or its start when it ends with ": "
    };
    const Case cases[] = {
        {"wake byte", [](Harness& h) { h.wake(); }, true, ""},
        {"server closes", [](Harness& h) { h.server().close(); }, false, "lost connection to pod"},
        {"server goes away",
         [](Harness& h) {
             h.server().send(encodeGoAway(GoAwayFrame{0, GOAWAY_OK}));
         },
         false, "lost connection to pod"},
        {"server sends no SPDY",  // a control frame of protocol version 2
         [](Harness& h) { h.server().send(std::string("\x80\x02\x00\x01\x00\x00\x00\x00", 8)); }, false,
         "invalid data from the server: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        sys::UniqueSocket client = h.connectClient();
        h.acceptStreams("0");
        c.cause(h);
        auto end = h.end();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->stopped, c.stopped);
        const bool startOnly = c.error.ends_with(": ");
        EXPECT_EQ(startOnly ? end->error.substr(0, c.error.size()) : end->error, c.error) << end->error;
        EXPECT_TRUE(!startOnly || end->error.size() > c.error.size()) << "the cause is missing";
        const auto read = readClient(client.get());
        EXPECT_EQ(read.err, RESET_SEEN);  // a connection still open is reset, never ended
        EXPECT_EQ(read.data, "");
    }
}

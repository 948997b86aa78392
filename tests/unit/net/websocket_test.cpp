#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/sys/sockets.hpp"
#include "net/websocket.hpp"
#include "portforward/test_sockets.hpp"

using namespace orvane;
using orvane::testing::deadlineFromNow;
using orvane::testing::waitReady;

namespace {

// A frame as a server sends it: unmasked, fin as given.
std::string serverFrame(uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        f.push_back(126);
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        f.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
    }
    return f + std::string(payload);
}

// A client frame read back: opcode, fin and the unmasked payload; nothing while the frame is incomplete.
struct ClientFrame {
    uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
};
std::optional<ClientFrame> takeClientFrame(std::string& buf) {
    if (buf.size() < 2) return std::nullopt;
    const auto b1 = static_cast<uint8_t>(buf[1]);
    EXPECT_TRUE(b1 & 0x80) << "a client frame must be masked";
    uint64_t len = b1 & 0x7f;
    size_t header = 2;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (buf.size() < header + 4) return std::nullopt;
    if (len >= 126) {
        len = 0;
        for (size_t i = 2; i < header; i++) len = (len << 8) | static_cast<uint8_t>(buf[i]);
    }
    if (buf.size() < header + 4 + len) return std::nullopt;
    ClientFrame f{static_cast<uint8_t>(buf[0] & 0x0f), (buf[0] & 0x80) != 0, buf.substr(header + 4, len)};
    for (size_t i = 0; i < f.payload.size(); i++)
        f.payload[i] = static_cast<char>(f.payload[i] ^ buf[header + (i & 3)]);
    buf.erase(0, header + 4 + len);
    return f;
}

// Feeds the reader the input in pieces of piece bytes, taking at most room payload bytes a step: the
// payload delivered, the control frames seen, and the error that ended it, if any.
struct ReadOut {
    std::string data;
    std::vector<WsControl> controls;
    std::optional<std::string> error;
};
ReadOut readAll(const std::string& input, size_t piece, size_t room, uint64_t maxMessage = MAX_WEBSOCKET_MESSAGE) {
    WebSocketReader reader(maxMessage);
    ReadOut out;
    std::string pending;
    size_t fed = 0;
    while (fed < input.size() || !pending.empty()) {
        if (fed < input.size()) {
            pending += input.substr(fed, piece);
            fed += std::min(piece, input.size() - fed);
        }
        for (;;) {
            auto step = reader.step(pending, room);
            if (!step) {
                out.error = step.error();
                return out;
            }
            if (step->consumed == 0) break;
            out.data += pending.substr(step->dataOffset, step->dataLength);
            if (step->control) out.controls.push_back(*step->control);
            pending.erase(0, step->consumed);
        }
        if (fed >= input.size() && !pending.empty()) break;  // an incomplete frame at the end
    }
    return out;
}

TEST(WebSocket, AcceptValueAnswersTheKey) {
    // the example of the protocol's definition
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string a = webSocketKey(), b = webSocketKey();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
}

TEST(WebSocket, ClientFramesAreMaskedWithEachLengthForm) {
    for (size_t len : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u}) {
        std::string payload(len, '\0');
        for (size_t i = 0; i < len; i++) payload[i] = static_cast<char>(i * 7 + 3);
        std::string out;
        appendClientFrame(out, WsOpcode::BINARY, payload, {0x12, 0x34, 0x56, 0x78});
        const size_t header = len < 126 ? 2 : len <= 0xffff ? 4 : 10;
        EXPECT_EQ(out.size(), header + 4 + len) << len;
        EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82) << len;
        if (len > 0) {
            EXPECT_NE(out.substr(header + 4), payload) << len;
        }
        auto frame = takeClientFrame(out);
        ASSERT_TRUE(frame) << len;
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->payload, payload) << len;
    }
}

TEST(WebSocket, ReaderJoinsFragmentsAndPassesControlFramesWhateverThePieces) {
    const std::string big(70000, 'b');
    const std::string input = serverFrame(2, "ab", false) + serverFrame(9, "p1") + serverFrame(0, "cd", false) +
                              serverFrame(0, "e") + serverFrame(2, big) + serverFrame(10, "") + serverFrame(2, "") +
                              serverFrame(8, std::string("\x03\xe8", 2) + "bye");
    for (size_t piece : {1u, 3u, 1000u, 1000000u}) {
        for (size_t room : {1u, 7u, 1000000u}) {
            auto out = readAll(input, piece, room);
            ASSERT_FALSE(out.error) << *out.error;
            EXPECT_EQ(out.data, "abcde" + big) << piece << " " << room;
            ASSERT_EQ(out.controls.size(), 3u);
            EXPECT_EQ(out.controls[0].opcode, WsOpcode::PING);
            EXPECT_EQ(out.controls[0].payload, "p1");
            EXPECT_EQ(out.controls[1].opcode, WsOpcode::PONG);
            EXPECT_EQ(out.controls[2].opcode, WsOpcode::CLOSE);
            auto close = parseClosePayload(out.controls[2].payload);
            ASSERT_TRUE(close);
            EXPECT_EQ(close->code, 1000);
            EXPECT_EQ(close->reason, "bye");
        }
    }
}

TEST(WebSocket, ReaderRefusesWhatBreaksTheProtocol) {
    std::string masked = serverFrame(2, "x");
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.insert(2, "\0\0\0\0", 4);
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    };
    const Case cases[] = {
        {"masked", masked, "websocket: the server sent a masked frame"},
        {"reserved bits", std::string("\xc2\x01x", 3), "websocket: a frame has reserved bits set"},
        {"text", serverFrame(1, "hi"), "websocket: unexpected text message"},
        {"lone continuation", serverFrame(0, "x"), "websocket: a continuation frame without a message"},
        {"new message inside one", serverFrame(2, "a", false) + serverFrame(2, "b"),
         "websocket: a new message before the last one ended"},
        {"unknown opcode", serverFrame(3, "x"), "websocket: unknown opcode 3"},
        {"long ping", serverFrame(9, std::string(126, 'p')), "websocket: a control frame is fragmented or too long"},
        {"fragmented ping", serverFrame(9, "p", false), "websocket: a control frame is fragmented or too long"},
        {"oversized frame", serverFrame(2, std::string(101, 'x')), "websocket: a message is larger than 100 bytes"},
        {"oversized in fragments", serverFrame(2, std::string(60, 'x'), false) + serverFrame(0, std::string(60, 'y')),
         "websocket: a message is larger than 100 bytes"},
        {"length beyond any", std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
         "websocket: a message is larger than 100 bytes"},
    };
    for (const auto& c : cases) {
        auto out = readAll(c.input, 1000, 1000, 100);
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(*out.error, c.error) << c.name;
    }
    EXPECT_FALSE(parseClosePayload("x"));
    EXPECT_EQ(parseClosePayload("")->code, 1005);
}

struct StreamPair {
    std::unique_ptr<ByteStream> client;
    sys::UniqueSocket server;
};
StreamPair streamPair(std::string initialBytes = {}) {
    auto pair = orvane::testing::makeSocketPair();
    return {makeWebSocketStream(std::make_unique<orvane::testing::SocketStream>(std::move(pair.first)),
                                std::move(initialBytes)),
            std::move(pair.second)};
}

void writeAll(sys::SocketHandle socket, const std::string& data) {
    ASSERT_TRUE(orvane::testing::sendAll(socket, data));
}

// Reads from the stream until it has want bytes, or it ends; the last result that was not OK or AGAIN.
IoResult readStream(ByteStream& s, std::string& into, size_t want) {
    char buf[4096];
    const auto deadline = deadlineFromNow();
    while (into.size() < want) {
        IoResult r = s.recv(buf, sizeof buf);
        if (r.status == IoStatus::OK) {
            into.append(buf, r.bytes);
        } else if (r.status == IoStatus::AGAIN) {
            if (!waitReady(s.pollFd(), sys::WAIT_READABLE, deadline)) return r;
        } else {
            return r;
        }
    }
    return {};
}

// Reads client frames from the server's end until count frames came.
std::vector<ClientFrame> readClientFrames(sys::SocketHandle fd, size_t count) {
    std::vector<ClientFrame> frames;
    std::string buf;
    char tmp[65536];
    const auto deadline = deadlineFromNow();
    while (frames.size() < count && waitReady(fd, sys::WAIT_READABLE, deadline)) {
        const auto n = sys::receiveSome(fd, tmp, sizeof tmp);
        if (!n && n.error() != sys::SocketFailure::Failed) continue;
        if (!n || *n == 0) break;
        buf.append(tmp, *n);
        while (auto f = takeClientFrame(buf)) frames.push_back(*f);
    }
    return frames;
}

TEST(WebSocketStream, AnswersPingsAndGivesTheBinaryPayloadsInOrder) {
    auto [client, server] = streamPair(serverFrame(2, "early"));
    writeAll(server.get(), serverFrame(9, "are you there") + serverFrame(2, "one ", false) + serverFrame(0, "two"));
    std::string got;
    EXPECT_EQ(readStream(*client, got, 12).status, IoStatus::OK);
    EXPECT_EQ(got, "earlyone two");
    auto frames = readClientFrames(server.get(), 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_EQ(frames[0].payload, "are you there");
}

TEST(WebSocketStream, CloseEndsTheStreamAndIsAnswered) {
    struct Case {
        std::string payload;
        IoStatus status;
        std::string error;
    };
    const Case cases[] = {
        {std::string("\x03\xe8", 2), IoStatus::CLOSED, ""},
        {"", IoStatus::CLOSED, ""},
        {std::string("\x03\xf3", 2) + "pod gone", IoStatus::FAILED,
         "websocket: the server closed the connection (1011: pod gone)"},
    };
    for (const auto& c : cases) {
        auto [client, server] = streamPair();
        writeAll(server.get(), serverFrame(2, "data") + serverFrame(8, c.payload) + serverFrame(2, "after"));
        std::string got;
        IoResult end = readStream(*client, got, 100);
        EXPECT_EQ(got, "data");
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.error, c.error);
        auto frames = readClientFrames(server.get(), 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 8);
        EXPECT_EQ(frames[0].payload, c.payload.substr(0, 2));
        EXPECT_EQ(client->send("x", 1).status, IoStatus::CLOSED);
    }
}

TEST(WebSocketStream, ABrokenFrameOrAnEndInsideOneFails) {
    {
        auto [client, server] = streamPair();
        writeAll(server.get(), serverFrame(1, "text"));
        std::string got;
        IoResult end = readStream(*client, got, 1);
        EXPECT_EQ(end.status, IoStatus::FAILED);
        EXPECT_EQ(end.error, "websocket: unexpected text message");
    }
    {
        auto [client, server] = streamPair();
        writeAll(server.get(), serverFrame(2, "whole").substr(0, 4));
        server.reset();
        std::string got;
        IoResult end = readStream(*client, got, 10);
        EXPECT_EQ(got, "wh");  // what came of the frame's payload
        EXPECT_EQ(end.status, IoStatus::FAILED);
        EXPECT_EQ(end.error, "websocket: the connection ended inside a frame");
    }
}

TEST(WebSocketStream, SendsInFramesAndKeepsTheRepeatPromiseWhenTheConnectionIsFull) {
    auto [client, server] = streamPair();
    orvane::testing::setSendBuffer(client->pollFd(), 4096);
    std::string data(3 * MAX_WEBSOCKET_SEND_FRAME + 1000, '\0');
    std::mt19937 gen(7);
    for (auto& ch : data) ch = static_cast<char>(gen());

    std::string received;
    std::thread reader([&, fd = server.get()] {
        std::string buf;
        char tmp[65536];
        const auto deadline = deadlineFromNow();
        while (received.size() < data.size() && waitReady(fd, sys::WAIT_READABLE, deadline)) {
            const auto n = sys::receiveSome(fd, tmp, sizeof tmp);
            if (!n && n.error() != sys::SocketFailure::Failed) continue;
            if (!n || *n == 0) break;
            buf.append(tmp, *n);
            while (auto f = takeClientFrame(buf)) {
                EXPECT_EQ(f->opcode, 2);
                EXPECT_LE(f->payload.size(), MAX_WEBSOCKET_SEND_FRAME);
                received += f->payload;
            }
        }
    });
    size_t off = 0;
    int agains = 0;
    const auto deadline = deadlineFromNow();
    while (off < data.size()) {
        IoResult r = client->send(data.data() + off, data.size() - off);
        if (r.status == IoStatus::AGAIN) {
            agains++;
            if (!waitReady(client->pollFd(), sys::WAIT_WRITABLE, deadline)) break;
            continue;
        }
        ASSERT_EQ(r.status, IoStatus::OK) << r.error;
        off += r.bytes;
    }
    reader.join();
    EXPECT_GT(agains, 0) << "the connection never filled up: the test shows nothing";
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

}  // namespace

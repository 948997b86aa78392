#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "spdy/frames.hpp"
#include "support/spdy_encoders.hpp"

using namespace orvane::spdy;
using orvane::testing::encodeData;
using orvane::testing::encodeGoAway;
using orvane::testing::encodeHeaders;
using orvane::testing::encodeSettings;
using orvane::testing::encodeSynReply;
using orvane::testing::encodeWindowUpdate;

namespace {

std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Frames as written by the SPDY library the server side uses, one after the other on one connection
// (so the second header block continues the first one's deflate stream).
const char* PEER_SYN_REPLY_EMPTY = "80030002000000140000000178f9e3c6a7c26260606000000000ffff";
const char* PEER_SYN_STREAM_FIN =
    "8003000101000023000000020000000000006260606004a7b592a2d4c45c6871c29a0a0a6c00000000ffff";
const char* PEER_PING = "800300060000000400000002";
const char* PEER_DATA_FIN = "00000003010000026869";
const char* PEER_RST_CANCEL = "80030003000000080000000500000005";
const char* PEER_GOAWAY = "80030007000000080000000700000000";

}  // namespace

// The peer's frames are read correctly whether they arrive whole or one byte at a time.
TEST(SpdyFrameParser, ReadsThePeersFramesSplitAnywhere) {
    const std::string stream = unhex(PEER_SYN_REPLY_EMPTY) + unhex(PEER_SYN_STREAM_FIN) + unhex(PEER_PING) +
                               unhex(PEER_DATA_FIN) + unhex(PEER_RST_CANCEL) + unhex(PEER_GOAWAY);
    for (size_t chunk : {stream.size(), size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE(chunk);
        FrameParser parser;
        std::vector<std::string> dataPayloads;
        std::vector<Frame> frames;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            parser.feed(std::string_view(stream).substr(i, chunk));
            for (;;) {
                auto f = parser.next();
                ASSERT_TRUE(f.has_value()) << f.error();
                if (!*f) break;
                if (auto* d = std::get_if<DataFrame>(&**f)) dataPayloads.emplace_back(d->data);
                frames.push_back(**f);
            }
        }
        ASSERT_EQ(frames.size(), 6u);
        auto& reply = std::get<SynReplyFrame>(frames[0]);
        EXPECT_EQ(reply.streamId, 1u);
        EXPECT_TRUE(reply.headers.empty());
        auto& syn = std::get<SynStreamFrame>(frames[1]);
        EXPECT_EQ(syn.streamId, 2u);
        EXPECT_EQ(syn.flags, FLAG_FIN);
        ASSERT_EQ(syn.headers.size(), 1u);
        EXPECT_EQ(syn.headers[0], std::make_pair(std::string("streamtype"), std::string("error")));
        EXPECT_EQ(std::get<PingFrame>(frames[2]).id, 2u);
        auto& data = std::get<DataFrame>(frames[3]);
        EXPECT_EQ(data.streamId, 3u);
        EXPECT_EQ(data.flags, FLAG_FIN);
        EXPECT_EQ(dataPayloads, std::vector<std::string>{"hi"});
        auto& rst = std::get<RstStreamFrame>(frames[4]);
        EXPECT_EQ(rst.streamId, 5u);
        EXPECT_EQ(rst.status, RST_CANCEL);
        auto& ga = std::get<GoAwayFrame>(frames[5]);
        EXPECT_EQ(ga.lastGoodStreamId, 7u);
        EXPECT_EQ(ga.status, GOAWAY_OK);
        EXPECT_EQ(parser.buffered(), 0u);
    }
}

// Skipping the inflate of an empty reply would put the shared context out of step: the later block
// then fails, so the parser must inflate every block in order.
TEST(SpdyFrameParser, SkippedHeaderBlockBreaksTheNextOne) {
    FrameParser parser;
    parser.feed(unhex(PEER_SYN_STREAM_FIN));  // its block continues a stream this parser never saw
    auto f = parser.next();
    EXPECT_FALSE(f.has_value());
}

TEST(SpdyFrameEncoders, FixedLayoutFrames) {
    struct Case {
        std::string encoded;
        const char* expected;
    };
    const Case cases[] = {
        {encodePing(PingFrame{1}), "800300060000000400000001"},
        {encodePing(PingFrame{0x7fffffff}), "80030006000000047fffffff"},
        {encodeRstStream(RstStreamFrame{5, RST_CANCEL}), PEER_RST_CANCEL},
        {encodeGoAway(GoAwayFrame{7, GOAWAY_OK}), PEER_GOAWAY},
        {encodeWindowUpdate(WindowUpdateFrame{3, 65536}), "80030009000000080000000300010000"},
        {encodeSettings(SettingsFrame{0, {SettingsEntry{0, 7, 65536}}}), "800300040000000c000000010000000700010000"},
        {encodeData(3, FLAG_FIN, "hi"), PEER_DATA_FIN},
        {encodeData(1, FLAG_FIN, ""), "0000000101000000"},
        {encodeData(0x7fffffff, 0, "x"), "7fffffff0000000178"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected);
}

// Our header frames, with names forced to lower case, read back through one shared context, and the
// fixed fields land where the protocol puts them.
TEST(SpdyFrameEncoders, HeaderFramesRoundTripThroughOneContext) {
    HeaderCompressor compressor;
    FrameParser parser;
    for (uint32_t id = 1; id < 40; id += 2) {
        SynStreamFrame syn{id,
                           0,
                           0,
                           static_cast<uint8_t>(id == 1 ? FLAG_FIN : 0),
                           {{"StreamType", "error"}, {"port", "22"}, {"requestID", std::to_string(id / 2)}}};
        auto bytes = encodeSynStream(syn, compressor);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(hex(bytes->substr(0, 4)), "80030001");
        EXPECT_EQ(static_cast<uint8_t>((*bytes)[4]), syn.flags);
        parser.feed(*bytes);
        auto f = parser.next();
        ASSERT_TRUE(f && *f) << (f ? "no frame" : f.error());
        auto& got = std::get<SynStreamFrame>(**f);
        EXPECT_EQ(got.streamId, id);
        EXPECT_EQ(got.flags, syn.flags);
        HeaderList expected{{"streamtype", "error"}, {"port", "22"}, {"requestid", std::to_string(id / 2)}};
        EXPECT_EQ(got.headers, expected);
    }
    auto reply = encodeSynReply(SynReplyFrame{3, 0, {}}, compressor);
    auto headers = encodeHeaders(HeadersFrame{3, FLAG_FIN, {{"a", std::string("x\0y", 3)}}}, compressor);
    ASSERT_TRUE(reply && headers);
    parser.feed(*reply + *headers);
    auto r = parser.next();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(std::get<SynReplyFrame>(**r).headers.empty());
    auto h = parser.next();
    ASSERT_TRUE(h && *h);
    EXPECT_EQ(std::get<HeadersFrame>(**h).headers[0].second, std::string("x\0y", 3));
    EXPECT_EQ(std::get<HeadersFrame>(**h).flags, FLAG_FIN);
}

// Data frames of the largest length the 24-bit field allows pass whole, even fed in small pieces.
TEST(SpdyFrameParser, LargestDataFrame) {
    std::string payload(MAX_FRAME_LENGTH, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31);
    std::string wire = encodeData(9, 0, payload) + encodeData(9, FLAG_FIN, "");
    FrameParser parser;
    size_t frames = 0;
    for (size_t i = 0; i < wire.size(); i += 65536) {
        parser.feed(std::string_view(wire).substr(i, 65536));
        for (;;) {
            auto f = parser.next();
            ASSERT_TRUE(f);
            if (!*f) break;
            auto& d = std::get<DataFrame>(**f);
            if (frames == 0) {
                EXPECT_EQ(d.data.size(), payload.size());
                EXPECT_TRUE(d.data == payload);
            } else {
                EXPECT_EQ(d.flags, FLAG_FIN);
            }
            frames++;
        }
    }
    EXPECT_EQ(frames, 2u);
}

TEST(SpdyFrameParser, RejectsMalformedStreams) {
    struct Case {
        const char* name;
        std::string wire;
    };
    const Case cases[] = {
        {"wrong version", unhex("800200060000000400000001")},
        {"ping of wrong length", unhex("80030006000000050000000100")},
        {"rst of wrong length", unhex("8003000300000004"
                                      "00000001")},
        {"settings count disagrees with length", unhex("80030004000000040000000100")},
        {"data on stream 0", unhex("0000000000000000")},
        {"syn_stream too short", unhex("8003000100000004"
                                       "00000001")},
        {"garbage header block", unhex("800300020000000800000001deadbeef")},
    };
    for (const auto& c : cases) {
        FrameParser parser;
        parser.feed(c.wire);
        auto f = parser.next();
        EXPECT_FALSE(f.has_value()) << c.name;
    }
}

TEST(SpdyFrameParser, IgnoresUnknownControlTypesAndWaitsForWholeFrames) {
    FrameParser parser;
    parser.feed(
        unhex("8003000a00000002abcd"
              "80030006000000"));
    auto unknown = parser.next();
    ASSERT_TRUE(unknown && *unknown);
    EXPECT_EQ(std::get<UnknownControlFrame>(**unknown).type, 10);
    auto partial = parser.next();
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
    parser.feed(unhex("0400000003"));
    auto ping = parser.next();
    ASSERT_TRUE(ping && *ping);
    EXPECT_EQ(std::get<PingFrame>(**ping).id, 3u);
}

TEST(SpdyHeaderBlock, DecodeRejectsTruncationAndTrailingBytes) {
    std::string good = encodeHeaderBlock({{"a", "b"}});
    EXPECT_TRUE(decodeHeaderBlock(good));
    EXPECT_FALSE(decodeHeaderBlock(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(decodeHeaderBlock(good + "x"));
    EXPECT_FALSE(decodeHeaderBlock(unhex("000000010000ffff")));
    HeaderList h{{"X-Stream-Protocol-Version", "portforward.k8s.io"}};
    EXPECT_EQ(*findHeader(h, "x-stream-protocol-version"), "portforward.k8s.io");
    EXPECT_EQ(findHeader(h, "upgrade"), nullptr);
}

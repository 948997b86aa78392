#pragma once
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spdy/header_codec.hpp"

// SPDY/3.1 framing: frame records, the encoders of the frames the client sends, and a parser of the byte stream of a
// connection. Nothing here touches a socket.
namespace orvane::spdy {

constexpr uint16_t SPDY_VERSION = 3;
constexpr uint32_t MAX_FRAME_LENGTH = 0xffffff;  // 24-bit length field
constexpr uint32_t STREAM_ID_MASK = 0x7fffffff;

constexpr uint8_t FLAG_FIN = 0x01;
constexpr uint8_t FLAG_UNIDIRECTIONAL = 0x02;

enum class ControlType : uint16_t {
    SYN_STREAM = 1,
    SYN_REPLY = 2,
    RST_STREAM = 3,
    SETTINGS = 4,
    PING = 6,
    GOAWAY = 7,
    HEADERS = 8,
    WINDOW_UPDATE = 9,
};

// Status codes of RST_STREAM.
enum RstStatus : uint32_t {
    RST_PROTOCOL_ERROR = 1,
    RST_INVALID_STREAM = 2,
    RST_REFUSED_STREAM = 3,
    RST_UNSUPPORTED_VERSION = 4,
    RST_CANCEL = 5,
    RST_INTERNAL_ERROR = 6,
    RST_FLOW_CONTROL_ERROR = 7,
    RST_STREAM_IN_USE = 8,
    RST_STREAM_ALREADY_CLOSED = 9,
    RST_FRAME_TOO_LARGE = 11,
};

// Status codes of GOAWAY.
enum GoAwayStatus : uint32_t { GOAWAY_OK = 0, GOAWAY_PROTOCOL_ERROR = 1, GOAWAY_INTERNAL_ERROR = 2 };

struct SynStreamFrame {
    uint32_t streamId = 0;
    uint32_t associatedStreamId = 0;
    uint8_t priority = 0;  // 0 (highest) to 7
    uint8_t flags = 0;
    HeaderList headers;
};
struct SynReplyFrame {
    uint32_t streamId = 0;
    uint8_t flags = 0;
    HeaderList headers;
};
struct RstStreamFrame {
    uint32_t streamId = 0;
    uint32_t status = 0;
};
struct SettingsEntry {
    uint8_t flags = 0;
    uint32_t id = 0;  // 24 bits
    uint32_t value = 0;
};
struct SettingsFrame {
    uint8_t flags = 0;
    std::vector<SettingsEntry> entries;
};
struct PingFrame {
    uint32_t id = 0;
};
struct GoAwayFrame {
    uint32_t lastGoodStreamId = 0;
    uint32_t status = 0;
};
struct HeadersFrame {
    uint32_t streamId = 0;
    uint8_t flags = 0;
    HeaderList headers;
};
struct WindowUpdateFrame {
    uint32_t streamId = 0;
    uint32_t deltaWindowSize = 0;
};
// A DATA frame as parsed: data points into the parser's buffer and stays valid until its next call.
struct DataFrame {
    uint32_t streamId = 0;
    uint8_t flags = 0;
    std::string_view data;
};
// A control frame of a type this end does not know; the protocol says to ignore it.
struct UnknownControlFrame {
    uint16_t type = 0;
    uint8_t flags = 0;
};

using Frame = std::variant<SynStreamFrame, SynReplyFrame, RstStreamFrame, SettingsFrame, PingFrame, GoAwayFrame,
                           HeadersFrame, WindowUpdateFrame, DataFrame, UnknownControlFrame>;

// Encoders of the frames the client sends. A header block is compressed with the connection's one compressor.
tl::expected<std::string, std::string> encodeSynStream(const SynStreamFrame& f, HeaderCompressor& compressor);
std::string encodeRstStream(const RstStreamFrame& f);
std::string encodePing(const PingFrame& f);
// The 8-byte head of a DATA frame whose payload of length bytes follows it (length <= MAX_FRAME_LENGTH).
void appendDataFrameHead(std::string& out, uint32_t streamId, uint8_t flags, uint32_t length);

// The two shapes of control frames: 32-bit words after the 8-byte head (control bit, version, type, flags,
// 24-bit length), or a fixed part followed by a compressed header block.
std::string encodeControlFrame(ControlType type, uint8_t flags, const std::vector<uint32_t>& words);
tl::expected<std::string, std::string> encodeHeaderBlockFrame(ControlType type, uint8_t flags, const std::string& fixed,
                                                              const HeaderList& headers, HeaderCompressor& compressor);

// Parses the byte stream of one connection: bytes are fed as they arrive, split anywhere, and whole
// frames come out. Owns the connection's one inflate context, so every header block is inflated in
// the order the peer sent it.
class FrameParser {
public:
    void feed(std::string_view bytes);
    // The next whole frame; nothing when more bytes are needed; an error text when the stream is not
    // valid SPDY/3 (the connection is then unusable).
    tl::expected<std::optional<Frame>, std::string> next();
    // Bytes fed but not yet returned as frames.
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    size_t offset_ = 0;
    HeaderDecompressor decompressor_;
};

}  // namespace orvane::spdy

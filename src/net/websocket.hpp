#pragma once
// The client side of the WebSocket protocol (RFC 6455): the opening handshake's key and answer check, the
// client's masked frames, a reader of the server's frames, and a byte stream carried in binary messages.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "net/byte_stream.hpp"

namespace orvane {

enum class WsOpcode : uint8_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

// The largest message the reader takes: far above what a peer relaying a byte stream sends in one message.
inline constexpr uint64_t MAX_WEBSOCKET_MESSAGE = 64u << 20;
// The largest payload of one frame the client sends.
inline constexpr size_t MAX_WEBSOCKET_SEND_FRAME = 256u << 10;

// A new Sec-WebSocket-Key: 16 random bytes in base64.
std::string webSocketKey();
// The Sec-WebSocket-Accept a server must answer to key.
std::string webSocketAccept(std::string_view key);

using WsMask = std::array<uint8_t, 4>;
// Appends one final (FIN) client frame, its payload masked with mask.
void appendClientFrame(std::string& out, WsOpcode opcode, std::string_view payload, WsMask mask);

// A control frame of the server: its opcode (CLOSE, PING or PONG) and payload.
struct WsControl {
    WsOpcode opcode = WsOpcode::PING;
    std::string payload;
};

// What one step of the reader found in its input.
struct WsStep {
    size_t consumed = 0;    // input bytes used up by this step
    size_t dataOffset = 0;  // payload bytes of a binary message: input.substr(dataOffset, dataLength)
    size_t dataLength = 0;  //   (they are part of the bytes consumed)
    std::optional<WsControl> control;
};

// Reads the frames a server sends: binary messages, whole or in fragments, give their payload as it
// arrives; control frames come whole. Anything else breaks the protocol and gives its reason.
class WebSocketReader {
public:
    explicit WebSocketReader(uint64_t maxMessage = MAX_WEBSOCKET_MESSAGE) : maxMessage_(maxMessage) {}

    // One step over input, giving at most room payload bytes. Nothing consumed means more input is needed.
    tl::expected<WsStep, std::string> step(std::string_view input, size_t room);
    // The payload bytes of the current data frame still to come (0 between frames).
    uint64_t payloadLeft() const { return payloadLeft_; }
    // Takes n payload bytes (at most payloadLeft()) that the caller read itself.
    void takePayload(uint64_t n) { payloadLeft_ -= n; }

private:
    uint64_t maxMessage_;
    uint64_t payloadLeft_ = 0;
    uint64_t messageSize_ = 0;
    bool inMessage_ = false;  // a binary message whose final frame has not come yet
};

// The close frame's status code and reason: the code is 1005 (none given) for an empty payload.
struct WsClose {
    int code = 1005;
    std::string reason;
};
tl::expected<WsClose, std::string> parseClosePayload(std::string_view payload);

// A byte stream over an upgraded WebSocket connection: what is sent goes out in masked binary frames,
// what arrives in binary messages is given back in order. Pings are answered, a close is answered and
// ends the stream: a normal close (1000, or no code) as CLOSED, any other as FAILED with its code and
// reason. initialBytes: what arrived right after the handshake's answer.
std::unique_ptr<ByteStream> makeWebSocketStream(std::unique_ptr<ByteStream> connection, std::string initialBytes);

}  // namespace orvane

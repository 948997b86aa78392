#include "net/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace orvane {

namespace {

constexpr std::string_view HANDSHAKE_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t MAX_CONTROL_PAYLOAD = 125;

// Random bytes from OpenSSL's generator, or from the system's when that fails.
void randomBytes(unsigned char* out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    std::random_device rd;
    for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(rd());
}

// XORs data with the mask repeated, eight bytes at a time where it can.
void maskInPlace(char* data, size_t len, WsMask mask) {
    unsigned char pattern[8];
    for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = mask[i & 3];
    uint64_t word = 0;
    std::memcpy(&word, pattern, sizeof word);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, data + i, sizeof chunk);
        chunk ^= word;
        std::memcpy(data + i, &chunk, sizeof chunk);
    }
    for (; i < len; i++) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

bool isControl(uint8_t opcode) { return opcode >= 8; }

}  // namespace

std::string webSocketKey() {
    unsigned char raw[16];
    randomBytes(raw, sizeof raw);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string webSocketAccept(std::string_view key) {
    std::string text(key);
    text += HANDSHAKE_GUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

void appendClientFrame(std::string& out, WsOpcode opcode, std::string_view payload, WsMask mask) {
    out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
    const uint64_t len = payload.size();
    if (len < 126) {
        out.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
    }
    out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    const size_t start = out.size();
    out.append(payload);
    maskInPlace(out.data() + start, payload.size(), mask);
}

tl::expected<WsStep, std::string> WebSocketReader::step(std::string_view in, size_t room) {
    WsStep s;
    if (payloadLeft_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>({payloadLeft_, in.size(), room}));
        payloadLeft_ -= n;
        s.consumed = n;
        s.dataLength = n;
        return s;
    }
    if (in.size() < 2) return s;
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return tl::unexpected<std::string>("websocket: a frame has reserved bits set");
    if ((b1 & 0x80) != 0) return tl::unexpected<std::string>("websocket: the server sent a masked frame");
    size_t headerSize = 2;
    uint64_t len = b1 & 0x7f;
    if (len == 126) headerSize = 4;
    if (len == 127) headerSize = 10;
    if (in.size() < headerSize) return s;
    if (len >= 126) {
        len = 0;
        for (size_t i = 2; i < headerSize; i++) len = (len << 8) | static_cast<uint8_t>(in[i]);
    }
    if (isControl(opcode)) {
        if (opcode != 8 && opcode != 9 && opcode != 10)
            return tl::unexpected(fmt::format("websocket: unknown opcode {}", opcode));
        if (!fin || len > MAX_CONTROL_PAYLOAD)
            return tl::unexpected<std::string>("websocket: a control frame is fragmented or too long");
        if (in.size() < headerSize + len) return s;
        s.consumed = headerSize + len;
        s.control = WsControl{static_cast<WsOpcode>(opcode), std::string(in.substr(headerSize, len))};
        return s;
    }
    if (opcode == 1) return tl::unexpected<std::string>("websocket: unexpected text message");
    if (opcode == 0 && !inMessage_)
        return tl::unexpected<std::string>("websocket: a continuation frame without a message");
    if (opcode == 2 && inMessage_)
        return tl::unexpected<std::string>("websocket: a new message before the last one ended");
    if (opcode != 0 && opcode != 2) return tl::unexpected(fmt::format("websocket: unknown opcode {}", opcode));
    if (opcode == 2) messageSize_ = 0;
    if (len > maxMessage_ - messageSize_)
        return tl::unexpected(fmt::format("websocket: a message is larger than {} bytes", maxMessage_));
    messageSize_ += len;
    inMessage_ = !fin;
    payloadLeft_ = len;
    s.consumed = headerSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({payloadLeft_, in.size() - headerSize, room}));
    payloadLeft_ -= n;
    s.consumed += n;
    s.dataOffset = headerSize;
    s.dataLength = n;
    return s;
}

tl::expected<WsClose, std::string> parseClosePayload(std::string_view payload) {
    if (payload.empty()) return WsClose{};
    if (payload.size() == 1) return tl::unexpected<std::string>("websocket: a close frame of one byte");
    WsClose c;
    c.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    c.reason = std::string(payload.substr(2));
    return c;
}

namespace {

class WebSocketStream : public ByteStream {
public:
    WebSocketStream(std::unique_ptr<ByteStream> connection, std::string initialBytes)
        : conn_(std::move(connection)), in_(std::move(initialBytes)) {
        unsigned char seed[8];
        randomBytes(seed, sizeof seed);
        uint64_t s = 0;
        std::memcpy(&s, seed, sizeof s);
        masks_.seed(s);
    }

    sys::SocketHandle pollFd() const override { return conn_->pollFd(); }

    IoResult send(const char* data, size_t len) override {
        if (failure_) return *failure_;
        IoResult flushed = flush();
        if (flushed.status != IoStatus::OK) return flushed;
        if (accepted_ > 0) {
            // The frame holding these bytes has gone out since the send that gave AGAIN.
            const size_t n = accepted_;
            accepted_ = 0;
            return {IoStatus::OK, n, {}};
        }
        if (closing_) return {IoStatus::CLOSED, 0, {}};
        const size_t n = std::min(len, MAX_WEBSOCKET_SEND_FRAME);
        out_.clear();
        outOff_ = 0;
        appendClientFrame(out_, WsOpcode::BINARY, std::string_view(data, n), nextMask());
        flushed = flush();
        if (flushed.status == IoStatus::OK) return {IoStatus::OK, n, {}};
        if (flushed.status == IoStatus::AGAIN) accepted_ = n;
        return flushed;
    }

    IoResult recv(char* buf, size_t len) override {
        for (;;) {
            if (failure_) return *failure_;
            size_t delivered = 0;
            while (inOff_ < in_.size() && delivered < len && !ended_) {
                auto step = reader_.step(std::string_view(in_).substr(inOff_), len - delivered);
                if (!step) return fail(step.error());
                if (step->consumed == 0) break;
                std::memcpy(buf + delivered, in_.data() + inOff_ + step->dataOffset, step->dataLength);
                delivered += step->dataLength;
                inOff_ += step->consumed;
                if (step->control) {
                    if (auto handled = onControl(*step->control); handled.status == IoStatus::FAILED) return handled;
                }
            }
            if (delivered > 0) return {IoStatus::OK, delivered, {}};
            if (ended_) return *ended_;
            if (failure_) return *failure_;
            if (inOff_ == in_.size()) {
                in_.clear();
                inOff_ = 0;
            }
            IoResult r;
            if (in_.empty() && reader_.payloadLeft() > 0) {
                // Inside a frame's payload: straight into the caller's buffer.
                r = conn_->recv(buf, static_cast<size_t>(std::min<uint64_t>(len, reader_.payloadLeft())));
                if (r.status == IoStatus::OK) {
                    reader_.takePayload(r.bytes);
                    return r;
                }
            } else {
                const size_t old = in_.size();
                in_.resize(old + READ_SIZE);
                r = conn_->recv(in_.data() + old, READ_SIZE);
                in_.resize(old + (r.status == IoStatus::OK ? r.bytes : 0));
                if (r.status == IoStatus::OK) continue;
            }
            if (r.status == IoStatus::CLOSED && (reader_.payloadLeft() > 0 || inOff_ < in_.size()))
                return fail("websocket: the connection ended inside a frame");
            return r;
        }
    }

private:
    static constexpr size_t READ_SIZE = 64 * 1024;

    WsMask nextMask() {
        const uint32_t v = static_cast<uint32_t>(masks_());
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
    }

    IoResult fail(std::string text) {
        failure_ = IoResult{IoStatus::FAILED, 0, std::move(text)};
        return *failure_;
    }

    // Sends what is queued: the frame in flight, then the control frames waiting behind it.
    IoResult flush() {
        for (;;) {
            while (outOff_ < out_.size()) {
                IoResult r = conn_->send(out_.data() + outOff_, out_.size() - outOff_);
                if (r.status != IoStatus::OK) return r;
                outOff_ += r.bytes;
            }
            if (control_.empty()) return {};
            out_ = std::move(control_);
            control_.clear();
            outOff_ = 0;
        }
    }

    IoResult onControl(const WsControl& c) {
        if (c.opcode == WsOpcode::PING) {
            appendClientFrame(control_, WsOpcode::PONG, c.payload, nextMask());
        } else if (c.opcode == WsOpcode::CLOSE) {
            auto close = parseClosePayload(c.payload);
            if (!close) return fail(close.error());
            std::string echo;
            if (close->code != 1005) echo = c.payload.substr(0, 2);
            appendClientFrame(control_, WsOpcode::CLOSE, echo, nextMask());
            closing_ = true;
            if (close->code == 1000 || close->code == 1005) {
                ended_ = IoResult{IoStatus::CLOSED, 0, {}};
            } else {
                ended_ = IoResult{IoStatus::FAILED, 0,
                                  close->reason.empty()
                                      ? fmt::format("websocket: the server closed the connection ({})", close->code)
                                      : fmt::format("websocket: the server closed the connection ({}: {})", close->code,
                                                    close->reason)};
            }
        }
        // Pongs are not awaited. A queued answer waits only while the connection is full, and goes out with
        // the next send at the latest.
        IoResult r = flush();
        if (r.status == IoStatus::FAILED) return fail(r.error);
        return {};
    }

    std::unique_ptr<ByteStream> conn_;
    WebSocketReader reader_;
    std::string in_;  // bytes read from the connection, not yet taken from inOff_ on
    size_t inOff_ = 0;
    std::string out_;  // the frame in flight, sent up to outOff_
    size_t outOff_ = 0;
    std::string control_;  // answers waiting behind the frame in flight
    size_t accepted_ = 0;  // caller's bytes in the frame in flight, owed an OK
    bool closing_ = false;
    std::optional<IoResult> ended_;
    std::optional<IoResult> failure_;
    std::mt19937_64 masks_;
};

}  // namespace

std::unique_ptr<ByteStream> makeWebSocketStream(std::unique_ptr<ByteStream> connection, std::string initialBytes) {
    return std::make_unique<WebSocketStream>(std::move(connection), std::move(initialBytes));
}

}  // namespace orvane

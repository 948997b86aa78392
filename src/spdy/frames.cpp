/*
 * Encodes SPDY control and data frames to bytes, and parses incoming bytes back into frames. Every
 * encoder writes the two-word head (control bit, version, type, flags, 24-bit length) followed by
 * the payload; header-block frames pass their headers through the caller's compressor. FrameParser
 * collects bytes through feed, and next returns one whole frame at a time, nothing while a frame
 * is incomplete, or an error text. One decompressor held by the parser takes in the header blocks
 * of all frames in arrival order.
 */
#include "spdy/frames.hpp"

#include <fmt/format.h>

#include "spdy/bytes.hpp"

namespace orvane::spdy {

namespace {

// The 8-byte head of a control frame: control bit, version, type, flags, 24-bit length.
void putControlHead(std::string& out, ControlType type, uint8_t flags, uint32_t length) {
    // With version v and type t the first word is 0x80000000 | v << 16 | t; the second holds the
    // flags in its top byte and the length in its low 24 bits.
    putU32(out, 0x80000000u | (uint32_t{SPDY_VERSION} << 16) | static_cast<uint16_t>(type));
    putU32(out, (uint32_t{flags} << 24) | (length & MAX_FRAME_LENGTH));
}

}  // namespace

std::string encodeControlFrame(ControlType type, uint8_t flags, const std::vector<uint32_t>& words) {
    std::string out;
    // Four bytes per word, so RST_STREAM's two words give length 8, the length next requires for
    // it.
    putControlHead(out, type, flags, static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words) putU32(out, w);
    return out;
}

tl::expected<std::string, std::string> encodeHeaderBlockFrame(ControlType type, uint8_t flags, const std::string& fixed,
                                                              const HeaderList& headers, HeaderCompressor& compressor) {
    auto block = compressor.compress(headers);
    if (!block) return tl::unexpected(block.error());
    size_t length = fixed.size() + block->size();
    // Checked after compression, since only then is the block's size known; the limit is what the
    // 24-bit length field can hold.
    if (length > MAX_FRAME_LENGTH) return tl::unexpected<std::string>("header block too large");
    std::string out;
    out.reserve(8 + length);
    putControlHead(out, type, flags, static_cast<uint32_t>(length));
    out += fixed;
    out += *block;
    return out;
}

tl::expected<std::string, std::string> encodeSynStream(const SynStreamFrame& f, HeaderCompressor& compressor) {
    std::string fixed;
    putU32(fixed, f.streamId & STREAM_ID_MASK);
    putU32(fixed, f.associatedStreamId & STREAM_ID_MASK);
    // The priority takes the top three bits of its byte, e.g. priority 5 gives 0xA0; with the slot
    // byte the fixed part is the 10 bytes the parser skips.
    fixed.push_back(static_cast<char>((f.priority & 0x7) << 5));
    fixed.push_back('\0');  // slot
    return encodeHeaderBlockFrame(ControlType::SYN_STREAM, f.flags, fixed, f.headers, compressor);
}

std::string encodeRstStream(const RstStreamFrame& f) {
    return encodeControlFrame(ControlType::RST_STREAM, 0, {f.streamId & STREAM_ID_MASK, f.status});
}

std::string encodePing(const PingFrame& f) { return encodeControlFrame(ControlType::PING, 0, {f.id}); }

// The masked stream id keeps the control bit clear, which is what marks a data frame; the caller
// appends length payload bytes after this head.
void appendDataFrameHead(std::string& out, uint32_t streamId, uint8_t flags, uint32_t length) {
    putU32(out, streamId & STREAM_ID_MASK);
    putU32(out, (uint32_t{flags} << 24) | (length & MAX_FRAME_LENGTH));
}

void FrameParser::feed(std::string_view bytes) {
    // Drop what earlier frames used before the buffer grows again.
    if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= (1u << 16))) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

tl::expected<std::optional<Frame>, std::string> FrameParser::next() {
    using Result = tl::expected<std::optional<Frame>, std::string>;
    auto fail = [](std::string text) { return Result(tl::unexpected(std::move(text))); };
    // An incomplete frame returns an empty optional without consuming anything, so the same head
    // is read again after more bytes are fed.
    if (buffered() < 8) return std::nullopt;
    const char* head = buffer_.data() + offset_;
    uint32_t word0 = readU32(head);
    uint32_t word1 = readU32(head + 4);
    uint8_t flags = static_cast<uint8_t>(word1 >> 24);
    uint32_t length = word1 & MAX_FRAME_LENGTH;
    if (buffered() < 8 + size_t{length}) return std::nullopt;
    const char* p = head + 8;
    // The frame is consumed before it is decoded, so a frame that fails to decode is not read
    // again.
    offset_ += 8 + size_t{length};

    if ((word0 & 0x80000000u) == 0) {
        uint32_t streamId = word0 & STREAM_ID_MASK;
        if (streamId == 0) return fail("DATA frame on stream 0");
        return Result(Frame(DataFrame{streamId, flags, std::string_view(p, length)}));
    }

    // Fifteen bits of version sit below the control bit; any other version fails the whole parse.
    uint16_t version = static_cast<uint16_t>((word0 >> 16) & 0x7fff);
    uint16_t type = static_cast<uint16_t>(word0 & 0xffff);
    if (version != SPDY_VERSION) return fail(fmt::format("unsupported SPDY version {}", version));
    auto wrongLength = [&](const char* name) { return fail(fmt::format("{} frame of wrong length {}", name, length)); };
    auto headerBlock = [&](size_t fixed) { return std::string_view(p + fixed, length - fixed); };

    switch (static_cast<ControlType>(type)) {
        case ControlType::SYN_STREAM: {
            if (length < 10) return fail("SYN_STREAM frame too short");
            SynStreamFrame f;
            f.streamId = readU32(p) & STREAM_ID_MASK;
            f.associatedStreamId = readU32(p + 4) & STREAM_ID_MASK;
            // The priority is the top three bits of byte 8; the slot byte after it is not read.
            f.priority = static_cast<uint8_t>(static_cast<unsigned char>(p[8]) >> 5);
            f.flags = flags;
            // Decompressed before the stream-0 check, so the shared decompressor has taken in the
            // block even when the frame is then rejected.
            auto h = decompressor_.decompress(headerBlock(10));
            if (!h) return fail(h.error());
            f.headers = std::move(*h);
            if (f.streamId == 0) return fail("SYN_STREAM frame on stream 0");
            return Result(Frame(std::move(f)));
        }
        case ControlType::SYN_REPLY:
        case ControlType::HEADERS: {
            if (length < 4) return fail("header frame too short");
            uint32_t streamId = readU32(p) & STREAM_ID_MASK;
            auto h = decompressor_.decompress(headerBlock(4));
            if (!h) return fail(h.error());
            if (streamId == 0) return fail("header frame on stream 0");
            if (static_cast<ControlType>(type) == ControlType::SYN_REPLY)
                return Result(Frame(SynReplyFrame{streamId, flags, std::move(*h)}));
            return Result(Frame(HeadersFrame{streamId, flags, std::move(*h)}));
        }
        case ControlType::RST_STREAM: {
            if (length != 8) return wrongLength("RST_STREAM");
            return Result(Frame(RstStreamFrame{readU32(p) & STREAM_ID_MASK, readU32(p + 4)}));
        }
        case ControlType::SETTINGS: {
            if (length < 4) return fail("SETTINGS frame too short");
            uint32_t count = readU32(p);
            // The count must fit the length exactly, e.g. two entries need 4 + 16 = 20 bytes;
            // size_t keeps 8 * count from overflowing 32 bits.
            if (size_t{length} != 4 + 8 * size_t{count}) return fail("SETTINGS frame of wrong length");
            SettingsFrame f;
            f.flags = flags;
            for (uint32_t i = 0; i < count; i++) {
                const char* e = p + 4 + 8 * size_t{i};
                uint32_t idWord = readU32(e);
                f.entries.push_back(
                    SettingsEntry{static_cast<uint8_t>(idWord >> 24), idWord & 0xffffff, readU32(e + 4)});
            }
            return Result(Frame(std::move(f)));
        }
        case ControlType::PING: {
            if (length != 4) return wrongLength("PING");
            return Result(Frame(PingFrame{readU32(p)}));
        }
        case ControlType::GOAWAY: {
            if (length != 8) return wrongLength("GOAWAY");
            return Result(Frame(GoAwayFrame{readU32(p) & STREAM_ID_MASK, readU32(p + 4)}));
        }
        case ControlType::WINDOW_UPDATE: {
            if (length != 8) return wrongLength("WINDOW_UPDATE");
            // The delta is masked to 31 bits, dropping the top bit.
            return Result(Frame(WindowUpdateFrame{readU32(p) & STREAM_ID_MASK, readU32(p + 4) & 0x7fffffff}));
        }
    }
    // An unknown control type is not an error: its type and flags are returned and its payload
    // skipped.
    return Result(Frame(UnknownControlFrame{type, flags}));
}

}  // namespace orvane::spdy

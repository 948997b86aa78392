/*
 * Serializes SPDY frames that tests play as the server. SYN_REPLY and HEADERS put the masked
 * stream id in a fixed field and pass it, the headers and the shared compressor to
 * encodeHeaderBlockFrame, whose failure is returned as is. SETTINGS, GOAWAY and WINDOW_UPDATE
 * become 32-bit words for encodeControlFrame, and DATA frames get appendDataFrameHead plus the
 * payload.
 */
#include "support/spdy_encoders.hpp"

#include "spdy/bytes.hpp"

namespace orvane::testing {

using namespace orvane::spdy;

tl::expected<std::string, std::string> encodeSynReply(const SynReplyFrame& f, HeaderCompressor& compressor) {
    std::string fixed;
    // Only the bits STREAM_ID_MASK keeps reach the frame, so a test cannot set the bits it clears.
    putU32(fixed, f.streamId & STREAM_ID_MASK);
    // The compressor is taken by non-const reference, so encoding one frame can change it for the
    // frames after.
    return encodeHeaderBlockFrame(ControlType::SYN_REPLY, f.flags, fixed, f.headers, compressor);
}

tl::expected<std::string, std::string> encodeHeaders(const HeadersFrame& f, HeaderCompressor& compressor) {
    std::string fixed;
    putU32(fixed, f.streamId & STREAM_ID_MASK);
    return encodeHeaderBlockFrame(ControlType::HEADERS, f.flags, fixed, f.headers, compressor);
}

std::string encodeSettings(const SettingsFrame& f) {
    // The count, then per entry its flags and 24-bit id in one word and its value in the next.
    std::vector<uint32_t> words{static_cast<uint32_t>(f.entries.size())};
    for (const auto& e : f.entries) {
        // Flags 1 and id 4 give the word 0x01000004; id bits above 24 are dropped.
        words.push_back((uint32_t{e.flags} << 24) | (e.id & 0xffffff));
        words.push_back(e.value);
    }
    return encodeControlFrame(ControlType::SETTINGS, f.flags, words);
}

std::string encodeGoAway(const GoAwayFrame& f) {
    return encodeControlFrame(ControlType::GOAWAY, 0, {f.lastGoodStreamId & STREAM_ID_MASK, f.status});
}

std::string encodeWindowUpdate(const WindowUpdateFrame& f) {
    // The delta keeps 31 bits: 0x80000001 is written as 1.
    return encodeControlFrame(ControlType::WINDOW_UPDATE, 0,
                              {f.streamId & STREAM_ID_MASK, f.deltaWindowSize & 0x7fffffff});
}

std::string encodeData(uint32_t streamId, uint8_t flags, std::string_view data) {
    std::string out;
    // Eight bytes for the frame head written by appendDataFrameHead, then the data.
    out.reserve(8 + data.size());
    appendDataFrameHead(out, streamId, flags, static_cast<uint32_t>(data.size()));
    out += data;
    return out;
}

}  // namespace orvane::testing

// The SPDY frame parser: the input is the byte stream of a connection, fed in pieces of sizes the input
// chooses. Every frame read is encoded again and must read back the same from a second connection.
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "spdy/frames.hpp"
#include "support/spdy_encoders.hpp"

namespace {

using namespace orvane::spdy;
using orvane::testing::encodeGoAway;
using orvane::testing::encodeHeaders;
using orvane::testing::encodeSettings;
using orvane::testing::encodeSynReply;
using orvane::testing::encodeWindowUpdate;

// The header list as it travels: names in lower case.
HeaderList lowered(HeaderList headers) {
    // Only the names are lowered; values are compared as they are. sameFrame applies this to the
    // first connection's frame, so a name sent in upper case still matches the lower-case name
    // read back.
    for (auto& [name, value] : headers) {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return headers;
}

// Encodes a parsed frame again; nothing for DATA and unknown frames, which are not re-encoded.
std::optional<std::string> reencode(const Frame& frame, HeaderCompressor& compressor) {
    // The three header-carrying frames go through the one compressor kept for the whole input, so
    // its context advances in the same order as the reader's decompression. A failed encode gives
    // nothing, and that frame is skipped.
    if (auto* f = std::get_if<SynStreamFrame>(&frame)) {
        auto e = encodeSynStream(*f, compressor);
        return e ? std::optional<std::string>(*e) : std::nullopt;
    }
    if (auto* f = std::get_if<SynReplyFrame>(&frame)) {
        auto e = encodeSynReply(*f, compressor);
        return e ? std::optional<std::string>(*e) : std::nullopt;
    }
    if (auto* f = std::get_if<HeadersFrame>(&frame)) {
        auto e = encodeHeaders(*f, compressor);
        return e ? std::optional<std::string>(*e) : std::nullopt;
    }
    // These frames carry no header block, so they are encoded without the compressor's state.
    if (auto* f = std::get_if<RstStreamFrame>(&frame)) return encodeRstStream(*f);
    if (auto* f = std::get_if<SettingsFrame>(&frame)) return encodeSettings(*f);
    if (auto* f = std::get_if<PingFrame>(&frame)) return encodePing(*f);
    if (auto* f = std::get_if<GoAwayFrame>(&frame)) return encodeGoAway(*f);
    if (auto* f = std::get_if<WindowUpdateFrame>(&frame)) return encodeWindowUpdate(*f);
    return std::nullopt;
}

bool sameFrame(const Frame& a, const Frame& b) {
    // The alternatives must match first; after this, each get_if on b below finds the alternative
    // that a holds and never yields null.
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<SynStreamFrame>(&a)) {
        auto* y = std::get_if<SynStreamFrame>(&b);
        // Only the first frame's header names are lowered, because the frame read back already
        // holds the names as they travel.
        return x->streamId == y->streamId && x->associatedStreamId == y->associatedStreamId &&
               x->priority == y->priority && x->flags == y->flags && lowered(x->headers) == y->headers;
    }
    if (auto* x = std::get_if<SynReplyFrame>(&a)) {
        auto* y = std::get_if<SynReplyFrame>(&b);
        return x->streamId == y->streamId && x->flags == y->flags && lowered(x->headers) == y->headers;
    }
    if (auto* x = std::get_if<HeadersFrame>(&a)) {
        auto* y = std::get_if<HeadersFrame>(&b);
        return x->streamId == y->streamId && x->flags == y->flags && lowered(x->headers) == y->headers;
    }
    if (auto* x = std::get_if<RstStreamFrame>(&a)) {
        auto* y = std::get_if<RstStreamFrame>(&b);
        return x->streamId == y->streamId && x->status == y->status;
    }
    if (auto* x = std::get_if<SettingsFrame>(&a)) {
        auto* y = std::get_if<SettingsFrame>(&b);
        // Settings entries are compared in order, so the encoding must keep the parsed order. Any
        // reordering counts as a different frame.
        if (x->flags != y->flags || x->entries.size() != y->entries.size()) return false;
        for (size_t i = 0; i < x->entries.size(); ++i) {
            if (x->entries[i].flags != y->entries[i].flags || x->entries[i].id != y->entries[i].id ||
                x->entries[i].value != y->entries[i].value)
                return false;
        }
        return true;
    }
    if (auto* x = std::get_if<PingFrame>(&a)) return x->id == std::get_if<PingFrame>(&b)->id;
    if (auto* x = std::get_if<GoAwayFrame>(&a)) {
        auto* y = std::get_if<GoAwayFrame>(&b);
        return x->lastGoodStreamId == y->lastGoodStreamId && x->status == y->status;
    }
    if (auto* x = std::get_if<WindowUpdateFrame>(&a)) {
        auto* y = std::get_if<WindowUpdateFrame>(&b);
        return x->streamId == y->streamId && x->deltaWindowSize == y->deltaWindowSize;
    }
    // Any other alternative with the same index counts as equal. reencode gives nothing for those,
    // so the loop below never compares them.
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FrameParser parser;
    HeaderCompressor compressor;  // the second connection: this end's encoder and a fresh reader
    FrameParser reader;
    while (in.remaining_bytes() > 0) {
        // Pieces of 1 to 4096 bytes often end in the middle of a frame, so the parser has to
        // buffer across feeds. For example, a 20-byte frame fed as 7 and 13 bytes is read only
        // after the second piece.
        const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
        parser.feed(in.ConsumeBytesAsString(piece));
        for (;;) {
            // An error ends the input. An empty result means the buffered bytes hold no whole
            // frame yet, and the outer loop feeds the next piece.
            auto frame = parser.next();
            if (!frame) return 0;  // the connection is unusable from here on
            if (!*frame) break;
            auto again = reencode(**frame, compressor);
            // Frames that are not encoded again never reach the reader, so the second connection
            // sees only frames this end produced.
            if (!again) continue;
            reader.feed(*again);
            auto back = reader.next();
            ORVANE_FUZZ_CHECK(back && *back && sameFrame(**frame, **back));
            // The re-encoded bytes must make exactly one frame. Any leftover bytes would be read
            // as the start of the next frame.
            ORVANE_FUZZ_CHECK(reader.buffered() == 0);
        }
    }
    return 0;
}

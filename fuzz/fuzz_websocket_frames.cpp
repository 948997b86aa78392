// The frames a WebSocket server sends: read by the frame reader in pieces of varying size with a varying
// room for payload, and by the byte stream over a connection that gives the same bytes in chunks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "net/websocket.hpp"

namespace {

using namespace orvane;

// A connection that hands out the input in chunks of the sizes given, then ends; what is sent is dropped.
class ChunkedInput : public ByteStream {
public:
    ChunkedInput(std::string data, std::vector<size_t> chunks) : data_(std::move(data)), chunks_(std::move(chunks)) {}
    int pollFd() const override { return -1; }
    IoResult send(const char*, size_t len) override {
        // Every third send reports AGAIN, so the stream's writing must cope with a send that makes
        // no progress.
        if (++sends_ % 3 == 0) return {IoStatus::AGAIN, 0, {}};
        return {IoStatus::OK, len, {}};
    }
    IoResult recv(char* buf, size_t len) override {
        if (off_ >= data_.size()) return {IoStatus::CLOSED, 0, {}};
        // Chunk sizes cycle through the list, and with no list the whole rest comes at once; with
        // chunks {5, 0} over 12 bytes the reads give 5, AGAIN, 5, AGAIN, 2, then CLOSED.
        size_t n = chunks_.empty() ? data_.size() : chunks_[next_++ % chunks_.size()];
        // A zero chunk stands for a read that would block, without ending the data.
        if (n == 0) return {IoStatus::AGAIN, 0, {}};
        n = std::min({n, len, data_.size() - off_});
        std::memcpy(buf, data_.data() + off_, n);
        off_ += n;
        return {IoStatus::OK, n, {}};
    }

private:
    std::string data_;
    std::vector<size_t> chunks_;
    size_t off_ = 0;
    size_t next_ = 0;
    int sends_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The input bytes are fed to the reader piece bytes at a time (1 to 64), and room caps the
    // payload bytes one step may hand out.
    const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 64);
    const size_t room = in.ConsumeIntegralInRange<size_t>(1, 4096);
    const uint64_t limit = in.ConsumeIntegralInRange<uint64_t>(0, 1 << 16);
    std::vector<size_t> chunks;
    for (int i = 0; i < 4; i++) chunks.push_back(in.ConsumeIntegralInRange<size_t>(0, 300));
    const std::string input = in.ConsumeRemainingBytesAsString();

    WebSocketReader reader(limit);
    std::string pending;
    size_t fed = 0;
    bool failed = false;
    while (!failed && fed < input.size()) {
        const size_t n = std::min(piece, input.size() - fed);
        pending.append(input, fed, n);
        fed += n;
        // Steps until the reader needs more bytes (consumed 0) or fails; a failure stops the
        // feeding for this input.
        for (;;) {
            auto step = reader.step(pending, room);
            if (!step) {
                ORVANE_FUZZ_CHECK(!step.error().empty());
                failed = true;
                break;
            }
            if (step->consumed == 0) break;
            ORVANE_FUZZ_CHECK(step->consumed <= pending.size());
            ORVANE_FUZZ_CHECK(step->dataLength <= room);
            // The payload a step hands out must lie inside the bytes it consumed.
            ORVANE_FUZZ_CHECK(step->dataOffset + step->dataLength <= step->consumed);
            // The WebSocket standard caps a control frame's payload at 125 bytes.
            if (step->control) ORVANE_FUZZ_CHECK(step->control->payload.size() <= 125);
            // Dropping the consumed bytes makes the next step start at the first unread byte.
            pending.erase(0, step->consumed);
        }
    }

    // Second pass: the same bytes through the stream, arriving in the chosen chunks.
    auto stream = makeWebSocketStream(std::make_unique<ChunkedInput>(input, chunks), {});
    char buf[512];
    // Bounded, since AGAIN results never end the loop on their own.
    for (int calls = 0; calls < 10000; calls++) {
        if (calls % 7 == 0) (void)stream->send("abc", 3);
        // The asked size runs 1 to 512 and wraps: call 0 asks for 1 byte, call 511 for 512, call
        // 512 for 1 again.
        IoResult r = stream->recv(buf, 1 + calls % sizeof buf);
        if (r.status == IoStatus::FAILED) ORVANE_FUZZ_CHECK(!r.error.empty());
        if (r.status == IoStatus::CLOSED || r.status == IoStatus::FAILED) break;
        // A successful read must deliver at least one byte.
        if (r.status == IoStatus::OK) ORVANE_FUZZ_CHECK(r.bytes > 0);
    }
    return 0;
}

#pragma once
#include <tl/expected.hpp>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::spdy {

// Header names and values in the order they are sent. Several values of one name travel as one value
// joined by NUL bytes; the codec keeps them joined.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The zlib dictionary that primes both compression contexts of a connection.
std::span<const unsigned char> headerDictionary();

// The uncompressed header block: a 32-bit count, then per entry a 32-bit length and the name, a 32-bit
// length and the value (all big-endian). Names are written in lower case, as the protocol demands.
std::string encodeHeaderBlock(const HeaderList& headers);
// Reads a whole uncompressed block; bytes left over after the last entry are an error.
tl::expected<HeaderList, std::string> decodeHeaderBlock(std::string_view block);

// The value of the first header called name (compared without regard to case), if any.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// The deflate side of a connection: one context for every header block this end sends, each block
// ended with a sync flush so that the peer can inflate it on its own.
class HeaderCompressor {
public:
    HeaderCompressor();
    ~HeaderCompressor();
    HeaderCompressor(const HeaderCompressor&) = delete;
    HeaderCompressor& operator=(const HeaderCompressor&) = delete;

    tl::expected<std::string, std::string> compress(const HeaderList& headers);

private:
    z_stream stream_{};
    bool ready_ = false;
};

// The inflate side of a connection: one context for every header block the peer sends. Every block
// must be inflated, in order, even one that carries no header, or the context falls out of step.
class HeaderDecompressor {
public:
    // Upper bound of one inflated block, against a block that inflates without end.
    static constexpr size_t MAX_BLOCK_SIZE = 1 << 20;

    HeaderDecompressor();
    ~HeaderDecompressor();
    HeaderDecompressor(const HeaderDecompressor&) = delete;
    HeaderDecompressor& operator=(const HeaderDecompressor&) = delete;

    // Inflates the compressed bytes of one frame, which must all be consumed, and decodes the block.
    tl::expected<HeaderList, std::string> decompress(std::string_view compressed);

private:
    z_stream stream_{};
    bool ready_ = false;
};

}  // namespace orvane::spdy

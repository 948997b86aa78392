/*
 * Converts header lists to and from the compressed SPDY header block. A list is first laid out as
 * the uncompressed block and then deflated through a connection-long z_stream held by
 * HeaderCompressor; HeaderDecompressor inflates through its own long-lived stream and then parses
 * the block back into a list. Both streams keep their state between calls, so blocks have to pass
 * through them in the order they travel on the connection.
 */
#include "spdy/header_codec.hpp"

#include <optional>

#include "base/strings.hpp"
#include "spdy/bytes.hpp"

namespace orvane::spdy {

namespace {

// Takes a big-endian 32-bit number off the front of in; nothing when fewer than 4 bytes are left.
std::optional<uint32_t> takeU32(std::string_view& in) {
    if (in.size() < 4) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
    const uint32_t v = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    in.remove_prefix(4);
    return v;
}

// Takes a length-prefixed string off the front of in; nothing when in ends before it does.
std::optional<std::string> takeString(std::string_view& in) {
    auto len = takeU32(in);
    // The length is checked against what is left before anything is copied, so a huge length in a
    // short input fails here instead of reading past the end.
    if (!len || in.size() < *len) return std::nullopt;
    std::string text(in.substr(0, *len));
    in.remove_prefix(*len);
    return text;
}

}  // namespace

std::string encodeHeaderBlock(const HeaderList& headers) {
    std::string out;
    putU32(out, static_cast<uint32_t>(headers.size()));
    for (const auto& [name, value] : headers) {
        putU32(out, static_cast<uint32_t>(name.size()));
        out += asciiLower(name);
        putU32(out, static_cast<uint32_t>(value.size()));
        out += value;
    }
    return out;
}

tl::expected<HeaderList, std::string> decodeHeaderBlock(std::string_view in) {
    auto count = takeU32(in);
    if (!count) return tl::unexpected<std::string>("header block too short");
    HeaderList headers;
    // A count larger than the entries actually present ends in "truncated" as soon as the input
    // runs out.
    for (uint32_t i = 0; i < *count; i++) {
        auto name = takeString(in);
        auto value = name ? takeString(in) : std::nullopt;
        if (!value) return tl::unexpected<std::string>("header block truncated");
        headers.emplace_back(std::move(*name), std::move(*value));
    }
    if (!in.empty()) return tl::unexpected<std::string>("header block has trailing bytes");
    return headers;
}

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoringAsciiCase(n, name)) return &v;
    }
    return nullptr;
}

HeaderCompressor::HeaderCompressor() {
    // On any failure ready_ stays false, and compress reports the error instead of using a
    // half-built stream.
    if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) return;
    auto dict = headerDictionary();
    if (deflateSetDictionary(&stream_, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
        // The stream is ended here because ready_ stays false, and then the destructor does not
        // end it.
        deflateEnd(&stream_);
        return;
    }
    ready_ = true;
}

HeaderCompressor::~HeaderCompressor() {
    if (ready_) deflateEnd(&stream_);
}

tl::expected<std::string, std::string> HeaderCompressor::compress(const HeaderList& headers) {
    if (!ready_) return tl::unexpected<std::string>("header compressor unavailable");
    std::string block = encodeHeaderBlock(headers);
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(block.data());
    stream_.avail_in = static_cast<uInt>(block.size());
    unsigned char buf[4096];
    do {
        stream_.next_out = buf;
        stream_.avail_out = sizeof buf;
        // Z_SYNC_FLUSH makes each block end on a byte boundary, so the peer can inflate it without
        // waiting for later blocks.
        int rc = deflate(&stream_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means no progress was possible. That happens when the previous pass
        // filled all 4096 bytes exactly and nothing was left to flush, so it is not an error.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return tl::unexpected<std::string>("header compression failed");
        out.append(reinterpret_cast<char*>(buf), sizeof buf - stream_.avail_out);
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    return out;
}

HeaderDecompressor::HeaderDecompressor() {
    if (inflateInit(&stream_) != Z_OK) return;
    ready_ = true;
}

HeaderDecompressor::~HeaderDecompressor() {
    if (ready_) inflateEnd(&stream_);
}

tl::expected<HeaderList, std::string> HeaderDecompressor::decompress(std::string_view compressed) {
    if (!ready_) return tl::unexpected<std::string>("header decompressor unavailable");
    std::string block;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream_.avail_in = static_cast<uInt>(compressed.size());
    unsigned char buf[4096];
    for (;;) {
        stream_.next_out = buf;
        stream_.avail_out = sizeof buf;
        int rc = inflate(&stream_, Z_SYNC_FLUSH);
        // The peer's first block asks for the preset dictionary. After it is set, the loop runs
        // inflate again over the same input.
        if (rc == Z_NEED_DICT) {
            auto dict = headerDictionary();
            if (inflateSetDictionary(&stream_, dict.data(), static_cast<uInt>(dict.size())) != Z_OK)
                return tl::unexpected<std::string>("header block names an unknown dictionary");
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return tl::unexpected<std::string>("header block does not inflate");
        block.append(reinterpret_cast<char*>(buf), sizeof buf - stream_.avail_out);
        // The limit is checked after each chunk, so at most MAX_BLOCK_SIZE plus one 4096-byte
        // chunk is held before the error.
        if (block.size() > MAX_BLOCK_SIZE) return tl::unexpected<std::string>("header block too large");
        // Done once every input byte is used and inflate had room to spare (nothing more pending).
        if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
        // Input is still left, yet inflate made no progress despite free room, so the data cannot
        // be inflated.
        if (rc == Z_BUF_ERROR && stream_.avail_out != 0)
            return tl::unexpected<std::string>("header block does not inflate");
    }
    return decodeHeaderBlock(block);
}

}  // namespace orvane::spdy

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "spdy/frames.hpp"

// Encoders of the SPDY frames that only the server sends (the client reads them but never writes them). The
// unit tests play the server with them, and the fuzz target checks the parser against them.
namespace orvane::testing {

tl::expected<std::string, std::string> encodeSynReply(const spdy::SynReplyFrame& f, spdy::HeaderCompressor& compressor);
tl::expected<std::string, std::string> encodeHeaders(const spdy::HeadersFrame& f, spdy::HeaderCompressor& compressor);
std::string encodeSettings(const spdy::SettingsFrame& f);
std::string encodeGoAway(const spdy::GoAwayFrame& f);
std::string encodeWindowUpdate(const spdy::WindowUpdateFrame& f);
// A whole DATA frame: its head and data.
std::string encodeData(uint32_t streamId, uint8_t flags, std::string_view data);

}  // namespace orvane::testing

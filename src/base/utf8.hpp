#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and sets len to its byte length, or
// returns -1 with len 1 for a byte that starts no valid sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid).
int32_t decodeUtf8(std::string_view text, size_t pos, size_t& len);

void appendUtf8(std::string& out, uint32_t codePoint);

// True when the whole of text is valid UTF-8 (as decodeUtf8 takes it).
bool isValidUtf8(std::string_view text);

}  // namespace orvane

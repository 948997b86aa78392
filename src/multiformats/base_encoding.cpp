/*
 * Converts bytes to and from text in base58btc, base36, base32 and base16. The two radix bases
 * share a schoolbook big-number conversion whose work grows with the square of the length, which
 * is why their decoders refuse texts over MAX_RADIX_TEXT_LENGTH. base32 and base16 decode bit by
 * bit in linear time. Decoders return the bytes as a std::string, or an error text that gives the
 * bad character's 0-based position where there is one.
 */
#include "multiformats/base_encoding.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace orvane {

namespace {

constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view BASE36_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view BASE32_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";

// Big-number conversion of bytes into digits of the alphabet's radix; leading zero bytes become the
// alphabet's zero digit one for one.
std::string encodeRadix(std::string_view bytes, std::string_view alphabet) {
    // The radix comes from the alphabet length: 58 for base58 and 36 for base36.
    const uint32_t radix = static_cast<uint32_t>(alphabet.size());
    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // Each input byte multiplies the whole number by 256 and adds the byte; the carry stays small,
    // far from the uint32 limit.
    std::vector<uint8_t> digits;  // little-endian digits
    digits.reserve(bytes.size() * 2);
    for (size_t i = zeros; i < bytes.size(); ++i) {
        uint32_t carry = static_cast<uint8_t>(bytes[i]);
        for (auto& d : digits) {
            carry += static_cast<uint32_t>(d) << 8;
            d = static_cast<uint8_t>(carry % radix);
            carry /= radix;
        }
        while (carry > 0) {
            digits.push_back(static_cast<uint8_t>(carry % radix));
            carry /= radix;
        }
    }
    // Example: the bytes 00 01 in base58 give '1' for the leading zero byte and then '2' for the
    // value 1, producing "12". Empty input gives "", and all-zero input gives only '1's.
    std::string out(zeros, alphabet[0]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

tl::expected<std::string, std::string> decodeRadix(std::string_view text, std::string_view alphabet, bool foldCase,
                                                   const char* name) {
    // The cap is checked before any work, so refusing an oversized text costs nothing.
    if (text.size() > MAX_RADIX_TEXT_LENGTH) {
        return tl::unexpected(fmt::format("{} text longer than {} characters", name, MAX_RADIX_TEXT_LENGTH));
    }
    const uint32_t radix = static_cast<uint32_t>(alphabet.size());
    size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
    // Leading zero-digit characters become zero bytes one for one, mirroring encodeRadix, so "12"
    // in base58 decodes to 00 01.
    std::vector<uint8_t> bytes;  // little-endian
    bytes.reserve(text.size());
    for (size_t i = zeros; i < text.size(); ++i) {
        char c = text[i];
        // Only base36 folds case; base58 treats upper and lower case as different digits.
        if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) {
            // i counts from the start of the whole text, including any leading zero digits.
            return tl::unexpected(fmt::format("invalid {} character at position {}", name, i));
        }
        uint32_t carry = static_cast<uint32_t>(pos);
        for (auto& b : bytes) {
            // Each digit multiplies the little-endian byte number by the radix and adds its own
            // value.
            carry += static_cast<uint32_t>(b) * radix;
            b = static_cast<uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
            carry >>= 8;
        }
    }
    std::string out(zeros, '\0');
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
    return out;
}

}  // namespace

std::string encodeBase58btc(std::string_view bytes) { return encodeRadix(bytes, BASE58_ALPHABET); }

tl::expected<std::string, std::string> decodeBase58btc(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty base58 text"));
    return decodeRadix(text, BASE58_ALPHABET, false, "base58");
}

std::string encodeBase36(std::string_view bytes) { return encodeRadix(bytes, BASE36_ALPHABET); }

tl::expected<std::string, std::string> decodeBase36(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty base36 text"));
    return decodeRadix(text, BASE36_ALPHABET, true, "base36");
}

tl::expected<std::string, std::string> decodeBase32(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 5 / 8);
    // The pending bits sit in the low end of buffer. Older bits shift out of the top, which does
    // no harm because only the low bits are read.
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto pos = BASE32_ALPHABET.find(c);
        if (pos == std::string_view::npos) {
            return tl::unexpected(fmt::format("invalid base32 character at position {}", i));
        }
        buffer = (buffer << 5) | static_cast<uint32_t>(pos);
        bits += 5;
        // Before this check at most 12 bits are pending, so emitting one byte per character is
        // enough and fewer than 8 bits remain afterwards.
        if (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    // Only 2, 4, 5 or 7 leftover characters are valid lengths, and their spare bits must be zero.
    const size_t rem = text.size() % 8;
    // Example: "my" is 10 bits, so it yields one byte 0x66 ("f") plus two spare bits that are
    // zero, and it passes. A single character leaves 5 bits and no byte, so the length check
    // refuses it. Empty text gives empty output.
    if (rem == 1 || rem == 3 || rem == 6) return tl::unexpected(std::string("invalid base32 length"));
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return tl::unexpected(std::string("invalid base32 padding bits"));
    }
    return out;
}

tl::expected<std::string, std::string> decodeBase16(std::string_view text) {
    // Refusing odd lengths first guarantees that text[i + 1] below always exists.
    if (text.size() % 2 != 0) return tl::unexpected(std::string("odd length hex text"));
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // The reported position is that of the pair's first character, even when the second
        // character is the bad one.
        if (hi < 0 || lo < 0) return tl::unexpected(fmt::format("invalid hex character at position {}", i));
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

}  // namespace orvane

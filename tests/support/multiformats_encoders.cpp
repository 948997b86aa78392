/*
 * Builds encodings that tests compare the readers against. encodeBase32 and encodeBase16 turn raw
 * bytes into text, encodeMultihash lays out code, length and digest, and cidText picks the text
 * form by CID version, using the library's encodeBase58btc and cidBytes.
 */
#include "support/multiformats_encoders.hpp"

#include <cstdint>

#include "multiformats/base_encoding.hpp"
#include "multiformats/varint.hpp"

namespace orvane::testing {

std::string encodeBase32(std::string_view bytes) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    // Five bits per character, rounded up: 1 byte gives 8 bits, so 2 characters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : bytes) {
        buffer = (buffer << 8) | static_cast<uint8_t>(ch);
        bits += 8;
        while (bits >= 5) {
            // Only the low `bits` bits of buffer are pending; older bits shifted out of the 32
            // bits were already written.
            out.push_back(ALPHABET[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // Left-over bits are padded with zeros on the right: byte 0xff gives index 31 ("7"), then 111
    // shifted to 11100, index 28 ("4"), so "74".
    if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string encodeBase16(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        out.push_back(HEX[static_cast<uint8_t>(ch) >> 4]);
        out.push_back(HEX[static_cast<uint8_t>(ch) & 15]);
    }
    return out;
}

std::string encodeMultihash(const Multihash& mh) {
    std::string out;
    appendUvarint(out, mh.code);
    appendUvarint(out, mh.digest.size());
    out += mh.digest;
    return out;
}

std::string cidText(const Cid& cid) {
    if (cid.version == 0) return encodeBase58btc(cid.multihash);
    return "b" + encodeBase32(cidBytes(cid));
}

}  // namespace orvane::testing

/*
 * Converts between bytes and standard base64, with '+' and '/' as the last two symbols and '=' as
 * padding. Decoding is strict: the length must be a multiple of four, padding may appear only in
 * the final group, and any other symbol, whitespace included, fails. Each error names the offset
 * of the byte that failed.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

namespace orvane {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for every byte outside the alphabet, '=' included, so the caller rejects it.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

tl::unexpected<std::string> badByte(size_t at) {
    return tl::unexpected(fmt::format("illegal base64 data at input byte {}", at));
}
}  // namespace

tl::expected<std::string, std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    size_t i = 0;
    while (i < text.size()) {
        // A trailing group shorter than four fails at its start: six symbols fail at offset 4.
        if (text.size() - i < 4) return badByte(i);
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' counts as padding only in the third or fourth place of the last group, and a
            // third-place '=' needs a fourth-place '=' too, else the error names offset i + 3.
            if (c == '=' && k >= 2 && i + 4 == text.size()) {
                if (k == 2 && text[i + 3] != '=') return badByte(i + 3);
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return badByte(i + k);
            v[k] = valueOf(c);
            if (v[k] < 0) return badByte(i + k);
        }
        // Four 6-bit values fill 24 bits, read back as three bytes from the top.
        unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        // Two padding symbols keep one byte and one padding symbol keeps two.
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
        i += 4;
    }
    return out;
}

std::string base64Encode(std::string_view data) {
    std::string out;
    // Every started group of three bytes makes four symbols: 4 bytes take 2 groups, so 8 symbols.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Casting through unsigned char stops bytes above 0x7f from sign-extending into the higher
        // bits.
        unsigned n = (unsigned(static_cast<unsigned char>(data[i])) << 16) |
                     (unsigned(static_cast<unsigned char>(data[i + 1])) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], ALPHABET[n & 63]};
    }
    size_t rest = data.size() - i;
    // One leftover byte gives two symbols plus "==", and two leftover bytes give three symbols
    // plus "=".
    if (rest == 1) {
        unsigned n = unsigned(static_cast<unsigned char>(data[i])) << 16;
        out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], '=', '='};
    } else if (rest == 2) {
        unsigned n = (unsigned(static_cast<unsigned char>(data[i])) << 16) |
                     (unsigned(static_cast<unsigned char>(data[i + 1])) << 8);
        out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], '='};
    }
    return out;
}

}  // namespace orvane

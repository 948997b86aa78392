/*
 * Writes and reads the big-endian 32-bit words that SPDY frame fields are built from.
 */
#pragma once
#include <cstdint>
#include <string>

namespace orvane::spdy {

// Big-endian 32-bit integers, as every SPDY field is sent.
inline void putU32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

inline uint32_t readU32(const char* p) {
    // Each byte passes through unsigned char first, so bytes above 0x7f do not sign-extend; bytes
    // 00 00 01 FF read as 511.
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace orvane::spdy

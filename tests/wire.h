// Bytes as the instrument sends them: sample packets and the two replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "quelta.h"

namespace testutil {

using Bytes = std::vector<uint8_t>;

inline uint8_t Checksum(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

// One sample packet of length L: time word, L - 8 further bytes counted only in
// the checksum, the 24-bit current magnitude and the checksum.
inline Bytes Packet(uint32_t L, uint32_t timeWord, uint32_t magnitude,
                    std::span<const uint8_t> middle = {}) {
    Bytes p(L, 0);
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(timeWord >> (8 * k));
    for (size_t k = 0; k < middle.size() && 4 + k < L - 4; ++k) p[4 + k] = middle[k];
    for (int k = 0; k < 3; ++k) p[L - 4 + k] = static_cast<uint8_t>(magnitude >> (8 * k));
    p[L - 1] = Checksum(std::span(p).first(L - 1));
    return p;
}

// The 8-byte packet that makes the decoder store `word` at time t.
inline Bytes PacketForWord(uint32_t t, int32_t word) {
    const uint32_t magnitude =
        word < 0 ? 0u - static_cast<uint32_t>(word) : static_cast<uint32_t>(word);
    return Packet(8, t | (word < 0 ? 1u << 29 : 0u), magnitude);
}

// An identity reply cut to `length` bytes; the bytes the library does not read
// hold a filler, so that a look at them shows.
inline Bytes IdentityReply(uint8_t d0, uint8_t d1, uint8_t d2, uint8_t kind, size_t length = 64) {
    Bytes r(std::max<size_t>(length, 59), 0x55);
    r[0] = CmdIdentify;
    r[8] = d0;
    r[9] = d1;
    r[10] = d2;
    r[58] = kind;
    r.resize(length);
    return r;
}

// A start reply echoing `type` with the initial current `word`, cut to `length` bytes.
inline Bytes StartReply(uint8_t type, int32_t word, size_t length = 6) {
    Bytes r(std::max<size_t>(length, 6), 0x66);
    r[0] = CmdStart;
    r[1] = type;
    for (int k = 0; k < 4; ++k)
        r[2 + k] = static_cast<uint8_t>(static_cast<uint32_t>(word) >> (8 * k));
    r.resize(length);
    return r;
}

}  // namespace testutil

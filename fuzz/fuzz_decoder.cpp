// Fuzz target for the sample stream decoder.
//
// Input: byte 0 chooses the run, the rest is the stream.
//   bit 0      packet layout: 0 the 8-byte one, 1 the 16-byte one
//   bit 1      conditioning on (all three filter switches and a loaded table)
//   bit 2      the table loaded when conditioning is on (type 0 or 1)
//   bit 3      a current position written by the host: (bits 4-7) modulo (L - 3),
//              0 to L - 4, instead of L - 4
//   bits 0-7   seed of the cuts that split the stream into reads of 1 to 2,048 bytes
//
// The stream is decoded read by read and compared with a reference decoder that
// scans the whole stream at once: the same samples (times always, current words
// when conditioning is off, since conditioning rewrites them), the same held-over
// bytes, the same time unwrapping, and the decoder's bounds on its own state.
// The resynchronisation (ScanPackets) over the whole stream finds the reference's
// packet starts, dropped bytes and tail.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "quelta.h"

using namespace quelta;

namespace {

constexpr int kH = 3;
constexpr double kSeed = 2.5;  // first value of stage 0's window

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

struct Reference {
    std::vector<Sample> samples;
    std::vector<uint32_t> starts;
    uint32_t dropped = 0;
    std::vector<uint8_t> tail;
    uint64_t timeOffset = 0;
    uint64_t lastRawTime = 0;
};

// The stream format read straight from its definition, over the whole stream.
Reference Decode(const uint8_t *s, size_t n, uint32_t L, uint32_t P) {
    Reference r;
    size_t i = 0;
    while (i + L <= n) {
        uint8_t sum = 0;
        for (size_t k = 0; k + 1 < L; ++k) sum = static_cast<uint8_t>(sum + s[i + k]);
        if (sum != s[i + L - 1]) {
            ++i;
            ++r.dropped;
            continue;
        }
        r.starts.push_back(static_cast<uint32_t>(i));
        const uint32_t w =
            s[i] | s[i + 1] << 8 | s[i + 2] << 16 | static_cast<uint32_t>(s[i + 3]) << 24;
        // The current is read from a copy of the packet whose checksum byte is 0.
        uint8_t packet[16];
        std::memcpy(packet, s + i, L);
        packet[L - 1] = 0;
        const uint8_t *c = packet + P;
        const uint32_t m = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
        const uint64_t t = w & 0x1FFFFFFF;
        // Negation modulo 2^32.
        int32_t word = static_cast<int32_t>((w >> 29 & 1) != 0 ? 0u - m : m);
        if (r.samples.size() % kRingSize == 0 && t == 0) word = InvCurSwitchToUA(kSeed);
        if (t + 60000000 < r.lastRawTime) r.timeOffset += 480000000;
        r.lastRawTime = t;
        r.samples.push_back({word, t + r.timeOffset});
        i += L;
    }
    r.tail.assign(s + i, s + n);
    return r;
}

struct Buffers {
    std::vector<Sample> ring = std::vector<Sample>(kRingSize);
    std::vector<uint8_t> carry = std::vector<uint8_t>(kCarrySize);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static Buffers &buffers = []() -> Buffers & {
        Init();
        static Buffers b;
        return b;
    }();
    const uint8_t control = data[0];
    const uint8_t *stream = data + 1;
    const size_t length = size - 1;
    const uint32_t L = (control & 1) != 0 ? 16 : 8;
    const bool conditioned = (control & 2) != 0;

    PacketDataLen = L;
    const uint32_t P = (control & 8) != 0 ? (control >> 4) % (L - 3) : L - 4;
    PacketDataPos = static_cast<int32_t>(P);
    DeviceRecord &d = QueltaDev[kH];
    d = DeviceRecord{};
    d.samples = buffers.ring.data();
    d.carryBuf = buffers.carry.data();
    d.stageCount = 6;
    d.filterStartThreshold = 4000000.0;
    d.kalmanReset = 1;
    d.state = StateStreaming;
    if (conditioned) Filter_Init(kH, (control >> 2) & 1);
    d.stages[0].values[0] = kSeed;
    FilterEnable = conditioned ? 1 : 0;
    FilterEgEnable = conditioned ? 1 : 0;
    DisChargeEnable = conditioned ? 1 : 0;
    CurDenoise = conditioned ? 3 : 0;

    // Reads of 1 to 2,048 bytes, mostly short, from a small xorshift generator.
    uint32_t x = 0x9E3779B9u ^ (static_cast<uint32_t>(control) * 0x01000193u);
    size_t at = 0;
    while (at < length) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        size_t n = (x & 3) == 0 ? 1 + (x >> 2) % kReadSize : 1 + (x >> 2) % (2 * L + 2);
        if (n > length - at) n = length - at;
        DataHandleEx(kH, stream + at, static_cast<int>(n));
        CHECK(d.carryLen >= 0 && d.carryLen < static_cast<int32_t>(L));
        CHECK(d.writePos >= 0 && d.writePos <= kRingSize);
        at += n;
    }

    const Reference ref = Decode(stream, length, L, P);
    std::vector<uint32_t> starts(length / L + 1);
    const PacketScan scan = ScanPackets(stream, static_cast<uint32_t>(length), L, starts.data());
    CHECK(scan.packets == ref.starts.size());
    CHECK(std::equal(ref.starts.begin(), ref.starts.end(), starts.begin()));
    CHECK(scan.dropped == ref.dropped);
    CHECK(scan.tail == length - ref.tail.size());
    const uint64_t count = ref.samples.size();
    CHECK(d.recvCount == count);
    CHECK(d.writePos == (count == 0 ? 0 : static_cast<int32_t>((count - 1) % kRingSize + 1)));
    CHECK(d.timeOffset == ref.timeOffset);
    CHECK(d.lastRawTime == ref.lastRawTime);
    CHECK(static_cast<size_t>(d.carryLen) == ref.tail.size());
    CHECK(std::equal(ref.tail.begin(), ref.tail.end(), d.carryBuf));
    const uint64_t first = count > static_cast<uint64_t>(kRingSize) ? count - kRingSize : 0;
    for (uint64_t k = first; k < count; ++k) {
        const Sample &got = d.samples[k % kRingSize];
        CHECK(got.time == ref.samples[k].time);
        if (!conditioned) CHECK(got.raw == ref.samples[k].raw);
    }
    d.samples = nullptr;
    d.carryBuf = nullptr;
    return 0;
}

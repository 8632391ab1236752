// Fuzz target for the dispatch of reads by the link state and the two reply
// handlers, on a slot that is not opened (the start reply's acknowledge is
// refused there and sends nothing).
//
// Input: byte 0 sets up the slot, the rest is read as one or two reads.
//   bits 0-2   link state, 0 to 7 (6 and 7 are not states of the machine)
//   bit 3      the slot's measurement type, 0 or 1
//   bit 4      a filter table loaded into the stages (else every window is 0)
//   bit 5      the 16-byte packet layout in force before the reads
//   bit 6      the last byte splits the rest before it into two reads, the first
//              of 1 + (that byte modulo the length) bytes; else the rest is one read
// Each read is at most 2,048 bytes and is handed over in a buffer of exactly its
// length. After each read the target checks what the handling of that state may
// and may not have changed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "quelta.h"

using namespace quelta;

namespace {

constexpr int kH = 4;
constexpr double kMark = -12345.0;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

struct Buffers {
    std::vector<Sample> ring = std::vector<Sample>(kRingSize);
    std::vector<uint8_t> carry = std::vector<uint8_t>(kCarrySize);
    char *version = static_cast<char *>(std::malloc(4));
};

// What a read may change, taken before it.
struct Before {
    uint8_t state;
    char version[4];
    int32_t kind;
    uint32_t L;
    int32_t P;
    uint64_t recvCount;
    uint32_t own;  // the slot's own layout, 0 before its identity reply
    FilterStage stages[6];
};

Before Take(const DeviceRecord &d) {
    Before b{};
    b.state = d.state;
    std::memcpy(b.version, d.fwVersion, 4);
    b.kind = TavikDevice;
    b.L = PacketDataLen;
    b.P = PacketDataPos;
    b.recvCount = d.recvCount;
    b.own = Runtime[kH].layout.load();
    std::copy(std::begin(d.stages), std::end(d.stages), b.stages);
    return b;
}

bool SameStage(const FilterStage &a, const FilterStage &b) {
    return a.window == b.window && a.pos == b.pos && a.fill == b.fill &&
           std::memcmp(a.values, b.values, sizeof a.values) == 0 && a.lower == b.lower &&
           a.maxJump == b.maxJump;
}

void CheckStagesUnchanged(const DeviceRecord &d, const Before &b) {
    for (int i = 0; i < 6; ++i) CHECK(SameStage(d.stages[i], b.stages[i]));
}

void CheckLayoutUnchanged(const Before &b) {
    CHECK(TavikDevice == b.kind);
    CHECK(PacketDataLen == b.L && PacketDataPos == b.P);
}

// The effects of an identity reply that was taken.
void CheckIdentity(const DeviceRecord &d, const Before &b, const uint8_t *buf, int count) {
    auto at = [&](int i) -> uint8_t { return i < count ? buf[i] : 0; };
    for (int k = 0; k < 3; ++k)
        CHECK(static_cast<uint8_t>(d.fwVersion[k]) == static_cast<uint8_t>(at(8 + k) + '0'));
    CHECK(d.fwVersion[3] == '\0');
    const uint32_t own = Runtime[kH].layout.load();
    if (count <= 58) {
        CHECK(TavikDevice == b.kind);
        CheckLayoutUnchanged(b);
        CHECK(own == b.own);
    } else if (at(58) == 0) {
        CHECK(TavikDevice == 0);
        CHECK(PacketDataLen == 16 && PacketDataPos == 12);
        CHECK(own == kLayout16);
    } else {
        CHECK(TavikDevice == at(58));
        CHECK(PacketDataLen == b.L && PacketDataPos == b.P);
        CHECK(own == kLayout8);
    }
}

// A read handled as a start reply in a state that waits for one.
void CheckStartReply(const DeviceRecord &d, const Before &b, uint8_t state, const uint8_t *buf,
                     int count) {
    const bool taken = count >= 2 && buf[0] == CmdStart && buf[1] == d.type;
    CHECK(d.state == (taken ? StateStreaming : state));
    if (!taken || count < 6) {
        CheckStagesUnchanged(d, b);
        return;
    }
    const double v = CurSwitchToUA(static_cast<int32_t>(ulByteToU32(buf, 2)));
    for (uint32_t i = 0; i < 6; ++i) {
        const FilterStage &st = d.stages[i];
        const FilterStage &was = b.stages[i];
        if (i >= d.stageCount) {
            CHECK(SameStage(st, was));
            continue;
        }
        CHECK(st.fill == 20 && st.pos == was.pos && st.window == was.window);
        for (int k = 0; k < 300; ++k) {
            const double want = k < st.window ? v : was.values[k];
            CHECK(std::memcmp(&st.values[k], &want, sizeof want) == 0);
        }
    }
}

void CheckRead(const DeviceRecord &d, const Before &b, const uint8_t *buf, int count) {
    const bool valid = b.state >= StateAwaitIdentity && b.state <= StateStopped;
    // A device that was started before it identified itself takes its identity
    // reply while starting, and a start reply one frame behind it.
    const bool lateIdentity = b.state == StateStarting && buf[0] == CmdIdentify && b.own == 0;
    if (b.state != StateStreaming) {
        CHECK(d.recvCount == b.recvCount);
        CHECK(d.carryLen == 0);
    }
    if (b.state != StateAwaitIdentity && !lateIdentity) {
        CHECK(std::memcmp(d.fwVersion, b.version, 4) == 0);
        CheckLayoutUnchanged(b);
    }
    if (!valid) {
        CHECK(d.state == b.state);
        CheckStagesUnchanged(d, b);
        return;
    }
    if (lateIdentity) {
        CheckIdentity(d, b, buf, count);
        if (count > 64)
            CheckStartReply(d, b, StateStarting, buf + 64, count - 64);
        else
            CHECK(d.state == StateStarting);
        return;
    }
    switch (b.state) {
        case StateAwaitIdentity:
            CheckStagesUnchanged(d, b);
            if (buf[0] != CmdIdentify) {
                CHECK(d.state == b.state);
                CHECK(std::memcmp(d.fwVersion, b.version, 4) == 0);
                CheckLayoutUnchanged(b);
                break;
            }
            CHECK(d.state == StateIdentified);
            CheckIdentity(d, b, buf, count);
            break;
        case StateIdentified:
        case StateStarting:
            CheckStartReply(d, b, b.state, buf, count);
            break;
        case StateStopped:
            // Stopped by the host: a read is dropped, whatever it begins with.
            CHECK(d.state == StateStopped);
            CheckStagesUnchanged(d, b);
            CheckLayoutUnchanged(b);
            break;
        case StateStreaming: {
            const uint32_t L = b.own != 0 ? b.own >> 8 : b.L;
            CHECK(d.state == StateStreaming);
            CHECK(d.carryLen >= 0 && d.carryLen < static_cast<int32_t>(L));
            CHECK(d.writePos >= 0 && d.writePos <= kRingSize);
            CHECK(d.recvCount - b.recvCount <= static_cast<uint64_t>(count + kCarrySize) / L);
            CheckStagesUnchanged(d, b);  // conditioning is off
            CheckLayoutUnchanged(b);
            break;
        }
        default:
            break;
    }
}

void Read(DeviceRecord &d, const uint8_t *bytes, size_t n) {
    // A buffer of exactly the read's length: a look past it is an overflow.
    std::vector<uint8_t> buf(bytes, bytes + n);
    const Before b = Take(d);
    {
        std::lock_guard<std::mutex> guard(Runtime[kH].lock);
        HandleRead(kH, buf.data(), static_cast<int>(n));
    }
    CheckRead(d, b, buf.data(), static_cast<int>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static Buffers &buffers = []() -> Buffers & {
        Init();
        static Buffers b;
        return b;
    }();
    const uint8_t control = data[0];
    const uint8_t *rest = data + 1;
    const bool split = (control & 0x40) != 0;
    const size_t length = size - (split ? 2 : 1);
    if (length == 0) return 0;

    PacketDataLen = (control & 0x20) != 0 ? 16 : 8;
    PacketDataPos = static_cast<int32_t>(PacketDataLen) - 4;
    TavikDevice = 3;
    Runtime[kH].layout.store(0);
    FilterEnable = 0;
    FilterEgEnable = 0;
    DisChargeEnable = 0;
    DeviceRecord &d = QueltaDev[kH];
    d = DeviceRecord{};
    d.samples = buffers.ring.data();
    d.carryBuf = buffers.carry.data();
    d.fwVersion = buffers.version;
    std::memset(d.fwVersion, 0, 4);
    d.stageCount = 6;
    d.filterStartThreshold = 4000000.0;
    d.kalmanReset = 1;
    d.type = (control >> 3) & 1;
    if ((control & 0x10) != 0) Filter_Init(kH, d.type);
    for (FilterStage &st : d.stages) std::fill(std::begin(st.values), std::end(st.values), kMark);
    d.state = control & 7;

    size_t first = std::min<size_t>(length, kReadSize);
    if (split) first = 1 + data[size - 1] % first;
    Read(d, rest, first);
    const size_t second = std::min<size_t>(length - first, kReadSize);
    if (second > 0) Read(d, rest + first, second);

    d.samples = nullptr;
    d.carryBuf = nullptr;
    d.fwVersion = nullptr;
    return 0;
}

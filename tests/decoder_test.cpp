// The sample stream decoder, driven on the ring and carry buffer of a slot that is
// not opened, with conditioning off so that every stored word is the decoded one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include "internal.h"
#include "quelta.h"
#include "wire.h"

using namespace quelta;

namespace {

using testutil::Bytes;
using testutil::Checksum;
using testutil::Packet;

constexpr int kH = 9;
constexpr uint32_t kSignBit = 1u << 29;
const Sample kGuard{0x5A5A5A5A, 0xDEADBEEFull};

bool ChecksumMatches(std::span<const uint8_t> window) {
    return Checksum(window.first(window.size() - 1)) == window.back();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stored ring entry, comparable and printable.
struct Stored {
    int32_t raw;
    uint64_t time;
    bool operator==(const Stored &) const = default;
};
[[maybe_unused]] void PrintTo(const Stored &s, std::ostream *os) {
    *os << "{raw " << s.raw << ", time " << s.time << "}";
}

// Everything a stream leaves behind in the slot.
struct Outcome {
    std::vector<Stored> samples;
    Bytes held;
    int32_t writePos;
    uint64_t recvCount;
    uint64_t timeOffset;
    uint64_t lastRawTime;
    bool operator==(const Outcome &) const = default;
};

class Decoder : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);  // FilterEnable and FilterEgEnable are 0 after Init
        UseLayout(8);
        QueltaDev[kH] = DeviceRecord{};
        // One entry past the ring catches a store beyond slot 1,000,000.
        ring_.assign(kRingSize + 1, Sample{});
        ring_[kRingSize] = kGuard;
        carry_.assign(kCarrySize, 0);
        d().samples = ring_.data();
        d().carryBuf = carry_.data();
        ResetStream();
    }
    void TearDown() override {
        d().samples = nullptr;
        d().carryBuf = nullptr;
        UseLayout(8);
    }

    static DeviceRecord &d() { return QueltaDev[kH]; }
    static void UseLayout(uint32_t L) {
        PacketDataLen = L;
        PacketDataPos = static_cast<int32_t>(L) - 4;
    }
    // The stream state as a reset leaves it.
    static void ResetStream() {
        d().writePos = 0;
        d().readPos = 0;
        d().recvCount = 0;
        d().readCount = 0;
        d().lastRawTime = 0;
        d().timeOffset = 0;
        d().carryLen = 0;
        d().stageCount = 6;
        d().state = StateStreaming;
    }

    static void Feed(std::span<const uint8_t> bytes) {
        DataHandleEx(kH, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Feeds the stream in reads of the given sizes; the last read takes the rest.
    static void FeedCuts(std::span<const uint8_t> bytes, const std::vector<size_t> &cuts) {
        size_t at = 0;
        for (size_t c : cuts) {
            if (at >= bytes.size()) break;
            const size_t n = std::min(c, bytes.size() - at);
            Feed(bytes.subspan(at, n));
            at += n;
        }
        if (at < bytes.size()) Feed(bytes.subspan(at));
    }
    // Feeds the stream in random reads of 1 to 2,048 bytes, mostly short ones.
    static void FeedRandomCuts(std::span<const uint8_t> bytes, std::mt19937 &rng) {
        size_t at = 0;
        while (at < bytes.size()) {
            const uint32_t r = rng();
            size_t n = r % 4 == 0 ? 1 + (r >> 2) % 2048 : 1 + (r >> 2) % 20;
            n = std::min(n, bytes.size() - at);
            Feed(bytes.subspan(at, n));
            at += n;
        }
    }

    Bytes Held() const {
        return Bytes(carry_.begin(), carry_.begin() + std::clamp(d().carryLen, 0, kCarrySize));
    }
    Stored At(int slot) const { return {ring_[slot].raw, ring_[slot].time}; }
    // Slots 0 to recvCount - 1, for streams shorter than one lap of the ring.
    Outcome Result() const {
        Outcome o{{}, Held(), d().writePos, d().recvCount, d().timeOffset, d().lastRawTime};
        for (uint64_t k = 0; k < d().recvCount && k < kRingSize; ++k)
            o.samples.push_back(At(static_cast<int>(k)));
        return o;
    }

    std::vector<Sample> ring_;
    Bytes carry_;
};

const Bytes kExample8 = {0x07, 0x00, 0x00, 0x20, 0xF4, 0x01, 0x80, 0x9C};
const Bytes kExample16 = {0x07, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0x02, 0x00, 0xF7};

TEST_F(Decoder, WorkedPacketsOfBothLayouts) {
    struct Case {
        uint32_t L;
        Bytes packet;
        Stored expected;
        double uA;
    };
    const Case cases[] = {
        {8, kExample8, {-8389108, 7}, -0.5},
        {16, kExample16, {750, 7}, 750.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.L);
        ResetStream();
        UseLayout(c.L);
        Feed(c.packet);
        EXPECT_EQ(d().recvCount, 1u);
        EXPECT_EQ(d().writePos, 1);
        EXPECT_EQ(d().carryLen, 0);
        EXPECT_EQ(At(0), c.expected);
        EXPECT_EQ(CurSwitchToUA(At(0).raw), c.uA);
    }
}

// The held-over bytes are always the stream's unexamined tail here, so after
// every read they must equal the last carryLen bytes fed so far.
TEST_F(Decoder, ReadsCutAnywhereHoldTheTailOver) {
    const Bytes second = Packet(8, 8, 0x000123);
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<size_t> cuts;
        std::vector<int> carryAfter;
        std::vector<uint64_t> countAfter;
    };
    const Case cases[] = {
        {"3+5", kExample8, {3, 5}, {3, 0}, {0, 1}},
        {"stray 0xFF first", Concat({{0xFF}, kExample8}), {9}, {0}, {1}},
        {"short read", {0x07, 0x00, 0x00, 0x20, 0xF4}, {5}, {5}, {0}},
        {"7/7/2", Concat({kExample8, second}), {7, 7, 2}, {7, 6, 0}, {0, 1, 2}},
        {"byte by byte",
         kExample8,
         {1, 1, 1, 1, 1, 1, 1, 1},
         {1, 2, 3, 4, 5, 6, 7, 0},
         {0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetStream();
        size_t at = 0;
        for (size_t k = 0; k < c.cuts.size(); ++k) {
            Feed(std::span(c.stream).subspan(at, c.cuts[k]));
            at += c.cuts[k];
            ASSERT_EQ(d().carryLen, c.carryAfter[k]) << "after read " << k;
            EXPECT_EQ(d().recvCount, c.countAfter[k]) << "after read " << k;
            EXPECT_EQ(d().writePos, static_cast<int32_t>(c.countAfter[k]));
            EXPECT_EQ(Held(), Bytes(c.stream.begin() + static_cast<long>(at - c.carryAfter[k]),
                                    c.stream.begin() + static_cast<long>(at)));
        }
    }
    // Fed byte by byte, the example packet decodes as it does in one piece.
    EXPECT_EQ(At(0), (Stored{-8389108, 7}));
}

TEST_F(Decoder, DamagedChecksumIsSteppedThroughToTheNextPacket) {
    Bytes damaged = Packet(8, 5, 0x000321);
    damaged[7] ^= 0x01;
    // Bytes of the damaged packet that start no false match with the good one.
    for (size_t q = 1; q < 8; ++q) {
        Bytes window(damaged.begin() + static_cast<long>(q), damaged.end());
        const Bytes good = Packet(8, 6, 0x000042);
        window.insert(window.end(), good.begin(), good.begin() + static_cast<long>(q));
        ASSERT_FALSE(ChecksumMatches(window)) << "fixture has a false match at " << q;
    }
    Feed(Concat({damaged, Packet(8, 6, 0x000042)}));
    EXPECT_EQ(d().recvCount, 1u);
    EXPECT_EQ(d().carryLen, 0);
    EXPECT_EQ(At(0), (Stored{0x42, 6}));
}

// The resynchronisation alone, over bytes as they are joined: where packets
// start, how many bytes were dropped and where the carried-over tail begins.
TEST(ScanPackets, FindsPacketsDropsStrayBytesAndLeavesTheTail) {
    Bytes damaged = Packet(8, 5, 0x000321);
    damaged[7] ^= 0x01;
    const Bytes good = Packet(8, 6, 0x000042);
    struct Case {
        const char *name;
        uint32_t L;
        Bytes bytes;
        std::vector<uint32_t> starts;
        uint32_t dropped;
        uint32_t tail;
    };
    const Case cases[] = {
        {"nothing", 8, {}, {}, 0, 0},
        {"one packet", 8, kExample8, {0}, 0, 8},
        {"fewer than L bytes are not examined", 8, {0xFF, 0xFF, 0xFF}, {}, 0, 0},
        {"a stray byte first", 8, Concat({{0xFF}, kExample8}), {1}, 1, 9},
        {"a packet cut short is the tail", 8, Concat({kExample8, {0x08, 0x00}}), {0}, 0, 8},
        {"damaged checksum stepped through", 8, Concat({damaged, good}), {8}, 8, 16},
        {"L zero bytes are a packet", 8, Bytes(8, 0), {0}, 0, 8},
        {"two in a row", 8, Concat({kExample8, good}), {0, 8}, 0, 16},
        {"16-byte layout", 16, Concat({{0x01, 0x02}, kExample16, {0x07}}), {2}, 2, 18},
        // Dropping stops L - 1 bytes before the end: the rest may yet begin a packet.
        {"garbage", 8, Bytes(20, 0xFF), {}, 13, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> starts(c.bytes.size() / c.L + 1, 0xFFFFFFFF);
        const PacketScan scan =
            ScanPackets(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.L, starts.data());
        starts.resize(scan.packets);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(scan.dropped, c.dropped);
        EXPECT_EQ(scan.tail, c.tail);
    }
}

// Time 0 in ring slot 0 takes the seed, the first value of stage 0's window.
TEST_F(Decoder, SeedRuleNeedsSlotZeroAndTimeZero) {
    struct Case {
        const char *name;
        int32_t writePosBefore;
        Bytes packet;
        double seed;
        int32_t word;
        int slot;
    };
    const Case cases[] = {
        {"zero packet", 0, Bytes(8, 0), 2.5, 8391108, 0},
        {"time 0 with a current of its own", 0, Packet(8, kSignBit, 0x000777), 2.5, 8391108, 0},
        {"negative seed", 0, Bytes(8, 0), -0.25, -8388858, 0},
        {"time 1", 0, Packet(8, 1, 0), 2.5, 0, 0},
        {"time 0 in slot 5", 5, Bytes(8, 0), 2.5, 0, 5},
        {"ring back at slot 0", kRingSize, Bytes(8, 0), 2.5, 8391108, 0},
        {"ring back at slot 0, time 1", kRingSize, Packet(8, 1, 0x000010), 2.5, 0x10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetStream();
        d().writePos = c.writePosBefore;
        d().stages[0].values[0] = c.seed;
        d().stages[0].values[1] = 99.0;  // only values[0] is the seed
        Feed(c.packet);
        ASSERT_EQ(d().recvCount, 1u);
        EXPECT_EQ(d().writePos, c.slot + 1);
        EXPECT_EQ(At(c.slot).raw, c.word);
    }
}

TEST_F(Decoder, TimeWrapsOnlyOnAStepBackOfMoreThanSixtyMillion) {
    struct Case {
        const char *name;
        std::vector<uint32_t> times;
        std::vector<uint64_t> stored;
        uint64_t offset;
    };
    const Case cases[] = {
        {"10 below the period, then 10", {479999990, 10}, {479999990, 480000010}, 480000000},
        {"exactly 60,000,000 back", {60000100, 100}, {60000100, 100}, 0},
        {"one more back", {60000101, 100}, {60000101, 480000100}, 480000000},
        {"small step back is stored as it comes", {1000, 10}, {1000, 10}, 0},
        {"forward jump", {5, 400000000}, {5, 400000000}, 0},
        {"largest 29-bit time, then 0", {536870911, 0}, {536870911, 480000000}, 480000000},
        {"wraps add up",
         {479999990, 10, 470000000, 20},
         {479999990, 480000010, 950000000, 960000020},
         960000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetStream();
        for (uint32_t t : c.times) Feed(Packet(8, t, 0x000001));
        ASSERT_EQ(d().recvCount, c.times.size());
        for (size_t k = 0; k < c.stored.size(); ++k)
            EXPECT_EQ(At(static_cast<int>(k)).time, c.stored[k]) << "sample " << k;
        EXPECT_EQ(d().timeOffset, c.offset);
        EXPECT_EQ(d().lastRawTime, c.times.back());
    }
}

TEST_F(Decoder, RingWrapsBeforeTheWriteNeverAfterTheIncrement) {
    struct Case {
        int packets;
        std::vector<int> slots;
        int32_t writePos;
    };
    const Case cases[] = {{1, {kRingSize - 1}, kRingSize}, {2, {kRingSize - 1, 0}, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.packets);
        ResetStream();
        ring_[0] = Sample{};
        d().writePos = kRingSize - 1;
        d().recvCount = kRingSize - 1;
        d().lastRawTime = 100;
        Bytes stream;
        for (int k = 0; k < c.packets; ++k) {
            const Bytes p = Packet(8, 101 + static_cast<uint32_t>(k), 0x000050 + k);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        Feed(stream);
        EXPECT_EQ(d().writePos, c.writePos);
        EXPECT_EQ(d().recvCount, static_cast<uint64_t>(kRingSize - 1 + c.packets));
        for (size_t k = 0; k < c.slots.size(); ++k)
            EXPECT_EQ(At(c.slots[k]), (Stored{0x50 + static_cast<int32_t>(k), 101 + k}));
        EXPECT_EQ(ring_[kRingSize].raw, kGuard.raw);
        EXPECT_EQ(ring_[kRingSize].time, kGuard.time);
    }
}

TEST_F(Decoder, TopTwoTimeBitsChangeNothing) {
    for (uint32_t sign : {0u, kSignBit}) {
        ResetStream();
        Feed(Packet(8, 77 | sign, 0x8001F4));
        const Stored plain = At(0);
        for (uint32_t top : {0x40000000u, 0x80000000u, 0xC0000000u}) {
            SCOPED_TRACE(top | sign);
            ResetStream();
            Feed(Packet(8, 77 | sign | top, 0x8001F4));
            ASSERT_EQ(d().recvCount, 1u);
            EXPECT_EQ(At(0), plain);
            EXPECT_EQ(d().lastRawTime, 77u);
        }
    }
}

TEST_F(Decoder, SignBitNegatesTheMagnitude) {
    struct Case {
        bool negative;
        uint32_t magnitude;
        int32_t word;
    };
    const Case cases[] = {
        {true, 0x000000, 0},        {true, 0x800000, -8388608},  {false, 0x800000, 8388608},
        {true, 0x7FFFFF, -8388607}, {true, 0xFFFFFF, -16777215}, {false, 0xFFFFFF, 16777215},
        {false, 0x000000, 0},       {true, 0x0003E8, -1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        ResetStream();
        Feed(Packet(8, 3 | (c.negative ? kSignBit : 0), c.magnitude));
        ASSERT_EQ(d().recvCount, 1u);
        EXPECT_EQ(At(0).raw, c.word);
    }
    // Sign with the thousandths flag and value 0 reads as negative zero.
    EXPECT_TRUE(std::signbit(CurSwitchToUA(-8388608)));
    EXPECT_EQ(CurSwitchToUA(-8388608), 0.0);
}

// A host may write the current position; one that reads a field with the top
// bit set must still negate modulo 2^32 (0x80000000 negates to itself), with no
// signed overflow.
TEST_F(Decoder, NegationOfAHostPositionedFieldWrapsAround) {
    PacketDataLen = 16;
    PacketDataPos = 9;
    const Bytes packet = {0x11, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3E, 0x80, 0x6F};
    ASSERT_TRUE(ChecksumMatches(packet));
    Feed(packet);
    ASSERT_EQ(d().recvCount, 1u);
    EXPECT_EQ(At(0), (Stored{INT32_MIN, 17}));
}

TEST_F(Decoder, SixteenByteLayoutCountsBytesFourToElevenOnlyInTheChecksum) {
    UseLayout(16);
    std::mt19937 rng(16);
    Bytes stream;
    std::vector<Stored> expected;
    for (uint32_t k = 0; k < 50; ++k) {
        std::array<uint8_t, 8> middle;
        for (uint8_t &b : middle) b = static_cast<uint8_t>(rng());
        const uint32_t mag = rng() & 0xFFFFFF;
        const Bytes p = Packet(16, 10 + k, mag, middle);
        stream.insert(stream.end(), p.begin(), p.end());
        expected.push_back({static_cast<int32_t>(mag), 10 + k});
    }
    FeedRandomCuts(stream, rng);
    EXPECT_EQ(Result().samples, expected);
    EXPECT_EQ(d().carryLen, 0);

    // A checksum taken without bytes 4 to 11 does not match.
    ResetStream();
    Bytes p = Packet(16, 5, 0x000100);
    p[6] = 0x11;
    Feed(p);
    EXPECT_EQ(d().recvCount, 0u);
    EXPECT_EQ(d().carryLen, 15);
}

// Builds a stream of up to maxBytes: good packets, damaged ones, garbage, runs of
// zero bytes (each L of them a valid packet) and false matches that overlap a
// real packet.
Bytes RandomStream(uint32_t L, std::mt19937 &rng, size_t maxBytes) {
    Bytes s;
    while (s.size() < maxBytes) {
        const uint32_t kind = rng() % 10;
        Bytes part;
        if (kind < 5) {
            part = Packet(L, rng(), rng() & 0xFFFFFF);
            for (size_t k = 4; k < L - 4; ++k) part[k] = static_cast<uint8_t>(rng());
            part[L - 1] = Checksum(std::span(part).first(L - 1));
        } else if (kind == 5) {
            part = Packet(L, rng(), rng() & 0xFFFFFF);
            part[rng() % L] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else if (kind == 6) {
            part.resize(1 + rng() % (2 * L));
            for (uint8_t &b : part) b = static_cast<uint8_t>(rng());
        } else if (kind == 7) {
            part.assign(1 + rng() % (3 * L), 0);
        } else if (kind == 8) {
            // k garbage bytes then a packet, with the window that starts at the
            // garbage made to match as well.
            const uint32_t k = 1 + rng() % (L - 1);
            part.resize(k);
            for (uint8_t &b : part) b = static_cast<uint8_t>(rng());
            const Bytes p = Packet(L, rng(), rng() & 0xFFFFFF);
            part.insert(part.end(), p.begin(), p.end());
            part[0] = 0;
            part[0] = static_cast<uint8_t>(part[L - 1] - Checksum(std::span(part).first(L - 1)));
        } else {
            part = Packet(L, rng() % 3, rng() & 0xFFFFFF);  // times near 0: seeds and wraps
        }
        s.insert(s.end(), part.begin(), part.end());
    }
    s.resize(maxBytes);
    return s;
}

TEST_F(Decoder, SamplesAndHeldBytesDoNotDependOnHowTheStreamIsCut) {
    for (uint32_t L : {8u, 16u}) {
        UseLayout(L);
        std::mt19937 rng(L);
        d().stages[0].values[0] = 1.5;  // the seed for packets stamped 0 in slot 0
        for (int stream = 0; stream < 300; ++stream) {
            SCOPED_TRACE(testing::Message() << "L " << L << " stream " << stream);
            const Bytes s = RandomStream(L, rng, 1 + rng() % 2048);
            ResetStream();
            Feed(s);
            const Outcome whole = Result();
            for (int cutting = 0; cutting < 3; ++cutting) {
                ResetStream();
                FeedRandomCuts(s, rng);
                ASSERT_EQ(Result(), whole) << "cutting " << cutting;
            }
        }
    }
}

// Damage at one place of a good stream costs at most the packet it touches:
// every other packet is recovered, in order, as long as no window that the scan
// visits while it resynchronises happens to match (the only loss the format
// cannot avoid). A truncated stream keeps every whole packet and holds the rest.
TEST_F(Decoder, DamageAtOnePlaceLosesOnlyThePacketItTouches) {
    enum Kind { kFlip, kDrop, kInsert, kTruncate };
    for (uint32_t L : {8u, 16u}) {
        UseLayout(L);
        std::mt19937 rng(100 + L);
        constexpr size_t kPackets = 20;
        Bytes good;
        std::vector<Stored> packets;
        uint32_t t = 1000;
        for (size_t k = 0; k < kPackets; ++k) {
            t += 1 + rng() % 50;
            const uint32_t sign = rng() % 2 ? kSignBit : 0;
            const uint32_t mag = rng() & 0xFFFFFF;
            Bytes p = Packet(L, t | sign | (rng() & 0xC0000000u), mag);
            for (size_t b = 4; b < L - 4; ++b) p[b] = static_cast<uint8_t>(rng());
            p[L - 1] = Checksum(std::span(p).first(L - 1));
            good.insert(good.end(), p.begin(), p.end());
            packets.push_back({sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag), t});
        }
        int checked = 0, falseMatches = 0;
        for (Kind kind : {kFlip, kDrop, kInsert, kTruncate}) {
            for (size_t at = 0; at < good.size(); ++at) {
                if (kind == kTruncate && at == 0) continue;
                SCOPED_TRACE(testing::Message() << "L " << L << " kind " << kind << " at " << at);
                Bytes s = good;
                const size_t j = at / L;  // packet that holds the damaged byte
                bool touched = true;
                size_t regionEnd = j * L + L;  // where the next packet starts in s
                switch (kind) {
                    case kFlip:
                        s[at] ^= static_cast<uint8_t>(1 + rng() % 255);
                        break;
                    case kDrop:
                        s.erase(s.begin() + static_cast<long>(at));
                        regionEnd -= 1;
                        break;
                    case kInsert:
                        s.insert(s.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
                        touched = at % L != 0;
                        regionEnd = touched ? regionEnd + 1 : at + 1;
                        break;
                    case kTruncate:
                        s.resize(at);
                        break;
                }
                std::vector<Stored> expected;
                for (size_t k = 0; k < kPackets; ++k) {
                    if (kind == kTruncate ? (k + 1) * L <= at : !(touched && k == j))
                        expected.push_back(packets[k]);
                }
                if (kind != kTruncate) {
                    bool falseMatch = false;
                    const size_t regionStart = kind == kInsert && !touched ? at : j * L;
                    for (size_t q = regionStart; q < regionEnd && q + L <= s.size(); ++q)
                        falseMatch = falseMatch || ChecksumMatches(std::span(s).subspan(q, L));
                    if (falseMatch) {
                        ++falseMatches;
                        continue;
                    }
                }
                ResetStream();
                FeedRandomCuts(s, rng);
                ++checked;
                ASSERT_EQ(Result().samples, expected);
                ASSERT_LT(d().carryLen, static_cast<int32_t>(L));
                if (kind == kTruncate) {
                    EXPECT_EQ(Held(), Bytes(good.begin() + static_cast<long>(at - at % L),
                                            good.begin() + static_cast<long>(at)));
                }
            }
        }
        // The exclusions are the rare case, not the rule.
        EXPECT_LT(falseMatches * 10, checked);
    }
}

}  // namespace

// Reply handling and the link state machine, through the dispatch of one read on
// a slot that is not opened: the start reply's acknowledge is refused there, so
// these tests look at the state, the version text, the layout and the seeding.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "quelta.h"
#include "wire.h"

using namespace quelta;

namespace {

using testutil::Bytes;
using testutil::IdentityReply;
using testutil::StartReply;

constexpr int kH = 7;
constexpr double kUntouched = -77.0;

class Reply : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);
        UseLayout(8);
        TavikDevice = 3;
        QueltaDev[kH] = DeviceRecord{};
        ring_.assign(kRingSize, Sample{});
        carry_.assign(kCarrySize, 0);
        version_.fill(0);
        d().samples = ring_.data();
        d().carryBuf = carry_.data();
        d().fwVersion = version_.data();
        d().stageCount = 6;
        d().state = StateAwaitIdentity;
        d().type = 1;
    }
    void TearDown() override {
        d().samples = nullptr;
        d().carryBuf = nullptr;
        d().fwVersion = nullptr;
        UseLayout(8);
        TavikDevice = 3;
    }

    static DeviceRecord &d() { return QueltaDev[kH]; }
    static void UseLayout(uint32_t L) {
        PacketDataLen = L;
        PacketDataPos = static_cast<int32_t>(L) - 4;
    }
    // One read, handed over in a buffer of exactly its size, so that a look at a
    // byte the read did not deliver is an out-of-bounds read under the sanitizers.
    static void Read(const Bytes &bytes) { Read(bytes, bytes.size()); }
    // The first count bytes of a buffer that holds more, as the read buffer holds
    // what an earlier read left in it.
    static void Read(const Bytes &bytes, size_t count) {
        std::lock_guard<std::mutex> guard(Runtime[kH].lock);
        HandleRead(kH, bytes.data(), static_cast<int>(count));
    }
    // The version text as the host reads it, up to its NUL.
    std::string Version() const { return std::string(version_.data()); }
    // The three characters written, whatever they are.
    std::string Characters() const { return std::string(version_.data(), 3); }

    // Loads table B into the stages (windows 100, 100, 100, 100, 20, 100) and marks
    // every value, so that the seeding shows exactly what it wrote.
    void LoadMarkedStages() {
        Filter_Init(kH, 1);
        for (FilterStage &st : d().stages) {
            std::fill(std::begin(st.values), std::end(st.values), kUntouched);
            st.pos = 3;
            st.fill = 1;
        }
    }
    // Whether stage i holds v in its first `window` values and is otherwise as
    // LoadMarkedStages left it.
    ::testing::AssertionResult Seeded(int i, double v) const {
        const FilterStage &st = d().stages[i];
        for (int k = 0; k < 300; ++k) {
            const double want = k < st.window ? v : kUntouched;
            if (st.values[k] != want)
                return ::testing::AssertionFailure()
                       << "stage " << i << " values[" << k << "] = " << st.values[k];
        }
        if (st.fill != 20)
            return ::testing::AssertionFailure() << "stage " << i << " fill " << st.fill;
        if (st.pos != 3) return ::testing::AssertionFailure() << "stage " << i << " pos " << st.pos;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Untouched(int i) const {
        const FilterStage &st = d().stages[i];
        for (double v : st.values) {
            if (v != kUntouched)
                return ::testing::AssertionFailure() << "stage " << i << " value " << v;
        }
        if (st.fill != 1 || st.pos != 3)
            return ::testing::AssertionFailure() << "stage " << i << " fill " << st.fill;
        return ::testing::AssertionSuccess();
    }

    std::vector<Sample> ring_;
    Bytes carry_;
    alignas(4) std::array<char, 4> version_;  // written as one 4-byte value
};

TEST_F(Reply, IdentityReplySetsVersionKindAndLayout) {
    struct Case {
        const char *name;
        Bytes reply;
        uint32_t layoutBefore;
        std::string text;
        int32_t kind;
        uint32_t layoutAfter;
    };
    const Case cases[] = {
        {"kind 0", IdentityReply(1, 0, 3, 0), 8, "103", 0, 16},
        {"kind 3", IdentityReply(1, 0, 3, 3), 8, "103", 3, 8},
        {"kind 3 after kind 0", IdentityReply(2, 4, 9, 3), 16, "249", 3, 16},
        {"kind 255", IdentityReply(0, 0, 1, 255), 8, "001", 255, 8},
        {"digit bytes are not range checked", IdentityReply(10, 0x4F, 0xD0, 1), 8,
         std::string(":\x7F\0", 3), 1, 8},
        {"bytes after 58", IdentityReply(1, 0, 3, 3, 2048), 8, "103", 3, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d().state = StateAwaitIdentity;
        UseLayout(c.layoutBefore);
        version_.fill(0);
        Read(c.reply);
        EXPECT_EQ(d().state, StateIdentified);
        EXPECT_EQ(Characters(), c.text);
        EXPECT_EQ(version_[3], '\0');
        EXPECT_EQ(TavikDevice, c.kind);
        EXPECT_EQ(PacketDataLen, c.layoutAfter);
        EXPECT_EQ(PacketDataPos, static_cast<int32_t>(c.layoutAfter) - 4);
    }
}

// Digits that a short read did not deliver count as 0; a kind byte it did not
// deliver leaves the kind and every device's packet layout as they were.
TEST_F(Reply, ShortIdentityReplyReadsUndeliveredDigitsAsZeroAndKeepsTheLayout) {
    struct Case {
        size_t length;
        std::string text;
        int32_t kind;
        uint32_t layout;
    };
    const Case cases[] = {{1, "000", 3, 8},
                          {9, "100", 3, 8},
                          {11, "103", 3, 8},
                          {58, "103", 3, 8},
                          {59, "103", 0, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        d().state = StateAwaitIdentity;
        UseLayout(8);
        TavikDevice = 3;
        Read(IdentityReply(1, 0, 3, 0, c.length));
        EXPECT_EQ(d().state, StateIdentified);
        EXPECT_EQ(Version(), c.text);
        EXPECT_EQ(TavikDevice, c.kind);
        EXPECT_EQ(PacketDataLen, c.layout);
        EXPECT_EQ(PacketDataPos, static_cast<int32_t>(c.layout) - 4);
    }
}

TEST_F(Reply, OnlyAFirstIdentityReplyIsTaken) {
    Read({0x03, 0x02});  // not an identity reply
    EXPECT_EQ(d().state, StateAwaitIdentity);
    EXPECT_EQ(Version(), "");
    Read(IdentityReply(1, 0, 3, 3));
    ASSERT_EQ(d().state, StateIdentified);
    Read(IdentityReply(4, 5, 6, 0));
    EXPECT_EQ(d().state, StateIdentified);
    EXPECT_EQ(Version(), "103");
    EXPECT_EQ(TavikDevice, 3);
    EXPECT_EQ(PacketDataLen, 8u);
}

TEST_F(Reply, StartReplySeedsTheFirstWindowValuesOfTheStagesInUse) {
    const int32_t word = -8388858;  // -0.25 uA
    struct Case {
        size_t length;
        uint32_t stageCount;
        bool seeds;
    };
    const Case cases[] = {{2, 6, false}, {5, 6, false}, {6, 6, true},
                          {7, 6, true},  {64, 4, true}, {2048, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.stageCount << " stages");
        LoadMarkedStages();
        d().stageCount = c.stageCount;
        d().state = StateStarting;
        Read(StartReply(1, word, c.length));
        EXPECT_EQ(d().state, StateStreaming);
        EXPECT_EQ(d().recvCount, 0u);
        for (int i = 0; i < 6; ++i) {
            if (c.seeds && static_cast<uint32_t>(i) < c.stageCount)
                EXPECT_TRUE(Seeded(i, -0.25));
            else
                EXPECT_TRUE(Untouched(i));
        }
    }
}

TEST_F(Reply, StartReplyBeforeAnyTableSetsOnlyTheFill) {
    for (FilterStage &st : d().stages) {
        std::fill(std::begin(st.values), std::end(st.values), kUntouched);
        st.pos = 3;
    }
    d().state = StateIdentified;
    Read(StartReply(1, 250, 6));
    EXPECT_EQ(d().state, StateStreaming);
    for (const FilterStage &st : d().stages) {
        EXPECT_EQ(st.fill, 20u);
        EXPECT_EQ(st.pos, 3u);
        for (double v : st.values) ASSERT_EQ(v, kUntouched);
    }
}

// Identified, Starting and Stopped all wait for a start reply with the slot's type.
TEST_F(Reply, StatesThatWaitForAStartReply) {
    struct Reads {
        const char *name;
        Bytes buffer;
        size_t count;
        bool taken;
    };
    const Reads reads[] = {
        {"matching type", StartReply(1, 0x8003E8, 6), 6, true},
        {"code and type only", {0x03, 0x01}, 2, true},
        {"other type", StartReply(0, 0x8003E8, 6), 6, false},
        {"lone code byte", {0x03}, 1, false},
        {"lone code byte before a stale type byte", StartReply(1, 0x8003E8, 6), 1, false},
        {"identity reply", IdentityReply(1, 0, 3, 0), 64, false},
        {"sample packet", testutil::Packet(8, 5, 0x000100), 8, false},
    };
    for (uint8_t state : {StateIdentified, StateStarting, StateStopped}) {
        for (const Reads &r : reads) {
            // A device that starts before it identified itself takes its identity
            // reply while starting (see IdentityReplyBehindAnEarlyStart).
            if (state == StateStarting && r.buffer[0] == CmdIdentify) continue;
            SCOPED_TRACE(testing::Message() << "state " << int(state) << ", " << r.name);
            LoadMarkedStages();
            d().state = state;
            UseLayout(8);
            Read(r.buffer, r.count);
            // After a stop nothing starts the stream again but StartSample.
            const bool taken = r.taken && state != StateStopped;
            EXPECT_EQ(d().state, taken ? uint8_t{StateStreaming} : state);
            EXPECT_EQ(d().recvCount, 0u);
            EXPECT_EQ(d().carryLen, 0);
            EXPECT_EQ(PacketDataLen, 8u);
            if (taken && r.count >= 6)
                EXPECT_TRUE(Seeded(0, 1.0));
            else
                EXPECT_TRUE(Untouched(0));
        }
    }
}

TEST_F(Reply, StreamingHandsEveryReadToTheDecoder) {
    LoadMarkedStages();
    d().state = StateStreaming;
    // A read that begins like a start reply of the slot's type and is a packet too.
    const Bytes packet = testutil::Packet(8, 0x00000103, 0x000200);
    ASSERT_EQ(packet[0], CmdStart);
    ASSERT_EQ(packet[1], d().type);
    Read(packet);
    EXPECT_EQ(d().state, StateStreaming);
    ASSERT_EQ(d().recvCount, 1u);
    EXPECT_EQ(ring_[0].time, 0x103u);
    EXPECT_EQ(ring_[0].raw, 0x200);
    EXPECT_TRUE(Untouched(0));

    // A start reply that is no packet is held over like any other stream bytes.
    Read(StartReply(1, 0x8003E8, 6));
    EXPECT_EQ(d().state, StateStreaming);
    EXPECT_EQ(d().recvCount, 1u);
    EXPECT_EQ(d().carryLen, 6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Untouched(i));
}

TEST_F(Reply, IdleAndUnknownStatesDropEverything) {
    const Bytes reads[] = {IdentityReply(1, 0, 3, 0), StartReply(1, 0x8003E8, 6),
                           testutil::Packet(8, 5, 0x000100), StartReply(1, 0, 2)};
    for (uint8_t state : {uint8_t{StateIdle}, uint8_t{6}, uint8_t{7}, uint8_t{255}}) {
        SCOPED_TRACE(int(state));
        LoadMarkedStages();
        d().state = state;
        for (const Bytes &r : reads) Read(r);
        EXPECT_EQ(d().state, state);
        EXPECT_EQ(Version(), "");
        EXPECT_EQ(TavikDevice, 3);
        EXPECT_EQ(PacketDataLen, 8u);
        EXPECT_EQ(d().recvCount, 0u);
        EXPECT_EQ(d().carryLen, 0);
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(Untouched(i));
    }
}

TEST_F(Reply, EmptyReadChangesNothing) {
    const Bytes reply = IdentityReply(1, 0, 3, 0);
    for (uint8_t state : {StateAwaitIdentity, StateStarting, StateStreaming}) {
        d().state = state;
        HandleRead(kH, reply.data(), 0);
        EXPECT_EQ(d().state, state);
    }
    EXPECT_EQ(Version(), "");
    EXPECT_EQ(PacketDataLen, 8u);
    EXPECT_EQ(d().carryLen, 0);
}

}  // namespace

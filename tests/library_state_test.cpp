// The library's storage as loaded and what Init puts into it. Every test runs in
// a process of its own (gtest_discover_tests), so "at load" means untouched.
#include <gtest/gtest.h>

#include <cstring>

#include "quelta.h"

namespace {

struct Row {
    uint16_t window;
    double lower;
    double maxJump;
};

// Row's array reference fixes its length at compile time, but the stage pointer carries none, so
// the caller must pass at least six stages. EXPECT rather than ASSERT lets one run report every
// stage that differs, with SCOPED_TRACE giving its index.
void ExpectTable(const FilterStage *table, const Row (&rows)[6]) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].window, rows[i].window);
        EXPECT_EQ(table[i].lower, rows[i].lower);
        EXPECT_EQ(table[i].maxJump, rows[i].maxJump);
        EXPECT_EQ(table[i].pos, 0u);
        EXPECT_EQ(table[i].fill, 0u);
        // Only the first of the stage's 300 values is looked at; pos and fill at 0 are what show
        // the stage holds no samples.
        EXPECT_EQ(table[i].values[0], 0.0);
    }
}

// Stages run from the highest lower bound to the lowest, and the order matters because rows are
// matched by index.
constexpr Row kTableA[6] = {{100, 400000, 10000}, {100, 20000, 1000}, {100, 1000, 1000},
                            {100, 200, 100},      {200, 10, 50},      {100, -3000, 300}};
constexpr Row kTableB[6] = {{100, 50000, 10000}, {100, 5000, 1000}, {100, 1000, 500},
                            {100, 500, 100},     {20, 300, 100},    {100, -3000, 300}};

// Init must not be called here: the stage counts and thresholds are already set at load, while the
// stages themselves are still zero.
TEST(LibraryState, ValuesAtLoad) {
    EXPECT_EQ(SerialIndex, 1);
    EXPECT_EQ(TavikDevice, 3);
    EXPECT_EQ(PacketDataLen, 8u);
    EXPECT_EQ(PacketDataPos, 4);
    EXPECT_EQ(PacketDataLenCommon, 16u);
    EXPECT_EQ(SampleModePriority, 2);
    EXPECT_EQ(A_FilterArryNum, 6u);
    EXPECT_EQ(B_FilterArryNum, 6u);
    EXPECT_EQ(A_FilterStartThreshold, 4000000u);
    EXPECT_EQ(B_FilterStartThreshold, 500000u);
    EXPECT_EQ(FilterEnable, 0);
    EXPECT_EQ(FilterEgEnable, 0);
    EXPECT_EQ(DisChargeEnable, 0);
    EXPECT_EQ(CurDenoise, 0u);
    EXPECT_EQ(DisDiff, 10.0);
    EXPECT_STREQ(LibVer, "");
    // The FilterStage comparisons read from this buffer too, so DeviceRecord must be no smaller
    // than a FilterStage.
    static const unsigned char zeros[sizeof(DeviceRecord)] = {};
    // Static storage starts as zero bytes, padding included: the bytes are what is meant.
    // NOLINTBEGIN(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&A_FilterArry, zeros, sizeof(FilterStage)), 0);
    EXPECT_EQ(std::memcmp(&B_FilterArry[5], zeros, sizeof(FilterStage)), 0);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(std::memcmp(&QueltaDev[i], zeros, sizeof(DeviceRecord)), 0) << i;
    }
    // NOLINTEND(bugprone-suspicious-memory-comparison)
    for (unsigned char b : SendBuf) EXPECT_EQ(b, 0);
}

TEST(LibraryState, InitLoadsDefaults) {
    const char *before = GetLibVersion();
    EXPECT_STREQ(before, "");
    EXPECT_EQ(Init(), 0);
    // This compares addresses, not text: a pointer taken before Init stays good and then reads
    // "1031".
    EXPECT_EQ(GetLibVersion(), before);
    EXPECT_STREQ(GetLibVersion(), "1031");
    EXPECT_EQ(FilterEnable, 0);
    EXPECT_EQ(FilterEgEnable, 0);
    EXPECT_EQ(DisChargeEnable, 1);
    ExpectTable(A_FilterArry, kTableA);
    ExpectTable(B_FilterArry, kTableB);
}

TEST(LibraryState, SecondInitRestoresOnlyWhatInitOwns) {
    Init();
    // Each value written from here on differs from what Init loads, so a field that Init missed
    // would show: stage 2 goes from 100 and 1000 to 7 and 1.5.
    A_FilterArry[2].window = 7;
    A_FilterArry[2].maxJump = 1.5;
    A_FilterArryNum = 3;
    B_FilterStartThreshold = 9;
    FilterEnable = 1;
    DisChargeEnable = 0;
    EXPECT_EQ(SetNoiseRestrain(2), 0);
    // Set after SetNoiseRestrain, so the 4 expected below holds whatever that call leaves here.
    CurDenoise = 4;
    DisDiff = 2.5;
    SampleModePriority = 1;
    TavikDevice = 0;
    PacketDataLen = 16;
    SendBuf[5] = 0x33;

    EXPECT_EQ(Init(), 0);
    ExpectTable(A_FilterArry, kTableA);
    EXPECT_EQ(A_FilterArryNum, 6u);
    EXPECT_EQ(B_FilterStartThreshold, 500000u);
    EXPECT_EQ(FilterEnable, 0);
    EXPECT_EQ(FilterEgEnable, 0);
    EXPECT_EQ(DisChargeEnable, 1);
    // From here the test's own values must survive, for example 4 and not the 0 found at load.
    EXPECT_EQ(CurDenoise, 4u);
    EXPECT_EQ(DisDiff, 2.5);
    EXPECT_EQ(SampleModePriority, 1);
    EXPECT_EQ(TavikDevice, 0);
    EXPECT_EQ(PacketDataLen, 16u);
    EXPECT_EQ(SendBuf[5], 0x33);
    EXPECT_EQ(SerialIndex, 1);
}

TEST(LibraryState, TypesHaveTheirLayout) {
    EXPECT_EQ(sizeof(Sample), 16u);
    EXPECT_EQ(offsetof(Sample, time), 8u);
    EXPECT_EQ(offsetof(DeviceRecord, portName), 0u);
    // Only the order of these members is pinned, not their exact offsets.
    EXPECT_LT(offsetof(DeviceRecord, carryBuf), offsetof(DeviceRecord, state));
    EXPECT_LT(offsetof(DeviceRecord, state), offsetof(DeviceRecord, outCount));
    EXPECT_EQ(sizeof(FilterStage::values) / sizeof(double), 300u);
}

}  // namespace

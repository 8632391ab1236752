// Current word conversions and the little-endian read, bit-exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quelta.h"

namespace {

// Compares representations because == can't do the job: 0.0 == -0.0 is true, yet their bit
// patterns differ in the top bit. memcpy reads the bits without breaking aliasing rules.
uint64_t Bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Same double, sign of zero included.
#define EXPECT_SAME_DOUBLE(a, b) EXPECT_EQ(Bits(a), Bits(b)) << (a) << " vs " << (b)

// One row ties both directions together: value must encode to word, and word must decode to
// readsBack. The two doubles differ where encoding truncates, as 1000.9 gives word 1000 and reads
// back as 1000.0.
struct EncodeCase {
    double value;
    int32_t word;
    double readsBack;
};

// Magnitudes below 1000 are stored as thousandths with 0x800000 added, so 0.5 becomes 8388608 +
// 500 = 8389108. From 1000 up the word is the truncated whole number. A plain word that reaches
// bit 23 is then read as thousandths: 9000000 - 8388608 = 611392, hence 611.392.
TEST(Encoding, EncodeThenDecode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const EncodeCase cases[] = {
        {0.0, 8388608, 0.0},
        {-0.0, 8388608, 0.0},
        {0.001, 8388609, 0.001},
        {0.5, 8389108, 0.5},
        {1.001, 8389608, 1.0},
        {999.9999, 9388607, 999.999},
        {1000.0, 1000, 1000.0},
        {1000.9, 1000, 1000.0},
        {123456.7, 123456, 123456.0},
        {8388607.9, 8388607, 8388607.0},
        {8388608.0, 8388608, 0.0},
        {-0.25, -8388858, -0.25},
        {-0.0001, -8388608, -0.0},
        {-999.9999, -9388607, -999.999},
        {-1000.0, -1000, -1000.0},
        {-1000.5, -1000, -1000.0},
        {-123456.7, -123456, -123456.0},
        {nan, INT32_MIN, -0.0},
        {std::nextafter(1000.0, 0.0), 0x008F423F, 999.999},
        {9000000.0, 9000000, 611.392},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(InvCurSwitchToUA(c.value), c.word);
        EXPECT_SAME_DOUBLE(CurSwitchToUA(c.word), c.readsBack);
    }
}

// 2147483648.0 is the first double past INT32_MAX that must be refused, while 2147483647.9 still
// truncates to a valid word.
TEST(Encoding, OutOfRangeGivesMinimumWord) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, 2147483648.0, -2147483649.0, 1e300, -1e300,
                     std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(InvCurSwitchToUA(x), INT32_MIN);
    }
    // The largest and smallest values that truncate into int32 are kept.
    EXPECT_EQ(InvCurSwitchToUA(2147483647.9), INT32_MAX);
    EXPECT_EQ(InvCurSwitchToUA(-2147483648.9), INT32_MIN);
}

struct DecodeCase {
    // Unsigned so that patterns with the top bit set fit the braces without narrowing; the cast in
    // the test turns them into negative words.
    uint32_t word;
    double uA;
};

// A negative word is negated as a whole before its fields are read: 0xFF7FFE0C is -0x8001F4, which
// gives -0.5. Bits above 23 of the magnitude don't count, so 0x01800005 reads as 0.005.
TEST(Encoding, DecodeWords) {
    const DecodeCase cases[] = {
        {0x00000000, 0.0},   {0x000003E7, 999.0},      {0x007FFFFF, 8388607.0},
        {0x00800000, 0.0},   {0x008F4240, 1000.0},     {0x00FFFFFF, 8388.607},
        {0x01000000, 0.0},   {0x01800005, 0.005},      {0x7FFFFFFF, 8388.607},
        {0xFFFFFFFF, -1.0},  {0xFF800001, -8388607.0}, {0xFF800000, -0.0},
        {0xFF7FFE0C, -0.5},  {0xFF000001, -8388.607},  {0x80000000, -0.0},
        {0x00800009, 0.009},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_SAME_DOUBLE(CurSwitchToUA(static_cast<int32_t>(c.word)), c.uA);
    }
}

// Word -> value -> word over every thousandths word below 1000 uA and a span of
// plain words: the documented round-trip rules, checked exhaustively.
TEST(Encoding, WordRoundTripRules) {
    int nearerZero = 0;
    for (int32_t m = 0; m <= 999999; ++m) {
        const int32_t word = 0x800000 | m;
        const int32_t back = InvCurSwitchToUA(CurSwitchToUA(word));
        if (back != word) {
            ASSERT_EQ(back, word - 1) << m;  // one thousandth nearer zero, never more
            ASSERT_GE(m, 1001);
            ASSERT_LE(m, 524286);
            ++nearerZero;
        }
        // Negates the whole word, so neg + 1 below is one thousandth nearer zero, mirroring word -
        // 1.
        const int32_t neg = -word;
        const int32_t negBack = InvCurSwitchToUA(CurSwitchToUA(neg));
        if (m == 0) {
            ASSERT_EQ(negBack, 0x00800000);  // negative zero comes back positive
        } else {
            ASSERT_EQ(negBack, back == word ? neg : neg + 1) << m;
        }
    }
    EXPECT_GT(nearerZero, 0);
    EXPECT_EQ(InvCurSwitchToUA(CurSwitchToUA(0x008003E9)), 0x008003E8);  // 1.001 -> 1.000

    // Plain 5 reads as 5.0, which is below 1000 and so encodes as 5000 thousandths: 0x800000 +
    // 0x1388.
    EXPECT_EQ(InvCurSwitchToUA(CurSwitchToUA(5)), 0x00801388);  // plain small -> thousandths
    EXPECT_EQ(InvCurSwitchToUA(CurSwitchToUA(-5)), -0x00801388);
    for (int32_t w : {1000, 1001, 123456, 8388607, -1000, -8388607}) {
        EXPECT_EQ(InvCurSwitchToUA(CurSwitchToUA(w)), w);
    }
    // 1234.567 uA in thousandths form, which only the instrument writes, comes back plain.
    EXPECT_EQ(InvCurSwitchToUA(CurSwitchToUA(0x800000 | 1234567)), 1234);
}

// Offset 2 takes the array's last four bytes, with 0xFF landing in the top byte.
TEST(Encoding, LittleEndianRead) {
    const unsigned char bytes[] = {0xAA, 0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(ulByteToU32(bytes, 1), 0x12345678u);
    EXPECT_EQ(ulByteToU32(bytes, 2), 0xFF123456u);
}

}  // namespace

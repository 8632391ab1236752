// The per-sample conditioning pipeline, driven on the ring of a slot that is
// not opened: staged averaging, small-step hold, low-current smoothing and
// discharge compensation, the table load and the two switch setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "quelta.h"

using namespace quelta;

namespace {

// Handle whose record in QueltaDev the fixture overwrites and whose ring it supplies. It has to
// pass the pipeline's handle check, which turns away 0, negative numbers and 128.
constexpr int kH = 5;
// Bit 23 marks a word whose low 23 bits count thousandths of a uA: 0x800000 | 50372 decodes to
// 50.372. Without the bit, 50372 would mean 50372 uA.
constexpr int32_t kMilli = 0x800000;

// The word the instrument would send for a value: thousandths below 1000 uA,
// rounded to the nearest unit, so test inputs carry no truncation of their own.
int32_t WordOf(double uA) {
    // A negative value is encoded as a magnitude first and then negated as a whole, because
    // CurSwitchToUA negates the word before it masks out the low 23 bits. Setting the flag on a
    // number that is already negative would not decode back.
    if (std::fabs(uA) < 1000.0) {
        const int32_t m = static_cast<int32_t>(std::lround(std::fabs(uA) * 1000.0)) | kMilli;
        return uA < 0.0 ? -m : m;
    }
    return static_cast<int32_t>(std::lround(uA));
}

// Builds an expected word from a non-negative count of thousandths. Comparing words also checks
// the stored form: Milli(50000) and plain 50 both decode to 50 uA but are different words.
int32_t Milli(int32_t thousandths) {
    return thousandths | kMilli;
}

// Puts a record and ring in a known state, stores a word in a slot, runs FilterAndSave on it and
// reads back what the pipeline left there. Results build on each other: conditioning slot n
// compares it with whatever slot n - 1 holds by then, so tests fill that slot first or feed slots
// in rising order.
class Conditioning : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
    // The record is global and outlives the fixture, while the ring belongs to it. Clearing the
    // pointer keeps the record from referring to freed memory.
    void TearDown() override { d().samples = nullptr; }

    // Besides serving SetUp, this lets a test start over between table rows. All switches start
    // off, so a test turns on just the steps it wants to see. The blank record has no stage
    // limits, so averaging rejects every sample until a table is loaded.
    void Reset() {
        Init();
        FilterEnable = 0;
        FilterEgEnable = 0;
        DisChargeEnable = 0;
        CurDenoise = 0;
        DisDiff = 10.0;
        SampleModePriority = 2;
        QueltaDev[kH] = DeviceRecord{};
        // One entry past the ring guards against writes beyond slot 1,000,000.
        ring_.assign(kRingSize + 1, Sample{});
        ring_[kRingSize].raw = kGuard;
        d().samples = ring_.data();
        // As a reset leaves the slot.
        d().stageCount = 6;
        d().filterStartThreshold = 4000000.0;
        // Armed, so the first smoothed sample below 100 uA seeds the estimate instead of being
        // filtered.
        d().kalmanReset = 1;
    }

    static DeviceRecord &d() { return QueltaDev[kH]; }
    int32_t &Word(int slot) { return ring_[slot].raw; }
    double At(int slot) { return CurSwitchToUA(ring_[slot].raw); }
    // Stores a sample as the decoder does and runs the pipeline on it.
    int32_t FeedWord(int slot, int32_t word) {
        // The word must be in the ring before the call, since FilterAndSave takes only a slot
        // number and rewrites that slot in place. The return value is therefore the conditioned
        // word, not the input.
        Word(slot) = word;
        EXPECT_EQ(FilterAndSave(kH, slot), 0);
        return Word(slot);
    }
    double Feed(int slot, double uA) {
        FeedWord(slot, WordOf(uA));
        return At(slot);
    }
    // What the start reply does with an initial current.
    void SeedStages(double uA) {
        // The whole window gets the value though only 20 entries count as filled. When a stage
        // grows to 21 entries, the sum takes in index 20, which must then hold the seed too. pos
        // stays where it was, so after a table load new samples replace seeds from index 0.
        for (uint32_t i = 0; i < d().stageCount; ++i) {
            std::fill_n(d().stages[i].values, d().stages[i].window, uA);
            d().stages[i].fill = 20;
        }
    }

    // In the compensation range, so a step that ran on it would rewrite it.
    static constexpr int32_t kGuard = 150;
    std::vector<Sample> ring_;
};

// ---------------------------------------------------------------- averaging

TEST_F(Conditioning, WorkedExampleTableB) {
    // Has to come before the two overrides and the seeding: it sets the start threshold itself,
    // and it zeroes pos and fill.
    Filter_Init(kH, 1);
    d().stageCount = 6;  // StartSample's reset after SetType
    d().filterStartThreshold = 4000000.0;
    SeedStages(400.0);
    Word(0) = WordOf(400.0);
    FilterEnable = 1;

    for (int slot = 1; slot <= 20; ++slot) {
        SCOPED_TRACE(slot);
        // Each accepted 410 replaces one 400 among 20 values. Slot 1 gives (19 * 400 + 410) / 20 =
        // 400.5, and slot 20 has replaced them all and gives 410. Stages 0 to 3 reject the sample
        // first and are emptied on the way.
        EXPECT_EQ(Feed(slot, 410.0), 400.0 + 0.5 * slot);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d().stages[i].fill, 0u);
    }
    EXPECT_EQ(d().stages[4].pos, 20u);
    EXPECT_EQ(d().stages[4].fill, 20u);
    EXPECT_EQ(d().stages[5].fill, 20u);  // never reached

    // A full window skips one accepted sample, then starts again at values[0].
    EXPECT_EQ(Feed(21, 430.0), 410.0);
    EXPECT_EQ(d().stages[4].pos, 0u);
    EXPECT_EQ(d().stages[4].values[0], 410.0);
    // Now 430 replaces values[0]: (19 * 410 + 430) / 20 = 411.
    EXPECT_EQ(Feed(22, 430.0), 411.0);
    EXPECT_EQ(d().stages[4].pos, 1u);

    // Jump 119 from 411.0: stage 4 rejects and is emptied, stage 5 still holds the seed.
    EXPECT_EQ(FeedWord(23, WordOf(530.0)), Milli(406190));
    EXPECT_EQ(d().stages[4].fill, 0u);
    EXPECT_EQ(d().stages[4].pos, 0u);
    EXPECT_EQ(d().stages[5].fill, 21u);
    EXPECT_EQ(d().stages[5].pos, 1u);
    EXPECT_EQ(d().stageSum, 8530.0);
    EXPECT_EQ(d().stageMean, 8530.0 / 21);

    // Jump 63 from 406.19: the emptied stage 4 takes it alone; stage 5 is not visited.
    EXPECT_EQ(FeedWord(24, WordOf(470.0)), Milli(470000));
    EXPECT_EQ(d().stages[4].fill, 1u);
    EXPECT_EQ(d().stages[5].fill, 21u);
    // stageSum and stageMean are shared by the stages and describe whichever one took the latest
    // sample, here stage 4 with its single value.
    EXPECT_EQ(d().stageSum, 470.0);
}

// One sample v following a previous slot of prev. The stage is chosen by v against each lower
// bound and by the whole-number part of v - prev against each jump limit.
struct StageCase {
    const char *name;
    double v;
    double prev;
    int takenBy;  // -1: no stage takes it, all are emptied
};

// Every stage is marked with three values equal to v, so the stage that takes
// the sample ends with four, emptied stages with none, unvisited ones with three.
TEST_F(Conditioning, StageSelectionTableB) {
    const StageCase cases[] = {
        {"50000 jump 3000", 50000.0, 47000.0, 0},
        {"50000 jump 20000", 50000.0, 30000.0, -1},
        {"2000 jump 400", 2000.0, 1600.0, 2},
        {"2000 jump 700", 2000.0, 1300.0, -1},
        {"400 jump 150", 400.0, 250.0, 5},
        {"250", 250.0, 250.0, 5},
        {"-5000 below every stage", -5000.0, -5000.0, -1},
        {"exactly at a lower bound", 5000.0, 5000.0, 1},
        {"just below a lower bound", 4999.0, 4999.0, 2},
        {"jump 99.9 truncates to 99", 399.9, 300.0, 4},
        {"jump 100.0 is not below 100", 400.0, 300.0, 5},
        {"jump -99.9 truncates toward zero", 300.0, 399.9, 4},
        {"jump -100.0", 300.0, 400.0, 5},
    };
    FilterEnable = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Filter_Init(kH, 1);
        // Marked after the table load, which would zero pos and fill again. The stored values
        // equal v, so the average of four entries is v as well.
        for (auto &st : d().stages) {
            std::fill_n(st.values, 3, c.v);
            st.pos = st.fill = 3;
        }
        Word(1) = WordOf(c.prev);
        const int32_t in = WordOf(c.v);
        const int32_t out = FeedWord(2, in);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const uint32_t expected = i == c.takenBy                   ? 4u
                                      : c.takenBy < 0 || i < c.takenBy ? 0u
                                                                       : 3u;
            EXPECT_EQ(d().stages[i].fill, expected);
            EXPECT_EQ(d().stages[i].pos, expected);
        }
        // When no stage accepts, averaging returns without storing, so the slot keeps the exact
        // input word and not a re-encoded one.
        if (c.takenBy < 0) {
            EXPECT_EQ(out, in);
        }
    }
}

struct ThresholdCase {
    double threshold;
    double v;
    bool averaged;
};

// The comparison is v < threshold, so a current equal to it bypasses averaging and leaves the
// stages alone; a rejected sample would have emptied them instead.
TEST_F(Conditioning, StartThresholdIsExclusive) {
    const ThresholdCase cases[] = {
        {4000000.0, 4000000.0, false},
        {4000000.0, 3999999.0, true},
        {500000.0, 500000.0, false},
        {500000.0, 499999.0, true},
    };
    FilterEnable = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v);
        Filter_Init(kH, 1);
        d().filterStartThreshold = c.threshold;
        // Stage 0 averages v with a stored 0.0; skipped stages keep their mark.
        for (auto &st : d().stages) st.pos = st.fill = 1;
        // The previous slot equals v, so the jump is 0 and stage 0 accepts. It averages 0 and v:
        // 3999999 gives 1999999.5, which the plain form cuts to 1999999.
        d().stages[0].values[0] = 0.0;
        Word(1) = WordOf(c.v);
        const double out = Feed(2, c.v);
        EXPECT_EQ(out, c.averaged ? std::trunc(c.v / 2) : c.v);
        EXPECT_EQ(d().stages[0].fill, c.averaged ? 2u : 1u);
    }
}

// Floating-point addition depends on order, and the exact comparison below catches a change in the
// last bit. Replacing the rebuilt sum with a running total or another loop order would show up
// here.
TEST_F(Conditioning, SumIsRebuiltInIndexOrder) {
    Filter_Init(kH, 1);
    FilterEnable = 1;
    d().stages[5].values[0] = 0.1;
    d().stages[5].values[1] = 0.2;
    d().stages[5].pos = d().stages[5].fill = 2;
    d().stageSum = 1000.0;  // left by an earlier sample; must not carry over
    Word(1) = WordOf(0.2);
    Feed(2, 0.3);
    // ((0.0 + 0.1) + 0.2) + 0.3; other orders give exactly 0.6.
    EXPECT_EQ(d().stageSum, 0.6000000000000001);
    EXPECT_EQ(d().stageMean, 0.6000000000000001 / 3);
}

// Slot 0 has no predecessor, even after the ring wraps. Both samples must come back as the words
// that went in.
TEST_F(Conditioning, SlotZeroIsNeitherAveragedNorHeld) {
    Filter_Init(kH, 1);
    SeedStages(400.0);
    FilterEnable = 1;
    CurDenoise = 1;
    Word(kRingSize - 1) = WordOf(2.0);  // the slot before 0 in ring order
    EXPECT_EQ(FeedWord(0, WordOf(410.0)), WordOf(410.0));
    EXPECT_EQ(FeedWord(0, WordOf(2.8)), WordOf(2.8));
    // Unchanged counters show that the stages were not visited at all, since a visit would either
    // have stored the sample or emptied the stage.
    for (const auto &st : d().stages) {
        EXPECT_EQ(st.fill, 20u);
        EXPECT_EQ(st.pos, 0u);
    }
}

// The highest valid slot takes the normal path: (19 * 400 + 410) / 20 = 400.5. The guard entry
// behind it must keep its word.
TEST_F(Conditioning, LastRingSlotComparesWithTheOneBelow) {
    Filter_Init(kH, 1);
    SeedStages(400.0);
    FilterEnable = 1;
    Word(kRingSize - 2) = WordOf(400.0);
    EXPECT_EQ(Feed(kRingSize - 1, 410.0), 400.5);
    EXPECT_EQ(Word(kRingSize), kGuard);
}

// ---------------------------------------------------------------- small-step hold

struct HoldCase {
    const char *name;
    uint32_t margin;
    uint8_t mode;
    double threshold;
    double prev;
    double w;
    bool held;
};

// The hold needs prev < w <= prev + margin and w < 5. With margin 1 after 2.0, a rise to 3.0 is
// held and 3.5 passes; 4.999 after 4.5 is held and 5.0 passes. Margin 0 or mode 3 turns it off.
TEST_F(Conditioning, SmallStepHold) {
    const HoldCase cases[] = {
        {"small rise", 1, 0, 4000000.0, 2.0, 2.8, true},
        {"rise of exactly the margin", 1, 0, 4000000.0, 2.0, 3.0, true},
        {"rise above the margin", 1, 0, 4000000.0, 2.0, 3.5, false},
        {"not above the previous", 1, 0, 4000000.0, 2.0, 1.5, false},
        {"equal to the previous", 1, 0, 4000000.0, 2.0, 2.0, false},
        {"not below 5", 1, 0, 4000000.0, 4.5, 5.0, false},
        {"just below 5", 1, 0, 4000000.0, 4.5, 4.999, true},
        {"wider margin", 3, 0, 4000000.0, 2.0, 4.9, true},
        {"hold off", 0, 0, 4000000.0, 2.0, 2.8, false},
        {"mode 1", 1, 1, 4000000.0, 2.0, 2.8, true},
        {"mode 3", 1, 3, 4000000.0, 2.0, 2.8, false},
        {"below the start threshold", 1, 0, 3.0, 2.0, 2.8, true},
        {"at the start threshold", 1, 0, 2.8, 2.0, 2.8, false},
    };
    FilterEnable = 1;
    // No table loaded: every stage rejects, so the hold sees the stored current.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CurDenoise = c.margin;
        d().mode = c.mode;
        d().filterStartThreshold = c.threshold;
        // 2.0 is stored as the plain word 2, while encoding 2.0 anew would give Milli(2000). This
        // also lets the equal case show which of the two words was kept.
        const int32_t prev =
            c.prev == std::trunc(c.prev) ? static_cast<int32_t>(c.prev) : WordOf(c.prev);
        Word(3) = prev;  // plain where possible: the word is copied, not re-encoded
        const int32_t in = WordOf(c.w);
        EXPECT_EQ(FeedWord(4, in), c.held ? prev : in);
    }
}

TEST_F(Conditioning, HoldSeesTheAveragedCurrent) {
    Filter_Init(kH, 1);
    FilterEnable = 1;
    CurDenoise = 1;
    // Stage 5 averages 6.0 with -0.4 to 2.8, a small rise over 2.0.
    d().stages[5].values[0] = -0.4;
    // One stored value plus the new sample: (-0.4 + 6.0) / 2 = 2.8. The raw 6.0 is not below 5 and
    // could not be held, so getting the word 2 back proves that averaging ran first.
    d().stages[5].pos = d().stages[5].fill = 1;
    Word(1) = 2;
    EXPECT_EQ(FeedWord(2, WordOf(6.0)), 2);
    EXPECT_EQ(d().stages[5].fill, 2u);
}

// ---------------------------------------------------------------- smoothing

TEST_F(Conditioning, KalmanSequence) {
    FilterEgEnable = 1;
    // Disarmed by hand so that the 150 can be seen arming it. A current of 100 uA or more is left
    // as it is and only requests a new seed.
    d().kalmanReset = 0;
    EXPECT_EQ(FeedWord(1, 150), 150);
    EXPECT_EQ(d().kalmanReset, 1);

    EXPECT_EQ(FeedWord(2, 50), 50);  // re-seeds, sample unchanged
    EXPECT_EQ(d().kalmanReset, 0);
    EXPECT_EQ(d().kalmanP, 0.02);
    EXPECT_EQ(d().kalmanPpred, 0.0);
    EXPECT_EQ(d().kalmanX, 50.0);
    EXPECT_EQ(d().kalmanK, 0.0);
    EXPECT_EQ(d().kalmanQ, 0.001);
    EXPECT_EQ(d().kalmanR, 0.543);

    const struct {
        int32_t word;
        double x;
        double k;
    } steps[] = {
        {Milli(50372), 50.3723404, 0.0372340},
        {Milli(50734), 50.7343998, 0.0376061},
        {Milli(51086), 51.0860361, 0.0379507},
    };
    // First step: 0.02 + 0.001 = 0.021, the gain is 0.021 / (0.021 + 0.543) = 0.037234, and 50 +
    // 10 * 0.037234 = 50.37234. The word is cut to thousandths, but the next step continues from
    // the full-precision estimate in the record.
    int slot = 3;
    for (const auto &s : steps) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(FeedWord(slot++, 60), s.word);
        EXPECT_NEAR(d().kalmanX, s.x, 1e-7);
        EXPECT_NEAR(d().kalmanK, s.k, 1e-7);
    }
}

TEST_F(Conditioning, KalmanBoundaryAndGain) {
    FilterEgEnable = 1;
    FeedWord(1, 50);
    // Exactly 100 uA re-arms the seed and stays; just below it is filtered.
    EXPECT_EQ(FeedWord(2, 100), 100);
    EXPECT_EQ(d().kalmanReset, 1);
    // The 100 before it armed the seed, so this sample becomes the new estimate and its word stays
    // unchanged. The 90 that follows is the first one to be filtered.
    EXPECT_EQ(FeedWord(3, Milli(99999)), Milli(99999));
    EXPECT_EQ(d().kalmanX, 99.999);
    EXPECT_NE(FeedWord(4, 90), 90);

    // The gain climbs toward its fixed point.
    for (int i = 1; i < 100; ++i) kalmanFilter(kH, 90.0);
    EXPECT_NEAR(d().kalmanK, 0.0420021, 1e-7);
    // The gain does not depend on the input, so a constant 90 will do. It settles where
    // kalmanPpred squared equals 0.001 * (kalmanPpred + 0.543), which gives 0.0238077 and a gain
    // of 0.0238077 / 0.5668077 = 0.0420031.
    for (int i = 0; i < 2000; ++i) kalmanFilter(kH, 90.0);
    EXPECT_NEAR(d().kalmanK, 0.0420031, 1e-7);
    EXPECT_NEAR(d().kalmanPpred, 0.0238077, 1e-7);
}

// ---------------------------------------------------------------- discharge

TEST_F(Conditioning, DischargeEpisodeOfTenSamples) {
    DisChargeEnable = 1;
    EXPECT_EQ(FeedWord(1, 500), 500);
    EXPECT_EQ(d().disLast, 500.0);
    for (int slot = 2; slot <= 11; ++slot) {
        SCOPED_TRACE(slot);
        // 500 is more than 100 above 50, so slot 2 opens the episode and is already lowered, with
        // a count of 1. Slot 11 brings the count to 10, past the limit of 9: it is still lowered,
        // and then the episode closes.
        EXPECT_EQ(FeedWord(slot, 50), Milli(40000));
        EXPECT_EQ(d().disActive, slot < 11 ? 1 : 0);
        EXPECT_EQ(d().disCount, slot < 11 ? slot - 1 : 0);
    }
    // Closing stores the lowered value as the new reference. If 500 stayed there, the next 50
    // would look like a fresh drop and start another episode.
    EXPECT_EQ(d().disLast, 40.0);
    EXPECT_EQ(FeedWord(12, 50), Milli(50000));
    EXPECT_EQ(FeedWord(13, 50), Milli(50000));
    EXPECT_EQ(d().disActive, 0);
    EXPECT_EQ(d().disLast, 40.0);
}

// Samples inside the range do not move the reference while no episode runs. Here 140 is compared
// with 250, not with the 180 just before it, so a fall in two steps still starts an episode.
TEST_F(Conditioning, DischargeReferenceKeepsLastOutOfRangeValue) {
    DisChargeEnable = 1;
    EXPECT_EQ(FeedWord(1, 250), 250);
    EXPECT_EQ(FeedWord(2, 180), Milli(180000));  // 250 is not above 280
    EXPECT_EQ(d().disLast, 250.0);
    EXPECT_EQ(d().disActive, 0);
    EXPECT_EQ(FeedWord(3, 140), Milli(130000));  // 250 is above 240
    EXPECT_EQ(d().disActive, 1);
    EXPECT_EQ(FeedWord(4, 60), Milli(50000));
    EXPECT_EQ(d().disCount, 2);
}

// in and out are words, so a case also fixes the stored form: a value in range comes back in
// thousandths, one outside keeps its original word.
struct DisCase {
    const char *name;
    int32_t in;
    int32_t out;
    bool endsEpisode;
};

// Each case runs as the second sample of an episode started by 500 then 50.
TEST_F(Conditioning, DischargeWithinAnEpisode) {
    // The range excludes both 0 and 200. Inside it DisDiff, 10 here, is subtracted without going
    // below zero: 199.5 gives 189.5, 10.5 gives 0.5, and both 10 and 4 give 0.
    const DisCase cases[] = {
        {"0.0 is out of range", Milli(0), Milli(0), true},
        {"200.0 is out of range", 200, 200, true},
        {"negative", -30, -30, true},
        {"inside the top", Milli(199500), Milli(189500), false},
        {"exactly DisDiff becomes 0", Milli(10000), Milli(0), false},
        {"below DisDiff becomes 0", Milli(4000), Milli(0), false},
        {"just above DisDiff", Milli(10500), Milli(500), false},
    };
    DisChargeEnable = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one record, and some leave an episode running. Clearing it makes the 50
        // below count as sample one, so a third sample in range brings the count to 2.
        d().disLast = 0.0;
        d().disActive = d().disCount = 0;
        FeedWord(1, 500);
        FeedWord(2, 50);
        EXPECT_EQ(FeedWord(3, c.in), c.out);
        EXPECT_EQ(d().disActive, c.endsEpisode ? 0 : 1);
        EXPECT_EQ(d().disCount, c.endsEpisode ? 0 : 2);
        if (c.endsEpisode) {
            // A value outside the range ends the episode and becomes the reference for detecting
            // the next drop.
            EXPECT_EQ(d().disLast, CurSwitchToUA(c.in));
        }
    }
}

TEST_F(Conditioning, DischargeRewritesUnchangedValuesInRange) {
    DisChargeEnable = 1;
    EXPECT_EQ(FeedWord(1, 150), Milli(150000));
    // No compensation applies, yet the word changes: 1.001 * 1000 comes out just under 1001 in
    // floating point and is truncated to 1000. Decoding and encoding again can thus cost one
    // thousandth.
    EXPECT_EQ(FeedWord(2, Milli(1001)), Milli(1000));
    EXPECT_EQ(FeedWord(3, 1000), 1000);  // out of range: not touched
    EXPECT_EQ(d().disActive, 0);
}

// Compensation requires type 0, while smoothing does not look at the type. disLast stays at 0
// because CurDisCharge is not called, so even the 500 is not recorded.
TEST_F(Conditioning, TypeOneIsNeverCompensatedButSmoothed) {
    DisChargeEnable = 1;
    FilterEgEnable = 1;
    d().type = 1;
    EXPECT_EQ(FeedWord(1, 500), 500);
    EXPECT_EQ(FeedWord(2, 50), 50);
    EXPECT_EQ(FeedWord(3, 60), Milli(50372));
    EXPECT_EQ(d().disLast, 0.0);
    EXPECT_EQ(d().disActive, 0);
}

// Each step works on what the step before it wrote into the slot.
TEST_F(Conditioning, AllStepsInOrder) {
    Filter_Init(kH, 1);
    FilterEnable = FilterEgEnable = DisChargeEnable = 1;
    Word(0) = 500;
    // Averaged alone in stage 3; re-arms the smoothing; becomes the discharge reference.
    EXPECT_EQ(FeedWord(1, 500), Milli(500000));
    // Jump 450: no stage takes it; the smoothing seeds at 50; the drop starts an episode.
    EXPECT_EQ(FeedWord(2, 50), Milli(40000));
    // Stage 5 takes 60 (jump 20 from 40); smoothed from 50 to 50.372; then lowered by 10.
    EXPECT_EQ(FeedWord(3, 60), Milli(40372));
    // Slot 2 had emptied the stage, so 60 is its only value. The estimate below stays at 50.37 and
    // not 40.37, because compensation changes the slot after smoothing and does not feed back into
    // the filter.
    EXPECT_EQ(d().stages[5].fill, 1u);
    EXPECT_NEAR(d().kalmanX, 50.3723404, 1e-7);
}

// ---------------------------------------------------------------- switches

struct SwitchCase {
    const char *name;
    void (*setup)();
    std::vector<int32_t> before;
    void (*change)();
    int32_t last;
    int32_t expected;
};

TEST_F(Conditioning, SwitchChangesApplyFromTheNextSample) {
    // Expected values tell an effect from none: 50 - 5 = 45 after the DisDiff change, and 2.8
    // where averaging with the stored 2.0 would give 2.4. With discharge turned on late, the 500
    // was not recorded, so 50 is rewritten in thousandths but not lowered.
    const SwitchCase cases[] = {
        {"DisDiff",
         [] { DisChargeEnable = 1; },
         {500, 50},
         [] { DisDiff = 5.0; },
         50,
         Milli(45000)},
        {"discharge off mid-episode",
         [] { DisChargeEnable = 1; },
         {500, 50},
         [] { DisChargeEnable = 0; },
         50,
         50},
        {"discharge on", [] {}, {500}, [] { DisChargeEnable = 1; }, 50, Milli(50000)},
        {"smoothing off", [] { FilterEgEnable = 1; }, {50}, [] { FilterEgEnable = 0; }, 60, 60},
        {"hold margin",
         [] {
             FilterEnable = 1;
             // Works because setup runs after Filter_Init, which would otherwise set the count
             // back to the table's.
             QueltaDev[kH].stageCount = 0;  // no averaging in the way
         },
         {2, Milli(2800)},
         [] { CurDenoise = 1; },
         Milli(3500),
         Milli(2800)},
        {"averaging off",
         [] { FilterEnable = 1; },
         {Milli(2000)},
         [] { FilterEnable = 0; },
         Milli(2800),
         Milli(2800)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so switches, record and ring are reset here.
        Reset();
        Filter_Init(kH, 1);
        c.setup();
        int slot = 1;
        for (int32_t w : c.before) FeedWord(slot++, w);
        c.change();
        EXPECT_EQ(FeedWord(slot, c.last), c.expected);
    }
}

// Turning smoothing off and on does not arm a new seed. The 70 passes unseen, and 60 is filtered
// from the old estimate of 50, giving 50.372 as if the two were adjacent.
TEST_F(Conditioning, SmoothingResumesFromTheOldEstimate) {
    FilterEgEnable = 1;
    FeedWord(1, 50);
    FilterEgEnable = 0;
    EXPECT_EQ(FeedWord(2, 70), 70);
    FilterEgEnable = 1;
    EXPECT_EQ(FeedWord(3, 60), Milli(50372));
}

// Samples taken while the switch is off neither count nor end the episode. The count waits at 1
// and goes to 2 with the next compensated sample.
TEST_F(Conditioning, DischargeEpisodeResumesWhenSwitchedBackOn) {
    DisChargeEnable = 1;
    FeedWord(1, 500);
    FeedWord(2, 50);
    DisChargeEnable = 0;
    EXPECT_EQ(FeedWord(3, 50), 50);
    EXPECT_EQ(d().disCount, 1);
    DisChargeEnable = 1;
    EXPECT_EQ(FeedWord(4, 50), Milli(40000));
    EXPECT_EQ(d().disCount, 2);
}

// filter and eg are the averaging and smoothing switches, before and after the call.
struct NoiseCase {
    int level;
    int32_t filterBefore, egBefore;
    int result;
    int32_t filterAfter, egAfter;
};

TEST(SwitchSetters, SetNoiseRestrain) {
    // Level 0 turns both off, 1 leaves smoothing alone on, 2 turns both on. Levels above 2 return
    // -1 and negative ones return 0, and in both cases the switches keep their values.
    const NoiseCase cases[] = {
        {0, 1, 1, 0, 0, 0},    {1, 1, 0, 0, 0, 1},  {2, 0, 0, 0, 1, 1},       {3, 1, 0, -1, 1, 0},
        {100, 0, 1, -1, 0, 1}, {-1, 1, 0, 0, 1, 0}, {INT_MIN, 0, 1, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        FilterEnable = c.filterBefore;
        FilterEgEnable = c.egBefore;
        EXPECT_EQ(SetNoiseRestrain(c.level), c.result);
        EXPECT_EQ(FilterEnable, c.filterAfter);
        EXPECT_EQ(FilterEgEnable, c.egAfter);
    }
}

// The value is stored as given, not reduced to 0 or 1. FilterAndSave tests for nonzero, so 7 and
// -3 both enable compensation. The closing 0 leaves it off.
TEST(SwitchSetters, SetDisChargeEnableStoresTheValue) {
    for (int v : {0, 1, 7, -3, INT_MAX, 0}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(SetDisChargeEnable(v), 0);
        EXPECT_EQ(DisChargeEnable, v);
    }
}

// ---------------------------------------------------------------- table load

struct TableCase {
    uint8_t priority;
    int type;
    bool tableB;
};

// Table B is used for any nonzero type, and for type 0 when the priority is 2. All other
// combinations tried here use table A.
TEST_F(Conditioning, FilterInitChoosesTheTable) {
    const TableCase cases[] = {
        {2, 0, true},  {2, 1, true}, {2, -1, true}, {0, 0, false}, {1, 0, false},
        {3, 0, false}, {0, 1, true}, {0, -1, true}, {0, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << int{c.priority} << " type " << c.type);
        SampleModePriority = c.priority;
        // Stale counters show that the load clears pos and fill. The 123.0 shows that stored
        // values are left behind, which has no effect since the sum reads only the first fill
        // entries.
        for (auto &st : d().stages) {
            st.pos = st.fill = 7;
            st.values[7] = 123.0;
        }
        d().stageCount = 1;
        d().kalmanReset = 0;
        Filter_Init(kH, c.type);
        const FilterStage *table = c.tableB ? B_FilterArry : A_FilterArry;
        EXPECT_EQ(d().stageCount, 6u);
        EXPECT_EQ(d().filterStartThreshold, c.tableB ? 500000.0 : 4000000.0);
        EXPECT_EQ(d().kalmanReset, 1);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const FilterStage &st = d().stages[i];
            EXPECT_EQ(st.window, table[i].window);
            EXPECT_EQ(st.lower, table[i].lower);
            EXPECT_EQ(st.maxJump, table[i].maxJump);
            EXPECT_EQ(st.pos, 0u);
            EXPECT_EQ(st.fill, 0u);
            EXPECT_EQ(st.values[7], 123.0);
        }
    }
}

TEST_F(Conditioning, FilterInitCopiesOnlyTheRowsInUse) {
    A_FilterArryNum = 3;
    // The largest 32-bit unsigned number must arrive as a positive double; passing through a
    // signed type would make it -1 and stop averaging for ordinary currents.
    A_FilterStartThreshold = 4294967295u;
    SampleModePriority = 0;
    for (auto &st : d().stages) {
        st.window = 9;
        st.pos = st.fill = 7;
    }
    Filter_Init(kH, 0);
    EXPECT_EQ(d().stageCount, 3u);
    EXPECT_EQ(d().filterStartThreshold, 4294967295.0);
    EXPECT_EQ(d().stages[2].window, A_FilterArry[2].window);
    EXPECT_EQ(d().stages[2].fill, 0u);
    // Rows beyond the loaded count keep their old settings and counters. The pipeline stops at
    // stageCount, so it does not look at them.
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(d().stages[i].window, 9);
        EXPECT_EQ(d().stages[i].fill, 7u);
    }
}

TEST_F(Conditioning, OversizedHostTableIsClamped) {
    B_FilterArryNum = 9;
    B_FilterArry[5].window = 1000;
    Filter_Init(kH, 1);
    EXPECT_EQ(d().stageCount, 6u);
    EXPECT_EQ(d().stages[5].window, 300);

    // A window of 300 fills all values and then cycles without leaving them.
    FilterEnable = 1;
    const double lowerBefore = d().stages[5].lower;
    // 300 samples fill the window, the 301st only sends pos back to 0, and the 302nd is written to
    // values[0], leaving pos at 1.
    for (int slot = 1; slot <= 302; ++slot) Feed(slot, 1.0);
    EXPECT_EQ(d().stages[5].fill, 300u);
    EXPECT_EQ(d().stages[5].pos, 1u);
    EXPECT_EQ(d().stages[5].lower, lowerBefore);
}

// Stage settings written into the record directly stay within its storage too.
TEST_F(Conditioning, PipelineStaysInsideTheStages) {
    FilterEnable = 1;
    // One more than the record holds. Nothing takes the sample, so the sum and mean set below must
    // survive; a read past the last stage could disturb them.
    d().stageCount = 7;
    d().stageSum = 11.0;
    d().stageMean = 12.0;
    Word(1) = 2;
    FeedWord(2, 2);  // no table: every stage rejects and is emptied
    EXPECT_EQ(d().stageSum, 11.0);
    EXPECT_EQ(d().stageMean, 12.0);

    FilterStage &st = d().stages[0];
    // With these limits the stage accepts a current of 2 at jump 0, so the sample reaches the
    // store step. The window is cut to 300 there, pos is not below it, and the sample is skipped
    // instead of being written at index 300.
    st.window = 65535;
    st.maxJump = 100.0;
    st.lower = -100.0;
    st.pos = st.fill = 300;
    d().stageCount = 1;
    FeedWord(3, 2);
    EXPECT_EQ(st.lower, -100.0);  // values[300] would be here
    EXPECT_EQ(st.pos, 0u);
}

TEST_F(Conditioning, TableLoadWaitsForTheReadInProgress) {
    d().stageCount = 0;
    // Stands in for the reader thread by holding the device lock, which Filter_Init must obtain
    // before it changes any stage.
    std::unique_lock<std::mutex> reading(Runtime[kH].lock);
    std::thread host([] { Filter_Init(kH, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(LoadRelaxed(d().stageCount), 0u);
    // Must come before the join, which would otherwise wait forever for a thread blocked on this
    // lock. After the join the count can be read directly, since no other thread is writing it.
    reading.unlock();
    host.join();
    EXPECT_EQ(d().stageCount, 6u);
}

// ---------------------------------------------------------------- arguments

TEST_F(Conditioning, BadHandleOrSlotDoesNothing) {
    FilterEnable = FilterEgEnable = DisChargeEnable = 1;
    // With this reference a 50 would start an episode and be lowered to 40, so a call that got
    // past the checks would show in the returned value.
    d().disLast = 500.0;
    for (int h : {0, -1, 128, INT_MAX}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(FilterAndSave(h, 1), 0);
        EXPECT_EQ(kalmanFilter(h, 3.5), 3.5);
        EXPECT_EQ(CurDisCharge(h, 50.0, 1), 50.0);
        Filter_Init(h, 1);
    }
    // The slot equal to kRingSize is the guard entry. Its word of 150 lies in the compensation
    // range and would be rewritten in thousandths if the check let it through.
    for (int slot : {-1, kRingSize, INT_MAX}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(FilterAndSave(kH, slot), 0);
        EXPECT_EQ(CurDisCharge(kH, 50.0, slot), 50.0);
    }
    EXPECT_EQ(Word(kRingSize), kGuard);
    EXPECT_EQ(d().disLast, 500.0);
    EXPECT_EQ(d().disActive, 0);
    // Loading table B through handle 0 would have left a nonzero count here.
    EXPECT_EQ(QueltaDev[0].stageCount, 0u);

    // A record without a ring is refused like a bad slot, before any state changes. That keeps the
    // pipeline harmless for a device that has no sample memory.
    d().samples = nullptr;
    EXPECT_EQ(FilterAndSave(kH, 1), 0);
    EXPECT_EQ(CurDisCharge(kH, 50.0, 1), 50.0);
    EXPECT_EQ(d().disLast, 500.0);
}

}  // namespace

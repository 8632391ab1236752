// Current word encoding and the per-sample conditioning pipeline.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "internal.h"

using namespace quelta;

namespace {

constexpr int32_t kPlainMax = 8388607;  // largest magnitude of the plain form
constexpr int32_t kMilliFlag = 0x800000;
constexpr uint32_t kLow23 = 0x7FFFFF;

// Truncates toward zero; NaN, infinities and values outside int32 give INT32_MIN.
int32_t TruncateToWord(double x) {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(x);
}

}  // namespace

double CurSwitchToUA(int32_t word) {
    if (word > kPlainMax) return static_cast<double>(static_cast<uint32_t>(word) & kLow23) / 1000.0;
    if (word < -kPlainMax) {
        uint32_t negated = 0u - static_cast<uint32_t>(word);
        return static_cast<double>(negated & kLow23) / -1000.0;
    }
    return static_cast<double>(word);
}

int32_t InvCurSwitchToUA(double uA) {
    if (uA < 1000.0 && uA >= 0.0) return TruncateToWord(1000.0 * uA) | kMilliFlag;
    if (uA < 0.0 && uA > -1000.0) return -(TruncateToWord(1000.0 * (-uA)) | kMilliFlag);
    return TruncateToWord(uA);
}

uint32_t ulByteToU32(const unsigned char *bytes, uint32_t pos) {
    return static_cast<uint32_t>(bytes[pos]) | static_cast<uint32_t>(bytes[pos + 1]) << 8 |
           static_cast<uint32_t>(bytes[pos + 2]) << 16 |
           static_cast<uint32_t>(bytes[pos + 3]) << 24;
}

namespace {

constexpr int kStages = 6;
constexpr uint32_t kStageValues = 300;
constexpr double kSmoothCeiling = 100.0;  // smoothing below, re-seed at or above
constexpr double kDropStart = 100.0;      // a drop of more than this starts an episode
constexpr double kDisHigh = 200.0;        // compensation range (0, 200) uA
constexpr int32_t kEpisodeEnd = 9;        // an episode ends once its count passes this
constexpr double kHoldCeiling = 5.0;      // the small-step hold applies below this

bool InRing(const DeviceRecord &d, int slot) {
    return d.samples != nullptr && slot >= 0 && slot < kRingSize;
}

double SlotUA(DeviceRecord &d, int slot) {
    return CurSwitchToUA(LoadWord(d, slot));
}

// Range-staged moving average with jump rejection. v is the slot's current as
// stored; the jump is measured against the previous slot's conditioned current.
void StagedAverage(DeviceRecord &d, int slot, double v) {
    const double prev = SlotUA(d, slot - 1);
    const double jump = std::fabs(std::trunc(v - prev));
    // The pipeline never indexes past the six stages or their 300 values, even
    // when the host has written the record's stages or count directly.
    const uint32_t count = std::min<uint32_t>(d.stageCount, kStages);
    for (uint32_t i = 0; i < count; ++i) {
        FilterStage &st = d.stages[i];
        if (v < st.lower || !(st.maxJump > jump)) {
            st.pos = 0;
            st.fill = 0;
            continue;
        }
        const uint32_t window = std::min<uint32_t>(st.window, kStageValues);
        if (st.pos < window) {
            st.values[st.pos] = v;
            ++st.pos;
            if (st.fill < window) ++st.fill;
        } else {
            st.pos = 0;  // a full window skips one accepted sample
        }
        // Rebuilt in index order for every sample, never kept as a running total.
        const uint32_t n = std::min(st.fill, kStageValues);
        d.stageSum = 0.0;
        for (uint32_t k = 0; k < n; ++k) d.stageSum += st.values[k];
        d.stageMean = d.stageSum / n;
        StoreWord(d, slot, InvCurSwitchToUA(d.stageMean));
        return;
    }
}

// A small rise below 5 uA is taken for noise: the slot repeats the previous word.
void SmallStepHold(DeviceRecord &d, int slot) {
    const uint32_t margin = LoadRelaxed(CurDenoise);
    if (margin == 0 || LoadRelaxed(d.mode) == 3) return;
    const double w = SlotUA(d, slot);
    const double prev = SlotUA(d, slot - 1);
    if (w < kHoldCeiling && w > prev && w <= prev + static_cast<double>(margin))
        StoreWord(d, slot, LoadWord(d, slot - 1));
}

void LowCurrentSmoothing(int handle, DeviceRecord &d, int slot) {
    const double v = SlotUA(d, slot);
    if (v >= kSmoothCeiling) {
        d.kalmanReset = 1;
    } else if (d.kalmanReset != 0) {
        d.kalmanP = 0.02;
        d.kalmanPpred = 0.0;
        d.kalmanX = v;
        d.kalmanK = 0.0;
        d.kalmanQ = 0.001;
        d.kalmanR = 0.543;
        d.kalmanReset = 0;
    } else {
        StoreWord(d, slot, InvCurSwitchToUA(kalmanFilter(handle, v)));
    }
}

void LoadStages(DeviceRecord &d, uint32_t count, uint32_t threshold, const FilterStage *table) {
    // A host-written table may claim more than six rows or windows above 300;
    // the copy keeps both within the record's stages.
    d.stageCount = std::min<uint32_t>(count, kStages);
    d.filterStartThreshold = static_cast<double>(threshold);
    for (uint32_t i = 0; i < d.stageCount; ++i) {
        FilterStage &st = d.stages[i];
        st.pos = 0;
        st.fill = 0;
        st.window = static_cast<uint16_t>(std::min<uint32_t>(table[i].window, kStageValues));
        st.lower = table[i].lower;
        st.maxJump = table[i].maxJump;
    }
}

}  // namespace

int FilterAndSave(int handle, int slot) {
    if (!InTable(handle)) return 0;
    DeviceRecord &d = QueltaDev[handle];
    if (!InRing(d, slot)) return 0;

    // Slot 0 has no previous sample to compare with.
    const double v = SlotUA(d, slot);
    if (slot > 0 && LoadRelaxed(FilterEnable) != 0 && v < d.filterStartThreshold) {
        StagedAverage(d, slot, v);
        SmallStepHold(d, slot);
    }
    if (LoadRelaxed(FilterEgEnable) != 0) LowCurrentSmoothing(handle, d, slot);
    if (LoadRelaxed(DisChargeEnable) != 0 && LoadRelaxed(d.type) == 0)
        CurDisCharge(handle, SlotUA(d, slot), slot);
    return 0;
}

void Filter_Init(int handle, int type) {
    if (!InTable(handle)) return;
    DeviceRecord &d = QueltaDev[handle];
    // The reader thread may be conditioning a sample of this device: the load
    // waits until that read is handled, so no sample sees a half-loaded table.
    std::lock_guard<std::mutex> guard(Runtime[handle].lock);
    if (type != 0 || LoadRelaxed(SampleModePriority) == 2)
        LoadStages(d, B_FilterArryNum, B_FilterStartThreshold, B_FilterArry);
    else
        LoadStages(d, A_FilterArryNum, A_FilterStartThreshold, A_FilterArry);
    d.kalmanReset = 1;
}

double kalmanFilter(int handle, double z) {
    if (!InTable(handle)) return z;
    DeviceRecord &d = QueltaDev[handle];
    d.kalmanPpred = d.kalmanP + d.kalmanQ;
    d.kalmanK = d.kalmanPpred / (d.kalmanPpred + d.kalmanR);
    d.kalmanX = (z - d.kalmanX) * d.kalmanK + d.kalmanX;
    d.kalmanP = (1.0 - d.kalmanK) * d.kalmanPpred;
    return d.kalmanX;
}

// After a sudden drop into (0, 200) uA the instrument still discharges: the
// sample that shows the drop and up to nine more in range are lowered by DisDiff.
double CurDisCharge(int handle, double value, int slot) {
    if (!InTable(handle)) return value;
    DeviceRecord &d = QueltaDev[handle];
    if (!InRing(d, slot)) return value;

    double v = value;
    if (!(v > 0.0 && v < kDisHigh)) {
        d.disActive = 0;
        d.disCount = 0;
        d.disLast = v;
        return v;
    }
    const double diff = LoadRelaxed(DisDiff);
    if (d.disActive != 0) {
        v = v > diff ? v - diff : 0.0;
        if (++d.disCount > kEpisodeEnd) {
            d.disCount = 0;
            d.disActive = 0;
            d.disLast = v;
        }
    } else if (d.disLast > v + kDropStart) {
        d.disActive = 1;
        v = v > diff ? v - diff : 0.0;
        ++d.disCount;
    }
    // In range the slot is always rewritten, changed or not.
    StoreWord(d, slot, InvCurSwitchToUA(v));
    return v;
}

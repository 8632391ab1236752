// Current word encoding and the per-sample conditioning pipeline.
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
           static_cast<uint32_t>(bytes[pos + 2]) << 16 | static_cast<uint32_t>(bytes[pos + 3]) << 24;
}

int FilterAndSave(int handle, int slot) {
    (void)handle;
    (void)slot;
    return 0;
}

void Filter_Init(int handle, int type) {
    (void)handle;
    (void)type;
}

double kalmanFilter(int handle, double z) {
    (void)handle;
    return z;
}

double CurDisCharge(int handle, double value, int slot) {
    (void)handle;
    (void)slot;
    return value;
}

// Host operations: library settings, device control commands, measurement retrieval.
#include <termios.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using namespace quelta;

uint8_t SampleModePriority = 2;
uint32_t A_FilterArryNum = 6;
uint32_t B_FilterArryNum = 6;
uint32_t A_FilterStartThreshold = 4000000;
uint32_t B_FilterStartThreshold = 500000;
FilterStage A_FilterArry[6];
FilterStage B_FilterArry[6];
int32_t FilterEnable = 0;
int32_t FilterEgEnable = 0;
int32_t DisChargeEnable = 0;
uint32_t CurDenoise = 0;
double DisDiff = 10.0;
char LibVer[5];
uint8_t SendBuf[64];

namespace {

// A gap wider than this many device time units is handed out as one pair: its
// expansion would need more than 16 MB for a single sample.
constexpr double kMaxExpandedGap = 1000000.0;

struct TableRow {
    uint16_t window;
    double lower;
    double maxJump;
};

constexpr TableRow kTableA[6] = {{100, 400000, 10000}, {100, 20000, 1000}, {100, 1000, 1000},
                                 {100, 200, 100},      {200, 10, 50},      {100, -3000, 300}};
constexpr TableRow kTableB[6] = {{100, 50000, 10000}, {100, 5000, 1000}, {100, 1000, 500},
                                 {100, 500, 100},     {20, 300, 100},    {100, -3000, 300}};

void LoadTable(FilterStage *table, const TableRow (&rows)[6]) {
    for (int i = 0; i < 6; ++i) {
        table[i].window = rows[i].window;
        table[i].maxJump = rows[i].maxJump;
        table[i].lower = rows[i].lower;
    }
}

// Fills SendBuf's code and argument bytes, completes the frame and sends it.
int SendCommand(int handle, uint8_t code, int nargs, const uint8_t *args) {
    SendBuf[0] = code;
    for (int i = 0; i < nargs; ++i) SendBuf[1 + i] = args[i];
    SendBinSum(SendBuf);
    return SendData(handle, SendBuf, kFrameSize);
}

}  // namespace

int Init(void) {
    StoreRelaxed(FilterEnable, 0);
    StoreRelaxed(FilterEgEnable, 0);
    StoreRelaxed(DisChargeEnable, 1);
    A_FilterArryNum = 6;
    A_FilterStartThreshold = 4000000;
    LoadTable(A_FilterArry, kTableA);
    B_FilterArryNum = 6;
    B_FilterStartThreshold = 500000;
    LoadTable(B_FilterArry, kTableB);
    std::memcpy(LibVer, "1031", 5);
    return 0;
}

const char *GetLibVersion(void) {
    return LibVer;
}

int SetType(int handle, int type) {
    if (!IsOpenHandle(handle) || type > 1) return -1;
    DeviceRecord &d = QueltaDev[handle];
    StoreRelaxed(d.type, static_cast<uint8_t>(type));
    Filter_Init(handle, type);
    const uint8_t args[3] = {static_cast<uint8_t>(type), 0, SampleModePriority};
    return SendCommand(handle, CmdType, 3, args);
}

int SetMode(int handle, int mode) {
    if (!IsOpenHandle(handle)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    const int limit = LoadRelaxed(d.type) == 0 ? 3 : 2;
    if (mode > limit) return -1;
    StoreRelaxed(d.mode, static_cast<uint8_t>(mode));
    const uint8_t args[1] = {static_cast<uint8_t>(mode)};
    return SendCommand(handle, CmdMode, 1, args);
}

int SetVoltage(int handle, int voltage) {
    if (!IsOpenHandle(handle) || voltage > 118) return -1;
    DeviceRecord &d = QueltaDev[handle];
    d.voltage = static_cast<uint8_t>(voltage);
    const uint8_t args[1] = {d.voltage};
    return SendCommand(handle, CmdVoltage, 1, args);
}

int SetPower(int handle, int on) {
    if (!IsOpenHandle(handle) || on > 1) return -1;
    DeviceRecord &d = QueltaDev[handle];
    const uint8_t args[3] = {d.voltage, static_cast<uint8_t>(on == 1 ? 1 : 0), LoadRelaxed(d.mode)};
    return SendCommand(handle, CmdPower, 3, args);
}

int StartSample(int handle) {
    if (!IsOpenHandle(handle)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    {
        // The reset, the input flush and StateStarting under one hold of the slot
        // lock. A read that the reader thread handled in between would find
        // StateAwaitIdentity and could take stream bytes for an identity reply: a
        // new firmware text, device kind and, for kind 0, the packet layout of
        // every device. The flush is under the lock for the reader's sake too: it
        // reads only what it saw arrive.
        std::lock_guard<std::mutex> guard(Runtime[handle].lock);
        ResetSlot(handle);
        if (d.isOpen != 0) FlushInput(handle);
        StoreRelaxed(d.state, static_cast<uint8_t>(StateStarting));
    }
    const uint8_t args[2] = {LoadRelaxed(d.type), LoadRelaxed(d.mode)};
    return SendCommand(handle, CmdStart, 2, args);
}

int StopSample(int handle) {
    if (!IsOpenHandle(handle)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    StoreRelaxed(d.state, static_cast<uint8_t>(StateStopped));
    SendData_Ex(handle, CmdStop);
    if (d.isOpen != 0) {
        std::lock_guard<std::mutex> guard(Runtime[handle].lock);
        FlushInput(handle);
    }
    if (d.outBuf != nullptr) {
        std::free(d.outBuf);
        d.outBuf = nullptr;
        d.outCount = 0;
    }
    return 0;
}

const double *GetCurrent(int handle, int *count) {
    if (!IsOpenHandle(handle)) {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    DeviceRecord &d = QueltaDev[handle];
    const uint64_t readCount = LoadRelaxed(d.readCount);
    if (readCount >= LoadAcquire(d.recvCount)) {
        *count = d.outCount;
        return d.outBuf;
    }

    const int32_t readPos = LoadRelaxed(d.readPos);
    Sample &s = d.samples[readPos];
    const double t =
        static_cast<double>(std::atomic_ref<uint64_t>(s.time).load(std::memory_order_relaxed));
    const double v = CurSwitchToUA(LoadWord(d, readPos));

    // Ring slot 0, and a gap that cannot be expanded (not later than the last
    // sample handed out, or wider than kMaxExpandedGap), give a single pair.
    const double gap = t - d.lastOutTime;
    const bool single = readPos == 0 || !(gap >= 1.0 && gap <= kMaxExpandedGap);
    const int n = single ? 1 : static_cast<int>(gap);

    // The new array is allocated before the old one is released, so that a
    // failed allocation leaves the previous result in place and loses no sample.
    double *out = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(n)));
    if (out == nullptr) {
        *count = d.outCount;
        return d.outBuf;
    }
    if (single) {
        out[0] = t;
        out[1] = v;
    } else {
        const double step = (v - d.lastOutValue) / n;
        double value = d.lastOutValue;
        for (int j = 0; j < n; ++j) {
            value += step;
            out[2 * j] = d.lastOutTime + (j + 1);
            out[2 * j + 1] = value;
        }
        out[2 * n - 1] = v;
    }
    std::free(d.outBuf);
    d.outBuf = out;
    d.outCount = 2 * n;
    d.lastOutTime = t;
    d.lastOutValue = v;
    StoreRelaxed(d.readPos, readPos + 1 > kRingSize - 1 ? 0 : readPos + 1);
    StoreRelaxed(d.readCount, readCount + 1);
    *count = d.outCount;
    return out;
}

double GetCurrentLast(int handle) {
    if (!IsOpenHandle(handle)) return std::nan("");
    DeviceRecord &d = QueltaDev[handle];
    const int32_t writePos = LoadAcquire(d.writePos);
    // Before the first sample of a run there is no measurement to report.
    if (LoadAcquire(d.recvCount) == 0) return std::nan("");
    const int32_t slot = writePos != 0 ? writePos - 1 : 999999;
    return CurSwitchToUA(LoadWord(d, slot));
}

const char *GetFwVersion(int handle) {
    if (!IsOpenHandle(handle)) return nullptr;
    return QueltaDev[handle].fwVersion;
}

int SetNoiseRestrain(int level) {
    if (level > 2) return -1;
    if (level < 0) return 0;
    StoreRelaxed(FilterEnable, level == 2 ? 1 : 0);
    StoreRelaxed(FilterEgEnable, level >= 1 ? 1 : 0);
    return 0;
}

int SetDisChargeEnable(int enable) {
    StoreRelaxed(DisChargeEnable, static_cast<int32_t>(enable));
    return 0;
}

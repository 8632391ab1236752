// Host operations: library settings, device control commands, measurement retrieval.
#include <termios.h>

#include <algorithm>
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
    SlotUse use(handle);
    if (!use || type > 1) return -1;
    DeviceRecord &d = QueltaDev[handle];
    StoreRelaxed(d.type, static_cast<uint8_t>(type));
    Filter_Init(handle, type);
    const uint8_t args[3] = {static_cast<uint8_t>(type), 0, SampleModePriority};
    return SendCommand(handle, CmdType, 3, args);
}

int SetMode(int handle, int mode) {
    SlotUse use(handle);
    if (!use) return -1;
    DeviceRecord &d = QueltaDev[handle];
    const int limit = LoadRelaxed(d.type) == 0 ? 3 : 2;
    if (mode > limit) return -1;
    StoreRelaxed(d.mode, static_cast<uint8_t>(mode));
    const uint8_t args[1] = {static_cast<uint8_t>(mode)};
    return SendCommand(handle, CmdMode, 1, args);
}

int SetVoltage(int handle, int voltage) {
    SlotUse use(handle);
    if (!use || voltage > 118) return -1;
    DeviceRecord &d = QueltaDev[handle];
    d.voltage = static_cast<uint8_t>(voltage);
    const uint8_t args[1] = {d.voltage};
    return SendCommand(handle, CmdVoltage, 1, args);
}

int SetPower(int handle, int on) {
    SlotUse use(handle);
    if (!use || on > 1) return -1;
    DeviceRecord &d = QueltaDev[handle];
    const uint8_t args[3] = {d.voltage, static_cast<uint8_t>(on == 1 ? 1 : 0), LoadRelaxed(d.mode)};
    return SendCommand(handle, CmdPower, 3, args);
}

int StartSample(int handle) {
    SlotUse use(handle);
    if (!use) return -1;
    DeviceRecord &d = QueltaDev[handle];
    {
        // The reset, the input flush and StateStarting under one hold of the slot
        // lock. A read that the reader thread handled in between would find
        // StateAwaitIdentity and could take stream bytes for an identity reply: a
        // new firmware text, device kind and, for kind 0, the packet layout.
        std::lock_guard<std::mutex> guard(Runtime[handle].lock);
        ResetSlot(handle);
        if (d.isOpen != 0) tcflush(d.fd, TCIFLUSH);
        StoreRelaxed(d.state, static_cast<uint8_t>(StateStarting));
    }
    SettleReady(handle);
    NotifyHosts(handle);  // a waiter's target belongs to the run that ended
    const uint8_t args[2] = {LoadRelaxed(d.type), LoadRelaxed(d.mode)};
    return SendCommand(handle, CmdStart, 2, args);
}

int StopSample(int handle) {
    SlotUse use(handle);
    if (!use) return -1;
    DeviceRecord &d = QueltaDev[handle];
    int sent;
    {
        // The stop, its frame and the flush under the slot lock: a start reply
        // that the reader handled in between would set the slot streaming again
        // and acknowledge it after the stop. The write cannot hold the lock for
        // long: it gives up after kWriteStallMs without progress, and at once
        // when ClosePort begins.
        std::lock_guard<std::mutex> guard(Runtime[handle].lock);
        StoreRelaxed(d.state, static_cast<uint8_t>(StateStopped));
        LineOwnerChanged(Runtime[handle]);  // a start reply is looked for at every arrival
        sent = SendData_Ex(handle, CmdStop);
        if (d.isOpen != 0) tcflush(d.fd, TCIFLUSH);
    }
    if (d.outBuf != nullptr) {
        std::free(d.outBuf);
        d.outBuf = nullptr;
        d.outCount = 0;
    }
    NotifyHosts(handle);  // a host waiting for samples learns of the stop
    return sent == 0 ? 0 : -1;
}

namespace {

// The next sample as the consumer will take it, before anything is stored, so
// that a result that cannot be allocated leaves everything as it was.
struct Plan {
    uint64_t readCount;  // the sample's index in the run
    int32_t readPos;     // its ring slot
    uint64_t skipped;    // samples lost to an overrun before it
    Expansion expansion;
};

bool PlanNext(int handle, Plan &p) {
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    uint64_t r = LoadRelaxed(d.readCount);
    const uint64_t w = LoadAcquire(d.recvCount);
    if (r >= w || d.samples == nullptr) return false;
    int32_t pos = LoadRelaxed(d.readPos);
    uint64_t skipped = 0;
    uint64_t time;
    int32_t word;
    for (;;) {
        time = LoadTime(d, pos);
        word = LoadWord(d, pos);
        // The slot is intact unless the decoder has claimed the sample a ring
        // after it (see DataHandleEx).
        const uint64_t claimed = rt.claimed.load(std::memory_order_relaxed);
        if (claimed <= r + kRingSize) break;
        // Lapped: move on to the oldest sample still intact; what lies between
        // is lost, never handed out twice or torn.
        const uint64_t oldest = claimed - kRingSize;
        skipped += oldest - r;
        r = oldest;
        pos = static_cast<int32_t>(r % kRingSize);
    }
    const double t = static_cast<double>(time);
    const double v = CurSwitchToUA(word);
    // The first sample of a run, and the first after a loss, have nothing
    // honest to be interpolated from; so have gaps that cannot be expanded (not
    // later than the last sample handed out, or wider than kMaxExpandedGap).
    const double gap = t - d.lastOutTime;
    const bool single = rt.nextAlone || skipped != 0 || !(gap >= 1.0 && gap <= kMaxExpandedGap);
    Expansion &e = p.expansion;
    e = Expansion{};
    e.total = single ? 1 : static_cast<int32_t>(gap);
    e.single = single;
    e.baseTime = d.lastOutTime;
    e.running = d.lastOutValue;
    e.step = single ? 0.0 : (v - d.lastOutValue) / e.total;
    e.time = t;
    e.value = v;
    p.readCount = r;
    p.readPos = pos;
    p.skipped = skipped;
    return true;
}

void Commit(int handle, const Plan &p) {
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    rt.expansion = p.expansion;
    rt.nextAlone = false;
    if (p.skipped != 0) rt.lost.fetch_add(p.skipped, std::memory_order_relaxed);
    d.lastOutTime = p.expansion.time;
    d.lastOutValue = p.expansion.value;
    StoreRelaxed(d.readPos, p.readPos + 1 > kRingSize - 1 ? 0 : p.readPos + 1);
    StoreRelaxed(d.readCount, p.readCount + 1);
}

// Copies up to maxPairs of the pending expansion's pairs. Pair j of a sample
// n units after the previous one is at the previous time + j + 1, its current
// the previous current plus step added j + 1 times; the last pair carries the
// sample's current exactly.
int Emit(Expansion &e, double *out, int maxPairs) {
    const int k = std::min(maxPairs, e.total - e.done);
    if (k <= 0) return 0;
    if (e.single) {
        out[0] = e.time;
        out[1] = e.value;
        e.done = e.total;
        return k;
    }
    // In locals: as far as the compiler knows, the stores to out could alias e.
    const double base = e.baseTime;
    const double step = e.step;
    const int done = e.done;
    double running = e.running;
    for (int j = 0; j < k; ++j) {
        running += step;
        out[2 * j] = base + (done + j + 1);
        out[2 * j + 1] = running;
    }
    if (done + k == e.total) out[2 * k - 1] = e.value;
    e.running = running;
    e.done = done + k;
    return k;
}

}  // namespace

namespace quelta {

bool BeginNextSample(int handle) {
    Plan p;
    if (!PlanNext(handle, p)) return false;
    Commit(handle, p);
    return true;
}

int TakePairs(int handle, double *out, unsigned char *ends, int maxPairs) {
    SlotRuntime &rt = Runtime[handle];
    int copied = 0;
    while (copied < maxPairs) {
        if (PendingPairs(rt) == 0 && !BeginNextSample(handle)) break;
        const int k = Emit(rt.expansion, out + 2 * copied, maxPairs - copied);
        if (ends != nullptr) {
            std::memset(ends + copied, 0, static_cast<size_t>(k));
            if (PendingPairs(rt) == 0) ends[copied + k - 1] = 1;
        }
        copied += k;
    }
    const int32_t left = PendingPairs(rt);
    if (left != rt.pendingPairs.load(std::memory_order_relaxed))
        rt.pendingPairs.store(left, std::memory_order_relaxed);
    return copied;
}

uint64_t SamplesWaiting(int handle) {
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    const uint64_t r = LoadRelaxed(d.readCount);
    const uint64_t w = LoadAcquire(d.recvCount);
    uint64_t from = r;
    const uint64_t claimed = rt.claimed.load(std::memory_order_relaxed);
    if (claimed > r + kRingSize) from = claimed - kRingSize;  // the rest is overwritten
    const uint64_t waiting = w > from ? w - from : 0;
    return waiting + (rt.pendingPairs.load(std::memory_order_relaxed) > 0 ? 1 : 0);
}

}  // namespace quelta

const double *GetCurrent(int handle, int *count) {
    SlotUse use(handle);
    if (!use || count == nullptr) {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    // A batch read may have left a sample half handed out: its remaining pairs
    // are this result. Otherwise the next sample, whole.
    Plan p;
    const bool pending = PendingPairs(rt) > 0;
    if (!pending && !PlanNext(handle, p)) {
        *count = d.outCount;
        return d.outBuf;
    }
    const int n = pending ? PendingPairs(rt) : p.expansion.total;
    // The new array is allocated before anything moves, so that a failed
    // allocation leaves the previous result in place and loses no sample.
    double *out = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(n)));
    if (out == nullptr) {
        *count = d.outCount;
        return d.outBuf;
    }
    if (pending) {
        Emit(rt.expansion, out, n);
        rt.pendingPairs.store(0, std::memory_order_relaxed);
    } else {
        Emit(p.expansion, out, n);
        Commit(handle, p);
    }
    std::free(d.outBuf);
    d.outBuf = out;
    d.outCount = 2 * n;
    *count = d.outCount;
    SettleReady(handle);
    return out;
}

double GetCurrentLast(int handle) {
    SlotUse use(handle);
    if (!use) return std::nan("");
    DeviceRecord &d = QueltaDev[handle];
    // Under the slot lock no read is being decoded and no reset is half done,
    // so the slot before writePos holds the newest sample of this run.
    std::lock_guard<std::mutex> guard(Runtime[handle].lock);
    if (LoadRelaxed(d.recvCount) == 0 || d.samples == nullptr) return std::nan("");
    const int32_t writePos = LoadRelaxed(d.writePos);
    const int32_t slot = writePos > 0 ? writePos - 1 : 999999;
    return CurSwitchToUA(LoadWord(d, slot));
}

const char *GetFwVersion(int handle) {
    SlotUse use(handle);
    if (!use) return nullptr;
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

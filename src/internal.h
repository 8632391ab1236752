// Internal declarations shared by the library's modules. Nothing here is exported.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quelta.h"

namespace quelta {

inline constexpr int kSlotCount = 128;
inline constexpr int kRingSize = 1000001;  // ring slots 0 to 1,000,000
inline constexpr int kReadSize = 2048;     // bytes per read of the tty
inline constexpr int kFrameSize = 64;      // every command frame
inline constexpr int kCarrySize = 15;      // longest packet (16) less one byte
inline constexpr int kMaxJoined = kCarrySize + kReadSize;
inline constexpr int kMinPacket = 5;                  // a time word and a checksum
inline constexpr uint64_t kTimeWrap = 480000000;      // the instrument's time counter period
inline constexpr uint64_t kWrapTolerance = 60000000;  // a smaller step back is not a wrap

// A packet layout as one value, so that its length and position never tear:
// the length in bits 8 to 15, the position of the current field in bits 0 to 7.
inline constexpr uint32_t PackLayout(uint32_t len, uint32_t pos) {
    return len << 8 | pos;
}
inline constexpr uint32_t kLayout8 = PackLayout(8, 4);
inline constexpr uint32_t kLayout16 = PackLayout(16, 12);

// A write that makes no progress for this long fails.
inline constexpr int kWriteStallMs = 1000;

// How far the pairs of the sample being handed out have got. GetCurrent and
// GetCurrentBatch both hand out from it, so a host may switch between them.
struct Expansion {
    int32_t total = 0;    // pairs of the sample; 0: none pending
    int32_t done = 0;     // pairs handed out so far
    bool single = false;  // one pair at the sample's own time
    double baseTime = 0;  // time of the sample handed out before it
    double running = 0;   // current of the last pair handed out, as summed
    double step = 0;      // current added per pair
    double time = 0;      // the sample's time
    double value = 0;     // the sample's current, uA
};

// The use gate of a slot: bit 30 says the slot is open, the bits below count
// the host calls inside it. A call enters by counting itself and proceeds only
// if the slot is open; ClosePort clears the open bit and waits for the count to
// drain before it frees anything, so no call ever meets a released buffer or a
// closed descriptor.
inline constexpr uint32_t kGateOpen = 1u << 30;
inline constexpr uint32_t kGateUsers = kGateOpen - 1;

// What a slot needs beyond its DeviceRecord.
struct SlotRuntime {
    // The reader thread holds `lock` while it handles one read (reply handling,
    // decoding, conditioning). Host calls that rewrite what that handling uses
    // (DevReset, Filter_Init, the link-state changes of StartSample and
    // StopSample) take it too, so they never interleave with a read's handling.
    // The per-sample pipeline itself takes no lock.
    std::mutex lock;
    // One frame at a time on the tty: host threads and the reader thread both
    // send. Taken after `lock` where both are held.
    std::mutex writeLock;
    std::atomic<uint32_t> gate{0};
    pthread_t thread{};
    bool hasThread = false;  // written by OpenPort and ClosePort only
    // eventfd that ClosePort signals: it ends the reader's poll and any write
    // waiting for room, and stays readable until the slot is closed.
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    // The line hung up or failed; the reader then waits for ClosePort alone.
    std::atomic<bool> lineGone{false};
    std::atomic<int> lineError{0};
    // The packet layout this slot's own identity reply chose; 0 until one came.
    std::atomic<uint32_t> layout{0};
    // When the slot's last ClosePort finished, in closes of this process, for
    // reusing the slot closed longest ago; 0 for a slot never closed and while
    // a ClosePort is under way, so that OpenPort never takes a slot being closed.
    std::atomic<uint64_t> closedAt{0};

    // Ring hand-over beyond recvCount. Before it stores a read's samples the
    // decoder publishes how far its writes will reach (`claimed`); a consumer
    // that read a slot (acquire) checks `claimed` after it, so a slot being
    // rewritten after a lap is never handed out.
    std::atomic<uint64_t> claimed{0};
    std::atomic<uint64_t> lost{0};            // samples skipped by an overrun, this run
    std::atomic<uint64_t> bytesDiscarded{0};  // stream bytes skipped by resynchronisation
    std::atomic<uint64_t> writeFailures{0};   // command frames that could not be written
    // Consumer side, the host thread that takes samples: the expansion in
    // progress, and whether the next sample is handed out alone (the first of
    // a run, or the first after a loss).
    Expansion expansion;
    bool nextAlone = true;
    // Pairs of the sample taken last still to come, for status readers on other threads.
    std::atomic<int32_t> pendingPairs{0};

    // The host clocks at the arrival of the latest read that stored samples,
    // beside the device time of its last sample. One writer at a time (the
    // reader, or a reset, both under `lock`); readers on any thread take a
    // consistent copy by the sequence count, which is odd while it is written.
    std::atomic<uint32_t> stampSeq{0};
    std::atomic<uint64_t> stampDevice{0};
    std::atomic<int64_t> stampMono{0};
    std::atomic<int64_t> stampReal{0};
    std::atomic<uint64_t> stamps{0};

    // Wake-ups for hosts that wait. `events` counts reads that stored samples,
    // hang-ups, stops and closes; a waiter sleeps on it (futex) while it is
    // unchanged, and the reader wakes it only when `waiters` says one sleeps.
    std::atomic<uint32_t> events{0};
    std::atomic<int> waiters{0};
    // The recvCount that a lone sleeping waiter needs: the reader wakes it for
    // samples only once they reach that far, not on every read. Several
    // waiters are woken by every read; stop, close, hang-up and restart wake
    // every waiter.
    std::atomic<uint64_t> wakeAt{0};
    // The ready descriptor: an eventfd made at OpenPort, signalled only once a
    // host asked for it (`readyWanted`). Its count is written and cleared only
    // under `readyLock`, each time after a look at what waits made under the
    // same hold, so the reader's signal and the host's clearing never cross:
    // the one that comes second sees what the first did. `readyState` (a
    // ReadyState) lets a host that took samples skip the lock while the
    // descriptor is clear and no reader is signalling.
    int readyFd = -1;
    std::atomic<bool> readyWanted{false};
    std::mutex readyLock;
    std::atomic<uint8_t> readyState{0};

    // The wake-up budget (SetWakeBudget): the host is woken once `budgetSamples`
    // wait or `budgetMicros` have passed since the first of them; either 0: at
    // every read, with the device's own reader thread. While a budget is set the
    // line is read by the coalescing reader, and the device's own thread sleeps
    // on `budgetGen` (a futex word, bumped at every change and by ClosePort).
    std::atomic<int32_t> budgetSamples{0};
    std::atomic<int32_t> budgetMicros{0};
    std::atomic<uint32_t> budgetGen{0};
    // CLOCK_MONOTONIC (ns) no later than the arrival of the oldest sample that
    // waits: the coalescing reader's look before the read that found it, or
    // the device reader's read itself. Written under `lock`.
    std::atomic<int64_t> firstAt{0};
};

// The longest between two looks of the coalescing reader at a line, whatever
// the budget: a tty holds about 4 KB, some 44 ms of a line at full rate.
inline constexpr int64_t kMaxLookNs = 20000000;

inline bool BudgetOn(const SlotRuntime &rt) {
    return rt.budgetSamples.load(std::memory_order_relaxed) > 0 &&
           rt.budgetMicros.load(std::memory_order_relaxed) > 0;
}

// Whether the coalescing reader reads the slot's line: while it has a budget
// and streams. Before that (identity and start replies, which are taken only
// at the start of a read) and after a stop, the device's own reader reads at
// every arrival, as without a budget.
inline bool CoalescerReads(const SlotRuntime &rt, DeviceRecord &d) {
    return BudgetOn(rt) &&
           std::atomic_ref<uint8_t>(d.state).load(std::memory_order_relaxed) == StateStreaming;
}

// A host changed what decides who reads the line (a budget, the link state):
// the device's own reader looks again. Called after the change is stored.
inline void LineOwnerChanged(SlotRuntime &rt);

// The ready descriptor's state, changed under SlotRuntime::readyLock.
enum ReadyState : uint8_t {
    kReadyClear,       // count 0
    kReadySignalling,  // a reader holds the lock, looks at what waits and may write the count
    kReadySignalled,   // count not 0
    kReadySettling,    // step for tests only: a host holds the lock, found nothing and clears
};

// For tests: called, when set, by a thread at a step of the ready descriptor,
// with readyLock held (kReadySignalling: the reader found something to signal
// and has written the eventfd; kReadySettling: the host found nothing
// waiting and has not yet read the count away), so that a test can park it there.
extern std::atomic<void (*)(int handle, ReadyState step)> ReadyStepHook;

extern SlotRuntime Runtime[kSlotCount];

// Handle that indexes the slot table (1 to 127), open or not.
inline bool InTable(int handle) {
    return handle >= 1 && handle < kSlotCount;
}
// Handle given out by OpenPort and not yet closed (a snapshot; a call that
// uses the slot holds a SlotUse instead).
bool IsOpenHandle(int handle);

// A futex wait while word is still seen (timeout null: no limit), and a wake of all its waiters.
long WaitWord(std::atomic<uint32_t> &word, uint32_t seen, const timespec *timeout);
void WakeWord(std::atomic<uint32_t> &word);

inline void LineOwnerChanged(SlotRuntime &rt) {
    rt.budgetGen.fetch_add(1, std::memory_order_seq_cst);
    WakeWord(rt.budgetGen);
}

// Wakes a ClosePort that waits for the calls inside a slot to finish.
void WakeGate(std::atomic<uint32_t> &gate);
// ClosePort's wait for those calls (the gate's open bit already cleared).
void WaitGateDrained(std::atomic<uint32_t> &gate);

// A host call's use of an open slot, for as long as the object lives.
class SlotUse {
  public:
    explicit SlotUse(int handle) : gate_(InTable(handle) ? &Runtime[handle].gate : nullptr) {
        if (gate_ == nullptr) return;
        if ((gate_->fetch_add(1, std::memory_order_acquire) & kGateOpen) == 0) Leave();
    }
    ~SlotUse() {
        if (gate_ != nullptr) Leave();
    }
    SlotUse(const SlotUse &) = delete;
    SlotUse &operator=(const SlotUse &) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

  private:
    void Leave() {
        const uint32_t was = gate_->fetch_sub(1, std::memory_order_release);
        if ((was & kGateOpen) == 0 && (was & kGateUsers) == 1) WakeGate(*gate_);
        gate_ = nullptr;
    }
    std::atomic<uint32_t> *gate_;
};

// The latest arrival stamp of a slot, as one consistent copy.
struct ArrivalStamp {
    uint64_t device = 0;  // device time of the read's last sample
    int64_t mono = 0;     // CLOCK_MONOTONIC at the read's arrival, ns
    int64_t real = 0;     // CLOCK_REALTIME at the same moment, ns
    uint64_t count = 0;   // stamps published since the last reset
};
// Publishes a stamp; the caller holds Runtime[handle].lock.
void PublishStamp(SlotRuntime &rt, const ArrivalStamp &s);
ArrivalStamp ReadStamp(const SlotRuntime &rt);

// The reset of a slot's stream, filter and link state (DevReset's), with the
// hand-over counters. The caller holds Runtime[handle].lock.
void ResetSlot(int handle);

// The decoder's resynchronisation over one read's bytes joined behind the bytes
// carried over from the read before: from offset 0, L bytes whose sum (modulo
// 256) matches their last byte are a packet, else one byte is dropped; the scan
// ends when fewer than L bytes remain, which the caller carries over.
struct PacketScan {
    uint32_t packets = 0;  // packets found; starts[0] to starts[packets - 1] are their offsets
    uint32_t dropped = 0;  // bytes skipped because no packet began there
    uint32_t tail = 0;     // offset of the bytes left over (fewer than L)
};
// L is kMinPacket or more; starts has room for total / L offsets.
PacketScan ScanPackets(const unsigned char *bytes, uint32_t total, uint32_t L, uint32_t *starts);

// Handles one read's bytes by the slot's link state, as the reader thread does.
// The caller holds Runtime[handle].lock.
void HandleRead(int handle, const unsigned char *buf, int count);

// Writes all of length bytes as one frame, waiting for room at most
// kWriteStallMs without progress and never past ClosePort. False (and counted
// in writeFailures) when the frame could not be written whole.
bool WriteFrame(int handle, const unsigned char *data, int length);

// The slot's two eventfds (wakeFd, readyFd), made by OpenPort; false when either
// could not be made. CloseWakeFds closes those that exist.
bool OpenWakeFds(SlotRuntime &rt);
void CloseWakeFds(SlotRuntime &rt);
// Ends the reader's poll (or its sleep while a budget is set) and any write
// waiting for room, for good: ClosePort's.
void WakeReader(SlotRuntime &rt);
// The line hung up or failed (error: its errno, 0 for a hang-up): the hosts learn of it.
void LineGone(int handle, int error);

// The wake-up budget. OpenPort gives a slot the library-wide default before its
// reader starts (ApplyDefaultBudget) and, once the slot is open, has the
// coalescing reader started if the default is a budget (BudgetChanged).
// SetWakeBudget changes a slot's budget under its lock and then calls BudgetChanged.
void ApplyDefaultBudget(SlotRuntime &rt);
bool BudgetChanged(int handle);  // false: no coalescing reader, the budget cleared
// Ends the sleep of the coalescing reader, which then looks at every slot again.
void WakeCoalescer();
// Ends the coalescing reader and waits for its end when no open device has a
// budget: ClosePort's and SetWakeBudget's, with no lock held.
void EndCoalescerIfIdle();

// Tells waiting hosts and the ready descriptor that something happened: new
// samples (a waiter is woken once it has what it asked for) or, with
// everyone true, a stop, restart, close or hang-up (every waiter is woken).
void NotifyHosts(int handle, bool everyone = true);
// CLOCK_MONOTONIC in ns.
int64_t MonotonicNs();
// With a budget: from when the hosts are woken for the samples that wait, by
// the budget's time (the last look of the coalescing reader not too late).
int64_t BudgetDueAt(const SlotRuntime &rt);
// Whether a host may be woken for `waiting` samples now: always with no budget,
// else once the budget's count waits or its time is due.
bool BudgetMet(const SlotRuntime &rt, uint64_t waiting, int64_t now);
// Called by the consumer after it took samples: clears the ready descriptor
// once nothing waits.
void SettleReady(int handle);
// A host asked for the ready descriptor: from now on the reader signals it.
void ArmReady(int handle);
// Sleeps while Runtime[handle].events is still `seen`, at most timeout (null: no
// limit); a futex wait.
long WaitEvents(int handle, uint32_t seen, const timespec *timeout);
// Samples a host can still take now (the one being expanded counts).
uint64_t SamplesWaiting(int handle);

// The consumer's next pairs: continues the sample being expanded or takes the
// next one, copying at most maxPairs pairs to out (time, uA interleaved).
// Returns the pairs copied; 0 when nothing waits.
int TakePairs(int handle, double *out, unsigned char *ends, int maxPairs);
// Pairs still to come of the sample being expanded.
inline int PendingPairs(const SlotRuntime &rt) {
    return rt.expansion.total - rt.expansion.done;
}
// Starts expanding the next sample, skipping what an overrun overwrote. False
// when nothing waits.
bool BeginNextSample(int handle);

template <class T>
inline T LoadRelaxed(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <class T>
inline void StoreRelaxed(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}
template <class T>
inline T LoadAcquire(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_acquire);
}
template <class T>
inline void StoreRelease(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

// A ring slot's current word and time. The host's GetCurrent may read a slot
// that the reader thread rewrites after a full lap of the ring, so both are
// tear-free values. They are stored with release and loaded with acquire: a
// consumer that sees a rewritten value then also sees the decoder's claim
// made before it (see DataHandleEx), which is how it tells a torn slot.
inline int32_t LoadWord(DeviceRecord &d, int slot) {
    return std::atomic_ref<int32_t>(d.samples[slot].raw).load(std::memory_order_acquire);
}
inline void StoreWord(DeviceRecord &d, int slot, int32_t word) {
    std::atomic_ref<int32_t>(d.samples[slot].raw).store(word, std::memory_order_release);
}
inline uint64_t LoadTime(DeviceRecord &d, int slot) {
    return std::atomic_ref<uint64_t>(d.samples[slot].time).load(std::memory_order_acquire);
}
inline void StoreTime(DeviceRecord &d, int slot, uint64_t time) {
    std::atomic_ref<uint64_t>(d.samples[slot].time).store(time, std::memory_order_release);
}

}  // namespace quelta

// The stream as a host waits for it: batch reads into the host's buffer, the
// stream status, a blocking wait and a descriptor for event loops; and the
// wake-ups behind them (futexes and eventfds), which the reader thread and
// ClosePort call.
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>

#include "internal.h"

using namespace quelta;

namespace {

long Futex(std::atomic<uint32_t> &word, int op, uint32_t value, const timespec *timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
}

}  // namespace

namespace quelta {

long WaitWord(std::atomic<uint32_t> &word, uint32_t seen, const timespec *timeout) {
    return Futex(word, FUTEX_WAIT, seen, timeout);
}

void WakeWord(std::atomic<uint32_t> &word) {
    Futex(word, FUTEX_WAKE, INT32_MAX, nullptr);
}

void WakeGate(std::atomic<uint32_t> &gate) {
    Futex(gate, FUTEX_WAKE, INT32_MAX, nullptr);
}

void WaitGateDrained(std::atomic<uint32_t> &gate) {
    for (uint32_t g = gate.load(std::memory_order_acquire); (g & kGateUsers) != 0;
         g = gate.load(std::memory_order_acquire))
        Futex(gate, FUTEX_WAIT, g, nullptr);
}

bool OpenWakeFds(SlotRuntime &rt) {
    rt.wakeFd = eventfd(0, EFD_CLOEXEC);
    rt.readyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return rt.wakeFd >= 0 && rt.readyFd >= 0;
}

void CloseWakeFds(SlotRuntime &rt) {
    if (rt.wakeFd >= 0) close(rt.wakeFd);
    rt.wakeFd = -1;
    if (rt.readyFd >= 0) close(rt.readyFd);
    rt.readyFd = -1;
}

void WakeReader(SlotRuntime &rt) {
    const uint64_t one = 1;
    ssize_t ignored = write(rt.wakeFd, &one, sizeof one);
    (void)ignored;
    rt.budgetGen.fetch_add(1, std::memory_order_seq_cst);
    WakeWord(rt.budgetGen);
}

namespace {

// Tries for the ready descriptor's lock before a host sleeps on it (a few µs).
constexpr int kReadySpins = 2000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Anything for the host to take: samples, or word that the line is gone.
bool SomethingWaits(int handle) {
    return SamplesWaiting(handle) > 0 || Runtime[handle].lineGone.load(std::memory_order_acquire);
}

// What makes the descriptor readable: a gone line, or samples once the budget
// is met or the device is stopped (a stop hands over what came before it).
bool WorthSignalling(int handle, int64_t now) {
    SlotRuntime &rt = Runtime[handle];
    if (rt.lineGone.load(std::memory_order_acquire)) return true;
    const uint64_t waiting = SamplesWaiting(handle);
    if (waiting == 0) return false;
    return LoadRelaxed(QueltaDev[handle].state) == StateStopped || BudgetMet(rt, waiting, now);
}

void AtStep(int handle, ReadyState step) {
    if (auto hook = ReadyStepHook.load(std::memory_order_relaxed)) hook(handle, step);
}

void SignalReady(int handle) {
    SlotRuntime &rt = Runtime[handle];
    std::lock_guard<std::mutex> guard(rt.readyLock);
    if (rt.readyState.load(std::memory_order_relaxed) == kReadySignalled) return;
    // Claimed before the look, by a read-modify-write: a host whose taking
    // comes before the claim in the state's order is seen by the look (its
    // own read-modify-write in SettleReady releases what it took); one that
    // comes after finds the claim and waits for this hold to end.
    rt.readyState.exchange(kReadySignalling, std::memory_order_seq_cst);
    if (!WorthSignalling(handle, MonotonicNs())) {
        rt.readyState.store(kReadyClear, std::memory_order_seq_cst);
        return;
    }
    const uint64_t one = 1;
    ssize_t ignored = write(rt.readyFd, &one, sizeof one);
    (void)ignored;
    AtStep(handle, kReadySignalling);
    rt.readyState.store(kReadySignalled, std::memory_order_seq_cst);
}

}  // namespace

std::atomic<void (*)(int, ReadyState)> ReadyStepHook{nullptr};

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t BudgetDueAt(const SlotRuntime &rt) {
    const int64_t budgetNs = int64_t{rt.budgetMicros.load(std::memory_order_relaxed)} * 1000;
    // The coalescing reader looks at least once in this long: a look this late
    // is the last one before the budget's end.
    const int64_t lookNs = std::min(budgetNs, kMaxLookNs);
    return rt.firstAt.load(std::memory_order_relaxed) + budgetNs - lookNs;
}

bool BudgetMet(const SlotRuntime &rt, uint64_t waiting, int64_t now) {
    if (waiting == 0) return false;
    if (!BudgetOn(rt)) return true;
    return waiting >= static_cast<uint64_t>(rt.budgetSamples.load(std::memory_order_relaxed)) ||
           now >= BudgetDueAt(rt);
}

void NotifyHosts(int handle, bool everyone) {
    SlotRuntime &rt = Runtime[handle];
    // A waiter that sleeps through this increment had stored its target before
    // it began to sleep (see WaitCurrent); one that had not yet begun finds
    // `events` changed and does not sleep. Several waiters are all woken.
    rt.events.fetch_add(1, std::memory_order_seq_cst);
    const int waiters = rt.waiters.load(std::memory_order_seq_cst);
    if (waiters > 0 &&
        (everyone || ((waiters > 1 || LoadRelaxed(QueltaDev[handle].recvCount) >=
                                          rt.wakeAt.load(std::memory_order_seq_cst)) &&
                      BudgetMet(rt, SamplesWaiting(handle), MonotonicNs()))))
        Futex(rt.events, FUTEX_WAKE, INT32_MAX, nullptr);
    if (rt.readyWanted.load(std::memory_order_seq_cst)) SignalReady(handle);
}

void SettleReady(int handle) {
    SlotRuntime &rt = Runtime[handle];
    // A read-modify-write, not a load: a reader that claims the state after it
    // then sees what this host took (see SignalReady). It costs a locked
    // instruction per call; the lock is taken only while the descriptor is
    // signalled or a reader is at it.
    if (rt.readyState.fetch_or(0, std::memory_order_seq_cst) == kReadyClear) return;
    // The host is most often here because the reader's write woke it, and the
    // reader then still holds the lock for the rest of that write and a store:
    // a moment's spin is cheaper than sleeping on the lock and being woken.
    for (int spins = 0; !rt.readyLock.try_lock(); ++spins) {
        if (spins == kReadySpins) {
            rt.readyLock.lock();
            break;
        }
        CpuRelax();
    }
    std::lock_guard<std::mutex> guard(rt.readyLock, std::adopt_lock);
    if (rt.readyState.load(std::memory_order_relaxed) != kReadySignalled || SomethingWaits(handle))
        return;
    AtStep(handle, kReadySettling);
    uint64_t count;
    ssize_t ignored = read(rt.readyFd, &count, sizeof count);
    (void)ignored;
    rt.readyState.store(kReadyClear, std::memory_order_seq_cst);
}

void ArmReady(int handle) {
    SlotRuntime &rt = Runtime[handle];
    rt.readyWanted.store(true, std::memory_order_seq_cst);
    // Either a reader that published before this finds readyWanted set, or
    // this load synchronises with its count and the look below sees its samples.
    (void)rt.events.load(std::memory_order_seq_cst);
    SignalReady(handle);
}

long WaitEvents(int handle, uint32_t seen, const timespec *timeout) {
    return Futex(Runtime[handle].events, FUTEX_WAIT, seen, timeout);
}

}  // namespace quelta

int GetCurrentBatch(int handle, double *pairs, int maxPairs) {
    return GetCurrentBatch_Ex(handle, pairs, nullptr, maxPairs);
}

int GetCurrentBatch_Ex(int handle, double *pairs, unsigned char *sampleEnds, int maxPairs) {
    SlotUse use(handle);
    if (!use || pairs == nullptr || maxPairs < 1) return -1;
    const int copied = TakePairs(handle, pairs, sampleEnds, maxPairs);
    SettleReady(handle);
    return copied;
}

int GetDeviceStatus(int handle, QueltaStatus *status) {
    SlotUse use(handle);
    if (!use || status == nullptr || status->size < offsetof(QueltaStatus, received)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    QueltaStatus s{};
    s.state = LoadAcquire(d.state);
    s.lineGone = rt.lineGone.load(std::memory_order_acquire) ? 1 : 0;
    s.lineError = rt.lineError.load(std::memory_order_relaxed);
    s.received = LoadAcquire(d.recvCount);
    // readCount counts the samples handed out and those skipped as lost.
    const uint64_t lostSkipped = rt.lost.load(std::memory_order_relaxed);
    const uint64_t readCount = LoadRelaxed(d.readCount);
    s.handedOut = readCount >= lostSkipped ? readCount - lostSkipped : 0;
    // Samples already overwritten that the host has not reached yet are lost too.
    const uint64_t claimed = rt.claimed.load(std::memory_order_relaxed);
    const uint64_t overrun = claimed > readCount + kRingSize ? claimed - kRingSize - readCount : 0;
    s.lost = lostSkipped + overrun;
    s.waiting = SamplesWaiting(handle);
    s.bytesDiscarded = rt.bytesDiscarded.load(std::memory_order_relaxed);
    s.writeFailures = rt.writeFailures.load(std::memory_order_relaxed);
    s.pendingPairs = static_cast<uint32_t>(rt.pendingPairs.load(std::memory_order_relaxed));
    const ArrivalStamp stamp = ReadStamp(rt);
    s.stampDeviceTime = stamp.device;
    s.stampMonotonicNs = stamp.mono;
    s.stampRealtimeNs = stamp.real;
    s.stamps = stamp.count;
    const size_t filled = std::min<size_t>(status->size, sizeof s);
    s.size = static_cast<uint32_t>(filled);
    std::memcpy(status, &s, filled);
    return 0;
}

int WaitCurrent(int handle, int minSamples, int timeoutMs) {
    SlotUse use(handle);
    if (!use) return -1;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const uint64_t wanted = static_cast<uint64_t>(std::max(minSamples, 1));
    for (;;) {
        // Read the event count first: anything that happens after this check
        // changes it, and the futex then does not sleep.
        const uint32_t seen = rt.events.load(std::memory_order_seq_cst);
        if (!IsOpenHandle(handle)) return -1;  // ClosePort began while we waited
        const uint64_t received = LoadAcquire(d.recvCount);
        const uint64_t waiting = SamplesWaiting(handle);
        const int result = static_cast<int>(std::min<uint64_t>(waiting, INT_MAX));
        if (rt.lineGone.load(std::memory_order_acquire) || LoadRelaxed(d.state) == StateStopped)
            return result;
        // Enough samples, but the budget lets the host learn of them later:
        // sleep until its time unless its count comes first (the reader wakes
        // us for that).
        int64_t budgetLeftNs = -1;
        if (waiting >= wanted) {
            const int64_t now = MonotonicNs();
            if (BudgetMet(rt, waiting, now)) return result;
            budgetLeftNs = std::max<int64_t>(BudgetDueAt(rt) - now, 1);
        }
        int64_t sleepNs = budgetLeftNs;
        if (timeoutMs >= 0) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return result;
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            sleepNs = sleepNs < 0 ? ns : std::min(sleepNs, ns);
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(sleepNs / 1000000000);
        ts.tv_nsec = static_cast<long>(sleepNs % 1000000000);
        // Ask the reader to wake us only once enough samples came (perhaps
        // early: `received` may be older than `waiting`). The reader heeds the
        // target only while one waiter is counted, and every waiter stores its
        // target after it counts itself and 0 before it leaves: so what the
        // reader finds then is the lone waiter's target, or 0 (a wake-up too many).
        rt.waiters.fetch_add(1, std::memory_order_seq_cst);
        rt.wakeAt.store(received + (waiting >= wanted ? 0 : wanted - waiting),
                        std::memory_order_seq_cst);
        WaitEvents(handle, seen, sleepNs >= 0 ? &ts : nullptr);
        rt.wakeAt.store(0, std::memory_order_seq_cst);
        rt.waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

int GetReadyFd(int handle) {
    SlotUse use(handle);
    if (!use) return -1;
    ArmReady(handle);
    return Runtime[handle].readyFd;
}

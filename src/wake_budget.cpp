// The wake-up budget: how late a host may learn of samples, and the coalescing
// reader that reads the lines of all devices with a budget on one timer.
//
// At the line rate an instrument writes about 1,300 times a second; a reader
// that wakes for every write spends most of its time in the kernel (task
// switch, poll, tty read). With a budget the host has said it needs to hear of
// samples only every so often, so the line need not be read more often either:
// one thread looks at every such device's line in a pass, about once a budget,
// and devices with the same budget fall into the same passes. It reads a line
// only while its device streams: the replies before that are taken only at the
// start of a read, and the device's own reader reads them as they arrive. Measured against
// a reader thread per device sleeping between reads and against a per-device
// VMIN, this costs the least (bench/README.md, "Wake-up budgets").
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "internal.h"

using namespace quelta;

namespace {

constexpr int32_t kMaxBudgetSamples = kRingSize - 1;
constexpr int32_t kMaxBudgetMicros = 10000000;
// The shortest, so that a budget of a few samples does not become a spin.
constexpr int64_t kMinLookNs = 1000000;
// Devices due this soon are looked at in the pass that is under way (early,
// never late), so that devices with one budget share their passes.
constexpr int64_t kTogetherNs = 1000000;
// A look's read is stamped when the look comes, up to a look after the bytes
// arrived; and looks at the pace of the instrument's writes keep one phase
// against them for seconds. The host ties device time to its clock through the
// stamps with the least delay, so this often the reader probes a line: it
// drains it before its sleep, sleeps in poll on it as well, and reads its next
// bytes as they arrive, as promptly as the device's own reader would. The
// first looks at a stream probe: the host's line starts from them, and the
// first may have been preempted.
// Every 200 ms: the host's fit wants one such stamp in each quarter second.
constexpr int64_t kProbeEveryNs = 200000000;
constexpr int kProbesAtStart = 8;
// A probe's poll takes no more of a sleep than this (an instrument writes
// about every millisecond while it streams), so a budget or device changed
// meanwhile is seen as soon.
constexpr int64_t kProbeWaitNs = 3000000;
constexpr int kMaxProbes = 64;

std::atomic<int32_t> DefaultSamples{0};
std::atomic<int32_t> DefaultMicros{0};

// The coalescing reader runs while a device has a budget. It is started by the
// first budget and ended, and waited for, by the ClosePort or SetWakeBudget
// that leaves no device with one, so that a host that closed everything has no
// thread of the library left. `CoalesceLock` orders the starts and the ends.
std::mutex CoalesceLock;
bool CoalesceRunning = false;  // under CoalesceLock
pthread_t CoalesceThread{};    // under CoalesceLock
std::atomic<bool> CoalesceQuit{false};
// Bumped when a budget changes or a device opens or closes: the reader's sleep ends.
std::atomic<uint32_t> CoalesceGen{0};

// The coalescing reader's own view of each slot.
struct Serving {
    bool on = false;
    int64_t lastLook = 0;      // when it last looked at the line
    int64_t nextLook = 0;      // when it looks next
    uint64_t lastCount = 0;    // recvCount then, for the arrival rate
    int64_t nextProbe = 0;     // when a look next waits for bytes to stamp them as they come
    int probesLeft = 0;        // looks that probe whatever the time: a stream's first
    bool probeMissed = false;  // its last probe's poll ended before bytes came
};
Serving Served[kSlotCount];

bool Budgeted(int handle) {
    // Inside the slot's gate: a slot closed and opened again meanwhile is
    // cleared by OpenPort, which must not meet this look at its state.
    SlotUse use(handle);
    const SlotRuntime &rt = Runtime[handle];
    return use && CoalescerReads(rt, QueltaDev[handle]) &&
           !rt.lineGone.load(std::memory_order_acquire);
}

// Reads what the line holds and hands it on; `notify` says whether the hosts
// are to be told (new samples, or a budget now met). Returns false when the
// slot was not open or has no budget any more.
bool Look(int handle, Serving &sv, int64_t now, bool &notify) {
    SlotUse use(handle);
    if (!use) return false;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    if (!BudgetOn(rt) || rt.lineGone.load(std::memory_order_acquire)) return false;
    bool stored = false;
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        // Restarted or stopped meanwhile: the device's own reader has the line.
        if (!CoalescerReads(rt, d)) return false;
        const uint64_t before = d.recvCount;
        // Nothing waited before this read: its samples came after the last look.
        // (A host taking meanwhile can only make this look earlier than it was.)
        const bool nothingWaited = SamplesWaiting(handle) == 0;
        for (;;) {
            unsigned char buf[kReadSize];
            const ssize_t n = read(d.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                LineGone(handle, n == 0 ? 0 : errno);  // hang-up, or a dead device
                return false;
            }
            HandleRead(handle, buf, static_cast<int>(n));
            if (n < kReadSize) break;
        }
        if (d.recvCount != before) {
            stored = true;
            if (nothingWaited) rt.firstAt.store(sv.lastLook, std::memory_order_relaxed);
        }
    }
    const uint64_t waiting = SamplesWaiting(handle);
    notify = stored || (waiting > 0 && BudgetMet(rt, waiting, now));

    // The next look: within the budget's time of the first sample waiting, and
    // about when its count will have come at the rate since the last look.
    const int64_t budgetNs = int64_t{rt.budgetMicros.load(std::memory_order_relaxed)} * 1000;
    int64_t interval = std::min(budgetNs, kMaxLookNs);
    const uint64_t count = LoadRelaxed(d.recvCount);
    const int64_t span = now - sv.lastLook;
    if (count > sv.lastCount && span > 0) {
        const double perNs = static_cast<double>(count - sv.lastCount) / static_cast<double>(span);
        const double samples = rt.budgetSamples.load(std::memory_order_relaxed);
        interval = std::min(interval, static_cast<int64_t>(samples / perNs));
    }
    interval = std::max(interval, kMinLookNs);
    int64_t next = now + interval;
    if (SamplesWaiting(handle) > 0 && !BudgetMet(rt, waiting, now))
        next = std::min(next, std::max(BudgetDueAt(rt), now + kMinLookNs));
    sv.lastLook = now;
    if (count < sv.lastCount) sv.probesLeft = kProbesAtStart;  // a restart: its first looks probe
    sv.lastCount = count < sv.lastCount ? 0 : count;           // a restart counts from 0 again
    sv.nextLook = next;
    return true;
}

// Descriptor of a line the coalescing reader reads, or -1.
int LineFd(int handle) {
    SlotUse use(handle);
    return use && CoalescerReads(Runtime[handle], QueltaDev[handle]) ? QueltaDev[handle].fd : -1;
}

// Spends up to `left` of the sleep on the lines due a probe; false when none is.
bool Probe(int64_t left) {
    pollfd fds[kMaxProbes];
    int handles[kMaxProbes];
    int n = 0;
    // The samples a probe reads wait for the device's next look, which tells
    // the host as it would have (a probe costs the host nothing).
    const auto look = [&](int h) {
        // Its looks stay where they were, in the passes it shares with the
        // devices of its budget (unless the budget wants one sooner).
        bool notify = false;
        const int64_t at = MonotonicNs();
        const int64_t due = Served[h].nextLook;
        if (!Look(h, Served[h], at, notify)) {
            Served[h].on = false;
            return false;
        }
        Served[h].nextLook = std::min(due, Served[h].nextLook);
        return true;
    };
    const int64_t now = MonotonicNs();
    for (int h = 1; h < kSlotCount && n < kMaxProbes; ++h) {
        const Serving &sv = Served[h];
        if (!sv.on || (sv.probesLeft == 0 && now < sv.nextProbe) || !look(h)) continue;
        const int fd = LineFd(h);
        if (fd < 0) continue;
        fds[n] = {fd, POLLIN, 0};
        handles[n++] = h;
    }
    if (n == 0) return false;
    // A read may leave bytes that had come already: only a wait that blocked
    // ends with bytes that came just now. A line that still has some is not
    // probed this time.
    for (int round = 0; round < 3 && poll(fds, static_cast<nfds_t>(n), 0) > 0; ++round)
        for (int i = 0; i < n; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0 && (round == 2 || !look(handles[i])))
                fds[i].fd = -1;
    // A poll cut short by the next look can miss the bytes every time when the
    // looks keep one phase against the writes: a line that missed waits the
    // whole time, and the other lines' looks come that much late, once.
    bool missed = false;
    for (int i = 0; i < n; ++i)
        missed = missed || (fds[i].fd >= 0 && Served[handles[i]].probeMissed);
    const int64_t wait = missed ? kProbeWaitNs : std::min(left, kProbeWaitNs);
    const timespec ts{0, static_cast<long>(wait)};
    const bool came = ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr) > 0;
    for (int i = 0; i < n; ++i) {
        if (fds[i].fd >= 0) Served[handles[i]].probeMissed = !came || fds[i].revents == 0;
    }
    if (came) {
        for (int i = 0; i < n; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
            Serving &sv = Served[handles[i]];
            if (!look(handles[i])) continue;
            sv.nextProbe = MonotonicNs() + kProbeEveryNs;
            sv.probesLeft = std::max(sv.probesLeft - 1, 0);
        }
    }
    return true;
}

void *CoalesceMain(void *) {
    for (;;) {
        const uint32_t gen = CoalesceGen.load(std::memory_order_seq_cst);
        int64_t earliest = INT64_MAX;
        bool any = false;
        const int64_t start = MonotonicNs();
        // The hosts are told after the pass, so that a host of many devices
        // wakes once for all of them rather than once for each.
        int toNotify[kSlotCount];
        int notifyCount = 0;
        for (int h = 1; h < kSlotCount; ++h) {
            Serving &sv = Served[h];
            if (!Budgeted(h)) {
                sv.on = false;
                continue;
            }
            if (!sv.on) {  // new to the coalescing reader: look at once
                sv = Serving{true,  start,         start, LoadRelaxed(QueltaDev[h].recvCount),
                             start, kProbesAtStart};
            }
            bool notify = false;
            if (sv.nextLook <= start + kTogetherNs && !Look(h, sv, MonotonicNs(), notify)) {
                sv.on = false;
                continue;
            }
            if (notify) toNotify[notifyCount++] = h;
            any = true;
            earliest = std::min(earliest, sv.nextLook);
        }
        for (int i = 0; i < notifyCount; ++i) {
            SlotUse use(toNotify[i]);  // closed meanwhile: its descriptors may be gone
            if (use) NotifyHosts(toNotify[i], false);
        }
        if (CoalesceQuit.load(std::memory_order_acquire)) return nullptr;
        if (!any) {
            WaitWord(CoalesceGen, gen, nullptr);
            continue;
        }
        const int64_t left = earliest - MonotonicNs();
        if (left <= 0) continue;
        if (Probe(left)) continue;
        const timespec ts{static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
        WaitWord(CoalesceGen, gen, &ts);
    }
}

// Starts the coalescing reader unless it runs.
bool EnsureCoalescer() {
    std::lock_guard<std::mutex> guard(CoalesceLock);
    if (CoalesceRunning) return true;
    CoalesceQuit.store(false, std::memory_order_release);
    if (pthread_create(&CoalesceThread, nullptr, CoalesceMain, nullptr) != 0) return false;
    // Named here, so that it has its name from the start (ps, perf, the benches).
    pthread_setname_np(CoalesceThread, "quelta-rdall");
    CoalesceRunning = true;
    return true;
}

}  // namespace

void quelta::WakeCoalescer() {
    CoalesceGen.fetch_add(1, std::memory_order_seq_cst);
    WakeWord(CoalesceGen);
}

namespace quelta {

void EndCoalescerIfIdle() {
    std::lock_guard<std::mutex> guard(CoalesceLock);
    if (!CoalesceRunning) return;
    for (int h = 1; h < kSlotCount; ++h)
        if (IsOpenHandle(h) && BudgetOn(Runtime[h])) return;
    CoalesceQuit.store(true, std::memory_order_release);
    WakeCoalescer();
    // It holds no lock of ours while it runs between passes, and a pass ends
    // within a read of each line.
    pthread_join(CoalesceThread, nullptr);
    CoalesceRunning = false;
}

void ApplyDefaultBudget(SlotRuntime &rt) {
    rt.budgetSamples.store(DefaultSamples.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    rt.budgetMicros.store(DefaultMicros.load(std::memory_order_relaxed), std::memory_order_relaxed);
    rt.firstAt.store(0, std::memory_order_relaxed);
}

bool BudgetChanged(int handle) {
    SlotRuntime &rt = Runtime[handle];
    bool started = true;
    if (BudgetOn(rt) && !EnsureCoalescer()) {
        // No thread to read it: the device's own reader keeps the line.
        rt.budgetSamples.store(0, std::memory_order_relaxed);
        rt.budgetMicros.store(0, std::memory_order_relaxed);
        started = false;
    }
    LineOwnerChanged(rt);  // the device's own reader parks or resumes
    WakeCoalescer();
    return started;
}

}  // namespace quelta

int SetWakeBudget(int handle, int samples, int microseconds) {
    if (samples < 0 || samples > kMaxBudgetSamples || microseconds < 0 ||
        microseconds > kMaxBudgetMicros)
        return -1;
    if (handle == 0) {
        DefaultSamples.store(samples, std::memory_order_relaxed);
        DefaultMicros.store(microseconds, std::memory_order_relaxed);
        return 0;
    }
    SlotUse use(handle);
    if (!use) return -1;
    SlotRuntime &rt = Runtime[handle];
    {
        // Under the slot lock no read is being handled, so the first look of
        // the coalescing reader starts from a settled count.
        std::lock_guard<std::mutex> guard(rt.lock);
        rt.budgetSamples.store(samples, std::memory_order_relaxed);
        rt.budgetMicros.store(microseconds, std::memory_order_relaxed);
        rt.firstAt.store(MonotonicNs(), std::memory_order_relaxed);
    }
    const bool started = BudgetChanged(handle);
    // What waits may be due under the new budget: waiters and the descriptor look again.
    NotifyHosts(handle);
    if (!BudgetOn(rt)) EndCoalescerIfIdle();
    return started ? 0 : -1;
}

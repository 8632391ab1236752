// Figures of the host interface (WaitCurrent, GetCurrentBatch, GetReadyFd,
// GetDeviceStatus) over pseudo-terminals. Every measured process holds the library
// and its host alone: the simulated instruments run in quelta_sim_farm, and each
// host, and each reference set beside it, is a process of its own, started from
// this program and measured over the same window of the same run.
//   linerate    11,520 packets/s per device in one write per 694 us: process CPU of
//               a host that waits with WaitCurrent(h, 64, 10) and drains with
//               GetCurrentBatch, and of one that polls GetCurrent every ms, against
//               a bare blocking read loop; beside them, bare loops that wait as a
//               reader thread could (poll, epoll, a blocking read that
//               pthread_cancel ends) and how soon each can be ended
//   throughput  as fast as the pty carries, conditioning off: samples/s reaching a
//               host through GetCurrentBatch and GetCurrent, stored by the reader
//               thread with no consumer, and read by the bare loop
//   latency     a packet's write to WaitCurrent(h, 1, ...) returning with it
//   devices     127 devices at the line rate, drained through WaitCurrent by a host
//               thread each, then by one thread over GetReadyFd and epoll: CPU per
//               device and samples lost, beside a bare loop on one more device
//   budget      wake-up budgets (SetWakeBudget(h, 64, 5000)): 127 devices over
//               GetReadyFd and epoll with and without one, beside 127 bare loops
//               that read as a coalescing reader could (blocking reads, one epoll
//               thread, a thread each sleeping 5 ms between reads, VMIN 255 with
//               VTIME 1, one thread reading all on a 5 ms timer); one device over
//               GetReadyFd with and without one; WaitCurrent's latency with one.
//               Run against an earlier library (bench/compare_budget.sh), the
//               figures that need SetWakeBudget are left out. Not run by default.
//   epoll1      the one-device rows of budget, --rounds times, medians. Not run by default.
//   ./out/bench/bench/quelta_host [--seconds S] [--rounds N] [--packets N] [--phases ...]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "internal.h"
#include "quelta.h"

// Weak, so that this file also builds against a library from before
// SetWakeBudget (bench/compare_budget.sh); null there.
extern "C" __attribute__((weak)) int SetWakeBudget(int handle, int samples, int microseconds);

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr int kPairs = 4096;  // the host's GetCurrentBatch buffer, pairs

Clock::time_point AtNs(int64_t ns) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// CPU and wake-ups of this process and its threads.
int64_t ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// Library reader threads against everything else (the host's threads). A bare
// loop names its reading thread "bare-rd", so it counts as a reader.
struct Use {
    int64_t at = 0;
    int64_t process = 0;
    int64_t readerCpu = 0, hostCpu = 0;       // ns
    uint64_t readerWakes = 0, hostWakes = 0;  // voluntary context switches
};

Use Measure(bool processFirst) {
    Use u;
    if (processFirst) u.process = ProcessCpuNs();
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string name = ThreadName(entry.path());
        int64_t cpu = 0;
        std::ifstream(entry.path() / "schedstat") >> cpu;
        const uint64_t wakes = VoluntarySwitches(entry.path());
        const bool reader = name.starts_with("quelta-rd") || name.starts_with("bare-rd");
        (reader ? u.readerCpu : u.hostCpu) += cpu;
        (reader ? u.readerWakes : u.hostWakes) += wakes;
    }
    if (!processFirst) u.process = ProcessCpuNs();
    u.at = NowNs();
    return u;
}

// The measuring window, marked by the thread that runs a host loop at its first
// wake-up at or after t0 and at or after t1.
class Window {
  public:
    Window(int64_t t0, int64_t t1) : t0_(t0), t1_(t1) {}
    // True once the window has closed.
    bool tick(int64_t now) {
        if (state_ == 0 && now >= t0_) {
            m0_ = Measure(false);
            state_ = 1;
        }
        if (state_ == 1 && now >= t1_) {
            m1_ = Measure(true);
            state_ = 2;
        }
        return state_ == 2;
    }
    bool closed() const { return state_ == 2; }
    // Marks from a thread that does nothing else: sleeps to t0 and to t1.
    void sleepThrough() {
        std::this_thread::sleep_until(AtNs(t0_));
        tick(NowNs());
        std::this_thread::sleep_until(AtNs(t1_));
        tick(NowNs());
    }
    void emit() const {
        if (state_ != 2) throw Failure("the measuring window did not close");
        Emit("span_s", static_cast<double>(m1_.at - m0_.at) / kSecond);
        Emit("process_ns", static_cast<double>(m1_.process - m0_.process));
        Emit("reader_ns", static_cast<double>(m1_.readerCpu - m0_.readerCpu));
        Emit("host_ns", static_cast<double>(m1_.hostCpu - m0_.hostCpu));
        Emit("reader_wakes", static_cast<double>(m1_.readerWakes - m0_.readerWakes));
        Emit("host_wakes", static_cast<double>(m1_.hostWakes - m0_.hostWakes));
    }

  private:
    int64_t t0_, t1_;
    int state_ = 0;
    Use m0_, m1_;
};

// The measured processes ("roles").

struct RoleArgs {
    std::string name;
    std::vector<std::string> paths;
    int64_t t0 = 0, t1 = 0;  // the measuring window, steady clock ns
    uint64_t expect = 0;     // packets each simulator writes in its run
    std::string out;         // file for the latency records
};

QueltaStatus Status(int h) {
    QueltaStatus s{};
    s.size = sizeof s;
    if (GetDeviceStatus(h, &s) != 0) throw Failure("GetDeviceStatus failed");
    return s;
}

// Opens every path, waits for the identity replies and starts the streams.
std::vector<int> OpenAndStart(const std::vector<std::string> &paths) {
    std::vector<int> handles;
    for (const auto &p : paths) {
        const int h = OpenPort(p.c_str());
        if (h < 0) throw Failure("cannot open " + p);
        handles.push_back(h);
    }
    const int64_t until = NowNs() + 5 * kSecond;
    for (int h : handles)
        while (Status(h).state != StateIdentified) {
            if (NowNs() > until) throw Failure("no identity reply");
            std::this_thread::sleep_for(1ms);
        }
    for (int h : handles) {
        SetType(h, 0);
        if (StartSample(h) != 0) throw Failure("StartSample failed");
    }
    return handles;
}

// Totals of the devices' status, for the check that nothing was lost.
void EmitTotals(const std::vector<int> &handles) {
    uint64_t received = 0, handedOut = 0, lost = 0, discarded = 0, gone = 0;
    for (int h : handles) {
        const QueltaStatus s = Status(h);
        received += s.received;
        handedOut += s.handedOut;
        lost += s.lost;
        discarded += s.bytesDiscarded;
        gone += static_cast<uint64_t>(s.lineGone);
    }
    Emit("received", static_cast<double>(received));
    Emit("handed_out", static_cast<double>(handedOut));
    Emit("lost", static_cast<double>(lost));
    Emit("discarded", static_cast<double>(discarded));
    Emit("line_gone", static_cast<double>(gone));
}

bool AllTaken(const std::vector<int> &handles, uint64_t expect) {
    for (int h : handles) {
        const QueltaStatus s = Status(h);
        if (s.received < expect || s.waiting != 0) return false;
    }
    return true;
}

// ClosePort of an open device whose line is quiet, microseconds.
double TimeClose(int h) {
    const int64_t t = NowNs();
    ClosePort(h);
    return static_cast<double>(NowNs() - t) / 1e3;
}

// Takes every pair waiting; returns how many.
uint64_t DrainBatch(int h, std::vector<double> &buf) {
    uint64_t pairs = 0;
    for (int n; (n = GetCurrentBatch(h, buf.data(), kPairs)) > 0;)
        pairs += static_cast<uint64_t>(n);
    return pairs;
}

// Takes every sample waiting through GetCurrent, one call per sample (the
// handed-out count tells when nothing more came); returns the calls made.
uint64_t DrainGetCurrent(int h) {
    uint64_t calls = 0;
    uint64_t taken = quelta::LoadRelaxed(QueltaDev[h].readCount);
    for (;;) {
        int count = 0;
        GetCurrent(h, &count);
        ++calls;
        const uint64_t now = quelta::LoadRelaxed(QueltaDev[h].readCount);
        if (now == taken) return calls;
        taken = now;
    }
}

// Line rate, one host: `take` waits in its way and takes what waits (true when
// it took something), again and again until the window has closed and every
// packet was taken.
template <class Take>
void RunHost(const RoleArgs &a, Take take) {
    const std::vector<int> hs = OpenAndStart(a.paths);
    const int h = hs[0];
    std::vector<double> buf(2 * kPairs);
    Window w(a.t0, a.t1);
    const int64_t limit = a.t1 + 10 * kSecond;
    int64_t started = 0;
    for (;;) {
        if (take(h, buf) && started == 0) started = NowNs();
        const int64_t now = NowNs();
        if (w.tick(now) && (AllTaken(hs, a.expect) || now > limit)) break;
    }
    w.emit();
    Emit("started_ns", static_cast<double>(started));
    EmitTotals(hs);
    std::this_thread::sleep_for(20ms);
    Emit("close_us", TimeClose(h));
}

// The host interface: WaitCurrent(h, 64, 10), then GetCurrentBatch until nothing waits.
void RoleWait(const RoleArgs &a) {
    RunHost(a, [](int h, std::vector<double> &buf) {
        if (WaitCurrent(h, 64, 10) < 0) throw Failure("WaitCurrent failed");
        return DrainBatch(h, buf) > 0;
    });
}

// A host that wakes on a timer: every `period`, GetCurrent until nothing waits
// (the polling host), or GetCurrentBatch.
void RolePaced(const RoleArgs &a, Clock::duration period, bool batch) {
    Clock::time_point next{};
    RunHost(a, [&](int h, std::vector<double> &buf) {
        if (next == Clock::time_point{}) next = Clock::now();
        next += period;
        std::this_thread::sleep_until(next);
        return batch ? DrainBatch(h, buf) > 0 : DrainGetCurrent(h) > 1;
    });
}

// How a bare loop waits for its bytes.
enum class BareWait {
    kRead,    // blocking read: the reference; nothing can end it on a quiet line
    kPoll,    // poll on an eventfd and the tty, then a non-blocking read (as the reader thread)
    kEpoll,   // epoll_wait on a set made once, then a non-blocking read
    kCancel,  // blocking read with cancellation enabled around it; pthread_cancel ends it
};

void *RunFunction(void *f) {
    (*static_cast<std::function<void()> *>(f))();
    return nullptr;
}

// A bare loop at the line rate: reads `expect` packets' bytes on a thread of its
// own, marking the window there; then, on the quiet line, ends that thread and
// times how long that took.
void RoleBare(const RoleArgs &a, BareWait how) {
    const bool nonBlocking = how == BareWait::kPoll || how == BareWait::kEpoll;
    const int fd = OpenRawTty(a.paths[0], nonBlocking);
    const int wake = eventfd(0, EFD_CLOEXEC);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int f : {wake, fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = f;
        epoll_ctl(ep, EPOLL_CTL_ADD, f, &ev);
    }
    Window w(a.t0, a.t1);
    const uint64_t want = a.expect * 8;
    std::promise<uint64_t> done;
    std::function<void()> loop = [&] {
        pthread_setname_np(pthread_self(), "bare-rd");
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        uint8_t buf[quelta::kReadSize];
        uint64_t got = 0;
        bool told = false;
        for (;;) {
            ssize_t n = -1;
            if (how == BareWait::kPoll) {
                pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
                if (poll(fds, 2, -1) <= 0) continue;
                if ((fds[0].revents & POLLIN) != 0) return;
                n = read(fd, buf, sizeof buf);
            } else if (how == BareWait::kEpoll) {
                epoll_event ev[2];
                const int k = epoll_wait(ep, ev, 2, -1);
                if (k <= 0) continue;
                for (int i = 0; i < k; ++i)
                    if (ev[i].data.fd == wake) return;
                n = read(fd, buf, sizeof buf);
            } else if (how == BareWait::kCancel) {
                pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
                n = read(fd, buf, sizeof buf);
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            } else {
                n = read(fd, buf, sizeof buf);
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
            w.tick(NowNs());
            if (got >= want && !told) {
                told = true;
                done.set_value(got);
            }
        }
        if (!told) done.set_value(got);
    };
    WriteStartAck(fd);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunFunction, &loop) != 0) throw Failure("pthread_create");
    const uint64_t got = done.get_future().get();
    w.emit();
    const uint64_t received = got / 8;  // whole samples only
    Emit("received", static_cast<double>(received));
    Emit("lost", static_cast<double>(a.expect - std::min(a.expect, received)));
    std::this_thread::sleep_for(20ms);  // the line is quiet: the run has ended
    const int64_t t = NowNs();
    if (how == BareWait::kRead) {
        Emit("close_us", -1);  // no way to end it: the process exit does
        return;
    }
    if (how == BareWait::kCancel) {
        pthread_cancel(thread);
    } else {
        const uint64_t one = 1;
        if (write(wake, &one, sizeof one) != sizeof one) throw Failure("eventfd write");
    }
    pthread_join(thread, nullptr);
    Emit("close_us", static_cast<double>(NowNs() - t) / 1e3);
}

// Throughput with conditioning off: samples/s reaching the consumer (or, with
// none, stored by the reader thread), from the first observation to the last.
enum class Consumer { kNone, kBatch, kBatchWait, kGetCurrent };

void RoleThroughput(const RoleArgs &a, Consumer how) {
    SetNoiseRestrain(0);
    SetDisChargeEnable(0);
    const std::vector<int> hs = OpenAndStart(a.paths);
    const int h = hs[0];
    std::vector<double> buf(2 * kPairs);
    uint64_t got = 0, calls = 0, gotFirst = 0, gotLast = 0;
    int64_t first = 0, last = 0;
    Use u0{};
    int64_t quietSince = NowNs();
    while (got < a.expect && NowNs() - quietSince < 2 * kSecond) {
        uint64_t n = 0;
        switch (how) {
            case Consumer::kNone:
                std::this_thread::sleep_for(100us);
                n = Status(h).received - got;
                break;
            case Consumer::kBatch:
                n = static_cast<uint64_t>(std::max(GetCurrentBatch(h, buf.data(), kPairs), 0));
                ++calls;
                break;
            case Consumer::kBatchWait:
                WaitCurrent(h, 256, 10);
                n = DrainBatch(h, buf);
                ++calls;
                break;
            case Consumer::kGetCurrent: {
                const uint64_t before = quelta::LoadRelaxed(QueltaDev[h].readCount);
                calls += DrainGetCurrent(h);
                n = quelta::LoadRelaxed(QueltaDev[h].readCount) - before;
                break;
            }
        }
        if (n == 0) continue;
        got += n;
        last = quietSince = NowNs();
        gotLast = got;
        if (first == 0) {
            first = last;
            gotFirst = got;
            u0 = Measure(false);
        }
    }
    const Use u1 = Measure(true);
    const double samples = static_cast<double>(gotLast - gotFirst);
    Emit("rate", last > first ? samples / (static_cast<double>(last - first) / kSecond) : 0);
    Emit("got", static_cast<double>(got));
    Emit("reader_ns_per_sample", static_cast<double>(u1.readerCpu - u0.readerCpu) / samples);
    Emit("host_ns_per_sample", static_cast<double>(u1.hostCpu - u0.hostCpu) / samples);
    Emit("host_ns_per_call",
         calls > 0 ? static_cast<double>(u1.hostCpu - u0.hostCpu) / static_cast<double>(calls) : 0);
    EmitTotals(hs);
}

// The bare loop's throughput on the same kind of pty, in samples/s.
void RoleThroughputBare(const RoleArgs &a) {
    const int fd = OpenRawTty(a.paths[0], false);
    WriteStartAck(fd);
    uint8_t buf[quelta::kReadSize];
    uint64_t got = 0, gotFirst = 0;
    int64_t first = 0, last = 0;
    while (got < a.expect * 8) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
        last = NowNs();
        if (first == 0) {
            first = last;
            gotFirst = got;
        }
    }
    Emit("rate", last > first ? static_cast<double>(got - gotFirst) / 8.0 /
                                    (static_cast<double>(last - first) / kSecond)
                              : 0);
    const uint64_t samples = got / 8;  // whole samples only
    Emit("got", static_cast<double>(samples));
}

void WriteRecords(const std::string &file, const std::vector<Seen> &seen) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(seen.data()),
               static_cast<std::streamsize>(seen.size() * sizeof(Seen)));
}

// The library: WaitCurrent(h, 1, 100) returns with the samples waiting; the
// record is that return, and after the drain the samples the drain found more.
void RoleLatency(const RoleArgs &a) {
    const std::vector<int> hs = OpenAndStart(a.paths);
    const int h = hs[0];
    std::vector<double> buf(2 * kPairs);
    std::vector<Seen> seen;
    seen.reserve(static_cast<size_t>(static_cast<double>(a.t1 - NowNs()) / kSecond * 4000) + 1000);
    uint64_t taken = 0;
    while (NowNs() < a.t1) {
        const int n = WaitCurrent(h, 1, 100);
        const int64_t at = NowNs();
        if (n < 0) throw Failure("WaitCurrent failed");
        if (n == 0) continue;
        seen.push_back({at, taken + static_cast<uint64_t>(n)});
        DrainBatch(h, buf);
        taken = Status(h).handedOut;
        seen.push_back({NowNs(), taken});
    }
    WriteRecords(a.out, seen);
    EmitTotals(hs);
}

// The bare loop: when each blocking read returned, and the packets read by then.
void RoleLatencyBare(const RoleArgs &a) {
    const int fd = OpenRawTty(a.paths[0], false);
    std::vector<Seen> seen;
    seen.reserve(static_cast<size_t>(static_cast<double>(a.t1 - NowNs()) / kSecond * 4000) + 1000);
    WriteStartAck(fd);
    uint8_t buf[quelta::kReadSize];
    uint64_t bytes = 0;
    while (NowNs() < a.t1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
        seen.push_back({NowNs(), bytes / 8});
    }
    WriteRecords(a.out, seen);
}

// Many devices, one host thread each: WaitCurrent(h, 64, 10) and GetCurrentBatch.
void RoleDevicesThreads(const RoleArgs &a) {
    const std::vector<int> hs = OpenAndStart(a.paths);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int h : hs)
        hosts.emplace_back([h, &stop] {
            pthread_setname_np(pthread_self(), "host");
            std::vector<double> buf(2 * kPairs);
            while (!stop.load(std::memory_order_relaxed)) {
                if (WaitCurrent(h, 64, 10) < 0) return;
                DrainBatch(h, buf);
            }
        });
    Window w(a.t0, a.t1);
    w.sleepThrough();
    const int64_t limit = a.t1 + 10 * kSecond;
    while (!AllTaken(hs, a.expect) && NowNs() < limit) std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto &t : hosts) t.join();
    w.emit();
    EmitTotals(hs);
    double slowest = 0;
    for (int h : hs) slowest = std::max(slowest, TimeClose(h));
    Emit("close_us", slowest);
}

// Many devices, one host thread: epoll over every device's GetReadyFd, each
// ready device drained with GetCurrentBatch.
void RoleDevicesEpoll(const RoleArgs &a) {
    const std::vector<int> hs = OpenAndStart(a.paths);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int h : hs) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(h);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, GetReadyFd(h), &ev) != 0) throw Failure("epoll_ctl");
    }
    std::vector<double> buf(2 * kPairs);
    Window w(a.t0, a.t1);
    const int64_t limit = a.t1 + 10 * kSecond;
    int64_t nextCheck = 0;
    epoll_event ev[128];
    // Events with nothing to take, and epoll_wait calls, over the whole loop.
    uint64_t calls = 0, events = 0, empty = 0;
    const int64_t started = NowNs();
    for (;;) {
        const int k = epoll_wait(ep, ev, 128, 10);
        ++calls;
        for (int i = 0; i < k; ++i) {
            ++events;
            if (DrainBatch(static_cast<int>(ev[i].data.u32), buf) == 0) ++empty;
        }
        const int64_t now = NowNs();
        if (!w.tick(now) || now < nextCheck) continue;
        if (AllTaken(hs, a.expect) || now > limit) break;
        nextCheck = now + 50'000'000;
    }
    const double loopSeconds = static_cast<double>(NowNs() - started) / kSecond;
    w.emit();
    Emit("epoll_calls_per_s", static_cast<double>(calls) / loopSeconds);
    Emit("events_per_s", static_cast<double>(events) / loopSeconds);
    Emit("empty_events_pct", events > 0 ? 100.0 * static_cast<double>(empty) / events : 0);
    EmitTotals(hs);
    double slowest = 0;
    for (int h : hs) slowest = std::max(slowest, TimeClose(h));
    Emit("close_us", slowest);
}

// The budget the benches set: 64 samples or 5 ms.
constexpr int kBudgetSamples = 64;
constexpr int kBudgetMicros = 5000;

void UseBudget() {
    if (SetWakeBudget == nullptr || SetWakeBudget(0, kBudgetSamples, kBudgetMicros) != 0)
        throw Failure("this library has no SetWakeBudget");
}

// One device over GetReadyFd and epoll, drained with GetCurrentBatch.
void RoleEpollOne(const RoleArgs &a) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    bool added = false;
    RunHost(a, [&](int h, std::vector<double> &buf) {
        if (!added) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, GetReadyFd(h), &ev) != 0) throw Failure("epoll_ctl");
            added = true;
        }
        epoll_event ev[1];
        if (epoll_wait(ep, ev, 1, 10) <= 0) return false;
        return DrainBatch(h, buf) > 0;
    });
}

// 127 bare loops, reading as a coalescing reader could; each counts the bytes
// of its line. Marks the window from the process's main thread.
enum class BareMany {
    kRead,   // a thread each, blocking reads (the reference)
    kEpoll,  // one thread, epoll over all, non-blocking reads
    kSleep,  // a thread each: read what is there, then sleep 5 ms
    kVmin,   // a thread each, blocking reads with VMIN 255 and VTIME 1 (0.1 s)
    kTimer,  // one thread: every 5 ms, read what every line holds
};

void RoleBareMany(const RoleArgs &a, BareMany how) {
    const bool nonBlocking =
        how == BareMany::kEpoll || how == BareMany::kSleep || how == BareMany::kTimer;
    std::vector<int> fds;
    for (const auto &p : a.paths) {
        const int fd = OpenRawTty(p, nonBlocking);
        if (how == BareMany::kVmin) {
            termios tio{};
            tcgetattr(fd, &tio);
            tio.c_cc[VMIN] = 255;
            tio.c_cc[VTIME] = 1;
            tcsetattr(fd, TCSANOW, &tio);
        }
        WriteStartAck(fd);
        fds.push_back(fd);
    }
    const uint64_t want = a.expect * 8;
    std::vector<std::atomic<uint64_t>> got(fds.size());
    std::atomic<bool> stop{false};
    auto drain = [&](size_t i) {
        uint8_t buf[quelta::kReadSize];
        for (;;) {
            const ssize_t n = read(fds[i], buf, sizeof buf);
            if (n <= 0) return;
            got[i].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            if (n < static_cast<ssize_t>(sizeof buf)) return;
        }
    };
    std::vector<std::thread> threads;
    auto name = [] { pthread_setname_np(pthread_self(), "bare-rd"); };
    if (how == BareMany::kRead || how == BareMany::kVmin) {
        for (size_t i = 0; i < fds.size(); ++i)
            threads.emplace_back([&, i] {
                name();
                uint8_t buf[quelta::kReadSize];
                while (got[i].load(std::memory_order_relaxed) < want) {
                    const ssize_t n = read(fds[i], buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                    got[i].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                }
            });
    } else if (how == BareMany::kSleep) {
        for (size_t i = 0; i < fds.size(); ++i)
            threads.emplace_back([&, i] {
                name();
                while (!stop.load(std::memory_order_relaxed) &&
                       got[i].load(std::memory_order_relaxed) < want) {
                    drain(i);
                    std::this_thread::sleep_for(std::chrono::microseconds(kBudgetMicros));
                }
            });
    } else if (how == BareMany::kTimer) {
        threads.emplace_back([&] {
            name();
            auto next = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (size_t i = 0; i < fds.size(); ++i) drain(i);
                next += std::chrono::microseconds(kBudgetMicros);
                std::this_thread::sleep_until(next);
            }
        });
    } else {
        threads.emplace_back([&] {
            name();
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = 0; i < fds.size(); ++i) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            }
            epoll_event ev[128];
            while (!stop.load(std::memory_order_relaxed)) {
                const int k = epoll_wait(ep, ev, 128, 10);
                for (int j = 0; j < k; ++j) drain(static_cast<size_t>(ev[j].data.u64));
            }
        });
    }
    Window w(a.t0, a.t1);
    w.sleepThrough();
    const int64_t limit = a.t1 + 10 * kSecond;
    auto all = [&] {
        for (auto &g : got)
            if (g.load(std::memory_order_relaxed) < want) return false;
        return true;
    };
    while (!all() && NowNs() < limit) std::this_thread::sleep_for(50ms);
    w.emit();
    uint64_t total = 0;
    for (auto &g : got) total += g.load() / 8;
    Emit("received", static_cast<double>(total));
    Emit("lost",
         static_cast<double>(a.expect * fds.size() - std::min(a.expect * fds.size(), total)));
    stop = true;
    std::fflush(stdout);
    _exit(0);  // blocking readers end with the process
}

int RunRole(int argc, char **argv) {
    RoleArgs a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        const std::string value = argv[i + 1];
        if (opt == "--role") a.name = value;
        if (opt == "--t0") a.t0 = std::stoll(value);
        if (opt == "--t1") a.t1 = std::stoll(value);
        if (opt == "--expect") a.expect = std::stoull(value);
        if (opt == "--out") a.out = value;
        if (opt == "--paths")
            for (size_t from = 0; from < value.size();) {
                const size_t comma = std::min(value.find(',', from), value.size());
                a.paths.push_back(value.substr(from, comma - from));
                from = comma + 1;
            }
    }
    // A role that hangs is killed, so the run fails instead of waiting for ever.
    alarm(static_cast<unsigned>(std::max<int64_t>(a.t1 - NowNs(), 0) / kSecond + 60));
    // The role names the process (and its main thread), for ps and perf.
    pthread_setname_np(pthread_self(), a.name.substr(0, 15).c_str());
    Init();
    const std::map<std::string, std::function<void()>> roles = {
        {"wait", [&] { RoleWait(a); }},
        {"poll", [&] { RolePaced(a, 1ms, false); }},
        // As often as WaitCurrent(h, 64, ...) needs to wake: once per 64 samples.
        {"timer64",
         [&] {
             RolePaced(a,
                       std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(64 / kLinePackets)),
                       true);
         }},
        {"bare", [&] { RoleBare(a, BareWait::kRead); }},
        {"bare-poll", [&] { RoleBare(a, BareWait::kPoll); }},
        {"bare-epoll", [&] { RoleBare(a, BareWait::kEpoll); }},
        {"bare-cancel", [&] { RoleBare(a, BareWait::kCancel); }},
        {"tp-none", [&] { RoleThroughput(a, Consumer::kNone); }},
        {"tp-batch", [&] { RoleThroughput(a, Consumer::kBatch); }},
        {"tp-batch-wait", [&] { RoleThroughput(a, Consumer::kBatchWait); }},
        {"tp-getcurrent", [&] { RoleThroughput(a, Consumer::kGetCurrent); }},
        {"tp-bare", [&] { RoleThroughputBare(a); }},
        {"latency", [&] { RoleLatency(a); }},
        {"latency-bare", [&] { RoleLatencyBare(a); }},
        {"devices-threads", [&] { RoleDevicesThreads(a); }},
        {"devices-epoll", [&] { RoleDevicesEpoll(a); }},
        {"devices-epoll-budget",
         [&] {
             UseBudget();
             RoleDevicesEpoll(a);
         }},
        {"epoll-one", [&] { RoleEpollOne(a); }},
        {"epoll-one-budget",
         [&] {
             UseBudget();
             RoleEpollOne(a);
         }},
        {"latency-budget",
         [&] {
             UseBudget();
             RoleLatency(a);
         }},
        {"bare127-read", [&] { RoleBareMany(a, BareMany::kRead); }},
        {"bare127-epoll", [&] { RoleBareMany(a, BareMany::kEpoll); }},
        {"bare127-sleep", [&] { RoleBareMany(a, BareMany::kSleep); }},
        {"bare127-vmin", [&] { RoleBareMany(a, BareMany::kVmin); }},
        {"bare127-timer", [&] { RoleBareMany(a, BareMany::kTimer); }},
    };
    const auto role = roles.find(a.name);
    if (role == roles.end() || a.paths.empty()) {
        std::fprintf(stderr, "quelta_host: unknown role '%s' or no paths\n", a.name.c_str());
        return 2;
    }
    try {
        role->second();
    } catch (const Failure &e) {
        std::fprintf(stderr, "quelta_host %s: %s\n", a.name.c_str(), e.what());
        return 1;
    }
    std::fflush(stdout);
    // A bare loop's thread may still be blocked in read; the exit ends it.
    _exit(0);
}

// The driver: starts the simulator farm and the roles, and prints the figures.

std::string ProgramDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The simulated instruments, in a process of their own.
class Farm {
  public:
    Farm() : child_({ProgramDir() + "/quelta_sim_farm"}, true) {}
    ~Farm() {
        try {
            close();
        } catch (const Failure &) {
        }
    }
    std::vector<std::string> open(int n, double rate, uint64_t maxPackets, bool record) {
        char cmd[128];
        std::snprintf(cmd, sizeof cmd, "open %d %.0f %d %llu %d", n, rate, kAdapterIntervalUs,
                      static_cast<unsigned long long>(maxPackets), record ? 1 : 0);
        child_.send(cmd);
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) paths.push_back(child_.line());
        ok();
        return paths;
    }
    std::vector<uint64_t> sent() {
        child_.send("sent");
        std::istringstream line(child_.line());
        std::vector<uint64_t> v;
        for (uint64_t x; line >> x;) v.push_back(x);
        ok();
        return v;
    }
    // Write times of instrument `index`'s packets, steady clock ns.
    std::vector<int64_t> times(size_t index, const std::string &file) {
        child_.send("times " + std::to_string(index) + " " + file);
        ok();
        std::ifstream in(file, std::ios::binary);
        std::vector<int64_t> v;
        for (int64_t x; in.read(reinterpret_cast<char *>(&x), sizeof x);) v.push_back(x);
        return v;
    }
    void close() {
        child_.send("close");
        ok();
    }

  private:
    void ok() {
        const std::string s = child_.line();
        if (s != "ok") throw Failure("simulator farm: " + s);
    }
    Child child_;
};

std::string Join(const std::vector<std::string> &v, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (i > from ? "," : "") + v[i];
    return s;
}

std::unique_ptr<Child> Spawn(const std::string &role, const std::string &paths, int64_t t0,
                             int64_t t1, uint64_t expect, const std::string &out = "-") {
    return std::make_unique<Child>(
        std::vector<std::string>{ProgramDir() + "/quelta_host", "--role", role, "--paths", paths,
                                 "--t0", std::to_string(t0), "--t1", std::to_string(t1), "--expect",
                                 std::to_string(expect), "--out", out},
        false);
}

using Results = std::map<std::string, double>;

double Get(const Results &r, const std::string &key) {
    const auto it = r.find(key);
    if (it == r.end()) throw Failure("a measured process did not report " + key);
    return it->second;
}
double CorePct(const Results &r, const std::string &key) {
    return Get(r, key) / 1e9 / Get(r, "span_s") * 100;
}

struct Settings {
    double seconds = 5.0;
    int rounds = 3;
    uint64_t packets = 8'000'000;
    std::string tmp;
};

int64_t Ns(double seconds) {
    return static_cast<int64_t>(seconds * kSecond);
}

// A role that began its stream after the window opened measured less than the window.
void CheckStarted(const std::string &name, const Results &r, int64_t t0) {
    if (r.count("started_ns") != 0 && Get(r, "started_ns") > static_cast<double>(t0))
        std::printf("warning: %s started its stream after the window opened\n", name.c_str());
}

void LineRate(const Settings &s) {
    std::printf(
        "\n## Line rate: 11,520 packets/s in one write per 694 us per device, %.1f s, every "
        "host and reference a process of its own\n",
        s.seconds);
    Farm farm;
    const double settle = 1.0;
    const auto expect = static_cast<uint64_t>(kLinePackets * (settle + s.seconds + 1.0));
    const std::vector<std::string> names = {"wait",      "poll",       "timer64",    "bare",
                                            "bare-poll", "bare-epoll", "bare-cancel"};
    const auto paths = farm.open(static_cast<int>(names.size()), kLinePackets, expect, false);
    const int64_t t0 = NowNs() + Ns(settle), t1 = t0 + Ns(s.seconds);
    std::vector<std::unique_ptr<Child>> roles;
    for (size_t i = 0; i < names.size(); ++i)
        roles.push_back(Spawn(names[i], paths[i], t0, t1, expect));
    std::map<std::string, Results> r;
    for (size_t i = 0; i < names.size(); ++i) {
        r[names[i]] = roles[i]->results();
        CheckStarted(names[i], r[names[i]], t0);
    }
    const double bare = CorePct(r["bare"], "process_ns");
    auto wakes = [&](const std::string &n, const char *k) {
        return Get(r[n], k) / Get(r[n], "span_s");
    };
    auto perWake = [&](const std::string &n, const char *cpu, const char *k) {
        return Get(r[n], cpu) / std::max(1.0, Get(r[n], k)) / 1e3;
    };
    std::printf(
        "| host | process CPU | / bare loop | reader thread | host thread(s) | "
        "wake-ups/s reader, host | samples received, lost | ClosePort |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::string n : {"wait", "poll", "timer64"})
        std::printf(
            "| %s | %.3f %% | %.2f | %.3f %% (%.1f us/wake) | %.3f %% (%.1f us/wake) | %.0f, "
            "%.0f | %.0f of %llu, %.0f | %.0f us |\n",
            n == "wait"   ? "WaitCurrent(h, 64, 10) + GetCurrentBatch"
            : n == "poll" ? "GetCurrent every 1 ms"
                          : "GetCurrentBatch every 5.56 ms (64 samples), on a timer",
            CorePct(r[n], "process_ns"), CorePct(r[n], "process_ns") / bare,
            CorePct(r[n], "reader_ns"), perWake(n, "reader_ns", "reader_wakes"),
            CorePct(r[n], "host_ns"), perWake(n, "host_ns", "host_wakes"), wakes(n, "reader_wakes"),
            wakes(n, "host_wakes"), Get(r[n], "received"), static_cast<unsigned long long>(expect),
            Get(r[n], "lost"), Get(r[n], "close_us"));
    std::printf(
        "| bare blocking read loop | %.3f %% | 1 | %.1f us/wake | | %.0f | %.0f of %llu | |\n",
        bare, perWake("bare", "reader_ns", "reader_wakes"), wakes("bare", "reader_wakes"),
        Get(r["bare"], "received"), static_cast<unsigned long long>(expect));

    std::printf("\nHow a reader thread could wait (bare loops, same window):\n");
    std::printf(
        "| wait | process CPU | / blocking read | CPU per wake-up | wake-ups/s | "
        "ended on a quiet line in |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto &[n, label] :
         {std::pair<std::string, const char *>{"bare", "blocking read (cannot be ended)"},
          {"bare-poll", "poll(eventfd, tty) + non-blocking read, as the reader thread"},
          {"bare-epoll", "epoll_wait on a set made once + non-blocking read"},
          {"bare-cancel", "blocking read, cancellation enabled around it; pthread_cancel"}}) {
        const double close = Get(r[n], "close_us");
        char closeText[32] = "never";
        if (close >= 0) std::snprintf(closeText, sizeof closeText, "%.0f us", close);
        std::printf("| %s | %.3f %% | %.2f | %.1f us | %.0f | %s |\n", label,
                    CorePct(r[n], "process_ns"), CorePct(r[n], "process_ns") / bare,
                    perWake(n, "reader_ns", "reader_wakes"), wakes(n, "reader_wakes"), closeText);
    }
}

void Throughput(const Settings &s) {
    std::printf(
        "\n## Throughput: as fast as the pty carries, %llu packets of 8 bytes, conditioning off, "
        "median of %d rounds\n",
        static_cast<unsigned long long>(s.packets), s.rounds);
    const std::vector<std::string> names = {"tp-bare", "tp-none", "tp-batch", "tp-batch-wait",
                                            "tp-getcurrent"};
    std::map<std::string, std::vector<Results>> r;
    Farm farm;
    for (int round = 0; round < s.rounds; ++round) {
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string &n = names[(k + static_cast<size_t>(round)) % names.size()];
            const auto paths = farm.open(1, 0, s.packets, false);
            r[n].push_back(Spawn(n, paths[0], 0, 0, s.packets)->results());
            farm.close();
        }
        std::printf("round %d:", round + 1);
        for (const auto &n : names)
            std::printf(" %s %.2f M/s", n.c_str(), Get(r[n].back(), "rate") / 1e6);
        std::printf("\n");
    }
    auto median = [&](const std::string &n, const std::string &key) {
        std::vector<double> v;
        for (const auto &x : r[n]) v.push_back(Get(x, key));
        return Median(v);
    };
    const double none = median("tp-none", "rate");
    std::printf(
        "| path | samples/s | / reader alone | reader ns/sample | host ns/sample | host ns/call "
        "|\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto &[n, label] :
         {std::pair<std::string, const char *>{"tp-none", "reader thread alone, no consumer"},
          {"tp-batch", "GetCurrentBatch in a loop"},
          {"tp-batch-wait", "WaitCurrent(h, 256, 10) + GetCurrentBatch"},
          {"tp-getcurrent", "GetCurrent in a loop"}})
        std::printf("| %s | %.2f M | %.3f | %.1f | %.1f | %.1f |\n", label, median(n, "rate") / 1e6,
                    median(n, "rate") / none, median(n, "reader_ns_per_sample"),
                    median(n, "host_ns_per_sample"), median(n, "host_ns_per_call"));
    std::printf("| bare read loop, same bytes | %.2f M | %.3f | | | |\n",
                median("tp-bare", "rate") / 1e6, median("tp-bare", "rate") / none);
    std::printf("| GetCurrentBatch / GetCurrent | %.3f |\n",
                median("tp-batch", "rate") / median("tp-getcurrent", "rate"));
}

std::vector<Seen> ReadRecords(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<Seen> v;
    for (Seen x; in.read(reinterpret_cast<char *>(&x), sizeof x);) v.push_back(x);
    return v;
}

void Latency(const Settings &s) {
    std::printf(
        "\n## Latency at the line rate, %.1f s: a packet's write returning to "
        "WaitCurrent(h, 1, 100) returning with it\n",
        s.seconds);
    Farm farm;
    const double settle = 1.0;
    const auto expect = static_cast<uint64_t>(kLinePackets * (settle + s.seconds + 1.0));
    const auto paths = farm.open(2, kLinePackets, expect, true);
    const int64_t t0 = NowNs() + Ns(settle), t1 = t0 + Ns(s.seconds);
    const std::string libFile = s.tmp + "/latency.lib", bareFile = s.tmp + "/latency.bare";
    auto lib = Spawn("latency", paths[0], t0, t1, expect, libFile);
    auto bare = Spawn("latency-bare", paths[1], t0, t1, expect, bareFile);
    const Results rl = lib->results();
    bare->results();
    const auto latency =
        Latencies(farm.times(0, s.tmp + "/times.0"), ReadRecords(libFile), t0, t1 - Ns(0.05));
    const auto bareLatency =
        Latencies(farm.times(1, s.tmp + "/times.1"), ReadRecords(bareFile), t0, t1 - Ns(0.05));
    std::printf("%zu samples (bare loop: %zu); lost %.0f, bytes discarded %.0f\n", latency.size(),
                bareLatency.size(), Get(rl, "lost"), Get(rl, "discarded"));
    PrintLatencies("WaitCurrent(h, 1, 100) returns", latency, bareLatency);
}

void Devices(const Settings &s) {
    constexpr int kDevices = 127;
    std::printf("\n## %d devices at the line rate, %.1f s, beside a bare loop on one more device\n",
                kDevices, s.seconds);
    Farm farm;
    const double settle = 2.0;
    const auto expect = static_cast<uint64_t>(kLinePackets * (settle + s.seconds + 1.0));
    std::printf(
        "| host | process CPU per device | / bare loop's | reader threads | host side | "
        "wake-ups/s per device, reader, host | received of sent | lost | slowest ClosePort |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string mode : {"devices-threads", "devices-epoll"}) {
        const auto paths = farm.open(kDevices + 1, kLinePackets, expect, false);
        const int64_t t0 = NowNs() + Ns(settle), t1 = t0 + Ns(s.seconds);
        auto lib = Spawn(mode, Join(paths, 0, kDevices), t0, t1, expect);
        auto bare = Spawn("bare", paths[kDevices], t0, t1, expect);
        const Results r = lib->results();
        const Results b = bare->results();
        const auto sent = farm.sent();
        uint64_t sentLib = 0;
        for (int i = 0; i < kDevices; ++i) sentLib += sent[static_cast<size_t>(i)];
        farm.close();
        const double perDevice = CorePct(r, "process_ns") / kDevices;
        const double span = Get(r, "span_s");
        std::printf(
            "| %s | %.3f %% of a core | %.2f (bare %.3f %%) | %.3f %% | %.3f %% | %.0f, %.0f | "
            "%.0f of %llu | %.0f | %.0f us |\n",
            mode == "devices-threads" ? "a thread per device: WaitCurrent(h, 64, 10) + "
                                        "GetCurrentBatch"
                                      : "one thread: epoll on GetReadyFd + GetCurrentBatch",
            perDevice, perDevice / CorePct(b, "process_ns"), CorePct(b, "process_ns"),
            CorePct(r, "reader_ns") / kDevices, CorePct(r, "host_ns") / kDevices,
            Get(r, "reader_wakes") / span / kDevices, Get(r, "host_wakes") / span / kDevices,
            Get(r, "received"), static_cast<unsigned long long>(sentLib), Get(r, "lost"),
            Get(r, "close_us"));
        if (Get(r, "discarded") != 0 || Get(r, "line_gone") != 0)
            std::printf("warning: %.0f bytes discarded, %.0f lines gone\n", Get(r, "discarded"),
                        Get(r, "line_gone"));
    }
}

// One device at the line rate over GetReadyFd and epoll, with and without a
// budget, beside a bare loop: `rounds` rounds, the rows in turn, then the median
// of each row and of its ratio to the same round's bare loop.
void OneDevice(const Settings &s, Farm &farm, int rounds) {
    const bool haveBudget = SetWakeBudget != nullptr;
    const double settle = 1.0;
    const auto expect = static_cast<uint64_t>(kLinePackets * (settle + s.seconds + 1.0));
    const std::pair<const char *, const char *> rows[] = {
        {"bare", "bare blocking read loop"},
        {"epoll-one", "library, no budget: epoll on GetReadyFd"},
        {"epoll-one-budget", "library, budget: epoll on GetReadyFd"}};
    std::map<std::string, std::vector<double>> pct, ratio, readerWakes, hostWakes, lost;
    for (int round = 0; round < rounds; ++round) {
        double bare = 0;
        for (const auto &[role, label] : rows) {
            if (std::string_view(role).ends_with("budget") && !haveBudget) continue;
            const auto paths = farm.open(1, kLinePackets, expect, false);
            const int64_t t0 = NowNs() + Ns(settle), t1 = t0 + Ns(s.seconds);
            const Results r = Spawn(role, paths[0], t0, t1, expect)->results();
            farm.close();
            const double p = CorePct(r, "process_ns");
            if (bare == 0) bare = p;
            pct[role].push_back(p);
            ratio[role].push_back(p / bare);
            readerWakes[role].push_back(Get(r, "reader_wakes") / Get(r, "span_s"));
            hostWakes[role].push_back(Get(r, "host_wakes") / Get(r, "span_s"));
            lost[role].push_back(Get(r, "lost"));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "\n| one device, median of %d rounds | CPU, %% of a core | / bare loop | "
        "wake-ups/s, reader, host | lost (largest) |\n|---|---|---|---|---|\n",
        rounds);
    for (const auto &[role, label] : rows) {
        if (pct[role].empty()) continue;
        std::printf("| %s | %.3f %% | %.2f | %.0f, %.0f | %.0f |\n", label, median(pct[role]),
                    median(ratio[role]), median(readerWakes[role]), median(hostWakes[role]),
                    *std::max_element(lost[role].begin(), lost[role].end()));
    }
}

std::string LoadAverage() {
    std::string a, b, c;
    std::ifstream("/proc/loadavg") >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Wake-up budgets; see the file's head. Every figure is process CPU of the
// measured process alone (the simulators run in the farm), in cores.
void Budget(const Settings &s) {
    constexpr int kDevices = 127;
    const bool haveBudget = SetWakeBudget != nullptr;
    std::printf("\n## Wake-up budgets (%d samples or %d us), %.1f s, load %s\n", kBudgetSamples,
                kBudgetMicros, s.seconds, LoadAverage().c_str());
    Farm farm;
    const double settle = 2.0;
    const auto expect = static_cast<uint64_t>(kLinePackets * (settle + s.seconds + 1.0));
    auto runMany = [&](const std::string &role, int devices) {
        const auto paths = farm.open(devices, kLinePackets, expect, false);
        const int64_t t0 = NowNs() + Ns(settle), t1 = t0 + Ns(s.seconds);
        const Results r = Spawn(role, Join(paths, 0, paths.size()), t0, t1, expect)->results();
        const auto sent = farm.sent();
        uint64_t total = 0;
        for (uint64_t x : sent) total += x;
        farm.close();
        return std::make_pair(r, total);
    };
    std::printf(
        "| %d devices | CPU, cores | / 127 bare blocking loops | reader threads | host "
        "side | wake-ups/s, reader, host | received of sent | lost |\n",
        kDevices);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    double bare = 0;
    std::string events;  // the epoll hosts' events
    const std::pair<const char *, const char *> rows[] = {
        {"bare127-read", "bare: a thread each, blocking reads"},
        {"bare127-epoll", "bare: one thread, epoll, non-blocking reads"},
        {"bare127-sleep", "bare: a thread each, reads then sleeps 5 ms"},
        {"bare127-vmin", "bare: a thread each, VMIN 255 / VTIME 1"},
        {"bare127-timer", "bare: one thread reading all every 5 ms"},
        {"devices-epoll", "library, no budget: epoll on GetReadyFd + GetCurrentBatch"},
        {"devices-epoll-budget", "library, budget: epoll on GetReadyFd + GetCurrentBatch"},
    };
    for (const auto &[role, label] : rows) {
        if (std::string_view(role).ends_with("budget") && !haveBudget) continue;
        const auto [r, sent] = runMany(role, kDevices);
        const double cores = CorePct(r, "process_ns") / 100;
        if (bare == 0) bare = cores;
        const double span = Get(r, "span_s");
        std::printf("| %s | %.3f | %.2f | %.3f | %.3f | %.0f, %.0f | %.0f of %llu | %.0f |\n",
                    label, cores, cores / bare, CorePct(r, "reader_ns") / 100,
                    CorePct(r, "host_ns") / 100, Get(r, "reader_wakes") / span,
                    Get(r, "host_wakes") / span, Get(r, "received"),
                    static_cast<unsigned long long>(sent), Get(r, "lost"));
        if (std::string_view(role).starts_with("devices-epoll")) {
            char line[256];
            std::snprintf(line, sizeof line, "| %s | %.0f | %.0f | %.1f %% |\n", label,
                          Get(r, "epoll_calls_per_s"), Get(r, "events_per_s"),
                          Get(r, "empty_events_pct"));
            events += line;
        }
    }
    std::printf(
        "\n| epoll host of %d devices | epoll_wait calls/s | events/s | events with "
        "nothing to take |\n|---|---|---|---|\n%s",
        kDevices, events.c_str());

    OneDevice(s, farm, 1);

    if (!haveBudget) return;
    const auto paths = farm.open(2, kLinePackets, expect, true);
    const int64_t t0 = NowNs() + Ns(1.0), t1 = t0 + Ns(s.seconds);
    const std::string libFile = s.tmp + "/latency.budget", bareFile = s.tmp + "/latency.bare";
    auto lib = Spawn("latency-budget", paths[0], t0, t1, expect, libFile);
    auto bareLat = Spawn("latency-bare", paths[1], t0, t1, expect, bareFile);
    const Results rl = lib->results();
    bareLat->results();
    const auto latency =
        Latencies(farm.times(0, s.tmp + "/times.0"), ReadRecords(libFile), t0, t1 - Ns(0.05));
    const auto bareLatency =
        Latencies(farm.times(1, s.tmp + "/times.1"), ReadRecords(bareFile), t0, t1 - Ns(0.05));
    farm.close();
    std::printf("\n%zu samples; lost %.0f\n", latency.size(), Get(rl, "lost"));
    PrintLatencies("WaitCurrent(h, 1, 100) returns, 5 ms budget", latency, bareLatency);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--role") return RunRole(argc, argv);
    signal(SIGPIPE, SIG_IGN);  // a child that died is reported, not fatal
    Settings s;
    std::string phases = "linerate,throughput,latency,devices";
    for (int i = 1; i < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc ||
            (opt != "--seconds" && opt != "--rounds" && opt != "--packets" && opt != "--phases")) {
            std::fprintf(stderr,
                         "quelta_host: unknown option or missing value '%s' (options: --seconds S, "
                         "--rounds N, --packets N, --phases %s)\n",
                         argv[i], phases.c_str());
            return 2;
        }
        if (opt == "--seconds") s.seconds = std::atof(argv[i + 1]);
        if (opt == "--rounds") s.rounds = std::atoi(argv[i + 1]);
        if (opt == "--packets") s.packets = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--phases") phases = argv[i + 1];
    }
    if (!(s.seconds > 0) || s.rounds < 1 || s.packets == 0) {
        std::fprintf(stderr, "quelta_host: --seconds, --rounds and --packets must be above 0\n");
        return 2;
    }
    auto want = [&](std::string_view phase) { return InList(phases, phase); };
    char tmp[] = "/tmp/quelta-host-XXXXXX";
    if (mkdtemp(tmp) == nullptr) return 1;
    s.tmp = tmp;
    int rc = 0;
    try {
        if (want("linerate")) LineRate(s);
        if (want("throughput")) Throughput(s);
        if (want("latency")) Latency(s);
        if (want("devices")) Devices(s);
        if (want("budget")) Budget(s);
        if (want("epoll1")) {
            Farm farm;
            std::printf("\n## One device over GetReadyFd, %.1f s a row, load %s\n", s.seconds,
                        LoadAverage().c_str());
            OneDevice(s, farm, s.rounds);
        }
    } catch (const Failure &e) {
        std::fprintf(stderr, "quelta_host: %s\n", e.what());
        rc = 1;
    }
    std::filesystem::remove_all(s.tmp);
    return rc;
}

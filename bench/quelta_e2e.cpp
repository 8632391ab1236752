// End-to-end figures over pseudo-terminals, the simulated instrument on the far
// side, each beside a bare read loop that receives the same bytes in the same run:
//   throughput  the simulator writes as fast as the pty takes it; the host drains
//               GetCurrent; samples/s reaching the host against the bare loop's
//   line rate   11,520 packets/s in one write per 694 us, as a USB serial adapter
//               delivers them; the host polls GetCurrent every millisecond; CPU
//               of the library's threads against the bare loop's thread
//   latency     simulator's write to the sample becoming available to GetCurrent
//   quiet       CPU of an open device on a line that carries nothing
//   memory      resident memory per open device, before and after a full ring
//   ./out/bench/bench/quelta_e2e [--seconds S] [--packets N]
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "count_allocations.h"
#include "internal.h"
#include "quelta.h"
#include "quelta_sim.hpp"

// Heap allocations made on one watched thread (the reader thread of the device
// under test), so the line-rate run can show that decoding allocates nothing.
namespace {
std::atomic<uint64_t> watchedAllocations{0};
std::atomic<pthread_t> watchedThread{};
std::atomic<bool> watching{false};
}  // namespace
void CountAllocation() {
    if (watching.load(std::memory_order_relaxed) &&
        pthread_equal(pthread_self(), watchedThread.load(std::memory_order_relaxed)))
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using namespace bench;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of one thread, in seconds.
double ThreadCpu(pthread_t thread) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Thread id of the thread of this process with this name, or 0.
pid_t ThreadNamed(std::string_view name) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (ThreadName(entry.path()) == name)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// Resident memory of the process, bytes.
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// An opened, identified device; closed at the end of its scope.
class Device {
  public:
    explicit Device(const std::string &path) : handle_(OpenPort(path.c_str())) {
        if (handle_ < 0) throw Failure("cannot open " + path);
        const auto until = Clock::now() + 3s;
        while (quelta::LoadAcquire(QueltaDev[handle_].state) != StateIdentified) {
            if (Clock::now() > until) throw Failure("no identity reply on " + path);
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Device() { ClosePort(handle_); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    int handle() const { return handle_; }
    pthread_t reader() const { return quelta::Runtime[handle_].thread; }
    uint64_t stored() const { return quelta::LoadAcquire(QueltaDev[handle_].recvCount); }
    // Hands out every sample available now; returns how many.
    uint64_t drain(uint64_t &calls) const {
        uint64_t got = 0;
        for (;;) {
            int count = 0;
            GetCurrent(handle_, &count);
            ++calls;
            const uint64_t taken = QueltaDev[handle_].readCount;
            if (taken == taken_) return got;
            got += taken - taken_;
            taken_ = taken;
        }
    }
    void start() {
        taken_ = 0;
        if (StartSample(handle_) != 0) throw Failure("StartSample failed");
    }

  private:
    int handle_;
    mutable uint64_t taken_ = 0;
};

// The bare read loop: opens the pty as the library does, starts the stream with
// a bare StartAck frame and reads with blocking 2048-byte reads, nothing more.
class BareReader {
  public:
    explicit BareReader(const std::string &path) : fd_(OpenRawTty(path, false)) {}
    ~BareReader() { close(fd_); }
    int fd() const { return fd_; }
    BareReader(const BareReader &) = delete;
    BareReader &operator=(const BareReader &) = delete;

    void startStream() const { WriteStartAck(fd_); }
    // Reads until `bytes` have arrived or the line ends; returns the bytes read
    // and the times of the first and last read.
    uint64_t read(uint64_t bytes, Clock::time_point &first, Clock::time_point &last) const {
        uint8_t buf[quelta::kReadSize];
        uint64_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            last = Clock::now();
            if (got == 0) first = last;
            got += static_cast<uint64_t>(n);
        }
        return got;
    }

  private:
    int fd_;
};

struct Settings {
    double seconds = 5.0;          // measuring time of the paced runs
    uint64_t packets = 8'000'000;  // packets of the throughput run
};

quelta_sim::Options FastSim(uint64_t packets) {
    return {.packetsPerSecond = 0, .maxPackets = packets, .recordPackets = false};
}
quelta_sim::Options PacedSim(bool record) {
    return {.packetsPerSecond = kLinePackets,
            .recordPackets = record,
            .writeInterval = std::chrono::microseconds(kAdapterIntervalUs)};
}

struct HostRun {
    double rate = 0;        // samples/s handed out
    double callNs = 0;      // host thread CPU per GetCurrent call
    double readerCore = 0;  // reader thread CPU per second of the run
    uint64_t got = 0;
};

// The library: the host drains GetCurrent as fast as it can.
HostRun LibraryThroughput(uint64_t packets) {
    quelta_sim::Instrument sim(FastSim(packets));
    Device dev(sim.path());
    SetType(dev.handle(), 0);
    const double host0 = ThreadCpu(pthread_self());
    const double reader0 = ThreadCpu(dev.reader());
    dev.start();
    uint64_t calls = 0;
    HostRun r;
    Clock::time_point first{}, last{};
    auto quietSince = Clock::now();
    while (r.got < packets && Clock::now() - quietSince < 2s) {
        const uint64_t n = dev.drain(calls);
        if (n == 0) continue;
        last = quietSince = Clock::now();
        if (r.got == 0) first = last;
        r.got += n;
    }
    const double span = Seconds(last - first);
    r.rate = span > 0 ? static_cast<double>(r.got - 1) / span : 0;
    r.callNs = (ThreadCpu(pthread_self()) - host0) / static_cast<double>(calls) * 1e9;
    r.readerCore = span > 0 ? (ThreadCpu(dev.reader()) - reader0) / span : 0;
    return r;
}

// The bare read loop on the same kind of pty, the same bytes: samples/s equivalent.
double BareThroughput(uint64_t packets) {
    quelta_sim::Instrument sim(FastSim(packets));
    BareReader bare(sim.path());
    bare.startStream();
    Clock::time_point first{}, last{};
    const uint64_t bytes = bare.read(packets * 8, first, last);
    const double span = Seconds(last - first);
    return span > 0 ? static_cast<double>(bytes) / 8.0 / span : 0;
}

template <class T, class F>
T MedianBy(std::vector<T> v, F key) {
    std::sort(v.begin(), v.end(), [&](const T &a, const T &b) { return key(a) < key(b); });
    return v[v.size() / 2];
}

void Throughput(const Settings &s) {
    constexpr int kRounds = 3;
    std::printf(
        "\n## Throughput: simulator as fast as the pty takes it, %llu packets of 8 bytes, "
        "median of %d rounds\n",
        static_cast<unsigned long long>(s.packets), kRounds);
    std::vector<HostRun> hosts;
    std::vector<double> bares;
    for (int i = 0; i < kRounds; ++i) {
        hosts.push_back(LibraryThroughput(s.packets));
        bares.push_back(BareThroughput(s.packets));
        std::printf("round %d : library %.2f M samples/s (%llu handed out), bare %.2f M\n", i + 1,
                    hosts.back().rate / 1e6, static_cast<unsigned long long>(hosts.back().got),
                    bares.back() / 1e6);
    }
    const HostRun host = MedianBy(hosts, [](const HostRun &r) { return r.rate; });
    const double bare = MedianBy(bares, [](double r) { return r; });
    std::printf("| samples/s reaching the host | %.2f M | %.0fx line rate |\n", host.rate / 1e6,
                host.rate / kLinePackets);
    std::printf("| bare read loop, same bytes  | %.2f M | %.0fx line rate |\n", bare / 1e6,
                bare / kLinePackets);
    std::printf("| library / bare              | %.2f |\n", host.rate / bare);
    std::printf("| GetCurrent call, host CPU   | %.1f ns |\n", host.callNs);
    std::printf("| reader thread               | %.0f %% of a core |\n", host.readerCore * 100);
}

// Sleeps until the next whole period after `next`, and advances it.
void SleepPeriod(Clock::time_point &next, Clock::duration period) {
    next += period;
    std::this_thread::sleep_until(next);
}

void LineRate(const Settings &s) {
    std::printf(
        "\n## Line rate: 11,520 packets/s in one write per 694 us, GetCurrent every ms, %.1f s\n",
        s.seconds);
    quelta_sim::Instrument libSim(PacedSim(false));
    quelta_sim::Instrument bareSim(PacedSim(false));
    Device dev(libSim.path());
    SetType(dev.handle(), 0);
    BareReader bare(bareSim.path());

    const auto measure =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    const Clock::time_point t0 = Clock::now() + 500ms;  // both streams settled
    const Clock::time_point t1 = t0 + measure;

    // The bare loop reads until the simulator hangs up after t1.
    std::atomic<uint64_t> bareBytes{0};
    std::atomic<pid_t> bareTid{0};
    std::thread bareThread([&] {
        bareTid = gettid();
        Clock::time_point first, last;
        bare.startStream();
        bareBytes = bare.read(UINT64_MAX, first, last);
    });
    // A host that only wakes every millisecond and calls nothing: the share of the
    // host thread's CPU that is its own timer, not the library.
    std::atomic<bool> idleStop{false};
    std::atomic<pid_t> idleTid{0};
    std::thread idleHost([&] {
        idleTid = gettid();
        Clock::time_point next = Clock::now();
        while (!idleStop.load(std::memory_order_relaxed)) SleepPeriod(next, 1ms);
    });
    dev.start();
    watchedThread.store(dev.reader());
    const pid_t readerTid = ThreadNamed("quelta-rd" + std::to_string(dev.handle()));
    const pid_t hostTid = gettid();
    // CPU and wake-ups of the host, reader, bare-loop and timer-only threads, and
    // the samples stored, at the start and the end of the window.
    enum { kHost, kReader, kBare, kIdle, kThreads };
    struct Mark {
        double cpu[kThreads];
        uint64_t wakes[kThreads];
        double process;
        uint64_t stored;
    };
    auto mark = [&] {
        const pthread_t threads[kThreads] = {pthread_self(), dev.reader(),
                                             bareThread.native_handle(), idleHost.native_handle()};
        const pid_t tids[kThreads] = {hostTid, readerTid, bareTid, idleTid};
        Mark m{};
        for (int k = 0; k < kThreads; ++k) {
            m.cpu[k] = ThreadCpu(threads[k]);
            m.wakes[k] = VoluntarySwitches("/proc/self/task/" + std::to_string(tids[k]));
        }
        m.process = ProcessCpu();
        m.stored = dev.stored();
        return m;
    };
    watchedAllocations.store(0);

    uint64_t calls = 0, gotInWindow = 0;
    Mark m0{}, m1{};
    bool started = false;
    Clock::time_point next = Clock::now();
    for (;;) {
        SleepPeriod(next, 1ms);
        const uint64_t n = dev.drain(calls);
        const auto now = Clock::now();
        if (!started && now >= t0) {
            started = true;
            m0 = mark();
            watching = true;
        } else if (started) {
            gotInWindow += n;
        }
        if (now >= t1) {
            watching = false;
            m1 = mark();
            break;
        }
    }
    const double span = Seconds(measure);
    bareSim.hangUp();
    bareThread.join();
    idleStop = true;
    idleHost.join();

    double cpu[kThreads], wakes[kThreads];
    for (int k = 0; k < kThreads; ++k) {
        cpu[k] = m1.cpu[k] - m0.cpu[k];
        wakes[k] = static_cast<double>(m1.wakes[k] - m0.wakes[k]);
    }
    const double library = cpu[kHost] + cpu[kReader];
    const double bareCpu = cpu[kBare];
    auto toBare = [&](double x) { return bareCpu > 0 ? x / bareCpu : 0.0; };
    const uint64_t decoded = m1.stored - m0.stored;
    std::printf(
        "library : %llu samples stored, %llu handed out in the window; host thread %.2f ms, reader "
        "thread %.2f ms CPU\n",
        static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(gotInWindow),
        cpu[kHost] * 1e3, cpu[kReader] * 1e3);
    std::printf("bare    : %llu bytes in all; %.2f ms CPU in the window\n",
                static_cast<unsigned long long>(bareBytes.load()), bareCpu * 1e3);
    std::printf("process : %.2f ms CPU in the window (both simulators included)\n",
                (m1.process - m0.process) * 1e3);
    std::printf("wake-ups/s: host %.0f, reader %.0f, bare loop %.0f, timer-only thread %.0f\n",
                wakes[kHost] / span, wakes[kReader] / span, wakes[kBare] / span,
                wakes[kIdle] / span);
    std::printf("CPU per wake-up: reader %.1f us, bare loop %.1f us, timer-only thread %.1f us\n",
                cpu[kReader] / std::max(1.0, wakes[kReader]) * 1e6,
                bareCpu / std::max(1.0, wakes[kBare]) * 1e6,
                cpu[kIdle] / std::max(1.0, wakes[kIdle]) * 1e6);
    std::printf("| samples/s decoded at the line rate      | %.0f | %.3fx line rate |\n",
                static_cast<double>(decoded) / span,
                static_cast<double>(decoded) / span / kLinePackets);
    std::printf("| library CPU (host + reader thread)      | %.3f %% of a core |\n",
                library / span * 100);
    std::printf("| bare read loop CPU                      | %.3f %% of a core |\n",
                bareCpu / span * 100);
    std::printf("| library / bare                          | %.2f |\n", toBare(library));
    std::printf("| reader thread alone                     | %.3f %% of a core | %.2fx bare |\n",
                cpu[kReader] / span * 100, toBare(cpu[kReader]));
    std::printf("| host thread alone                       | %.3f %% of a core |\n",
                cpu[kHost] / span * 100);
    std::printf("| a thread that only wakes every ms       | %.3f %% of a core | %.2fx bare |\n",
                cpu[kIdle] / span * 100, toBare(cpu[kIdle]));
    std::printf("| library less the host's own timer / bare | %.2f |\n",
                toBare(library - cpu[kIdle]));
    std::printf("| heap allocations per decoded sample     | %.4f |\n",
                decoded > 0
                    ? static_cast<double>(watchedAllocations.load()) / static_cast<double>(decoded)
                    : 0.0);
}

// When the simulator wrote each packet, steady clock ns.
std::vector<int64_t> WrittenNs(const std::vector<quelta_sim::Packet> &packets) {
    std::vector<int64_t> written;
    written.reserve(packets.size());
    for (const auto &p : packets) written.push_back(Ns(p.written));
    return written;
}

// Time from the simulator's write of a packet to its sample becoming available to
// GetCurrent (the decoder's release of recvCount), watched every few microseconds;
// beside it, in the same run, the time to the bare loop's read that returns it.
void Latency(const Settings &s) {
    std::printf("\n## Latency at the line rate, %.1f s\n", s.seconds);
    prctl(PR_SET_TIMERSLACK, 1UL);
    quelta_sim::Instrument sim(PacedSim(true));
    quelta_sim::Instrument bareSim(PacedSim(true));
    Device dev(sim.path());
    SetType(dev.handle(), 0);
    BareReader bare(bareSim.path());
    // Every buffer is written through before the measurement, so that no page
    // fault of the measuring threads shows as latency.
    const size_t room = static_cast<size_t>(s.seconds * 20000) + 1000;
    std::vector<Seen> seen(room), bareSeen(room);
    std::vector<Clock::duration> periods(100000);
    size_t nSeen = 0, nBare = 0, nPeriods = 0;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(s.seconds));
    std::thread bareThread([&] {
        bare.startStream();
        uint8_t buf[quelta::kReadSize];
        uint64_t bytes = 0;
        while (nBare < room) {
            const ssize_t n = read(bare.fd(), buf, sizeof buf);
            if (n <= 0) break;
            bytes += static_cast<uint64_t>(n);
            bareSeen[nBare++] = {NowNs(), bytes / 8};
        }
    });
    dev.start();
    uint64_t last = 0;
    auto prev = Clock::now();
    while (prev < until && nSeen < seen.size()) {
        std::this_thread::sleep_for(5us);
        const uint64_t c = dev.stored();
        const auto now = Clock::now();
        if (nPeriods < periods.size()) periods[nPeriods++] = now - prev;
        prev = now;
        if (c != last) {
            seen[nSeen++] = {Ns(now), c};
            last = c;
        }
    }
    bareSim.hangUp();
    bareThread.join();
    seen.resize(nSeen);
    bareSeen.resize(nBare);
    periods.resize(nPeriods);
    const auto latency = Latencies(WrittenNs(sim.packets()), seen);
    const auto bareLatency = Latencies(WrittenNs(bareSim.packets()), bareSeen);
    std::sort(periods.begin(), periods.end());
    const double resolution =
        periods.empty()
            ? 0
            : std::chrono::duration<double, std::micro>(periods[periods.size() / 2]).count();
    std::printf("%zu samples (bare loop: %zu); the watcher looked every %.0f us (median)\n",
                latency.size(), bareLatency.size(), resolution);
    PrintLatencies("library: available to GetCurrent", latency, bareLatency);
}

// CPU of an open, identified device whose line carries nothing.
void Quiet(const Settings &s) {
    std::printf("\n## Quiet line: one open device, nothing on the line, %.1f s\n", s.seconds);
    quelta_sim::Instrument sim;
    Device dev(sim.path());
    std::this_thread::sleep_for(200ms);
    const double reader0 = ThreadCpu(dev.reader()), process0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    const double reader = ThreadCpu(dev.reader()) - reader0, process = ProcessCpu() - process0;
    std::printf("| reader thread CPU | %.3f ms in %.1f s |\n", reader * 1e3, s.seconds);
    std::printf("| process CPU       | %.3f ms in %.1f s (the simulator included) |\n",
                process * 1e3, s.seconds);
}

// Resident memory per open device: after OpenPort and the identity reply, and once
// the device's ring has been written round (the simulator streaming as fast as it can).
void Memory() {
    constexpr int kDevices = 4;
    std::printf("\n## Memory: %d devices\n", kDevices);
    std::vector<std::unique_ptr<quelta_sim::Instrument>> sims;
    for (int i = 0; i < kDevices; ++i)
        sims.push_back(std::make_unique<quelta_sim::Instrument>(FastSim(0)));
    const double base = ResidentBytes();
    std::vector<std::unique_ptr<Device>> devs;
    for (auto &sim : sims) devs.push_back(std::make_unique<Device>(sim->path()));
    const double opened = ResidentBytes();
    for (auto &dev : devs) {
        SetType(dev->handle(), 0);
        dev->start();
    }
    const auto until = Clock::now() + 30s;
    for (auto &dev : devs)
        while (dev->stored() < static_cast<uint64_t>(quelta::kRingSize) + 1000 &&
               Clock::now() < until)
            std::this_thread::sleep_for(10ms);
    for (auto &sim : sims) sim->hangUp();
    const double full = ResidentBytes();
    devs.clear();
    const double closed = ResidentBytes();
    malloc_trim(0);  // what the allocator keeps for reuse goes back to the system
    const double trimmed = ResidentBytes();
    const double mb = 1024.0 * 1024.0;
    std::printf("| per device after OpenPort    | %.2f MiB |\n", (opened - base) / kDevices / mb);
    std::printf("| per device with a full ring  | %.2f MiB (the ring: %.2f MiB) |\n",
                (full - base) / kDevices / mb,
                static_cast<double>(sizeof(Sample)) * quelta::kRingSize / mb);
    std::printf(
        "| after ClosePort of all       | %.2f MiB above the start; %.2f MiB after malloc_trim |\n",
        (closed - base) / mb, (trimmed - base) / mb);
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    std::string phases = "throughput,linerate,latency,quiet,memory";
    for (int i = 1; i < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc || (opt != "--seconds" && opt != "--packets" && opt != "--phases")) {
            std::fprintf(stderr,
                         "quelta_e2e: unknown option or missing value '%s' (options: --seconds S, "
                         "--packets N, --phases %s)\n",
                         argv[i], phases.c_str());
            return 2;
        }
        if (opt == "--seconds") s.seconds = std::atof(argv[i + 1]);
        if (opt == "--packets") s.packets = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--phases") phases = argv[i + 1];
    }
    if (!(s.seconds > 0) || s.packets == 0) {
        std::fprintf(stderr, "quelta_e2e: --seconds and --packets must be above 0\n");
        return 2;
    }
    auto want = [&](std::string_view phase) { return InList(phases, phase); };
    Init();
    try {
        if (want("throughput")) Throughput(s);
        if (want("linerate")) LineRate(s);
        if (want("latency")) Latency(s);
        if (want("quiet")) Quiet(s);
        if (want("memory")) Memory();
    } catch (const Failure &e) {
        std::fprintf(stderr, "quelta_e2e: %s\n", e.what());
        return 1;
    }
    return 0;
}

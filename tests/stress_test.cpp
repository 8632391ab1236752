// Stress and fault tests through the library's public interface, with simulated
// instruments on pseudo-terminals: many devices at the line rate, open/close
// cycles, restarts while streaming, unplugs, bad bytes on the line and a host
// that falls a whole ring behind. Each test runs its body in fresh processes
// (see RunInChildren); QUELTA_STRESS_SCALE scales the sizes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quelta.h"
#include "quelta_sim.hpp"
#include "stress_support.h"
#include "wake_budget_mode.h"
#include "wire.h"

using namespace std::chrono_literals;
using namespace stress;
using quelta_sim::Instrument;
using quelta_sim::Options;

namespace {

constexpr double kLineRate = 11520;  // packets per second of an 8-byte stream at 921600 baud
constexpr uint64_t kRingSlots = 1000001;
constexpr int kHandles = 127;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps state for memory that was freed: some resident growth is its own.
constexpr double kResidentSlack = 32e6;
#else
constexpr double kResidentSlack = 8e6;
#endif

// Currents come out exactly as the instrument sent them.
void InitWithoutConditioning() {
    Init();
    SetNoiseRestrain(0);
    SetDisChargeEnable(0);
}

// Opens the instrument and waits for its identity reply.
int OpenIdentified(const Instrument &sim) {
    const int h = OpenPort(sim.path().c_str());
    EXPECT_GT(h, 0);
    if (h > 0) {
        EXPECT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; }));
    }
    return h;
}

double SentUA(const quelta_sim::Packet &p) {
    return quelta_sim::wordToUA(p.word);
}

// Index of the first sample taken that is not packet k of `sent` handed out
// alone (one pair) at device time `firstTime` + k, or -1 when all are.
long FirstMismatch(const std::vector<Taken> &got, const std::vector<quelta_sim::Packet> &sent,
                   uint64_t firstTime) {
    if (got.size() > sent.size()) return static_cast<long>(sent.size());
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k].count != 2 || got[k].time != static_cast<double>(firstTime + k) ||
            got[k].uA != SentUA(sent[k]))
            return static_cast<long>(k);
    }
    return -1;
}

std::string Describe(const std::vector<Taken> &got, long k) {
    if (k < 0 || static_cast<size_t>(k) >= got.size()) return "sample " + std::to_string(k);
    const Taken &t = got[static_cast<size_t>(k)];
    char text[128];
    std::snprintf(text, sizeof text, "sample %ld: time %.0f, %.3f uA, %d doubles", k, t.time, t.uA,
                  t.count);
    return text;
}

TEST(Stress, ManyDevicesAtTheLineRateLoseNothing) {
    if (!InChild()) return RunInChildren(1);
    // Five descriptors a device (the library's two, the simulator's three): raise a
    // low soft limit as far as the hard one allows.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    InitWithoutConditioning();
    const double seconds = 4.0 * Scale() < 0.5 ? 0.5 : 4.0 * Scale();
    const auto perDevice = static_cast<uint64_t>(seconds * kLineRate);
    std::vector<std::unique_ptr<Instrument>> sims;
    std::vector<uint64_t> startTime;
    for (int i = 0; i < kHandles; ++i) {
        Options o;
        o.packetsPerSecond = kLineRate;
        o.timeUnitsPerSecond = static_cast<uint64_t>(kLineRate);  // one time unit a packet
        // Distinct times and currents per device, so that crossed streams show; every
        // eighth device's clock wraps mid-run.
        o.startTime = i % 8 == 7 ? quelta_sim::kTimeWrap - static_cast<uint32_t>(perDevice / 2)
                                 : static_cast<uint32_t>(1 + 3'000'000 * i);
        o.maxPackets = perDevice;
        o.profile = [i](uint64_t k) {
            return quelta_sim::wholeWord(static_cast<int32_t>(10'000 * (i + 1) + k % 9973));
        };
        startTime.push_back(o.startTime);
        sims.push_back(std::make_unique<Instrument>(std::move(o)));
        ASSERT_EQ(OpenPort(sims.back()->path().c_str()), i + 1);
    }
    for (int h = 1; h <= kHandles; ++h) {
        ASSERT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; })) << h;
        ASSERT_EQ(SetType(h, 0), 0);
        ASSERT_EQ(StartSample(h), 0);
    }

    // One consumer thread per device, polling as a host does.
    const auto timeout = 120s + std::chrono::seconds(static_cast<long>(30 * seconds));
    std::vector<std::vector<Taken>> got(kHandles);
    const auto t0 = Clock::now();
    {
        std::vector<std::jthread> consumers;
        for (int i = 0; i < kHandles; ++i)
            consumers.emplace_back([&, i] {
                got[i] = Take(i + 1, perDevice, timeout, 2ms,
                              [&] { return sims[i]->packetsSent() == perDevice; });
            });
    }

    uint64_t total = 0;
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE("device " + std::to_string(i + 1));
        const auto sent = sims[i]->packets();
        ASSERT_EQ(sent.size(), perDevice);
        EXPECT_EQ(got[i].size(), perDevice);
        const long bad = FirstMismatch(got[i], sent, startTime[i]);
        EXPECT_EQ(bad, -1) << Describe(got[i], bad);
        total += got[i].size();
    }
    std::printf(
        "[ figures  ] %d devices x %llu samples at %.0f packets/s (%.2f s of stream): %llu "
        "samples taken in %.2f s\n",
        kHandles, static_cast<unsigned long long>(perDevice), kLineRate, seconds,
        static_cast<unsigned long long>(total),
        std::chrono::duration<double>(Clock::now() - t0).count());

    // Every handle is in use: the next open fails cleanly, with one line on stderr.
    Instrument extra;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenPort(extra.path().c_str()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(SerialIndex, kHandles + 1);
    EXPECT_EQ(GetCurrentLast(1), got[0].empty() ? 0.0 : got[0].back().uA);

    for (int h = 1; h <= kHandles; ++h) EXPECT_EQ(CloseWithin2s(h), h);
    std::printf("[ figures  ] 127 ClosePort calls, the slowest %.1f ms\n", slowestClose / 1e3);
}

TEST(Stress, OpenCloseCyclesLeaveNothingBehind) {
    constexpr int kProcesses = 4;
    constexpr int kCycles = 125;  // per process: handles are never reused
    if (!InChild()) return RunInChildren(kProcesses);
    InitWithoutConditioning();
    Options o;
    o.timeUnitsPerSecond = static_cast<uint64_t>(kLineRate);
    o.startTime = 100;
    o.recordPackets = false;
    Instrument sim(o);

    Resources base{};
    Memory warm;
    for (int c = 0; c < kCycles; ++c) {
        SCOPED_TRACE("cycle " + std::to_string(c));
        const int h = OpenIdentified(sim);
        ASSERT_GT(h, 0);
        EXPECT_STREQ(GetFwVersion(h), "103");
        ASSERT_EQ(SetType(h, c % 2), 0);
        ASSERT_EQ(StartSample(h), 0);
        const auto got = Take(h, 5, 20s);
        ASSERT_EQ(got.size(), 5u);
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].count, 2);
            EXPECT_EQ(got[k].time, 100.0 + static_cast<double>(k));
            EXPECT_EQ(got[k].uA, quelta_sim::wordToUA(quelta_sim::defaultProfile(k)));
        }
        ASSERT_EQ(StopSample(h), 0);
        ASSERT_TRUE(WaitFor([&] { return !sim.streaming(); }));
        ASSERT_EQ(CloseWithin2s(h), h);
        EXPECT_EQ(ClosePort(h), -1);
        // The last stream bytes land before the next open flushes the line: read
        // after it, in StateAwaitIdentity, they could pass for an identity reply.
        std::this_thread::sleep_for(10ms);
        if (c == 0) base = Count();  // after the first cycle, which may start a sanitizer's thread
        ASSERT_EQ(Count(), base);
        if (c == kCycles / 5) warm = MemoryNow();
    }
    EXPECT_EQ(std::atomic_ref<uint32_t>(PacketDataLen).load(), 8u);
    const Memory end = MemoryNow();
    // A ring that stays allocated is 16 MB of address space a cycle.
    EXPECT_LT(end.virt - warm.virt, 64e6) << "virtual size grew";
    EXPECT_LT(end.resident - warm.resident, kResidentSlack) << "resident size grew";
    std::printf(
        "[ figures  ] %d cycles, %s; virtual %+.1f MB, resident %+.1f MB over the last %d\n",
        kCycles, ::testing::PrintToString(base).c_str(), (end.virt - warm.virt) / 1e6,
        (end.resident - warm.resident) / 1e6, kCycles - kCycles / 5 - 1);
}

struct RestartCase {
    const char *name;
    double packetsPerSecond;
    uint64_t timeUnitsPerSecond;
    uint32_t startTime;
};

// Restarts and table loads from a host thread while the reader thread decodes a
// stream at full speed. In the second case every packet starts with 0x02, the
// code of the identity reply, and carries time 2.
const RestartCase kRestartCases[] = {
    {"as fast as the line takes", 0, 0, 5000},
    {"identity code in every packet", 1e9, 1, 2},
};

TEST(Stress, RestartsAndTableLoadsWhileStreamingAtFullSpeed) {
    if (!InChild()) return RunInChildren(static_cast<int>(std::size(kRestartCases)));
    const RestartCase &rc = kRestartCases[ChildIndex()];
    SCOPED_TRACE(rc.name);
    InitWithoutConditioning();
    Options o;
    o.packetsPerSecond = rc.packetsPerSecond;
    o.timeUnitsPerSecond = rc.timeUnitsPerSecond;
    o.startTime = rc.startTime;
    o.recordPackets = false;
    Instrument sim(o);
    const int h = OpenIdentified(sim);
    ASSERT_GT(h, 0);
    ASSERT_EQ(SetType(h, 0), 0);
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_TRUE(WaitFor([&] { return RecvCount(h) > 10000; }));

    const auto rounds = static_cast<int>(Scaled(400, 60));
    std::mt19937 rng(1234);
    int count = 0;
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(StartSample(h), 0);
        if (i % 4 == 0) {
            ASSERT_EQ(StartSample(h), 0);  // again before the reply
        }
        WaitFor([&] { return LinkState(h) == StateStreaming; }, 50ms);
        const auto streamFor = std::chrono::microseconds(rng() % 2000);
        const auto until = Clock::now() + streamFor;
        while (Clock::now() < until) GetCurrent(h, &count);
        ASSERT_EQ(SetType(h, static_cast<int>(rng() % 2)), 0);
        for (unsigned k = rng() % 4; k > 0; --k) GetCurrent(h, &count);
    }
    // The instrument is still known as it identified itself.
    EXPECT_STREQ(GetFwVersion(h), "103");
    EXPECT_EQ(std::atomic_ref<uint32_t>(PacketDataLen).load(), 8u);
    EXPECT_EQ(std::atomic_ref<int32_t>(TavikDevice).load(), 3);

    // Every run afterwards starts at ring slot 0: its first sample alone, at the
    // run's start time, the rest in order.
    ASSERT_EQ(SetType(h, 0), 0);
    std::this_thread::sleep_for(50ms);  // start replies still queued come out
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(StopSample(h), 0);
        ASSERT_TRUE(WaitFor([&] { return !sim.streaming(); }));
        std::this_thread::sleep_for(20ms);  // a quiet line: the start reply comes alone
        // A start reply that shares a read with stream bytes still arriving is
        // dropped with them, as any reply not at the start of a read; a host
        // that sees no stream then starts again.
        bool streaming = false;
        for (int attempt = 0; attempt < 3 && !streaming; ++attempt) {
            ASSERT_EQ(StartSample(h), 0);
            streaming = WaitFor([&] { return LinkState(h) == StateStreaming; }, 3s);
        }
        ASSERT_TRUE(streaming);
        const auto got = Take(h, 2000, 30s);
        ASSERT_EQ(got.size(), 2000u);
        for (size_t k = 0; k < got.size(); ++k) {
            const double time = quelta_sim::packetTime(o, k);
            const double uA = quelta_sim::wordToUA(quelta_sim::defaultProfile(k));
            ASSERT_TRUE(got[k].count == 2 && got[k].time == time && got[k].uA == uA)
                << Describe(got, static_cast<long>(k));
        }
    }
    std::printf("[ figures  ] %s: %d rounds of restarts and table loads\n", rc.name, rounds);
    EXPECT_EQ(CloseWithin2s(h), h);
}

// A device whose samples a consumer thread takes out until told to stop.
struct Bystander {
    std::unique_ptr<Instrument> sim;
    int handle = -1;
    uint64_t startTime = 0;
    std::vector<Taken> got;
    std::atomic<uint64_t> taken{0};
};

TEST(Stress, UnplugMidStreamStopsTheReaderAndSparesTheOthers) {
    if (!InChild()) return RunInChildren(1);
    constexpr int kRounds = 5;
    constexpr int kPerRound = 10;
    InitWithoutConditioning();

    std::vector<Bystander> others(2);
    for (size_t b = 0; b < others.size(); ++b) {
        Options o;
        o.timeUnitsPerSecond = static_cast<uint64_t>(kLineRate);
        o.startTime = static_cast<uint32_t>(10 + 100'000'000 * b);
        others[b].startTime = o.startTime;
        others[b].sim = std::make_unique<Instrument>(std::move(o));
        others[b].handle = OpenIdentified(*others[b].sim);
        ASSERT_GT(others[b].handle, 0);
        ASSERT_EQ(StartSample(others[b].handle), 0);
    }
    std::vector<std::jthread> consumers;  // stopped and joined when cleared or destroyed
    for (auto &b : others)
        consumers.emplace_back([&](const std::stop_token &stop) {
            while (!stop.stop_requested()) {
                for (const Taken &t : Take(b.handle, 200, 50ms, 2ms)) b.got.push_back(t);
                b.taken.store(b.got.size());
            }
        });
    ASSERT_TRUE(WaitFor([&] { return others[0].taken.load() > 0 && others[1].taken.load() > 0; }));
    const Resources base = Count();

    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        std::vector<std::unique_ptr<Instrument>> sims;
        std::vector<int> handles;
        for (int j = 0; j < kPerRound; ++j) {
            Options o;
            o.timeUnitsPerSecond = static_cast<uint64_t>(kLineRate);
            o.startTime = static_cast<uint32_t>(1 + 1'000'000 * (r * kPerRound + j));
            sims.push_back(std::make_unique<Instrument>(std::move(o)));
            handles.push_back(OpenIdentified(*sims.back()));
            ASSERT_GT(handles.back(), 0);
            ASSERT_EQ(StartSample(handles.back()), 0);
        }
        const uint64_t before[2] = {others[0].taken.load(), others[1].taken.load()};
        for (int h : handles) ASSERT_TRUE(WaitFor([&] { return RecvCount(h) >= 500; }));
        for (auto &s : sims) s->hangUp();

        // The readers have seen the hang-up; over a quiet second they use no CPU.
        std::this_thread::sleep_for(100ms);
        std::vector<long> ticks;
        for (int h : handles) {
            const auto t = ThreadTicks("quelta-rd" + std::to_string(h));
            ASSERT_TRUE(t.has_value()) << "no reader thread for " << h;
            ticks.push_back(*t);
        }
        std::this_thread::sleep_for(1s);
        for (size_t j = 0; j < handles.size(); ++j) {
            const auto t = ThreadTicks("quelta-rd" + std::to_string(handles[j]));
            ASSERT_TRUE(t.has_value());
            EXPECT_LE(*t - ticks[j], sysconf(_SC_CLK_TCK) / 10) << "reader " << handles[j];
        }

        for (size_t j = 0; j < handles.size(); ++j) {
            const int h = handles[j];
            // What arrived before the unplug is all there, in order.
            const uint64_t arrived = RecvCount(h);
            const auto got = Take(h, arrived, 10s);
            const auto sent = sims[j]->packets();
            EXPECT_EQ(got.size(), arrived);
            const long bad = FirstMismatch(got, sent, sims[j]->options().startTime);
            EXPECT_EQ(bad, -1) << Describe(got, bad);
            // Commands to a device that has gone fail, at once.
            const auto t0 = Clock::now();
            EXPECT_EQ(SetType(h, 1), -1);
            EXPECT_EQ(StartSample(h), -1);
            EXPECT_EQ(StopSample(h), -1);
            EXPECT_EQ(CloseWithin2s(h), h);
            EXPECT_LT(Clock::now() - t0, 2s);
            EXPECT_FALSE(ThreadTicks("quelta-rd" + std::to_string(h)).has_value());
        }
        sims.clear();
        EXPECT_EQ(Count(), base);
        // The other devices kept streaming through it all.
        for (int b = 0; b < 2; ++b)
            EXPECT_TRUE(WaitFor([&] { return others[b].taken.load() > before[b] + 1000; }, 20s));
    }

    consumers.clear();
    uint64_t bystanderSamples = 0;
    for (auto &b : others) {
        ASSERT_EQ(StopSample(b.handle), 0);
        ASSERT_TRUE(WaitFor([&] { return !b.sim->streaming(); }));
        std::this_thread::sleep_for(20ms);
        for (const Taken &t : Take(b.handle, RecvCount(b.handle) - ReadCount(b.handle), 10s))
            b.got.push_back(t);
        const auto sent = b.sim->packets();
        EXPECT_EQ(b.got.size(), RecvCount(b.handle));
        const long bad = FirstMismatch(b.got, sent, b.startTime);
        EXPECT_EQ(bad, -1) << Describe(b.got, bad);
        EXPECT_EQ(CloseWithin2s(b.handle), b.handle);
        bystanderSamples += b.got.size();
    }
    std::printf(
        "[ figures  ] %d unplugs; 2 other devices delivered %llu samples meanwhile; the slowest "
        "ClosePort %.1f ms\n",
        kRounds * kPerRound, static_cast<unsigned long long>(bystanderSamples), slowestClose / 1e3);
}

// The bytes of a sample packet as the instrument sends them, for 8- or 16-byte packets.
std::vector<uint8_t> PacketBytes(size_t length, uint32_t time29, int32_t word) {
    const uint32_t magnitude =
        (word < 0 ? 0u - static_cast<uint32_t>(word) : static_cast<uint32_t>(word)) & 0xFFFFFF;
    const std::vector<uint8_t> middle(8, 0x5A);
    return testutil::Packet(static_cast<uint32_t>(length), time29 | (word < 0 ? 1u << 29 : 0u),
                            magnitude, middle);
}

bool ChecksumMatches(std::span<const uint8_t> bytes, size_t at, size_t length) {
    uint8_t sum = 0;
    for (size_t i = at; i < at + length - 1; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum == bytes[at + length - 1];
}

// A stretch of bad bytes for the line: random bytes, packets cut short, replies
// cut short, runs of one value, and packets with a correct checksum (false
// matches) whose currents are `marks`. It is built so that the only runs of
// `length` bytes inside it whose checksum matches are those packets, and it ends
// with one: a decoder that drops bytes one at a time until a checksum matches
// decodes exactly the false matches and meets the next real packet aligned.
std::vector<uint8_t> BadBytes(std::mt19937 &rng, size_t length, size_t bytes, uint32_t time29,
                              const std::vector<int32_t> &marks) {
    std::vector<uint8_t> g;
    std::vector<size_t> markAt;
    const size_t stretch = bytes / marks.size();
    for (int32_t mark : marks) {
        const size_t end = g.size() + std::max<size_t>(stretch, 1);
        while (g.size() < end) {
            switch (rng() % 5) {
                case 0: {  // a packet cut short
                    const auto p = PacketBytes(length, time29, static_cast<int32_t>(rng() % 5000));
                    g.insert(g.end(), p.begin(), p.begin() + 1 + rng() % (length - 1));
                    break;
                }
                case 1:  // a start reply cut short
                    g.insert(g.end(), {0x03, 0x00, 0xC4, 0x09});
                    break;
                case 2:  // a run of one value
                    g.insert(g.end(), 1 + rng() % 40, static_cast<uint8_t>(rng()));
                    break;
                default:
                    for (unsigned k = 1 + rng() % 64; k > 0; --k)
                        g.push_back(static_cast<uint8_t>(rng()));
            }
        }
        markAt.push_back(g.size());
        const auto p = PacketBytes(length, time29, mark);
        g.insert(g.end(), p.begin(), p.end());
    }
    auto inMark = [&](size_t i) {
        for (size_t m : markAt)
            if (i >= m && i < m + length) return true;
        return false;
    };
    // Spoil every other run whose checksum matches by changing one of its bytes
    // outside the false matches (there is one: they never touch), until none is left.
    for (bool clean = false; !clean;) {
        clean = true;
        for (size_t s = 0; s + length <= g.size(); ++s) {
            if (!ChecksumMatches(g, s, length) ||
                std::find(markAt.begin(), markAt.end(), s) != markAt.end())
                continue;
            size_t i = s + rng() % length;
            while (inMark(i)) i = s + rng() % length;
            g[i] = static_cast<uint8_t>(g[i] + 1 + rng() % 255);
            clean = false;
        }
    }
    return g;
}

struct FaultSession {
    int startReplyLen;
};

// Replies cut short at the start, then bad bytes and damaged packets mid-stream.
const FaultSession kFaultSessions[] = {{6}, {2}, {5}};

void RunFaultSession(uint8_t kind, const FaultSession &fs, uint32_t seed, uint64_t &injected,
                     uint64_t &badBytes, uint64_t &samples) {
    const size_t length = quelta_sim::packetSize(kind);
    const int faults = static_cast<int>(Scaled(45, 12));
    Options o;
    o.kind = kind;
    o.packetsPerSecond = kind == 0 ? kLineRate / 2 : kLineRate;
    o.timeUnitsPerSecond = static_cast<uint64_t>(o.packetsPerSecond);
    o.startTime = 1000;
    o.startReplyLen = fs.startReplyLen;
    o.maxPackets = 1000 + static_cast<uint64_t>(faults) * 250;
    Instrument sim(o);
    const int h = OpenIdentified(sim);
    ASSERT_GT(h, 0);
    ASSERT_EQ(std::atomic_ref<uint32_t>(PacketDataLen).load(), length);
    ASSERT_EQ(SetType(h, 0), 0);
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_TRUE(WaitFor([&] { return LinkState(h) == StateStreaming; }));

    std::mt19937 rng(seed);
    std::vector<int32_t> marks;  // the currents of the false matches, in order
    int32_t nextMark = 700'000;
    uint64_t damageAsked = 0;
    for (int f = 0; f < faults; ++f) {
        const uint64_t at = sim.packetsSent();
        if (at + 300 > o.maxPackets) break;
        const auto time29 = static_cast<uint32_t>(o.startTime + at);
        std::vector<int32_t> these;
        switch (f % 3) {
            case 0:  // a few hundred bad bytes around some false matches
                for (unsigned k = 1 + rng() % 4; k > 0; --k) these.push_back(nextMark++);
                break;
            case 1:
                damageAsked += 1 + static_cast<unsigned>(f % 5);
                sim.corruptNextPackets(1 + static_cast<unsigned>(f % 5));
                break;
            case 2:  // a long stretch over many reads
                these.push_back(nextMark++);
                break;
        }
        if (!these.empty()) {
            const size_t size = f % 3 == 2 ? 20000 : 100 + rng() % 1500;
            const auto bytes = BadBytes(rng, length, size, time29, these);
            sim.sendRaw(bytes);
            badBytes += bytes.size();
            marks.insert(marks.end(), these.begin(), these.end());
        }
        ++injected;
        // Enough good packets after the damage for the decoder to be in step again
        // before the next fault.
        ASSERT_TRUE(WaitFor(
            [&] {
                uint64_t n = 0;
                for (const auto &p : sim.packets()) n += p.damaged;
                return n == damageAsked;
            },
            30s));
        ASSERT_TRUE(sim.waitForPackets(std::min(sim.packetsSent() + 200, o.maxPackets), 30s));
    }
    ASSERT_TRUE(sim.waitForPackets(o.maxPackets, 60s));
    const auto sent = sim.packets();
    ASSERT_EQ(sent.size(), o.maxPackets);
    ASSERT_FALSE(sent.back().damaged);

    // Take everything out until the stream's last packet has come.
    std::vector<Taken> got;
    auto isLast = [&](const Taken &t) {
        return std::fmod(t.time, quelta_sim::kTimeWrap) == sent.back().time29 &&
               t.uA == SentUA(sent.back());
    };
    const auto deadline = Clock::now() + 60s;
    while ((got.empty() || !isLast(got.back())) && Clock::now() < deadline)
        for (const Taken &t : Take(h, RecvCount(h) - ReadCount(h), 1s)) got.push_back(t);
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(isLast(got.back()));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(RecvCount(h), ReadCount(h));

    // Walk the samples taken: each good packet once and in order, each false match
    // in order; a good packet may be missed only where the scan, stepping through a
    // damaged packet, took a false match that overlapped it. Such a match may carry
    // any time, and the decoder may count it as a wrap of the device clock: good
    // times are compared modulo the clock's period.
    size_t marksSeen = 0;
    long lastGood = -1;
    uint64_t extras = 0;
    uint64_t damaged = 0;
    std::vector<long> missed;
    for (const auto &p : sent) damaged += p.damaged;
    for (const Taken &t : got) {
        const long i = static_cast<long>(std::fmod(t.time, quelta_sim::kTimeWrap)) -
                       static_cast<long>(o.startTime);
        if (i > lastGood && i < static_cast<long>(sent.size()) && !sent[i].damaged &&
            t.uA == SentUA(sent[i])) {
            for (long k = lastGood + 1; k < i; ++k)
                if (!sent[k].damaged) missed.push_back(k);
            lastGood = i;
        } else if (marksSeen < marks.size() && t.uA == marks[marksSeen]) {
            ++marksSeen;
        } else {
            ++extras;
        }
    }
    EXPECT_EQ(lastGood, static_cast<long>(sent.size()) - 1);
    EXPECT_EQ(marksSeen, marks.size());
    EXPECT_LE(missed.size(), extras);
    EXPECT_LE(extras, damaged);
    for (long k : missed) {
        bool afterDamage = false;
        for (long j = std::max(0L, k - 4); j < k; ++j) afterDamage |= sent[j].damaged;
        EXPECT_TRUE(afterDamage) << "good packet " << k << " lost away from any damage";
    }
    samples += got.size();
    std::printf(
        "[ figures  ] %zu-byte packets, start reply of %d bytes: %llu damaged packets, %zu false "
        "matches sent, %llu more taken from damage, %zu good packets lost to them, %zu taken\n",
        length, fs.startReplyLen, static_cast<unsigned long long>(damaged), marks.size(),
        static_cast<unsigned long long>(extras), missed.size(), got.size());
    EXPECT_EQ(CloseWithin2s(h), h);
}

TEST(Stress, BadBytesOnTheLineAreSkippedAndDecodingResynchronises) {
    // The packet layout is the same for every device of a process: one child per layout.
    if (!InChild()) return RunInChildren(2);
    const uint8_t kind = ChildIndex() == 0 ? 3 : 0;
    InitWithoutConditioning();
    uint64_t injected = 0;
    uint64_t badBytes = 0;
    uint64_t samples = 0;
    uint32_t seed = 99 + ChildIndex();
    for (const FaultSession &fs : kFaultSessions) {
        SCOPED_TRACE("start reply of " + std::to_string(fs.startReplyLen) + " bytes");
        RunFaultSession(kind, fs, seed++, injected, badBytes, samples);
    }
    std::printf("[ figures  ] %zu-byte packets: %llu faults, %llu bad bytes, %llu samples\n",
                quelta_sim::packetSize(kind), static_cast<unsigned long long>(injected),
                static_cast<unsigned long long>(badBytes),
                static_cast<unsigned long long>(samples));
}

TEST(Stress, HostFallingARingBehindLosesTheOldestAndGetsTheRestOnceInOrder) {
    if (!InChild()) return RunInChildren(1);
    InitWithoutConditioning();
    const uint64_t total = kRingSlots + Scaled(99'999, 10'000);  // 1,100,000 at full size
    Options o;
    o.packetsPerSecond = 0;
    o.recordPackets = false;
    o.maxPackets = total;
    o.startTime = 1;
    Instrument sim(o);
    const int h = OpenIdentified(sim);
    ASSERT_GT(h, 0);
    ASSERT_EQ(StartSample(h), 0);

    // The host takes nothing while the whole stream arrives.
    const auto t0 = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            GetCurrentLast(h);
            return RecvCount(h) == total;
        },
        300s));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(RecvCount(h), total);
    auto uA = [](uint64_t i) { return quelta_sim::wordToUA(quelta_sim::defaultProfile(i)); };
    EXPECT_EQ(GetCurrentLast(h), uA(total - 1));

    // The samples the ring no longer holds are lost; the host goes on from the
    // oldest one still there, alone at its own time, and gets every later one
    // once, in order.
    const uint64_t oldest = total - kRingSlots;
    for (uint64_t i = oldest; i < total; ++i) {
        int count = 0;
        const double *p = GetCurrent(h, &count);
        ASSERT_TRUE(count == 2 && p[0] == static_cast<double>(o.startTime + i) && p[1] == uA(i))
            << "sample " << i << ": " << count << " doubles, time " << (count > 1 ? p[0] : -1.0);
    }
    EXPECT_EQ(ReadCount(h), total);
    int count = 0;
    const double *last = GetCurrent(h, &count);
    EXPECT_EQ(GetCurrent(h, &count), last);
    EXPECT_EQ(count, 2);
    std::printf("[ figures  ] %llu samples in %.2f s without a GetCurrent, %llu overwritten\n",
                static_cast<unsigned long long>(total), seconds,
                static_cast<unsigned long long>(total - kRingSlots));
    EXPECT_EQ(CloseWithin2s(h), h);
}

}  // namespace

int main(int argc, char **argv) {
    DieWithParent();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

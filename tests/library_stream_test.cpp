// The library's sample stream against the simulated instrument, from open to
// close: configure, stream, take every sample out, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "quelta.h"
#include "quelta_sim.hpp"
#include "wait_for.h"
#include "wake_budget_mode.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUELTA_TEST_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QUELTA_TEST_UNDER_VALGRIND() false
#endif

using namespace std::chrono_literals;
using testutil::LinkState;
using testutil::WaitFor;

namespace {

struct Pair {
    double time;
    double uA;
};

// Drains GetCurrent until `samples` samples have been handed out; returns the
// last pair of each result (the sample itself) and checks that the pairs run
// on without a gap.
std::vector<Pair> Drain(int h, uint64_t samples, double &lastTime, int &gaps) {
    std::vector<Pair> out;
    const auto deadline = std::chrono::steady_clock::now() + (samples < 100 ? 300ms : 30s);
    while (out.size() < samples && std::chrono::steady_clock::now() < deadline) {
        const uint64_t before = QueltaDev[h].readCount;
        int count = 0;
        const double *p = GetCurrent(h, &count);
        if (QueltaDev[h].readCount == before) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        for (int i = 0; i < count; i += 2) {
            if (!out.empty() || i > 0) gaps += p[i] != lastTime + 1;
            lastTime = p[i];
        }
        out.push_back({p[count - 2], p[count - 1]});
    }
    return out;
}

class LibraryStream : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);  // currents come out exactly as the instrument sent them
        SetNoiseRestrain(0);
    }

    int OpenAndIdentify(const quelta_sim::Instrument &sim) {
        const int h = OpenPort(sim.path().c_str());
        EXPECT_GT(h, 0);
        EXPECT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; }));
        return h;
    }
};

TEST_F(LibraryStream, EverySampleArrivesOnceAcrossATimeWrap) {
    for (uint8_t kind : {3, 0}) {
        SCOPED_TRACE(static_cast<int>(kind));
        quelta_sim::Options opt;
        opt.kind = kind;
        opt.packetsPerSecond = kind == 0 ? 5760 : 11520;
        opt.timeUnitsPerSecond = static_cast<uint64_t>(opt.packetsPerSecond);  // one unit a packet
        opt.startTime = quelta_sim::kTimeWrap - 3000;
        opt.maxPackets = 8000;
        quelta_sim::Instrument sim(opt);
        const int h = OpenAndIdentify(sim);
        EXPECT_STREQ(GetFwVersion(h), "103");
        EXPECT_EQ(PacketDataLen, kind == 0 ? 16u : 8u);
        ASSERT_EQ(SetType(h, 0), 0);
        ASSERT_EQ(StartSample(h), 0);

        double lastTime = 0;
        int gaps = 0;
        const auto got = Drain(h, opt.maxPackets, lastTime, gaps);
        ASSERT_EQ(got.size(), opt.maxPackets);
        EXPECT_EQ(gaps, 0);
        // The simulator records a packet just after its write returns: the host may be first.
        ASSERT_TRUE(sim.waitForPackets(opt.maxPackets, 5s));
        const auto sent = sim.packets();
        ASSERT_EQ(sent.size(), opt.maxPackets);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].time, static_cast<double>(opt.startTime) + static_cast<double>(i))
                << i;
            ASSERT_EQ(got[i].uA, quelta_sim::wordToUA(sent[i].word)) << i;
        }
        EXPECT_EQ(GetCurrentLast(h), got.back().uA);
        int count = -1;
        EXPECT_EQ(StopSample(h), 0);
        EXPECT_EQ(GetCurrent(h, &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(ClosePort(h), h);
    }
}

TEST_F(LibraryStream, InterpolatesBetweenSamplesAtTheSimulatorsUnit) {
    quelta_sim::Options opt;  // 11,520 packets/s, 10 us units: 8 or 9 units a packet
    opt.maxPackets = 3000;
    quelta_sim::Instrument sim(opt);
    const int h = OpenAndIdentify(sim);
    ASSERT_EQ(SetType(h, 0), 0);  // loads the stages that the start reply seeds
    ASSERT_EQ(StartSample(h), 0);
    double lastTime = 0;
    int gaps = 0;
    const auto got = Drain(h, opt.maxPackets, lastTime, gaps);
    ASSERT_EQ(got.size(), opt.maxPackets);
    EXPECT_EQ(gaps, 0);
    ASSERT_TRUE(sim.waitForPackets(opt.maxPackets, 5s));  // recorded just after the write
    const auto sent = sim.packets();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].time, sent[i].time29) << i;
        // The first sample of a run at time 0 takes the start reply's current.
        const double want = i == 0 && sent[0].time29 == 0 ? quelta_sim::wordToUA(opt.initialWord)
                                                          : quelta_sim::wordToUA(sent[i].word);
        ASSERT_EQ(got[i].uA, want) << i;
    }
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(LibraryStream, RestartWhileStreamingBeginsAtRingSlotZero) {
    quelta_sim::Options opt;
    opt.timeUnitsPerSecond = 11520;
    opt.startTime = 100;
    quelta_sim::Instrument sim(opt);
    const int h = OpenAndIdentify(sim);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(StartSample(h), 0);
        ASSERT_TRUE(WaitFor([&] { return LinkState(h) == StateStreaming; }));
        double lastTime = 0;
        int gaps = 0;
        const auto got = Drain(h, 500, lastTime, gaps);
        ASSERT_EQ(got.size(), 500u);
        EXPECT_EQ(got[0].time, 100.0);  // a new run's first sample, alone
        EXPECT_EQ(gaps, 0);
    }
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(LibraryStream, ClosePortIsPromptWhileStreaming) {
    quelta_sim::Options opt;
    opt.packetsPerSecond = 0;  // as fast as the line takes them
    opt.recordPackets = false;
    quelta_sim::Instrument sim(opt);
    const int h = OpenAndIdentify(sim);
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_TRUE(
        WaitFor([&] { return std::atomic_ref<uint64_t>(QueltaDev[h].recvCount).load() > 50000; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ClosePort(h), h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(LibraryStream, DamagedPacketsAreSkippedAndTheRestDecoded) {
    quelta_sim::Options opt;
    opt.timeUnitsPerSecond = 11520;
    opt.startTime = 1;
    opt.maxPackets = 4000;
    quelta_sim::Instrument sim(opt);
    const int h = OpenAndIdentify(sim);
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_TRUE(sim.waitForPackets(1000, 5s));
    sim.corruptNextPackets(3);
    ASSERT_TRUE(sim.waitForPackets(opt.maxPackets, 10s));
    const auto sent = sim.packets();
    std::vector<quelta_sim::Packet> good;
    for (const auto &p : sent)
        if (!p.damaged) good.push_back(p);
    ASSERT_EQ(good.size(), sent.size() - 3);
    // Every good packet is decoded, in order. Stepping through the damaged ones a
    // byte at a time may meet a false checksum match, which decodes as an extra sample.
    double lastTime = 0;
    int gaps = 0;
    std::vector<Pair> got = Drain(h, good.size(), lastTime, gaps);
    std::this_thread::sleep_for(100ms);
    for (const Pair &p : Drain(h, 3 * 7, lastTime, gaps)) got.push_back(p);
    size_t matched = 0;
    for (const Pair &p : got) {
        if (matched < good.size() && p.time == good[matched].time29 &&
            p.uA == quelta_sim::wordToUA(good[matched].word))
            ++matched;
    }
    EXPECT_EQ(matched, good.size());
    EXPECT_LE(got.size() - good.size(), 3u * 7u);
    EXPECT_EQ(ClosePort(h), h);
}

// The host ties device time to its clock through the reads that came soonest
// after the instrument wrote: under a budget, too, the first read of the
// stream and some read in every quarter second are stamped as promptly as
// a reader waking for each write would stamp them, whatever the phase of the
// budget's looks against the writes (at 1 ms they keep one for long).
// A stamp is as prompt as the process that takes it: under valgrind or the
// sanitizers reads come later than the bound.
bool SlowedByInstrumentation() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return QUELTA_TEST_UNDER_VALGRIND();
}

TEST_F(LibraryStream, TheFirstReadAndOneInEveryQuarterSecondAreStampedPromptly) {
    if (SlowedByInstrumentation())
        GTEST_SKIP() << "how prompt a stamp is says nothing under valgrind or the sanitizers";
    struct Case {
        int samples;
        int micros;
    };
    for (const Case c : {Case{0, 0}, Case{64, 5000}, Case{1, 1000}, Case{1000, 20000}}) {
        SCOPED_TRACE(testing::Message() << "budget " << c.samples << "," << c.micros);
        quelta_sim::Options opt;
        opt.packetsPerSecond = 11520;
        opt.timeUnitsPerSecond = 11520;  // one unit a packet: the stamp names its packet
        opt.maxPackets = 2 * 11520;
        quelta_sim::Instrument sim(opt);
        const int h = OpenAndIdentify(sim);
        ASSERT_EQ(SetWakeBudget(h, c.samples, c.micros), 0);
        ASSERT_EQ(StartSample(h), 0);
        std::vector<QueltaStatus> stamps;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!sim.waitForPackets(opt.maxPackets, 0ms) &&
               std::chrono::steady_clock::now() < deadline) {
            QueltaStatus s{};
            s.size = sizeof s;
            ASSERT_EQ(GetDeviceStatus(h, &s), 0);
            if (s.stamps != 0 && (stamps.empty() || s.stamps != stamps.back().stamps))
                stamps.push_back(s);
            std::this_thread::sleep_for(100us);
        }
        const auto sent = sim.packets();
        ASSERT_EQ(sent.size(), opt.maxPackets);
        const uint64_t quarter = opt.packetsPerSecond / 4;
        std::vector<int64_t> least(8, INT64_MAX);
        ASSERT_FALSE(stamps.empty());
        for (const QueltaStatus &s : stamps) {
            ASSERT_LT(s.stampDeviceTime, sent.size());
            const auto written = std::chrono::duration_cast<std::chrono::nanoseconds>(
                sent[s.stampDeviceTime].writtenUtc.time_since_epoch());
            int64_t &l = least[std::min<uint64_t>(s.stampDeviceTime / quarter, 7)];
            l = std::min(l, s.stampRealtimeNs - written.count());
        }
        // The first stamp the host sees is the one its line starts from.
        const auto firstWritten = std::chrono::duration_cast<std::chrono::nanoseconds>(
            sent[stamps.front().stampDeviceTime].writtenUtc.time_since_epoch());
        EXPECT_LE(stamps.front().stampRealtimeNs - firstWritten.count(), 500000)
            << "the first stamp, ns after its packet's write";
        // The last quarter may end before its prompt read. (A stamp may come
        // before its write returned, when the writer was preempted in it.)
        for (size_t q = 0; q + 1 < least.size(); ++q) {
            SCOPED_TRACE(testing::Message() << "quarter " << q);
            EXPECT_LE(least[q], 500000) << "the soonest stamp, ns after its packet's write";
        }
        EXPECT_EQ(ClosePort(h), h);
    }
}

}  // namespace

// The host interface beside GetCurrent: batch reads, the stream status, the
// wait and the ready descriptor. Samples are stored with the decoder from the
// test's thread on devices opened on pseudo-terminals, or streamed by the
// reader thread where the test is about waking a host.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal.h"
#include "pty_fixture.h"
#include "quelta.h"
#include "wire.h"

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Open;
using testutil::Pty;
using testutil::Status;

namespace {

class HostStream : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);
    }
    static void Feed(int h, const Bytes &stream) {
        DataHandleEx(h, stream.data(), static_cast<int>(stream.size()));
    }
};

// Packets whose times step by 1 to 6 units, now and then back or far ahead
// (single pairs), with currents across the encodings.
Bytes RandomStream(std::mt19937 &rng, uint32_t packets, uint32_t &time) {
    Bytes out;
    for (uint32_t i = 0; i < packets; ++i) {
        const uint32_t r = rng() % 100;
        time = r == 0 ? time - 3 : r == 1 ? time + 2000000 : time + 1 + rng() % 6;
        const int32_t word = rng() % 2 ? static_cast<int32_t>(rng() % 20000)
                                       : static_cast<int32_t>(0x800000 | (rng() % 999999));
        const Bytes p = testutil::PacketForWord(time & 0x1FFFFFFF, rng() % 5 ? word : -word);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Every pair GetCurrent hands out until nothing new comes; in ends, 1 for the
// last pair of each array (the sample's own) and 0 for the others.
std::vector<double> DrainWithGetCurrent(int h, std::vector<unsigned char> &ends) {
    std::vector<double> out;
    for (;;) {
        const uint64_t before = QueltaDev[h].readCount;
        const bool pending = quelta::PendingPairs(quelta::Runtime[h]) > 0;
        int count = 0;
        const double *p = GetCurrent(h, &count);
        if (!pending && QueltaDev[h].readCount == before) break;
        out.insert(out.end(), p, p + count);
        ends.insert(ends.end(), static_cast<size_t>(count / 2 - 1), 0);
        ends.push_back(1);
    }
    return out;
}

bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Whatever maxPairs is, the batches put together are GetCurrent's arrays put
// together, bit for bit; and a host may switch between the two at any point.
TEST_F(HostStream, BatchesAreGetCurrentsPairsBitForBit) {
    std::mt19937 rng(20261223);
    Pty ref, batched, mixed;
    const int a = Open(ref);
    const int b = Open(batched);
    const int c = Open(mixed);
    std::vector<double> want, got, switched;
    std::vector<unsigned char> wantEnds, gotEnds, ends;
    uint32_t time = 1;
    std::vector<double> buf;
    for (int round = 0; round < 40; ++round) {
        const Bytes stream = RandomStream(rng, 1 + rng() % 300, time);
        for (int h : {a, b, c}) Feed(h, stream);
        const std::vector<double> part = DrainWithGetCurrent(a, wantEnds);
        want.insert(want.end(), part.begin(), part.end());
        for (;;) {
            const int maxPairs = rng() % 4 == 0 ? 1 : 1 + static_cast<int>(rng() % 64);
            buf.assign(2 * static_cast<size_t>(maxPairs) + 2, -1.0);
            ends.assign(static_cast<size_t>(maxPairs) + 1, 7);
            const int n = GetCurrentBatch_Ex(b, buf.data(), ends.data(), maxPairs);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, maxPairs);
            ASSERT_EQ(ends[static_cast<size_t>(n)], 7);
            if (n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + 2 * n);
            gotEnds.insert(gotEnds.end(), ends.begin(), ends.begin() + n);
            ASSERT_EQ(buf[2 * static_cast<size_t>(n)], -1.0);  // nothing past the pairs copied
        }
        for (;;) {
            if (rng() % 2) {
                int count = 0;
                const uint64_t before = QueltaDev[c].readCount;
                const bool pending = quelta::PendingPairs(quelta::Runtime[c]) > 0;
                // The status says how many pairs finish the sample a batch began.
                const uint32_t promised = Status(c).pendingPairs;
                const double *p = GetCurrent(c, &count);
                if (!pending && QueltaDev[c].readCount == before) break;
                ASSERT_EQ(static_cast<uint32_t>(count / 2), pending ? promised : count / 2);
                ASSERT_EQ(promised == 0, !pending);
                switched.insert(switched.end(), p, p + count);
            } else {
                const int maxPairs = 1 + static_cast<int>(rng() % 5);
                buf.assign(2 * static_cast<size_t>(maxPairs), 0.0);
                const int n = GetCurrentBatch(c, buf.data(), maxPairs);
                if (n == 0) break;
                switched.insert(switched.end(), buf.begin(), buf.begin() + 2 * n);
            }
        }
    }
    ASSERT_GT(want.size(), 10000u);
    EXPECT_TRUE(SameBits(got, want)) << got.size() << " vs " << want.size() << " doubles";
    EXPECT_EQ(gotEnds, wantEnds);  // the samples' own pairs marked, wherever a batch ended
    EXPECT_TRUE(SameBits(switched, want)) << switched.size() << " vs " << want.size();
    for (int h : {a, b, c}) {
        EXPECT_EQ(QueltaDev[h].readCount, QueltaDev[a].recvCount);
        EXPECT_EQ(QueltaDev[h].lastOutTime, QueltaDev[a].lastOutTime);
        EXPECT_EQ(QueltaDev[h].lastOutValue, QueltaDev[a].lastOutValue);
        EXPECT_EQ(QueltaDev[h].readPos, QueltaDev[a].readPos);
        EXPECT_EQ(Status(h).waiting, 0u);
    }
    double one[2];
    EXPECT_EQ(GetCurrentBatch(b, one, 0), -1);
    EXPECT_EQ(GetCurrentBatch(b, nullptr, 1), -1);
    EXPECT_EQ(GetCurrentBatch(999, one, 1), -1);
    for (int h : {a, b, c}) EXPECT_EQ(ClosePort(h), h);
    EXPECT_EQ(GetCurrentBatch(b, one, 1), -1);
}

// A host that falls more than a ring behind loses exactly the samples the ring
// no longer holds, counted, and goes on from the oldest one still there.
TEST_F(HostStream, AnOverrunIsCountedExactly) {
    Pty pty;
    const int h = Open(pty);
    constexpr uint32_t kExtra = 1234;
    const uint32_t total = quelta::kRingSize + kExtra;
    Bytes chunk;
    for (uint32_t i = 0; i < total; i += 200) {
        chunk.clear();
        for (uint32_t k = i; k < std::min(total, i + 200); ++k) {
            const Bytes p = testutil::PacketForWord(k + 1, static_cast<int32_t>(k % 5000));
            chunk.insert(chunk.end(), p.begin(), p.end());
        }
        Feed(h, chunk);
    }
    QueltaStatus s = Status(h);
    EXPECT_EQ(s.received, total);
    EXPECT_EQ(s.lost, kExtra);  // known before the host reads
    EXPECT_EQ(s.waiting, static_cast<uint64_t>(quelta::kRingSize));
    std::vector<double> buf(2 * 4096);
    int n = GetCurrentBatch(h, buf.data(), 4096);
    ASSERT_GT(n, 1);
    EXPECT_EQ(buf[0], kExtra + 1.0);  // the oldest sample still held, alone at its own time
    EXPECT_EQ(buf[1], static_cast<double>(kExtra % 5000));
    uint64_t pairs = static_cast<uint64_t>(n);
    double last = buf[2 * static_cast<size_t>(n) - 2];
    bool contiguous = true;
    for (int i = 1; i < n; ++i)
        contiguous &= buf[2 * static_cast<size_t>(i)] == buf[2 * (i - 1)] + 1;
    while ((n = GetCurrentBatch(h, buf.data(), 4096)) > 0) {
        contiguous &= buf[0] == last + 1;
        for (int i = 1; i < n; ++i)
            contiguous &= buf[2 * static_cast<size_t>(i)] == buf[2 * (i - 1)] + 1;
        last = buf[2 * static_cast<size_t>(n) - 2];
        pairs += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(contiguous);
    EXPECT_EQ(last, static_cast<double>(total));
    EXPECT_EQ(pairs, static_cast<uint64_t>(quelta::kRingSize));
    s = Status(h);
    EXPECT_EQ(s.lost, kExtra);
    EXPECT_EQ(s.handedOut, static_cast<uint64_t>(quelta::kRingSize));
    EXPECT_EQ(s.handedOut + s.lost, s.received);
    EXPECT_EQ(QueltaDev[h].readCount, QueltaDev[h].recvCount);  // nothing waits, as hosts compare
    // A new run starts the counts again.
    ASSERT_EQ(StartSample(h), 0);
    s = Status(h);
    EXPECT_EQ(s.lost + s.received + s.handedOut + s.waiting, 0u);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(HostStream, StatusCountsResyncBytesAndRefusesBadCalls) {
    Pty pty;
    const int h = Open(pty);
    Bytes stream = {0xAA, 0xBB, 0xCC};  // three bytes that start no packet
    const Bytes p = testutil::PacketForWord(5, 7);
    stream.insert(stream.end(), p.begin(), p.end());
    Feed(h, stream);
    QueltaStatus s = Status(h);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_EQ(s.bytesDiscarded, 3u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.lineGone, 0);
    EXPECT_EQ(s.state, static_cast<uint32_t>(StateAwaitIdentity));
    // An older host's smaller struct is filled only as far as it reaches.
    struct {
        QueltaStatus s;
        unsigned char guard[8];
    } small;
    std::memset(&small, 0xAB, sizeof small);
    small.s.size = offsetof(QueltaStatus, waiting);
    ASSERT_EQ(GetDeviceStatus(h, &small.s), 0);
    EXPECT_EQ(small.s.size, offsetof(QueltaStatus, waiting));
    EXPECT_EQ(small.s.received, 1u);
    EXPECT_EQ(small.s.waiting, 0xABABABABABABABABu);
    s.size = 4;
    EXPECT_EQ(GetDeviceStatus(h, &s), -1);
    EXPECT_EQ(GetDeviceStatus(h, nullptr), -1);
    s.size = sizeof s;
    EXPECT_EQ(GetDeviceStatus(0, &s), -1);
    EXPECT_EQ(ClosePort(h), h);
    EXPECT_EQ(GetDeviceStatus(h, &s), -1);
    EXPECT_EQ(GetReadyFd(h), -1);
    EXPECT_EQ(WaitCurrent(h, 1, 0), -1);
}

int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

TEST_F(HostStream, EachReadThatStoresSamplesIsStampedWithTheHostClocks) {
    Pty pty;
    const int h = Open(pty);
    EXPECT_EQ(Status(h).stamps, 0u);
    EXPECT_EQ(Status(h).stampMonotonicNs, 0);
    int64_t lastMono = 0;
    for (uint32_t read = 1; read <= 3; ++read) {
        // Two packets per read: the stamp carries the later one's time.
        Bytes stream = testutil::PacketForWord(100 * read, 7);
        const Bytes second = testutil::PacketForWord(100 * read + 5, 8);
        stream.insert(stream.end(), second.begin(), second.end());
        const int64_t monoBefore = ClockNs(CLOCK_MONOTONIC);
        const int64_t realBefore = ClockNs(CLOCK_REALTIME);
        Feed(h, stream);
        const int64_t monoAfter = ClockNs(CLOCK_MONOTONIC);
        const int64_t realAfter = ClockNs(CLOCK_REALTIME);
        const QueltaStatus s = Status(h);
        EXPECT_EQ(s.stamps, read);
        EXPECT_EQ(s.stampDeviceTime, 100 * read + 5);
        EXPECT_GE(s.stampMonotonicNs, monoBefore);
        EXPECT_LE(s.stampMonotonicNs, monoAfter);
        EXPECT_GE(s.stampRealtimeNs, realBefore);
        EXPECT_LE(s.stampRealtimeNs, realAfter);
        EXPECT_GE(s.stampMonotonicNs, lastMono);
        lastMono = s.stampMonotonicNs;
    }
    // A read that completes no packet stores nothing and leaves the stamp.
    const Bytes half(3, 0x11);
    Feed(h, half);
    EXPECT_EQ(Status(h).stamps, 3u);
    // A host built before the stamps existed keeps its smaller struct untouched.
    struct {
        QueltaStatus s;
    } old;
    std::memset(&old, 0xAB, sizeof old);
    old.s.size = offsetof(QueltaStatus, stampDeviceTime);
    ASSERT_EQ(GetDeviceStatus(h, &old.s), 0);
    EXPECT_EQ(old.s.size, offsetof(QueltaStatus, stampDeviceTime));
    EXPECT_EQ(old.s.received, 6u);
    EXPECT_EQ(old.s.stamps, 0xABABABABABABABABu);
    // A reset starts the stamps again.
    DevReset(h);
    EXPECT_EQ(Status(h).stamps, 0u);
    EXPECT_EQ(Status(h).stampDeviceTime, 0u);
    EXPECT_EQ(ClosePort(h), h);
}

// Read k carries the time k: a status read on another thread that tore the
// stamp would see a count and a time that differ.
TEST_F(HostStream, StampIsReadWholeWhileTheDecoderPublishes) {
    Pty pty;
    const int h = Open(pty);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        uint64_t torn = 0;
        uint64_t seen = 0;
        while (!done.load(std::memory_order_acquire)) {
            const QueltaStatus s = Status(h);
            if (s.stamps != s.stampDeviceTime) ++torn;
            if (s.stamps < seen) ++torn;
            seen = s.stamps;
        }
        EXPECT_EQ(torn, 0u);
    });
    for (uint32_t k = 1; k <= 20000; ++k) Feed(h, testutil::PacketForWord(k, 1));
    done.store(true, std::memory_order_release);
    watcher.join();
    EXPECT_EQ(Status(h).stamps, 20000u);
    EXPECT_EQ(ClosePort(h), h);
}

bool Readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Brings a device to StateStreaming through a start reply.
void Stream(Pty &pty, int h) {
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);
    pty.write(testutil::StartReply(QueltaDev[h].type, 0x800000 | 2500));
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);
}

Bytes Packets(uint32_t first, uint32_t count) {
    Bytes out;
    for (uint32_t t = first; t < first + count; ++t) {
        const Bytes p = testutil::PacketForWord(t, 100);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(HostStream, WaitAndTheReadyDescriptorFollowTheStream) {
    Pty pty;
    const int h = Open(pty);
    Stream(pty, h);
    const int fd = GetReadyFd(h);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetReadyFd(h), fd);
    EXPECT_FALSE(Readable(fd));
    // Nothing comes: the wait times out with what waits.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitCurrent(h, 1, 100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);

    // A waiting host is woken by the reader when enough has come.
    auto waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 5, 5000); });
    std::this_thread::sleep_for(50ms);
    pty.write(Packets(1, 3));
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);  // 3 of 5
    pty.write(Packets(4, 3));
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_GE(waiter.get(), 5);
    // The sixth may come in a read of its own, after the waiter has its five.
    ASSERT_TRUE(testutil::WaitFor([&] { return Status(h).received == 6; }));
    EXPECT_TRUE(Readable(fd, 1000));
    // Taking some keeps it readable; taking everything clears it.
    double pairs[2 * 8];
    EXPECT_EQ(GetCurrentBatch(h, pairs, 2), 2);
    EXPECT_TRUE(Readable(fd));
    while (GetCurrentBatch(h, pairs, 8) > 0) {
    }
    // Cleared by the time the host's call returns, whatever the reader does.
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(WaitCurrent(h, 1, 0), 0);
    // The old interface clears it too.
    pty.write(Packets(7, 1));
    ASSERT_TRUE(Readable(fd, 2000));
    int count = 0;
    GetCurrent(h, &count);
    EXPECT_FALSE(Readable(fd));
    // A stop ends a wait.
    waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 1, -1); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(StopSample(h), 0);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(ClosePort(h), h);
}

// Sends packets one read at a time: each is in the ring before the next goes.
void FeedOneByOne(const Pty &pty, int h, uint32_t first, uint32_t count) {
    for (uint32_t t = first; t < first + count; ++t) {
        const uint64_t before = quelta::LoadAcquire(QueltaDev[h].recvCount);
        pty.write(Packets(t, 1));
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (quelta::LoadAcquire(QueltaDev[h].recvCount) == before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200us);
    }
}

// A lone waiter sleeps through the reads that bring fewer samples than it asked
// for (a waiter woken by every read costs a host as much as polling); with
// several waiters, each still returns as soon as it has what it asked for.
TEST_F(HostStream, AWaiterSleepsUntilItsSamplesHaveCome) {
    Pty pty;
    const int h = Open(pty);
    Stream(pty, h);
    struct Woken {
        int result;
        long wakeUps;  // voluntary context switches of the waiting thread
    };
    auto wait = [h](int samples) {
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const int n = WaitCurrent(h, samples, 10000);
        getrusage(RUSAGE_THREAD, &after);
        return Woken{n, after.ru_nvcsw - before.ru_nvcsw};
    };
    auto lone = std::async(std::launch::async, wait, 40);
    std::this_thread::sleep_for(50ms);
    FeedOneByOne(pty, h, 1, 39);
    EXPECT_EQ(lone.wait_for(50ms), std::future_status::timeout);
    FeedOneByOne(pty, h, 40, 1);
    ASSERT_EQ(lone.wait_for(2s), std::future_status::ready);
    const Woken w = lone.get();
    EXPECT_EQ(w.result, 40);
    EXPECT_LE(w.wakeUps, 5) << "woken for reads that did not bring enough";

    double pairs[2 * 64];
    while (GetCurrentBatch(h, pairs, 64) > 0) {
    }
    auto many = std::async(std::launch::async, wait, 30);
    auto few = std::async(std::launch::async, wait, 3);
    std::this_thread::sleep_for(50ms);
    FeedOneByOne(pty, h, 41, 3);
    ASSERT_EQ(few.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(few.get().result, 3);
    EXPECT_EQ(many.wait_for(50ms), std::future_status::timeout);
    FeedOneByOne(pty, h, 44, 27);
    ASSERT_EQ(many.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(many.get().result, 30);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(HostStream, AnUnplugWakesTheWaiterAndTheDescriptor) {
    Pty pty;
    const int h = Open(pty);
    Stream(pty, h);
    const int fd = GetReadyFd(h);
    pty.write(Packets(1, 4));
    ASSERT_EQ(WaitCurrent(h, 4, 2000), 4);
    double pairs[2 * 8];
    EXPECT_EQ(GetCurrentBatch(h, pairs, 8), 4);
    EXPECT_FALSE(Readable(fd));
    auto waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 100, -1); });
    std::this_thread::sleep_for(50ms);
    pty.hangUp();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    const QueltaStatus s = Status(h);
    EXPECT_EQ(s.lineGone, 1);
    EXPECT_TRUE(s.lineError == 0 || s.lineError == EIO) << s.lineError;
    EXPECT_EQ(s.received, 4u);
    EXPECT_EQ(s.handedOut, 4u);
    // The descriptor stays readable while the line is gone: a host's loop sees it.
    EXPECT_TRUE(Readable(fd, 1000));
    EXPECT_EQ(GetCurrentBatch(h, pairs, 8), 0);
    EXPECT_TRUE(Readable(fd));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitCurrent(h, 1, 5000), 0);  // gone: no waiting for the timeout
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(ClosePort(h), h);
}

// With a budget the host is woken once its count of samples waits or its time
// has passed since the first of them, not at every read; the descriptor follows
// the same rule, a stop or an unplug hands over what waits at once, and the
// coalescing reader that reads the line meanwhile handles the replies too.
TEST_F(HostStream, ABudgetWakesTheHostAtItsCountOrItsTime) {
    Pty pty;
    const int h = Open(pty);
    ASSERT_EQ(SetWakeBudget(h, 10, 5000000), 0);  // 10 samples, or 5 s
    Stream(pty, h);                               // start reply and acknowledge
    const int fd = GetReadyFd(h);
    double pairs[2 * 64];
    auto drain = [&] {
        while (GetCurrentBatch(h, pairs, 64) > 0) {
        }
    };
    using Clock = std::chrono::steady_clock;

    // The count: nine samples, one read each, wake nobody; the tenth does.
    auto waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 1, 10000); });
    FeedOneByOne(pty, h, 1, 9);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(Status(h).waiting, 9u);
    FeedOneByOne(pty, h, 10, 1);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 10);
    EXPECT_TRUE(Readable(fd, 1000));
    // A wait for at least the budget's count returns as soon as that many wait.
    EXPECT_EQ(WaitCurrent(h, 10, 0), 10);
    drain();
    EXPECT_FALSE(Readable(fd));

    // The time: three samples wait until about 400 ms after they came, not
    // less than half of it (the reader looks at the line at least every 20 ms).
    ASSERT_EQ(SetWakeBudget(h, 1000, 400000), 0);
    const auto written = Clock::now();
    pty.write(Packets(11, 3));
    waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 1, 10000); });
    ASSERT_TRUE(testutil::WaitFor([&] { return Status(h).received == 13; }));
    EXPECT_EQ(waiter.wait_for(200ms - (Clock::now() - written)), std::future_status::timeout);
    EXPECT_FALSE(Readable(fd));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_GE(Clock::now() - written, 200ms);
    EXPECT_TRUE(Readable(fd, 1000));
    drain();
    EXPECT_FALSE(Readable(fd));

    // A stop hands over what waits below the budget.
    pty.write(Packets(14, 2));
    ASSERT_TRUE(testutil::WaitFor([&] { return Status(h).received == 15; }));
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(StopSample(h), 0);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(WaitCurrent(h, 1, 5000), 2);
    drain();
    EXPECT_FALSE(Readable(fd));

    // Restarted under the budget; then an unplug wakes the host at once.
    pty.readFrames(1, 2s);  // CmdStop
    Stream(pty, h);
    pty.write(Packets(1, 2));
    ASSERT_TRUE(testutil::WaitFor([&] { return Status(h).received == 2; }));
    waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 1, 10000); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    pty.hangUp();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 2);
    EXPECT_TRUE(Readable(fd, 1000));
    EXPECT_EQ(ClosePort(h), h);
}

// Threads of this process named like the coalescing reader.
int CoalescingReaders() {
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        n += name == "quelta-rdall" ? 1 : 0;
    }
    return n;
}

// Taking the budget away gives the line back to the device's own reader: the
// host is woken at every read again. The library-wide default (handle 0) goes
// to devices opened after it; bad handles and values are refused. The
// coalescing reader runs while a device has a budget, and not a moment longer.
TEST_F(HostStream, ABudgetIsSetPerDeviceOrAsTheDefault) {
    Pty pty;
    const int h = Open(pty);
    EXPECT_EQ(CoalescingReaders(), 0);
    ASSERT_EQ(SetWakeBudget(h, 1000, 5000000), 0);
    EXPECT_EQ(CoalescingReaders(), 1);
    Stream(pty, h);
    pty.write(Packets(1, 1));
    EXPECT_EQ(WaitCurrent(h, 1, 300), 1);  // timed out: the budget holds it back
    ASSERT_EQ(SetWakeBudget(h, 0, 0), 0);
    EXPECT_EQ(CoalescingReaders(), 0);
    EXPECT_EQ(WaitCurrent(h, 1, 0), 1);  // no budget: due at once
    double pairs[2 * 4];
    EXPECT_EQ(GetCurrentBatch(h, pairs, 4), 1);
    const auto t0 = std::chrono::steady_clock::now();
    pty.write(Packets(2, 1));
    EXPECT_EQ(WaitCurrent(h, 1, 5000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    struct Bad {
        int handle, samples, micros;
    };
    for (const Bad b : {Bad{-1, 1, 1}, Bad{128, 1, 1}, Bad{h + 1, 1, 1}, Bad{h, -1, 1000},
                        Bad{h, 1, -1}, Bad{h, 1000001, 1000}, Bad{h, 1, 10000001}, Bad{0, -1, 1}})
        EXPECT_EQ(SetWakeBudget(b.handle, b.samples, b.micros), -1)
            << b.handle << " " << b.samples << " " << b.micros;
    EXPECT_EQ(SetWakeBudget(h, 1000000, 10000000), 0);
    EXPECT_EQ(SetWakeBudget(h, 0, 0), 0);

    ASSERT_EQ(SetWakeBudget(0, 64, 5000), 0);
    Pty second;
    const int h2 = Open(second);
    EXPECT_EQ(quelta::Runtime[h2].budgetSamples.load(), 64);
    EXPECT_EQ(quelta::Runtime[h2].budgetMicros.load(), 5000);
    EXPECT_EQ(quelta::Runtime[h].budgetSamples.load(), 0) << "an open device keeps its own";
    ASSERT_EQ(SetWakeBudget(0, 0, 0), 0);
    EXPECT_EQ(CoalescingReaders(), 1);
    EXPECT_EQ(ClosePort(h2), h2);
    EXPECT_EQ(CoalescingReaders(), 0) << "ended with the last device that had a budget";
    EXPECT_EQ(ClosePort(h), h);
    EXPECT_EQ(SetWakeBudget(h, 1, 1), -1) << "closed";
}

// A thread parked at one step of the ready descriptor (ReadyStepHook) until released.
struct ParkedStep {
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline quelta::ReadyState at;
    static inline bool arrived = false, released = false;
    static void Hook(int, quelta::ReadyState step) {
        std::unique_lock<std::mutex> lock(m);
        if (step != at || arrived) return;
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [] { return released; });
    }
    explicit ParkedStep(quelta::ReadyState step) {
        std::lock_guard<std::mutex> lock(m);
        at = step;
        arrived = released = false;
        quelta::ReadyStepHook.store(Hook);
    }
    ~ParkedStep() {
        Release();
        quelta::ReadyStepHook.store(nullptr);
    }
    bool WaitArrived() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 2s, [] { return arrived; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

// The descriptor is readable exactly when samples wait once the host's call
// has returned, whichever of the reader's signal and the host's clearing comes
// first, and also when one of them is parked half-way through while the other
// runs: the reader with the eventfd written and its state not yet stored, the
// host with nothing found waiting and the count not yet read away. A host
// that takes while the reader is parked returns only after it, so that no
// event loop is woken for samples it already took. The same under a budget of
// 4 samples (or 10 s), where fewer than 4 do not make it readable.
class ReadyInterleaving : public HostStream, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadyInterleaving, TheReadyDescriptorSettlesInEveryInterleaving) {
    const bool budget = GetParam();
    Pty pty;
    const int h = Open(pty);
    if (budget) {
        ASSERT_EQ(SetWakeBudget(h, 4, 10000000), 0);
    }
    Stream(pty, h);
    const int fd = GetReadyFd(h);
    uint32_t time = 1;
    auto store = [&](uint32_t count) {
        std::lock_guard<std::mutex> guard(quelta::Runtime[h].lock);  // as the reader decodes
        Feed(h, Packets(time, count));
        time += count;
    };
    double pairs[2 * 16];
    auto take = [&](int n) { return n == 0 ? 0 : GetCurrentBatch(h, pairs, n); };
    auto signal = [h] { quelta::NotifyHosts(h, false); };
    enum Order {
        kTakeThenSignal,     // the host took what came before the reader signalled for it
        kTakeWhileSignal,    // the host took while the signal was being written
        kSignalWhileSettle,  // more came while the host was clearing the descriptor
    };
    struct Case {
        const char *name;
        Order order;
        int left;  // samples of 4 the host leaves
        bool readable, readableUnderBudget;
    };
    const Case cases[] = {
        {"all taken before the signal", kTakeThenSignal, 0, false, false},
        {"one left before the signal", kTakeThenSignal, 1, true, false},
        {"all taken while the eventfd is written", kTakeWhileSignal, 0, false, false},
        {"one left while the eventfd is written", kTakeWhileSignal, 1, true, true},
        {"more stored while the descriptor is cleared", kSignalWhileSettle, 0, true, false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (budget) c.readable = c.readableUnderBudget;
        ASSERT_FALSE(Readable(fd));
        store(4);
        if (c.order == kTakeThenSignal) {
            EXPECT_EQ(take(4 - c.left), 4 - c.left);
            signal();
        } else if (c.order == kTakeWhileSignal) {
            ParkedStep parked(quelta::kReadySignalling);
            std::thread reader(signal);
            EXPECT_TRUE(parked.WaitArrived());  // else the thread ran through: join it all the same
            auto host = std::async(std::launch::async, [&] { return take(4 - c.left); });
            // Had the host's call returned now, the descriptor would have to be
            // right already, with the reader still parked.
            if (host.wait_for(200ms) == std::future_status::ready) {
                EXPECT_EQ(Readable(fd), c.readable) << "the host returned with the reader parked";
            }
            parked.Release();
            reader.join();
            EXPECT_EQ(host.get(), 4 - c.left);
        } else {
            signal();
            ASSERT_TRUE(Readable(fd));
            ParkedStep parked(quelta::kReadySettling);
            std::thread host([&] { take(4); });
            EXPECT_TRUE(parked.WaitArrived());  // else the thread ran through: join it all the same
            store(2);
            std::thread reader(signal);
            parked.Release();
            host.join();
            reader.join();
        }
        EXPECT_EQ(Readable(fd), c.readable);
        while (GetCurrentBatch(h, pairs, 16) > 0) {
        }
        EXPECT_FALSE(Readable(fd)) << "taking everything clears it";
    }
    EXPECT_EQ(ClosePort(h), h);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadyInterleaving, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Budget" : "NoBudget"; });

TEST_F(HostStream, ClosePortEndsAWaitOnAnotherThread) {
    Pty pty;
    const int h = Open(pty);
    Stream(pty, h);
    auto waiter = std::async(std::launch::async, [h] { return WaitCurrent(h, 1, -1); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [h] { return ClosePort(h); });
    ASSERT_EQ(closing.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(waiter.get(), -1);
    EXPECT_EQ(closing.get(), h);
}

}  // namespace

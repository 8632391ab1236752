// Measurement retrieval on a handle given out by OpenPort for a pseudo-terminal.
// The test stores samples with the decoder itself from its own thread; the
// reader thread stays asleep because nothing is written to the line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "pty_fixture.h"
#include "quelta.h"
#include "wire.h"

using namespace quelta;
using namespace std::chrono_literals;

namespace {

using testutil::Bytes;

constexpr int32_t kMilli = 0x800000;

// The pairs of a result array.
struct Pair {
    double time;
    double uA;
    bool operator==(const Pair &) const = default;
};
[[maybe_unused]] void PrintTo(const Pair &p, std::ostream *os) {
    os->precision(17);
    *os << "(" << p.time << ", " << p.uA << ")";
}

class Retrieval : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);  // stored words stay as decoded
        PacketDataLen = 8;
        PacketDataPos = 4;
        h_ = testutil::Open(pty_);
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override {
        if (h_ > 0) ClosePort(h_);
    }

    DeviceRecord &d() const { return QueltaDev[h_]; }
    // Stores one sample per (time, word), in one read.
    void Store(std::initializer_list<std::pair<uint32_t, int32_t>> samples) const {
        Bytes stream;
        for (auto [t, word] : samples) {
            const Bytes p = testutil::PacketForWord(t, word);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        DataHandleEx(h_, stream.data(), static_cast<int>(stream.size()));
    }
    std::vector<Pair> Next(const double **array = nullptr) const {
        int count = -1;
        const double *out = GetCurrent(h_, &count);
        if (array != nullptr) *array = out;
        std::vector<Pair> pairs;
        for (int k = 0; k + 1 < count; k += 2) pairs.push_back({out[k], out[k + 1]});
        EXPECT_EQ(count % 2, 0);
        return pairs;
    }
    // A new run, as the host starts one; its CmdStart frame is taken off the line.
    void Restart() const {
        ASSERT_EQ(StartSample(h_), 0);
        ASSERT_EQ(pty_.read(64, 2000ms).size(), 64u);
    }
    uint64_t ReadCount() const { return LoadAcquire(d().readCount); }
    int32_t ReadPos() const { return LoadAcquire(d().readPos); }

    testutil::Pty pty_;
    int h_ = -1;
};

TEST_F(Retrieval, InitialArrayWithCountZeroUntilTheFirstSample) {
    int count = 99;
    const double *initial = GetCurrent(h_, &count);
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(count, 0);
    for (int k = 0; k < 3; ++k) {
        count = 99;
        EXPECT_EQ(GetCurrent(h_, &count), initial);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(ReadCount(), 0u);

    Store({{20, 5}});
    const double *first = nullptr;
    EXPECT_EQ(Next(&first), (std::vector<Pair>{{20, 5.0}}));
    // Nothing new: the same array and count, and nothing advances.
    for (int k = 0; k < 3; ++k) {
        count = 99;
        EXPECT_EQ(GetCurrent(h_, &count), first);
        EXPECT_EQ(count, 2);
    }
    EXPECT_EQ(ReadCount(), 1u);
    EXPECT_EQ(ReadPos(), 1);
}

TEST_F(Retrieval, InterpolatesOnePairPerTimeUnit) {
    Store({{20, 5}, {24, 7}});
    EXPECT_EQ(Next(), (std::vector<Pair>{{20, 5.0}}));
    EXPECT_EQ(Next(), (std::vector<Pair>{{21, 5.5}, {22, 6.0}, {23, 6.5}, {24, 7.0}}));

    // Ten units from 0 to 1 uA: the currents are a running sum of the step 0.1,
    // which differs from step times j + 1 (0.7999999999999999 at j = 7, not 0.8)
    // and would end a little below 1.0, where the last pair holds 1.0 exactly.
    Store({{30, 0}, {40, 1}});
    Next();
    std::vector<Pair> expected;
    double sum = 0.0;
    for (int j = 0; j < 10; ++j) {
        sum += 0.1;
        expected.push_back({30.0 + j + 1, sum});
    }
    ASSERT_NE(expected[7].uA, 0.1 * 8);
    ASSERT_NE(expected[9].uA, 1.0);
    expected[9].uA = 1.0;
    // The gap from 24 to 30 belongs to the pair at time 30.
    EXPECT_EQ(Next(), expected);
}

TEST_F(Retrieval, OneSamplePerCallOldestFirst) {
    Store({{1, 1}, {2, 2}, {3, 3}, {5, 9}});
    // The newest sample, while the host has had none.
    EXPECT_EQ(GetCurrentLast(h_), 9.0);
    EXPECT_EQ(Next(), (std::vector<Pair>{{1, 1.0}}));
    EXPECT_EQ(GetCurrentLast(h_), 9.0);
    EXPECT_EQ(Next(), (std::vector<Pair>{{2, 2.0}}));
    EXPECT_EQ(Next(), (std::vector<Pair>{{3, 3.0}}));
    const double *last = nullptr;
    EXPECT_EQ(Next(&last), (std::vector<Pair>{{4, 6.0}, {5, 9.0}}));
    int count = 0;
    EXPECT_EQ(GetCurrent(h_, &count), last);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(ReadCount(), 4u);
    EXPECT_EQ(ReadPos(), 4);
}

// A sample not later than the last one handed out, or more than 1,000,000 units
// after it, comes out as one pair at its own time and counts as handed out: the
// sample after it is interpolated from it.
TEST_F(Retrieval, GapsThatAreNotExpandedGiveOnePairAndStillAdvance) {
    struct Case {
        const char *name;
        uint32_t t;
        size_t pairs;
    };
    const Case cases[] = {
        {"same time", 1000, 1},
        {"earlier time", 990, 1},
        {"1,000,001 units later", 1000 + 1000001, 1},
        {"1,000,000 units later", 1000 + 1000000, 1000000},
        {"one unit later", 1001, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Store({{1000, 1}, {c.t, 3}, {c.t + 2, 5}});
        ASSERT_EQ(Next(), (std::vector<Pair>{{1000, 1.0}}));
        const std::vector<Pair> second = Next();
        ASSERT_EQ(second.size(), c.pairs);
        EXPECT_EQ(second.back(), (Pair{static_cast<double>(c.t), 3.0}));
        if (c.pairs > 1) {
            EXPECT_EQ(second.front(), (Pair{1001, 1.0 + 2.0 / 1000000}));
        }
        EXPECT_EQ(ReadCount(), 2u);
        EXPECT_EQ(ReadPos(), 2);
        EXPECT_EQ(Next(), (std::vector<Pair>{{c.t + 1.0, 4.0}, {c.t + 2.0, 5.0}}));
    }
}

TEST_F(Retrieval, RingSlotZeroAfterALapIsExpandedLikeAnyOther) {
    // The state near the end of the first lap: slot 999,999 is next on both sides.
    Store({{50, 1}});
    ASSERT_EQ(Next(), (std::vector<Pair>{{50, 1.0}}));  // the first of the run: alone
    StoreRelaxed(d().writePos, kRingSize - 2);
    StoreRelaxed(d().recvCount, uint64_t{kRingSize - 2});
    StoreRelaxed(d().readPos, kRingSize - 2);
    StoreRelaxed(d().readCount, uint64_t{kRingSize - 2});
    Store({{51, 2}, {52, 3}, {56, 7}, {57, 8}});
    EXPECT_EQ(Next(), (std::vector<Pair>{{51, 2.0}}));
    EXPECT_EQ(ReadPos(), kRingSize - 1);
    EXPECT_EQ(Next(), (std::vector<Pair>{{52, 3.0}}));
    EXPECT_EQ(ReadPos(), 0);
    // Slot 0 after a lap: four units after the sample before it, four pairs.
    EXPECT_EQ(Next(), (std::vector<Pair>{{53, 4.0}, {54, 5.0}, {55, 6.0}, {56, 7.0}}));
    EXPECT_EQ(ReadPos(), 1);
    EXPECT_EQ(Next(), (std::vector<Pair>{{57, 8.0}}));
    EXPECT_EQ(ReadCount(), static_cast<uint64_t>(kRingSize + 2));
}

TEST_F(Retrieval, NewRunKeepsThePreviousResultUntilItsFirstSample) {
    Store({{20, 5}, {24, 7}});
    Next();
    const double *previous = nullptr;
    ASSERT_EQ(Next(&previous).size(), 4u);
    Restart();
    int count = 0;
    EXPECT_EQ(GetCurrent(h_, &count), previous);
    EXPECT_EQ(count, 8);
    // The first sample of the run comes from slot 0, whatever was handed out before.
    Store({{3, kMilli | 1500}});
    EXPECT_EQ(Next(), (std::vector<Pair>{{3, 1.5}}));
}

TEST_F(Retrieval, LastCurrentIsTheNewestStoredSample) {
    EXPECT_TRUE(std::isnan(GetCurrentLast(h_)));
    Store({{5, kMilli | 2500}});
    EXPECT_EQ(GetCurrentLast(h_), 2.5);
    EXPECT_EQ(ReadCount(), 0u);  // it hands nothing out

    // The conditioned word, as stored: smoothing rewrites the second sample.
    StoreRelaxed(FilterEgEnable, 1);
    Store({{6, kMilli | 10000}, {7, kMilli | 20000}});
    StoreRelaxed(FilterEgEnable, 0);
    const double newest = CurSwitchToUA(LoadWord(d(), 2));
    ASSERT_NE(newest, 20.0);
    EXPECT_EQ(GetCurrentLast(h_), newest);

    // While the decoder stores into slot 0 after a lap, writePos is 0 and the
    // newest complete sample is the one in slot 999,999 (not 1,000,000).
    StoreWord(d(), 999999, 111);
    StoreWord(d(), kRingSize - 1, 222);
    StoreRelaxed(d().writePos, 0);
    EXPECT_EQ(GetCurrentLast(h_), 111.0);

    Restart();
    EXPECT_TRUE(std::isnan(GetCurrentLast(h_)));
}

TEST_F(Retrieval, InvalidHandlesGiveNothing) {
    testutil::Pty other;
    const int closed = OpenPort(other.path().c_str());
    ASSERT_GT(closed, h_);
    // The closed device had handed out a result before it was closed.
    const Bytes packet = testutil::PacketForWord(5, 5);
    DataHandleEx(closed, packet.data(), static_cast<int>(packet.size()));
    int handedOut = 0;
    ASSERT_NE(GetCurrent(closed, &handedOut), nullptr);
    ASSERT_EQ(handedOut, 2);
    ASSERT_EQ(ClosePort(closed), closed);
    Store({{5, 5}});
    for (int handle : {0, -1, INT_MIN, 128, 1000, closed, closed + 1}) {
        SCOPED_TRACE(handle);
        int count = 99;
        EXPECT_EQ(GetCurrent(handle, &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(std::isnan(GetCurrentLast(handle)));
        EXPECT_EQ(GetFwVersion(handle), nullptr);
    }
    // The open device is unaffected.
    EXPECT_EQ(ReadCount(), 0u);
    EXPECT_EQ(Next(), (std::vector<Pair>{{5, 5.0}}));
}

TEST_F(Retrieval, FirmwareVersionFromTheIdentityReply) {
    const char *before = GetFwVersion(h_);
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "");
    Bytes reply(64, 0);
    reply[0] = CmdIdentify;
    reply[8] = 1;
    reply[9] = 0;
    reply[10] = 3;
    reply[58] = 3;
    {
        std::lock_guard<std::mutex> guard(Runtime[h_].lock);
        HandleRead(h_, reply.data(), static_cast<int>(reply.size()));
    }
    EXPECT_EQ(testutil::LinkState(h_), StateIdentified);
    const char *after = GetFwVersion(h_);
    EXPECT_EQ(after, before);
    EXPECT_STREQ(after, "103");
    EXPECT_EQ(GetFwVersion(h_), after);
    EXPECT_EQ(PacketDataLen, 8u);
}

// The reader thread stores samples while the host takes them out: every sample
// comes out whole, once, in order, and the newest current is always one sent.
TEST_F(Retrieval, SamplesStoredByTheReaderThreadComeOutWholeAndInOrder) {
    constexpr uint32_t kSamples = 20000;
    auto word = [](uint32_t t) { return kMilli | static_cast<int32_t>(t * 7 % 999983); };
    Restart();
    pty_.write(Bytes{CmdStart, 0});  // start reply of type 0, without an initial current
    ASSERT_TRUE(testutil::WaitFor([&] { return testutil::LinkState(h_) == StateStreaming; }));

    std::thread instrument([&] {
        Bytes stream;
        for (uint32_t t = 1; t <= kSamples; ++t) {
            const Bytes p = testutil::PacketForWord(t, word(t));
            stream.insert(stream.end(), p.begin(), p.end());
            if (stream.size() >= 1000 || t == kSamples) {
                pty_.write(stream);
                stream.clear();
            }
        }
    });
    std::atomic<bool> done{false};
    std::atomic<int> badLast{0};
    std::thread watcher([&] {
        while (!done.load()) {
            const double last = GetCurrentLast(h_);
            if (!std::isnan(last) && !(last >= 0.0 && last < 1000.0)) ++badLast;
            std::this_thread::sleep_for(20us);
        }
    });

    uint32_t expected = 1;
    int wrong = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (expected <= kSamples && std::chrono::steady_clock::now() < deadline) {
        int count = 0;
        const double *out = GetCurrent(h_, &count);
        if (ReadCount() < expected) {
            std::this_thread::sleep_for(50us);  // a spinning consumer can starve the reader
            continue;
        }
        if (count != 2 || out[0] != expected || out[1] != CurSwitchToUA(word(expected))) ++wrong;
        ++expected;
    }
    done = true;
    watcher.join();
    instrument.join();
    EXPECT_EQ(expected, kSamples + 1) << "not every sample arrived in time";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(badLast.load(), 0);
    EXPECT_EQ(LoadAcquire(d().recvCount), kSamples);
}

// Leaves the process no memory for a large allocation: the limit on its data
// segment goes to a few MB above what it uses, and what the allocator still
// holds free is taken in 1 MB blocks. Everything is given back on destruction.
class MemoryExhausted {
  public:
    MemoryExhausted() {
        hog_.reserve(kMaxBlocks);
        getrlimit(RLIMIT_DATA, &saved_);
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long kb = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmData:", 0) == 0) std::istringstream(line.substr(7)) >> kb;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = (kb + 4096) * 1024;
        if (kb == 0 || setrlimit(RLIMIT_DATA, &lowered) != 0) return;
        while (hog_.size() < kMaxBlocks) {
            void *block = std::malloc(1 << 20);
            if (block == nullptr) {
                ok_ = true;
                break;
            }
            hog_.push_back(block);
        }
    }
    ~MemoryExhausted() {
        setrlimit(RLIMIT_DATA, &saved_);
        for (void *block : hog_) std::free(block);
    }
    bool ok() const { return ok_; }

  private:
    static constexpr size_t kMaxBlocks = 4096;
    std::vector<void *> hog_;
    rlimit saved_{};
    bool ok_ = false;
};

bool AllocatorIsReplaced() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    return true;
#endif
#endif
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("vgpreload") != std::string::npos) return true;
    }
    return false;
}

TEST_F(Retrieval, FailedAllocationKeepsThePreviousResultAndHandsNothingOut) {
    if (AllocatorIsReplaced()) GTEST_SKIP() << "needs the C library's own allocator";
    Store({{1000, 1}, {1000 + 1000000, 3}});
    const double *first = nullptr;
    ASSERT_EQ(Next(&first).size(), 1u);
    const double *out;
    int count = 0;
    bool limited;
    {
        MemoryExhausted exhausted;  // the next result needs 16 MB
        limited = exhausted.ok();
        out = GetCurrent(h_, &count);
    }
    ASSERT_TRUE(limited);
    EXPECT_EQ(out, first);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ReadCount(), 1u);
    EXPECT_EQ(ReadPos(), 1);
    // Once memory is there again the same sample comes out.
    const std::vector<Pair> second = Next();
    ASSERT_EQ(second.size(), 1000000u);
    EXPECT_EQ(second.back(), (Pair{1000 + 1000000, 3.0}));
}

}  // namespace

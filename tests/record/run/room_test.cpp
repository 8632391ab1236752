// --min-free's gate in front of the outputs, with made-up free space and a
// made-up clock: what the outputs hear of a disk that fills and empties,
// during the stream and across a gap of the line.
#include "room.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace record {
namespace {

using namespace std::chrono_literals;

// Keeps what it is told; fails with a full disk while `full` holds.
struct Output : Sink {
    std::vector<std::string> heard;
    bool full = false;
    void write(const Batch &b) override {
        if (full) throw OutputError("cannot write out.csv: No space left on device", ENOSPC);
        heard.push_back("write " + std::to_string(static_cast<int>(b.time(0))));
    }
    void lineLost() override { heard.push_back("lineLost"); }
    void resumed(const LineGap &g) override {
        heard.push_back("resumed " + std::to_string(static_cast<int>(g.lastTime)) + "-" +
                        std::to_string(static_cast<int>(g.nextTime)));
    }
};

struct Fixture {
    Output a, b;
    std::uint64_t free = 100 << 20;
    RoomGate::Clock::time_point now{};
    std::vector<std::string> said;
    RoomGate gate{{{&a, "/data/"}, {&b, "/data/"}},
                  10 << 20,
                  "ttyUSB0",
                  [this](const std::string &s) { said.push_back(s); },
                  [this](const std::string &) { return std::optional<std::uint64_t>(free); },
                  [this] { return now; }};
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    // One pair at device time t, a second after the last.
    void at(int t) {
        now += 1s;
        pairs = {static_cast<double>(t), 1.0};
        ends = {1};
        gate.write(Batch{pairs, ends});
    }
};

TEST(RoomGate, BelowTheMarginTheOutputsStopAndGoOnWhenThereIsRoom) {
    Fixture f;
    f.at(100);
    f.free = 9 << 20;
    f.at(200);  // not written
    f.at(300);
    EXPECT_TRUE(f.gate.full());
    // The line goes and comes back meanwhile: the outputs follow the time
    // without room alone.
    f.gate.lineLost();
    f.gate.resumed(
        LineGap{.lastTime = 300, .nextTime = 400, .wentAt = "", .backAt = "", .seconds = 1});
    f.free = 11 << 20;  // the margin, not yet a quarter more
    f.at(400);
    f.free = 13 << 20;
    f.at(500);
    const std::vector<std::string> want{"write 100", "lineLost", "resumed 100-500", "write 500"};
    EXPECT_EQ(f.a.heard, want);
    EXPECT_EQ(f.b.heard, want);
    ASSERT_EQ(f.gate.withoutRoom().size(), 1u);
    EXPECT_EQ(f.gate.withoutRoom()[0].seconds, 3);
    ASSERT_EQ(f.said.size(), 2u);
    EXPECT_EQ(f.said[0],
              "ttyUSB0: /data/ has 9 MiB free; the outputs stop writing until there is room "
              "again (--min-free 10 MiB), the figures go on");
    EXPECT_EQ(f.said[1], "ttyUSB0: room again after 3.000 s; the outputs go on");
}

// Another writer fills the disk: the output that finds it full fails no
// more than the margin would have it, the others stop with it, and an error
// of any other kind is a failure of that output alone.
TEST(RoomGate, AFullDiskStopsEveryOutputAndOtherErrorsFailOne) {
    Fixture f;
    f.at(100);
    f.b.full = true;
    f.at(200);
    EXPECT_TRUE(f.gate.full());
    EXPECT_TRUE(f.gate.failed().empty());
    EXPECT_EQ(f.a.heard, (std::vector<std::string>{"write 100", "write 200", "lineLost"}));
    f.b.full = false;
    f.at(300);
    EXPECT_FALSE(f.gate.full());
    EXPECT_EQ(f.b.heard.back(), "write 300");

    struct Broken : Output {
        void write(const Batch &) override { throw OutputError("cannot write: EIO", EIO); }
    } broken;
    Output fine;
    RoomGate gate(
        {{&broken, "/data/"}, {&fine, "/data/"}}, 0, "ttyUSB0", [](const std::string &) {},
        [](const std::string &) { return std::optional<std::uint64_t>(0); });
    std::vector<double> pairs{1, 1};
    std::vector<unsigned char> ends{1};
    EXPECT_THROW(gate.write(Batch{pairs, ends}), OutputError);
    EXPECT_EQ(gate.failed(), std::vector<Sink *>{&broken});
    EXPECT_EQ(fine.heard, std::vector<std::string>{"write 1"});
}

}  // namespace
}  // namespace record

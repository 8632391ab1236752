// The port and the instrument on it: the settings sent to it, a long link to it,
// a port another recorder holds, --version and --list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// The type always goes out (0 unless given), then only the settings given, type
// before mode, each as its own frame; the start command carries the type and mode set.
TEST(RecorderSettings, SendsTheGivenSettingsInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::vector<uint8_t>> settings;  // expected frames between identify and start
        std::array<uint8_t, 2> start;                // type and mode in the start command
    };
    const std::vector<Case> cases = {
        {{}, {{0x0B, 0}}, {0, 0}},
        {{"--voltage", "50"}, {{0x0B, 0}, {0x09, 50}}, {0, 0}},
        {{"--mode", "3", "--type", "0"}, {{0x0B, 0}, {0x0A, 3}}, {0, 3}},
        {{"--power", "on", "--voltage", "33", "--mode", "2", "--type", "1"},
         {{0x0B, 1}, {0x0A, 2}, {0x09, 33}, {0x06, 33, 1, 2}},
         {1, 2}},
        {{"--power", "off"}, {{0x0B, 0}, {0x06, 0, 0, 0}}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        quelta_sim::Instrument sim;
        std::vector<std::string> args{"--port", sim.path(), "--samples", "50", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // --quiet

        // identify, the settings, start, start acknowledgement, stop
        sim.waitForFrames(c.settings.size() + 4, 5s);
        const std::vector<quelta_sim::Frame> frames = sim.frames();
        ASSERT_EQ(frames.size(), c.settings.size() + 4);
        for (const auto &f : frames) EXPECT_TRUE(f.valid);
        EXPECT_EQ(frames.front().bytes[0], 0x02);
        for (std::size_t i = 0; i < c.settings.size(); ++i) {
            const auto &want = c.settings[i];
            const auto &got = frames[1 + i].bytes;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
                << "setting frame " << i << " starts with " << int(got[0]) << "," << int(got[1]);
        }
        const auto &start = frames[1 + c.settings.size()].bytes;
        EXPECT_EQ(start[0], 0x03);
        EXPECT_EQ(start[1], c.start[0]);
        EXPECT_EQ(start[2], c.start[1]);
        EXPECT_EQ(frames[frames.size() - 2].bytes[0], 0x04);
        EXPECT_EQ(frames.back().bytes[0], 0x05);
    }
}

// A long link to the port, like the /dev/serial/by-id names, is followed to the
// device, whose short name the library takes.
TEST(RecorderPort, LongLinksAreFollowed) {
    quelta_sim::Instrument sim;
    ScratchDir dir;
    const std::string link = dir.file("usb-quelta_instrument_0123456789-if00-port0");
    fs::create_symlink(sim.path(), link);
    const Outcome r = run({"--port", link, "--samples", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(link + " (" + sim.path() + ")"), std::string::npos) << r.out;
}

// A second recorder on a port that a first one records from fails at once with
// the port-in-use status and never writes to the line; the first recording
// goes on to its end untouched.
TEST(RecorderPort, SecondRecorderOnABusyPortFailsAndTheFirstGoesOn) {
    ScratchDir dir;
    const std::string first = dir.file("first.csv");
    const std::string second = dir.file("second.csv");
    constexpr uint64_t kSamples = 20000;
    FollowedRecording recording({"--samples", std::to_string(kSamples), "-o", first});
    quelta_sim::Instrument &sim = recording.sim;
    ASSERT_TRUE(sim.waitForPackets(2000, 30s));

    const Outcome busy = run({"--port", sim.path(), "-o", second});
    EXPECT_EQ(busy.status, 3) << busy.err;
    const std::vector<std::string> err = lines(busy.err);
    ASSERT_FALSE(err.empty());
    // Before it, at most the library's own line about the same port.
    EXPECT_LE(err.size(), 2u) << busy.err;
    if (err.size() == 2) {
        EXPECT_EQ(err[0],
                  "quelta: cannot open " + sim.path() + ": the port is in use by another program");
    }
    EXPECT_TRUE(err.back().starts_with("quelta-record: cannot open " + sim.path() + ": "))
        << busy.err;
    EXPECT_NE(err.back().find("in use by another program"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out, "");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(sim.streaming());

    const Outcome r = recording.rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(first)), sim.packets(), kSamples);
    EXPECT_EQ(summaryCount(r.out, "samples"), kSamples) << r.out;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    EXPECT_EQ(summaryCount(r.out, "discarded"), 0u) << r.out;
    // identify, type, start, start acknowledgement, stop: all from the first recorder
    sim.waitForFrames(5, 5s);
    EXPECT_EQ(sim.frames().size(), 5u);
}

TEST(RecorderInfo, HelpVersionAndList) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Every option's lines come from the option table (tests/record/cli/options_test.cpp).
    for (const char *f : {"Usage:", "/metrics", "{n}", "{port}", "Exit status", "Examples"})
        EXPECT_NE(help.out.find(f), std::string::npos) << f;

    const Outcome simulated = run({"--version"});
    EXPECT_EQ(simulated.status, 0) << simulated.err;
    EXPECT_NE(simulated.out.find("quelta-record 1."), std::string::npos) << simulated.out;
    EXPECT_NE(simulated.out.find("library 1031"), std::string::npos) << simulated.out;
    EXPECT_NE(simulated.out.find("firmware 103 (simulated instrument"), std::string::npos)
        << simulated.out;

    SilentInstrument real;
    const Outcome port = run({"--version", "--port", real.path()});
    EXPECT_EQ(port.status, 0) << port.err;
    EXPECT_NE(port.out.find("firmware 207 (" + real.path() + ")"), std::string::npos) << port.out;

    const Outcome list = run({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("no serial ports found") || list.out.starts_with("/dev/"))
        << list.out;
}

}  // namespace
}  // namespace record_test

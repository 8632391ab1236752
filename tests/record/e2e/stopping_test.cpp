// Stopping a recording with a signal: before the first sample, mid-run, and a
// second signal while the outputs are being finished.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// A signal mid-run stops the recording cleanly: a complete CSV, the summary
// and exit status 0.
TEST(RecorderSignal, StopLeavesACompleteCsvAndASummary) {
    for (const auto &[sig, name] : {std::pair{SIGINT, "Ctrl-C"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string csv = dir.file("trace.csv");
        Recorder rec({"-o", csv});
        // Wait until rows are flowing into the file, then stop.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(csv, ec) && fs::file_size(csv, ec) > 200'000))
            std::this_thread::sleep_for(20ms);
        rec.signal(sig);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = parseCsv(slurp(csv));
        ASSERT_GT(rows.size(), 10'000u);
        for (std::size_t i = 1; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
        EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
        EXPECT_NE(r.out.find(std::string("stopped    by ") + name), std::string::npos) << r.out;
    }
}

// A second Ctrl-C while the sigrok archive is being built quits at once, leaves
// no half-made archive but the spool, and names the outputs that were not
// finished.
TEST(RecorderSignal, ASecondSignalWhileArchivingQuitsAndLeavesNoTemporaryArchive) {
    quelta_sim::Options so;
    so.recordPackets = false;
    so.timeUnitsPerSecond = 20'000'000;  // 1,736 units a packet: a long file to archive
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string sr = dir.file("t.sr");
    Recorder rec({"--port", sim.path(), "--sigrok", sr, "--json", dir.file("r.json"), "--quiet"});
    std::this_thread::sleep_for(2s);
    rec.signal(SIGINT);
    // libzip's archive appears beside the file and its spool while it is being built.
    const auto building = [&] {
        for (const std::string &n : dir.names())
            if (n.starts_with("t.sr.") && n != "t.sr.spool") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!building() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(building()) << "no archive was being built";
    const auto asked = std::chrono::steady_clock::now();
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "it did not quit at once";
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"t.sr.spool"})
        << "nothing half-made is left, and the values wait for --recover";
    EXPECT_NE(r.err.find("not finished: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sr + " (sigrok)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.file("r.json") + " (json)"), std::string::npos) << r.err;
}

// Stopped before the first sample: status 130, and the CSV this run created is gone.
TEST(RecorderSignal, StopBeforeAnySampleLeavesNoFile) {
    quelta_sim::Options so;
    so.startReplyLen = 0;  // the start command is never answered
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    Recorder rec({"--port", sim.path(), "-o", csv});
    ASSERT_TRUE(sim.waitForFrames(2, 30s));  // identify, start
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted before any sample"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(csv));
}

}  // namespace
}  // namespace record_test

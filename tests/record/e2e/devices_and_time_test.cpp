// Several instruments recorded by one process, and the host's time in the
// row outputs (--time), fitted to each instrument's own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// Two instruments recorded by one process: each its own CSV ({n}) and chart ({port}), each CSV
// the packets of its own instrument, a summary per device, then the totals; the JSON holds
// both and the totals.
TEST(RecorderDevices, SeveralPortsRecordSideBySide) {
    quelta_sim::Options a;
    a.startTime = 1000;
    quelta_sim::Options b;
    b.startTime = 77777;
    b.profile = [](uint64_t i) { return quelta_sim::wholeWord(static_cast<int32_t>(i % 7)); };
    quelta_sim::Instrument simA(a);
    quelta_sim::Instrument simB(b);
    ScratchDir dir;
    constexpr uint64_t kSamples = 3000;
    const Outcome r =
        run({"--port", simA.path(), "--port", simB.path(), "--samples", std::to_string(kSamples),
             "-o", dir.file("trace-{n}.csv"), "--plot", dir.file("chart-{port}.svg"), "--json",
             dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(simA.waitForPackets(kSamples, 5s));
    ASSERT_TRUE(simB.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(dir.file("trace-1.csv"))), simA.packets(), kSamples);
    expectRowsFollowPackets(parseCsv(slurp(dir.file("trace-2.csv"))), simB.packets(), kSamples);
    for (const auto &sim : {&simA, &simB}) {
        const std::string svg =
            dir.file("chart-" + fs::path(sim->path()).filename().string() + ".svg");
        EXPECT_EQ(xmlProblem(slurp(svg)), "") << svg;
    }
    const std::size_t first = r.out.find("quelta-record summary, device 1\n");
    const std::size_t second = r.out.find("quelta-record summary, device 2\n");
    const std::size_t totals = r.out.find("quelta-record totals, 2 devices\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    ASSERT_NE(totals, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, totals);
    EXPECT_NE(r.out.find(simA.path(), first), std::string::npos);
    EXPECT_EQ(summaryCount(r.out.substr(totals), "samples"), 2 * kSamples) << r.out;

    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("devices.0.port"), simA.path());
    EXPECT_EQ(j.at("devices.1.port"), simB.path());
    EXPECT_EQ(j.at("devices.1.device"), "2");
    EXPECT_EQ(j.at("devices.1.outputs.0.file"), dir.file("trace-2.csv"));
    EXPECT_EQ(j.at("devices.1.outputs.0.written"), "true");
    EXPECT_EQ(number(j, "devices.1.max_uA"), 6);
    EXPECT_EQ(number(j, "totals.devices"), 2);
    EXPECT_EQ(number(j, "totals.samples"), 2 * kSamples);
    EXPECT_NEAR(number(j, "totals.charge_uC"),
                number(j, "devices.0.charge_uC") + number(j, "devices.1.charge_uC"), 1e-6);
}

// One instrument unplugged mid-run ends its own recording with status 7, kept
// and summarised; the other records to its end; the process exits with the
// failure's status.
TEST(RecorderDevices, AnUnpluggedOneEndsAloneAndTheOthersGoOn) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument stays(so);
    quelta_sim::Instrument goes(so);
    ScratchDir dir;
    constexpr uint64_t kSamples = 25000;
    Recorder rec({"--port", stays.path(), "--port", goes.path(), "--samples",
                  std::to_string(kSamples), "-o", dir.file("t-{n}.csv"), "--json",
                  dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_TRUE(goes.waitForPackets(3000, 30s));
    goes.hangUp();
    const Outcome r = rec.wait();
    expectFailure({"unplugged", {}, 7, {goes.path(), "reconnect the instrument"}}, r);
    // Messages start with the port they are about; the colon keeps /dev/pts/1 from
    // matching /dev/pts/15.
    EXPECT_EQ(r.err.find(stays.path() + ":"), std::string::npos) << r.err;

    ASSERT_TRUE(stays.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(dir.file("t-1.csv"))), stays.packets(), kSamples);
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("exit_status"), "7");
    EXPECT_EQ(j.at("devices.0.exit_status"), "0");
    EXPECT_EQ(number(j, "devices.0.samples"), kSamples);
    EXPECT_EQ(j.at("devices.1.exit_status"), "7");
    EXPECT_EQ(j.at("devices.1.exit_reason"), "line_gone");
    const double taken = number(j, "devices.1.samples");
    // The bytes still in the pty when it hangs up go with it: the recorder
    // took most, not all, of the 3000 packets sent before.
    EXPECT_GE(taken, 2000);
    EXPECT_LT(taken, kSamples);
    expectRowsFollowPackets(parseCsv(slurp(dir.file("t-2.csv"))), goes.packets(),
                            static_cast<uint64_t>(taken));
    EXPECT_NE(r.out.find("quelta-record summary, device 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  recorded   1 of 2 devices"), std::string::npos) << r.out;
}

// The rows of a CSV whose time column is UTC text: (µs since 1970, current).
std::vector<std::pair<int64_t, double>> parseUtcCsv(const std::string &text) {
    std::vector<std::pair<int64_t, double>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,current_uA");
    const std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z,(-?[0-9.e+-]+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) {
            ADD_FAILURE() << "malformed row " << rows.size() + 1 << ": '" << line << "'";
            break;
        }
        rows.emplace_back(utcMicros(m, 1), std::stod(m[8]));
    }
    return rows;
}

int64_t micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Two instruments whose clocks are off by +80 and -50 ppm, recorded at once
// with --time utc: the row of a packet gives the host time the simulator made
// it (the last packet of a write, whose delivery is the least delayed) within
// 1 ms for each, so the two line up; the JSON gives each drift. That moment is
// known between the packet's making and the return of the write that carried
// it (a writer thread held up in between widens that): a row within it is
// exact. The drift is the slope of the fit, whose error falls with the span it
// is measured over: USB delivery scatters each second's stamps by tens of µs,
// which over six seconds moves the slope by 10 to 20 ppm on a loaded machine
// and over fifteen by under 5.
TEST(RecorderTime, TwoClocksLineUpOnUtcAndTheirDriftIsMeasured) {
    const double ppm[] = {80, -50};
    std::vector<std::unique_ptr<quelta_sim::Instrument>> sims;
    for (const double p : ppm) {
        quelta_sim::Options o;
        o.clockPpm = p;
        o.startTime = p > 0 ? 5000 : 700000;
        sims.push_back(std::make_unique<quelta_sim::Instrument>(o));
    }
    ScratchDir dir;
    const Outcome r =
        run({"--port", sims[0]->path(), "--port", sims[1]->path(), "--duration", "15", "--time",
             "utc", "--raw", dir.file("raw-{n}.csv"), "--json", dir.file("run.json"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    std::vector<double> errors[2];
    for (std::size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const auto rows = parseUtcCsv(slurp(dir.file("raw-" + std::to_string(d + 1) + ".csv")));
        const std::vector<quelta_sim::Packet> packets = sims[d]->packets();
        ASSERT_GT(rows.size(), 50'000u);
        ASSERT_GE(packets.size(), rows.size());
        for (std::size_t k = 1; k < rows.size(); ++k)
            ASSERT_GE(rows[k].first, rows[k - 1].first) << "row " << k;
        // The last packet of the write carrying every 5,000th packet: its row's
        // time against the moment that write returned.
        for (std::size_t k = 5000; k + 1 < rows.size(); k += 5000) {
            std::size_t last = k;
            while (last + 1 < rows.size() && packets[last + 1].written == packets[k].written)
                ++last;
            if (last + 1 == rows.size()) break;
            ASSERT_EQ(rows[last].second, quelta_sim::wordToUA(packets[last].word));
            const int64_t made = micros(packets[last].madeUtc);
            const int64_t returned = micros(packets[last].writtenUtc);
            errors[d].push_back(static_cast<double>(rows[last].first -
                                                    std::clamp(rows[last].first, made, returned)));
        }
        ASSERT_GE(errors[d].size(), 8u);
        for (const double e : errors[d]) EXPECT_LT(std::abs(e), 1000) << e << " µs from the write";
        const std::string clock = "devices." + std::to_string(d) + ".clock.";
        EXPECT_NEAR(number(j, clock + "drift_ppm"), ppm[d], 10);
        EXPECT_LT(number(j, clock + "residual_us"), 1000);
        EXPECT_EQ(j.at("devices." + std::to_string(d) + ".settings.time"), "utc");
    }
    // The same host instant, as each instrument's rows place it.
    for (std::size_t i = 0; i < std::min(errors[0].size(), errors[1].size()); ++i)
        EXPECT_LT(std::abs(errors[0][i] - errors[1][i]), 1000) << i;
}

// --time seconds counts from the recording's first sample, --time epoch is
// the wall clock in seconds; both with microseconds, increasing.
TEST(RecorderTime, SecondsAndEpochColumns) {
    ScratchDir dir;
    const int64_t before = micros(std::chrono::system_clock::now());
    const Outcome r =
        run({"--duration", "1", "--time", "seconds", "--raw", dir.file("s.csv"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Outcome e = run({"--duration", "1", "--time", "epoch", "--stats", dir.file("e.csv"),
                           "--every", "200ms", "--quiet"});
    ASSERT_EQ(e.status, 0) << e.err;
    const int64_t after = micros(std::chrono::system_clock::now());
    const std::regex number6(R"(-?\d+\.\d{6})");
    const std::vector<Row> s = parseCsv(slurp(dir.file("s.csv")));
    ASSERT_GT(s.size(), 5000u);
    EXPECT_EQ(s[0].time, 0);
    for (std::size_t k = 1; k < s.size(); ++k) ASSERT_GE(s[k].time, s[k - 1].time);
    EXPECT_NEAR(s.back().time, 1.0, 0.1);
    std::istringstream in(slurp(dir.file("e.csv")));
    std::string line;
    std::getline(in, line);
    int windows = 0;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = splitFields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        ASSERT_TRUE(std::regex_match(f[0], number6)) << line;
        const double start = std::stod(f[0]);
        const double end = std::stod(f[1]);
        EXPECT_GT(start * 1e6, static_cast<double>(before));
        EXPECT_LT(end * 1e6, static_cast<double>(after));
        EXPECT_NEAR(end - start, 0.2, windows < 4 ? 0.001 : 0.2);
        ++windows;
    }
    EXPECT_GE(windows, 4);
    // Without a time column to write, --time is bad usage.
    expectFailure(
        {"time without a row output", {}, 2, {"--time applies to", "-o, --raw and --stats"}},
        run({"--time", "utc", "--plot", dir.file("t.svg")}));
    EXPECT_FALSE(fs::exists(dir.file("t.svg")));
}

}  // namespace
}  // namespace record_test

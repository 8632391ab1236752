// The outputs end to end: the full-rate CSV (on a file and on standard output),
// the raw rows, the statistics, the sigrok session read back by the real
// sigrok-cli, the SVG chart and the trigger that gates them all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

// The defaultProfile sampled at the instrument's pace, starting away from device
// time 0 and with the conditioning off: every row at a sample's time carries
// exactly that sample's current, and the rows between step evenly from it.
TEST(RecorderCsv, RowsAreContiguousAndCarryTheInstrumentsCurrents) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    constexpr uint64_t kSamples = 3000;
    const Outcome r = run({"--port", sim.path(), "--samples", std::to_string(kSamples), "-o", csv,
                           "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;

    // The simulator records a packet just after its write returns: the recorder may be first.
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    const std::vector<Row> rows = parseCsv(slurp(csv));
    expectRowsFollowPackets(rows, sim.packets(), kSamples);
    EXPECT_EQ(summaryCount(r.out, "samples"), kSamples) << r.out;
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
    EXPECT_EQ(summaryCount(r.out, "duration"), rows.size()) << r.out;
}

TEST(RecorderPlot, SvgIsWellFormedAndDrawsTheEnvelope) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // fragments of the document
    };
    const std::vector<Case> cases = {
        {{}, {"current (mA)", ">12<"}},
        {{"--log"}, {"current (log scale)", ">10 mA<", ">1 µA<", "are drawn at"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDir dir;
        const std::string svg = dir.file("trace.svg");
        std::vector<std::string> args{"--samples", "12000", "--plot", svg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string doc = slurp(svg);
        EXPECT_EQ(xmlProblem(doc), "");
        if (access("/usr/bin/xmllint", X_OK) == 0) {
            EXPECT_EQ(std::system(("/usr/bin/xmllint --noout '" + svg + "'").c_str()), 0);
        }
        EXPECT_NE(doc.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
        for (const char *id : {"id=\"envelope\"", "id=\"mean\"", "id=\"x-axis\"", "id=\"y-axis\""})
            EXPECT_NE(doc.find(id), std::string::npos) << id;
        EXPECT_NE(doc.find("firmware 103"), std::string::npos);
        EXPECT_NE(doc.find("time since the first sample (s)"), std::string::npos);
        for (const auto &f : c.expected) EXPECT_NE(doc.find(f), std::string::npos) << f;

        // About 104,000 pairs drawn as at most 1000 columns: two points per column.
        const auto start = doc.find(" d=\"", doc.find("id=\"envelope\"")) + 4;
        const std::string path = doc.substr(start, doc.find('"', start) - start);
        const auto points =
            std::count_if(path.begin(), path.end(), [](char ch) { return ch == 'M' || ch == 'L'; });
        EXPECT_GT(points, 1000);
        EXPECT_LE(points, 2000);
        EXPECT_LT(doc.size(), 200'000u);
    }
}

TEST(RecorderOutput, CsvOnStandardOutputCarriesNothingElse) {
    const Outcome r = run({"--samples", "400", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(r.out);
    ASSERT_GT(rows.size(), 400u);
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].time, rows[i - 1].time + 1);
    EXPECT_NE(r.err.find("quelta-record summary"), std::string::npos) << r.err;
    EXPECT_EQ(summaryCount(r.err, "pairs"), rows.size()) << r.err;
}

// --raw has a row per instrument sample: exactly the packets, at their own times,
// each also a row of the full-rate CSV beside it.
TEST(RecorderOutputs, RawRowsAreTheSamplesOwn) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    constexpr uint64_t kSamples = 3000;
    const Outcome r = run({"--port", sim.path(), "--samples", std::to_string(kSamples), "--raw",
                           dir.file("raw.csv"), "-o", dir.file("all.csv"), "--noise-restrain", "0",
                           "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    const std::vector<Row> raw = parseCsv(slurp(dir.file("raw.csv")));
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    expectRowsFollowPackets(all, sim.packets(), kSamples);
    const std::vector<quelta_sim::Packet> packets = sim.packets();
    ASSERT_EQ(raw.size(), kSamples);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        ASSERT_EQ(raw[k].time, packets[k].time29) << "sample " << k;
        ASSERT_EQ(raw[k].current, quelta_sim::wordToUA(packets[k].word)) << "sample " << k;
        ASSERT_EQ(all[static_cast<std::size_t>(raw[k].time - all[0].time)].current, raw[k].current);
    }
    EXPECT_NE(r.out.find("\n  raw        " + dir.file("raw.csv") + "\n"), std::string::npos)
        << r.out;
}

// --stats --every S: one row per S seconds of device time, the figures of the
// full-rate rows in that window.
TEST(RecorderOutputs, StatsRowsSummariseEachWindow) {
    ScratchDir dir;
    const Outcome r = run({"--samples", "20001", "--stats", dir.file("stats.csv"), "--every",
                           "50ms", "-o", dir.file("all.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    const std::string text = slurp(dir.file("stats.csv"));
    ASSERT_TRUE(text.starts_with("start,end,mean_uA,min_uA,max_uA,charge_uC\n")) << text;
    std::istringstream in(text.substr(text.find('\n') + 1));
    constexpr double kWindow = 5000;  // 0.05 s of 10 µs units
    std::size_t rows = 0;
    double covered = 0;
    for (std::string line; std::getline(in, line); ++rows) {
        std::array<double, 6> f{};
        std::istringstream fields(line);
        char comma = 0;
        fields >> f[0] >> comma >> f[1] >> comma >> f[2] >> comma >> f[3] >> comma >> f[4] >>
            comma >> f[5];
        ASSERT_FALSE(fields.fail()) << line;
        // The mean and the charge carry the digits the measurement does, not
        // the noise of summing doubles.
        const std::vector<std::string> texts = splitFields(line);
        ASSERT_EQ(texts.size(), 6u) << line;
        EXPECT_LE(significantDigits(texts[2]), 9) << line;
        EXPECT_LE(significantDigits(texts[5]), 9) << line;
        EXPECT_EQ(f[0], all[0].time + static_cast<double>(rows) * kWindow) << line;
        double sum = 0, lo = 1e300, hi = -1e300, n = 0;
        for (const Row &row : all)
            if (row.time >= f[0] && row.time < f[1]) {
                sum += row.current;
                lo = std::min(lo, row.current);
                hi = std::max(hi, row.current);
                ++n;
            }
        covered += n;
        ASSERT_GT(n, 0) << line;
        EXPECT_NEAR(f[2], sum / n, kFigures * std::fabs(sum / n) + 1e-9) << line;
        EXPECT_EQ(f[3], lo) << line;
        EXPECT_EQ(f[4], hi) << line;
        EXPECT_NEAR(f[5], sum * 1e-5, kFigures * std::fabs(sum * 1e-5)) << line;
    }
    EXPECT_EQ(rows, static_cast<std::size_t>(std::ceil(static_cast<double>(all.size()) / kWindow)));
    EXPECT_EQ(covered, static_cast<double>(all.size()));
}

// -o FILE.sr writes a sigrok session, which sigrok-cli reads back with one value
// per device time unit; --sigrok names one beside a CSV, whose rows it holds.
TEST(RecorderOutputs, SigrokSessionReadsBackThroughSigrokCli) {
    REQUIRE_SIGROK_CLI();
    ScratchDir dir;
    const std::string sr = dir.file("trace.sr");
    const Outcome byName = run({"--samples", "3000", "-o", sr});
    ASSERT_EQ(byName.status, 0) << byName.err;
    EXPECT_EQ(slurp(sr).substr(0, 2), "PK") << "not a zip archive";
    const std::optional<uint64_t> pairs = summaryCount(byName.out, "pairs");
    ASSERT_TRUE(pairs) << byName.out;
    EXPECT_EQ(sigrokSampleCount(sr, dir), pairs);
    EXPECT_NE(byName.out.find("\n  sigrok     " + sr + "\n"), std::string::npos) << byName.out;

    const std::string second = dir.file("second.sr");
    const Outcome beside = run({"--samples", "500", "--sigrok", second, "-o", dir.file("all.csv")});
    ASSERT_EQ(beside.status, 0) << beside.err;
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    const std::vector<double> values = sigrokValues(second, dir);
    EXPECT_EQ(values.size(), all.size());
    expectSigrokHoldsRows(values, all, all.size());
}

// --trigger-below: nothing is saved until the current first falls below the
// level (the end of the profile's burst, at sample 500); then --pre seconds from
// before it and --samples samples from it on, ending where a sample ends.
TEST(RecorderTrigger, SavesFromTheCrossingWithWhatCameBefore) {
    quelta_sim::Instrument sim;
    ScratchDir dir;
    const Outcome r = run({"--port", sim.path(), "--trigger-below", "100", "--pre", "10ms",
                           "--samples", "1000", "-o", dir.file("t.csv"), "--json",
                           dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(1500, 5s));
    const std::vector<quelta_sim::Packet> packets = sim.packets();
    const double trigger = packets[500].time29;
    const std::vector<Row> rows = parseCsv(slurp(dir.file("t.csv")));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().time, trigger - 1000);  // 0.01 s of 10 µs units
    EXPECT_EQ(rows.back().time, packets[1499].time29);
    EXPECT_EQ(rows.back().current, quelta_sim::wordToUA(packets[1499].word));
    for (std::size_t i = 1; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
    const auto at = static_cast<std::size_t>(trigger - rows.front().time);
    EXPECT_GE(rows[at - 1].current, 100);
    EXPECT_LT(rows[at].current, 100);

    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("devices.0.trigger.edge"), "below");
    EXPECT_EQ(j.at("devices.0.trigger.triggered"), "true");
    EXPECT_EQ(number(j, "devices.0.trigger.time_units"), trigger);
    EXPECT_EQ(number(j, "devices.0.pairs"), static_cast<double>(rows.size()));
    // The figures include what was kept from before the trigger, and say so.
    EXPECT_NE(r.out.find("trigger    below 100.0 µA: at device time " +
                         std::to_string(static_cast<uint64_t>(trigger)) +
                         "; the figures below are of what was saved, from 10.00 ms before it on"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summaryCount(r.out, "pairs"), static_cast<uint64_t>(rows.size()));
}

}  // namespace
}  // namespace record_test

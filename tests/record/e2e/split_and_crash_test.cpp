// What a run leaves in its files when it is killed (and --recover builds of its
// sigrok spool), and the parts --split cuts every output into.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// The rows of a CSV file up to its last whole line: a killed run's last row may
// be cut short.
std::vector<Row> wholeRows(std::string text) {
    text.resize(text.rfind('\n') + 1);
    return parseCsv(text);
}

// A run killed with SIGKILL loses at most the last second or two of each
// output. Measured against the full-rate CSV (whose 64 KiB blocks reach the
// file every few hundredths of a second): the statistics rows, a few a second
// that would sit in a buffer for over ten seconds, and the sigrok values, whose
// 4 MiB chunk takes ten seconds to fill, are all there up to about a second
// before the kill. The sigrok session's spool refuses a new run and --recover
// builds an archive of it that sigrok-cli reads, holding the rows' currents.
TEST(RecorderCrash, AKilledRunKeepsAllButTheLastSecond) {
    REQUIRE_SIGROK_CLI();
    ScratchDir dir;
    const std::string csv = dir.file("t.csv");
    const std::string stats = dir.file("s.csv");
    const std::string sr = dir.file("t.sr");
    Recorder rec({"-o", csv, "--stats", stats, "--every", "200ms", "--sigrok", sr, "--quiet"});
    // Seconds of rows (100,000 a second, some 20 bytes each).
    for (const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(csv) || fs::file_size(csv) < 10'000'000);)
        std::this_thread::sleep_for(20ms);
    rec.signal(SIGKILL);
    ASSERT_EQ(rec.wait().status, 128 + SIGKILL);
    const std::vector<Row> rows = wholeRows(slurp(csv));
    ASSERT_FALSE(rows.empty());
    const double first = rows.front().time;
    const double reached = rows.back().time;
    ASSERT_GT(reached - first, 300'000) << "three seconds";
    constexpr double kAllowedLoss = 250'000;  // 2.5 s of 10 µs units

    const std::string statsText = slurp(stats);
    std::istringstream statsRows(statsText.substr(0, statsText.rfind('\n') + 1));
    std::string line;
    std::getline(statsRows, line);
    EXPECT_EQ(line, "start,end,mean_uA,min_uA,max_uA,charge_uC");
    double statsEnd = first;
    for (double expectStart = first; std::getline(statsRows, line); expectStart += 20'000) {
        const std::vector<std::string> f = splitFields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        EXPECT_EQ(std::stod(f[0]), expectStart) << line;
        statsEnd = std::stod(f[1]);
    }
    EXPECT_GE(statsEnd, reached - kAllowedLoss) << "statistics rows kept";

    const std::string spool = sr + ".spool";
    EXPECT_FALSE(fs::exists(sr));
    ASSERT_TRUE(fs::exists(spool));
    const auto spooled = fs::file_size(spool);
    const Outcome refused = run({"--samples", "100", "--sigrok", sr});
    EXPECT_EQ(refused.status, 6) << refused.err;
    EXPECT_NE(refused.err.find("quelta-record --recover " + sr), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(spool), spooled) << "the spool was touched";

    const Outcome recovered = run({"--recover", sr});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_FALSE(fs::exists(spool));
    const std::vector<double> values = sigrokValues(sr, dir);
    EXPECT_GE(static_cast<double>(values.size()), reached - first + 1 - kAllowedLoss)
        << "sigrok values kept";
    expectSigrokHoldsRows(values, rows, std::min(values.size(), rows.size()));

    const Outcome again = run({"--recover", sr});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_NE(again.err.find("nothing to recover"), std::string::npos) << again.err;
}

// --split 1s over a few seconds: every output is cut into parts of the same
// numbers, each valid on its own. Each CSV part starts with its header; the
// parts' rows one after the other are contiguous, none lost or repeated, and
// each part ends where a sample ends (with a raw row); the statistics rows are
// whole windows, one after the other across the parts; each sigrok part reads
// back through sigrok-cli holding its CSV part's currents; the JSON lists the
// parts, which are the files there are.
TEST(RecorderSplit, PartsAreEachValidAndLoseNoRow) {
    const bool sigrok = haveSigrokCli();
    ScratchDir dir;
    std::vector<std::string> args{"--duration", "3.5",
                                  "--split",    "1s",
                                  "-o",         dir.file("t.csv"),
                                  "--raw",      dir.file("r{part}.csv"),
                                  "--stats",    dir.file("s.csv"),
                                  "--every",    "100ms",
                                  "--json",     dir.file("run.json"),
                                  "--quiet"};
    if (sigrok) args.insert(args.end(), {"--sigrok", dir.file("t.sr")});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(run({"--split", "1s"}).status, 2) << "nothing to split";

    const auto partsOf = [&](int output, const std::string &pattern) {
        const std::string at = "devices.0.outputs." + std::to_string(output) + ".";
        EXPECT_EQ(j.at(at + "file"), dir.file(pattern));
        std::vector<std::string> names;
        for (int n = 0; j.contains(at + "parts." + std::to_string(n) + ".file"); ++n) {
            const std::string part = at + "parts." + std::to_string(n) + ".";
            EXPECT_EQ(j.at(part + "written"), "true");
            names.push_back(j.at(part + "file"));
            EXPECT_TRUE(fs::exists(names.back())) << names.back();
        }
        return names;
    };
    const std::vector<std::string> csv = partsOf(0, "t-{part}.csv");
    const std::vector<std::string> raw = partsOf(1, "r{part}.csv");
    const std::vector<std::string> stats = partsOf(2, "s-{part}.csv");
    ASSERT_GE(csv.size(), 3u);
    ASSERT_LE(csv.size(), 5u);
    EXPECT_EQ(csv.front(), dir.file("t-0001.csv"));
    EXPECT_EQ(raw.back(), dir.file("r000" + std::to_string(raw.size()) + ".csv"));
    ASSERT_EQ(raw.size(), csv.size());
    ASSERT_EQ(stats.size(), csv.size());
    EXPECT_EQ(dir.names().size(), (sigrok ? 4 : 3) * csv.size() + 1) << "the parts and the JSON";

    std::vector<std::vector<Row>> rows;
    std::optional<double> next;
    for (std::size_t k = 0; k < csv.size(); ++k) {
        rows.push_back(parseCsv(slurp(csv[k])));
        const std::vector<Row> samples = parseCsv(slurp(raw[k]));
        ASSERT_FALSE(rows[k].empty()) << csv[k];
        ASSERT_FALSE(samples.empty()) << raw[k];
        for (const Row &row : rows[k]) {
            if (next) {
                ASSERT_EQ(row.time, *next) << csv[k];
            }
            next = row.time + 1;
        }
        EXPECT_EQ(samples.back().time, rows[k].back().time) << "a sample ends the part " << csv[k];
        EXPECT_GE(samples.front().time, rows[k].front().time) << raw[k];
    }

    double start = rows.front().front().time;
    std::size_t windows = 0;
    for (const std::string &part : stats) {
        const std::string text = slurp(part);
        ASSERT_TRUE(text.starts_with("start,end,mean_uA,min_uA,max_uA,charge_uC\n")) << part;
        std::istringstream in(text.substr(text.find('\n') + 1));
        for (std::string line; std::getline(in, line); ++windows) {
            const std::vector<std::string> f = splitFields(line);
            ASSERT_EQ(f.size(), 6u) << part << ": " << line;
            EXPECT_EQ(std::stod(f[0]), start) << part << ": " << line;
            start = std::stod(f[1]);
        }
    }
    EXPECT_EQ(start, rows.back().back().time + 1) << "the windows cover every row";
    EXPECT_EQ(windows, static_cast<std::size_t>(std::ceil(
                           (rows.back().back().time + 1 - rows.front().front().time) / 10'000)))
        << "each window whole in one part";

    if (!sigrok) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    const std::vector<std::string> sr = partsOf(3, "t-{part}.sr");
    ASSERT_EQ(sr.size(), csv.size());
    for (std::size_t k = 0; k < sr.size(); ++k) {
        SCOPED_TRACE(sr[k]);
        const std::vector<double> values = sigrokValues(sr[k], dir);
        EXPECT_EQ(values.size(), rows[k].size());
        expectSigrokHoldsRows(values, rows[k], std::min(values.size(), rows[k].size()));
    }
}

}  // namespace
}  // namespace record_test

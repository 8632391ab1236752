// What the recorder reports: the summary's figures against the built-in
// simulated instrument, the JSON report and the status line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// Two whole periods of the profile (plus the sample that closes the second) give
// its mean; the pairs interpolate between samples that are 8 or 9 device time
// units apart, which moves the mean by well under 0.1 %; the summary prints four
// digits. The charge is the mean times the duration, in the tick's seconds. The
// library's default conditioning lowers only the few samples right after each
// burst, by at most their 3 µA.
TEST(RecorderSummary, MeanAndChargeMatchTheSimulatedProfile) {
    struct Case {
        std::vector<std::string> args;
        double tick;
        double tolerance;  // relative, on the mean
    };
    const std::vector<Case> cases = {
        {{"--noise-restrain", "0", "--discharge", "off"}, 1e-5, 0.002},
        {{"--noise-restrain", "0", "--discharge", "off", "--tick", "0.001"}, 1e-3, 0.002},
        {{}, 1e-5, 0.003},
    };
    const double profileMean = quelta_sim::defaultProfileMeanUA();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"--samples", "20001"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto mean = summaryValue(r.out, "current", "mean ");
        const auto charge = summaryValue(r.out, "charge", "");
        const auto units = summaryCount(r.out, "duration");
        ASSERT_TRUE(mean && charge && units) << r.out;
        EXPECT_NEAR(*mean, profileMean, profileMean * c.tolerance) << r.out;
        const double expectedCharge = profileMean * static_cast<double>(*units) * c.tick / 3600;
        EXPECT_NEAR(*charge, expectedCharge, expectedCharge * c.tolerance) << r.out;
        EXPECT_NE(r.out.find("firmware   103"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("min -300.0 nA"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("max 12.02 mA"), std::string::npos) << r.out;
    }
}

// The report is written whole or not at all: a run killed before its end
// leaves the previous report as it was, and nothing beside it.
TEST(RecorderJson, AKilledRunLeavesThePreviousReport) {
    ScratchDir dir;
    const std::string json = dir.file("run.json");
    std::ofstream(json) << "{\"previous\": true}\n";
    Recorder rec({"--json", json, "--duration", "30", "-o", dir.file("t.csv"), "--quiet"});
    // Until the recording is under way: the CSV grows.
    for (int i = 0;
         i < 500 && (!fs::exists(dir.file("t.csv")) || fs::file_size(dir.file("t.csv")) < 100000);
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(fs::file_size(dir.file("t.csv")), 100000u);
    rec.signal(SIGKILL);
    EXPECT_EQ(rec.wait().status, 128 + SIGKILL);
    EXPECT_EQ(slurp(json), "{\"previous\": true}\n");
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.json", "t.csv"}));
}

// The summary as JSON carries the figures in the units their names give, the
// versions, the settings and the wall-clock start, which is stamped when the
// start reply arrived: between the launch and the end of the run, in ISO 8601
// UTC with microseconds, and the same in the text summary. With --supply the
// energy and the mean power follow from the charge and the mean.
TEST(RecorderJson, SummaryFiguresStartAndEnergy) {
    ScratchDir dir;
    const std::string json = dir.file("run.json");
    const auto launched = std::chrono::system_clock::now();
    const Outcome r = run({"--samples", "20001", "--json", json, "--supply", "3.3",
                           "--noise-restrain", "0", "--discharge", "off"});
    const auto ended = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(json);

    EXPECT_EQ(j.at("tool"), "quelta-record");
    EXPECT_TRUE(j.at("tool_version").starts_with("1."));
    EXPECT_EQ(j.at("library_version"), "1031");
    EXPECT_EQ(j.at("exit_status"), "0");
    EXPECT_EQ(j.count("totals.devices"), 0u) << "totals with one device";
    EXPECT_EQ(j.at("devices.0.firmware"), "103");
    EXPECT_EQ(j.at("devices.0.settings.type"), "0");
    EXPECT_EQ(j.at("devices.0.settings.mode"), "null");
    EXPECT_EQ(number(j, "devices.0.settings.supply_V"), 3.3);
    EXPECT_EQ(number(j, "devices.0.settings.tick_s"), 1e-5);
    EXPECT_EQ(j.at("devices.0.exit_reason"), "samples");
    EXPECT_EQ(j.at("devices.0.exit_status"), "0");
    EXPECT_EQ(number(j, "devices.0.samples"), 20001);
    EXPECT_EQ(std::to_string(static_cast<uint64_t>(number(j, "devices.0.pairs"))),
              std::to_string(*summaryCount(r.out, "pairs")));

    const std::string started = j.at("devices.0.started_at");
    const std::regex iso(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(started, m, iso)) << started;
    const std::chrono::system_clock::time_point at{std::chrono::microseconds(utcMicros(m, 1))};
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::microseconds>(launched));
    EXPECT_LE(at, ended);
    EXPECT_NE(r.out.find("\n  started    " + started + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  json       " + json + "\n"), std::string::npos) << r.out;
    for (const char *figure : {"devices.0.mean_uA", "devices.0.charge_uC", "devices.0.charge_uAh",
                               "devices.0.energy_mJ", "devices.0.mean_power_mW"})
        EXPECT_LE(significantDigits(j.at(figure)), 9) << figure << " " << j.at(figure);

    const double units = number(j, "devices.0.duration_units");
    EXPECT_NEAR(number(j, "devices.0.duration_s"), units * 1e-5, 1e-9);
    const double mean = number(j, "devices.0.mean_uA");
    const double profileMean = quelta_sim::defaultProfileMeanUA();
    EXPECT_NEAR(mean, profileMean, profileMean * 0.002);
    EXPECT_EQ(number(j, "devices.0.min_uA"), -0.3);
    EXPECT_NEAR(number(j, "devices.0.max_uA"), 12020, 20);
    const double charge = number(j, "devices.0.charge_uC");
    // Each figure carries 9 significant digits: within 1e-8 of each other.
    EXPECT_NEAR(charge, mean * units * 1e-5, charge * kFigures);
    EXPECT_NEAR(number(j, "devices.0.charge_uAh"), charge / 3600, charge / 3600 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.energy_mJ"), charge * 3.3 / 1000,
                charge * 3.3 / 1000 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.energy_mWh"), charge * 3.3 / 3.6e6,
                charge * 3.3 / 3.6e6 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.mean_power_mW"), mean * 3.3 / 1000,
                mean * 3.3 / 1000 * kFigures);
    EXPECT_NE(r.out.find("\n  energy     "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" at 3.300 V\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  power      "), std::string::npos) << r.out;
}

// A --tick that is not the instrument's unit scales every duration and charge;
// the clock fit finds it out and the recorder says so, once on stderr while
// it records (--quiet too), in the summary and in the JSON report, with the
// tick this machine's clock gives. The right tick is not doubted. The three
// recordings run side by side: each needs the fit's five seconds.
TEST(RecorderReport, AWrongTickIsWarnedAboutWithTheTickTheClockGives) {
    struct Case {
        std::vector<std::string> args;
        bool warned;
    };
    const std::vector<Case> cases = {
        {{"--tick", "0.0001", "--duration", "6"}, true},
        {{"--tick", "0.0001", "--duration", "6", "--quiet"}, true},
        {{"--duration", "6"}, false},
    };
    const std::string said =
        "--tick 0.0001 does not fit this machine's clock, which measures "
        "the instrument's time unit as 0.00001 s: every duration and charge "
        "is 10 times too large; give --tick 0.00001";
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (const Case &c : cases) {
        dirs.push_back(std::make_unique<ScratchDir>());
        std::vector<std::string> args{"--json", dirs.back()->file("run.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        recorders.push_back(std::make_unique<Recorder>(args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = recorders[i]->wait();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::map<std::string, std::string> j = readJson(dirs[i]->file("run.json"));
        EXPECT_NEAR(number(j, "devices.0.clock.implied_tick_s"), 1e-5, 1e-7);
        if (!c.warned) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
            EXPECT_EQ(j.at("devices.0.clock.tick_warning"), "null");
            continue;
        }
        const std::regex line("^quelta-record: warning: simulated instrument[^\n]*: " +
                              std::regex_replace(said, std::regex(R"([.()])"), R"(\$&)") + "\n$");
        EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
        EXPECT_EQ(j.at("devices.0.clock.tick_warning"), said);
        if (c.args.back() != "--quiet") {
            EXPECT_NE(r.out.find("\n  warning    " + said + "\n"), std::string::npos) << r.out;
        }
    }
}

// What the recorder wrote on a terminal of `columns` columns that was its
// standard error, and its standard output.
struct TerminalOutcome {
    int status = -1;
    std::string term;
    std::string out;
};

TerminalOutcome runOnTerminal(const std::vector<std::string> &args, unsigned short columns) {
    TerminalOutcome o;
    int master = -1;
    int slave = -1;
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 10;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all{kRecorder};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execv(kRecorder, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(slave);
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (bool outOpen = true; outOpen && std::chrono::steady_clock::now() < deadline;) {
        std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {master, POLLIN, 0}}};
        poll(fds.data(), fds.size(), 100);
        char buf[4096];
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) o.term.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                o.out.append(buf, static_cast<std::size_t>(n));
            } else {
                outOpen = false;
            }
        }
    }
    int st = 0;
    if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "quelta-record did not finish";
        kill(pid, SIGKILL);
    }
    waitpid(pid, &st, 0);
    close(out[0]);
    close(master);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

// The status line on a terminal is redrawn in place and never runs past the
// width (it would wrap into a new line at every refresh), one line for all the
// instruments; on a pipe there is none (the other tests see an empty standard
// error).
TEST(RecorderStatus, LineFitsTheTerminal) {
    quelta_sim::Instrument simA;
    quelta_sim::Instrument simB;
    struct Case {
        std::vector<std::string> args;
        unsigned short columns;
        std::string shown;  // a fragment some redraw holds
    };
    const std::vector<Case> cases = {
        {{"--duration", "1.5", "--supply", "3.3"}, 40, "recording  "},
        {{"--duration", "1.5", "--port", simA.path(), "--port", simB.path()}, 100, "  |  2: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const TerminalOutcome r = runOnTerminal(c.args, c.columns);
        ASSERT_EQ(r.status, 0) << r.term;
        EXPECT_NE(r.out.find("quelta-record summary"), std::string::npos) << r.out;
        EXPECT_EQ(r.term.find('\n'), std::string::npos) << r.term;
        int shown = 0;
        bool fragment = false;
        for (std::size_t pos = 0; (pos = r.term.find('\r', pos)) != std::string::npos;) {
            const std::size_t end = r.term.find('\r', pos + 1);
            std::string draw =
                r.term.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
            pos = pos + 1;
            if (const std::size_t k = draw.find("\033[K"); k != std::string::npos) draw.resize(k);
            if (draw.empty()) continue;
            ++shown;
            const auto columns = std::count_if(draw.begin(), draw.end(),
                                               [](char ch) { return (ch & 0xC0) != 0x80; });
            EXPECT_LT(columns, c.columns) << "'" << draw << "'";
            EXPECT_TRUE(draw.starts_with("recording")) << draw;
            fragment = fragment || draw.find(c.shown) != std::string::npos;
        }
        EXPECT_GE(shown, 2) << r.term;
        EXPECT_TRUE(fragment) << r.term;
    }
}

}  // namespace
}  // namespace record_test

// The serial line: unplugged, damaged, quiet or flooded, and --reconnect, which
// waits for an unplugged instrument to come back and goes on in the same
// recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "e2e/store_query.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// Unplugged mid-run: the recorder stops at once (not after the 3 s without
// samples, which gives 5), names the port and the failure, and keeps what it
// took, complete up to the end of its last sample: the CSV, the chart and the
// summary.
TEST(RecorderLine, UnplugStopsAtOnceAndKeepsWhatWasRecorded) {
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    const std::string svg = dir.file("trace.svg");
    FollowedRecording recording({"-o", csv, "--plot", svg});
    quelta_sim::Instrument &sim = recording.sim;
    ASSERT_TRUE(sim.waitForPackets(6000, 30s));
    sim.hangUp();
    const Outcome r = recording.rec.wait();

    expectFailure({"unplugged", {}, 7, {sim.path(), " after ", "reconnect the instrument", "kept"}},
                  r);
    EXPECT_TRUE(r.err.find(std::strerror(EIO)) != std::string::npos ||
                r.err.find("hung up / was unplugged") != std::string::npos)
        << r.err;
    const std::optional<uint64_t> samples = summaryCount(r.out, "samples");
    ASSERT_TRUE(samples) << r.out;
    EXPECT_NE(r.err.find(" after " + std::to_string(*samples) + " samples"), std::string::npos)
        << r.err;
    const std::vector<Row> rows = parseCsv(slurp(csv));
    expectRowsFollowPackets(rows, sim.packets(), *samples);
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    EXPECT_EQ(xmlProblem(slurp(svg)), "");
}

// The summary counts the samples lost and the damaged bytes the library dropped;
// either above 0 brings a warning, which --quiet still prints, on standard error.
// The rows stay one per device time unit across the damage.
TEST(RecorderLine, SummaryCountsLostSamplesAndDiscardedBytes) {
    const std::vector<uint8_t> garbage(37, 0xAA);
    struct Case {
        std::string name;
        std::function<void(quelta_sim::Instrument &)> damage;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"clean", nullptr, false},
        {"damaged packets", [](quelta_sim::Instrument &sim) { sim.corruptPackets(3000, 5); },
         false},
        {"garbage", [&](quelta_sim::Instrument &sim) { sim.sendRawBefore(3000, garbage); }, false},
        {"garbage, quiet", [&](quelta_sim::Instrument &sim) { sim.sendRawBefore(3000, garbage); },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quelta_sim::Instrument sim;
        ScratchDir dir;
        const std::string csv = dir.file("trace.csv");
        std::vector<std::string> args{"--port", sim.path(), "--samples", "6000", "-o", csv};
        if (c.quiet) args.push_back("--quiet");
        // Well inside the recording, and before a packet known in advance: the
        // decoder steps through damaged bytes one at a time until a checksum
        // matches, so what follows them decides whether a false match can
        // come first (it would be an invented sample; packet 3000 gives none).
        if (c.damage) c.damage(sim);
        Recorder rec(args);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;

        const std::vector<Row> rows = parseCsv(slurp(csv));
        ASSERT_GT(rows.size(), 6000u);
        for (std::size_t i = 1; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
        if (c.quiet) {
            EXPECT_EQ(r.out, "");
            const std::vector<std::string> err = lines(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_TRUE(err[0].starts_with("quelta-record: warning: " + sim.path() + ": "))
                << r.err;
            EXPECT_NE(err[0].find("0 samples lost"), std::string::npos) << r.err;
            EXPECT_NE(err[0].find("bytes discarded"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(summaryCount(r.out, "samples"), 6000u) << r.out;
        EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
        const std::optional<uint64_t> discarded = summaryCount(r.out, "discarded");
        ASSERT_TRUE(discarded) << r.out;
        const bool warned = r.out.find("\n  warning    ") != std::string::npos;
        if (c.damage) {
            EXPECT_GT(*discarded, 0u) << r.out;
            EXPECT_TRUE(warned) << r.out;
            EXPECT_NE(r.out.find(" " + std::to_string(*discarded) + " bytes discarded"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(*discarded, 0u) << r.out;
            EXPECT_FALSE(warned) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

// CPU seconds a process has used, user and system.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    if (f.size() < 13) return -1;
    // Fields 14 and 15 of the file; the first after the name is field 3.
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// While the stream is silent the recorder sleeps: over a quiet second it uses a
// small part of one, where a spinning thread would use all of it. The bound is
// generous on purpose; the figures belong to the benchmarks.
TEST(RecorderLine, QuietLineCostsAlmostNoCpu) {
    quelta_sim::Options so;
    so.maxPackets = 500;  // then silence, which the recorder gives up on after 3 s
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    Recorder rec({"--port", sim.path(), "-o", dir.file("trace.csv")});
    ASSERT_TRUE(sim.waitForPackets(500, 30s));
    std::this_thread::sleep_for(300ms);
    const double before = cpuSeconds(rec.pid());
    std::this_thread::sleep_for(1s);
    const double used = cpuSeconds(rec.pid()) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, 0.25) << "CPU seconds over a quiet second";
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 5) << r.err;
}

// An instrument that sends as fast as the pty takes it (many times the line
// rate) recorded to every output but the sigrok session (which spools to disk)
// at once: once the library's ring has been filled (1,000,001 samples), the
// recorder's memory stays where it was while as many samples again pass, also
// with the chart cut into parts every 20 ms. Keeping the pairs, or anything of
// a finished part, would add tens of MB.
TEST(RecorderLine, MemoryStaysFlat) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own bookkeeping grows with the run";
#endif
    const std::vector<std::vector<std::string>> cases{{}, {"--split", "20ms"}};
    for (const std::vector<std::string> &extra : cases) {
        SCOPED_TRACE(extra.empty() ? "one file each" : "parts");
#if defined(__SANITIZE_ADDRESS__)
        // Its quarantine keeps what each finished part let go.
        if (!extra.empty()) continue;
#endif
        quelta_sim::Options so;
        so.packetsPerSecond = 0;
        so.recordPackets = false;
        quelta_sim::Instrument sim(so);
        ScratchDir dir;
        std::vector<std::string> args{"--port", sim.path(),        "-o",      "/dev/null",
                                      "--raw",  "/dev/null",       "--stats", "/dev/null",
                                      "--plot", dir.file("c.svg"), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        Recorder rec(args);
        const auto sent = [&](uint64_t n) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (sim.packetsSent() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            return sim.packetsSent() >= n;
        };
        ASSERT_TRUE(sent(1'500'000));
        const long early = residentKb(rec.pid());
        ASSERT_TRUE(sent(3'000'000));
        const long late = residentKb(rec.pid());
        rec.signal(SIGINT);
        const Outcome r = rec.wait();
        ASSERT_GT(early, 0);
        EXPECT_LT(late - early, 4096) << "kB grown over 1.5 million samples";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(dir.names().size(), extra.empty() ? 1u : 5u) << "parts of the chart";
    }
}

// Sets an environment variable for the recorders started while it lives.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

// Unplugs an instrument as the kernel and udev do: its names go with it (a
// by-id link, a /dev and a /sys entry), then its line hangs up. A name left
// pointing at the pty would let the recorder open whatever simulator of a test
// running beside this one gets the freed pty next.
void unplug(quelta_sim::Instrument &sim, std::initializer_list<fs::path> names) {
    for (const fs::path &name : names) fs::remove(name);
    sim.hangUp();
}

// The index of each row whose time is not the previous one's + 1.
std::vector<std::size_t> jumps(const std::vector<Row> &rows) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].time, rows[i].time) << "row " << i + 1;
        if (rows[i].time != rows[i - 1].time + 1) out.push_back(i);
    }
    return out;
}

// --reconnect with the instrument unplugged and plugged back in behind the same
// link: the recording goes on in the same outputs, the time column keeps
// increasing with one jump at the gap and nothing made up for it, the gap is
// in the summary and the JSON report, the instrument that came back got the
// same commands, and the sigrok output went on in a second file. An attempt on
// a port that is no instrument (the link, for a moment, to a plain file) is
// said and waited out, and nothing of it reaches the CSV on standard output.
TEST(RecorderReconnect, ReplugBehindTheSameLinkGoesOnInTheSameRecording) {
    ScratchDir dir;
    const std::string link = dir.file("usb-quelta_instrument_0042-if00-port0");
    const std::string json = dir.file("run.json");
    const std::string sr = dir.file("run.sr");
    auto first = std::make_unique<quelta_sim::Instrument>();
    fs::create_symlink(first->path(), link);
    Recorder rec(
        {"--port", link, "--reconnect", "-o", "-", "--sigrok", sr, "--json", json, "--mode", "2"});
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    unplug(*first, {link});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back \\(--reconnect\\)")));
    const std::vector<quelta_sim::Frame> sentFirst = first->frames();
    first.reset();

    std::ofstream(dir.file("plain")) << "not a port\n";
    fs::create_symlink(dir.file("plain"), link);
    ASSERT_TRUE(
        rec.awaitErr(std::regex("is not a serial port.*; still waiting for it \\(--reconnect\\)")));
    quelta_sim::Instrument second;
    fs::create_symlink(second.path(), dir.file("next"));
    fs::rename(dir.file("next"), link);  // as udev replaces a link
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<Row> rows = parseCsv(r.out);
    const std::vector<std::size_t> at = jumps(rows);
    ASSERT_EQ(at.size(), 1u) << "one jump, at the gap";
    const std::size_t j = at[0];
    EXPECT_NE(r.err.find("back after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  reconnect  line gone at "), std::string::npos) << r.err;
    EXPECT_EQ(summaryCount(r.err, "pairs"), rows.size()) << r.err;

    std::map<std::string, std::string> v = readJson(json);
    EXPECT_EQ(v["devices.0.exit_reason"], "signal");
    EXPECT_EQ(v.count("devices.0.reconnections.1.went_at"), 0u);
    EXPECT_NE(v["devices.0.reconnections.0.back_at"], "null");
    EXPECT_EQ(v["devices.0.reconnections.0.last_time_units"],
              std::to_string(static_cast<uint64_t>(rows[j - 1].time)));
    EXPECT_EQ(v["devices.0.reconnections.0.next_time_units"],
              std::to_string(static_cast<uint64_t>(rows[j].time)));
    EXPECT_EQ(v["devices.0.outputs.1.kind"], "sigrok");
    EXPECT_EQ(v["devices.0.outputs.0.parts"], "null") << "one file";
    EXPECT_EQ(v["devices.0.outputs.1.parts.0.file"], sr);
    EXPECT_EQ(v["devices.0.outputs.1.parts.0.written"], "true");
    EXPECT_EQ(v["devices.0.outputs.1.parts.1.file"], dir.file("run-2.sr"));
    EXPECT_EQ(v["devices.0.outputs.1.parts.1.written"], "true");
    EXPECT_NE(r.err.find(sr + ", " + dir.file("run-2.sr")), std::string::npos) << r.err;

    // The same settings: the commands of the first connection again, then the stop.
    const std::vector<quelta_sim::Frame> sentSecond = second.frames();
    ASSERT_EQ(sentSecond.size(), sentFirst.size() + 1);
    for (std::size_t i = 0; i < sentFirst.size(); ++i)
        EXPECT_EQ(sentSecond[i].bytes, sentFirst[i].bytes) << "command " << i;

    if (!haveSigrokCli()) {
        std::printf("skipped the sigrok parts: sigrok-cli is not installed\n");
        return;
    }
    EXPECT_EQ(sigrokSampleCount(sr, dir), j);
    EXPECT_EQ(sigrokSampleCount(dir.file("run-2.sr"), dir), rows.size() - j);
}

// With --split as well, the gap ends the part of every output: the CSV and the
// sigrok session each go on in a second part (no sigrok file of its own for
// the gap inside a part), the CSV's rows run on across the two with one jump,
// and each sigrok part holds the values of its CSV part.
TEST(RecorderReconnect, WithSplitTheGapEndsEveryOutputsPart) {
    ScratchDir dir;
    const std::string link = dir.file("instrument");
    auto first = std::make_unique<quelta_sim::Instrument>();
    fs::create_symlink(first->path(), link);
    Recorder rec({"--port", link, "--reconnect", "--split", "1h", "-o", dir.file("run.csv"),
                  "--sigrok", dir.file("run.sr"), "--quiet"});
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    unplug(*first, {link});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    first.reset();
    quelta_sim::Instrument second;
    fs::create_symlink(second.path(), dir.file("next"));
    fs::rename(dir.file("next"), link);
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> want{"instrument", "run-0001.csv", "run-0001.sr", "run-0002.csv",
                                        "run-0002.sr"};
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, want);
    std::vector<Row> rows[2] = {parseCsv(slurp(dir.file("run-0001.csv"))),
                                parseCsv(slurp(dir.file("run-0002.csv")))};
    ASSERT_GT(rows[0].size(), 0u);
    ASSERT_GT(rows[1].size(), 0u);
    EXPECT_TRUE(jumps(rows[0]).empty());
    EXPECT_TRUE(jumps(rows[1]).empty());
    EXPECT_LT(rows[0].back().time, rows[1].front().time);

    if (!haveSigrokCli()) {
        std::printf("skipped the sigrok parts: sigrok-cli is not installed\n");
        return;
    }
    EXPECT_EQ(sigrokSampleCount(dir.file("run-0001.sr"), dir), rows[0].size());
    EXPECT_EQ(sigrokSampleCount(dir.file("run-0002.sr"), dir), rows[1].size());
}

// A plain /dev/ttyUSB0 that comes back as ttyUSB1 (a scratch /dev and /sys
// tree): the recorder finds it by its USB serial number and leaves alone the
// other instrument that took the old name meanwhile.
TEST(RecorderReconnect, ANewDevNameWithTheSameSerialNumberIsFound) {
    ScratchDir t;
    fs::create_directories(t / "dev");
    const auto plug = [&](const std::string &tty, const std::string &usb, const std::string &serial,
                          const std::string &pty) {
        const fs::path dev = t / ("sys/devices/usb1/" + usb);
        fs::create_directories(dev / ("1-0:1.0/" + tty));
        std::ofstream(dev / "idVendor") << "1a86\n";
        std::ofstream(dev / "idProduct") << "7523\n";
        std::ofstream(dev / "serial") << serial << "\n";
        fs::create_directories(t / "sys/class/tty");
        fs::create_directory_symlink(dev / "1-0:1.0", dev / ("1-0:1.0/" + tty + "/device"));
        fs::create_directory_symlink(dev / ("1-0:1.0/" + tty), t / ("sys/class/tty/" + tty));
        fs::create_symlink(pty, t / ("dev/" + tty));
    };
    const ScopedEnv devDir("QUELTA_RECORD_TEST_DEV_DIR", (t / "dev").string());
    const ScopedEnv sysDir("QUELTA_RECORD_TEST_SYS_DIR", (t / "sys").string());
    auto first = std::make_unique<quelta_sim::Instrument>();
    plug("ttyUSB0", "1-1", "QX1", first->path());
    const std::string port = (t / "dev/ttyUSB0").string();
    const std::string csv = t.file("run.csv");
    const std::string store = t.file("run.qrec");
    Recorder rec({"--port", port, "--reconnect", "-o", csv, "--store", store});
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    unplug(*first, {t / "dev/ttyUSB0", t / "sys/class/tty/ttyUSB0"});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    first.reset();

    quelta_sim::Instrument other;
    plug("ttyUSB0", "1-2", "OTHER", other.path());
    quelta_sim::Instrument second;
    plug("ttyUSB1", "1-1", "QX1", second.path());
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(other.frames().empty()) << "the other instrument was opened";
    EXPECT_NE(r.out.find("\n  stopped    by SIGTERM"), std::string::npos) << r.out;
    const std::vector<Row> rows = parseCsv(slurp(csv));
    EXPECT_EQ(jumps(rows).size(), 1u);
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
    // The store names the instrument by its USB serial number too.
    EXPECT_EQ(queried(store, "SELECT serial = 'QX1' FROM instruments WHERE id = 1"), 1);
}

// SIGTERM while the instrument is away ends the recording cleanly (status 0),
// with what was recorded kept and the gap that did not end listed; the status
// line says that it waits.
TEST(RecorderReconnect, ASignalWhileWaitingEndsTheRecordingCleanly) {
    ScratchDir dir;
    const std::string link = dir.file("instrument");
    quelta_sim::Instrument sim;
    fs::create_symlink(sim.path(), link);
    const std::string json = dir.file("run.json");
    Recorder rec({"--port", link, "--reconnect", "-o", dir.file("run.csv"), "--json", json});
    ASSERT_TRUE(sim.waitForPackets(3000, 30s));
    unplug(sim, {link});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the instrument had not come back when the recording ended"),
              std::string::npos)
        << r.out;
    std::map<std::string, std::string> v = readJson(json);
    EXPECT_EQ(v["devices.0.exit_reason"], "signal");
    EXPECT_EQ(v["devices.0.reconnections.0.back_at"], "null");
    EXPECT_EQ(v["devices.0.reconnections.0.next_time_units"], "null");
    EXPECT_EQ(parseCsv(slurp(dir.file("run.csv"))).size(), summaryCount(r.out, "pairs"));
}

}  // namespace
}  // namespace record_test

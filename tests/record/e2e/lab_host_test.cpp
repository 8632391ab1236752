// A recorder left to run on a lab host: instruments unplugged and back, the
// host clock's columns across the gaps, restarts beside an earlier run's
// files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUELTA_TEST_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QUELTA_TEST_UNDER_VALGRIND() false
#endif

namespace record_test {
namespace {

namespace fs = std::filesystem;

void unplug(quelta_sim::Instrument &sim, std::initializer_list<fs::path> names) {
    for (const fs::path &name : names) fs::remove(name);
    sim.hangUp();
}

// Plugs sim in behind link, as udev replaces a link.
void plug(const quelta_sim::Instrument &sim, const fs::path &link) {
    const fs::path next = link.string() + ".next";
    fs::create_symlink(sim.path(), next);
    fs::rename(next, link);
}

// The text has pattern at least n times.
std::regex times(const std::string &pattern, int n) {
    return std::regex("(?:[\\s\\S]*?" + pattern + "){" + std::to_string(n) + "}");
}

int64_t micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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

// An instrument whose clock runs 80 ppm fast and starts at its own device
// time each time it is plugged in, and whose currents say which instrument
// and which packet a row is: connection k's packet i reads k * 10^6 + i µA.
std::unique_ptr<quelta_sim::Instrument> numberedInstrument(int k) {
    quelta_sim::Options o;
    o.clockPpm = 80;
    o.startTime = 1000 + 7919 * static_cast<uint32_t>(k);
    o.profile = [k](uint64_t i) {
        return quelta_sim::wholeWord(k * 1'000'000 + static_cast<int32_t>(i % 1'000'000));
    };
    return std::make_unique<quelta_sim::Instrument>(o);
}

// --reconnect --time utc, unplugged three times with gaps of different
// lengths: every row, before and after each gap, gives the host time at which
// its packet was due, within 1 ms (the moment lies between its due time and
// the return of the write that carried it), and the rows
// never go back. The time column once gained the time since the recording's
// start after every gap, and stood still when the new run's fit took over.
// Whether the recorder (built with this test) or the simulators (in this
// process) run instrumented: their reads and writes then come late by more
// than the bound, whatever the fit does.
bool PacedByInstrumentation() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return QUELTA_TEST_UNDER_VALGRIND();
}

TEST(RecorderLabHost, UtcStaysTrueAcrossGaps) {
    if (PacedByInstrumentation())
        GTEST_SKIP() << "the rows' host times are held to 1 ms in the normal build, where reads "
                        "come when the bytes do";
    ScratchDir dir;
    const fs::path link = dir.file("instrument");
    const std::string csv = dir.file("raw.csv");
    std::vector<std::unique_ptr<quelta_sim::Instrument>> sims;
    sims.push_back(numberedInstrument(0));
    fs::create_symlink(sims.back()->path(), link);
    Recorder rec({"--port", link.string(), "--reconnect", "--time", "utc", "--raw", csv});
    const std::chrono::milliseconds gaps[] = {200ms, 1500ms, 600ms};
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(sims.back()->waitForPackets(25'000, 30s));
        unplug(*sims.back(), {link});
        ASSERT_TRUE(rec.awaitErr(times("waiting for it to come back", k)));
        std::this_thread::sleep_for(gaps[k - 1]);
        sims.push_back(numberedInstrument(k));
        plug(*sims.back(), link);
        ASSERT_TRUE(rec.awaitErr(times("; recording again", k)));
    }
    ASSERT_TRUE(sims.back()->waitForPackets(25'000, 30s));
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;

    const auto rows = parseUtcCsv(slurp(csv));
    ASSERT_GT(rows.size(), 80'000u);
    std::vector<std::vector<quelta_sim::Packet>> packets;
    for (const auto &sim : sims) packets.push_back(sim->packets());
    // A write's packets are made together, when the last of them is due: the
    // others were due as many device time units (10 µs) before it.
    std::vector<std::vector<int64_t>> due(packets.size());
    for (std::size_t k = 0; k < packets.size(); ++k) {
        const std::vector<quelta_sim::Packet> &ps = packets[k];
        due[k].resize(ps.size());
        std::size_t last = ps.size();
        for (std::size_t i = ps.size(); i-- > 0;) {
            if (last == ps.size() || ps[last].written != ps[i].written) last = i;
            due[k][i] =
                micros(ps[i].madeUtc) - 10 * (static_cast<int64_t>(ps[last].time29) - ps[i].time29);
        }
    }
    std::size_t seen[4] = {};
    int64_t worst[4] = {};
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const auto [t, current] = rows[n];
        if (n > 0) {
            ASSERT_GE(t, rows[n - 1].first) << "row " << n;
        }
        const auto k = static_cast<std::size_t>(current / 1e6);
        const auto i = static_cast<std::size_t>(current - static_cast<double>(k) * 1e6);
        ASSERT_LT(k, packets.size()) << "row " << n;
        ASSERT_LT(i, packets[k].size()) << "row " << n;
        const quelta_sim::Packet &p = packets[k][i];
        const int64_t error = t - std::clamp(t, due[k][i], micros(p.writtenUtc));
        if (std::abs(error) > std::abs(worst[k])) worst[k] = error;
        ++seen[k];
    }
    for (std::size_t k = 0; k < 4; ++k) {
        std::printf("connection %zu: %zu rows, the farthest %lld us from its packet\n", k, seen[k],
                    static_cast<long long>(worst[k]));
        EXPECT_GT(seen[k], 20'000u) << "connection " << k;
        EXPECT_LT(worst[k], 1000) << "connection " << k << ": a row " << worst[k]
                                  << " µs after the moment its packet was made";
        EXPECT_GT(worst[k], -1000) << "connection " << k << ": a row " << -worst[k]
                                   << " µs before the moment its packet was made";
    }
}

// A start that fails, with the port not there (3) or an instrument that never
// answers the start command (5), leaves an earlier run's files as they were:
// the CSV that its outputs would replace and the JSON report alike.
TEST(RecorderLabHost, AFailedStartLeavesTheEarlierRunsFiles) {
    quelta_sim::Options mute;
    mute.startReplyLen = 0;
    quelta_sim::Instrument silent(mute);
    ScratchDir dir;
    const struct {
        const char *name;
        std::string port;
        int status;
    } cases[] = {{"port absent", dir.file("nothing"), 3}, {"no start reply", silent.path(), 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir.file("t.csv")) << "time,current_uA\n1,2\n";
        std::ofstream(dir.file("run.json")) << "{\"previous\": true}\n";
        const Outcome r = run({"--port", c.port, "-o", dir.file("t.csv"), "--raw",
                               dir.file("raw.csv"), "--json", dir.file("run.json"), "--quiet"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(slurp(dir.file("t.csv")), "time,current_uA\n1,2\n");
        EXPECT_EQ(slurp(dir.file("run.json")), "{\"previous\": true}\n");
        EXPECT_NE(r.err.find(dir.file("run.json") + " left as it was: nothing was recorded"),
                  std::string::npos)
            << r.err;
        std::vector<std::string> names = dir.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"run.json", "t.csv"}));
    }
    // A run that records replaces them, and leaves nothing beside them.
    const Outcome r = run(
        {"--samples", "1000", "-o", dir.file("t.csv"), "--json", dir.file("run.json"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(parseCsv(slurp(dir.file("t.csv"))).size(), 1000u);
    EXPECT_EQ(readJson(dir.file("run.json"))["devices.0.samples"], "1000");
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.json", "t.csv"}));
}

// The unit's outputs, restarted after a SIGKILL that left a CSV part and a
// sigrok spool: with {start} in the names the new run writes parts of its own
// beside them (it once truncated the earlier parts and then failed at the
// spool), and leaves the earlier run's files as they were.
TEST(RecorderLabHost, ARestartWritesBesideTheEarlierRunsParts) {
    ScratchDir dir;
    const std::vector<std::string> outputs{
        "--split", "1h", "-o", dir.file("t-{start}.csv"), "--sigrok", dir.file("t-{start}.sr"),
        "--quiet"};
    {
        Recorder killed(outputs);
        // The CSV reaches the kernel once a second.
        std::this_thread::sleep_for(2500ms);
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
    }
    std::vector<std::string> before = dir.names();
    std::sort(before.begin(), before.end());
    ASSERT_EQ(before.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(before[0], m, std::regex(R"(t-(\d{8}T\d{6}Z)-0001\.csv)")))
        << before[0];
    const std::string first = m[1];
    EXPECT_EQ(before[1], "t-" + first + "-0001.sr.spool");
    const std::string csv = slurp(dir.file(before[0]));
    EXPECT_GT(lines(csv).size(), 1000u);  // the last row may be cut short

    std::vector<std::string> args = outputs;
    args.insert(args.end(), {"--samples", "3000"});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> after = dir.names();
    std::sort(after.begin(), after.end());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(slurp(dir.file(before[0])), csv);
    EXPECT_TRUE(fs::exists(dir.file(before[1])));
    ASSERT_TRUE(std::regex_match(after[2], m, std::regex(R"(t-(\d{8}T\d{6}Z)-0001\.csv)")))
        << after[2];
    EXPECT_GT(std::string(m[1]), first);
    EXPECT_EQ(after[3], "t-" + std::string(m[1]) + "-0001.sr");
    EXPECT_GT(parseCsv(slurp(dir.file(after[2]))).size(), 3000u);
}

// --reconnect with the instrument not there at the start: it is waited for,
// as one that went away would be (it once exited with 3), and recorded once
// it appears; a signal while waiting ends the run as one before any sample.
TEST(RecorderLabHost, AnInstrumentAbsentAtTheStartIsWaitedFor) {
    ScratchDir dir;
    const fs::path link = dir.file("instrument");
    {
        Recorder rec({"--port", link.string(), "--reconnect", "--samples", "3000", "-o",
                      dir.file("t.csv"), "--json", dir.file("run.json")});
        ASSERT_TRUE(
            rec.awaitErr(std::regex("instrument: .*; waiting for it to appear "
                                    "\\(--reconnect\\)")));
        std::this_thread::sleep_for(300ms);
        quelta_sim::Instrument sim;
        plug(sim, link);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parseCsv(slurp(dir.file("t.csv"))).size(), summaryCount(r.out, "pairs"));
        EXPECT_EQ(readJson(dir.file("run.json"))["devices.0.samples"], "3000");
    }
    fs::remove(link);
    Recorder rec({"--port", link.string(), "--reconnect", "-o", dir.file("u.csv")});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to appear")));
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted while waiting for the instrument to appear"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.file("u.csv")));
}

// Killed while it waits for the instrument: every row of what came before the
// gap is in the row outputs, whole (they once waited in a buffer for the next
// second's flush, which a gap never brings).
TEST(RecorderLabHost, AKillDuringAGapKeepsEveryRowBeforeIt) {
    ScratchDir dir;
    const fs::path link = dir.file("instrument");
    quelta_sim::Instrument sim;
    fs::create_symlink(sim.path(), link);
    Recorder rec({"--port", link.string(), "--reconnect", "--raw", dir.file("raw.csv"), "-o",
                  dir.file("t.csv"), "--stats", dir.file("s.csv"), "--every", "100ms"});
    ASSERT_TRUE(sim.waitForPackets(20'000, 30s));
    unplug(sim, {link});
    const auto said = rec.awaitErr(std::regex(" after (\\d+) samples; waiting for it"));
    ASSERT_TRUE(said);
    rec.signal(SIGKILL);
    EXPECT_EQ(rec.wait().status, 128 + SIGKILL);
    const std::size_t samples = std::stoul((*said)[1]);
    EXPECT_EQ(parseCsv(slurp(dir.file("raw.csv"))).size(), samples);
    EXPECT_GE(parseCsv(slurp(dir.file("t.csv"))).size(), samples);
    const std::string stats = slurp(dir.file("s.csv"));
    EXPECT_TRUE(stats.ends_with("\n"));
    EXPECT_GE(lines(stats).size(), samples / 1152);  // the header and a row each 100 ms
}

// What a build of a sigrok archive that was killed leaves (libzip's temporary
// archive beside it, cut short) is removed by the next build of the same
// archive, by --recover or by a run; a whole archive of such a name, a copy
// someone made, stays.
TEST(RecorderLabHost, AKilledBuildOfAnArchiveLeavesNothing) {
    ScratchDir dir;
    const std::string sr = dir.file("night.sr");
    {
        Recorder killed({"--sigrok", sr, "--quiet"});
        std::this_thread::sleep_for(1500ms);
        killed.signal(SIGKILL);
        killed.wait();
    }
    ASSERT_TRUE(fs::exists(sr + ".spool"));
    const auto cutShort = [&] { std::ofstream(sr + ".k3Xq9Z") << "PK\3\4 and no end"; };
    cutShort();
    const Outcome r = run({"--recover", sr});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::copy_file(sr, sr + ".backup");
    cutShort();
    ASSERT_EQ(run({"--sigrok", sr, "--samples", "1000", "--quiet"}).status, 0);
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"night.sr", "night.sr.backup"}));
    if (!haveSigrokCli()) {
        std::printf("skipped the sigrok parts: sigrok-cli is not installed\n");
        return;
    }
    const std::optional<uint64_t> now = sigrokSampleCount(sr, dir);
    const std::optional<uint64_t> copy = sigrokSampleCount(sr + ".backup", dir);
    ASSERT_TRUE(now && copy);
    EXPECT_GT(*copy, *now) << "1.5 s recorded against 1000 samples";
}

// A tmpfs of a few MiB mounted on a scratch directory for a test, which needs
// root (or CAP_SYS_ADMIN) for it: the tests that fill a disk skip without.
class SmallDisk {
  public:
    SmallDisk(const fs::path &at, int mib) : at_(at) {
        fs::create_directories(at);
        const std::string opts = "size=" + std::to_string(mib) + "m";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

void fill(const fs::path &file, int mib) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < mib; ++i) out << block;
}

// A file system that fills during a run, by the outputs themselves below
// --min-free, or by another writer to the last byte (ENOSPC, --min-free 0),
// and empties again: the outputs stop with whole rows (the last part once
// ended in a torn row, and the run with status 6), the run goes on, the
// outputs go on in new parts when room returns, every part is valid and
// marked written, and the time without room is listed like a gap, its rows
// the only ones missing.
TEST(RecorderLabHost, ADiskThatFillsAndEmpties) {
    const struct {
        const char *name;
        int diskMiB, fillerMiB;
        std::string minFree;
        std::string said;
    } cases[] = {{"below --min-free", 16, 10, "4M", "has [0-9.]+ [KM]iB free"},
                 {"full to the last byte", 8, 6, "0", "the disk is full"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const SmallDisk disk(dir / "disk", c.diskMiB);
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why()
                         << "): the tests of a full disk need root";
        fill(dir / "disk/filler", c.fillerMiB);
        const std::string json = dir.file("run.json");
        Recorder rec({"--split", "1h", "--raw", dir.file("disk/r.csv"), "-o",
                      dir.file("disk/t.csv"), "--min-free", c.minFree, "--json", json});
        ASSERT_TRUE(rec.awaitErr(std::regex(c.said + ".*; the outputs stop writing until there is "
                                                     "room again \\(--min-free ")));
        fs::remove(dir / "disk/filler");
        ASSERT_TRUE(rec.awaitErr(std::regex("room again after [0-9.]+ m?s; the outputs go on")));
        std::this_thread::sleep_for(300ms);
        rec.signal(SIGINT);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\n  no room    from "), std::string::npos) << r.out;

        std::map<std::string, std::string> j = readJson(json);
        EXPECT_EQ(j["devices.0.without_room.1.from"], "") << "one time without room";
        ASSERT_NE(j["devices.0.without_room.0.until"], "null");
        for (int o = 0; o < 2; ++o)
            for (int part = 0; part < 2; ++part) {
                const std::string key = "devices.0.outputs." + std::to_string(o) + ".parts." +
                                        std::to_string(part) + ".written";
                EXPECT_EQ(j[key], "true") << key;
            }
        EXPECT_EQ(j["devices.0.outputs.0.parts.2.file"], "");
        // The rows, one a device time unit: whole, every one on either side of
        // the time without room, and none of it.
        const std::vector<Row> rows[] = {parseCsv(slurp(dir.file("disk/t-0001.csv"))),
                                         parseCsv(slurp(dir.file("disk/t-0002.csv")))};
        for (const std::vector<Row> &part : rows) {
            ASSERT_FALSE(part.empty());
            for (std::size_t i = 1; i < part.size(); ++i)
                ASSERT_EQ(part[i].time, part[i - 1].time + 1) << "row " << i;
        }
        // (An output that found the disk full in the middle of a batch has
        // some of it besides.)
        EXPECT_GE(rows[0].back().time, number(j, "devices.0.without_room.0.last_time_units"));
        EXPECT_EQ(rows[1].front().time, number(j, "devices.0.without_room.0.next_time_units"));
        // And the raw rows, one a sample (of about 9 units), whole on either side of it.
        const std::vector<Row> raw[] = {parseCsv(slurp(dir.file("disk/r-0001.csv"))),
                                        parseCsv(slurp(dir.file("disk/r-0002.csv")))};
        ASSERT_FALSE(raw[0].empty());
        ASSERT_FALSE(raw[1].empty());
        EXPECT_GT(raw[0].back().time + 10, number(j, "devices.0.without_room.0.last_time_units"));
        EXPECT_GE(raw[1].front().time, rows[1].front().time);
    }
}

// --keep and --keep-size remove the oldest finished parts of the outputs,
// this run's and an earlier run's of the same names, and nothing else: not
// the part being written, not a spool, not a file of another name.
TEST(RecorderLabHost, RetentionRemovesTheOldestPartsOnly) {
    ScratchDir dir;
    const std::vector<std::string> others{"t-20270101T000000Z-0001.sr.spool", "t-notes.csv",
                                          "u-20270101T000000Z-0001.csv", "t-0001.csv"};
    const std::vector<std::string> earlier{"t-20270101T000000Z-0001.csv",
                                           "t-20270101T000000Z-0002.csv"};
    const auto make = [&] {
        for (const std::string &name : others) std::ofstream(dir.file(name)) << "kept\n";
        for (const std::string &name : earlier) {
            std::ofstream(dir.file(name)) << "time,current_uA\n1,2\n";
            fs::last_write_time(dir.file(name),
                                fs::file_time_type::clock::now() - std::chrono::hours(30));
        }
    };
    // By age: the earlier run's parts, a day old, go; this run's stay.
    make();
    Outcome r = run({"--duration", "2.5", "--split", "1s", "-o", dir.file("t-{start}.csv"),
                     "--keep", "1d", "--json", dir.file("run.json"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &name : earlier) {
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
        EXPECT_NE(r.err.find("removed " + dir.file(name) + " (20 B, older than --keep 24.00 h)"),
                  std::string::npos)
            << r.err;
    }
    for (const std::string &name : others) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
    std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j["devices.0.removed_parts"], "2");
    EXPECT_EQ(j["devices.0.removed_bytes"], "40");
    const auto thisRun = [&] {
        std::vector<std::string> out;
        for (const std::string &name : dir.names())
            if (std::regex_match(name, std::regex(R"(t-\d{8}T\d{6}Z-\d{4}\.csv)")))
                out.push_back(name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(thisRun().size(), 3u) << "this run's parts stay";

    // By size: every finished part goes as soon as it is finished, the
    // earlier run's first; the last parts, being written, stay.
    for (const std::string &name : thisRun()) fs::remove(dir.file(name));
    std::this_thread::sleep_for(1s);  // a start of its own
    make();
    r = run({"--duration", "4.5", "--split", "1s", "-o", dir.file("t-{start}.csv"), "--keep-size",
             "1", "--json", dir.file("run.json"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = readJson(dir.file("run.json"));
    const std::vector<std::string> left = thisRun();
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.size(), 2u);
    EXPECT_TRUE(left.back().ends_with("-0005.csv")) << left.back();
    EXPECT_EQ(number(j, "devices.0.removed_parts"), 2 + 5 - static_cast<double>(left.size()));
    for (const std::string &name : earlier) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    for (const std::string &name : others) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
    EXPECT_NE(r.err.find("the parts take more than --keep-size 1 B)"), std::string::npos) << r.err;
    // Without --split there are no parts to remove.
    expectFailure({"keep without split", {}, 2, {"--keep removes the oldest parts of --split"}},
                  run({"--keep", "1d", "-o", dir.file("x.csv")}));
}

// Killed while the instrument is away: the JSON report, rewritten at each
// part boundary and at the gap, has the gap and the parts finished so far (a
// killed run once had no report at all).
TEST(RecorderLabHost, AKilledRunLeavesItsReportAsOfTheLastGap) {
    ScratchDir dir;
    const fs::path link = dir.file("instrument");
    quelta_sim::Instrument sim;
    fs::create_symlink(sim.path(), link);
    const std::string json = dir.file("run.json");
    Recorder rec({"--port", link.string(), "--reconnect", "--split", "1s", "-o", dir.file("t.csv"),
                  "--json", json, "--quiet"});
    ASSERT_TRUE(sim.waitForPackets(40'000, 30s));
    unplug(sim, {link});
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    std::this_thread::sleep_for(200ms);
    rec.signal(SIGKILL);
    rec.wait();
    std::map<std::string, std::string> j = readJson(json);
    EXPECT_EQ(j["exit_status"], "null");
    EXPECT_EQ(j["devices.0.exit_reason"], "null");
    EXPECT_NE(j["devices.0.reconnections.0.went_at"], "");
    EXPECT_EQ(j["devices.0.reconnections.0.back_at"], "null");
    EXPECT_GT(number(j, "devices.0.samples"), 20'000);
    EXPECT_EQ(j["devices.0.outputs.0.parts.0.file"], dir.file("t-0001.csv"));
    EXPECT_EQ(j["devices.0.outputs.0.parts.0.written"], "true");
    EXPECT_EQ(j["devices.0.outputs.0.parts.1.written"], "true");
    EXPECT_FALSE(parseCsv(slurp(dir.file("t-0001.csv"))).empty());
}

}  // namespace
// Two runs of --split in one folder without {start}: the second numbers its
// parts after the first's (it once began at 0001 again and replaced them once
// its first sample came), the same number for every output, and leaves the
// first's byte for byte; --keep-size then removes the parts of both runs,
// oldest first.
TEST(RecorderLabHost, ARestartNumbersItsPartsAfterTheEarlierRuns) {
    ScratchDir dir;
    const auto args = [&](const std::string &json, std::initializer_list<std::string> more) {
        std::vector<std::string> a{"--duration", "2.5",
                                   "--split",    "1s",
                                   "-o",         dir.file("trace.csv"),
                                   "--stats",    dir.file("stats.csv"),
                                   "--json",     dir.file(json)};
        a.insert(a.end(), more);
        return a;
    };
    const std::regex part(R"((trace|stats)-(\d{4})\.csv)");
    const auto parts = [&] {
        std::map<std::string, std::string> out;  // name: contents
        for (const std::string &name : dir.names())
            if (std::regex_match(name, part)) out[name] = slurp(dir.file(name));
        return out;
    };
    Outcome r = run(args("one.json", {"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> first = parts();
    std::uint64_t last = 0;
    for (const auto &[name, text] : first) {
        std::smatch m;
        std::regex_match(name, m, part);
        last = std::max<std::uint64_t>(last, std::stoull(m[2]));
    }
    ASSERT_GE(last, 2u);
    ASSERT_TRUE(first.contains("trace-0001.csv") && first.contains("stats-0001.csv"));

    r = run(args("two.json", {}));
    ASSERT_EQ(r.status, 0) << r.err;
    char next[8];
    std::snprintf(next, sizeof next, "%04llu", static_cast<unsigned long long>(last) + 1);
    char highest[8];
    std::snprintf(highest, sizeof highest, "%04llu", static_cast<unsigned long long>(last));
    EXPECT_NE(r.err.find(" is a part from an earlier run: this run's parts start at " +
                         std::string(next)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("from an earlier run"), r.err.rfind("from an earlier run"))
        << "said once: " << r.err;
    const std::map<std::string, std::string> both = parts();
    for (const auto &[name, text] : first) {
        ASSERT_TRUE(both.contains(name)) << name;
        EXPECT_EQ(both.at(name), text) << name << " changed";
    }
    // The second run's parts: from last + 1 on, the CSV's and the
    // statistics' alike, each a CSV with its header and rows.
    std::map<std::string, std::string> second;
    for (const auto &[name, text] : both)
        if (!first.contains(name)) second[name] = text;
    ASSERT_TRUE(second.contains("trace-" + std::string(next) + ".csv")) << r.err;
    ASSERT_TRUE(second.contains("stats-" + std::string(next) + ".csv")) << r.err;
    for (const auto &[name, text] : second) {
        std::smatch m;
        std::regex_match(name, m, part);
        EXPECT_GT(std::stoull(m[2]), last) << name;
        if (m[1] == "trace") {
            EXPECT_GT(parseCsv(text).size(), 100u) << name;
        }
    }
    std::map<std::string, std::string> j = readJson(dir.file("two.json"));
    EXPECT_EQ(j["devices.0.outputs.0.parts.0.file"],
              dir.file("trace-" + std::string(next) + ".csv"));
    EXPECT_EQ(j["devices.0.outputs.1.parts.0.file"],
              dir.file("stats-" + std::string(next) + ".csv"));
    EXPECT_NE((r.out + r.err)
                  .find("trace-{part}.csv (" + std::to_string(second.size() / 2) +
                        " parts: " + dir.file("trace-" + std::string(next) + ".csv") + " to "),
              std::string::npos)
        << r.out << r.err;

    // --keep-size: every finished part goes, the first run's before the
    // second's and those before this run's; the last ones, being written,
    // stay.
    r = run(args("three.json", {"--keep-size", "1", "--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[name, text] : both) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    std::uint64_t removed = 0;
    std::uint64_t previous = 0;
    for (std::size_t at = r.err.find("quelta-record: removed "); at != std::string::npos;
         at = r.err.find("quelta-record: removed ", at + 1)) {
        std::smatch m;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"((?:trace|stats)-(\d{4})\.csv)")))
            << line;
        const std::uint64_t n = std::stoull(m[1]);
        EXPECT_GE(n, previous) << "oldest first: " << r.err;
        previous = n;
        ++removed;
    }
    EXPECT_GE(removed, both.size());
    const std::map<std::string, std::string> left = parts();
    ASSERT_FALSE(left.empty());
    for (const auto &[name, text] : left) {
        std::smatch m;
        std::regex_match(name, m, part);
        EXPECT_GT(std::stoull(m[2]), last + second.size() / 2) << name;
    }
}

}  // namespace record_test

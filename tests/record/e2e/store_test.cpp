// The recording store end to end: --store while recording, --from reading it
// back into every output byte for byte (across a --reconnect gap and across
// --split parts), windows of it, a reader while it is written, a second
// writer, SIGKILL at several moments, and files that are not stores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "e2e/store_query.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace record_test;

namespace {

// The rows of CSV files one after the other, with the first one's header alone.
std::string joined(const std::vector<std::string> &files) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string text = slurp(files[i]);
        if (i > 0) text.erase(0, text.find('\n') + 1);
        out += text;
    }
    return out;
}

void sql(const std::string &path, const std::string &statement) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Waits until the recorder committed a block of samples.
bool committed(const std::string &store) {
    for (auto until = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        if (fs::exists(store) && queried(store, "SELECT count(*) FROM blocks") > 0) return true;
    return false;
}

// The bytes of a block's data in the file overwritten: what SQLite cannot
// tell, the block's checksum does.
void damageBlock(const std::string &path) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT data FROM blocks ORDER BY seq LIMIT 1", -1, &s, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const auto *blob = static_cast<const char *>(sqlite3_column_blob(s, 0));
    const std::string head(blob, 64);
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::string bytes = slurp(path);
    const std::size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = at + 20; i < at + 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a file holds: a sigrok archive's members with their names (the
// archive's own bytes hold the time each member was written), another file's
// bytes.
std::string contents(const std::string &path) {
    if (!path.ends_with(".sr")) return slurp(path);
    const std::string command =
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "[sys.stdout.buffer.write(n.encode() + b\"\\0\" + z.read(n)) for n in z.namelist()]' " +
        path;
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            out.append(buffer, n);
        EXPECT_EQ(::pclose(p), 0) << command;
    }
    return out;
}

// The outputs that --from makes again, each with the name it gets in dir.
std::vector<std::string> outputArgs(const ScratchDir &dir, const std::string &tag) {
    return {"-o",       dir.file(tag + ".csv"),    "--raw",   dir.file(tag + "-raw.csv"),
            "--stats",  dir.file(tag + "-st.csv"), "--every", "0.3",
            "--sigrok", dir.file(tag + ".sr")};
}

void expectSameOutputs(const ScratchDir &dir, const std::string &a, const std::string &b) {
    for (const char *end : {".csv", "-raw.csv", "-st.csv", ".sr"}) {
        const std::string x = contents(dir.file(a + end)), y = contents(dir.file(b + end));
        EXPECT_GT(x.size(), 50u) << a << end;
        EXPECT_TRUE(x == y) << a << end << " and " << b << end << " differ";
    }
}

}  // namespace

// Every output made from the store equals, byte for byte, what the live run
// wrote; and a window of it is the live rows of that window.
TEST(RecorderStore, FromMakesEveryOutputAsTheLiveRunWroteIt) {
    ScratchDir dir;
    const std::string store = dir.file("run.qrec");
    std::vector<std::string> args = outputArgs(dir, "live");
    args.insert(args.end(), {"--store", store, "--duration", "2.5", "--quiet"});
    const Outcome live = run(args);
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_FALSE(fs::exists(store + "-wal")) << "a clean end folds the log in";

    std::vector<std::string> back = outputArgs(dir, "back");
    back.insert(back.begin(), {"--from", store, "--quiet"});
    const Outcome r = run(back);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "a store that ended cleanly says nothing";
    expectSameOutputs(dir, "live", "back");

    // A window: from 1 s to 1.5 s of the recording's start, the same rows.
    const std::vector<Row> all = parseCsv(slurp(dir.file("live.csv")));
    ASSERT_GT(all.size(), 200000u);
    const Outcome w = run({"--from", store, "--start", "1s", "--end", "1500ms", "-o", "-", "-q"});
    ASSERT_EQ(w.status, 0) << w.err;
    const std::vector<Row> window = parseCsv(w.out);
    const double from = all.front().time + 100000, to = all.front().time + 150000;
    std::vector<Row> expected;
    for (const Row &row : all)
        if (row.time >= from && row.time < to) expected.push_back(row);
    ASSERT_EQ(window.size(), expected.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
        EXPECT_EQ(window[i].time, expected[i].time);
        EXPECT_EQ(window[i].current, expected[i].current);
    }

    // The same start as a UTC time: the clock fit's second after the first
    // stored point, placed near where that point's device time and a second of
    // the simulator's 10 us units put it. The first point is the fit of the
    // recording's first second, which on a loaded machine sits up to a
    // millisecond off the line the later points make (RecorderTime holds the
    // fit's precision); a wrong placement is off by far more.
    const long long utc = queried(store, "SELECT utc_ns FROM clock ORDER BY time LIMIT 1");
    const long long at =
        queried(store, "SELECT CAST(time AS INTEGER) FROM clock ORDER BY time LIMIT 1");
    ASSERT_GT(utc, 0);
    const std::time_t s = static_cast<std::time_t>(utc / 1000000000 + 1);
    char text[32];
    std::tm tm{};
    gmtime_r(&s, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    const std::string start =
        std::string(text) + "." + std::to_string(1000000000 + utc % 1000000000).substr(1) + "Z";
    const Outcome u = run({"--from", store, "--start", start, "--end", "2s", "-o", "-", "-q"});
    ASSERT_EQ(u.status, 0) << u.err;
    const std::vector<Row> fromUtc = parseCsv(u.out);
    ASSERT_FALSE(fromUtc.empty());
    EXPECT_NEAR(fromUtc.front().time, static_cast<double>(at) + 100000, 200) << start;
}

// --split: the parts of the store, given in any order, make the rows of all
// the CSV parts, and each part alone its own CSV part.
TEST(RecorderStore, FromPartsInAnyOrderJoinsThem) {
    ScratchDir dir;
    const Outcome live = run({"--split", "1s", "-o", dir.file("live.csv"), "--store",
                              dir.file("run.qrec"), "--duration", "2.6", "--quiet"});
    ASSERT_EQ(live.status, 0) << live.err;
    std::vector<std::string> csv, stores;
    for (int i = 1; fs::exists(dir.file("live-000" + std::to_string(i) + ".csv")); ++i) {
        csv.push_back(dir.file("live-000" + std::to_string(i) + ".csv"));
        stores.push_back(dir.file("run-000" + std::to_string(i) + ".qrec"));
        ASSERT_TRUE(fs::exists(stores.back())) << stores.back();
    }
    ASSERT_GE(csv.size(), 3u);
    std::vector<std::string> args{"--from"};
    args.insert(args.end(), stores.rbegin(), stores.rend());
    args.insert(args.end(), {"-o", dir.file("back.csv"), "-q"});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir.file("back.csv")) == joined(csv));

    const Outcome one = run({"--from", stores[1], "-o", dir.file("second.csv"), "-q"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(slurp(dir.file("second.csv")) == slurp(csv[1]));
}

// A --reconnect gap: the store keeps it where it was, and --from makes the
// same CSV (one jump) and the same two sigrok files, the second one saying
// when the line went.
TEST(RecorderStore, FromGoesAcrossAReconnectGapAsTheLiveRunDid) {
    ScratchDir dir;
    const std::string link = dir.file("instrument");
    auto first = std::make_unique<quelta_sim::Instrument>();
    fs::create_symlink(first->path(), link);
    std::vector<std::string> args = outputArgs(dir, "live");
    args.insert(args.end(), {"--port", link, "--reconnect", "--store", dir.file("run.qrec")});
    Recorder rec(args);
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    fs::remove(link);
    first->hangUp();
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back \\(--reconnect\\)")));
    first.reset();
    quelta_sim::Instrument second;
    fs::create_symlink(second.path(), link);
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGINT);
    const Outcome live = rec.wait();
    ASSERT_EQ(live.status, 0) << live.err;
    ASSERT_TRUE(fs::exists(dir.file("live-2.sr")));

    std::vector<std::string> back = outputArgs(dir, "back");
    back.insert(back.begin(), {"--from", dir.file("run.qrec"), "--quiet"});
    const Outcome r = run(back);
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameOutputs(dir, "live", "back");
    EXPECT_TRUE(contents(dir.file("live-2.sr")) == contents(dir.file("back-2.sr")));
}

// Readers open the store while it is written and see every committed second;
// a second recorder is refused.
TEST(RecorderStore, ReadersOpenItWhileItIsWrittenAndASecondWriterIsRefused) {
    ScratchDir dir;
    const std::string store = dir.file("run.qrec");
    Recorder rec({"--store", store, "-o", dir.file("live.csv")});
    ASSERT_TRUE(committed(store));
    std::this_thread::sleep_for(1500ms);

    expectFailure({"second writer",
                   {"--store", store, "--duration", "1"},
                   2,
                   {"--store", store, "another recorder is writing this store"}},
                  run({"--store", store, "--duration", "1"}));

    const Outcome during = run({"--from", store, "-o", "-", "-q"});
    ASSERT_EQ(during.status, 0) << during.err;
    EXPECT_NE(during.err.find("did not end cleanly"), std::string::npos) << during.err;
    const std::vector<Row> seen = parseCsv(during.out);
    EXPECT_GT(seen.size(), 50000u) << "at least the first second was committed";

    rec.signal(SIGINT);
    ASSERT_EQ(rec.wait().status, 0);
    const std::vector<Row> all = parseCsv(slurp(dir.file("live.csv")));
    ASSERT_LE(seen.size(), all.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].time, all[i].time) << "row " << i;
        ASSERT_EQ(seen[i].current, all[i].current) << "row " << i;
    }
}

// Killed with SIGKILL at several moments, the store opens as it is: what it
// holds is the live run's rows up to a point at most a second or so before
// the kill, and it says that the recording did not end cleanly.
TEST(RecorderStore, SigkillLosesAtMostTheLastSecond) {
    std::mt19937 random(20270104);
    for (int round = 0; round < 4; ++round) {
        ScratchDir dir;
        const std::string store = dir.file("run.qrec");
        Recorder rec({"--store", store, "--raw", dir.file("raw.csv")});
        ASSERT_TRUE(committed(store));
        const auto wait =
            std::chrono::milliseconds(1200 + std::uniform_int_distribution<int>(0, 1500)(random));
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(wait);
        rec.signal(SIGKILL);
        rec.wait();
        const double ran =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        const Outcome r = run({"--from", store, "--raw", "-", "-q"});
        ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        EXPECT_NE(r.err.find("did not end cleanly"), std::string::npos) << r.err;
        const std::vector<Row> rows = parseCsv(r.out);
        ASSERT_GT(rows.size(), 10u) << "round " << round;
        // The simulator's 10 µs units: the rows reach to within about a second of the kill.
        EXPECT_GT((rows.back().time - rows.front().time) * 1e-5, ran - 2.0) << "round " << round;
        // And each of them is a row the instrument sent: the raw rows of the
        // live run, which were flushed as far as they got.
        std::string flushed = slurp(dir.file("raw.csv"));
        flushed.resize(flushed.rfind('\n') + 1);  // the kill may cut its last row
        const std::vector<Row> live = parseCsv(flushed);
        for (std::size_t i = 0; i < std::min(rows.size(), live.size()); ++i) {
            ASSERT_EQ(rows[i].time, live[i].time) << "round " << round << " row " << i;
            ASSERT_EQ(rows[i].current, live[i].current) << "round " << round << " row " << i;
        }
    }
}

// What is not a store it can read is one line naming the file and what is
// wrong: status 2 for a file that is no store (or a newer one, or none), 6
// for a damaged one.
TEST(RecorderStore, FromRefusesWhatItCannotRead) {
    ScratchDir dir;
    const std::string good = dir.file("good.qrec");
    ASSERT_EQ(run({"--store", good, "--duration", "1", "-q"}).status, 0);

    const std::string text = dir.write("text.qrec", "time,current_uA\n1,2\n");
    const std::string foreign = dir.file("foreign.qrec");
    sql(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    const std::string newer = dir.file("newer.qrec");
    fs::copy_file(good, newer);
    sql(newer, "PRAGMA user_version=2");
    const std::string damaged = dir.file("damaged.qrec");
    fs::copy_file(good, damaged);
    damageBlock(damaged);
    const std::string cut = dir.file("cut.qrec");
    fs::copy_file(good, cut);
    fs::resize_file(cut, fs::file_size(good) / 2);
    const std::vector<FailureCase> cases = {
        {"missing", {"--from", dir.file("none.qrec"), "-o", "-"}, 2, {"none.qrec", "cannot open"}},
        {"text", {"--from", text, "-o", "-"}, 2, {text, "not a recording store"}},
        {"foreign", {"--from", foreign, "-o", "-"}, 2, {foreign, "not a recording store"}},
        {"newer", {"--from", newer, "-o", "-"}, 2, {newer, "format 2", "newer quelta-record"}},
        {"damaged", {"--from", damaged, "-o", "-"}, 6, {damaged, "damaged"}},
        {"cut short", {"--from", cut, "-o", "-"}, 6, {cut, "damaged"}},
        {"window", {"--from", good, "--start", "2s", "--end", "1s", "-o", "-"}, 2, {"--start"}},
        {"no from", {"--start", "1s", "-o", "-"}, 2, {"--start", "--from"}},
        {"instrument", {"--from", good, "--instrument", "7", "-o", "-"}, 2, {"--instrument 7"}},
    };
    for (const FailureCase &c : cases) expectFailure(c, run(c.args));
}

// Two instruments share one store; --from makes each one's CSV again, and
// --instrument reads one of them.
TEST(RecorderStore, OneStoreHoldsEveryInstrumentOfTheRun) {
    ScratchDir dir;
    quelta_sim::Instrument a, b;
    const Outcome live =
        run({"--port", a.path(), "--port", b.path(), "--duration", "1.5", "--store",
             dir.file("run.qrec"), "-o", dir.file("live-{n}.csv"), "-q"});
    ASSERT_EQ(live.status, 0) << live.err;
    const Outcome back =
        run({"--from", dir.file("run.qrec"), "-o", dir.file("back-{n}.csv"), "-q"});
    ASSERT_EQ(back.status, 0) << back.err;
    for (const char *n : {"1", "2"}) {
        const std::string x = slurp(dir.file(std::string("live-") + n + ".csv"));
        EXPECT_GT(x.size(), 1000u);
        EXPECT_TRUE(x == slurp(dir.file(std::string("back-") + n + ".csv"))) << "instrument " << n;
    }
    const Outcome one = run(
        {"--from", dir.file("run.qrec"), "--instrument", "2", "-o", dir.file("second.csv"), "-q"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(slurp(dir.file("second.csv")) == slurp(dir.file("live-2.csv")));
}

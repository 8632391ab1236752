// Failures and their one-line errors and exit statuses: bad usage, ports that
// are no instrument or may not be opened, instruments that fall silent, and
// outputs that cannot be written.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// Bad usage is refused before anything is opened: no output file appears.
TEST(RecorderErrors, BadUsageIsRefusedBeforeAnythingOpens) {
    // Each entry gives a name for messages, the extra arguments, the exit status expected and the
    // texts the error must contain. Values are chosen at the edge where there is one: 119 is one
    // above the top of 0 to 118, and 65536 one above 65535.
    const std::vector<FailureCase> cases = {
        {"voltage too high", {"--voltage", "119"}, 2, {"--voltage", "0 to 118", "'119'"}},
        {"negative voltage", {"--voltage", "-1"}, 2, {"--voltage"}},
        {"type 2", {"--type", "2"}, 2, {"--type", "0 to 1"}},
        {"mode 3 with type 1", {"--type", "1", "--mode", "3"}, 2, {"type 1", "0 to 2"}},
        {"mode 4", {"--mode", "4"}, 2, {"--mode"}},
        {"power maybe", {"--power", "maybe"}, 2, {"--power", "on or off"}},
        {"discharge 1", {"--discharge", "1"}, 2, {"--discharge"}},
        {"noise restrain 3", {"--noise-restrain", "3"}, 2, {"--noise-restrain"}},
        {"zero duration", {"--duration", "0"}, 2, {"--duration"}},
        {"duration text", {"--duration", "3 parsecs"}, 2, {"--duration", "'3 parsecs'", "500ms"}},
        {"duration in an unknown unit", {"--duration", "3w"}, 2, {"--duration", "'3w'"}},
        {"zero window", {"--stats", "s.csv", "--every", "0ms"}, 2, {"--every"}},
        {"an option misspelt",
         {"--duraton", "3"},
         2,
         {"unknown option '--duraton'; did you mean '--duration'?"}},
        {"an option unlike any", {"--frobnicate"}, 2, {"unknown option '--frobnicate'"}},
        {"a chart named png", {"--plot", "x.png"}, 2, {"--plot 'x.png'", "SVG", ".svg"}},
        {"raw rows named json", {"--raw", "x.json"}, 2, {"--raw 'x.json'", "CSV", ".csv"}},
        {"a sigrok session named zip", {"--sigrok", "x.zip"}, 2, {"--sigrok 'x.zip'", ".sr"}},
        {"zero samples", {"--samples", "0"}, 2, {"--samples"}},
        {"zero split", {"--split", "0s", "-o", "t.csv"}, 2, {"--split", "'0s'"}},
        {"split on standard output",
         {"--split", "1h", "--raw", "-"},
         2,
         {"--split: --raw - cannot be cut", "--raw trace-{part}.csv"}},
        {"a part without split", {"-o", "t-{part}.csv"}, 2, {"-o 't-{part}.csv'", "--split"}},
        {"recover with a recording", {"--recover", "t.sr", "-o", "t.csv"}, 2, {"goes alone"}},
        {"zero tick", {"--tick", "0"}, 2, {"--tick"}},
        {"both limits", {"--duration", "1", "--samples", "5"}, 2, {"cannot be combined"}},
        {"log without plot", {"--log"}, 2, {"--log", "--plot"}},
        {"time in an unknown base",
         {"--time", "local", "-o", "t.csv"},
         2,
         {"--time", "device, utc, epoch or seconds", "'local'"}},
        {"unknown option", {"--bogus"}, 2, {"unknown option '--bogus'"}},
        {"missing value", {"--duration"}, 2, {"--duration", "missing value"}},
        {"stray argument", {"extra"}, 2, {"unexpected argument 'extra'"}},
        {"several ports, one name",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b"},
         2,
         {"-o", "{n} or {port}"}},
        {"several ports, one chart",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b", "-o", "t-{n}.csv", "--plot",
          "p.svg"},
         2,
         {"--plot 'p.svg'", "{n} or {port}"}},
        {"several ports on standard output",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b", "-o", "-"},
         2,
         {"-o -", "{n} or {port}"}},
        {"names that meet",
         {"--port", "/dev/a/ttyX", "--port", "/dev/b/ttyX", "-o", "t-{port}.csv"},
         2,
         {"name the same file 't-ttyX.csv'"}},
        {"port twice", {"--port", "/dev/quelta-a", "--port", "/dev/quelta-a"}, 2, {"twice"}},
        {"two on standard output", {"-o", "-", "--json", "-"}, 2, {"standard output"}},
        {"both triggers",
         {"--trigger-above", "5", "--trigger-below", "1"},
         2,
         {"cannot be combined"}},
        {"pre without trigger", {"--pre", "1"}, 2, {"--pre", "--trigger-above"}},
        {"every without stats", {"--every", "1"}, 2, {"--every", "--stats"}},
        {"zero supply", {"--supply", "0"}, 2, {"--supply"}},
        {"trigger level text", {"--trigger-above", "5uA"}, 2, {"--trigger-above", "'5uA'"}},
        {"sigrok on standard output", {"--sigrok", "-"}, 2, {"--sigrok"}},
        {"sigrok with an odd tick",
         {"--sigrok", "x.sr", "--tick", "0.0000003"},
         2,
         {"whole number of Hz"}},
        {"serve port too big", {"--serve", "65536"}, 2, {"--serve", "0 to 65535", "'65536'"}},
        {"serve IPv6 without brackets", {"--serve", "::1:80"}, 2, {"--serve", "brackets"}},
        {"serve a name alone", {"--serve", "localhost"}, 2, {"--serve", "'localhost'"}},
        {"serve with version", {"--serve", "0", "--version"}, 2, {"--version and --serve"}},
        {"web config without serve", {"--web-config", "w.yml"}, 2, {"--web-config", "--serve"}},
    };
    for (const FailureCase &c : cases) {
        // A fresh directory per case, so a file left behind by one case cannot be taken for the
        // output of the next.
        ScratchDir dir;
        const std::string csv = dir.file("never.csv");
        std::vector<std::string> args{"-o", csv};
        // The case's own arguments go last on purpose. "missing value" ends in a bare --duration,
        // and with -o behind it there would be something to take as the value. "several ports, one
        // name" brings no -o of its own: the never.csv given here is the name its two ports would
        // share.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        expectFailure(c, r);
        EXPECT_TRUE(r.err.find("--help") != std::string::npos) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(fs::exists(csv)) << c.name;
    }
}

// The three paths fail in different ways, yet share status 3: the first does not exist, the second
// opens but is no terminal, and the third is a directory, which cannot be opened for writing. Two
// of the texts are the system's own error strings.
TEST(RecorderErrors, PortsThatAreNotInstrumentsAreNamed) {
    ScratchDir dir;
    const std::string regular = dir.file("not-a-tty");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a recorder looks at it.
    std::ofstream(regular) << "hello\n";
    const std::vector<FailureCase> cases = {
        {"missing port",
         {"--port", "/dev/quelta-missing"},
         3,
         {"/dev/quelta-missing", "No such file or directory", "--list"}},
        {"regular file", {"--port", regular}, 3, {regular, "not a serial port"}},
        {"directory", {"--port", "/tmp"}, 3, {"/tmp", "Is a directory"}},
    };
    for (const FailureCase &c : cases) {
        // With the CSV on standard output, nothing else may reach it.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "-"});
        const Outcome r = run(args);
        expectFailure(c, r);
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// Each instrument gets one stage further than the one before: no identity reply, no start reply,
// no samples, then samples that cease. The first gives status 4, the rest 5, so a script can tell
// an unidentified port from a stream that failed.
TEST(RecorderErrors, SilentInstrumentsTimeOut) {
    quelta_sim::Options deaf;
    deaf.answerIdentify = false;
    quelta_sim::Options neverStarts;
    neverStarts.startReplyLen = 0;
    // The simulators are declared before the vector of recorders and so are destroyed after it.
    // Their ports stay valid for as long as a recorder may still be using them.
    quelta_sim::Instrument noIdentity(deaf);
    quelta_sim::Instrument noStart(neverStarts);
    SilentInstrument noSamples;
    quelta_sim::Options few;
    // This limit is also the number the error has to report, "after 500"; change the two together.
    few.maxPackets = 500;
    quelta_sim::Instrument stops(few);

    ScratchDir dir;
    const std::vector<FailureCase> cases = {
        {"no identity",
         {"--port", noIdentity.path()},
         4,
         {noIdentity.path(), "no identity reply within 2 s"}},
        {"no start reply",
         {"--port", noStart.path()},
         5,
         {noStart.path(), "no answer to the start command"}},
        {"no samples", {"--port", noSamples.path()}, 5, {noSamples.path(), "no samples arrived"}},
        {"stream stops",
         {"--port", stops.path(), "--quiet"},
         5,
         {stops.path(), "no new samples for 3 s after 500"}},
    };
    // The timeouts run side by side.
    std::vector<std::unique_ptr<Recorder>> running;
    // Starting every recorder before waiting for one makes the test last about as long as its
    // slowest timeout, not the sum of them. The case name becomes the CSV's file name, so names
    // must differ and hold no slash.
    for (const FailureCase &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir.file(c.name + ".csv")});
        running.push_back(std::make_unique<Recorder>(args));
    }
    // Recorders were added in the order of the cases, so index i pairs a process with its
    // expectations.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FailureCase &c = cases[i];
        expectFailure(c, running[i]->wait());
        const std::string csv = dir.file(c.name + ".csv");
        // The branch is picked by the case's name: renaming that case would send it to the other
        // branch, which expects no CSV at all.
        if (c.name == "stream stops") {
            // What arrived is kept, complete.
            const std::vector<Row> rows = parseCsv(slurp(csv));
            ASSERT_FALSE(rows.empty());
            // Times are whole device units, one per row, so the span must equal the row count.
            // Rows at 10, 11 and 12 give 12 - 10 + 1 = 3; with 11 missing the span is still 3 but
            // there are 2 rows.
            EXPECT_EQ(rows.back().time - rows.front().time + 1, static_cast<double>(rows.size()));
        } else {
            // A recorder that never got a sample must not leave an empty CSV that looks like a
            // recording.
            EXPECT_FALSE(fs::exists(csv)) << c.name;
        }
    }
}

// /dev/full opens normally and then refuses every write for lack of space, so it tests the write
// path, while the directory and the missing folder already fail when opened. Both the CSV and the
// chart have to end in status 6.
TEST(RecorderErrors, UnwritableOutputIsAnError) {
    ScratchDir dir;
    const std::vector<FailureCase> cases = {
        {"full disk", {"-o", "/dev/full"}, 6, {"/dev/full", "No space left on device"}},
        {"directory", {"-o", "/tmp"}, 6, {"/tmp", "Is a directory"}},
        {"missing folder", {"-o", dir.file("no/such/dir.csv")}, 6, {"No such file or directory"}},
        {"plot on a full disk", {"--plot", "/dev/full"}, 6, {"/dev/full", "No space left"}},
        {"plot in a directory", {"--plot", "/tmp"}, 6, {"/tmp", "Is a directory"}},
    };
    for (const FailureCase &c : cases) {
        std::vector<std::string> args = c.args;
        // The sample limit gives the run an end of its own, so a recorder that overlooked the
        // failed output would finish with the wrong status instead of recording on.
        args.insert(args.end(), {"--samples", "2000", "--quiet"});
        expectFailure(c, run(args));
    }
    // A reader that stops reading has a status of its own.
    const FailureCase gone{"reader gone", {}, 8, {"standard output", "Broken pipe"}};
    // Status 8 with a message means the recorder handled the failed write itself. Had SIGPIPE
    // killed it, there would be neither an exit status of its own nor an error line.
    expectFailure(gone, Recorder({"-o", "-", "--samples", "20000", "--quiet"}, true).wait());
}

// A port this user may not open is named with its owner, group and mode, and
// the group to join only when that group may use it. Root opens everything, so
// as root the recorder runs as the unprivileged user "nobody".
TEST(RecorderErrors, PortWithoutPermissionNamesItsOwnerGroupAndMode) {
    struct Case {
        const char *name;
        const char *group;  // nullptr: this process's own
        fs::perms mode;
        std::vector<std::string> said;
        bool join;  // advises joining the file's group
    };
    const bool root = getuid() == 0;
    const std::vector<Case> cases = {
        {"nobody's group may use it",
         nullptr,
         fs::perms::owner_read | fs::perms::owner_write,
         {root ? "root:root" : ":", "rw-------", "administrator"},
         false},
        {"its group may use it",
         "dialout",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::group_write,
         {":dialout", "rw-rw----", "add yourself to the dialout group"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Others need execute permission on the directory to reach the file in it. Without that,
        // the unprivileged recorder would be stopped at the directory and could not read the
        // owner, group and mode it has to name.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        const std::string locked = dir.file("ttyLOCKED");
        std::ofstream(locked) << "";
        if (c.group != nullptr) {
            const group *g = getgrnam(c.group);
            // The tests run left to right: the group entry is read only once it is known to exist,
            // and chown is tried only as root. Owner 0 keeps the file root's while its group
            // changes.
            if (g == nullptr || !root || chown(locked.c_str(), 0, g->gr_gid) != 0) {
                std::printf("skipped: cannot give a file the group %s here\n", c.group);
                // Skips this case alone, whereas GTEST_SKIP further down leaves the whole test.
                continue;
            }
        }
        fs::permissions(locked, root ? c.mode : fs::perms::none);
        const std::optional<uid_t> nobody = root ? std::optional<uid_t>(65534) : std::nullopt;
        const Outcome r = Recorder({"--port", locked}, false, nobody).wait();
        // By shell convention 126 means a program that could not be executed and 127 one that was
        // not found. Neither is a status of the recorder expected here, so they are read as the
        // user being unable to start it.
        if (r.status == 126 || r.status == 127)
            GTEST_SKIP() << "cannot run quelta-record as an unprivileged user here";
        std::vector<std::string> said{locked, "Permission denied"};
        said.insert(said.end(), c.said.begin(), c.said.end());
        expectFailure({c.name, {}, 3, said}, r);
        // The usermod advice must appear exactly when joining the group would help. With rw-------
        // the group has no access, so the hint would mislead; with rw-rw---- it is the remedy.
        EXPECT_EQ(r.err.find("usermod") != std::string::npos, c.join) << r.err;
    }
}

// A full disk ends the recording with status 6 and keeps the rest: the chart and
// the JSON are written, and the summary names only what reached its file.
TEST(RecorderErrors, FullDiskKeepsTheOtherOutputs) {
    ScratchDir dir;
    const std::string svg = dir.file("chart.svg");
    const std::string json = dir.file("run.json");
    // The order of the options matters below: the JSON lists the CSV as outputs.0 and the chart as
    // outputs.1.
    const Outcome r = run({"-o", "/dev/full", "--plot", svg, "--json", json, "--samples", "20000"});
    expectFailure({"full disk", {}, 6, {"/dev/full", "No space left on device"}}, r);
    EXPECT_EQ(r.out.find("written to /dev/full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/full could not be written whole"), std::string::npos) << r.out;
    // The newlines at both ends pin the whole summary line, so a chart path followed by a remark
    // about a failure would not match.
    EXPECT_NE(r.out.find("\n  plot       " + svg + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(xmlProblem(slurp(svg)), "");
    const std::map<std::string, std::string> j = readJson(json);
    // The report itself has to survive the failure and record it: status 6 for the device, with
    // the written flag false for the CSV and true for the chart.
    EXPECT_EQ(j.at("devices.0.exit_status"), "6");
    EXPECT_EQ(j.at("devices.0.exit_reason"), "output");
    EXPECT_EQ(j.at("devices.0.outputs.0.written"), "false");
    EXPECT_EQ(j.at("devices.0.outputs.1.kind"), "plot");
    EXPECT_EQ(j.at("devices.0.outputs.1.written"), "true");
}

}  // namespace
}  // namespace record_test

// The command line read through the output registry: every row's option is
// taken, shown in --help and planned for every device; the rules of its row
// are kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "options.hpp"
#include "registry.hpp"
#include "scratch_dir.hpp"

namespace {

using record::OutputKind;
using record::RunPlan;
using record_test::parse;
using record_test::usageError;

// The first name ending that fits the row: ".csv".
std::string ending(const OutputKind &k) {
    return std::string(k.extensions.substr(0, k.extensions.find(' ')));
}

TEST(RecordCli, EveryOutputOfTheRegistryIsAnOptionInHelpAndInThePlan) {
    const std::string help = record::helpText();
    for (const OutputKind &k : record::outputKinds()) {
        SCOPED_TRACE(k.option());
        EXPECT_NE(help.find(k.spec.helpLines()), std::string::npos);
        const std::string name = "out-{n}" + ending(k);
        const record::Options o =
            parse({k.option(), name, "--port", "/dev/ttyA", "--port", "/dev/ttyB"});
        const RunPlan plan = record::makePlan(o);
        // Its factory makes the sink, creating the file at once when the row says so.
        const record_test::ScratchDir dir;
        const std::string file = dir.file("made");
        const record::OutputSettings settings;
        EXPECT_NE(k.make({file, -1, settings}), nullptr);
        EXPECT_EQ(std::filesystem::exists(file), k.atOnce);
        ASSERT_EQ(plan.devices.size(), 2u);
        for (const record::DevicePlan &d : plan.devices) {
            ASSERT_EQ(d.outputs.size(), 1u);
            EXPECT_EQ(d.outputs[0].kind, k.kind());
            EXPECT_EQ(d.outputs[0].name, "out-" + std::to_string(d.number) + ending(k));
        }
    }
}

TEST(RecordCli, TheRowsRulesAreKept) {
    for (const OutputKind &k : record::outputKinds()) {
        SCOPED_TRACE(k.option());
        const std::string toStdout = usageError({k.option(), "-"});
        if (k.stdoutAllowed) {
            EXPECT_EQ(toStdout, "");
            EXPECT_EQ(record::makePlan(parse({k.option(), "-"})).devices[0].outputs[0].name, "-");
        } else {
            EXPECT_NE(toStdout.find(k.option()), std::string::npos) << toStdout;
        }
        if (k.perDevice) {
            const std::string e = usageError(
                {k.option(), "one" + ending(k), "--port", "/dev/ttyA", "--port", "/dev/ttyB"});
            EXPECT_NE(e.find("{n} or {port}"), std::string::npos) << e;
        }
        const std::string misnamed = usageError({k.option(), "out.json"});
        EXPECT_NE(misnamed.find(std::string(k.format)), std::string::npos) << misnamed;
        EXPECT_NE(misnamed.find(ending(k)), std::string::npos) << misnamed;
        EXPECT_NE(usageError({k.option(), "same", "--json", "same"}), "")
            << "the JSON report and an output in one file";
    }
}

// Two outputs in one file are refused before anything is opened, however the
// names spell it: with a dot, through a link, or a second link of the file.
// --split puts {part} in every name that has none, before its extension; a
// device is not cut into parts.
TEST(RecordCli, SplitNamesHoldAPart) {
    const RunPlan plan =
        record::makePlan(parse({"--split", "10m", "-o", "run/trace.csv", "--raw", "/dev/null",
                                "--stats", "s{part}-{n}.csv", "--plot", "chart"}));
    EXPECT_EQ(plan.split, 600.0);
    ASSERT_EQ(plan.devices.size(), 1u);
    std::vector<std::string> names;
    for (const record::OutputPlan &o : plan.devices[0].outputs) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"run/trace-{part}.csv", "/dev/null", "s{part}-1.csv",
                                               "chart-{part}"}));
}

TEST(RecordCli, OneFileNamedTwiceIsRefusedHoweverItIsSpelt) {
    const record_test::ScratchDir dir;
    const std::string csv = dir.file("out.csv");
    std::ofstream(csv) << "kept\n";
    std::filesystem::create_symlink(csv, dir.file("link.csv"));
    std::filesystem::create_hard_link(csv, dir.file("hard.csv"));
    const std::string dotted = (dir.path() / "." / "out.csv").string();
    const std::string upAndBack = (dir.path() / ".." / dir.path().filename() / "new.csv").string();
    const std::vector<std::vector<std::string>> cases = {
        {"-o", csv, "--raw", dotted},
        {"-o", csv, "--json", dir.file("link.csv")},
        {"-o", dir.file("hard.csv"), "--stats", csv},
        {"-o", dir.file("new.csv"), "--raw", upAndBack},
    };
    for (const auto &args : cases) {
        const std::string e = usageError(args);
        EXPECT_NE(e.find("name the same file"), std::string::npos) << args[1] << " " << args[3];
    }
    EXPECT_EQ(usageError({"-o", "/dev/null", "--raw", "/dev/null"}), "")
        << "a device takes several";
    EXPECT_EQ(record_test::slurp(csv), "kept\n") << "nothing was opened";
}

// A file that does not exist yet, named relative to the working directory in
// two ways: plain, with a dot, absolute, through a directory and back, through
// a link to the directory.
TEST(RecordCli, ANewFileNamedTwiceIsRefusedHoweverItIsSpelt) {
    const record_test::ScratchDir dir;
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory_symlink(".", dir / "here");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::vector<std::vector<std::string>> cases = {
        {"-o", "fresh.csv", "--raw", "./fresh.csv"},
        {"-o", "./fresh.csv", "--raw", "fresh.csv"},
        {"-o", "fresh.csv", "--stats", dir.file("fresh.csv")},
        {"-o", "fresh.csv", "--json", "sub/../fresh.csv"},
        {"--plot", "fresh.svg", "--raw", "x.csv", "--json", "here/x.csv"},
    };
    std::vector<std::string> errors;
    for (const auto &args : cases) errors.push_back(usageError(args));
    const std::string other = usageError({"-o", "fresh.csv", "--raw", "sub/fresh.csv"});
    std::filesystem::current_path(before);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(errors[i].find("name the same file"), std::string::npos)
            << cases[i][1] << " " << cases[i][3] << ": " << errors[i];
    EXPECT_EQ(other, "") << "a file of the same name in another directory";
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh.csv")) << "nothing was opened";
}

// --reconnect goes into the plan, needs an instrument on a port, and --help tells it.
TEST(RecordCli, ReconnectNeedsAPort) {
    EXPECT_TRUE(record::makePlan(parse({"--reconnect", "--port", "/dev/ttyA"})).reconnect);
    EXPECT_FALSE(record::makePlan(parse({"--port", "/dev/ttyA"})).reconnect);
    EXPECT_NE(usageError({"--reconnect"}).find("--reconnect applies to an instrument on a port"),
              std::string::npos);
    EXPECT_NE(record::helpText().find("  --reconnect  "), std::string::npos);
}

}  // namespace

// The parts of the run's store as --serve shows them with --split: read from
// the names the run tells (PartNames), a part not there yet or before its
// first commit leaves the recording open, one --keep removed is left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "parts.hpp"
#include "scratch_dir.hpp"
#include "store_part.hpp"
#include "stored.hpp"

namespace {

using record::PartNames;
using record::StoredRecording;
using record_test::ScratchDir;
using record_test::writePart;

// Takes the first match in the text, so with several instruments it reads the first one's value. A
// missing name fails the test but returns 0, so the caller carries on.
double member(const std::string &json, const std::string &name) {
    const std::size_t at = json.find("\"" + name + "\":");
    EXPECT_NE(at, std::string::npos) << name << " in " << json;
    // The 3 skips the two quotes and the colon around the name; strtod then stops at the first
    // character that is not part of a number.
    return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

TEST(StoredParts, TheNamesToldAreReadAsOneRecording) {
    ScratchDir dir;
    const std::string one = dir.file("run-0001.qrec"), two = dir.file("run-0002.qrec");
    const std::string three = dir.file("run-0003.qrec"), four = dir.file("run-0004.qrec");
    writePart(one, 1000, 101000);
    writePart(two, 101000, 201000);
    // Starts 100000 after the second part ends. With parts two and four the span is 401000 -
    // 101000 = 300000 units, the 3 s expected below: the hole counts.
    writePart(four, 301000, 401000);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before any case reads it.
    std::ofstream(three) << "a part before its first commit";
    struct Case {
        const char *what;
        std::vector<std::string> names;
        bool closed;
        double seconds;  // the instrument's span
    } cases[] = {
        {"every part finished", {one, two}, true, 2},
        {"the last part not made yet", {one, two, dir.file("run-0005.qrec")}, false, 2},
        {"the last part before its first commit", {one, two, three}, false, 2},
        {"the first part removed by --keep", {dir.file("run-0000.qrec"), one, two}, true, 2},
        {"a part in the middle before its commit", {two, three, four}, false, 3},
    };
    for (const Case &c : cases) {
        PartNames names(dir.file("run-{part}.qrec"));
        for (const std::string &n : c.names) names.add(n);
        StoredRecording stored({}, true, &names);
        const std::string json = stored.describe();
        EXPECT_NE(json.find(c.closed ? "\"closed\":true" : "\"closed\":false"), std::string::npos)
            << c.what << ": " << json;
        // A millisecond of slack is far below the 1 s each part spans, so a part wrongly dropped
        // or counted still fails.
        EXPECT_NEAR(member(json, "duration_s"), c.seconds, 1e-3) << c.what << ": " << json;
    }
}

TEST(StoredParts, NothingToShowUntilAPartIsThere) {
    ScratchDir dir;
    PartNames names(dir.file("run-{part}.qrec"));
    StoredRecording stored({}, true, &names);
    EXPECT_EQ(stored.describe(), "{\"closed\":false,\"live\":true,\"instruments\":[]}\n");
    // The name is told after the recording was built, and no such file is ever written, so the
    // answer must stay the same.
    names.add(dir.file("run-0001.qrec"));
    EXPECT_EQ(stored.describe(), "{\"closed\":false,\"live\":true,\"instruments\":[]}\n");
}

}  // namespace

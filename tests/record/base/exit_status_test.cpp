// The exit-status table against what is written elsewhere by hand: the
// README's table of statuses and its list of exit_reason words, and the map of
// python -m quelta; and --help's list made from it.
#include "exit_status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"

namespace {

using record::ExitStatus;
using record::kExitStatuses;

// Reads the README and the Python module as plain text, cuts out the part of interest by string
// search and regular expression, and compares it with kExitStatuses. source() loads a file
// relative to QUELTA_SOURCE_DIR, paragraph() isolates a table, and plain() brings both sides to
// one spelling before they are compared. The last two tests need no file: they check the generated
// help text and the status a failure derives from its reason word.
std::string source(const std::string &path) {
    std::ifstream in(std::string(QUELTA_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The lines of text from the one starting with `first` to the next blank one.
std::vector<std::string> paragraph(const std::string &text, const std::string &first) {
    std::vector<std::string> lines;
    // The newline in front of first makes it match only at the start of a line. When nothing
    // matches, find gives npos, which min turns into text.size(); substr then yields an empty
    // string instead of throwing, and the expectation below reports it.
    std::istringstream in(text.substr(std::min(text.find("\n" + first), text.size())));
    std::string line;
    std::getline(in, line);  // the newline before it
    while (std::getline(in, line) && !line.empty()) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << "no paragraph starting with " << first;
    return lines;
}

// As the README writes it, without the code marks: one line.
std::string plain(std::string text) {
    // Both sides go through this: the README has code marks and escapes pipes inside table cells,
    // while the table's help text may hold line breaks. So "a\nb" in the table equals "a b" in the
    // README.
    text = std::regex_replace(text, std::regex("`"), "");
    text = std::regex_replace(text, std::regex(R"(\\\|)"), "|");
    return std::regex_replace(text, std::regex("\n"), " ");
}

TEST(ExitStatuses, ReadmeTableIsTheTable) {
    const std::vector<std::string> rows = paragraph(source("README.md"), "| Status | Meaning |");
    const std::regex row(R"(^\| (\d+) \| (.*) \|$)");
    std::vector<std::pair<int, std::string>> readme;
    // Rows 0 and 1 are the heading and the rule beneath it; statuses start at row 2.
    for (std::size_t i = 2; i < rows.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rows[i], m, row)) << rows[i];
        readme.emplace_back(std::stoi(m[1]), plain(m[2]));
    }
    std::vector<std::pair<int, std::string>> table;
    for (const ExitStatus &s : kExitStatuses)
        table.emplace_back(s.code, plain(std::string(s.help)));
    // These are vectors, so the order of the rows must agree as well as their content.
    EXPECT_EQ(readme, table) << "the README's exit statuses differ from base/exit_status.hpp";
}

TEST(ExitStatuses, ReadmeReasonWordsAreTheTables) {
    // Sets, because a reason may be listed in any order and a repeated one counts once.
    std::set<std::string> table;
    for (const ExitStatus &s : kExitStatuses)
        for (std::string_view r : s.reasons) table.emplace(r);
    const std::string readme = source("README.md");
    const std::size_t at = readme.find("\n| `exit_reason` | ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 19 characters long with its leading newline, so at + 19 is where the
    // second cell starts. The search for the line's end begins at at + 1 because at itself is a
    // newline.
    const std::string line = readme.substr(at + 19, readme.find('\n', at + 1) - at - 19);
    std::set<std::string> listed;
    const std::regex word("`([a-z_]+)`");
    for (std::sregex_iterator i(line.begin(), line.end(), word), end; i != end; ++i)
        listed.insert((*i)[1]);
    EXPECT_EQ(listed, table) << line;
}

// Each member of python -m quelta's Exit is the table's status of that name.
TEST(ExitStatuses, PythonMapIsTheTables) {
    const std::string py = source("python/quelta/__main__.py");
    const std::size_t begin = py.find("class Exit(");
    ASSERT_NE(begin, std::string::npos);
    // The body ends at the first class method; without one, the count runs past the end and substr
    // takes the rest of the file.
    const std::string body = py.substr(begin, py.find("\n    @classmethod", begin) - begin);
    std::map<std::string, int> table;
    for (const ExitStatus &s : kExitStatuses) {
        std::string name(s.name);
        // Python's members are in capitals, so a status named line_gone would be looked up as
        // LINE_GONE.
        for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        table[name] = s.code;
    }
    const std::regex member(R"(\n    ([A-Z_]+) = (\d+))");
    int members = 0;
    for (std::sregex_iterator i(body.begin(), body.end(), member), end; i != end; ++i, ++members) {
        const std::string name = (*i)[1];
        // Checked before table[name], which would otherwise insert a missing name with the value
        // 0. The check runs one way: a status that Python doesn't have is not an error.
        ASSERT_TRUE(table.contains(name)) << "Exit." << name << " is no status of the table";
        EXPECT_EQ(std::stoi((*i)[2]), table[name]) << "Exit." << name;
    }
    // Guards against passing with nothing compared, should the pattern stop matching the class.
    EXPECT_GE(members, 2) << body;
}

TEST(ExitStatuses, HelpListsEachInItsColumn) {
    const std::string help = record::exitStatusHelp();
    EXPECT_TRUE(help.starts_with(
        "  0    recorded (also when stopped by Ctrl-C or SIGTERM after samples arrived)\n"
        "  1    unexpected failure, e.g. the simulated instrument could not start\n"
        "  2    bad usage or option value (a --serve address that cannot be listened on\n"
        "       included); nothing was opened. --recover: no spool to build from.\n"
        "       --store: another recorder writes the store. --from: a file that is no\n"
        "       recording store, or one of a newer format\n"))
        << help;
    EXPECT_TRUE(help.ends_with("\n  130  interrupted before any sample arrived\n")) << help;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// A failure takes its status from its word.
TEST(ExitStatuses, FailureStatusFromItsWord) {
    // Only the word and the message are given; the code has to follow from the word. Two words can
    // share a status, as stalled and no_start_reply do with 5.
    const struct {
        record::Failure failure;
        int code;
    } cases[] = {{{"stalled", "m"}, 5},      {{"no_start_reply", "m"}, 5}, {{"line_gone", "m"}, 7},
                 {{"reader_gone", "m"}, 8},  {{"failure", "m"}, 1},        {{"usage", "m"}, 2},
                 {{"interrupted", "m"}, 130}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.failure.code, c.code) << c.failure.reason;
        EXPECT_EQ(c.failure.message, "m");
    }
    EXPECT_EQ(record::ExitReason("signal").code(), record::kExitOk);
}

}  // namespace

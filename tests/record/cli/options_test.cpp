// The command line made from its table: every option of the table and of the
// output registry is taken by the parser, shown in --help and its usage lines,
// and listed in the README's option table with the same value word.
#include "options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "option_table.hpp"

namespace {

using record::CommandOption;
using record_test::usageError;

// Walks record::commandOptions() and holds each entry against the help text, the parser and the
// README. The parser is tested through usageError(), which gives the message of a refused command
// line or an empty string, so the tests tell outcomes apart by message text. For the README,
// readmeOptions() turns the option table into a map from flag to value word, and the last test
// strikes off entries as it matches them.
std::string longFlag(const CommandOption &c) {
    return "--" + std::string(c.spec->name);
}

// Whether text names flag as a whole: "--pre" in "[--pre TIME]", not in "--prefix".
bool mentions(const std::string &text, const std::string &flag) {
    // A hit that fails at either edge doesn't end the search. For "--pre" in "--prefix [--pre
    // TIME]" the hit at 0 is followed by "f" and is passed over; the one at 10 has "[" before it
    // and a space after it, and counts.
    for (std::size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
        const std::size_t end = at + flag.size();
        const bool before = at == 0 || text[at - 1] == ' ' || text[at - 1] == '[';
        const bool after =
            end == text.size() || std::string(" ]\n").find(text[end]) != std::string::npos;
        if (before && after) return true;
    }
    return false;
}

TEST(RecordOptions, EveryOptionIsParsedAndShownInHelpAndUsage) {
    const std::string help = record::helpText();
    const std::size_t usageAt = help.find("Usage:\n");
    ASSERT_NE(usageAt, std::string::npos);
    // Only the block up to the first blank line, so that an option's own line further down can't
    // stand in for a missing usage entry.
    const std::string usage = help.substr(usageAt, help.find("\n\n", usageAt) - usageAt);
    for (const CommandOption &c : record::commandOptions()) {
        const std::string flag = longFlag(c);
        SCOPED_TRACE(flag);
        // Builds the start of the option's help line: short name t, name type and value word T
        // would give "  -t, --type T" after a newline.
        std::string head = "\n  ";
        if (c.spec->shortName != 0) head += std::string("-") + c.spec->shortName + ", ";
        head += flag + (c.spec->value.empty() ? "" : " " + std::string(c.spec->value));
        const std::size_t line = help.find(head);
        ASSERT_NE(line, std::string::npos) << "no line of its own in --help";
        // The text must stop here, or a longer flag or value word with the same beginning would
        // pass.
        EXPECT_TRUE(help[line + head.size()] == ' ' || help[line + head.size()] == '\n');
        EXPECT_TRUE(mentions(usage, flag) ||
                    (c.spec->shortName != 0 && mentions(usage, c.spec->flag())))
            << "not in the usage lines:\n"
            << usage;

        std::vector<std::string> forms{flag};
        if (c.spec->shortName != 0) forms.push_back(c.spec->flag());
        for (const std::string &form : forms) {
            std::vector<std::string> args{form};
            // "x" need not be a valid value. The option may still be refused for it, so only the
            // two messages that would mean the flag itself wasn't understood are ruled out.
            if (!c.spec->value.empty()) args.emplace_back("x");
            const std::string e = usageError(args);
            EXPECT_EQ(e.find("unknown option"), std::string::npos) << form << ": " << e;
            EXPECT_EQ(e.find("missing value"), std::string::npos) << form << ": " << e;
        }
        if (c.spec->value.empty()) {
            // A flag that takes no value must not be recognised with one attached.
            EXPECT_NE(usageError({flag + "=x"}).find("unknown option"), std::string::npos);
        } else {
            EXPECT_EQ(usageError({flag}), flag + ": missing value");
        }
    }
}

TEST(RecordOptions, NoTwoOptionsShareAName) {
    std::set<std::string> names;
    std::set<char> shortNames;
    for (const CommandOption &c : record::commandOptions()) {
        EXPECT_TRUE(names.insert(std::string(c.spec->name)).second) << c.spec->name;
        // Zero means no short name; several options may have that, so it isn't entered in the set.
        if (c.spec->shortName != 0) {
            EXPECT_TRUE(shortNames.insert(c.spec->shortName).second) << c.spec->shortName;
        }
    }
}

// The first column of the option table in the README's recorder section:
// "`--type T`, `--mode M`" gives --type T and --mode M.
std::map<std::string, std::string> readmeOptions() {
    std::ifstream in(QUELTA_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::size_t section = readme.find("\n## The recorder");
    const std::size_t table = readme.find("\n| Option |", section);
    const std::size_t end = readme.find("\n\n", table);
    std::map<std::string, std::string> options;
    // An empty map tells the caller that the table wasn't found. It has to return before the
    // substr below, where table + 1 would wrap round to 0 and the whole README would be read as
    // the table.
    if (section == std::string::npos || table == std::string::npos) return options;
    std::istringstream lines(readme.substr(table + 1, end - table - 1));
    std::string line;
    while (std::getline(lines, line)) {
        // Skips the heading and the rule beneath it, whose first cells don't open with a code
        // mark.
        if (!line.starts_with("| `")) continue;
        std::string cell = line.substr(2, line.find(" | ", 2) - 2);
        // Markdown needs a pipe inside a cell escaped, so `a\|b` becomes `a|b`, as the option's
        // value word has it. Each pass removes one backslash, so the loop ends.
        for (std::size_t at = cell.find("\\|"); at != std::string::npos; at = cell.find("\\|"))
            cell.erase(at, 1);
        for (std::size_t open = cell.find('`'); open != std::string::npos;) {
            const std::size_t close = cell.find('`', open + 1);
            const std::string item = cell.substr(open + 1, close - open - 1);
            // Splits at the first space: "--type T" gives the key "--type" and the value "T". An
            // item without a space is stored whole, with an empty value.
            const std::size_t space = item.find(' ');
            options[item.substr(0, space)] =
                space == std::string::npos ? "" : item.substr(space + 1);
            open = cell.find('`', close + 1);
        }
    }
    return options;
}

TEST(RecordOptions, TheReadmesTableListsEveryOptionWithItsValueWord) {
    std::map<std::string, std::string> readme = readmeOptions();
    ASSERT_FALSE(readme.empty()) << "no option table in " << QUELTA_README;
    for (const CommandOption &c : record::commandOptions()) {
        SCOPED_TRACE(longFlag(c));
        auto it = readme.find(longFlag(c));
        // A README row may give just the short form, so that is tried when the long flag isn't
        // found.
        if (it == readme.end() && c.spec->shortName != 0) it = readme.find(c.spec->flag());
        ASSERT_NE(it, readme.end()) << "not in the README's option table";
        EXPECT_EQ(it->second, c.spec->value);
        // Matched rows are removed, so whatever remains after the loop is a README entry that no
        // option in the table accounts for.
        readme.erase(it);
    }
    for (const auto &[flag, value] : readme) ADD_FAILURE() << flag << " is no option";
}

}  // namespace

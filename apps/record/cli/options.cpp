/*
 * Turns argv into an Options value for the command line. The table of options is first converted
 * to getopt's own lists. Each option getopt finds is then mapped back to its table entry, its
 * value is stored, and its name is noted as given. Rules that span several options wait until the
 * whole line has been read, so the order of options does not matter to them. Help and recovery
 * return before those rules run. Bad input leaves as a UsageError, with a near name suggested for
 * a mistyped long option.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "option_table.hpp"
#include "parse.hpp"

namespace record {

namespace {

// The distance of two option names in edits of one character.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // One row of the edit table is enough: before round i, row[j] is the distance from the first i
    // - 1 characters of a to the first j of b. It starts as 0, 1, 2, ..., the cost of building b's
    // prefix from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value for j - 1, which the row has already overwritten by the
        // time a substitution needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown option '--duraton'; did you mean '--duration'?", when one is close.
std::string unknownOption(std::string_view given, const std::vector<option> &known) {
    std::string text = "unknown option " + inQuotes(given);
    if (!given.starts_with("--")) return text;
    std::string_view name = given.substr(2);
    // A value given with '=' is cut off, or its letters would count as edits.
    name = name.substr(0, name.find('='));
    const option *best = nullptr;
    std::size_t bestDistance = 0;
    for (const option &o : known) {
        if (o.name == nullptr) continue;
        const std::size_t d = editDistance(name, o.name);
        // Strictly less, so of equally close names the first in --help order is suggested.
        if (best == nullptr || d < bestDistance) {
            best = &o;
            bestDistance = d;
        }
    }
    // The longer the name, the more edits are forgiven: "duraton" has 7 characters, so up to 2
    // pass and "duration" at 1 is offered; below 6 characters only 1 passes.
    if (best != nullptr && bestDistance <= std::max<std::size_t>(1, name.size() / 3))
        text += "; did you mean " + inQuotes(std::string("--") + best->name) + "?";
    return text;
}

// getopt's lists of the options, whose val is the option's short name or its
// place in all (from 256, clear of the short names).
struct GetoptLists {
    std::vector<std::string> names;  // alive for as long as getopt reads them
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // ':' for a missing value

    explicit GetoptLists(const std::vector<CommandOption> &all) {
        // longOptions holds pointers into these strings. Growing the vector would move them, and a
        // short string's characters move with it, leaving the pointers dangling.
        names.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const OptionText &t = *all[i].spec;
            names.emplace_back(t.name);
            const int arg = t.value.empty() ? no_argument : required_argument;
            const int val = t.shortName != 0 ? t.shortName : kFirst + static_cast<int>(i);
            longOptions.push_back({names.back().c_str(), arg, nullptr, val});
            if (t.shortName != 0)
                shortOptions += std::string(1, t.shortName) + (t.value.empty() ? "" : ":");
        }
        // getopt_long finds the end of the list by this all-zero entry.
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
    static constexpr int kFirst = 256;
};

// Which of all getopt's c stands for; -1 for none.
int placeOf(int c, const std::vector<CommandOption> &all) {
    // Undoes the numbering of GetoptLists: 259 is place 3. Both must be built from the same list
    // in the same order.
    if (c >= GetoptLists::kFirst) return c - GetoptLists::kFirst;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].spec->shortName != 0 && all[i].spec->shortName == c) return static_cast<int>(i);
    return -1;
}

// Stores one option's value by what owns it: a row reads it with its own function, an output's
// setting goes through its member pointer, and an output keeps it as a file name. A repeated
// output option replaces the earlier name.
void apply(const CommandOption &c, std::string_view arg, Options &o) {
    const OptionValue value{c.spec->flag(), arg};
    if (c.row != nullptr) {
        if (c.row->set != nullptr) c.row->set(o, value);
    } else if (c.setting != nullptr) {
        std::visit(
            [&](auto field) {
                // A bool setting is switched on by being given; the other kind reads its text as a
                // duration.
                if constexpr (std::is_same_v<decltype(field), bool OutputSettings::*>)
                    o.outputSettings.*field = true;
                else
                    o.outputSettings.*field = value.duration();
            },
            c.setting->field);
    } else {
        o.outputs[std::string(c.output->kind())] =
            value.file(c.output->fileWord, c.output->stdoutAllowed);
    }
}

// "--a and --b cannot be combined", and what an option applies to.
void checkGiven(const Options &o, const Given &given, const std::vector<CommandOption> &all) {
    // Naming a conflict in one of the two rows is enough, since every given row is looked at.
    for (const CommandOption &c : all) {
        if (c.row == nullptr || !given.has(c.spec->name)) continue;
        for (std::string_view rest = c.row->excludes; !rest.empty();) {
            const std::string_view other = rest.substr(0, rest.find(' '));
            // The last name has no space after it, hence the limit: "list version" drops 5
            // characters, then 7 rather than 8.
            rest.remove_prefix(std::min(other.size() + 1, rest.size()));
            if (given.has(other))
                throw UsageError("--" + std::string(other) + " and --" + std::string(c.spec->name) +
                                 " cannot be combined" + std::string(c.row->why));
        }
    }
    // Runs after all conflicts are ruled out. A row's check is called even when its option was not
    // given, so it must consult given itself.
    for (const CommandOption &c : all) {
        if (c.row != nullptr && c.row->check != nullptr) c.row->check(o, given);
        if (c.setting != nullptr && given.has(c.spec->name) &&
            !o.outputs.contains(c.output->kind()))
            throw UsageError(c.spec->flag() + " applies to " + c.output->option() + ": add " +
                             c.output->spec.withValue());
    }
}

}  // namespace

Options parseOptions(int argc, char **argv) {
    const std::vector<CommandOption> all = commandOptions();
    GetoptLists lists(all);
    Options o;
    Given given;
    opterr = 0;  // the messages below replace getopt's own
    optind = 0;  // full rescan, also when called more than once
    for (;;) {
        const int c =
            getopt_long(argc, argv, lists.shortOptions.c_str(), lists.longOptions.data(), nullptr);
        if (c == -1) break;
        if (c == ':') throw UsageError(std::string(argv[optind - 1]) + ": missing value");
        const int place = placeOf(c, all);
        if (place < 0)
            // optopt is a short name, or the val of a long option given a
            // value it does not take.
            throw UsageError(unknownOption(optopt > 0 && optopt < GetoptLists::kFirst
                                               ? std::string("-") + static_cast<char>(optopt)
                                               : std::string(argv[optind - 1]),
                                           lists.longOptions));
        const CommandOption &opt = all[static_cast<std::size_t>(place)];
        apply(opt, optarg != nullptr ? optarg : "", o);
        given.names.push_back(opt.spec->name);
    }
    // --from a.qrec b.qrec ...: the parts of one recording, as a shell glob gives them.
    for (; optind < argc && !o.from.empty(); ++optind) o.from.emplace_back(argv[optind]);
    // Without --from, the first argument that is no option ends up here.
    if (optind < argc) throw UsageError("unexpected argument " + inQuotes(argv[optind]));
    const auto asked = [&](Action a) {
        for (const CommandOption &c : all)
            if (c.row != nullptr && c.row->action == a && given.has(c.spec->name)) return true;
        return false;
    };
    // Help wins over conflicting options, though a value that cannot be read has already thrown
    // above.
    if (asked(Action::Help)) {
        o.action = Action::Help;
        return o;
    }
    // Refuses outputs and the rows marked as recording, then returns, so neither the rows' checks
    // nor the plan's run for a recovery.
    if (asked(Action::Recover)) {
        for (const CommandOption &c : all)
            if (given.has(c.spec->name) &&
                (c.row != nullptr ? c.row->recording : c.setting == nullptr))
                throw UsageError("--recover " + inQuotes(o.recover) +
                                 " goes alone: it builds the archive a run that did not finish "
                                 "left, and records nothing");
        o.action = Action::Recover;
        return o;
    }
    checkGiven(o, given, all);
    // Copied only now, so --pre may stand before or after the trigger's option; the outputs'
    // checks below then see it.
    if (o.trigger) o.trigger->pre = o.pre;
    for (const OutputKind &k : outputKinds())
        if (k.check != nullptr && o.outputs.contains(k.kind())) k.check(k, o.outputs, o);
    // The plan itself is dropped; the call is for what it throws. No stored instruments are known
    // yet, so a --from run counts as one device here.
    makePlan(o);  // the names' checks
    // Set after the checks, so a faulty command line fails even when it only asks for a list or
    // the version.
    for (const Action a : {Action::List, Action::Version})
        if (asked(a)) o.action = a;
    return o;
}

}  // namespace record

/*
 * Turns argv into an Options, or throws UsageError with a message for the user. The getopt table
 * is made of the fixed options plus one per row of the output registry, and the loop reads each
 * value with the small parsers above it, which refuse values they cannot take whole. Rules that
 * join different options are mainly checked after the loop, because options may come in any order.
 * Help and recovery return early; the other actions pass through the joint checks and makePlan.
 * getopt keeps its position in globals, so two calls must not run at once.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "registry.hpp"
#include "sigrok.hpp"

namespace record {

namespace {

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// from_chars takes no leading blank or plus sign and stops at the first character that does not
// fit, so the test on end refuses 10x; a number too large for long long is reported in ec. Both
// bounds are included, and they let the callers narrow the result to int or uint64_t without loss.
long long parseWhole(std::string_view opt, std::string_view text, long long lo, long long hi) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        throw UsageError(std::string(opt) + ": expected a whole number from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + ", got " + quoted(text));
    return v;
}

// from_chars ignores the locale, so 3.3 reads the same everywhere, and it takes exponents such as
// 1e-5. It also accepts inf and nan, hence the test for a finite value.
double parsePositive(std::string_view opt, std::string_view text,
                     std::string_view what = "a number of seconds") {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(v) || !(v > 0))
        throw UsageError(std::string(opt) + ": expected " + std::string(what) + " above 0, got " +
                         quoted(text));
    return v;
}

// A duration as people write it: "500ms", "2s", "10m", "1h", "1d"; a bare
// number is seconds. zeroAllowed: "0" (with or without a unit) is taken.
double parseDuration(std::string_view opt, std::string_view text, bool zeroAllowed = false) {
    struct Unit {
        std::string_view name;
        double seconds;
    };
    // The first suffix that fits wins, so ms has to stand before s: otherwise 500ms would be cut
    // to 500m, which is no number. As it is, 500ms gives 500 * 0.001 = 0.5 seconds and 10m gives
    // 10 * 60 = 600.
    static constexpr Unit kUnits[] = {{"ms", 1e-3}, {"s", 1},    {"min", 60},
                                      {"m", 60},    {"h", 3600}, {"d", 86400}};
    std::string_view number = text;
    double scale = 1;
    // A suffix must leave at least one character before it, so a lone s is not cut down to
    // nothing: it is tried as a number and refused.
    for (const Unit &u : kUnits)
        if (text.size() > u.name.size() && text.ends_with(u.name)) {
            number = text.substr(0, text.size() - u.name.size());
            scale = u.seconds;
            break;
        }
    double v = 0;
    // The scaled value has to be finite as well: 1e308d holds a valid double that overflows once
    // multiplied by 86400.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(v * scale) || !(v > 0 || (zeroAllowed && v == 0)))
        throw UsageError(
            std::string(opt) + ": expected a duration" + (zeroAllowed ? "" : " above 0") +
            " such as 2.5, 500ms, 2s, 10m or 1h (a bare number is seconds), got " + quoted(text));
    return v * scale;
}

// The distance of two option names in edits of one character.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in one row: after pass i, row[j] is the distance between the first
    // i characters of a and the first j of b. Before the first pass that is j, the insertions
    // needed from an empty string.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds what row[j - 1] was in the previous pass, since this pass has overwritten it by
        // the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a character of a, inserting one of b, and keeping or
            // replacing one; the comparison adds 1 only where the two differ. duraton against
            // duration comes to 1, for the missing i.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown option '--duraton'; did you mean '--duration'?", when one is close.
std::string unknownOption(std::string_view given, const std::vector<option> &known) {
    std::string text = "unknown option " + quoted(given);
    if (!given.starts_with("--")) return text;
    std::string_view name = given.substr(2);
    // --duraton=3 is compared as duraton. Without an equals sign find gives npos and the whole
    // name stays.
    name = name.substr(0, name.find('='));
    const option *best = nullptr;
    std::size_t bestDistance = 0;
    for (const option &o : known) {
        // The entry that closes the getopt table has a null name, which editDistance could not
        // take.
        if (o.name == nullptr) continue;
        const std::size_t d = editDistance(name, o.name);
        if (best == nullptr || d < bestDistance) {
            best = &o;
            bestDistance = d;
        }
    }
    // A third of the typed length may differ, and at least one edit: duraton has 7 characters and
    // allows 2, so duration at distance 1 is offered. On a tie the option earlier in the table
    // stays, as only a smaller distance replaces it.
    if (best != nullptr && bestDistance <= std::max<std::size_t>(1, name.size() / 3))
        text += "; did you mean " + quoted(std::string("--") + best->name) + "?";
    return text;
}

bool parseSwitch(std::string_view opt, std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    throw UsageError(std::string(opt) + ": expected on or off, got " + quoted(text));
}

// Starts above the range of a char, so that no value meets a short option's letter or getopt's own
// ? and : results. kOutput has to stay last, as the values from it upwards belong to the
// registry's rows.
enum LongOnly : int {
    kPort = 256,
    kDuration,
    kSamples,
    kLog,
    kType,
    kMode,
    kVoltage,
    kPower,
    kNoise,
    kDischarge,
    kTick,
    kList,
    kJson,
    kSupply,
    kEvery,
    kTriggerAbove,
    kTriggerBelow,
    kPre,
    kServe,
    kWebConfig,
    kReconnect,
    kRecover,
    kSplit,
    kTime,
    kOutput,  // kOutput + i: the output of row i of the registry
};

TimeBase parseTimeBase(std::string_view text) {
    if (text == "device") return TimeBase::Device;
    if (text == "utc") return TimeBase::Utc;
    if (text == "epoch") return TimeBase::Epoch;
    if (text == "seconds") return TimeBase::Seconds;
    throw UsageError("--time: expected device, utc, epoch or seconds, got " + quoted(text));
}

// Unlike parsePositive this takes zero and negative numbers, so a trigger level may lie at or
// below zero.
double parseNumber(std::string_view opt, std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        throw UsageError(std::string(opt) + ": expected a current in uA, got " + quoted(text));
    return v;
}

// Refusing an empty name here is what lets parseOptions read an empty string as not given, as it
// does for o.recover, o.webConfig and o.output(). A dash passes only where the caller allows
// standard output.
std::string fileName(std::string_view opt, std::string_view arg, std::string_view what,
                     bool dashAllowed) {
    if (arg.empty() || (!dashAllowed && arg == "-"))
        throw UsageError(std::string(opt) + ": expected " + std::string(what) +
                         (dashAllowed ? " or -" : "") + ", got " + quoted(arg));
    return std::string(arg);
}

}  // namespace

// A repeated option with a value replaces the earlier one, so --duration 1 --duration 2 gives 2;
// --port is the exception and adds an instrument each time.
Options parseOptions(int argc, char **argv) {
    std::vector<option> longOptions = {
        {"port", required_argument, nullptr, kPort},
        {"duration", required_argument, nullptr, kDuration},
        {"samples", required_argument, nullptr, kSamples},
        {"log", no_argument, nullptr, kLog},
        {"type", required_argument, nullptr, kType},
        {"mode", required_argument, nullptr, kMode},
        {"voltage", required_argument, nullptr, kVoltage},
        {"power", required_argument, nullptr, kPower},
        {"noise-restrain", required_argument, nullptr, kNoise},
        {"discharge", required_argument, nullptr, kDischarge},
        {"tick", required_argument, nullptr, kTick},
        {"quiet", no_argument, nullptr, 'q'},
        {"list", no_argument, nullptr, kList},
        {"json", required_argument, nullptr, kJson},
        {"supply", required_argument, nullptr, kSupply},
        {"every", required_argument, nullptr, kEvery},
        {"trigger-above", required_argument, nullptr, kTriggerAbove},
        {"trigger-below", required_argument, nullptr, kTriggerBelow},
        {"pre", required_argument, nullptr, kPre},
        {"serve", required_argument, nullptr, kServe},
        {"web-config", required_argument, nullptr, kWebConfig},
        {"reconnect", no_argument, nullptr, kReconnect},
        {"recover", required_argument, nullptr, kRecover},
        {"split", required_argument, nullptr, kSplit},
        {"time", required_argument, nullptr, kTime},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    const std::span<const OutputKind> kinds = outputKinds();
    // The names stay alive in the registry for as long as getopt reads them.
    std::vector<std::string> names;
    // longOptions keeps c_str() pointers into these strings. Without the reserve a growing vector
    // would move the strings, and the pointers to short names, which are stored inside the string
    // object itself, would dangle.
    names.reserve(kinds.size());
    // The leading colon makes getopt return : for a missing value and ? for an unknown option, so
    // each gets a message of its own. q, h and V take no value; the registry's letters are added
    // with a colon after them and so require one.
    std::string shortOptions = ":qhV";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        names.emplace_back(kinds[i].longName);
        longOptions.push_back(
            {names.back().c_str(), required_argument, nullptr, kOutput + static_cast<int>(i)});
        if (kinds[i].shortName != 0) shortOptions += std::string(1, kinds[i].shortName) + ":";
    }
    // getopt_long finds the end of the table by this zeroed entry, so it has to come after the
    // registry's rows.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    Options o;
    bool list = false;
    bool help = false;
    bool version = false;
    // The settings start with usable defaults (1 second, device time, no lead), so their values
    // cannot tell whether an option was given. These flags can, for the checks after the loop.
    bool everyGiven = false;
    bool timeGiven = false;
    bool preGiven = false;
    double pre = 0;
    opterr = 0;  // the messages below replace getopt's own
    optind = 0;  // full rescan, also when called more than once
    for (;;) {
        const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1) break;
        // optarg is null for an option without a value, and a string_view must not be made from a
        // null pointer.
        const std::string_view arg = optarg != nullptr ? optarg : "";
        // An output comes back either as its short letter or as kOutput plus its row, say kOutput
        // + 2 for row 2. Both are turned into the row here; -1 leaves the option to the switch
        // below.
        const auto shortKind = std::find_if(kinds.begin(), kinds.end(), [c](const OutputKind &k) {
            return k.shortName != 0 && k.shortName == c;
        });
        const int row = shortKind != kinds.end() ? static_cast<int>(shortKind - kinds.begin())
                        : c >= kOutput && c < kOutput + static_cast<int>(kinds.size()) ? c - kOutput
                                                                                       : -1;
        if (row >= 0) {
            const OutputKind &k = kinds[static_cast<std::size_t>(row)];
            o.outputs[std::string(k.kind)] = fileName(k.option(), arg, k.fileWord, k.stdoutAllowed);
            continue;
        }
        switch (c) {
            case kPort:
                if (arg.empty()) throw UsageError("--port: expected a device path, got ''");
                // Compared as text, so a repeat is the same spelling given again. The order kept
                // in o.ports is that of the command line.
                for (const std::string &p : o.ports)
                    if (p == arg)
                        throw UsageError("--port " + quoted(arg) +
                                         " is given twice; give each instrument once");
                o.ports.emplace_back(arg);
                break;
            case kDuration:
                o.duration = parseDuration("--duration", arg);
                break;
            case kSamples:
                o.samples =
                    static_cast<uint64_t>(parseWhole("--samples", arg, 1, 1'000'000'000'000LL));
                break;
            case kLog:
                o.outputSettings.logAxis = true;
                break;
            case kType:
                o.settings.type = static_cast<int>(parseWhole("--type", arg, 0, 1));
                break;
            case kMode:
                // Accepts 3 whatever the type, because --type may still follow; the tighter limit
                // for type 1 is tested after the loop.
                o.settings.mode = static_cast<int>(parseWhole("--mode", arg, 0, 3));
                break;
            case kVoltage:
                o.settings.voltage = static_cast<int>(parseWhole("--voltage", arg, 0, 118));
                break;
            case kPower:
                o.settings.power = parseSwitch("--power", arg);
                break;
            case kNoise:
                o.settings.noiseRestrain =
                    static_cast<int>(parseWhole("--noise-restrain", arg, 0, 2));
                break;
            case kDischarge:
                o.settings.discharge = parseSwitch("--discharge", arg);
                break;
            case kTick:
                o.tick = parsePositive("--tick", arg);
                break;
            case kJson:
                o.jsonPath = fileName("--json", arg, "a file name", true);
                break;
            case kEvery:
                o.outputSettings.every = parseDuration("--every", arg);
                everyGiven = true;
                break;
            case kTriggerAbove:
            case kTriggerBelow: {
                const TriggerPlan::Edge edge =
                    c == kTriggerAbove ? TriggerPlan::Edge::Above : TriggerPlan::Edge::Below;
                // Opposite edges are refused in either order, while the same edge given again just
                // replaces the level.
                if (o.trigger && o.trigger->edge != edge)
                    throw UsageError(
                        "--trigger-above and --trigger-below cannot be combined: give one");
                if (!o.trigger) o.trigger.emplace();
                o.trigger->edge = edge;
                o.trigger->level =
                    parseNumber(c == kTriggerAbove ? "--trigger-above" : "--trigger-below", arg);
                break;
            }
            case kPre:
                // Kept aside, since --pre may come before the trigger option that creates
                // o.trigger; it is copied in after the loop. Zero is allowed here, as it is the
                // default.
                pre = parseDuration("--pre", arg, true);
                preGiven = true;
                break;
            case kSupply:
                o.supply = parsePositive("--supply", arg, "a voltage");
                if (*o.supply > 1000)
                    throw UsageError("--supply: expected volts up to 1000, got " + quoted(arg));
                break;
            case kServe:
                o.serve = parseServeAddress(arg);
                break;
            case kWebConfig:
                o.webConfig = fileName("--web-config", arg, "a file name", false);
                break;
            case kReconnect:
                o.reconnect = true;
                break;
            case kSplit:
                o.split = parseDuration("--split", arg);
                break;
            case kRecover:
                o.recover = fileName("--recover", arg, "a sigrok session file name", false);
                break;
            case kTime:
                o.outputSettings.time = parseTimeBase(arg);
                timeGiven = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case kList:
                list = true;
                break;
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case ':':
                throw UsageError(std::string(argv[optind - 1]) + ": missing value");
            default:
                throw UsageError(unknownOption(optopt != 0
                                                   ? std::string("-") + static_cast<char>(optopt)
                                                   : std::string(argv[optind - 1]),
                                               longOptions));
        }
    }
    // By default GNU getopt_long moves plain arguments behind the options, so the first one left
    // over stands at optind.
    if (optind < argc) throw UsageError("unexpected argument " + quoted(argv[optind]));
    // Tested only after the loop, so --help next to a bad value such as --type 5 still reports the
    // value. The joint checks below are skipped: --help --log needs no --plot.
    if (help) {
        o.action = Action::Help;
        return o;
    }
    // Leaves before the joint checks and makePlan, which concern a recording; a session is only
    // built from its spool here.
    if (!o.recover.empty()) {
        if (list || version || o.serve || !o.ports.empty() || !o.outputs.empty() ||
            !o.jsonPath.empty() || o.duration || o.samples || o.trigger || o.split)
            throw UsageError("--recover " + quoted(o.recover) +
                             " goes alone: it builds the archive a run that did not finish left, "
                             "and records nothing");
        o.action = Action::Recover;
        return o;
    }
    // The two bools add up as ints, so 2 means that both were given.
    if (list + version > 1) throw UsageError("--list and --version cannot be combined");
    if (o.serve && (list || version))
        throw UsageError(std::string(list ? "--list" : "--version") +
                         " and --serve cannot be combined: --serve goes with a recording");
    if (!o.webConfig.empty() && !o.serve)
        throw UsageError("--web-config applies to --serve: add --serve [ADDR:]PORT");
    // --list and --version pass without a port, as neither of them starts a recording that could
    // lose its line.
    if (o.reconnect && o.ports.empty() && !list && !version)
        throw UsageError(
            "--reconnect applies to an instrument on a port: add --port PATH (the simulated "
            "instrument cannot be unplugged)");
    if (o.duration && o.samples) throw UsageError("--duration and --samples cannot be combined");
    // An empty optional is unequal to 1 and less than any number, so this holds only when both
    // options were given: --type 1 --mode 3 is refused, while --mode 3 alone passes.
    if (o.settings.type == 1 && o.settings.mode > 2)
        throw UsageError("--mode: type 1 takes a mode from 0 to 2, got " +
                         std::to_string(*o.settings.mode));
    if (o.outputSettings.logAxis && o.output("plot").empty())
        throw UsageError("--log applies to --plot: add --plot FILE.svg");
    if (everyGiven && o.output("stats").empty())
        throw UsageError("--every applies to --stats: add --stats FILE.csv");
    if (timeGiven && o.output("csv").empty() && o.output("raw").empty() &&
        o.output("stats").empty())
        throw UsageError(
            "--time applies to the time column of -o, --raw and --stats: add one of them");
    if (preGiven && !o.trigger)
        throw UsageError("--pre applies to a trigger: add --trigger-above or --trigger-below");
    if (o.trigger) o.trigger->pre = pre;
    // -o FILE.sr is a sigrok session.
    if (const std::string csv = o.output("csv"); csv.size() > 3 && csv.ends_with(".sr")) {
        // The length test above leaves a file named just .sr as CSV; any longer name with that
        // ending gets here.
        if (!o.output("sigrok").empty())
            throw UsageError("-o " + quoted(csv) + " and --sigrok " + quoted(o.output("sigrok")) +
                             " both ask for a sigrok session; give one");
        // The name moves from one kind to the other, so that no CSV is planned for it and the tick
        // check below also covers a session asked for with -o.
        o.outputs.erase("csv");
        o.outputs["sigrok"] = csv;
    }
    if (!o.output("sigrok").empty()) {
        try {
            // Called for its exception alone; the rate is dropped. The default tick of 1e-5 has
            // the inverse 100,000 Hz, while 3e-5 would come to 33,333.3 Hz, which is not whole.
            SigrokSink::sampleRate(o.tick);
        } catch (const std::invalid_argument &e) {
            throw UsageError(std::string("--sigrok: ") + e.what() +
                             "; give --tick a value whose inverse is a whole number of Hz");
        }
    }
    // The result is dropped: the call is here so that a bad name is refused while the command line
    // is read. It has to follow the move of an .sr name above, so that it sees the outputs as they
    // will be used. It also runs for --list and --version, whose actions are set after it.
    makePlan(o);  // the names' checks
    if (list) o.action = Action::List;
    if (version) o.action = Action::Version;
    return o;
}

}  // namespace record

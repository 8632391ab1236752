/*
 * Holds the command-line options other than the outputs, the readers that turn an option's text
 * into a value and the checks between options. A row's set function reads its text, mostly through
 * OptionValue, and stores the result in Options; its check function gets the Options with Given,
 * the names that were given, and judges combinations. The checks are right only once every option
 * has been set, since options may come in any order. The readers and checks report bad input by
 * throwing UsageError. commandOptions() merges the rows with the outputs into one ordered list.
 */
#include "option_table.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "parse.hpp"

namespace record {

// Both ends of the range are allowed. Callers cast the result to a narrower type without a further
// test, so the range they pass must fit that type, as 0 to 118 fits an int.
long long OptionValue::whole(long long lo, long long hi) const {
    const std::optional<long long> v = wholeNumber<long long>(text);
    if (!v || *v < lo || *v > hi)
        throw UsageError(option + ": expected a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", got " + inQuotes(text));
    return *v;
}

double OptionValue::positive(std::string_view what) const {
    const std::optional<double> v = wholeNumber<double>(text);
    // Infinity would pass the test above 0, so isfinite() is needed to turn it away before it
    // reaches a calculation such as that of the charge.
    if (!v || !std::isfinite(*v) || !(*v > 0))
        throw UsageError(option + ": expected " + std::string(what) + " above 0, got " +
                         inQuotes(text));
    return *v;
}

// Gives seconds: the unit is cut off the end, the rest is read as a number and scaled, so 500ms
// gives 500 * 0.001 = 0.5 and 1.5h gives 5400. Without a unit the scale stays 1.
double OptionValue::duration(bool zeroAllowed) const {
    struct Unit {
        std::string_view name;
        double seconds;
    };
    // The first match wins, so ms must stand before s: 500ms also ends in s, and would leave 500m,
    // which is not a number.
    static constexpr Unit kUnits[] = {{"ms", 1e-3}, {"s", 1},    {"min", 60},
                                      {"m", 60},    {"h", 3600}, {"d", 86400}};
    std::string_view number = text;
    double scale = 1;
    for (const Unit &u : kUnits)
        if (text.size() > u.name.size() && text.ends_with(u.name)) {
            // The size test above keeps a bare unit such as "s" from matching, so it is read as a
            // number, fails and is shown whole in the message.
            number = text.substr(0, text.size() - u.name.size());
            scale = u.seconds;
            break;
        }
    const std::optional<double> v = wholeNumber<double>(number);
    // The product is tested, not only the number, since a large finite number of days can overflow
    // to infinity in seconds. Zero passes only where the caller allows it: for --pre, --start and
    // --end, but not for --duration or --split.
    if (!v || !std::isfinite(*v * scale) || !(*v > 0 || (zeroAllowed && *v == 0)))
        throw UsageError(option + ": expected a duration" + (zeroAllowed ? "" : " above 0") +
                         " such as 2.5, 500ms, 2s, 10m or 1h (a bare number is seconds), got " +
                         inQuotes(text));
    return *v * scale;
}

// The words must match exactly, so ON or 1 throws as well.
bool OptionValue::onOff() const {
    if (text == "on") return true;
    if (text == "off") return false;
    throw UsageError(option + ": expected on or off, got " + inQuotes(text));
}

// Unlike positive(), takes zero and negative values: a trigger level may be any finite current.
double OptionValue::current() const {
    const std::optional<double> v = wholeNumber<double>(text);
    if (!v || !std::isfinite(*v))
        throw UsageError(option + ": expected a current in uA, got " + inQuotes(text));
    return *v;
}

// Judges the text alone and does not touch the file system. As an empty name is refused, a check
// can take an empty string or list in Options to mean that the option was not given, as
// webConfigNeedsServe() does. Where "-" is allowed it is returned as it is, and the code that
// opens the output has to treat it as standard output.
std::string OptionValue::file(std::string_view what, bool dashAllowed) const {
    if (text.empty() || (!dashAllowed && text == "-"))
        throw UsageError(option + ": expected " + std::string(what) + (dashAllowed ? " or -" : "") +
                         ", got " + inQuotes(text));
    return std::string(text);
}

// Names are compared without their dashes, as in has("time"). It tells an option given with its
// default value from one not given, which the value in Options cannot.
bool Given::has(std::string_view name) const {
    for (const std::string_view n : names)
        if (n == name) return true;
    return false;
}

namespace {

using G = HelpGroup;
using U = Usage;
using V = const OptionValue &;

TimeBase timeBase(V v) {
    if (v.text == "device") return TimeBase::Device;
    if (v.text == "utc") return TimeBase::Utc;
    if (v.text == "epoch") return TimeBase::Epoch;
    if (v.text == "seconds") return TimeBase::Seconds;
    throw UsageError(v.option + ": expected device, utc, epoch or seconds, got " +
                     inQuotes(v.text));
}

// Keeps the ports in the order given, which is the order {n} counts them in. A repeat is found by
// comparing the paths as typed, without resolving links. An empty path is refused because a run
// without ports means the simulated instrument.
void addPort(Options &o, V v) {
    if (v.text.empty()) throw UsageError(v.option + ": expected a device path, got ''");
    for (const std::string &p : o.ports)
        if (p == v.text)
            throw UsageError(v.option + " " + inQuotes(v.text) +
                             " is given twice; give each instrument once");
    o.ports.emplace_back(v.text);
}

// positive() sets the lower limit and the test here the upper one: 0 and 1000.5 throw, 1000
// passes.
void setSupply(Options &o, V v) {
    o.supply = v.positive("a voltage");
    if (*o.supply > 1000)
        throw UsageError(v.option + ": expected volts up to 1000, got " + inQuotes(v.text));
}

// Serves both trigger options. A second call would replace the edge and the level of the first, so
// the row of --trigger-below excludes --trigger-above.
void setTrigger(Options &o, TriggerPlan::Edge edge, V v) {
    // An existing plan is kept, so that its other fields survive. The time of --pre is held in
    // Options itself and may therefore be given before or after the trigger.
    if (!o.trigger) o.trigger.emplace();
    o.trigger->edge = edge;
    o.trigger->level = v.current();
}

// The set function of --mode accepts 0 to 3 whatever the type, because --type may come after it;
// the narrower range of type 1 is judged here, with both known. So --mode 3 --type 1 throws in
// either order, and --mode 3 alone passes.
void modeOfType(const Options &o, const Given &) {
    // An unset mode compares as less than any number, so the test fails without one and the
    // message below reads only a mode that is set.
    if (o.settings.type == 1 && o.settings.mode > 2)
        throw UsageError("--mode: type 1 takes a mode from 0 to 2, got " +
                         std::to_string(*o.settings.mode));
}

// --list and --version are let through without a port, as neither makes a recording whose line
// could go.
void reconnectNeedsPort(const Options &o, const Given &g) {
    if (o.reconnect && o.ports.empty() && !g.has("list") && !g.has("version"))
        throw UsageError(
            "--reconnect applies to an instrument on a port: add --port PATH (the simulated "
            "instrument cannot be unplugged)");
}

void timeNeedsColumn(const Options &o, const Given &g) {
    // Asks for the option and not its value: --time device sets the default, and would otherwise
    // look like no --time at all.
    if (!g.has("time")) return;
    // One output with a time column is enough; others without one may be given beside it. The
    // message below lists the outputs by the same flag, so the two agree.
    for (const OutputKind &k : outputKinds())
        if (k.timeColumn && o.outputs.contains(k.kind())) return;
    throw UsageError("--time applies to the time column of " + optionsOf(&OutputKind::timeColumn) +
                     ": add one of them");
}

// Goes by the name because 0 is both a value --pre accepts and its default: --pre 0 without a
// trigger is refused too.
void preNeedsTrigger(const Options &o, const Given &g) {
    if (g.has("pre") && !o.trigger)
        throw UsageError("--pre applies to a trigger: add --trigger-above or --trigger-below");
}

// --start and --end: "90s", "2h" from the recording's start, or a UTC time
// "2027-01-04T03:12:00Z" (with a fraction of a second if wanted).
WindowEdge windowEdge(V v) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, consumed = 0;
    double second = 0;
    // A copy, because sscanf needs a terminating NUL, which the view in v.text does not promise.
    const std::string text(v.text);
    // %n is not counted among the six fields; it stores how far the reading came. In
    // 2027-01-04T03:12:00Z that is 19 of 20 characters, so the Z must be the one character left
    // and nothing can follow the seconds unnoticed. consumed is looked at only after all six
    // fields were read. Seconds run to below 61 to admit a leap second.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) == 6 &&
        static_cast<std::size_t>(consumed) + 1 == text.size() && text.back() == 'Z' && month >= 1 &&
        month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second >= 0 &&
        second < 61) {
        std::tm tm{};
        // std::tm counts years from 1900 and months from 0: January 2027 is 127 and 0.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        // std::tm holds whole seconds only, so the fraction is kept apart and added in nanoseconds
        // below: 12.25 gives 12 and 250,000,000.
        const double whole = std::floor(second);
        tm.tm_sec = static_cast<int>(whole);
        // timegm() reads the fields as UTC; mktime() would shift them by the machine's time zone.
        // 2027-01-04T03:12:00Z gives 1,799,032,320.
        const std::time_t t = timegm(&tm);
        // The empty first member marks the edge as a moment in UTC, held in the second as
        // nanoseconds since 1970. The widening to 64 bits comes before the multiplication, which
        // would overflow a 32-bit time.
        return {std::nullopt, static_cast<int64_t>(t) * 1'000'000'000 +
                                  static_cast<int64_t>(std::llround((second - whole) * 1e9))};
    }
    // A text with a T or a colon was meant as a date, so it gets the message on UTC times;
    // anything else is judged, and refused if need be, as a duration.
    if (text.find('T') != std::string::npos || text.find(':') != std::string::npos)
        throw UsageError(v.option + ": expected a UTC time such as 2027-01-04T03:12:00Z, got " +
                         inQuotes(v.text));
    // An edge counted from the recording's start: the first member holds the seconds, and the
    // second is not a time. Zero is allowed, so --start 0 means the very beginning.
    return {v.duration(true), 0};
}

// Stands as the check of the --start row alone, but answers for --end and --instrument too, so it
// has to run even when --start was not given. With several of them present the message names the
// first in the order of this list.
void needsFrom(const Options &o, const Given &g) {
    for (const char *name : {"start", "end", "instrument"})
        if (g.has(name) && o.from.empty())
            throw UsageError(std::string("--") + name +
                             " applies to a stored recording: add --from FILE.qrec");
}

// An empty webConfig means the option was not given, since its set function refuses an empty name.
void webConfigNeedsServe(const Options &o, const Given &) {
    if (!o.webConfig.empty() && !o.serve)
        throw UsageError("--web-config applies to --serve: add --serve [ADDR:]PORT");
}

// The help of --time names the outputs it applies to: see helpText.
const OptionRow kOptions[] = {
    {.spec = {"port", 0, "PATH",
              "the instrument's serial port, e.g. /dev/ttyUSB0 or a\n"
              "/dev/serial/by-id/ name. Give it once per instrument to\n"
              "record several at once, each with outputs of its own.\n"
              "Without it a simulated instrument on a pseudo-terminal\n"
              "is recorded: a sleeping microcontroller at about 3 uA\n"
              "with 12 mA bursts.\n"},
     .group = G::Instrument,
     .usageText = "[--port PATH]...",
     .recording = true,
     .set = addPort},
    {.spec = {"from", 0, "FILE.qrec",
              "read a recording store (--store) instead of instruments\n"
              "and write the outputs from it as the recording wrote\n"
              "them; the parts of one recording (--split) may follow,\n"
              "in any order: --from run-*.qrec\n"},
     .group = G::Instrument,
     .usageText = "[--from FILE.qrec... [--start T] [--end T] [--instrument N|PORT]...]",
     .recording = true,
     .excludes = "port reconnect",
     .why = ": --from reads a stored recording, not an instrument",
     .set = [](Options &o, V v) { o.from.push_back(v.file("a store file name", false)); }},
    {.spec = {"start", 0, "T",
              "with --from: begin at T, a duration from the recording's\n"
              "start (90s, 2h) or a UTC time (2027-01-04T03:12:00Z)\n"},
     .group = G::Instrument,
     .usage = U::Hidden,
     .set = [](Options &o, V v) { o.start = windowEdge(v); },
     .check = needsFrom},
    {.spec = {"end", 0, "T", "with --from: end before T, as --start takes it\n"},
     .group = G::Instrument,
     .usage = U::Hidden,
     .set = [](Options &o, V v) { o.end = windowEdge(v); }},
    {.spec = {"instrument", 0, "N|PORT",
              "with --from: read this instrument of the store, by its\n"
              "number or its port; give it again for more (default\n"
              "all)\n"},
     .group = G::Instrument,
     .usage = U::Hidden,
     .set = [](Options &o,
               V v) { o.instruments.emplace_back(v.file("a number or a port", false)); }},
    {.spec = {"list", 0, "", "list the serial ports that could hold an instrument\n"},
     .group = G::Instrument,
     .usage = U::Line,
     .action = Action::List,
     .recording = true},
    {.spec = {"type", 0, "T", "measurement type, 0 (default) or 1; always sent, first\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.type = static_cast<int>(v.whole(0, 1)); }},
    {.spec = {"mode", 0, "M", "measurement mode, 0 to 3 for type 0, 0 to 2 for type 1\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.mode = static_cast<int>(v.whole(0, 3)); },
     .check = modeOfType},
    {.spec = {"voltage", 0, "V", "output voltage setting, 0 to 118, sent as it is\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.voltage = static_cast<int>(v.whole(0, 118)); }},
    {.spec = {"power", 0, "on|off", "switch the instrument's output power\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.power = v.onOff(); }},
    {.spec = {"noise-restrain", 0, "0|1|2",
              "sample conditioning: 0 none (default), 1 low-current\n"
              "smoothing, 2 smoothing and staged averaging\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.noiseRestrain = static_cast<int>(v.whole(0, 2)); }},
    {.spec = {"discharge", 0, "on|off",
              "discharge compensation after sudden drops (default on;\n"
              "the library applies it for type 0)\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.settings.discharge = v.onOff(); }},
    {.spec = {"tick", 0, "SECONDS",
              "length of one device time unit, for durations and the\n"
              "charge (default 0.00001: 10 us, the simulator's unit;\n"
              "give your instrument's)\n"},
     .group = G::Instrument,
     .set = [](Options &o, V v) { o.tick = v.positive(); }},
    {.spec = {"supply", 0, "VOLTS",
              "the voltage the board runs at: the summary and the JSON\n"
              "add the energy drawn and the mean power\n"},
     .group = G::Instrument,
     .set = setSupply},

    {.spec = {"duration", 0, "TIME", "stop this long (wall clock) after the first sample\n"},
     .group = G::Recording,
     .usageText = "[--duration TIME | --samples N]",
     .recording = true,
     .set = [](Options &o, V v) { o.duration = v.duration(); }},
    {.spec = {"samples", 0, "N",
              "stop after N samples of the instrument (each covers one\n"
              "or more device time units)\n"
              "With neither, recording runs until Ctrl-C.\n"},
     .group = G::Recording,
     .usage = U::Hidden,
     .recording = true,
     .excludes = "duration",
     .set = [](Options &o,
               V v) { o.samples = static_cast<uint64_t>(v.whole(1, 1'000'000'000'000LL)); }},
    {.spec = {"split", 0, "TIME",
              "cut every output into parts of TIME of this machine's\n"
              "clock, from the first sample: at each boundary every\n"
              "file is finished, complete on its own (a CSV with its\n"
              "header, a sigrok archive, a chart), and the next part\n"
              "begins where the sample in progress ends, so no row\n"
              "is lost or repeated. {part} in a name stands for the\n"
              "part's number, 0001, 0002, ...; a name without it gets\n"
              "-{part} before its extension (trace.csv gives\n"
              "trace-0001.csv). A statistics window that spans a\n"
              "boundary goes whole into the part in which it ends.\n"
              "A device such as /dev/null is written whole.\n"},
     .group = G::Recording,
     .recording = true,
     .set = [](Options &o, V v) { o.split = v.duration(); }},
    {.spec = {"reconnect", 0, "",
              "when an instrument's line goes (unplugged, a hub\n"
              "reset), keep the outputs open, wait for the same\n"
              "instrument to come back (the port as given, or the\n"
              "ttyUSB/ttyACM port with the same USB serial number),\n"
              "open it again with the same settings and go on.\n"
              "Nothing is written for the gap; the time column goes\n"
              "on by the host clock, the summary and the JSON list\n"
              "each gap, and a sigrok output goes on in a new file\n"
              "(NAME-2.sr, ...).\n"},
     .group = G::Recording,
     .set = [](Options &o, V) { o.reconnect = true; },
     .check = reconnectNeedsPort},

    {.spec = {"time", 0, "BASE",
              "the time column of {time outputs}: device\n"
              "(default: device time units, as the instrument\n"
              "counts them), utc (this machine's clock, ISO 8601\n"
              "UTC with microseconds: 2026-12-23T18:20:01.123456Z),\n"
              "epoch (the same in seconds since 1970, with\n"
              "microseconds) or seconds (since the recording's\n"
              "first sample, of any instrument). Host time comes\n"
              "from a fit of each instrument's clock (offset and\n"
              "drift) to the moments its data arrived, on the\n"
              "earliest arrivals, so several instruments and this\n"
              "machine's own logs line up; the JSON report gives\n"
              "each clock's drift and the fit's residual.\n"},
     .group = G::AfterOutputs,
     .usageText = "[--time device|utc|epoch|seconds]",
     .set = [](Options &o, V v) { o.outputSettings.time = timeBase(v); },
     .check = timeNeedsColumn},
    {.spec = {"json", 0, "FILE.json",
              "write the summary as JSON: one object per instrument\n"
              "and the totals (see the README for the fields); \"-\"\n"
              "writes it to standard output\n"},
     .group = G::AfterOutputs,
     .recording = true,
     .set = [](Options &o, V v) { o.json = v.file("a file name", true); }},
    {.spec = {"trigger-above", 0, "UA",
              "save nothing until the current first rises above UA\n"
              "(from at or below it); then save from there on\n"},
     .group = G::AfterOutputs,
     .usageText = "[--trigger-above UA | --trigger-below UA [--pre TIME]]",
     .recording = true,
     .set = [](Options &o, V v) { setTrigger(o, TriggerPlan::Edge::Above, v); }},
    {.spec = {"trigger-below", 0, "UA",
              "the same for the first fall below UA (from at or above)\n"},
     .group = G::AfterOutputs,
     .usage = U::Hidden,
     .recording = true,
     .excludes = "trigger-above",
     .why = ": give one",
     .set = [](Options &o, V v) { setTrigger(o, TriggerPlan::Edge::Below, v); }},
    {.spec = {"pre", 0, "TIME",
              "with a trigger: also save this much device time from\n"
              "just before it (default 0)\n"
              "With a trigger, --duration (device seconds) and\n"
              "--samples count from the trigger, and the summary's\n"
              "figures are those of what was saved.\n"},
     .group = G::AfterOutputs,
     .usage = U::Hidden,
     .set = [](Options &o, V v) { o.pre = v.duration(true); },
     .check = preNeedsTrigger},

    {.spec = {"quiet", 'q', "", "no status line and no summary; errors are still shown\n"},
     .group = G::Running,
     .set = [](Options &o, V) { o.quiet = true; }},
    {.spec = {"serve", 0, "[ADDR:]PORT",
              "serve the live figures over HTTP while recording: {endpoints} PORT alone "
              "listens on\n"
              "127.0.0.1 only; 0 takes a free port. The address\n"
              "served is printed on standard error. With another\n"
              "address (0.0.0.0: every interface) anyone who can\n"
              "reach it can watch; nothing served changes the\n"
              "instruments. On 127.0.0.1 only requests for this\n"
              "machine's names are answered (Host 127.0.0.1:PORT\n"
              "or localhost:PORT).\n"},
     .group = G::Running,
     .usageText = "[--serve [ADDR:]PORT [--web-config FILE]]",
     .recording = true,
     .excludes = "list version",
     .why = ": --serve goes with a recording",
     .set = [](Options &o, V v) { o.serve = parseServeAddress(v.text); }},
    {.spec = {"web-config", 0, "FILE",
              "TLS and basic authentication for --serve, in the\n"
              "format Prometheus exporters take: tls_server_config\n"
              "with cert_file and key_file, basic_auth_users with\n"
              "bcrypt hashes (htpasswd -nB USER)\n"},
     .group = G::Running,
     .usage = U::Hidden,
     .set = [](Options &o, V v) { o.webConfig = v.file("a file name", false); },
     .check = webConfigNeedsServe},
    {.spec = {"recover", 0, "FILE.sr",
              "build the sigrok session FILE.sr from FILE.sr.spool,\n"
              "which a run that did not finish (killed with SIGKILL,\n"
              "a power cut) left beside it; records nothing\n"},
     .group = G::Running,
     .usage = U::Line,
     .action = Action::Recover,
     .set = [](Options &o, V v) { o.recover = v.file("a sigrok session file name", false); }},
    {.spec = {"help", 'h', "", "this text\n"},
     .group = G::Running,
     .usage = U::Line,
     .action = Action::Help},
    {.spec = {"version", 'V', "",
              "tool and library versions and the instrument's firmware\n"
              "(the simulator's without --port)\n"},
     .group = G::Running,
     .usage = U::Line,
     .usageText = "--version [--port PATH]...",
     .action = Action::Version,
     .recording = true,
     .excludes = "list"},
};

}  // namespace

// The span points at a static array and stays valid for the whole run. It holds the rows only;
// commandOptions() gives the list with the outputs in it.
std::span<const OptionRow> optionTable() {
    return kOptions;
}

// The entries hold pointers into kOptions and into what outputKinds() gives, not copies, so both
// must outlive the list. An entry has either a row or an output, never both, which is how the help
// code tells them apart.
std::vector<CommandOption> commandOptions() {
    std::vector<CommandOption> all;
    bool outputsDone = false;
    for (const OptionRow &row : kOptions) {
        // Puts the outputs before the first row past the Recording group, so between --reconnect
        // and --time. This relies on the order of the HelpGroup values and on the rows being
        // sorted by group; without a row past Recording the outputs would be left out.
        if (!outputsDone && row.group > HelpGroup::Recording) {
            for (const OutputKind &k : outputKinds()) {
                all.push_back({&k.spec, nullptr, &k});
                // A setting follows its output at once and carries both pointers, so a reader of
                // the list can tell which output it belongs to and pass it over where only outputs
                // count.
                for (const OutputSetting &s : k.settings) all.push_back({&s.spec, nullptr, &k, &s});
            }
            outputsDone = true;
        }
        all.push_back({&row.spec, &row});
    }
    return all;
}

}  // namespace record

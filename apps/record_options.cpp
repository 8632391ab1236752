/*
 * Turns the command line into one checked Options value, or throws UsageError with a text that
 * names the option at fault. parseOptions first runs getopt_long over argv, where small parsers
 * check each value by itself, and then tests the combinations, since options may come in any
 * order. Next a .sr name given to -o moves to the sigrok output, and checkOutputNames expands the
 * file names per instrument to find clashes. The action is set last. Apart from getopt's globals
 * no state is shared, and no output file is opened here.
 */
#include "record_options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "record_sigrok.hpp"

namespace record {

// The ranges and defaults in this text are written by hand and repeat those in parseOptions and
// Options, such as 0 to 118 for --voltage or 1 for --every. A change to one has to be made in the
// other too. As a raw string the text ends at the first closing parenthesis followed by a double
// quote, so that pair cannot appear in it.
const std::string_view kHelpText =
    R"(quelta-record - record the current a board draws, through a quelta instrument

Usage:
  quelta-record [--port PATH]... [--duration SECONDS | --samples N] [-o FILE.csv]
                [--plot FILE.svg [--log]] [--raw FILE.csv] [--stats FILE.csv
                [--every SECONDS]] [--sigrok FILE.sr] [--json FILE.json]
                [--trigger-above UA | --trigger-below UA [--pre SECONDS]]
                [--supply VOLTS]
                [--type T] [--mode M] [--voltage V] [--power on|off]
                [--noise-restrain 0|1|2] [--discharge on|off] [--tick SECONDS]
                [--quiet] [--serve [ADDR:]PORT [--web-config FILE]]
  quelta-record --list
  quelta-record --version [--port PATH]...
  quelta-record --help

Records the (time, current) pairs of instruments on USB serial ports - or of
the built-in simulated instrument when no --port is given - until the duration or
the sample count is reached, or Ctrl-C (SIGINT) or SIGTERM arrives; then stops the
instruments, closes the files and prints a summary per instrument: firmware, start
time, samples, duration, min / mean / max current and the charge drawn. A second
Ctrl-C quits at once.

Instrument:
  --port PATH              the instrument's serial port, e.g. /dev/ttyUSB0 or a
                           /dev/serial/by-id/ name. Give it once per instrument to
                           record several at once, each with outputs of its own.
                           Without it a simulated instrument on a pseudo-terminal
                           is recorded: a sleeping microcontroller at about 3 uA
                           with 12 mA bursts.
  --list                   list the serial ports that could hold an instrument
  --type T                 measurement type, 0 (default) or 1; always sent, first
  --mode M                 measurement mode, 0 to 3 for type 0, 0 to 2 for type 1
  --voltage V              output voltage setting, 0 to 118, sent as it is
  --power on|off           switch the instrument's output power
  --noise-restrain 0|1|2   sample conditioning: 0 none (default), 1 low-current
                           smoothing, 2 smoothing and staged averaging
  --discharge on|off       discharge compensation after sudden drops (default on;
                           the library applies it for type 0)
  --tick SECONDS           length of one device time unit, for durations and the
                           charge (default 0.00001: 10 us, the simulator's unit;
                           give your instrument's)
  --supply VOLTS           the voltage the board runs at: the summary and the JSON
                           add the energy drawn and the mean power
  The type (0 unless given) and the two conditioning switches are always sent,
  the type first; the mode, voltage and power only when given. Every instrument
  gets the same settings.

Recording:
  --duration SECONDS       stop this many wall-clock seconds after the first sample
  --samples N              stop after N samples of the instrument (each covers one
                           or more device time units)
                           With neither, recording runs until Ctrl-C.
  -o, --output FILE.csv    write a "time,current_uA" row per device time unit
                           (time in device units, current in uA); "-" writes the
                           CSV to standard output; a name ending in .sr writes a
                           sigrok session instead (as --sigrok)
  --raw FILE.csv           write a "time,current_uA" row per instrument sample, at
                           its own time, without the rows interpolated between
  --stats FILE.csv         write a "start,end,mean_uA,min_uA,max_uA,charge_uC" row
                           per --every seconds of device time (start and end in
                           device units, the window [start, end))
  --every SECONDS          the window of --stats (default 1)
  --sigrok FILE.sr         write a sigrok session file for PulseView and
                           sigrok-cli: one analog channel "current_uA" at 1/tick
                           samples per second (the tick must give whole Hz)
  --plot FILE.svg          write a chart of current over time: the min-max range
                           and the mean of each of up to 1000 columns
  --log                    logarithmic current axis for --plot
  --json FILE.json         write the summary as JSON: one object per instrument
                           and the totals (see the README for the fields); "-"
                           writes it to standard output
  --trigger-above UA       save nothing until the current first rises above UA
                           (from at or below it); then save from there on
  --trigger-below UA       the same for the first fall below UA (from at or above)
  --pre SECONDS            with a trigger: also save this much device time from
                           just before it (default 0)
                           With a trigger, --duration (device seconds) and
                           --samples count from the trigger, and the summary's
                           figures are those of what was saved.
  In the names given to -o, --plot, --raw, --stats and --sigrok, {n} stands for
  the instrument's number (1, 2, ... in the order of the --port options) and
  {port} for its port's file name (ttyUSB0; "sim" for the simulated instrument).
  With several --port options every such name must hold one of them, e.g.
  -o trace-{port}.csv, and none may be "-".
  -q, --quiet              no status line and no summary; errors are still shown
  --serve [ADDR:]PORT      serve the live figures over HTTP while recording: GET
                           /metrics in the Prometheus text format, GET / a live
                           chart of each instrument. PORT alone listens on
                           127.0.0.1 only; 0 takes a free port. The address
                           served is printed on standard error. With another
                           address (0.0.0.0: every interface) anyone who can
                           reach it can watch; nothing served changes the
                           instruments. On 127.0.0.1 only requests for this
                           machine's names are answered (Host 127.0.0.1:PORT
                           or localhost:PORT).
  --web-config FILE        TLS and basic authentication for --serve, in the
                           format Prometheus exporters take: tls_server_config
                           with cert_file and key_file, basic_auth_users with
                           bcrypt hashes (htpasswd -nB USER)
  -h, --help               this text
  -V, --version            tool and library versions and the instrument's firmware
                           (the simulator's without --port)

Output:
  The summary goes to standard output, or to standard error when an output
  (-o -, --raw -, --stats -, --json -) takes standard output, which then carries
  nothing else; one output at most may take it. While standard error is a
  terminal a status line, cut to the terminal's width, shows the time elapsed
  and for each instrument the samples, the newest current and the mean; there is
  none when standard error is not a terminal. Each instrument's start is stamped
  with this machine's clock (UTC) when its start reply arrives.
  Min, mean and max are taken over the pairs, one per device time unit, so the
  mean is time-weighted; the charge is their sum times the tick. Where the time
  jumps by more than one unit (the instrument's clock jumped, or samples were
  lost) the summary reports the gaps. It also counts the samples lost (the
  recording fell a whole ring, 1,000,001 samples, behind) and the damaged stream
  bytes discarded; when either is above 0 a warning line says so (on standard
  error with --quiet). When the line goes away mid-run the recording stops at
  once, keeps what it took and exits with status 7; a full disk (6) and a reader
  of standard output that stops reading (8) end it the same way, with what was
  written kept and every other output finished. An instrument that fails ends
  its own recording; the others go on.

Exit status:
  0    recorded (also when stopped by Ctrl-C or SIGTERM after samples arrived)
  1    unexpected failure, e.g. the simulated instrument could not start
  2    bad usage or option value (a --serve address that cannot be listened on
       included); nothing was opened
  3    the port cannot be opened or used, e.g. another program has it open
  4    no identity reply from the instrument within 2 s
  5    no samples within 3 s of the start, or none for 3 s during the recording
  6    an output file cannot be written (a full disk included)
  7    the instrument's line went away (unplugged, hung up or failed); what was
       recorded up to then is kept and summarised
  8    the program reading the rows on standard output (-o -, --raw -,
       --stats -) stopped reading them
  130  interrupted before any sample arrived
  With several instruments the status is that of the one that failed first;
  0 when every one recorded to its end.

Examples:
  quelta-record --duration 3 -o trace.csv --plot trace.svg
  quelta-record --port /dev/ttyUSB0 --samples 100000 -o - | gzip > sleep.csv.gz
  quelta-record --port /dev/ttyACM0 --power on --plot boot.svg --log
  quelta-record --port /dev/ttyUSB0 --port /dev/ttyUSB1 --duration 60 \
                -o board-{port}.csv --json run.json --supply 3.3
  quelta-record --trigger-below 100 --samples 9000 --stats sleep.csv --every 0.1
  quelta-record --list
  quelta-record --serve 9471 --port /dev/ttyUSB0 -o sleep.csv
)";

namespace {

// Puts user text in quotes for the messages, so that an empty value shows as '' and stray spaces
// can be seen.
std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// Both bounds are inclusive. from_chars takes a minus sign but no plus sign or leading space, and
// it does not depend on the locale. Callers narrow the result with a cast, so hi has to fit the
// type they cast to.
long long parseWhole(std::string_view opt, std::string_view text, long long lo, long long hi) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end test refuses text with a tail: for "12x" from_chars succeeds with 12 but stops at
    // the x. A number too big for long long comes back as an error in ec, with v still 0, so ec
    // must be tested as well as the range.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        throw UsageError(std::string(opt) + ": expected a whole number from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + ", got " + quoted(text));
    return v;
}

// Reads a finite number above 0, in plain or exponent form, so "0.00001" and "1e-5" both work. The
// parameter what fills the message for values that are not seconds, as --supply does.
double parsePositive(std::string_view opt, std::string_view text,
                     std::string_view what = "a number of seconds") {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reads "inf" and "nan" without an error, hence the isfinite test. Zero and
    // negative numbers fail the last condition.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(v) || !(v > 0))
        throw UsageError(std::string(opt) + ": expected " + std::string(what) + " above 0, got " +
                         quoted(text));
    return v;
}

// ".csv" of "trace.csv", "" without an extension.
std::string extension(const std::string &name) {
    // A dot before the last slash belongs to a directory: "run.d/trace" has no extension, while
    // "run.d/trace.csv" gives ".csv". The result only shapes the example name in an error message.
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return name.substr(dot);
}

// Either placeholder is enough here. Whether the expanded names really differ is tested later in
// checkOutputNames, because two ports in different directories can share a file name.
bool hasPlaceholder(const std::string &name) {
    return name.find("{n}") != std::string::npos || name.find("{port}") != std::string::npos;
}

// The per-device outputs with the option that names each.
std::vector<std::pair<std::string, std::string>> deviceOutputs(const Options &o) {
    // Unused outputs are left out, so callers need no test for empty names. The JSON file is not
    // in the list because one file serves the whole run. The order of the lines decides which
    // option a message names first.
    std::vector<std::pair<std::string, std::string>> out;
    if (!o.csvPath.empty()) out.emplace_back("-o", o.csvPath);
    if (!o.plotPath.empty()) out.emplace_back("--plot", o.plotPath);
    if (!o.rawPath.empty()) out.emplace_back("--raw", o.rawPath);
    if (!o.statsPath.empty()) out.emplace_back("--stats", o.statsPath);
    if (!o.sigrokPath.empty()) out.emplace_back("--sigrok", o.sigrokPath);
    return out;
}

// With several devices every output name tells them apart, and no two files of
// the run are one.
void checkOutputNames(const Options &o) {
    // Works on the final options, so parseOptions has to move a .sr name from -o to sigrokPath
    // before the call. The checks go from standard output, to names without a placeholder, to
    // equal names after expansion.
    const std::vector<std::pair<std::string, std::string>> outputs = deviceOutputs(o);
    std::vector<std::string> stdoutUsers;
    for (const auto &[opt, name] : outputs)
        if (name == "-") stdoutUsers.push_back(opt);
    // JSON is added by hand since deviceOutputs leaves it out, yet it competes for the same
    // standard output.
    if (o.jsonPath == "-") stdoutUsers.push_back("--json");
    if (stdoutUsers.size() > 1)
        throw UsageError(stdoutUsers[0] + " - and " + stdoutUsers[1] +
                         " - both want standard output; write one of them to a file");
    // A single instrument may use a fixed name. With two or more, the same fixed name would send
    // every instrument to one file.
    if (o.ports.size() > 1) {
        // Runs before the placeholder test because "-" holds no placeholder either and would
        // otherwise get the less helpful message about names.
        for (const auto &[opt, name] : outputs)
            if (name == "-")
                throw UsageError(opt +
                                 " -: standard output carries one instrument's rows; with "
                                 "several --port give a file name with {n} or {port}, e.g. " +
                                 opt + " trace-{n}.csv");
        for (const auto &[opt, name] : outputs)
            if (!hasPlaceholder(name))
                throw UsageError(opt + " " + quoted(name) +
                                 ": with several --port the name needs " +
                                 "{n} or {port} so that each instrument gets a file of its own, " +
                                 "e.g. " + opt + " trace-{n}" + extension(name));
    }
    // Collects each file of the run after expansion, so that a clash between two options, two
    // instruments or an instrument and the JSON file is found by the same comparison.
    std::vector<std::pair<std::string, std::string>> files;  // option, expanded name
    // Without --port the simulated instrument counts as one device, so its names are expanded and
    // compared too, as number 1 with the port tag "sim".
    const std::size_t devices = std::max<std::size_t>(o.ports.size(), 1);
    for (std::size_t d = 0; d < devices; ++d) {
        const std::optional<std::string> port =
            o.ports.empty() ? std::nullopt : std::optional<std::string>(o.ports[d]);
        for (const auto &[opt, name] : outputs) {
            if (name == "-") continue;
            // Numbers start at 1 while the index starts at 0. With ports /dev/a/tty0 and
            // /dev/b/tty0, "x-{port}.csv" becomes "x-tty0.csv" twice and is refused below, while
            // "x-{n}.csv" gives "x-1.csv" and "x-2.csv".
            files.emplace_back(opt, expandName(name, static_cast<int>(d + 1), port));
        }
    }
    // The JSON name goes in as it was typed, since placeholders are not expanded in it.
    if (!o.jsonPath.empty() && o.jsonPath != "-") files.emplace_back("--json", o.jsonPath);
    // Compares each pair once, with j starting after i so that no entry meets itself. The names
    // are compared as text.
    for (std::size_t i = 0; i < files.size(); ++i)
        for (std::size_t j = i + 1; j < files.size(); ++j)
            // Devices such as /dev/null may take several outputs.
            if (files[i].second == files[j].second && !files[i].second.starts_with("/dev/"))
                throw UsageError(files[i].first + " and " + files[j].first +
                                 " name the same file " + quoted(files[i].second));
}

// Takes the two words in lower case only; anything else, "1" and "ON" included, is an error and
// not a silent off.
bool parseSwitch(std::string_view opt, std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    throw UsageError(std::string(opt) + ": expected on or off, got " + quoted(text));
}

// Codes for options without a short letter. They start at 256, above every character value, so
// they cannot collide with 'o', 'q', 'h' and 'V' or with the ':' and '?' that getopt returns for
// errors. The values themselves carry no meaning, but each needs a row in kLong and a case in
// parseOptions.
enum LongOnly : int {
    kPort = 256,
    kDuration,
    kSamples,
    kPlot,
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
    kRaw,
    kStats,
    kEvery,
    kSigrok,
    kTriggerAbove,
    kTriggerBelow,
    kPre,
    kServe,
    kWebConfig,
};

// Unlike parsePositive this lets zero and negative values through, because a trigger level such as
// -0.5 is valid. Infinity and NaN are refused, as no current could be compared with them in a
// useful way.
double parseNumber(std::string_view opt, std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        throw UsageError(std::string(opt) + ": expected a current in uA, got " + quoted(text));
    return v;
}

// dashAllowed tells whether "-" may stand for standard output. Where it is false, "-" is refused
// instead of becoming a file of that name. An empty name is refused in both cases, since an empty
// path in Options means that the output is off.
std::string fileName(std::string_view opt, std::string_view arg, bool dashAllowed) {
    if (arg.empty() || (!dashAllowed && arg == "-"))
        throw UsageError(std::string(opt) + ": expected a file name" +
                         (dashAllowed ? " or -" : "") + ", got " + quoted(arg));
    return std::string(arg);
}

}  // namespace

// Judges the text of the host without resolving it, so a name other than localhost gives false
// even if it leads back to this machine. The IPv6 form is compared without brackets, as
// parseServeAddress stores it.
bool ServeAddress::loopback() const {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t i = 0; i <= host.size(); ++parts) {
        // find gives npos for the last part, and min turns that into the end of the text, so all
        // parts are read in the same way.
        const std::size_t dot = std::min(host.find('.', i), host.size());
        int v = -1;
        const auto [end, ec] = std::from_chars(host.data() + i, host.data() + dot, v);
        // Each part must be digits up to the next dot and at most 255. A host name such as
        // "127.example" fails here, because from_chars finds no number in its second part.
        if (ec != std::errc() || end != host.data() + dot || v < 0 || v > 255) return false;
        i = dot + 1;
    }
    // Short forms such as "127.1" pass the loop with two parts and are turned down here.
    return parts == 4;
}

// Takes the port as an argument because the member may be 0, which asks the system to pick one;
// the caller passes the port in use. A colon in host marks an IPv6 address, so "::1" with 9464
// gives "[::1]:9464".
std::string ServeAddress::authority(int boundPort) const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
}

ServeAddress parseServeAddress(std::string_view text) {
    // Builds the exception but leaves the throw to the caller, so each failing branch below
    // visibly ends there.
    const auto bad = [&](const std::string &why) {
        return UsageError("--serve: " + why + ", got " + quoted(text) +
                          "; give PORT (e.g. 9464), ADDR:PORT or [IPV6]:PORT");
    };
    ServeAddress a;
    // Until a separator is found the whole text is the port, and a.host keeps its default of
    // 127.0.0.1. "9464" alone therefore listens on this machine only.
    std::string_view port = text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // Refuses a missing bracket, an empty address "[]", and a closing bracket that is not
        // followed by a colon. The size test comes before text[close + 1], which would otherwise
        // read past the end.
        if (close == std::string_view::npos || close == 1 || close + 1 >= text.size() ||
            text[close + 1] != ':')
            throw bad("expected [IPV6]:PORT");
        // The brackets are dropped here and put back by authority. For "[::1]:9464" close is 4, so
        // the host is "::1" and the port starts at index 6.
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0) throw bad("expected an address before ':'");
        a.host = std::string(text.substr(0, colon));
        // The split is at the last colon, so any colon left in the host means a bare IPv6 address.
        // "::1:80" could be an address alone or an address with a port, and is refused instead of
        // guessed at.
        if (a.host.find(':') != std::string::npos) throw bad("an IPv6 address goes in brackets");
        port = text.substr(colon + 1);
    }
    int v = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Also catches a separator with nothing behind it, as in "localhost:". Port 0 is allowed and
    // has the system choose a free one.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v < 0 || v > 65535)
        throw bad("expected a port from 0 to 65535");
    a.port = v;
    return a;
}

std::string portTag(const std::optional<std::string> &port) {
    if (!port) return "sim";
    std::string p = *port;
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    // Trailing slashes are gone by now, so the text behind the last slash is the file name:
    // "/dev/serial/by-id/usb-x" gives "usb-x". A port without a slash is returned whole.
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string expandName(const std::string &name, int number,
                       const std::optional<std::string> &port) {
    std::string out;
    // One pass from left to right. Replacements go straight to out and are not scanned again, so a
    // port whose name holds "{n}" keeps it as text. "b-{port}-{n}.csv" with number 2 and
    // /dev/ttyUSB1 becomes "b-ttyUSB1-2.csv".
    for (std::size_t i = 0; i < name.size();) {
        // compare shortens the range near the end of name, so a cut-off "{n" simply does not match
        // and is copied character by character.
        if (name.compare(i, 3, "{n}") == 0) {
            out += std::to_string(number);
            i += 3;
        } else if (name.compare(i, 6, "{port}") == 0) {
            out += portTag(port);
            i += 6;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// A repeated option overwrites its earlier value, except --port, which adds to the list. Any
// failure throws, so a caller gets either a complete result or none.
Options parseOptions(int argc, char **argv) {
    // With a null flag getopt_long returns the fourth field, which is how long and short spellings
    // reach the same case. The row of zeros ends the table and must stay last. getopt_long also
    // accepts unambiguous prefixes, so a new name can make a shortened one ambiguous.
    static const option kLong[] = {
        {"port", required_argument, nullptr, kPort},
        {"duration", required_argument, nullptr, kDuration},
        {"samples", required_argument, nullptr, kSamples},
        {"output", required_argument, nullptr, 'o'},
        {"plot", required_argument, nullptr, kPlot},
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
        {"raw", required_argument, nullptr, kRaw},
        {"stats", required_argument, nullptr, kStats},
        {"every", required_argument, nullptr, kEvery},
        {"sigrok", required_argument, nullptr, kSigrok},
        {"trigger-above", required_argument, nullptr, kTriggerAbove},
        {"trigger-below", required_argument, nullptr, kTriggerBelow},
        {"pre", required_argument, nullptr, kPre},
        {"serve", required_argument, nullptr, kServe},
        {"web-config", required_argument, nullptr, kWebConfig},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    bool list = false;
    bool help = false;
    bool version = false;
    // The default of --every is a valid value, so Options cannot show whether the user gave it.
    // These two flags keep that for the checks after the loop.
    bool everyGiven = false;
    bool preGiven = false;
    opterr = 0;  // the messages below replace getopt's own
    // glibc takes 0, not the usual 1, as the request to reset its hidden scan position too.
    optind = 0;  // full rescan, also when called more than once
    for (;;) {
        // The leading colon makes getopt return ':' for a missing value, which it would otherwise
        // report as '?' like an unknown option.
        const int c = getopt_long(argc, argv, ":o:qhV", kLong, nullptr);
        if (c == -1) break;
        // optarg is null for options without a value, and a string_view must not be built from
        // null. The view points into argv, so whatever goes into Options is copied to a string.
        const std::string_view arg = optarg != nullptr ? optarg : "";
        switch (c) {
            case kPort:
                if (arg.empty()) throw UsageError("--port: expected a device path, got ''");
                // The same port given twice would be recorded as two instruments. Paths are
                // compared as typed.
                for (const std::string &p : o.ports)
                    if (p == arg)
                        throw UsageError("--port " + quoted(arg) +
                                         " is given twice; give each instrument once");
                o.ports.emplace_back(arg);
                break;
            case kDuration:
                o.duration = parsePositive("--duration", arg);
                break;
            case kSamples:
                // The lower bound of 1 makes the cast to unsigned lossless.
                o.samples =
                    static_cast<uint64_t>(parseWhole("--samples", arg, 1, 1'000'000'000'000LL));
                break;
            case 'o':
                if (arg.empty()) throw UsageError("-o: expected a file name or -, got ''");
                o.csvPath = std::string(arg);
                break;
            case kPlot:
                if (arg.empty() || arg == "-")
                    throw UsageError("--plot: expected an SVG file name, got " + quoted(arg));
                o.plotPath = std::string(arg);
                break;
            case kLog:
                o.logAxis = true;
                break;
            case kType:
                o.type = static_cast<int>(parseWhole("--type", arg, 0, 1));
                break;
            case kMode:
                // 3 is the widest range of the two types. The tighter limit for type 1 waits until
                // after the loop, because --type may follow --mode.
                o.mode = static_cast<int>(parseWhole("--mode", arg, 0, 3));
                break;
            case kVoltage:
                o.voltage = static_cast<int>(parseWhole("--voltage", arg, 0, 118));
                break;
            case kPower:
                o.power = parseSwitch("--power", arg);
                break;
            case kNoise:
                o.noiseRestrain = static_cast<int>(parseWhole("--noise-restrain", arg, 0, 2));
                break;
            case kDischarge:
                o.discharge = parseSwitch("--discharge", arg);
                break;
            case kTick:
                o.tick = parsePositive("--tick", arg);
                break;
            case kJson:
                if (arg.empty()) throw UsageError("--json: expected a file name or -, got ''");
                o.jsonPath = std::string(arg);
                break;
            case kRaw:
                o.rawPath = fileName("--raw", arg, true);
                break;
            case kStats:
                o.statsPath = fileName("--stats", arg, true);
                break;
            case kEvery:
                o.every = parsePositive("--every", arg);
                everyGiven = true;
                break;
            case kSigrok:
                o.sigrokPath = fileName("--sigrok", arg, false);
                break;
            case kTriggerAbove:
            case kTriggerBelow: {
                const Options::Edge edge =
                    c == kTriggerAbove ? Options::Edge::Above : Options::Edge::Below;
                // Repeating the same edge is allowed and the last level counts; it is the mix of
                // both that is refused, since Options holds one edge and one level.
                if (o.triggerEdge && *o.triggerEdge != edge)
                    throw UsageError(
                        "--trigger-above and --trigger-below cannot be combined: give one");
                o.triggerEdge = edge;
                o.triggerLevel =
                    parseNumber(c == kTriggerAbove ? "--trigger-above" : "--trigger-below", arg);
                break;
            }
            case kPre:
                // parsePositive refuses zero, but no lead-in is a valid wish and the default, so
                // "0" is picked out first.
                o.pre = arg == "0" ? 0.0 : parsePositive("--pre", arg);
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
                o.webConfig = fileName("--web-config", arg, false);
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
                // A value can only be missing at the end of argv, and optind has already moved
                // past the option, so the entry before it is the option as typed.
                throw UsageError(std::string(argv[optind - 1]) + ": missing value");
            default:
                throw UsageError("unknown option " +
                                 quoted(optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                    : std::string(argv[optind - 1])));
        }
    }
    // GNU getopt_long moves arguments that are not options to the end of argv, so optind now
    // points at the first of them. This tool takes none.
    if (optind < argc) throw UsageError("unexpected argument " + quoted(argv[optind]));
    // Help wins over the conflicts tested below and skips them. A bad value or a stray argument
    // has thrown before this point, even with --help given.
    if (help) {
        o.action = Action::Help;
        return o;
    }
    // The two bools add up as integers, so the sum is 2 when both are set. The next check relies
    // on this one: with at most one set, its message names the right option.
    if (list + version > 1) throw UsageError("--list and --version cannot be combined");
    if (o.serve && (list || version))
        throw UsageError(std::string(list ? "--list" : "--version") +
                         " and --serve cannot be combined: --serve goes with a recording");
    if (!o.webConfig.empty() && !o.serve)
        throw UsageError("--web-config applies to --serve: add --serve [ADDR:]PORT");
    if (o.duration && o.samples) throw UsageError("--duration and --samples cannot be combined");
    // An empty optional is neither equal to 1 nor greater than 2, so the check passes unless both
    // options were given. It follows that *o.mode in the message holds a value.
    if (o.type == 1 && o.mode > 2)
        throw UsageError("--mode: type 1 takes a mode from 0 to 2, got " + std::to_string(*o.mode));
    if (o.logAxis && o.plotPath.empty())
        throw UsageError("--log applies to --plot: add --plot FILE.svg");
    if (everyGiven && o.statsPath.empty())
        throw UsageError("--every applies to --stats: add --stats FILE.csv");
    if (preGiven && !o.triggerEdge)
        throw UsageError("--pre applies to a trigger: add --trigger-above or --trigger-below");
    // -o FILE.sr is a sigrok session.
    if (o.csvPath.size() > 3 && o.csvPath.ends_with(".sr")) {
        if (!o.sigrokPath.empty())
            throw UsageError("-o " + quoted(o.csvPath) + " and --sigrok " + quoted(o.sigrokPath) +
                             " both ask for a sigrok session; give one");
        // Emptying csvPath as the name moves keeps the same file from being written as CSV too.
        // Later messages about this name therefore speak of --sigrok.
        o.sigrokPath = std::exchange(o.csvPath, "");
    }
    if (!o.sigrokPath.empty()) {
        try {
            // Called for its exception alone; the rate is dropped. The default tick of 0.00001 s
            // means 100000 Hz, while 0.3 s has no whole rate. Testing it now reports the problem
            // before a recording starts.
            SigrokSink::sampleRate(o.tick);
        } catch (const std::invalid_argument &e) {
            throw UsageError(std::string("--sigrok: ") + e.what() +
                             "; give --tick a value whose inverse is a whole number of Hz");
        }
    }
    // Also runs for --list and --version, so clashing output names are an error there as well.
    checkOutputNames(o);
    if (list) o.action = Action::List;
    if (version) o.action = Action::Version;
    return o;
}

}  // namespace record

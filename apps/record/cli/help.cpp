/*
 * Builds the help text as one string from fixed passages and the lists of options and outputs.
 * helpText() fetches commandOptions() once and hands it to usageLines() for the synopsis and to
 * optionLines() for each block of options, while namesNote() and stdoutUsers() write prose around
 * the option names they take from outputKinds(). The order of the appends in helpText() is the
 * order on the screen, and the passages carry their own blank lines, so moving one also moves the
 * spacing.
 */
#include <string>
#include <vector>

#include "endpoints.hpp"
#include "exit_status.hpp"
#include "option_table.hpp"
#include "options.hpp"
#include "registry.hpp"

namespace record {

namespace {

// Bounds only what wrap() lays out; the fixed passages below are broken by hand and must be kept
// within it by hand.
constexpr std::size_t kWidth = 80;
// As the lead of wrap() it also sets the indent of the lines that follow in the synopsis: 16
// columns.
constexpr std::string_view kCommand = "  quelta-record ";

constexpr std::string_view kTitle =
    R"(quelta-record - record the current a board draws, through a quelta instrument

Usage:
)";

// The newline it opens with makes the blank line after the synopsis, whose last line usageLines()
// has already ended.
constexpr std::string_view kAbout = R"(
Records the (time, current) pairs of instruments on USB serial ports - or of
the built-in simulated instrument when no --port is given - until the duration or
the sample count is reached, or Ctrl-C (SIGINT) or SIGTERM arrives; then stops the
instruments, closes the files and prints a summary per instrument: firmware, start
time, samples, duration, min / mean / max current and the charge drawn. A second
Ctrl-C quits at once.

)";

constexpr std::string_view kInstrumentNote =
    R"(  The type (0 unless given) and the two conditioning switches are always sent,
  the type first; the mode, voltage and power only when given. Every instrument
  gets the same settings.
)";

constexpr std::string_view kTimeNote =
    R"(  A TIME is a number with a unit: 500ms, 2s, 10m, 1h or 1d; a bare number is
  seconds.
)";

// What --serve answers, in its line (the full list follows the options).
constexpr std::string_view kServed =
    "GET\n/metrics in the Prometheus text format, GET / a live\nchart of each instrument.";

// Ends in an opening parenthesis that kOutputRest closes; helpText() puts the list from
// stdoutUsers() between the two.
constexpr std::string_view kOutputLead = R"(
Output:
  The summary goes to standard output, or to standard error when an output
  ()";

constexpr std::string_view kOutputRest =
    R"() takes standard output, which then carries
  nothing else; one output at most may take it. While standard error is a
  terminal a status line, cut to the terminal's width, shows the time elapsed
  and for each instrument the samples, the newest current and the mean; there is
  none when standard error is not a terminal. Each instrument's start is stamped
  with this machine's clock (UTC) when its start reply arrives.
  Every output hands what it holds to the system at least once a second and
  starts it on its way to the disk, so a run killed with SIGKILL loses at most
  the last second or two, a power cut the last few seconds: the CSV outputs
  keep their rows (the last one may be cut short), and a sigrok
  session's values wait in FILE.sr.spool until its archive is built at the end;
  --recover builds it from them. A run refuses a FILE.sr whose spool holds values.
  Min, mean and max are taken over the pairs, one per device time unit, so the
  mean is time-weighted; the charge is their sum times the tick. Where the time
  jumps by more than one unit (the instrument's clock jumped, or samples were
  lost) the summary reports the gaps. It also counts the samples lost (the
  recording fell a whole ring, 1,000,001 samples, behind) and the damaged stream
  bytes discarded; when either is above 0 a warning line says so (on standard
  error with --quiet). When the line goes away mid-run the recording stops at
  once (unless --reconnect), keeps what it took and exits with status 7; a full
  disk (6) and a reader of standard output that stops reading (8) end it the
  same way, with what was written kept and every other output finished. An
  instrument that fails ends its own recording; the others go on.

)";

// After the exit statuses.
constexpr std::string_view kExitNote =
    R"(  With several instruments the status is that of the one that failed first;
  0 when every one recorded to its end.

)";

// In a raw string the backslash at a line's end is text to show, not a joining of lines.
constexpr std::string_view kExamples =
    R"(Examples:
  quelta-record --duration 3 -o trace.csv --plot trace.svg
  quelta-record --port /dev/ttyUSB0 --samples 100000 -o - | gzip > sleep.csv.gz
  quelta-record --port /dev/ttyACM0 --power on --plot boot.svg --log
  quelta-record --port /dev/ttyUSB0 --port /dev/ttyUSB1 --duration 60 \
                -o board-{port}.csv --json run.json --supply 3.3
  quelta-record --trigger-below 100 --samples 9000 --stats sleep.csv --every 0.1
  quelta-record --port /dev/ttyUSB0 --port /dev/ttyUSB1 --time utc \
                --raw board-{n}.csv --json run.json
  quelta-record --list
  quelta-record --port /dev/ttyUSB0 --split 1h -o night.csv --sigrok night.sr
  quelta-record --recover night.sr
  quelta-record --serve 9471 --port /dev/ttyUSB0 -o sleep.csv
  quelta-record --port /dev/serial/by-id/usb-... --reconnect -o soak.csv
)";

// The search goes on after the inserted text, so a replacement that holds from itself is not
// expanded again. from must not be empty: it would match at every position and the loop would not
// end.
void replace(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Words joined into lines of kWidth at most, the first after lead, the
// others indented as far.
std::string wrap(std::string_view lead, const std::vector<std::string> &words) {
    std::string text(lead);
    std::size_t column = lead.size();
    for (const std::string &w : words) {
        // The 1 is the space before the word: from column 59 a word of 20 ends at 80 and stays,
        // from column 60 it moves to the next line. The first test keeps a word too long for any
        // line from leaving an empty line before it.
        if (column > lead.size() && column + 1 + w.size() > kWidth) {
            text += "\n" + std::string(lead.size(), ' ');
            column = lead.size();
        }
        if (column > lead.size()) {
            text += ' ';
            ++column;
        }
        text += w;
        column += w.size();
    }
    return text + "\n";
}

// Each bracketed item goes to wrap() as one word, so a line never breaks inside it, even where it
// holds spaces.
std::string usageLines(const std::vector<CommandOption> &all) {
    std::vector<std::string> items;
    std::string ownLines;
    for (const CommandOption &c : all) {
        // An output's settings have entries of their own in the list; they are passed over here
        // because the output's item already shows them inside its brackets.
        if (c.output != nullptr && c.setting == nullptr) {
            std::string item = "[" + c.spec->withValue();
            for (const OutputSetting &s : c.output->settings)
                item += " [" + s.spec.withValue() + "]";
            items.push_back(item + "]");
        }
        // Output entries have no row and end here. A hidden option is left out because another
        // row's usageText can show it, as that of --duration shows --samples.
        if (c.row == nullptr || c.row->usage == Usage::Hidden) continue;
        const std::string text =
            c.row->usageText.empty() ? c.spec->longForm() : std::string(c.row->usageText);
        if (c.row->usage == Usage::Line)
            ownLines += std::string(kCommand) + text + "\n";
        else
            items.push_back(c.row->usageText.empty() ? "[" + text + "]" : text);
    }
    // The options with a line of their own are forms of the command used by themselves, so they
    // follow the wrapped synopsis.
    return wrap(kCommand, items) + ownLines;
}

// The help lines of the options of group; with outputs, those of the outputs.
std::string optionLines(const std::vector<CommandOption> &all, HelpGroup group, bool outputs) {
    std::string text;
    for (const CommandOption &c : all) {
        // With outputs set, group plays no part: each entry that has an output is shown, settings
        // included. Otherwise entries without a row, which are the outputs, are passed over.
        if (outputs ? c.output == nullptr : c.row == nullptr || c.row->group != group) continue;
        std::string help(c.spec->help);
        replace(help, "{time outputs}", optionsOf(&OutputKind::timeColumn));
        replace(help, "{endpoints}", kServed);
        // The placeholders are filled in a copy of the entry, so the shared table keeps its text
        // as written.
        OptionText shown = *c.spec;
        shown.help = help;
        text += shown.helpLines();
    }
    return text;
}

void addWords(std::vector<std::string> &words, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // For the last word find() gives npos, which min() turns into the text's length; at then
        // lies past the end and the loop stops. In "In the" the spaces are found at 2 and then at
        // 6, the length.
        const std::size_t space = std::min(text.find(' ', at), text.size());
        words.emplace_back(text.substr(at, space - at));
        at = space + 1;
    }
}

// How the outputs' names are expanded, naming every output.
std::string namesNote() {
    // Split into single words, so that wrap() can break the prose anywhere but inside the example,
    // which is pushed whole. The example uses the first output's option, so outputKinds() must not
    // be empty.
    std::vector<std::string> words;
    addWords(words, "In the names given to");
    addWords(words, optionsOf(&OutputKind::perDevice) + ",");
    addWords(words,
             "{n} stands for the instrument's number (1, 2, ... in the order of the --port "
             "options), {port} for its port's file name (ttyUSB0; \"sim\" for the simulated "
             "instrument) and {start} for the recording's start in UTC (20270104T031200Z), so "
             "that a restart never replaces an earlier run's files. With several --port options "
             "every such name must hold {n} or {port}, e.g.");
    // The example stays on one line.
    words.push_back(outputKinds().front().option() + " trace-{port}.csv,");
    addWords(words, "and none may be \"-\".");
    return wrap("  ", words);
}

// The outputs that may take standard output: "-o -, --raw -, --stats -, --json -".
std::string stdoutUsers() {
    // Each output adds its own comma, and --json, which is a row of the option table and not an
    // output kind, closes the list without one.
    std::string text;
    for (const OutputKind &k : outputKinds())
        if (k.stdoutAllowed) text += k.option() + " -, ";
    return text + "--json -";
}

}  // namespace

std::string helpText() {
    // One list serves all the blocks below, so the synopsis and the descriptions cannot differ in
    // their options.
    const std::vector<CommandOption> all = commandOptions();
    std::string text(kTitle);
    text += usageLines(all);
    text += kAbout;
    text += "Instrument:\n" + optionLines(all, HelpGroup::Instrument, false);
    text += kInstrumentNote;
    text += "\nRecording:\n" + optionLines(all, HelpGroup::Recording, false);
    text += kTimeNote;
    // The outputs stand under the Recording heading, after the note on TIME; the group passed here
    // is not looked at.
    text += optionLines(all, HelpGroup::Recording, true);
    text += optionLines(all, HelpGroup::AfterOutputs, false);
    text += namesNote();
    text += optionLines(all, HelpGroup::Running, false);
    text += std::string(kOutputLead) + stdoutUsers() + std::string(kOutputRest);
    text += "Served by --serve:\n" + endpointHelp();
    text += "\nExit status:\n" + exitStatusHelp();
    text += kExitNote;
    text += kExamples;
    return text;
}

}  // namespace record

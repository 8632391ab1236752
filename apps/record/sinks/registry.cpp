/*
 * Ties each output's option text and properties to a captureless lambda that builds its sink, in
 * one constant table that the lookups below search. Two rows also carry a check, which works on
 * the requested names and the run's settings rather than on a sink. The checks have to run before
 * any sink is made, because the one for CSV may move a name from one kind to another, and that
 * decides which factory gets it.
 */
#include "registry.hpp"

#include <stdexcept>

#include "csv.hpp"
#include "errors.hpp"
#include "parse.hpp"
#include "plot.hpp"
#include "raw.hpp"
#include "sigrok.hpp"
#include "stats.hpp"
#include "store.hpp"

namespace record {

namespace {

// The member pointer's type decides how the option is read: every is a double, so --every takes a
// TIME. The stats factory reads the same field through t.settings.
const OutputSetting kStatsSettings[] = {
    {{"every", 0, "TIME", "the window of --stats (default 1s)\n"}, &OutputSettings::every},
};

// A pointer to a bool member makes --log a switch, hence the empty value name.
const OutputSetting kPlotSettings[] = {
    {{"log", 0, "", "logarithmic current axis for --plot\n"}, &OutputSettings::logAxis},
};

// -o FILE.sr is a sigrok session.
void csvCheck(const OutputKind &self, OutputNames &names, const RunSettings &) {
    const auto csv = names.find(self.kind());
    // A name needs something before the ending: "run.sr" becomes a session, while a bare ".sr"
    // stays CSV. The comparison is case-sensitive, so "run.SR" stays CSV too.
    if (csv == names.end() || csv->second.size() <= 3 || !csv->second.ends_with(".sr")) return;
    // Dereferenced without a test, so the table must keep a row whose kind() is "sigrok".
    const OutputKind &sigrok = *findOutput("sigrok");
    // Both names would land under the one sigrok key, and the assignment below would silently
    // replace the name given to --sigrok.
    if (const auto other = names.find(sigrok.kind()); other != names.end())
        throw UsageError(self.option() + " " + inQuotes(csv->second) + " and " + sigrok.option() +
                         " " + inQuotes(other->second) +
                         " both ask for a sigrok session; give one");
    // Inserting into a std::map leaves its iterators valid, so csv can still be read here and
    // erased afterwards.
    names[std::string(sigrok.kind())] = csv->second;
    names.erase(csv);
}

// The sink's constructor never sees the run's tick; only begin() does, after the spool exists.
// Checking here reports a bad tick earlier. For example, 1e-5 s gives 100000 Hz and passes, while
// 3e-5 s gives 33333.33 Hz and is refused.
void sigrokCheck(const OutputKind &self, OutputNames &, const RunSettings &run) {
    try {
        // Called only for its exception; the rate itself is dropped.
        SigrokSink::sampleRate(run.tick);
    } catch (const std::invalid_argument &e) {
        throw UsageError(self.option() + ": " + e.what() +
                         "; give --tick a value whose inverse is a whole number of Hz");
    }
}

// The CSV outputs' endings.
constexpr std::string_view kCsv = ".csv .txt .dat";

const OutputKind kOutputs[] = {
    {.spec = {"output", 'o', "FILE.csv",
              "write a \"time,current_uA\" row per device time unit\n"
              "(time in device units or as --time says, current in\n"
              "uA); \"-\" writes the CSV to standard output; a name\n"
              "ending in .sr writes a sigrok session instead (as\n"
              "--sigrok)\n"},
     .reportName = "csv",
     .format = "CSV",
     .extensions = kCsv,
     .stdoutAllowed = true,
     .timeColumn = true,
     .allPairs = true,
     .check = csvCheck,
     .factory = [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<CsvSink>(t.name, t.fd, t.timeColumn(), std::move(option));
     }},
    {.spec = {"raw", 0, "FILE.csv",
              "write a \"time,current_uA\" row per instrument sample, at\n"
              "its own time, without the rows interpolated between\n"},
     .format = "CSV",
     .extensions = kCsv,
     .stdoutAllowed = true,
     .timeColumn = true,
     .factory = [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<RawCsvSink>(t.name, t.fd, t.timeColumn(), std::move(option));
     }},
    {.spec = {"stats", 0, "FILE.csv",
              "write a \"start,end,mean_uA,min_uA,max_uA,charge_uC\" row\n"
              "per --every seconds of device time (start and end in\n"
              "device units or as --time says, the window [start,\n"
              "end) of device time)\n"},
     .format = "CSV",
     .extensions = kCsv,
     .stdoutAllowed = true,
     .timeColumn = true,
     .settings = kStatsSettings,
     .factory = [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<StatsSink>(t.name, t.settings.every, t.fd, t.timeColumn(),
                                            std::move(option));
     }},
    {.spec = {"sigrok", 0, "FILE.sr",
              "write a sigrok session file for PulseView and\n"
              "sigrok-cli: one analog channel \"current_uA\" at 1/tick\n"
              "samples per second (the tick must give whole Hz)\n"},
     .format = "a sigrok session",
     .extensions = ".sr",
     .atOnce = false,
     .check = sigrokCheck,
     // Its messages name the file alone: "cannot write PATH: why".
     .factory = [](const OutputTarget &t, std::string) -> std::unique_ptr<Sink> {
         // The quit signal lets a second Ctrl-C cancel the archive build in finish(), which can
         // take long.
         return std::make_unique<SigrokSink>(t.name, SigrokOptions{}, t.quit);
     }},
    {.spec = {"plot", 0, "FILE.svg",
              "write a chart of current over time: the min-max range\n"
              "and the mean of each of up to 1000 columns\n"},
     .fileWord = "an SVG file name",
     .format = "SVG",
     .extensions = ".svg",
     .settings = kPlotSettings,
     .factory = [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<PlotSink>(t.name, t.settings.logAxis, std::move(option));
     }},
    {.spec = {"store", 0, "FILE.qrec",
              "keep every pair of the run, losslessly, in a recording\n"
              "store (SQLite, docs/recording-store.md) with the gaps,\n"
              "the clock fit and summaries for any zoom; one file for\n"
              "all instruments; --from makes every output again from it\n"},
     .fileWord = "a store file name",
     .format = "a recording store",
     .extensions = ".qrec",
     .perDevice = false,
     .factory = [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<StoreSink>(t, std::move(option));
     }},
};

}  // namespace

std::span<const OutputKind> outputKinds() {
    return kOutputs;
}

const OutputKind *findOutput(std::string_view kind) {
    // Iterates by reference, since the address returned must be that of the table's row. The match
    // is on kind(), so "csv" finds the first row and "output" finds nothing.
    for (const OutputKind &k : kOutputs)
        if (k.kind() == kind) return &k;
    return nullptr;
}

std::string optionsOf(bool OutputKind::*flag) {
    std::vector<std::string> names;
    for (const OutputKind &k : kOutputs)
        if (k.*flag) names.push_back(k.option());
    std::string text;
    // The test for the first name comes before the one for the last, so a single name gets no "
    // and ". With three names the separators are "", ", " and " and "; with none the text stays
    // empty.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

std::uint64_t recoverSession(const std::string &path) {
    return SigrokSink::recover(path);
}

}  // namespace record

#include "registry.hpp"

#include <stdexcept>

#include "csv.hpp"
#include "errors.hpp"
#include "parse.hpp"
#include "plot.hpp"
#include "raw.hpp"
#include "sigrok.hpp"
#include "stats.hpp"

namespace record {

namespace {

const OutputSetting kStatsSettings[] = {
    {{"every", 0, "TIME", "the window of --stats (default 1s)\n"}, &OutputSettings::every},
};

const OutputSetting kPlotSettings[] = {
    {{"log", 0, "", "logarithmic current axis for --plot\n"}, &OutputSettings::logAxis},
};

// -o FILE.sr is a sigrok session.
void csvCheck(const OutputKind &self, OutputNames &names, const RunSettings &) {
    const auto csv = names.find(self.kind());
    if (csv == names.end() || csv->second.size() <= 3 || !csv->second.ends_with(".sr")) return;
    const OutputKind &sigrok = *findOutput("sigrok");
    if (const auto other = names.find(sigrok.kind()); other != names.end())
        throw UsageError(self.option() + " " + inQuotes(csv->second) + " and " + sigrok.option() +
                         " " + inQuotes(other->second) +
                         " both ask for a sigrok session; give one");
    names[std::string(sigrok.kind())] = csv->second;
    names.erase(csv);
}

void sigrokCheck(const OutputKind &self, OutputNames &, const RunSettings &run) {
    try {
        SigrokSink::sampleRate(run.tick);
    } catch (const std::invalid_argument &e) {
        throw UsageError(self.option() + ": " + e.what() +
                         "; give --tick a value whose inverse is a whole number of Hz");
    }
}

const OutputKind kOutputs[] = {
    {{"output", 'o', "FILE.csv",
      "write a \"time,current_uA\" row per device time unit\n"
      "(time in device units or as --time says, current in\n"
      "uA); \"-\" writes the CSV to standard output; a name\n"
      "ending in .sr writes a sigrok session instead (as\n"
      "--sigrok)\n"},
     "csv",
     "a file name",
     "CSV",
     ".csv .txt .dat",
     true,
     true,
     true,
     true,
     true,
     {},
     csvCheck,
     [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<CsvSink>(t.name, t.fd, t.timeColumn(), std::move(option));
     }},
    {{"raw", 0, "FILE.csv",
      "write a \"time,current_uA\" row per instrument sample, at\n"
      "its own time, without the rows interpolated between\n"},
     "",
     "a file name",
     "CSV",
     ".csv .txt .dat",
     true,
     true,
     true,
     true,
     false,
     {},
     nullptr,
     [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<RawCsvSink>(t.name, t.fd, t.timeColumn(), std::move(option));
     }},
    {{"stats", 0, "FILE.csv",
      "write a \"start,end,mean_uA,min_uA,max_uA,charge_uC\" row\n"
      "per --every seconds of device time (start and end in\n"
      "device units or as --time says, the window [start,\n"
      "end) of device time)\n"},
     "",
     "a file name",
     "CSV",
     ".csv .txt .dat",
     true,
     true,
     true,
     true,
     false,
     kStatsSettings,
     nullptr,
     [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<StatsSink>(t.name, t.settings.every, t.fd, t.timeColumn(),
                                            std::move(option));
     }},
    {{"sigrok", 0, "FILE.sr",
      "write a sigrok session file for PulseView and\n"
      "sigrok-cli: one analog channel \"current_uA\" at 1/tick\n"
      "samples per second (the tick must give whole Hz)\n"},
     "",
     "a file name",
     "a sigrok session",
     ".sr",
     false,
     true,
     false,
     false,
     false,
     {},
     sigrokCheck,
     [](const OutputTarget &t, std::string) -> std::unique_ptr<Sink> {
         // Its errors name the file alone: an archive has no standard output
         // to fall back on.
         return std::make_unique<SigrokSink>(t.name);
     }},
    {{"plot", 0, "FILE.svg",
      "write a chart of current over time: the min-max range\n"
      "and the mean of each of up to 1000 columns\n"},
     "",
     "an SVG file name",
     "SVG",
     ".svg",
     false,
     true,
     true,
     false,
     false,
     kPlotSettings,
     nullptr,
     [](const OutputTarget &t, std::string option) -> std::unique_ptr<Sink> {
         return std::make_unique<PlotSink>(t.name, t.settings.logAxis, std::move(option));
     }},
};

}  // namespace

std::span<const OutputKind> outputKinds() {
    return kOutputs;
}

const OutputKind *findOutput(std::string_view kind) {
    for (const OutputKind &k : kOutputs)
        if (k.kind() == kind) return &k;
    return nullptr;
}

std::string optionsOf(bool OutputKind::*flag) {
    std::vector<std::string> names;
    for (const OutputKind &k : kOutputs)
        if (k.*flag) names.push_back(k.option());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

std::uint64_t recoverSession(const std::string &path) {
    return SigrokSink::recover(path);
}

}  // namespace record

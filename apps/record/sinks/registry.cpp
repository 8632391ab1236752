#include "registry.hpp"

#include "csv.hpp"
#include "plot.hpp"
#include "raw.hpp"
#include "sigrok.hpp"
#include "stats.hpp"

namespace record {

namespace {

const OutputKind kOutputs[] = {
    {"csv", "output", 'o', "a file name", "CSV", ".csv .txt .dat", true, true, true,
     "  -o, --output FILE.csv    write a \"time,current_uA\" row per device time unit\n"
     "                           (time in device units or as --time says, current in\n"
     "                           uA); \"-\" writes the CSV to standard output; a name\n"
     "                           ending in .sr writes a sigrok session instead (as\n"
     "                           --sigrok)\n",
     [](const OutputTarget &t) -> std::unique_ptr<Sink> {
         return std::make_unique<CsvSink>(t.name, t.fd, t.timeColumn());
     }},
    {"raw", "raw", 0, "a file name", "CSV", ".csv .txt .dat", true, true, true,
     "  --raw FILE.csv           write a \"time,current_uA\" row per instrument sample, at\n"
     "                           its own time, without the rows interpolated between\n",
     [](const OutputTarget &t) -> std::unique_ptr<Sink> {
         return std::make_unique<RawCsvSink>(t.name, t.fd, t.timeColumn());
     }},
    {"stats", "stats", 0, "a file name", "CSV", ".csv .txt .dat", true, true, true,
     "  --stats FILE.csv         write a \"start,end,mean_uA,min_uA,max_uA,charge_uC\" row\n"
     "                           per --every seconds of device time (start and end in\n"
     "                           device units or as --time says, the window [start,\n"
     "                           end) of device time)\n"
     "  --every TIME             the window of --stats (default 1s)\n",
     [](const OutputTarget &t) -> std::unique_ptr<Sink> {
         return std::make_unique<StatsSink>(t.name, t.settings.every, t.fd, t.timeColumn());
     }},
    {"sigrok", "sigrok", 0, "a file name", "a sigrok session", ".sr", false, true, false,
     "  --sigrok FILE.sr         write a sigrok session file for PulseView and\n"
     "                           sigrok-cli: one analog channel \"current_uA\" at 1/tick\n"
     "                           samples per second (the tick must give whole Hz)\n",
     [](const OutputTarget &t) -> std::unique_ptr<Sink> {
         return std::make_unique<SigrokSink>(t.name, SigrokOptions{}, t.quit);
     }},
    {"plot", "plot", 0, "an SVG file name", "SVG", ".svg", false, true, true,
     "  --plot FILE.svg          write a chart of current over time: the min-max range\n"
     "                           and the mean of each of up to 1000 columns\n"
     "  --log                    logarithmic current axis for --plot\n",
     [](const OutputTarget &t) -> std::unique_ptr<Sink> {
         return std::make_unique<PlotSink>(t.name, t.settings.logAxis);
     }},
};

}  // namespace

std::span<const OutputKind> outputKinds() {
    return kOutputs;
}

const OutputKind *findOutput(std::string_view kind) {
    for (const OutputKind &k : kOutputs)
        if (k.kind == kind) return &k;
    return nullptr;
}

}  // namespace record

// Every kind of output a device's run can write, one row each. A row owns its
// option and the options that set how it writes; the command line's parser,
// its checks, --help, the sessions' sinks, the summary and the JSON report all
// read this table: a new format is a sink of its own and a row here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "plan.hpp"
#include "sink.hpp"
#include "time_column.hpp"
#include "usage.hpp"

namespace record {

// What a factory gets: the file (expanded for the device), or "-" with the
// descriptor of standard output to take over.
struct OutputTarget {
    std::string name;
    int fd = -1;
    const OutputSettings &settings;
    const HostClock *clock = nullptr;  // the device's, for a time column of host time
    QuitSignal quit{};                 // the process's second signal, for a sink that heeds it
    const RunSettings *run = nullptr;  // the run's settings, for an output that keeps them
    std::uint64_t part = 0;            // with --split the part's number, from 1; else 0
    TimeColumn timeColumn() const { return {settings.time, clock}; }
};

// An option that sets how one output writes: --every of --stats. A switch
// sets a bool; an option with a value takes a TIME.
struct OutputSetting {
    OptionText spec;
    std::variant<bool OutputSettings::*, double OutputSettings::*> field;
};

// The outputs the command line asked for, by kind: the names as given.
using OutputNames = std::map<std::string, std::string, std::less<>>;

struct OutputKind {
    OptionText spec;  // its option: {"output", 'o', "FILE.csv", help lines}
    // Its name in the summary and the JSON report when not the option's.
    std::string_view reportName = {};
    std::string_view fileWord = "a file name";  // what the option takes, for its error
    std::string_view format;                    // what it writes, for messages: "CSV", "SVG"
    std::string_view extensions;  // the name endings that fit it, space-separated: ".csv .txt"
    bool stdoutAllowed = false;   // "-" writes to standard output
    bool perDevice = true;        // with several devices the name needs {n} or {port}: a file each
    bool atOnce = true;       // the file is created when the sink is made (else only at the end)
    bool timeColumn = false;  // it writes a time column, which --time sets
    bool allPairs = false;    // it writes every pair: the summary names its file beside them
    // The options that set how it writes, which apply to it alone.
    std::span<const OutputSetting> settings = {};
    // Once the command line is read, while this output is asked for: what it
    // cannot write (a tick without a whole sample rate), or a name that is
    // another output's (a .sr name given to -o). Throws UsageError; nullptr:
    // nothing to check.
    void (*check)(const OutputKind &self, OutputNames &names, const RunSettings &run) = nullptr;
    // Makes the sink; option names the option in its messages.
    std::unique_ptr<Sink> (*factory)(const OutputTarget &, std::string option) = nullptr;

    // "csv", "raw": as the summary, the JSON report and the plans name it.
    std::string_view kind() const { return reportName.empty() ? spec.name : reportName; }
    // "-o" or "--raw", as messages name the option.
    std::string option() const { return spec.flag(); }
    // Makes the sink, creating or checking its file. Throws OutputError.
    std::unique_ptr<Sink> make(const OutputTarget &target) const {
        return factory(target, option());
    }
};

// In the order the outputs are made and reported.
std::span<const OutputKind> outputKinds();
// The row of kind; nullptr when there is none.
const OutputKind *findOutput(std::string_view kind);
// The options of the rows with flag set, as a sentence: "-o, --raw and --stats".
std::string optionsOf(bool OutputKind::*flag);

// --recover: builds the sigrok session path from the spool a run that did not
// finish left beside it; returns the values it holds. Throws
// std::invalid_argument when there is nothing to build from, OutputError.
std::uint64_t recoverSession(const std::string &path);

}  // namespace record

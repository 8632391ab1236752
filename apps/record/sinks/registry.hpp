// Every kind of output a device's run can write, one row each. The command
// line's options, the checks of the names, --help, the sessions' sinks and
// the JSON report all read this table: a new format is a sink of its own and a
// row here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "plan.hpp"
#include "sink.hpp"
#include "time_column.hpp"

namespace record {

// What a factory gets: the file (expanded for the device), or "-" with the
// descriptor of standard output to take over.
struct OutputTarget {
    std::string name;
    int fd = -1;
    const OutputSettings &settings;
    const HostClock *clock = nullptr;  // the device's, for a time column of host time
    QuitSignal quit{};                 // the process's second signal, for a sink that heeds it
    TimeColumn timeColumn() const { return {settings.time, clock}; }
};

struct OutputKind {
    std::string_view kind;        // the name in the summary and the JSON report: "csv"
    std::string_view longName;    // the long option: "raw" for --raw
    char shortName;               // the short option, or 0
    std::string_view fileWord;    // what the option takes, for its error: "a file name"
    std::string_view format;      // what it writes, for messages: "CSV", "SVG"
    std::string_view extensions;  // the name endings that fit it, space-separated: ".csv .txt"
    bool stdoutAllowed;           // "-" writes to standard output
    bool perDevice;               // with several devices the name needs {n} or {port}: a file each
    bool atOnce;  // the file is created when the sink is made (else only at the end)
    // Its lines in --help, each ending in a newline, the option's own first.
    std::string_view help;
    // Makes the sink, creating or checking its file. Throws OutputError.
    std::unique_ptr<Sink> (*make)(const OutputTarget &);

    // "-o" or "--raw", as messages name the option.
    std::string option() const {
        return shortName != 0 ? std::string("-") + shortName : "--" + std::string(longName);
    }
};

// In the order the outputs are made and reported.
std::span<const OutputKind> outputKinds();
// The row of kind; nullptr when there is none.
const OutputKind *findOutput(std::string_view kind);

}  // namespace record

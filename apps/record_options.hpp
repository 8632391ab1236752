// Command line of quelta-record.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace record {

// Exit statuses, one per kind of outcome; --help lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,        // unexpected: the simulator could not start, out of memory, ...
    kExitUsage = 2,          // bad usage or option value; nothing was opened
    kExitPort = 3,           // the port cannot be opened or used
    kExitNoIdentity = 4,     // no identity reply within the timeout
    kExitNoSamples = 5,      // no samples after the start, or the stream stopped
    kExitOutput = 6,         // an output file cannot be written
    kExitLineGone = 7,       // the line went away: unplugged, hung up or failed
    kExitInterrupted = 130,  // SIGINT or SIGTERM before any sample arrived
};

enum class Action { Record, List, Help, Version };

struct Options {
    Action action = Action::Record;
    std::optional<std::string> port;  // none: the built-in simulated instrument
    std::optional<double> duration;   // wall-clock seconds from the first sample
    std::optional<uint64_t> samples;  // instrument samples to record
    std::string csvPath;              // "" none, "-" standard output
    std::string plotPath;             // "" none
    bool logAxis = false;
    std::optional<int> type;
    std::optional<int> mode;
    std::optional<int> voltage;
    std::optional<bool> power;
    int noiseRestrain = 0;  // the library's setting after Init
    bool discharge = true;  // the library's setting after Init
    double tick = 1e-5;     // seconds per device time unit: the simulator's 10 µs
    bool quiet = false;
};

// A command line that cannot be carried out; the text names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses argv with getopt_long; throws UsageError.
Options parseOptions(int argc, char **argv);

// The --help text.
extern const std::string_view kHelpText;

}  // namespace record

// Command line of quelta-record.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
    kExitReaderGone = 8,     // the program reading the CSV on standard output stopped reading
    kExitInterrupted = 130,  // SIGINT or SIGTERM before any sample arrived
};

enum class Action { Record, List, Help, Version };

// A command line that cannot be carried out; the text names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where --serve listens: an address (IPv4, a bracketed IPv6 one or a host
// name) and a port, 0 for one the system picks.
struct ServeAddress {
    std::string host = "127.0.0.1";
    int port = 0;
    // Whether only this machine can reach it: 127.0.0.0/8, ::1 or localhost.
    bool loopback() const;
    // host:port as a URL authority, IPv6 addresses in brackets.
    std::string authority(int boundPort) const;
};

// "[ADDR:]PORT" as --serve takes it; PORT alone is 127.0.0.1:PORT. Throws
// UsageError.
ServeAddress parseServeAddress(std::string_view text);

struct Options {
    Action action = Action::Record;
    std::vector<std::string> ports;   // in the order given; none: the built-in simulated instrument
    std::optional<double> duration;   // wall-clock seconds from the first sample
    std::optional<uint64_t> samples;  // instrument samples to record
    // Per-device outputs: names that may hold {n} and {port} (see expandName).
    std::string csvPath;     // "" none, "-" standard output
    std::string plotPath;    // "" none
    std::string rawPath;     // "" none: the samples' own pairs as CSV
    std::string statsPath;   // "" none: statistics rows per window of --every seconds
    std::string sigrokPath;  // "" none: a sigrok session (also -o FILE.sr)
    std::string jsonPath;    // "" none; one file for all devices
    double every = 1;        // seconds of device time per statistics row
    // --trigger-above / --trigger-below: outputs start at the first crossing of
    // this level (µA), with --pre seconds from before; the limits count from it.
    enum class Edge { Above, Below };
    std::optional<Edge> triggerEdge;
    double triggerLevel = 0;
    double pre = 0;
    std::optional<double> supply;  // --supply: volts the board is powered at
    bool logAxis = false;
    std::optional<int> type;
    std::optional<int> mode;
    std::optional<int> voltage;
    std::optional<bool> power;
    int noiseRestrain = 0;  // the library's setting after Init
    bool discharge = true;  // the library's setting after Init
    double tick = 1e-5;     // seconds per device time unit: the simulator's 10 µs
    bool quiet = false;
    std::optional<ServeAddress> serve;  // --serve: the live figures over HTTP
    std::string webConfig;              // --web-config: TLS and users for --serve; "" none
};

// Parses argv with getopt_long; throws UsageError.
Options parseOptions(int argc, char **argv);

// What {port} stands for: the basename of the port as given ("ttyUSB0" for
// /dev/ttyUSB0), "sim" for the built-in simulated instrument.
std::string portTag(const std::optional<std::string> &port);
// name with every {n} replaced by the device number (from 1) and every {port}
// by portTag(port).
std::string expandName(const std::string &name, int number, const std::optional<std::string> &port);

// The --help text.
extern const std::string_view kHelpText;

}  // namespace record

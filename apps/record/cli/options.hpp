// The command line of quelta-record, and the step from it to a run plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "errors.hpp"
#include "plan.hpp"
#include "registry.hpp"

namespace record {

enum class Action { Record, List, Help, Version, Recover };

// The command line read: the run's settings, which go into its plan as they
// are, and what the plan is made from.
struct Options : RunSettings {
    Action action = Action::Record;
    std::vector<std::string> ports;  // in the order given; none: the built-in simulated instrument
    // Per-device outputs by their registry kind: names that may hold {n} and
    // {port} (see expandName); "-" standard output.
    OutputNames outputs;
    double pre = 0;                        // --pre, which the trigger takes
    std::optional<ServeAddress> serve;     // --serve: the live figures over HTTP
    std::string webConfig;                 // --web-config: TLS and users for --serve; "" none
    std::string recover;                   // --recover: the sigrok session to build from its spool
    std::vector<std::string> instruments;  // --instrument of --from: numbers or ports; none: all
    // --from: the stores' instruments that are read (main fills it in once it
    // opened them): ids and the ports they were recorded from.
    std::vector<std::pair<int, std::string>> stored;

    // The name given for an output kind; "" when none.
    std::string output(std::string_view kind) const {
        const auto it = outputs.find(kind);
        return it == outputs.end() ? std::string() : it->second;
    }
};

// Parses argv with getopt_long; throws UsageError.
Options parseOptions(int argc, char **argv);

// What each device records where, with the names expanded and checked: with
// several devices every output name tells them apart, and no two files of the
// run are one. Throws UsageError.
RunPlan makePlan(const Options &o);

// What {port} stands for: the basename of the port as given ("ttyUSB0" for
// /dev/ttyUSB0), "sim" for the built-in simulated instrument.
std::string portTag(const std::optional<std::string> &port);
// name with every {n} replaced by the device number (from 1) and every {port}
// by portTag(port).
std::string expandName(const std::string &name, int number, const std::optional<std::string> &port);

// The --help text.
std::string helpText();

}  // namespace record

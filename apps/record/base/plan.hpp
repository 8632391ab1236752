// What a recording is to do, as data: the devices, what each records and
// where, and the settings. The command line is turned into one; the sessions,
// the outputs and the JSON report take their parts of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace record {

// What the instrument is sent before it starts.
struct DeviceSettings {
    std::optional<int> type;  // sent as 0 when not given
    std::optional<int> mode;
    std::optional<int> voltage;
    std::optional<bool> power;
    int noiseRestrain = 0;  // the library's setting after Init
    bool discharge = true;  // the library's setting after Init
};

// --trigger-above / --trigger-below: the outputs start at the first crossing
// of level (µA), with pre seconds of device time from before it.
struct TriggerPlan {
    enum class Edge { Above, Below };
    Edge edge = Edge::Above;
    double level = 0;
    double pre = 0;
};

// What the time column of the row outputs counts (--time).
enum class TimeBase {
    Device,   // device units, as the instrument counts them
    Utc,      // the host's wall clock, ISO 8601 UTC with microseconds
    Epoch,    // the same as seconds since 1970
    Seconds,  // host seconds since the recording's first sample
};

// Settings that some outputs read.
struct OutputSettings {
    double every = 1;  // seconds of device time per statistics row
    bool logAxis = false;
    TimeBase time = TimeBase::Device;
};

// --start and --end of --from: a duration from the recording's start, or a
// UTC time.
struct WindowEdge {
    std::optional<double> sinceStart;  // seconds
    int64_t utcNs = 0;                 // when not sinceStart: ns since 1970
};

// What the command line sets for the whole run: every device gets the same.
// The command line's options are these and what it holds besides (the
// ports, the outputs as given); the plan is these and the devices.
struct RunSettings {
    DeviceSettings settings;          // sent to the instrument
    std::optional<double> duration;   // wall-clock seconds from the first sample
    std::optional<uint64_t> samples;  // instrument samples
    std::optional<TriggerPlan> trigger;
    std::optional<double> supply;  // volts the board is powered at
    // --split: host seconds per part of every output; the names then hold
    // {part} (see sinks/parts.hpp).
    std::optional<double> split;
    double tick = 1e-5;  // seconds per device time unit: the simulator's 10 µs
    OutputSettings outputSettings;
    std::string json;  // "" none, "-" standard output; one file for all devices
    bool quiet = false;
    bool reconnect = false;  // a device whose line goes is waited for and opened again
    // --min-free: bytes the outputs leave free in their file systems; they
    // stop writing below it and go on when there is room again (0: only a
    // full disk stops them).
    std::uint64_t minFree = std::uint64_t{32} << 20;
    // --keep, --keep-size: the finished parts of the outputs (of this run and
    // of the earlier ones whose names differ only in {start}) are removed,
    // oldest first, once older than keep seconds or beyond keepSize bytes.
    std::optional<double> keep;
    std::optional<std::uint64_t> keepSize;
    // --from: the stores (the parts of one recording) read instead of
    // instruments, and the window of it.
    std::vector<std::string> from;
    std::optional<WindowEdge> start;
    std::optional<WindowEdge> end;
};

// One output of one device: the kind names its row of the output registry.
struct OutputPlan {
    std::string kind;
    std::string name;  // the file, expanded for the device; "-" standard output
};

struct DevicePlan {
    int number = 1;                   // from 1, in the order the ports were given
    std::optional<std::string> port;  // none: the built-in simulated instrument
    std::vector<OutputPlan> outputs;
    int stored = 0;  // --from: the instrument's id in the stores
};

struct RunPlan : RunSettings {
    std::vector<DevicePlan> devices;
    // What {start} stood for in the outputs' names ("" when none held it).
    std::string startStamp;
    // --split: the number of the run's first part, after the parts of an
    // earlier run found beside its names (firstPartAfter, "" none).
    std::uint64_t firstPart = 1;
    std::string firstPartAfter;
};

}  // namespace record

// quelta-record: records the current drawn by boards through quelta
// instruments (or the built-in simulated one). Reads the command line, makes
// it a plan, records every device of it and reports; apps/record/README.md
// tells the parts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device.hpp"
#include "options.hpp"
#include "parts.hpp"
#include "ports.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "run_all.hpp"
#include "service.hpp"
#include "signals.hpp"
#include "store_source.hpp"
#include "stored.hpp"
#include "unique_fd.hpp"

namespace {

using namespace record;

std::vector<std::optional<std::string>> portsOf(const RunPlan &plan) {
    std::vector<std::optional<std::string>> ports;
    for (const DevicePlan &d : plan.devices) ports.push_back(d.port);
    return ports;
}

// The descriptors a recording of the plan opens besides the server's, so that
// the server leaves them free whatever its clients do: each device's line and
// the library's own (six with the simulated instrument), each output (two
// while --split moves to the next part), the JSON report and a few to spare.
unsigned descriptorsNeeded(const RunPlan &plan) {
    unsigned n = 3 + (plan.json.empty() ? 0 : 1);
    for (const DevicePlan &d : plan.devices)
        n += 6 + (plan.reconnect ? 2 : 0) +
             static_cast<unsigned>(d.outputs.size()) * (plan.split ? 2 : 1);
    return n;
}

// --from: the instruments of the stores that --instrument chose (all by
// default), which the plan then records.
Options withStored(Options o) {
    if (o.from.empty()) return o;
    const std::vector<StoredDevice> devices = storedDevices(o.from);
    // A number is the instrument's; anything else its port, whole or its last name.
    const auto names = [](const std::string &i, const StoredDevice &d) {
        if (!i.empty() && i.find_first_not_of("0123456789") == std::string::npos)
            return i == std::to_string(d.id);
        return i == d.port || i == portTag(d.port);
    };
    const auto chosen = [&](const StoredDevice &d) {
        if (o.instruments.empty()) return true;
        for (const std::string &i : o.instruments)
            if (names(i, d)) return true;
        return false;
    };
    for (const std::string &i : o.instruments) {
        bool found = false;
        for (const StoredDevice &d : devices) found |= names(i, d);
        if (!found) {
            std::string held;
            for (const StoredDevice &d : devices) {
                if (!held.empty()) held += ", ";
                held += std::to_string(d.id);
                held += " (" + d.port + ")";
            }
            std::string message = "--instrument " + i + ": ";
            message += o.from.front();
            message += " holds no such instrument; it holds " + held;
            throw Failure{"usage", message};
        }
    }
    for (const StoredDevice &d : devices)
        if (chosen(d)) {
            o.stored.emplace_back(d.id, d.port);
            o.tick = d.tick;
        }
    return o;
}

int recordRun(const Options &given) {
    const Options o = withStored(given);
    const RunPlan plan = makePlan(o);
    installSignalHandlers();

    // With an output on standard output the rows take over the real one, and
    // descriptor 1 points at standard error, so that nothing else can reach
    // the stream.
    bool rowsToStdout = false;
    for (const OutputPlan &out : plan.devices.front().outputs) rowsToStdout |= out.name == "-";
    UniqueFd rowsFd;
    if (rowsToStdout) {
        std::fflush(stdout);
        rowsFd.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (rowsFd.get() < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            throw Failure{"output",
                          "cannot write standard output: " + std::string(std::strerror(errno))};
    }
    std::FILE *summaryOut = rowsToStdout || plan.json == "-" ? stderr : stdout;

    // The server is up before any file or port opens, so that an address it
    // cannot have stops the run first.
    // The run's own store is served as it grows: its file, or with --split
    // its parts as they are made.
    std::optional<PartNames> storeParts;
    std::optional<LiveService> live;
    std::vector<std::vector<Sink *>> watchers(plan.devices.size());
    if (o.serve) {
        try {
            const SignalBlock block;
            std::vector<std::string> stored = o.from;
            if (stored.empty())
                for (const OutputPlan &out : plan.devices.front().outputs) {
                    if (out.kind != "store") continue;
                    if (plan.split && hasPart(out.name))
                        storeParts.emplace(out.name);
                    else
                        stored.push_back(out.name);
                }
            // A store's database, its log and its index of shared memory, for
            // the few parts the page's requests keep open.
            const unsigned readers = storeParts ? StoredRecording::kOpenReaders
                                                : std::min(StoredRecording::kOpenReaders,
                                                           static_cast<unsigned>(stored.size()));
            live.emplace(*o.serve, portsOf(plan), o.webConfig,
                         descriptorsNeeded(plan) + 3 * readers, stored, o.from.empty(),
                         storeParts ? &*storeParts : nullptr);
        } catch (const ServeError &e) {
            throw Failure{"usage", e.what()};
        }
        for (std::size_t i = 0; i < watchers.size(); ++i) watchers[i] = live->watchers(i);
        std::fprintf(stderr, "quelta-record: serving %s\n", live->server().url().c_str());
        if (!o.serve->loopback() && !live->server().authenticates())
            std::fprintf(stderr,
                         "quelta-record: warning: %s is open beyond this machine: anyone who "
                         "can reach it can watch the recording\n",
                         o.serve->authority(live->server().port()).c_str());
    }

    initLibrary();
    std::optional<JsonFile> json;
    if (!plan.json.empty()) json.emplace(plan.json);

    StatusBoard board(!plan.quiet && ::isatty(STDERR_FILENO), plan.duration, plan.samples);
    std::optional<JsonProgress> progress;
    if (json)
        progress.emplace(*json, JsonContext{QUELTA_RECORD_VERSION, libraryVersion(), &plan, 0},
                         plan.devices.size());
    const std::vector<DeviceReport> reports =
        recordDevices(plan, watchers, rowsFd.release(), board, progress ? &*progress : nullptr,
                      storeParts ? &*storeParts : nullptr);
    board.clear();
    const int status = finishReports(plan, reports, QUELTA_RECORD_VERSION, libraryVersion(),
                                     summaryOut, json ? &*json : nullptr);
    // A stored recording is served on after its outputs are written, until
    // Ctrl-C or SIGTERM.
    if (live && !o.from.empty() && !interrupted()) {
        std::fprintf(stderr, "quelta-record: serving the stored recording until Ctrl-C\n");
        while (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only now, with every output finished, does the server stop: its clients
    // can hold up nothing of the recording's.
    if (live) live->stop();
    return status;
}

int listRun() {
    const std::vector<PortEntry> ports = listPorts();
    if (ports.empty()) {
        std::puts(
            "no serial ports found (looked for /dev/ttyUSB*, /dev/ttyACM* and "
            "/dev/serial/by-id); plug the instrument in, or run without --port to record "
            "the built-in simulated instrument");
        return kExitOk;
    }
    for (const PortEntry &p : ports) std::puts(describePort(p).c_str());
    return kExitOk;
}

// Builds the sigrok session a killed run left as a spool.
int recoverRun(const Options &o) {
    std::uint64_t values = 0;
    try {
        values = recoverSession(o.recover);
    } catch (const std::invalid_argument &e) {
        throw Failure{"usage", std::string("--recover: ") + e.what()};
    }
    std::string name = o.recover;
    if (name.ends_with(".spool")) name.resize(name.size() - 6);
    std::printf("quelta-record: %s built from its spool: %llu values\n", name.c_str(),
                static_cast<unsigned long long>(values));
    return kExitOk;
}

int versionRun(const Options &o) {
    std::printf("quelta-record %s\n", QUELTA_RECORD_VERSION);
    initLibrary();
    std::printf("library %s\n", libraryVersion().c_str());
    std::fflush(stdout);
    installSignalHandlers();
    std::vector<std::optional<std::string>> ports(o.ports.begin(), o.ports.end());
    if (ports.empty()) ports.emplace_back(std::nullopt);
    for (const auto &port : ports) {
        std::optional<Device> d;
        {
            const SignalBlock block;
            d.emplace(port);
        }
        std::printf("firmware %s (%s)\n", d->firmware().c_str(), d->label().c_str());
        std::fflush(stdout);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    try {
        o = parseOptions(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "quelta-record: %s (see quelta-record --help)\n", e.what());
        return kExitUsage;
    }
    try {
        switch (o.action) {
            case Action::Help: {
                const std::string help = helpText();
                std::fwrite(help.data(), 1, help.size(), stdout);
                return kExitOk;
            }
            case Action::List:
                return listRun();
            case Action::Version:
                return versionRun(o);
            case Action::Record:
                return recordRun(o);
            case Action::Recover:
                return recoverRun(o);
        }
    } catch (const Failure &f) {
        std::fprintf(stderr, "quelta-record: %s\n", f.message.c_str());
        return f.code;
    } catch (const OutputError &e) {
        std::fprintf(stderr, "quelta-record: %s\n", e.what());
        return kExitOutput;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quelta-record: %s\n", e.what());
        return kExitFailure;
    }
    return kExitFailure;
}

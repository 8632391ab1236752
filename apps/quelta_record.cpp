// quelta-record: records the current drawn by boards through quelta instruments
// (or the built-in simulated one) to CSV, SVG charts, JSON and a summary. Each
// instrument is recorded by a session of its own (record_session); this file
// reads the command line, makes each device's outputs, runs the sessions side
// by side and reports.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelta.h"
#include "record_csv.hpp"
#include "record_json.hpp"
#include "record_live.hpp"
#include "record_metrics.hpp"
#include "record_options.hpp"
#include "record_page.hpp"
#include "record_plot.hpp"
#include "record_ports.hpp"
#include "record_raw.hpp"
#include "record_serve.hpp"
#include "record_session.hpp"
#include "record_sigrok.hpp"
#include "record_stats.hpp"
#include "record_status.hpp"
#include "record_summary.hpp"
#include "record_units.hpp"

namespace {

using namespace record;
using namespace std::chrono_literals;

constexpr auto kStatusInterval = 250ms;

// --- Signals --------------------------------------------------------------

extern "C" void onSignal(int sig) {
    // The first signal asks for a clean stop; a second one quits at once.
    int none = 0;
    if (!stopSignal().compare_exchange_strong(none, sig)) _exit(kExitInterrupted);
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader of the CSV stream that goes away (… | head) makes the write fail
    // with EPIPE, which stops the recording cleanly, instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
}

// --- Outputs ------------------------------------------------------------------

// Whether an output of the rows takes standard output (the options allow one).
bool rowsOnStandardOutput(const Options &o) {
    return o.csvPath == "-" || o.rawPath == "-" || o.statsPath == "-";
}

// The outputs the options ask for, for one device. stdoutFd: standard output's
// descriptor for the output named "-" (one device only, which the options ensure).
OutputFactory outputFactory(const Options &o, int stdoutFd) {
    return [&o, stdoutFd](const RunInfo &info, CreatedFiles &created,
                          const RunFigures &figures) mutable {
        std::vector<Output> out;
        const std::optional<std::string> port =
            o.ports.empty() ? std::nullopt : std::optional<std::string>(o.ports[info.number - 1]);
        const auto name = [&](const std::string &pattern) {
            return expandName(pattern, info.number, port);
        };
        // A CSV-like output: a file, or standard output for "-".
        const auto rows = [&](const std::string &kind, const std::string &pattern, auto make) {
            if (pattern.empty()) return;
            if (pattern == "-") {
                auto sink = make("-", std::exchange(stdoutFd, -1));
                std::string shown = sink->name();
                out.push_back({kind, shown, std::move(sink)});
                return;
            }
            const std::string path = name(pattern);
            created.note(path);
            out.push_back({kind, path, make(path, -1)});
        };
        rows("csv", o.csvPath,
             [](const std::string &p, int fd) { return std::make_unique<CsvSink>(p, fd); });
        rows("raw", o.rawPath,
             [](const std::string &p, int fd) { return std::make_unique<RawCsvSink>(p, fd); });
        rows("stats", o.statsPath, [&o](const std::string &p, int fd) {
            return std::make_unique<StatsSink>(p, o.every, fd);
        });
        if (!o.sigrokPath.empty()) {
            // The archive appears only at the end, made beside the file.
            const std::string path = name(o.sigrokPath);
            out.push_back({"sigrok", path, std::make_unique<SigrokSink>(path)});
        }
        if (!o.plotPath.empty()) {
            const std::string path = name(o.plotPath);
            created.note(path);
            out.push_back({"plot", path, std::make_unique<PlotSink>(path, o.logAxis, figures)});
        }
        return out;
    };
}

// --- Reporting ------------------------------------------------------------------

// The status of the device that failed first; 0 when none did.
int exitStatus(const std::vector<DeviceReport> &reports) {
    const DeviceReport *first = nullptr;
    for (const DeviceReport &r : reports)
        if (r.status != 0 && (first == nullptr || r.failedAt < first->failedAt)) first = &r;
    return first != nullptr ? first->status : kExitOk;
}

int recordRun(const Options &o) {
    installSignalHandlers();

    // With -o - (or --raw -, --stats -) the rows take over the real standard
    // output and descriptor 1 points at standard error, so that nothing else can
    // reach the stream.
    UniqueFd csvFd;
    if (rowsOnStandardOutput(o)) {
        std::fflush(stdout);
        csvFd.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (csvFd.get() < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            throw Failure{kExitOutput,
                          "cannot write standard output: " + std::string(std::strerror(errno)),
                          "output"};
    }
    std::FILE *summaryOut = rowsOnStandardOutput(o) || o.jsonPath == "-" ? stderr : stdout;

    std::vector<std::optional<std::string>> ports;
    for (const std::string &p : o.ports) ports.emplace_back(p);
    if (ports.empty()) ports.emplace_back(std::nullopt);

    // With --serve, what each device shows of itself; the server is up before
    // any file or port opens, so that an address it cannot have stops the run
    // first.
    std::vector<std::unique_ptr<LiveDevice>> live;
    std::vector<std::unique_ptr<LiveTrace>> traces;
    std::optional<Server> server;
    if (o.serve) {
        for (const auto &p : ports) {
            live.push_back(std::make_unique<LiveDevice>(p.value_or("")));
            traces.push_back(std::make_unique<LiveTrace>());
        }
        const auto snapshots = [&live](bool newWindow) {
            std::vector<DeviceSnapshot> out;
            for (const auto &d : live) out.push_back(d->snapshot(newWindow));
            return out;
        };
        const SignalBlock block;
        try {
            const auto events = [snapshots, &traces](double window, int columns) {
                std::vector<LiveView> views;
                for (const auto &t : traces) views.push_back(t->view(window, columns));
                return renderLiveEvent(snapshots(false), views, window, columns);
            };
            server.emplace(
                *o.serve,
                Server::Pages{
                    [snapshots] { return renderMetrics(snapshots(true), processFigures()); },
                    [] { return std::string(kLivePage); },
                    [snapshots] { return renderIndex(snapshots(false)); }, events,
                    QUELTA_CHARTJS_PATH},
                o.webConfig);
        } catch (const ServeError &e) {
            throw Failure{kExitUsage, e.what(), "usage"};
        }
        std::fprintf(stderr, "quelta-record: serving %s\n", server->url().c_str());
        if (!o.serve->loopback() && !server->authenticates())
            std::fprintf(stderr,
                         "quelta-record: warning: %s is open beyond this machine: anyone who "
                         "can reach it can watch the recording\n",
                         o.serve->authority(server->port()).c_str());
    }

    Init();
    std::optional<JsonFile> json;
    if (!o.jsonPath.empty()) json.emplace(o.jsonPath);

    StatusBoard board(!o.quiet && ::isatty(STDERR_FILENO), o.duration, o.samples);
    const OutputFactory factory = outputFactory(o, csvFd.release());
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < ports.size(); ++i)
        sessions.push_back(std::make_unique<Session>(
            o, static_cast<int>(i + 1), ports[i], factory, board, board.add(),
            live.empty() ? nullptr : live[i].get(), traces.empty() ? nullptr : traces[i].get()));

    std::vector<DeviceReport> reports(sessions.size());
    std::mutex lock;
    std::condition_variable changed;
    std::size_t done = 0;
    std::vector<std::jthread> threads;
    {
        const SignalBlock block;
        for (std::size_t i = 0; i < sessions.size(); ++i)
            threads.emplace_back([&, i] {
                DeviceReport r = sessions[i]->run();
                const std::lock_guard<std::mutex> g(lock);
                reports[i] = std::move(r);
                ++done;
                changed.notify_all();
            });
    }
    {
        std::unique_lock<std::mutex> g(lock);
        while (done < sessions.size()) {
            g.unlock();
            board.refresh();
            g.lock();
            changed.wait_for(g, kStatusInterval, [&] { return done == sessions.size(); });
        }
    }
    threads.clear();
    board.clear();

    int status = exitStatus(reports);
    const auto note = [&](int code) {
        if (status == kExitOk) status = code;
    };
    SummaryContext context{o.supply, GetLibVersion(), ""};
    if (o.triggerEdge)
        context.trigger =
            std::string(*o.triggerEdge == Options::Edge::Above ? "above " : "below ") +
            formatCurrent(o.triggerLevel);
    const bool several = reports.size() > 1;
    std::string text;
    for (const DeviceReport &r : reports) {
        if (r.samples == 0) continue;
        if (!o.quiet) {
            text += (text.empty() ? "" : "\n") + summaryText(r, context, several);
        } else if (const std::string damage = damageText(r); !damage.empty()) {
            // Quiet drops the summary, not the news that the data has holes.
            std::fprintf(stderr, "quelta-record: warning: %s: %s\n", r.info.label.c_str(),
                         damage.c_str());
        }
    }
    if (several && !o.quiet) text += "\n" + totalsText(reports, context, status);
    if (!text.empty()) {
        std::fputs(text.c_str(), summaryOut);
        if (std::fflush(summaryOut) != 0) {
            std::fprintf(stderr, "quelta-record: cannot write the summary: %s\n",
                         std::strerror(errno));
            note(kExitOutput);
        }
    }
    if (json) {
        try {
            json->write(renderJson(reports, {QUELTA_RECORD_VERSION, GetLibVersion(), &o, status}));
        } catch (const OutputError &e) {
            std::fprintf(stderr, "quelta-record: %s\n", e.what());
            note(kExitOutput);
        }
    }
    // Only now, with every output finished, does the server stop: its clients
    // can hold up nothing of the recording's.
    server.reset();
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

int versionRun(const Options &o) {
    std::printf("quelta-record %s\n", QUELTA_RECORD_VERSION);
    Init();
    std::printf("library %s\n", GetLibVersion());
    std::fflush(stdout);
    installSignalHandlers();
    std::vector<std::optional<std::string>> ports(o.ports.begin(), o.ports.end());
    if (ports.empty()) ports.emplace_back(std::nullopt);
    for (const auto &port : ports) {
        std::optional<Connection> c;
        {
            const SignalBlock block;
            c.emplace(connect(port));
        }
        std::printf("firmware %s (%s)\n", c->firmware.c_str(), c->label.c_str());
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
            case Action::Help:
                std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
                return kExitOk;
            case Action::List:
                return listRun();
            case Action::Version:
                return versionRun(o);
            case Action::Record:
                return recordRun(o);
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

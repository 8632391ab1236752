// One device's recording, from the port to the finished files: opens the port
// (or starts the simulated instrument), waits for the identity reply, makes the
// outputs, sends the settings, starts the stream and stamps the start with the
// host's clock, waits in the library and drains it batch by batch into the
// sinks, stops, and finishes every output. Each device runs in a thread of its
// own; what ends one (an unplug, a full disk) leaves the others running.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelta_sim.hpp"
#include "record_live.hpp"
#include "record_metrics.hpp"
#include "record_options.hpp"
#include "record_sink.hpp"
#include "record_status.hpp"
#include "record_summary.hpp"

namespace record {

// Ends a device's run, or the program: the exit status, the one-line message
// and the reason word of the JSON summary.
struct Failure {
    int code;
    std::string message;
    std::string reason;
};

// The signal that asked the recording to stop (SIGINT, SIGTERM), 0 while none;
// set by the program's signal handler.
std::atomic<int> &stopSignal();

// Blocks SIGINT and SIGTERM while it lives, so that the threads started
// meanwhile (sessions, the library's readers, simulators) inherit the block and
// only the main thread sees the signals.
class SignalBlock {
  public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

  private:
    sigset_t old_;
};

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_;
};

// Files that a device's run created; removed again when the run ends without
// a single sample, so that a failed start leaves nothing behind.
class CreatedFiles {
  public:
    CreatedFiles() = default;
    ~CreatedFiles();
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;
    // Call before opening path for writing.
    void note(const std::string &path);
    bool keep = false;

  private:
    std::vector<std::string> paths_;
};

// An output of a device's run.
struct Output {
    std::string kind;  // as the summary and the JSON name it: "csv", "plot", ...
    std::string name;  // the file
    std::unique_ptr<Sink> sink;
};

// Makes the outputs of the device described by info (number, port), opening
// their files; notes every file it creates in `created` first. `figures` sees
// every batch before the outputs do. Throws OutputError.
using OutputFactory = std::function<std::vector<Output>(const RunInfo &info, CreatedFiles &created,
                                                        const RunFigures &figures)>;

// An open instrument with its firmware; the simulator behind it, when no port
// was given, outlives the device.
class Device;
struct Connection {
    Connection();
    ~Connection();
    Connection(Connection &&) noexcept;
    Connection &operator=(Connection &&) noexcept;
    std::unique_ptr<quelta_sim::Instrument> sim;
    std::unique_ptr<Device> device;
    std::string label;  // what messages name
    std::string path;   // what OpenPort got
    std::string firmware;
};

// Opens the port (or starts the simulator) and waits for the identity reply.
// Call Init first. Throws Failure.
Connection connect(const std::optional<std::string> &port);

class Session {
  public:
    // live: what --serve shows of the device, or nullptr; trace: its live
    // chart's stream, or nullptr.
    Session(const Options &o, int number, std::optional<std::string> port, OutputFactory outputs,
            StatusBoard &board, StatusSink &status, LiveDevice *live = nullptr,
            LiveTrace *trace = nullptr);
    // The whole run; never throws. A failure is said on standard error at once.
    DeviceReport run();

  private:
    const Options &o_;
    int number_;
    std::optional<std::string> port_;
    OutputFactory makeOutputs_;
    StatusBoard &board_;
    StatusSink &status_;
    LiveDevice *live_;
    LiveTrace *trace_;
};

}  // namespace record

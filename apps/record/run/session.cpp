#include "record_session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>

#include "quelta.h"
#include "record_stream.hpp"
#include "record_trigger.hpp"

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdentityTimeout = 2s;  // for the identity reply after the port opens
constexpr auto kStartTimeout = 3s;     // for the start reply and the first sample
constexpr auto kStallTimeout = 3s;     // without a new sample during the recording
constexpr auto kIdentityPoll = 1ms;    // the reply comes within milliseconds of the open
constexpr auto kStartPoll = 100us;     // the start reply's stamp is this close to it
// The recording sleeps in the library until this many samples wait (5.6 ms at
// the line rate) or the slice ends, which bounds how late it sees Ctrl-C and
// the duration.
constexpr int kWakeSamples = 64;
constexpr auto kWaitSlice = 10ms;
constexpr int kBatchesPerLook = 8;        // batches taken between looks at the clock
constexpr std::size_t kMaxPortPath = 15;  // longest path the library takes

// The library's command calls (OpenPort, the setters, StartSample) share one
// command frame, and OpenPort and ClosePort the slot table: one session at a
// time makes them.
std::mutex gCommands;

// Order of the devices' failures, for the exit status.
std::atomic<uint64_t> gFailures{0};

std::string errnoText(int err) {
    return std::strerror(err);
}

bool interrupted() {
    return stopSignal().load() != 0;
}

// The host's wall clock now, ISO 8601 UTC with microseconds.
std::string wallClockNow() {
    const auto now = std::chrono::system_clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us % 1'000'000));
    return buf.data();
}

// --- The port ---------------------------------------------------------------

std::string portInUse(const std::string &path) {
    return "the port is in use by another program; stop it (fuser -v " + path +
           " names it) and try again";
}

// Whether another open of the port has claimed it as the library does (an
// exclusive tty or a lock); asked only after OpenPort failed.
bool heldElsewhere(int fd) {
    if (fd < 0) return false;
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

// The path to hand to the library, checked: it exists, this user may open it,
// it is a terminal. The descriptor stays open until the library has opened the
// port too, so the line is not hung up in between.
struct CheckedPort {
    std::string path;   // what OpenPort gets
    std::string label;  // what messages name
    UniqueFd probe;
};

CheckedPort checkPort(const std::string &port) {
    CheckedPort c;
    c.path = port;
    c.label = port;
    // A link such as /dev/serial/by-id/usb-... leads to the device itself, whose
    // name is short enough for the library.
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(port.c_str(), resolved.data()) != nullptr && c.path != resolved.data()) {
        c.path = resolved.data();
        c.label = port + " (" + c.path + ")";
    }
    const int fd = ::open(c.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        std::string hint;
        switch (err) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
                hint = "check the cable and the name; quelta-record --list shows the ports";
                break;
            case EACCES:
            case EPERM:
                hint =
                    "add yourself to the dialout group (sudo usermod -aG dialout $USER, then "
                    "log in again)";
                break;
            case EBUSY:
                throw Failure{kExitPort, "cannot open " + c.label + ": " + portInUse(c.path),
                              "port"};
            case EISDIR:
                hint = "pass the device file, e.g. /dev/ttyUSB0";
                break;
            default:
                hint = "check the port; quelta-record --list shows the ports";
                break;
        }
        throw Failure{kExitPort, "cannot open " + c.label + ": " + errnoText(err) + "; " + hint,
                      "port"};
    }
    c.probe.reset(fd);
    if (!::isatty(fd))
        throw Failure{kExitPort,
                      c.label +
                          " is not a serial port (not a terminal); pass the "
                          "instrument's port, quelta-record --list shows them",
                      "port"};
    if (c.path.size() > kMaxPortPath)
        throw Failure{kExitPort,
                      "cannot open " + c.label +
                          ": the library takes port paths of at "
                          "most 15 characters; make a shorter link to it (ln -s " +
                          c.path + " /tmp/quelta0) and pass that",
                      "port"};
    return c;
}

// An output that could not be written: a reader of standard output that went
// away has a status of its own.
Failure outputFailure(const OutputError &e) {
    if (e.err == EPIPE) return Failure{kExitReaderGone, e.what(), "reader_gone"};
    return Failure{kExitOutput, e.what(), "output"};
}

QueltaStatus statusOf(int handle) {
    return deviceStatus(handle);
}

}  // namespace

std::atomic<int> &stopSignal() {
    static std::atomic<int> signal{0};
    static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
    return signal;
}

SignalBlock::SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() {
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

CreatedFiles::~CreatedFiles() {
    if (!keep)
        for (const auto &p : paths_) ::unlink(p.c_str());
}

void CreatedFiles::note(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) paths_.push_back(path);
}

// One open instrument; stops the sampling and closes the port when it goes.
class Device {
  public:
    // probeFd: the recorder's own descriptor of the port, if any, for telling
    // why the library could not open it.
    Device(const std::string &path, std::string label, int probeFd)
        : label_(std::move(label)), path_(path) {
        {
            const std::lock_guard<std::mutex> g(gCommands);
            handle_ = OpenPort(path.c_str());
        }
        if (handle_ >= 0) return;
        if (heldElsewhere(probeFd))
            throw Failure{kExitPort, "cannot open " + label_ + ": " + portInUse(path_), "port"};
        throw Failure{kExitPort,
                      "cannot open " + label_ +
                          ": the library could not set up the serial line; "
                          "check that it is the instrument's port",
                      "port"};
    }
    ~Device() { close(); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    int handle() const { return handle_; }
    const std::string &label() const { return label_; }

    uint8_t state() const {
        return std::atomic_ref<uint8_t>(QueltaDev[handle_].state).load(std::memory_order_acquire);
    }
    QueltaStatus status() const { return statusOf(handle_); }

    void start() {
        int result;
        {
            const std::lock_guard<std::mutex> g(gCommands);
            result = StartSample(handle_);
        }
        if (result != 0) refused("start command");
        started_ = true;
    }

    // A command whose frame could not be written: the line is gone, or it
    // stalled for a second.
    [[noreturn]] void refused(const std::string &what) const {
        const QueltaStatus s = status();
        if (s.lineGone != 0)
            throw Failure{kExitLineGone, lineGoneMessage(label_, s, 0), "line_gone"};
        throw Failure{kExitPort,
                      "cannot send the " + what + " to " + label_ +
                          ": the instrument does not take commands; unplug and "
                          "reconnect it",
                      "port"};
    }

    void close() {
        if (handle_ < 0) return;
        // The library counts closes in a plain global (the slot closed longest
        // ago is reused first): one session at a time closes, as it opens.
        const std::lock_guard<std::mutex> g(gCommands);
        // Nothing to stop on a line that is gone; the stop frame would only fail.
        if (started_ && status().lineGone == 0) StopSample(handle_);
        ClosePort(handle_);
        handle_ = -1;
    }

  private:
    std::string label_;
    std::string path_;
    int handle_ = -1;
    bool started_ = false;
};

Connection::Connection() = default;
Connection::~Connection() {
    device.reset();  // before the simulator behind it
}
Connection::Connection(Connection &&) noexcept = default;
Connection &Connection::operator=(Connection &&) noexcept = default;

Connection connect(const std::optional<std::string> &port) {
    Connection c;
    UniqueFd probe;
    if (port) {
        CheckedPort p = checkPort(*port);
        c.path = p.path;
        c.label = p.label;
        probe = std::move(p.probe);
    } else {
        quelta_sim::Options so;
        so.recordPackets = false;  // a long recording must not grow the simulator's memory
        try {
            c.sim = std::make_unique<quelta_sim::Instrument>(so);
        } catch (const std::exception &e) {
            throw Failure{kExitFailure,
                          std::string("cannot start the built-in simulated instrument: ") +
                              e.what() + "; record a real one with --port PATH",
                          "failure"};
        }
        c.path = c.sim->path();
        c.label = "simulated instrument on " + c.path;
    }
    c.device = std::make_unique<Device>(c.path, c.label, probe.get());
    const auto deadline = Clock::now() + kIdentityTimeout;
    while (c.device->state() == StateAwaitIdentity) {
        if (const QueltaStatus s = c.device->status(); s.lineGone != 0)
            throw Failure{kExitLineGone, lineGoneMessage(c.label, s, 0), "line_gone"};
        if (interrupted())
            throw Failure{kExitInterrupted,
                          c.label + ": interrupted while waiting for the identity reply",
                          "interrupted"};
        if (Clock::now() >= deadline)
            throw Failure{kExitNoIdentity,
                          c.label +
                              ": no identity reply within 2 s; check that the instrument is "
                              "connected and powered, that this is its port, and that no other "
                              "program uses it",
                          "no_identity"};
        std::this_thread::sleep_for(kIdentityPoll);
    }
    const char *fw = GetFwVersion(c.device->handle());
    c.firmware = fw != nullptr ? fw : "";
    return c;
}

namespace {

// Sends the type (0 unless given), then the other settings given on the command
// line, type before mode (the mode's limit depends on the type), then the two
// conditioning switches. The type command also loads the library's filter stages,
// which the instrument's start reply seeds with its initial current; without it
// the first sample of a run at device time 0 would read as 0 uA.
void configure(const Device &d, const Options &o) {
    const int h = d.handle();
    std::optional<std::string> refused;
    {
        const std::lock_guard<std::mutex> g(gCommands);
        const auto send = [&](int result, const char *what) {
            if (result != 0 && !refused) refused = what;
            return !refused;
        };
        if (send(SetType(h, o.type.value_or(0)), "type setting") &&
            (!o.mode || send(SetMode(h, *o.mode), "mode setting")) &&
            (!o.voltage || send(SetVoltage(h, *o.voltage), "voltage setting")) &&
            (!o.power || send(SetPower(h, *o.power ? 1 : 0), "power setting"))) {
            SetNoiseRestrain(o.noiseRestrain);
            SetDisChargeEnable(o.discharge ? 1 : 0);
        }
    }
    if (refused) d.refused(*refused);
}

// The consumer side of one device's run: takes the samples as fast as the
// instrument sends them (11,520 a second on a full 921,600-baud line), hands
// every batch to the sinks, and watches the limits, the line and the timeouts.
class Recording {
  public:
    // gate: the trigger in front of the outputs, which then keeps the limits.
    Recording(const Options &o, Device &dev, std::vector<Sink *> sinks, StatusSink &status,
              LiveDevice *live, const TriggerGate *gate)
        : o_(o),
          dev_(dev),
          stream_(dev.handle()),
          sinks_(std::move(sinks)),
          status_(status),
          live_(live),
          gate_(gate) {}

    // Starts the stream and waits for the start reply, whose arrival is stamped
    // with the host's clock. Throws Failure.
    std::string start() {
        dev_.start();
        startedAt_ = Clock::now();
        for (;;) {
            const uint8_t state = dev_.state();
            if (state == StateStreaming) return wallClockNow();
            if (const QueltaStatus s = dev_.status(); s.lineGone != 0)
                throw Failure{kExitLineGone, lineGoneMessage(dev_.label(), s, 0), "line_gone"};
            if (interrupted()) return "";
            if (Clock::now() - startedAt_ >= kStartTimeout)
                throw Failure{kExitNoSamples,
                              dev_.label() +
                                  ": no answer to the start command within 3 s; check the type "
                                  "and mode settings, or unplug and reconnect the instrument",
                              "no_start_reply"};
            std::this_thread::sleep_for(kStartPoll);
        }
    }

    // Runs until a limit is reached, a signal arrives, an output fails or the
    // stream fails; the failure, if any. Whatever ends it, the last sample
    // taken is taken whole.
    std::optional<Failure> run() {
        std::optional<Failure> failure = loop();
        for (Batch rest = stream_.rest(); rest.size() > 0; rest = stream_.rest()) {
            const std::optional<Failure> f = deliver(rest);
            if (!failure) failure = f;
        }
        return failure;
    }

    uint64_t samples() const { return samples_; }
    uint64_t lost() const { return lost_; }
    uint64_t discarded() const { return discarded_; }
    bool stoppedBySignal() const { return stoppedBySignal_; }
    // The sinks that failed; they get nothing more.
    const std::vector<Sink *> &failed() const { return failed_; }

  private:
    std::optional<Failure> loop() {
        lastNewAt_ = Clock::now();
        for (;;) {
            if (interrupted()) {
                stoppedBySignal_ = true;
                return std::nullopt;
            }
            bool more = false;
            if (std::optional<Failure> f = drain(more)) return f;
            const auto now = Clock::now();
            if (limitReached(now)) return std::nullopt;
            // What the line brought before it went is all taken first.
            const QueltaStatus &s = stream_.status();
            if (s.lineGone != 0 && !more && s.waiting == 0)
                return Failure{kExitLineGone, lineGoneMessage(dev_.label(), s, samples_),
                               "line_gone"};
            if (auto f = streamFailure(now)) return f;
            if (!more)
                stream_.wait(static_cast<int>(std::min<uint64_t>(kWakeSamples, left())),
                             kWaitSlice);
        }
    }

    // Takes what waits, up to kBatchesPerLook batches; more: more may wait.
    std::optional<Failure> drain(bool &more) {
        more = false;
        for (int i = 0; i < kBatchesPerLook; ++i) {
            if (left() == 0) return std::nullopt;
            const Batch batch = stream_.take(left());
            const QueltaStatus &s = stream_.status();
            samples_ = stream_.samples();
            lost_ = s.lost;
            discarded_ = s.bytesDiscarded;
            status_.counts(samples_, lost_, discarded_);
            if (live_ != nullptr) live_->counts(samples_, lost_, discarded_);
            if (batch.size() == 0) return std::nullopt;
            lastNewAt_ = Clock::now();
            if (!firstAt_) firstAt_ = lastNewAt_;
            if (std::optional<Failure> f = deliver(batch)) return f;
            if (gate_ != nullptr && gate_->done()) return std::nullopt;
            if (!stream_.full()) return std::nullopt;  // the batch took everything that waited
        }
        more = true;
        return std::nullopt;
    }

    // Hands the batch to every sink still working; the first that fails ends
    // the run, the others still get the batch.
    std::optional<Failure> deliver(const Batch &batch) {
        std::optional<Failure> failure;
        for (Sink *sink : sinks_) {
            if (std::find(failed_.begin(), failed_.end(), sink) != failed_.end()) continue;
            try {
                sink->write(batch);
            } catch (const OutputError &e) {
                // The trigger gate stays working after one of its outputs
                // failed, and names that one itself.
                if (sink != gate_) failed_.push_back(sink);
                if (!failure) failure = outputFailure(e);
            }
        }
        return failure;
    }

    // Samples the --samples limit still allows.
    uint64_t left() const {
        if (!o_.samples || gate_ != nullptr) return std::numeric_limits<uint64_t>::max();
        return samples_ < *o_.samples ? *o_.samples - samples_ : 0;
    }

    double elapsed(Clock::time_point now) const {
        return firstAt_ ? std::chrono::duration<double>(now - *firstAt_).count() : 0;
    }

    bool limitReached(Clock::time_point now) const {
        if (gate_ != nullptr) return gate_->done();
        return left() == 0 || (o_.duration && firstAt_ && elapsed(now) >= *o_.duration);
    }

    std::optional<Failure> streamFailure(Clock::time_point now) const {
        if (!firstAt_ && now - startedAt_ >= kStartTimeout)
            return Failure{kExitNoSamples,
                           dev_.label() +
                               ": started, but no samples arrived within 3 s; "
                               "unplug and reconnect the instrument",
                           "no_samples"};
        if (firstAt_ && now - lastNewAt_ >= kStallTimeout)
            return Failure{kExitNoSamples,
                           dev_.label() + ": no new samples for 3 s after " +
                               std::to_string(samples_) +
                               "; the instrument stopped sending or was unplugged",
                           "stalled"};
        return std::nullopt;
    }

    const Options &o_;
    Device &dev_;
    SampleStream stream_;
    std::vector<Sink *> sinks_;
    StatusSink &status_;
    LiveDevice *live_;
    const TriggerGate *gate_;
    std::vector<Sink *> failed_;
    uint64_t samples_ = 0;
    uint64_t lost_ = 0;
    uint64_t discarded_ = 0;
    Clock::time_point startedAt_;
    Clock::time_point lastNewAt_;
    std::optional<Clock::time_point> firstAt_;
    bool stoppedBySignal_ = false;
};

}  // namespace

Session::Session(const Options &o, int number, std::optional<std::string> port,
                 OutputFactory outputs, StatusBoard &board, StatusSink &status, LiveDevice *live,
                 LiveTrace *trace)
    : o_(o),
      number_(number),
      port_(std::move(port)),
      makeOutputs_(std::move(outputs)),
      board_(board),
      status_(status),
      live_(live),
      trace_(trace) {}

DeviceReport Session::run() {
    DeviceReport rep;
    rep.info.number = number_;
    rep.info.tick = o_.tick;
    rep.info.port = port_.value_or("");
    rep.info.label = port_.value_or("simulated instrument");
    RunFigures figures;
    std::optional<Failure> failure;
    // Declared in this order so that the outputs close before the files that
    // a run without samples created are removed, and the device stops first.
    CreatedFiles created;
    std::vector<Output> outputs;
    std::vector<Sink *> failed;
    Connection c;
    std::optional<TriggerGate> gate;
    std::optional<Recording> rec;
    try {
        c = connect(port_);
        rep.info.label = c.label;
        rep.info.port = c.path;
        rep.info.firmware = c.firmware;
        // Served under the name it was given, which a by-id link keeps across replugging.
        if (live_ != nullptr) live_->connected(port_.value_or(c.path), c.firmware);
        outputs = makeOutputs_(rep.info, created, figures);
        configure(*c.device, o_);
        // The status line and the server see the stream as it comes; the
        // figures and the outputs what the trigger, if any, lets through.
        std::vector<Sink *> saved{&figures};
        for (Output &out : outputs) saved.push_back(out.sink.get());
        std::vector<Sink *> sinks{&status_};
        if (live_ != nullptr) sinks.push_back(live_);
        if (trace_ != nullptr) sinks.push_back(trace_);
        if (o_.triggerEdge) {
            TriggerSettings t;
            t.edge = *o_.triggerEdge == Options::Edge::Above ? TriggerSettings::Edge::Above
                                                             : TriggerSettings::Edge::Below;
            t.level = o_.triggerLevel;
            t.preSeconds = o_.pre;
            t.samples = o_.samples;
            t.seconds = o_.duration;
            gate.emplace(t, saved);
            sinks.push_back(&*gate);
        } else {
            sinks.insert(sinks.end(), saved.begin(), saved.end());
        }
        rec.emplace(o_, *c.device, sinks, status_, live_, gate ? &*gate : nullptr);
        rep.info.startedAt = rec->start();
        rep.started = !rep.info.startedAt.empty();
        for (Sink *s : sinks) s->begin(rep.info);
        failure = rec->run();
    } catch (const Failure &f) {
        failure = f;
    } catch (const OutputError &e) {
        failure = outputFailure(e);
    } catch (const std::exception &e) {
        failure = Failure{kExitFailure, rep.info.label + ": " + e.what(), "failure"};
    }
    if (c.device) c.device->close();
    if (live_ != nullptr) live_->ended(failure.has_value());
    if (trace_ != nullptr) trace_->ended(failure ? failure->reason : "");
    if (rec) {
        rep.samples = rec->samples();
        rep.lost = rec->lost();
        rep.discarded = rec->discarded();
        failed = rec->failed();
        if (gate) failed.insert(failed.end(), gate->failed().begin(), gate->failed().end());
        if (rec->stoppedBySignal())
            rep.stoppedBy = stopSignal().load() == SIGTERM ? "SIGTERM" : "Ctrl-C";
    }

    // The first failure is the one reported; the files are finished regardless.
    if (rep.samples > 0) {
        created.keep = true;
        for (Output &out : outputs) {
            OutputNote note{out.kind, out.name, false};
            if (std::find(failed.begin(), failed.end(), out.sink.get()) == failed.end()) {
                try {
                    out.sink->finish();
                    note.written = true;
                } catch (const OutputError &e) {
                    if (!failure) failure = outputFailure(e);
                }
            }
            rep.outputs.push_back(note);
        }
    } else {
        if (!rep.stoppedBy.empty() && !failure)
            failure =
                Failure{kExitInterrupted,
                        rep.info.label + ": interrupted before any sample arrived", "interrupted"};
        for (Output &out : outputs) rep.outputs.push_back({out.kind, out.name, false});
    }
    rep.figures = figures;
    if (gate) {
        rep.triggered = gate->triggered();
        rep.triggerTime = gate->triggerTime();
    }
    if (failure) {
        rep.status = failure->code;
        rep.message = failure->message;
        rep.reason = failure->reason;
        rep.failedAt = ++gFailures;
        board_.say("quelta-record: " + failure->message);
        status_.ended(failure->reason);
    } else {
        rep.reason = !rep.stoppedBy.empty() ? "signal" : o_.samples ? "samples" : "duration";
        status_.ended(rep.reason);
    }
    return rep;
}

}  // namespace record

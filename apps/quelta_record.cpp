// quelta-record: records the current drawn by a board through a quelta
// instrument (or the built-in simulated one) to CSV, an SVG chart and a summary.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelta.h"
#include "quelta_sim.hpp"
#include "record_csv.hpp"
#include "record_options.hpp"
#include "record_plot.hpp"
#include "record_ports.hpp"
#include "record_stream.hpp"
#include "record_units.hpp"

namespace {

using namespace record;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdentityTimeout = 2s;     // for the identity reply after the port opens
constexpr auto kFirstSampleTimeout = 3s;  // for the first sample after the start
constexpr auto kStallTimeout = 3s;        // without a new sample during the recording
constexpr auto kStatusInterval = 250ms;
constexpr auto kIdentityPoll = 1ms;  // the reply comes within milliseconds of the open
// The recording sleeps in the library until this many samples wait (5.6 ms at
// the line rate) or the slice ends, which bounds how late it sees Ctrl-C, the
// duration and the clock of the status line.
constexpr int kWakeSamples = 64;
constexpr auto kWaitSlice = 10ms;
constexpr int kBatchesPerLook = 8;        // batches taken between looks at the clock
constexpr std::size_t kMaxPortPath = 15;  // longest path the library takes

// Ends the run: the exit status and the one-line message.
struct Failure {
    int code;
    std::string message;
};

// --- Signals --------------------------------------------------------------

volatile std::sig_atomic_t gSignal = 0;

extern "C" void onSignal(int sig) {
    // The first signal asks for a clean stop; a second one quits at once.
    if (gSignal != 0) _exit(kExitInterrupted);
    gSignal = sig;
}

bool interrupted() {
    return gSignal != 0;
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

// Blocks SIGINT and SIGTERM while it lives, so that the threads started
// meanwhile (the library's reader, the simulator's) inherit the block and only
// the recording thread sees the signals.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

  private:
    sigset_t old_;
};

// --- Small RAII helpers ---------------------------------------------------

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
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errnoText(int err) {
    return std::strerror(err);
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
                throw Failure{kExitPort, "cannot open " + c.label + ": " + portInUse(c.path)};
            case EISDIR:
                hint = "pass the device file, e.g. /dev/ttyUSB0";
                break;
            default:
                hint = "check the port; quelta-record --list shows the ports";
                break;
        }
        throw Failure{kExitPort, "cannot open " + c.label + ": " + errnoText(err) + "; " + hint};
    }
    c.probe.reset(fd);
    if (!::isatty(fd))
        throw Failure{kExitPort, c.label +
                                     " is not a serial port (not a terminal); pass the "
                                     "instrument's port, quelta-record --list shows them"};
    if (c.path.size() > kMaxPortPath)
        throw Failure{kExitPort, "cannot open " + c.label +
                                     ": the library takes port paths of at "
                                     "most 15 characters; make a shorter link to it (ln -s " +
                                     c.path + " /tmp/quelta0) and pass that"};
    return c;
}

// One open instrument; stops the sampling and closes the port when it goes.
class Device {
  public:
    // probeFd: the recorder's own descriptor of the port, if any, for telling
    // why the library could not open it.
    Device(const std::string &path, std::string label, int probeFd)
        : label_(std::move(label)), path_(path) {
        handle_ = OpenPort(path.c_str());
        if (handle_ >= 0) return;
        if (heldElsewhere(probeFd))
            throw Failure{kExitPort, "cannot open " + label_ + ": " + portInUse(path_)};
        throw Failure{kExitPort, "cannot open " + label_ +
                                     ": the library could not set up the serial line; "
                                     "check that it is the instrument's port"};
    }
    ~Device() { close(); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    int handle() const { return handle_; }
    const std::string &label() const { return label_; }

    uint8_t state() const {
        return std::atomic_ref<uint8_t>(QueltaDev[handle_].state).load(std::memory_order_acquire);
    }
    QueltaStatus status() const { return deviceStatus(handle_); }

    void start() {
        if (StartSample(handle_) != 0) refused("start command");
        started_ = true;
    }

    // A command whose frame could not be written: the line is gone, or it
    // stalled for a second.
    [[noreturn]] void refused(const std::string &what) const {
        const QueltaStatus s = status();
        if (s.lineGone != 0) throw Failure{kExitLineGone, lineGoneMessage(label_, s, 0)};
        throw Failure{kExitPort, "cannot send the " + what + " to " + label_ +
                                     ": the instrument does not take commands; unplug and "
                                     "reconnect it"};
    }

    void close() {
        if (handle_ < 0) return;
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

// The instrument, and the simulator behind it when no port was given. The
// simulator outlives the device (members go in reverse order).
struct Connection {
    std::unique_ptr<quelta_sim::Instrument> sim;
    std::unique_ptr<Device> device;
    std::string firmware;
};

// Opens the port (or starts the simulator) and waits for the identity reply,
// which brings the firmware version.
Connection connect(const Options &o) {
    Connection c;
    Init();
    {
        const SignalBlock block;
        std::string path;
        std::string label;
        UniqueFd probe;
        if (o.port) {
            CheckedPort p = checkPort(*o.port);
            path = p.path;
            label = p.label;
            probe = std::move(p.probe);
        } else {
            quelta_sim::Options so;
            so.recordPackets = false;  // a long recording must not grow the simulator's memory
            try {
                c.sim = std::make_unique<quelta_sim::Instrument>(so);
            } catch (const std::exception &e) {
                throw Failure{kExitFailure,
                              std::string("cannot start the built-in simulated instrument: ") +
                                  e.what() + "; record a real one with --port PATH"};
            }
            path = c.sim->path();
            label = "simulated instrument on " + path;
        }
        c.device = std::make_unique<Device>(path, label, probe.get());
    }
    const auto deadline = Clock::now() + kIdentityTimeout;
    while (c.device->state() == StateAwaitIdentity) {
        if (const QueltaStatus s = c.device->status(); s.lineGone != 0)
            throw Failure{kExitLineGone, lineGoneMessage(c.device->label(), s, 0)};
        if (interrupted())
            throw Failure{kExitInterrupted,
                          c.device->label() + ": interrupted while waiting for the identity reply"};
        if (Clock::now() >= deadline)
            throw Failure{kExitNoIdentity,
                          c.device->label() +
                              ": no identity reply within 2 s; check that the instrument is "
                              "connected and powered, that this is its port, and that no other "
                              "program uses it"};
        std::this_thread::sleep_for(kIdentityPoll);
    }
    const char *fw = GetFwVersion(c.device->handle());
    c.firmware = fw != nullptr ? fw : "";
    return c;
}

// Sends the type (0 unless given), then the other settings given on the command
// line, type before mode (the mode's limit depends on the type), then the two
// conditioning switches. The type command also loads the library's filter stages,
// which the instrument's start reply seeds with its initial current; without it
// the first sample of a run at device time 0 would read as 0 uA.
void configure(const Device &d, const Options &o) {
    const int h = d.handle();
    const auto send = [&](int result, const char *what) {
        if (result != 0) d.refused(what);
    };
    send(SetType(h, o.type.value_or(0)), "type setting");
    if (o.mode) send(SetMode(h, *o.mode), "mode setting");
    if (o.voltage) send(SetVoltage(h, *o.voltage), "voltage setting");
    if (o.power) send(SetPower(h, *o.power ? 1 : 0), "power setting");
    SetNoiseRestrain(o.noiseRestrain);
    SetDisChargeEnable(o.discharge ? 1 : 0);
}

// --- Output files -------------------------------------------------------------

// Files that this run created; they are removed again when the run ends
// without a single sample, so a failed start leaves nothing behind.
class CreatedFiles {
  public:
    CreatedFiles() = default;
    ~CreatedFiles() {
        if (!keep)
            for (const auto &p : paths_) ::unlink(p.c_str());
    }
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;

    // Call before opening path for writing.
    void note(const std::string &path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) paths_.push_back(path);
    }
    bool keep = false;

  private:
    std::vector<std::string> paths_;
};

// The CSV and SVG files, opened before the recording starts so that an
// unwritable name is reported before any sample is taken.
class Outputs {
  public:
    Outputs(const Options &o, int csvFd) {
        if (!o.csvPath.empty()) {
            if (o.csvPath == "-") {
                csv = std::make_unique<CsvWriter>("-", csvFd);
            } else {
                created.note(o.csvPath);
                csv = std::make_unique<CsvWriter>(o.csvPath);
            }
        }
        if (!o.plotPath.empty()) {
            created.note(o.plotPath);
            plot.reset(std::fopen(o.plotPath.c_str(), "w"));
            if (!plot)
                throw OutputError("cannot write " + o.plotPath + ": " + errnoText(errno) +
                                  "; choose another file with --plot");
            plotPath = o.plotPath;
        }
    }

    void writePlot(const Envelope &env, const PlotInfo &info) {
        if (!plot) return;
        const std::string svg = renderSvg(env, info);
        errno = 0;
        bool ok = std::fwrite(svg.data(), 1, svg.size(), plot.get()) == svg.size() &&
                  std::fflush(plot.get()) == 0;
        int err = ok ? 0 : errno;
        if (std::fclose(plot.release()) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok)
            throw OutputError("cannot write " + plotPath + ": " + errnoText(err != 0 ? err : EIO) +
                              (err == ENOSPC ? "; free some space or write elsewhere with --plot"
                                             : "; choose another file with --plot"));
    }

    CreatedFiles created;  // first member: it acts after the files are closed
    std::unique_ptr<CsvWriter> csv;
    FilePtr plot;
    std::string plotPath;
};

// --- Figures ------------------------------------------------------------------

struct Stats {
    uint64_t samples = 0;    // instrument samples handed out to the recording
    uint64_t lost = 0;       // samples overwritten in the library before they were taken
    uint64_t discarded = 0;  // damaged stream bytes the library dropped
    uint64_t pairs = 0;
    uint64_t gaps = 0;          // places where a pair's time is not the previous + 1
    uint64_t missingUnits = 0;  // device time units skipped at those places
    double first = 0;
    double last = 0;
    double sum = 0;  // µA over all pairs
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    void add(std::span<const double> pairs) {
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const double t = pairs[i];
            const double v = pairs[i + 1];
            if (this->pairs == 0) {
                first = t;
            } else if (t != last + 1) {
                ++gaps;
                if (t > last + 1) missingUnits += static_cast<uint64_t>(t - last - 1);
            }
            last = t;
            ++this->pairs;
            sum += v;
            min = std::min(min, v);
            max = std::max(max, v);
        }
    }
    // One pair per device time unit: the time-weighted mean is the plain mean.
    double mean() const { return pairs ? sum / static_cast<double>(pairs) : 0; }
    double spanUnits() const { return pairs ? last - first + 1 : 0; }
};

std::string count(uint64_t n) {
    return std::to_string(n);
}

// Seconds with one decimal, for the status line.
std::string tenths(double seconds) {
    std::array<char, 32> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed, 1);
    return std::string(buf.data(), r.ptr);
}

// What the recording misses, in one line; empty when it is complete.
std::string damageText(const Stats &s) {
    if (s.lost == 0 && s.discarded == 0) return "";
    return "the recording is incomplete: " + count(s.lost) + " samples lost, " +
           count(s.discarded) +
           " bytes discarded; the rows there are missing or interpolated (check the cable, any USB "
           "hub and the load of this machine)";
}

std::string currentLine(const Stats &s) {
    return "min " + formatCurrent(s.min) + "   mean " + formatCurrent(s.mean()) + "   max " +
           formatCurrent(s.max);
}

void printSummary(std::FILE *out, const Stats &s, const Options &o, const Connection &c,
                  const std::string &csvName, bool stoppedBySignal) {
    const double seconds = s.spanUnits() * o.tick;
    std::string text = "quelta-record summary\n";
    text += "  port       " + c.device->label() + "\n";
    text += "  firmware   " + (c.firmware.empty() ? std::string("(none reported)") : c.firmware) +
            " (library " + GetLibVersion() + ")\n";
    text += "  samples    " + count(s.samples) + " received\n";
    text += "  pairs      " + count(s.pairs) +
            (csvName.empty() ? " (not written: no -o)" : " written to " + csvName) + "\n";
    text += "  duration   " + count(static_cast<uint64_t>(s.spanUnits())) + " device time units, " +
            formatSeconds(seconds) + " at " + formatTick(o.tick) + " per unit\n";
    if (s.pairs > 0) {
        text += "  current    " + currentLine(s) + "\n";
        text += "  charge     " + formatCharge(s.sum * o.tick) + "\n";
    }
    if (s.gaps > 0)
        text += "  gaps       " + count(s.gaps) + " (" + count(s.missingUnits) +
                " device time units without pairs)\n";
    text += "  lost       " + count(s.lost) +
            " samples (overwritten in the library's ring before they were read)\n";
    text += "  discarded  " + count(s.discarded) + " bytes (damaged, dropped from the stream)\n";
    if (const std::string damage = damageText(s); !damage.empty())
        text += "  warning    " + damage + "\n";
    if (!o.plotPath.empty()) text += "  plot       " + o.plotPath + "\n";
    if (stoppedBySignal)
        text +=
            std::string("  stopped    by ") + (gSignal == SIGTERM ? "SIGTERM" : "Ctrl-C") + "\n";
    std::fputs(text.c_str(), out);
}

// A status line on standard error, rewritten in place while it is a terminal.
class StatusLine {
  public:
    explicit StatusLine(bool enabled) : enabled_(enabled) {}
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;

    void show(const std::string &text) {
        if (!enabled_) return;
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
    bool enabled() const { return enabled_; }

  private:
    bool enabled_;
    bool shown_ = false;
};

// --- The recording --------------------------------------------------------------

// The consumer side of one run: takes the samples as fast as the instrument
// sends them (11,520 a second on a full 921,600-baud line), feeds the files and
// the figures, and watches the limits, the line and the timeouts.
class Recording {
  public:
    Recording(const Options &o, Device &dev, Outputs &out)
        : o_(o),
          dev_(dev),
          out_(out),
          stream_(dev.handle()),
          status_(!o.quiet && ::isatty(STDERR_FILENO)) {}

    // Runs until a limit is reached, a signal arrives or the stream fails; the
    // failure, if any. Whatever ends it, the last sample taken is taken whole.
    // Throws OutputError.
    std::optional<Failure> run() {
        std::optional<Failure> failure = loop();
        status_.clear();
        for (auto rest = stream_.rest(); !rest.empty(); rest = stream_.rest()) record(rest);
        return failure;
    }

    const Stats &stats() const { return stats_; }
    const Envelope &envelope() const { return envelope_; }
    bool stoppedBySignal() const { return stoppedBySignal_; }

  private:
    std::optional<Failure> loop() {
        dev_.start();
        startedAt_ = Clock::now();
        lastNewAt_ = startedAt_;
        for (;;) {
            if (interrupted()) {
                stoppedBySignal_ = true;
                return std::nullopt;
            }
            const bool more = drain();
            const auto now = Clock::now();
            if (limitReached(now)) return std::nullopt;
            // What the line brought before it went is all taken first.
            const QueltaStatus &s = stream_.status();
            if (s.lineGone != 0 && !more && s.waiting == 0)
                return Failure{kExitLineGone, lineGoneMessage(dev_.label(), s, stats_.samples)};
            if (auto f = streamFailure(now)) return f;
            showStatus(now);
            if (!more)
                stream_.wait(static_cast<int>(std::min<uint64_t>(kWakeSamples, left())),
                             kWaitSlice);
        }
    }

    // Takes what waits, up to kBatchesPerLook batches; true when more may wait.
    bool drain() {
        for (int i = 0; i < kBatchesPerLook; ++i) {
            if (left() == 0) return false;
            const std::span<const double> pairs = stream_.take(left());
            const QueltaStatus &s = stream_.status();
            stats_.samples = stream_.samples();
            stats_.lost = s.lost;
            stats_.discarded = s.bytesDiscarded;
            if (pairs.empty()) return false;
            lastNewAt_ = Clock::now();
            if (!firstAt_) firstAt_ = lastNewAt_;
            record(pairs);
            if (!stream_.full()) return false;  // the batch took everything that waited
        }
        return true;
    }

    void record(std::span<const double> pairs) {
        stats_.add(pairs);
        if (out_.csv) out_.csv->write(pairs);
        if (out_.plot)
            for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
                envelope_.add(pairs[i], pairs[i + 1]);
    }

    // Samples the --samples limit still allows.
    uint64_t left() const {
        if (!o_.samples) return std::numeric_limits<uint64_t>::max();
        return stats_.samples < *o_.samples ? *o_.samples - stats_.samples : 0;
    }

    double elapsed(Clock::time_point now) const {
        return firstAt_ ? std::chrono::duration<double>(now - *firstAt_).count() : 0;
    }

    bool limitReached(Clock::time_point now) const {
        return left() == 0 || (o_.duration && firstAt_ && elapsed(now) >= *o_.duration);
    }

    std::optional<Failure> streamFailure(Clock::time_point now) const {
        if (!firstAt_ && now - startedAt_ >= kFirstSampleTimeout) {
            if (dev_.state() == StateStarting)
                return Failure{kExitNoSamples,
                               dev_.label() +
                                   ": no answer to the start command within 3 s; check the type "
                                   "and mode settings, or unplug and reconnect the instrument"};
            return Failure{kExitNoSamples, dev_.label() +
                                               ": started, but no samples arrived within 3 s; "
                                               "unplug and reconnect the instrument"};
        }
        if (firstAt_ && now - lastNewAt_ >= kStallTimeout)
            return Failure{kExitNoSamples, dev_.label() + ": no new samples for 3 s after " +
                                               count(stats_.samples) +
                                               "; the instrument stopped sending or was unplugged"};
        return std::nullopt;
    }

    void showStatus(Clock::time_point now) {
        if (!status_.enabled() || now < nextStatus_) return;
        nextStatus_ = now + kStatusInterval;
        std::string line = "recording  " + tenths(elapsed(now)) + " s";
        if (o_.duration) line += " of " + tenths(*o_.duration) + " s";
        line += "  " + count(stats_.samples);
        if (o_.samples) line += " of " + count(*o_.samples);
        line += " samples";
        const double nowUA = GetCurrentLast(dev_.handle());
        line += "  now " + (std::isnan(nowUA) ? std::string("-") : formatCurrent(nowUA));
        if (stats_.pairs > 0) line += "  mean " + formatCurrent(stats_.mean());
        if (stats_.lost > 0) line += "  lost " + count(stats_.lost);
        if (stats_.discarded > 0) line += "  discarded " + count(stats_.discarded) + " B";
        status_.show(line);
    }

    const Options &o_;
    Device &dev_;
    Outputs &out_;
    SampleStream stream_;
    StatusLine status_;
    Stats stats_;
    Envelope envelope_;
    Clock::time_point startedAt_;
    Clock::time_point lastNewAt_;
    Clock::time_point nextStatus_;
    std::optional<Clock::time_point> firstAt_;
    bool stoppedBySignal_ = false;
};

PlotInfo plotInfo(const Options &o, const Connection &c, const Stats &s) {
    PlotInfo info;
    info.title = "Current drawn: " + c.device->label() +
                 (c.firmware.empty() ? "" : ", firmware " + c.firmware);
    info.subtitle = count(s.pairs) + " pairs over " + formatSeconds(s.spanUnits() * o.tick) + " (" +
                    formatTick(o.tick) + " per unit)  \u00b7  min " + formatCurrent(s.min) +
                    "  \u00b7  mean " + formatCurrent(s.mean()) + "  \u00b7  max " +
                    formatCurrent(s.max) + "  \u00b7  charge " + formatCharge(s.sum * o.tick);
    info.tick = o.tick;
    info.logAxis = o.logAxis;
    return info;
}

int recordRun(const Options &o) {
    installSignalHandlers();

    // With -o - the CSV takes over the real standard output and descriptor 1
    // points at standard error, so that nothing else can reach the CSV stream.
    UniqueFd csvFd;
    if (o.csvPath == "-") {
        std::fflush(stdout);
        csvFd.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (csvFd.get() < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            throw Failure{kExitOutput, "cannot write standard output: " + errnoText(errno)};
    }
    std::FILE *summaryOut = o.csvPath == "-" ? stderr : stdout;

    const Connection c = connect(o);
    Device &dev = *c.device;
    Outputs out(o, csvFd.release());
    configure(dev, o);

    Recording rec(o, dev, out);
    std::optional<Failure> failure;
    try {
        failure = rec.run();
    } catch (const OutputError &e) {
        failure = Failure{kExitOutput, e.what()};
    }
    dev.close();

    // The first failure is the one reported; the files are finished regardless.
    const auto note = [&](const OutputError &e) {
        if (!failure) failure = Failure{kExitOutput, e.what()};
    };
    const Stats &stats = rec.stats();
    if (stats.samples > 0) {
        out.created.keep = true;
        try {
            if (out.csv) out.csv->finish();
        } catch (const OutputError &e) {
            note(e);
        }
        try {
            out.writePlot(rec.envelope(), plotInfo(o, c, stats));
        } catch (const OutputError &e) {
            note(e);
        }
        if (!o.quiet) {
            printSummary(summaryOut, stats, o, c, out.csv ? out.csv->name() : "",
                         rec.stoppedBySignal());
            if (std::fflush(summaryOut) != 0 && !failure)
                failure = Failure{kExitOutput, "cannot write the summary: " + errnoText(errno)};
        } else if (const std::string damage = damageText(stats); !damage.empty()) {
            // Quiet drops the summary, not the news that the data has holes.
            std::fprintf(stderr, "quelta-record: warning: %s: %s\n", dev.label().c_str(),
                         damage.c_str());
        }
    } else if (rec.stoppedBySignal() && !failure) {
        failure =
            Failure{kExitInterrupted, dev.label() + ": interrupted before any sample arrived"};
    }
    if (failure) throw *failure;
    return kExitOk;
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
    for (const PortEntry &p : ports) {
        std::string line = p.device;
        for (const auto &a : p.aliases) line += "\n    " + a + " -> " + p.device;
        if (!p.accessible)
            line += "\n    no read/write permission: add yourself to the dialout group";
        std::puts(line.c_str());
    }
    return kExitOk;
}

int versionRun(const Options &o) {
    std::printf("quelta-record %s\n", QUELTA_RECORD_VERSION);
    Init();
    std::printf("library %s\n", GetLibVersion());
    std::fflush(stdout);
    installSignalHandlers();
    const Connection c = connect(o);
    std::printf("firmware %s (%s)\n", c.firmware.c_str(), c.device->label().c_str());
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

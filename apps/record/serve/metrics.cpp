/*
 * Keeps the figures of each device and of the process itself, and writes them in the Prometheus
 * text format. A LiveDevice is fed by the run's callbacks and read through snapshot(), both under
 * its lock; sums stay in µA per pair until a snapshot turns them into amperes and coulombs.
 * renderMetrics() works only on such snapshots and on processFigures(), so it needs no lock. A
 * process figure that cannot be read stays unset and its metric is left out.
 */
#include "metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "parse.hpp"
#include "valid.hpp"

namespace record {

// The given port stands in the snapshots until identified() replaces it with the one to show.
LiveDevice::LiveDevice(std::string port) {
    s_.port = std::move(port);
}

void LiveDevice::identified(const RunInfo &info) {
    const std::lock_guard<std::mutex> g(lock_);
    s_.port = info.shownPort;
    s_.firmware = info.firmware;
    s_.state = DeviceState::Starting;
}

// tick_ is set here, and snapshot() applies it to the whole sum, so it has to hold for every pair
// of the run.
void LiveDevice::begin(const RunInfo &info) {
    const std::lock_guard<std::mutex> g(lock_);
    tick_ = info.tick;
    s_.state = DeviceState::Streaming;
}

void LiveDevice::write(const Batch &batch) {
    // An empty batch has no last pair for currentAmperes below.
    if (batch.size() == 0) return;
    // Summed apart first, so that a long run's totals take the batch whole.
    double drawn = 0;
    double returned = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // returned gathers the currents that are not positive, so it is zero or less.
        const double v = batch.current(i);
        (v > 0 ? drawn : returned) += v;
    }
    const std::lock_guard<std::mutex> g(lock_);
    // Currents of 30 and -10 add 30 to drawn_, 10 to returned_ (its sign is turned) and 20 to the
    // window's sum. Both charges can thus only grow, as counters must.
    drawn_ += drawn;
    returned_ -= returned;
    windowSum_ += drawn + returned;
    windowPairs_ += batch.size();
    s_.currentAmperes = batch.current(batch.size() - 1) * 1e-6;
}

void LiveDevice::counts(const StreamCounts &c) {
    // The counts replace the former ones and are not added to them.
    const std::lock_guard<std::mutex> g(lock_);
    s_.samples = c.samples;
    s_.lost = c.lost;
    s_.discarded = c.discarded;
}

void LiveDevice::end(DeviceState state, std::string_view) {
    const std::lock_guard<std::mutex> g(lock_);
    s_.state = state;
}

void LiveDevice::lineLost() {
    const std::lock_guard<std::mutex> g(lock_);
    s_.state = DeviceState::Reconnecting;
}

void LiveDevice::resumed(const LineGap &) {
    const std::lock_guard<std::mutex> g(lock_);
    s_.state = DeviceState::Streaming;
    ++s_.reconnections;
}

// With newWindow the mean's window starts again, and since it is read and cleared under one lock,
// no pair is missed or counted twice between two windows. A caller passing false leaves the window
// as it was. The charges and the counts run on either way.
DeviceSnapshot LiveDevice::snapshot(bool newWindow) {
    const std::lock_guard<std::mutex> g(lock_);
    DeviceSnapshot out = s_;
    out.drawnCoulombs = drawn_ * tick_ * 1e-6;
    out.returnedCoulombs = returned_ * tick_ * 1e-6;
    // With no pairs the mean is NaN, because 0 would read as a measured current.
    out.meanAmperes = windowPairs_ > 0 ? windowSum_ / static_cast<double>(windowPairs_) * 1e-6
                                       : std::numeric_limits<double>::quiet_NaN();
    if (newWindow) {
        windowSum_ = 0;
        windowPairs_ = 0;
    }
    return out;
}

namespace {

std::string readFile(const char *path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ProcessFigures processFigures() {
    ProcessFigures p;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // The fields after the command name, which may hold spaces and parentheses
    // itself: state is field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const std::string stat = readFile("/proc/self/stat");
    // The last ')' is searched for, since the command name may hold one too.
    if (const std::size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
        std::istringstream in(stat.substr(close + 1));
        std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
        const auto field = [&](std::size_t n) -> std::optional<double> {
            // f starts at field 3, so field 14 is f[11]. n must be at least 3, or the unsigned
            // subtraction wraps.
            if (n - 3 >= f.size()) return std::nullopt;
            return wholeNumber<double>(f[n - 3]);
        };
        const auto utime = field(14);
        const auto stime = field(15);
        // 250 and 50 ticks at 100 a second make 3 s.
        if (utime && stime) p.cpuSeconds = (*utime + *stime) / static_cast<double>(ticks);
        p.virtualBytes = field(23);
        // The kernel gives rss in pages, unlike vsize, which is in bytes.
        if (const auto rss = field(24); rss && page > 0) p.residentBytes = *rss * page;
        // The start is in ticks since boot; the boot in seconds since the epoch.
        const std::string procStat = readFile("/proc/stat");
        if (const std::size_t at = procStat.find("\nbtime "); at != std::string::npos) {
            // 7 is the length of "\nbtime ". The line break in the search keeps it to the start of
            // a line.
            const std::string_view line = std::string_view(procStat).substr(at + 7);
            const auto boot = wholeNumber<double>(line.substr(0, line.find('\n')));
            if (const auto start = field(22); boot && start)
                p.startTimeSeconds = *boot + *start / static_cast<double>(ticks);
        }
    }
    // The overloads with an error code do not throw; a walk that fails leaves openFds unset rather
    // than a partial count.
    std::error_code ec;
    std::size_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++fds;
    if (!ec) p.openFds = static_cast<double>(fds);
    rlimit lim{};
    // No limit at all has no number to report, so maxFds stays unset.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        p.maxFds = static_cast<double>(lim.rlim_cur);
    return p;
}

// The backslash needs its escape as well: otherwise a backslash followed by n in a value would be
// read back as a line break.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // The format is UTF-8 and escapes only these three; a scrape with anything
    // else in a label is refused whole.
    for (const char c : printableText(value, "\n")) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Infinities and NaN are spelled as the exposition format writes them. Other values get the
// shortest digits that read back as the same double, at most 24 characters, so the buffer always
// suffices. to_chars writes no terminator, hence the length from r.ptr.
std::string formatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::array<char, 32> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

namespace {

// Builds the text one metric at a time: family() writes the header and keeps the name, and each
// sample() after it uses that name, so family() has to come first. name_ only refers to the
// caller's text, which must live until the last sample; the names passed in here are literals.
class Exposition {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        name_ = name;
    }
    // labels: the text between the braces, already escaped; "" for none.
    void sample(const std::string &labels, const std::string &value) {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    std::string_view name_;
};

// The braces are left to sample(), so that a further label can be appended, as the link state
// does.
std::string deviceLabels(const DeviceSnapshot &d) {
    return "port=\"" + escapeLabelValue(d.port) + "\",firmware=\"" + escapeLabelValue(d.firmware) +
           "\"";
}

}  // namespace

std::string renderMetrics(std::span<const DeviceSnapshot> devices, const ProcessFigures &process) {
    Exposition e;
    const auto perDevice = [&](std::string_view name, std::string_view type, std::string_view help,
                               auto value) {
        // Without devices the header is dropped too, so no metric is announced that has no
        // samples.
        if (devices.empty()) return;
        e.family(name, type, help);
        for (const DeviceSnapshot &d : devices) e.sample(deviceLabels(d), value(d));
    };
    // Counts are written as integers; as doubles they would lose digits above 2^53.
    const auto count = [](uint64_t n) { return std::to_string(n); };

    perDevice(
        "quelta_up", "gauge", "1 while the instrument streams samples, else 0.",
        [](const DeviceSnapshot &d) { return d.state == DeviceState::Streaming ? "1" : "0"; });
    if (!devices.empty()) {
        // Written out by hand because perDevice gives one sample a device, and this metric needs
        // one for each state. Every state is sent each time, so the one just left falls to 0
        // instead of keeping its last value.
        e.family("quelta_link_state", "gauge",
                 "State of the instrument's link: 1 for the state it is in, 0 for the others.");
        for (const DeviceSnapshot &d : devices)
            for (const DeviceState s : kDeviceStates)
                e.sample(deviceLabels(d) + ",state=\"" + std::string(stateName(s)) + "\"",
                         d.state == s ? "1" : "0");
    }
    perDevice("quelta_current_amperes", "gauge", "Current of the newest pair, in amperes.",
              [](const DeviceSnapshot &d) { return formatValue(d.currentAmperes); });
    perDevice("quelta_current_mean_amperes", "gauge",
              "Mean current over the pairs since the previous scrape (by any scraper), in "
              "amperes; NaN when none came.",
              [](const DeviceSnapshot &d) { return formatValue(d.meanAmperes); });
    perDevice("quelta_charge_coulombs_total", "counter",
              "Charge drawn while the current was positive, in coulombs.",
              [](const DeviceSnapshot &d) { return formatValue(d.drawnCoulombs); });
    perDevice("quelta_charge_returned_coulombs_total", "counter",
              "Charge that flowed back while the current was negative, in coulombs.",
              [](const DeviceSnapshot &d) { return formatValue(d.returnedCoulombs); });
    perDevice("quelta_samples_received_total", "counter",
              "Instrument samples handed to the recorder.",
              [&](const DeviceSnapshot &d) { return count(d.samples); });
    perDevice("quelta_samples_lost_total", "counter",
              "Samples overwritten in the library's ring before the recorder took them.",
              [&](const DeviceSnapshot &d) { return count(d.lost); });
    perDevice("quelta_bytes_discarded_total", "counter",
              "Damaged stream bytes the library dropped.",
              [&](const DeviceSnapshot &d) { return count(d.discarded); });
    perDevice("quelta_reconnections_total", "counter",
              "Times the instrument came back after its line went (--reconnect).",
              [&](const DeviceSnapshot &d) { return count(d.reconnections); });

    const auto own = [&](std::string_view name, std::string_view type, std::string_view help,
                         const std::optional<double> &v) {
        // An unset figure is skipped, since a 0 would pass for a reading.
        if (!v) return;
        e.family(name, type, help);
        e.sample("", formatValue(*v));
    };
    own("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        process.cpuSeconds);
    own("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        process.residentBytes);
    own("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
        process.virtualBytes);
    own("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
    own("process_open_fds", "gauge", "Number of open file descriptors.", process.openFds);
    own("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxFds);
    // This moves the text out, so e is not to be used afterwards.
    return e.take();
}

}  // namespace record

// What the end-to-end tests of quelta-record share: the built binary run as a
// child process, its CSV, summary and JSON report read back, an instrument on a
// pseudo-terminal that the test answers, and the checks of what it recorded
// from an instrument the test controls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quelta_sim.hpp"
#include "scratch_dir.hpp"
#include "sigrok_cli.hpp"

namespace record_test {

using namespace std::chrono_literals;

inline constexpr const char *kRecorder = QUELTA_RECORD_EXE;
// Generous: only a hang should ever reach it.
inline constexpr auto kHangLimit = 90s;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// quelta-record running as a child process; killed if still running at the end.
class Recorder {
  public:
    // closeOutput: the test stops reading standard output at once, as `| head` would.
    // user: run as that user id instead (the test must be root for it).
    explicit Recorder(const std::vector<std::string> &args, bool closeOutput = false,
                      std::optional<uid_t> user = std::nullopt);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void signal(int sig) const;
    pid_t pid() const { return pid_; }

    // Reads standard error until `pattern` matches (its groups, the whole match
    // first), the stream ends or the deadline passes (nothing). Standard output
    // is read meanwhile, so that rows written there never hold the recorder
    // up; wait() returns what was read here too.
    std::optional<std::vector<std::string>> awaitErr(const std::regex &pattern,
                                                     std::chrono::milliseconds limit = kHangLimit);

    Outcome wait();

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string errSoFar_;
    std::string outSoFar_;
};

Outcome run(const std::vector<std::string> &args);

struct Row {
    double time;
    double current;
};

// Every line but the header must be two numbers that read back completely.
std::vector<Row> parseCsv(const std::string &text);

// The comma-separated fields of a CSV row.
std::vector<std::string> splitFields(const std::string &line);

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string &text);

// Significant digits of a number's text: "0.0012500" has 5, "3.1687425000000164" 17.
int significantDigits(const std::string &text);

// The number and unit after `label` on the summary line that starts with `line`,
// scaled to micro-units (µA, µAh).
std::optional<double> summaryValue(const std::string &summary, const std::string &line,
                                   const std::string &label);

std::optional<uint64_t> summaryCount(const std::string &summary, const std::string &line);

// Figures (means, charges, energies) are written to 9 significant digits:
// two of them agree to about this, relatively.
inline constexpr double kFigures = 1e-8;

// The JSON document flattened by Python's own parser: "devices.0.mean_uA" -> "603.1", strings
// without their quotes, null as "null". A document that does not parse fails the test.
std::map<std::string, std::string> readJson(const std::string &path);

// The number at `key` of a flattened JSON document; missing or null fails the test.
double number(const std::map<std::string, std::string> &j, const std::string &key);

// The UTC time whose year, month, day, hour, minute, second and microseconds are the
// groups first to first + 6 of m, in microseconds since 1970.
int64_t utcMicros(const std::smatch &m, int first);

// Empty when the text is well-formed as far as elements, attributes, comments
// and entities go; otherwise what is wrong.
std::string xmlProblem(const std::string &s);

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> message;  // fragments of the one-line error
};

// The run failed with the case's status and one line on standard error that
// holds every fragment.
void expectFailure(const FailureCase &c, const Outcome &r);

// Resident memory of a process, kB.
long residentKb(pid_t pid);

// The values sigrok-cli reads from a session file, as it prints them (six
// significant digits); fails the test when it cannot read it.
std::vector<double> sigrokValues(const std::string &sr, const ScratchDir &dir);

// The analog sample count sigrok-cli --show gives for a session file; fails
// the test, and is empty, when it gives none.
std::optional<uint64_t> sigrokSampleCount(const std::string &sr, const ScratchDir &dir);

// The currents of the CSV rows, one sigrok value each from the first on.
void expectSigrokHoldsRows(const std::vector<double> &values, const std::vector<Row> &rows,
                           std::size_t count);

// The rows of a recording of the first `samples` packets, with the conditioning
// off: one row per device time unit from the first packet's time to the last
// one's, every packet's current exactly at its time and the rows between
// stepping evenly from the packet before.
void expectRowsFollowPackets(const std::vector<Row> &rows,
                             const std::vector<quelta_sim::Packet> &packets, uint64_t samples);

// A simulated instrument whose device time starts away from 0, and a recorder
// on it with `args` and the conditioning off, so that what it records follows
// the packets (expectRowsFollowPackets).
struct FollowedRecording {
    explicit FollowedRecording(const std::vector<std::string> &args);

    quelta_sim::Instrument sim;
    Recorder rec;
};

// Answers the identity and start commands like an instrument (firmware 2.0.7),
// then sends nothing.
class SilentInstrument {
  public:
    SilentInstrument();
    ~SilentInstrument();
    SilentInstrument(const SilentInstrument &) = delete;
    SilentInstrument &operator=(const SilentInstrument &) = delete;
    const std::string &path() const { return path_; }

  private:
    void serve();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace record_test

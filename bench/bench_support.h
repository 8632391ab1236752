// What the end-to-end benchmarks share: the line's figures, the bare read loop's
// tty, /proc readings of threads, latency percentiles and their table, and the
// measured processes that quelta_host starts and reads "key value" lines from.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelta.h"

extern char **environ;

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr double kLinePackets = 11520.0;  // 921,600 baud 8N1, 8-byte packets
constexpr int kAdapterIntervalUs = 694;   // 64 bytes per USB transfer at that rate
constexpr int64_t kSecond = 1'000'000'000;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}
inline int64_t Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether a comma-separated list (--phases) names the item.
inline bool InList(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        if (list.substr(0, comma) == item) return true;
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return false;
}

// The bare read loop's tty, opened and set raw as the library sets it.
inline int OpenRawTty(const std::string &path, bool nonBlocking) {
    const int fd =
        open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0) throw Failure("bare loop cannot open " + path);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Starts the simulator's stream without the library: a bare StartAck frame.
inline void WriteStartAck(int fd) {
    uint8_t frame[64] = {CmdStartAck};
    SendBinSum(frame);
    if (write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
        throw Failure("bare loop cannot write its start frame");
}

// A thread's name, from its /proc/self/task/TID folder.
inline std::string ThreadName(const std::filesystem::path &task) {
    std::string name;
    std::getline(std::ifstream(task / "comm"), name);
    return name;
}

// Times a thread blocked (its voluntary context switches): the wake-ups it paid for.
inline uint64_t VoluntarySwitches(const std::filesystem::path &task) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    return 0;
}

// When a host (or the bare loop) saw samples, and how many of the run it had by then.
struct Seen {
    int64_t at;  // steady clock ns
    uint64_t count;
};

// Microseconds from each packet's write (steady clock ns) to the first record
// that covers it, sorted; packets written inside [from, to) only.
inline std::vector<double> Latencies(const std::vector<int64_t> &written,
                                     const std::vector<Seen> &seen, int64_t from = INT64_MIN,
                                     int64_t to = INT64_MAX) {
    std::vector<double> latency;
    size_t j = 0;
    for (size_t k = 0; k < written.size(); ++k) {
        while (j < seen.size() && seen[j].count < k + 1) ++j;
        if (j == seen.size()) break;
        if (written[k] >= from && written[k] < to)
            latency.push_back(static_cast<double>(seen[j].at - written[k]) / 1e3);
    }
    std::sort(latency.begin(), latency.end());
    return latency;
}

inline double Percentile(const std::vector<double> &sorted, double q) {
    return sorted.empty() ? 0.0
                          : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

template <class T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The latency table: the library's column beside the bare loop's.
inline void PrintLatencies(const char *libraryColumn, const std::vector<double> &latency,
                           const std::vector<double> &bareLatency) {
    std::printf("| | %s | bare loop: read returns |\n|---|---|---|\n", libraryColumn);
    for (const auto &[name, q] : {std::pair{"median", 0.5},
                                  {"99th percentile", 0.99},
                                  {"99.9th percentile", 0.999},
                                  {"largest", 1.0}})
        std::printf("| %s | %.0f us | %.0f us |\n", name, Percentile(latency, q),
                    Percentile(bareLatency, q));
}

// A figure of a measured process, one "key value" line on its standard output.
inline void Emit(std::string_view key, double value) {
    std::printf("%.*s %.17g\n", static_cast<int>(key.size()), key.data(), value);
}

// A process started by a benchmark, with its standard output (and input) piped.
class Child {
  public:
    Child(const std::vector<std::string> &args, bool input) {
        int out[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (input && pipe2(in, O_CLOEXEC) != 0))
            throw Failure("pipe2");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (input) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<char *> argv;
        for (const auto &s : args) argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (input) close(in[0]);
        if (rc != 0) throw Failure("cannot start " + args[0]);
        out_ = fdopen(out[0], "r");
        in_ = input ? fdopen(in[1], "w") : nullptr;
    }
    ~Child() {
        if (in_ != nullptr) std::fclose(in_);  // a child with input ends at its end
        if (pid_ > 0) {
            if (in_ == nullptr) kill(pid_, SIGTERM);  // one the benchmark gave up on
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void send(const std::string &line) {
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
    }
    // The next line of output without its newline; throws at the end of output.
    std::string line() {
        char buf[4096];
        if (std::fgets(buf, sizeof buf, out_) == nullptr)
            throw Failure("a child process ended early");
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Reads the Emit lines to the end and waits for the exit; throws unless it succeeded.
    std::map<std::string, double> results() {
        std::map<std::string, double> r;
        char key[128];
        double value;
        while (std::fscanf(out_, "%127s %lf", key, &value) == 2) r[key] = value;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw Failure("a measured process failed");
        return r;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
};

}  // namespace bench

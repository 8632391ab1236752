// quelta-record end to end: the built binary runs as a child process against the
// simulated instrument, or against pseudo-terminals that the test answers itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plot.hpp"
#include "ports.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"
#include "server.hpp"
#include "units.hpp"

namespace {

using record_test::ScratchDir;
using record_test::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kRecorder = QUELTA_RECORD_EXE;
// Generous: only a hang should ever reach it.
constexpr auto kHangLimit = 90s;

// --- Child process -------------------------------------------------------------

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Recorder {
  public:
    // closeOutput: the test stops reading standard output at once, as `| head` would.
    // user: run as that user id instead (the test must be root for it).
    explicit Recorder(const std::vector<std::string> &args, bool closeOutput = false,
                      std::optional<uid_t> user = std::nullopt) {
        std::vector<std::string> all{kRecorder};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
                _exit(126);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(kRecorder, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        if (closeOutput) {
            close(outFd_);
            outFd_ = -1;
        }
    }
    ~Recorder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void signal(int sig) const { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Reads standard error until `pattern` matches (its groups, the whole match
    // first), the stream ends or the deadline passes (nothing). Standard output
    // is read meanwhile, so that rows written there never hold the recorder
    // up; wait() returns what was read here too.
    std::optional<std::vector<std::string>> awaitErr(const std::regex &pattern,
                                                     std::chrono::milliseconds limit = kHangLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (std::smatch m; std::regex_search(errSoFar_, m, pattern))
                return std::vector<std::string>(m.begin(), m.end());
            if (errFd_ < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::array<pollfd, 2> p{{{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}}};
            if (poll(p.data(), outFd_ >= 0 ? 2 : 1, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                int &fd = i == 0 ? errFd_ : outFd_;
                if (fd < 0 || p[i].revents == 0) continue;
                char buf[65536];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                } else {
                    (i == 0 ? errSoFar_ : outSoFar_).append(buf, static_cast<size_t>(n));
                }
            }
        }
    }

    Outcome wait() {
        Outcome o;
        o.err = std::exchange(errSoFar_, "");
        o.out = std::exchange(outSoFar_, "");
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "quelta-record did not finish";
                break;
            }
            std::array<pollfd, 2> fds{{{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}}};
            poll(fds.data(), fds.size(), 100);
            for (int i = 0; i < 2; ++i) {
                int &fd = i == 0 ? outFd_ : errFd_;
                if (fd < 0 || fds[i].revents == 0) continue;
                char buf[65536];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
                } else {
                    close(fd);
                    fd = -1;
                }
            }
        }
        int st = 0;
        if (outFd_ >= 0 || errFd_ >= 0) kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return o;
    }

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string errSoFar_;
    std::string outSoFar_;
};

Outcome run(const std::vector<std::string> &args) {
    return Recorder(args).wait();
}

// --- Files ---------------------------------------------------------------------

struct Row {
    double time;
    double current;
};

// Every line but the header must be two numbers that read back completely.
std::vector<Row> parseCsv(const std::string &text) {
    std::vector<Row> rows;
    EXPECT_TRUE(text.starts_with("time,current_uA\n")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with("\n")) << "last row cut short";
    std::size_t pos = text.find('\n') + 1;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        const std::string_view line(text.data() + pos, end - pos);
        const std::size_t comma = line.find(',');
        Row r{};
        const auto a = std::from_chars(line.data(), line.data() + comma, r.time);
        const auto b =
            std::from_chars(line.data() + comma + 1, line.data() + line.size(), r.current);
        if (comma == std::string_view::npos || a.ec != std::errc() ||
            a.ptr != line.data() + comma || b.ec != std::errc() ||
            b.ptr != line.data() + line.size()) {
            ADD_FAILURE() << "malformed row " << rows.size() + 1 << ": '" << line << "'";
            break;
        }
        rows.push_back(r);
        pos = end + 1;
    }
    return rows;
}

// --- Summary -------------------------------------------------------------------

// The number and unit after `label` on the summary line that starts with `line`,
// scaled to micro-units (µA, µAh).
std::optional<double> summaryValue(const std::string &summary, const std::string &line,
                                   const std::string &label) {
    const std::regex re("\\n  " + line + " +(?:.*  )?" + label +
                        "(-?[0-9.]+) (nA|µA|mA|A|nAh|µAh|mAh|Ah)\\b");
    std::smatch m;
    if (!std::regex_search(summary, m, re)) return std::nullopt;
    const double v = std::stod(m[1]);
    const std::string unit = m[2];
    const double scale = unit.starts_with("n")   ? 1e-3
                         : unit.starts_with("m") ? 1e3
                         : unit.starts_with("µ") ? 1
                                                 : 1e6;
    return v * scale;
}

std::optional<uint64_t> summaryCount(const std::string &summary, const std::string &line) {
    const std::regex re("\\n  " + line + " +([0-9]+)");
    std::smatch m;
    if (!std::regex_search(summary, m, re)) return std::nullopt;
    return std::stoull(m[1]);
}

// Figures (means, charges, energies) are written to 9 significant digits:
// two of them agree to about this, relatively.
constexpr double kFigures = 1e-8;

// The comma-separated fields of a CSV row.
std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

// Significant digits of a number's text: "0.0012500" has 5, "3.1687425000000164" 17.
int significantDigits(const std::string &text) {
    std::string digits;
    for (const char c : text.substr(0, text.find_first_of("eE")))
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : static_cast<int>(digits.size() - first);
}

// --- A pty instrument that the test answers ------------------------------------

// Answers the identity and start commands like an instrument (firmware 2.0.7),
// then sends nothing.
class SilentInstrument {
  public:
    SilentInstrument() {
        std::array<char, 128> name{};
        if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        path_ = name.data();
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentInstrument() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    const std::string &path() const { return path_; }

  private:
    void serve() {
        std::vector<uint8_t> pending;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            pending.insert(pending.end(), buf, buf + n);
            while (pending.size() >= 64) {
                std::vector<uint8_t> reply;
                if (pending[0] == 0x02) {
                    reply.assign(64, 0);
                    reply[0] = 0x02;
                    reply[8] = 2;
                    reply[9] = 0;
                    reply[10] = 7;
                    reply[58] = 3;
                } else if (pending[0] == 0x03) {
                    reply = {0x03, pending[1], 0, 0, 0, 0};
                }
                if (!reply.empty() && write(master_, reply.data(), reply.size()) < 0) return;
                pending.erase(pending.begin(), pending.begin() + 64);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- Tiny XML check ---------------------------------------------------------------

// Empty when the text is well-formed as far as elements, attributes, comments
// and entities go; otherwise what is wrong.
std::string xmlProblem(const std::string &s) {
    std::vector<std::string> open;
    const auto entityAt = [&](std::size_t i) {
        for (const char *e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
            if (s.compare(i, std::strlen(e), e) == 0) return true;
        return false;
    };
    const auto isName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' ||
               c == '.';
    };
    bool rootSeen = false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '<') {
            if (s[i] == '&' && !entityAt(i)) return "bare & at " + std::to_string(i);
            if (open.empty() && !std::isspace(static_cast<unsigned char>(s[i])))
                return "text outside the root at " + std::to_string(i);
            ++i;
            continue;
        }
        if (s.compare(i, 2, "<?") == 0) {
            const auto j = s.find("?>", i);
            if (j == std::string::npos) return "unclosed <?";
            i = j + 2;
            continue;
        }
        if (s.compare(i, 4, "<!--") == 0) {
            const auto j = s.find("-->", i);
            if (j == std::string::npos) return "unclosed comment";
            i = j + 3;
            continue;
        }
        if (s.compare(i, 2, "</") == 0) {
            const auto j = s.find('>', i);
            if (j == std::string::npos) return "unclosed end tag";
            const std::string name = s.substr(i + 2, j - i - 2);
            if (open.empty() || open.back() != name) return "mismatched </" + name + ">";
            open.pop_back();
            i = j + 1;
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && isName(s[j])) ++j;
        const std::string name = s.substr(i + 1, j - i - 1);
        if (name.empty()) return "bad tag at " + std::to_string(i);
        if (open.empty() && rootSeen) return "second root element <" + name + ">";
        rootSeen = true;
        for (;;) {
            while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
            if (j >= s.size()) return "unclosed <" + name;
            if (s.compare(j, 2, "/>") == 0) {
                j += 2;
                break;
            }
            if (s[j] == '>') {
                open.push_back(name);
                ++j;
                break;
            }
            const std::size_t a = j;
            while (j < s.size() && isName(s[j])) ++j;
            if (j == a || j + 1 >= s.size() || s[j] != '=' || (s[j + 1] != '"' && s[j + 1] != '\''))
                return "bad attribute in <" + name + ">";
            const char quote = s[j + 1];
            const std::size_t end = s.find(quote, j + 2);
            if (end == std::string::npos) return "unclosed attribute value in <" + name + ">";
            for (std::size_t k = j + 2; k < end; ++k) {
                if (s[k] == '<') return "< in an attribute of <" + name + ">";
                if (s[k] == '&' && !entityAt(k)) return "bare & in an attribute of <" + name + ">";
            }
            j = end + 1;
        }
        i = j;
    }
    if (!open.empty()) return "unclosed <" + open.back() + ">";
    return rootSeen ? "" : "no root element";
}

// --- Recording from an instrument the test controls ------------------------------

// The rows of a recording of the first `samples` packets, with the conditioning
// off: one row per device time unit from the first packet's time to the last
// one's, every packet's current exactly at its time and the rows between
// stepping evenly from the packet before.
void expectRowsFollowPackets(const std::vector<Row> &rows,
                             const std::vector<quelta_sim::Packet> &packets, uint64_t samples) {
    ASSERT_GT(samples, 0u);
    ASSERT_GE(packets.size(), samples);
    const double t0 = packets[0].time29;
    const double tn = packets[samples - 1].time29;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(tn - t0 + 1));
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].time, t0 + static_cast<double>(i)) << "row " << i;

    for (uint64_t k = 0; k < samples; ++k) {
        const std::size_t at = static_cast<std::size_t>(packets[k].time29 - t0);
        const double v = quelta_sim::wordToUA(packets[k].word);
        ASSERT_EQ(rows[at].current, v) << "sample " << k;
        if (k == 0) continue;
        const std::size_t prev = static_cast<std::size_t>(packets[k - 1].time29 - t0);
        const double pv = quelta_sim::wordToUA(packets[k - 1].word);
        for (std::size_t j = prev + 1; j < at; ++j) {
            const double expected =
                pv + (v - pv) * static_cast<double>(j - prev) / static_cast<double>(at - prev);
            ASSERT_NEAR(rows[j].current, expected, 1e-9 * (1 + std::fabs(expected))) << "row " << j;
        }
    }
}

// The defaultProfile sampled at the instrument's pace, starting away from device
// time 0 and with the conditioning off: every row at a sample's time carries
// exactly that sample's current, and the rows between step evenly from it.
TEST(RecorderCsv, RowsAreContiguousAndCarryTheInstrumentsCurrents) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    constexpr uint64_t kSamples = 3000;
    const Outcome r = run({"--port", sim.path(), "--samples", std::to_string(kSamples), "-o", csv,
                           "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;

    // The simulator records a packet just after its write returns: the recorder may be first.
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    const std::vector<Row> rows = parseCsv(slurp(csv));
    expectRowsFollowPackets(rows, sim.packets(), kSamples);
    EXPECT_EQ(summaryCount(r.out, "samples"), kSamples) << r.out;
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
    EXPECT_EQ(summaryCount(r.out, "duration"), rows.size()) << r.out;
}

// The type always goes out (0 unless given), then only the settings given, type
// before mode, each as its own frame; the start command carries the type and mode set.
TEST(RecorderSettings, SendsTheGivenSettingsInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::vector<uint8_t>> settings;  // expected frames between identify and start
        std::array<uint8_t, 2> start;                // type and mode in the start command
    };
    const std::vector<Case> cases = {
        {{}, {{0x0B, 0}}, {0, 0}},
        {{"--voltage", "50"}, {{0x0B, 0}, {0x09, 50}}, {0, 0}},
        {{"--mode", "3", "--type", "0"}, {{0x0B, 0}, {0x0A, 3}}, {0, 3}},
        {{"--power", "on", "--voltage", "33", "--mode", "2", "--type", "1"},
         {{0x0B, 1}, {0x0A, 2}, {0x09, 33}, {0x06, 33, 1, 2}},
         {1, 2}},
        {{"--power", "off"}, {{0x0B, 0}, {0x06, 0, 0, 0}}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        quelta_sim::Instrument sim;
        std::vector<std::string> args{"--port", sim.path(), "--samples", "50", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // --quiet

        // identify, the settings, start, start acknowledgement, stop
        sim.waitForFrames(c.settings.size() + 4, 5s);
        const std::vector<quelta_sim::Frame> frames = sim.frames();
        ASSERT_EQ(frames.size(), c.settings.size() + 4);
        for (const auto &f : frames) EXPECT_TRUE(f.valid);
        EXPECT_EQ(frames.front().bytes[0], 0x02);
        for (std::size_t i = 0; i < c.settings.size(); ++i) {
            const auto &want = c.settings[i];
            const auto &got = frames[1 + i].bytes;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
                << "setting frame " << i << " starts with " << int(got[0]) << "," << int(got[1]);
        }
        const auto &start = frames[1 + c.settings.size()].bytes;
        EXPECT_EQ(start[0], 0x03);
        EXPECT_EQ(start[1], c.start[0]);
        EXPECT_EQ(start[2], c.start[1]);
        EXPECT_EQ(frames[frames.size() - 2].bytes[0], 0x04);
        EXPECT_EQ(frames.back().bytes[0], 0x05);
    }
}

// --- Summary figures against the built-in simulated instrument ---------------------

// Two whole periods of the profile (plus the sample that closes the second) give
// its mean; the pairs interpolate between samples that are 8 or 9 device time
// units apart, which moves the mean by well under 0.1 %; the summary prints four
// digits. The charge is the mean times the duration, in the tick's seconds. The
// library's default conditioning lowers only the few samples right after each
// burst, by at most their 3 µA.
TEST(RecorderSummary, MeanAndChargeMatchTheSimulatedProfile) {
    struct Case {
        std::vector<std::string> args;
        double tick;
        double tolerance;  // relative, on the mean
    };
    const std::vector<Case> cases = {
        {{"--noise-restrain", "0", "--discharge", "off"}, 1e-5, 0.002},
        {{"--noise-restrain", "0", "--discharge", "off", "--tick", "0.001"}, 1e-3, 0.002},
        {{}, 1e-5, 0.003},
    };
    const double profileMean = quelta_sim::defaultProfileMeanUA();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"--samples", "20001"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto mean = summaryValue(r.out, "current", "mean ");
        const auto charge = summaryValue(r.out, "charge", "");
        const auto units = summaryCount(r.out, "duration");
        ASSERT_TRUE(mean && charge && units) << r.out;
        EXPECT_NEAR(*mean, profileMean, profileMean * c.tolerance) << r.out;
        const double expectedCharge = profileMean * static_cast<double>(*units) * c.tick / 3600;
        EXPECT_NEAR(*charge, expectedCharge, expectedCharge * c.tolerance) << r.out;
        EXPECT_NE(r.out.find("firmware   103"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("min -300.0 nA"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("max 12.02 mA"), std::string::npos) << r.out;
    }
}

// --- Chart ----------------------------------------------------------------------

TEST(RecorderPlot, SvgIsWellFormedAndDrawsTheEnvelope) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // fragments of the document
    };
    const std::vector<Case> cases = {
        {{}, {"current (mA)", ">12<"}},
        {{"--log"}, {"current (log scale)", ">10 mA<", ">1 µA<", "are drawn at"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDir dir;
        const std::string svg = dir.file("trace.svg");
        std::vector<std::string> args{"--samples", "12000", "--plot", svg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string doc = slurp(svg);
        EXPECT_EQ(xmlProblem(doc), "");
        if (access("/usr/bin/xmllint", X_OK) == 0) {
            EXPECT_EQ(std::system(("/usr/bin/xmllint --noout '" + svg + "'").c_str()), 0);
        }
        EXPECT_NE(doc.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
        for (const char *id : {"id=\"envelope\"", "id=\"mean\"", "id=\"x-axis\"", "id=\"y-axis\""})
            EXPECT_NE(doc.find(id), std::string::npos) << id;
        EXPECT_NE(doc.find("firmware 103"), std::string::npos);
        EXPECT_NE(doc.find("time since the first sample (s)"), std::string::npos);
        for (const auto &f : c.expected) EXPECT_NE(doc.find(f), std::string::npos) << f;

        // About 104,000 pairs drawn as at most 1000 columns: two points per column.
        const auto start = doc.find(" d=\"", doc.find("id=\"envelope\"")) + 4;
        const std::string path = doc.substr(start, doc.find('"', start) - start);
        const auto points =
            std::count_if(path.begin(), path.end(), [](char ch) { return ch == 'M' || ch == 'L'; });
        EXPECT_GT(points, 1000);
        EXPECT_LE(points, 2000);
        EXPECT_LT(doc.size(), 200'000u);
    }
}

// Every pair lands in one bucket, and merging keeps each column's extremes and
// mean, however many pairs arrive.
TEST(RecorderPlot, EnvelopeKeepsExtremesAndMeanAcrossMerges) {
    record::Envelope env;
    constexpr uint64_t kPairs = 1'000'003;  // forces several merges
    double sum = 0;
    for (uint64_t t = 0; t < kPairs; ++t) {
        const double v = t == 777'777 ? -5.0 : t == 3 ? 1e6 : static_cast<double>(t % 10);
        sum += v;
        env.add(static_cast<double>(100 + t), v);
    }
    EXPECT_EQ(env.pairs(), kPairs);
    const auto cols = env.columns(1000);
    ASSERT_LE(cols.size(), 1000u);
    ASSERT_GE(cols.size(), 500u);
    uint64_t n = 0;
    double total = 0;
    double lo = 1e300;
    double hi = -1e300;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(cols[i].start, cols[i - 1].end);
        }
        n += cols[i].count;
        total += cols[i].mean * static_cast<double>(cols[i].count);
        lo = std::min(lo, cols[i].min);
        hi = std::max(hi, cols[i].max);
        if (cols[i].start <= 100 + 777'777 && 100 + 777'777 < cols[i].end) {
            EXPECT_EQ(cols[i].min, -5.0);
        }
    }
    EXPECT_EQ(cols.front().start, 100);
    EXPECT_EQ(cols.back().end, 100 + kPairs);
    EXPECT_EQ(n, kPairs);
    EXPECT_NEAR(total, sum, 1e-6 * sum);
    EXPECT_EQ(lo, -5.0);
    EXPECT_EQ(hi, 1e6);
}

// --- Standard output ----------------------------------------------------------------

TEST(RecorderOutput, CsvOnStandardOutputCarriesNothingElse) {
    const Outcome r = run({"--samples", "400", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(r.out);
    ASSERT_GT(rows.size(), 400u);
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].time, rows[i - 1].time + 1);
    EXPECT_NE(r.err.find("quelta-record summary"), std::string::npos) << r.err;
    EXPECT_EQ(summaryCount(r.err, "pairs"), rows.size()) << r.err;
}

// --- Stopping ------------------------------------------------------------------------

// A signal mid-run stops the recording cleanly: a complete CSV, the summary
// and exit status 0.
TEST(RecorderSignal, StopLeavesACompleteCsvAndASummary) {
    for (const auto &[sig, name] : {std::pair{SIGINT, "Ctrl-C"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string csv = dir.file("trace.csv");
        Recorder rec({"-o", csv});
        // Wait until rows are flowing into the file, then stop.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(csv, ec) && fs::file_size(csv, ec) > 200'000))
            std::this_thread::sleep_for(20ms);
        rec.signal(sig);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = parseCsv(slurp(csv));
        ASSERT_GT(rows.size(), 10'000u);
        for (std::size_t i = 1; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
        EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
        EXPECT_NE(r.out.find(std::string("stopped    by ") + name), std::string::npos) << r.out;
    }
}

// A second Ctrl-C while the sigrok archive is being built quits at once, leaves
// no half-made archive but the spool, and names the outputs that were not
// finished.
TEST(RecorderSignal, ASecondSignalWhileArchivingQuitsAndLeavesNoTemporaryArchive) {
    quelta_sim::Options so;
    so.recordPackets = false;
    so.timeUnitsPerSecond = 20'000'000;  // 1,736 units a packet: a long file to archive
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string sr = dir.file("t.sr");
    Recorder rec({"--port", sim.path(), "--sigrok", sr, "--json", dir.file("r.json"), "--quiet"});
    std::this_thread::sleep_for(2s);
    rec.signal(SIGINT);
    // libzip's archive appears beside the file and its spool while it is being built.
    const auto building = [&] {
        for (const std::string &n : dir.names())
            if (n.starts_with("t.sr.") && n != "t.sr.spool") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!building() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(building()) << "no archive was being built";
    const auto asked = std::chrono::steady_clock::now();
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "it did not quit at once";
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"t.sr.spool"})
        << "nothing half-made is left, and the values wait for --recover";
    EXPECT_NE(r.err.find("not finished: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sr + " (sigrok)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.file("r.json") + " (json)"), std::string::npos) << r.err;
}

// Stopped before the first sample: status 130, and the CSV this run created is gone.
TEST(RecorderSignal, StopBeforeAnySampleLeavesNoFile) {
    quelta_sim::Options so;
    so.startReplyLen = 0;  // the start command is never answered
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    Recorder rec({"--port", sim.path(), "-o", csv});
    ASSERT_TRUE(sim.waitForFrames(2, 30s));  // identify, start
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted before any sample"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(csv));
}

// --- Failures ----------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> message;  // fragments of the one-line error
};

void expectFailure(const FailureCase &c, const Outcome &r) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("quelta-record: ")) << r.err;
    for (const auto &m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << m;
}

// Bad usage is refused before anything is opened: no output file appears.
TEST(RecorderErrors, BadUsageIsRefusedBeforeAnythingOpens) {
    const std::vector<FailureCase> cases = {
        {"voltage too high", {"--voltage", "119"}, 2, {"--voltage", "0 to 118", "'119'"}},
        {"negative voltage", {"--voltage", "-1"}, 2, {"--voltage"}},
        {"type 2", {"--type", "2"}, 2, {"--type", "0 to 1"}},
        {"mode 3 with type 1", {"--type", "1", "--mode", "3"}, 2, {"type 1", "0 to 2"}},
        {"mode 4", {"--mode", "4"}, 2, {"--mode"}},
        {"power maybe", {"--power", "maybe"}, 2, {"--power", "on or off"}},
        {"discharge 1", {"--discharge", "1"}, 2, {"--discharge"}},
        {"noise restrain 3", {"--noise-restrain", "3"}, 2, {"--noise-restrain"}},
        {"zero duration", {"--duration", "0"}, 2, {"--duration"}},
        {"duration text", {"--duration", "3 parsecs"}, 2, {"--duration", "'3 parsecs'", "500ms"}},
        {"duration in an unknown unit", {"--duration", "3w"}, 2, {"--duration", "'3w'"}},
        {"zero window", {"--stats", "s.csv", "--every", "0ms"}, 2, {"--every"}},
        {"an option misspelt",
         {"--duraton", "3"},
         2,
         {"unknown option '--duraton'; did you mean '--duration'?"}},
        {"an option unlike any", {"--frobnicate"}, 2, {"unknown option '--frobnicate'"}},
        {"a chart named png", {"--plot", "x.png"}, 2, {"--plot 'x.png'", "SVG", ".svg"}},
        {"raw rows named json", {"--raw", "x.json"}, 2, {"--raw 'x.json'", "CSV", ".csv"}},
        {"a sigrok session named zip", {"--sigrok", "x.zip"}, 2, {"--sigrok 'x.zip'", ".sr"}},
        {"zero samples", {"--samples", "0"}, 2, {"--samples"}},
        {"zero split", {"--split", "0s", "-o", "t.csv"}, 2, {"--split", "'0s'"}},
        {"split on standard output",
         {"--split", "1h", "--raw", "-"},
         2,
         {"--split: --raw - cannot be cut", "--raw trace-{part}.csv"}},
        {"a part without split", {"-o", "t-{part}.csv"}, 2, {"-o 't-{part}.csv'", "--split"}},
        {"recover with a recording", {"--recover", "t.sr", "-o", "t.csv"}, 2, {"goes alone"}},
        {"zero tick", {"--tick", "0"}, 2, {"--tick"}},
        {"both limits", {"--duration", "1", "--samples", "5"}, 2, {"cannot be combined"}},
        {"log without plot", {"--log"}, 2, {"--log", "--plot"}},
        {"time in an unknown base",
         {"--time", "local", "-o", "t.csv"},
         2,
         {"--time", "device, utc, epoch or seconds", "'local'"}},
        {"unknown option", {"--bogus"}, 2, {"unknown option '--bogus'"}},
        {"missing value", {"--duration"}, 2, {"--duration", "missing value"}},
        {"stray argument", {"extra"}, 2, {"unexpected argument 'extra'"}},
        {"several ports, one name",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b"},
         2,
         {"-o", "{n} or {port}"}},
        {"several ports, one chart",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b", "-o", "t-{n}.csv", "--plot",
          "p.svg"},
         2,
         {"--plot 'p.svg'", "{n} or {port}"}},
        {"several ports on standard output",
         {"--port", "/dev/quelta-a", "--port", "/dev/quelta-b", "-o", "-"},
         2,
         {"-o -", "{n} or {port}"}},
        {"names that meet",
         {"--port", "/dev/a/ttyX", "--port", "/dev/b/ttyX", "-o", "t-{port}.csv"},
         2,
         {"name the same file 't-ttyX.csv'"}},
        {"port twice", {"--port", "/dev/quelta-a", "--port", "/dev/quelta-a"}, 2, {"twice"}},
        {"two on standard output", {"-o", "-", "--json", "-"}, 2, {"standard output"}},
        {"both triggers",
         {"--trigger-above", "5", "--trigger-below", "1"},
         2,
         {"cannot be combined"}},
        {"pre without trigger", {"--pre", "1"}, 2, {"--pre", "--trigger-above"}},
        {"every without stats", {"--every", "1"}, 2, {"--every", "--stats"}},
        {"zero supply", {"--supply", "0"}, 2, {"--supply"}},
        {"trigger level text", {"--trigger-above", "5uA"}, 2, {"--trigger-above", "'5uA'"}},
        {"sigrok on standard output", {"--sigrok", "-"}, 2, {"--sigrok"}},
        {"sigrok with an odd tick",
         {"--sigrok", "x.sr", "--tick", "0.0000003"},
         2,
         {"whole number of Hz"}},
        {"serve port too big", {"--serve", "65536"}, 2, {"--serve", "0 to 65535", "'65536'"}},
        {"serve IPv6 without brackets", {"--serve", "::1:80"}, 2, {"--serve", "brackets"}},
        {"serve a name alone", {"--serve", "localhost"}, 2, {"--serve", "'localhost'"}},
        {"serve with version", {"--serve", "0", "--version"}, 2, {"--version and --serve"}},
        {"web config without serve", {"--web-config", "w.yml"}, 2, {"--web-config", "--serve"}},
    };
    for (const FailureCase &c : cases) {
        ScratchDir dir;
        const std::string csv = dir.file("never.csv");
        std::vector<std::string> args{"-o", csv};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        expectFailure(c, r);
        EXPECT_TRUE(r.err.find("--help") != std::string::npos) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(fs::exists(csv)) << c.name;
    }
}

TEST(RecorderErrors, PortsThatAreNotInstrumentsAreNamed) {
    ScratchDir dir;
    const std::string regular = dir.file("not-a-tty");
    std::ofstream(regular) << "hello\n";
    const std::vector<FailureCase> cases = {
        {"missing port",
         {"--port", "/dev/quelta-missing"},
         3,
         {"/dev/quelta-missing", "No such file or directory", "--list"}},
        {"regular file", {"--port", regular}, 3, {regular, "not a serial port"}},
        {"directory", {"--port", "/tmp"}, 3, {"/tmp", "Is a directory"}},
    };
    for (const FailureCase &c : cases) {
        // With the CSV on standard output, nothing else may reach it.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "-"});
        const Outcome r = run(args);
        expectFailure(c, r);
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(RecorderErrors, SilentInstrumentsTimeOut) {
    quelta_sim::Options deaf;
    deaf.answerIdentify = false;
    quelta_sim::Options neverStarts;
    neverStarts.startReplyLen = 0;
    quelta_sim::Instrument noIdentity(deaf);
    quelta_sim::Instrument noStart(neverStarts);
    SilentInstrument noSamples;
    quelta_sim::Options few;
    few.maxPackets = 500;
    quelta_sim::Instrument stops(few);

    ScratchDir dir;
    const std::vector<FailureCase> cases = {
        {"no identity",
         {"--port", noIdentity.path()},
         4,
         {noIdentity.path(), "no identity reply within 2 s"}},
        {"no start reply",
         {"--port", noStart.path()},
         5,
         {noStart.path(), "no answer to the start command"}},
        {"no samples", {"--port", noSamples.path()}, 5, {noSamples.path(), "no samples arrived"}},
        {"stream stops",
         {"--port", stops.path(), "--quiet"},
         5,
         {stops.path(), "no new samples for 3 s after 500"}},
    };
    // The timeouts run side by side.
    std::vector<std::unique_ptr<Recorder>> running;
    for (const FailureCase &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir.file(c.name + ".csv")});
        running.push_back(std::make_unique<Recorder>(args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FailureCase &c = cases[i];
        expectFailure(c, running[i]->wait());
        const std::string csv = dir.file(c.name + ".csv");
        if (c.name == "stream stops") {
            // What arrived is kept, complete.
            const std::vector<Row> rows = parseCsv(slurp(csv));
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back().time - rows.front().time + 1, static_cast<double>(rows.size()));
        } else {
            EXPECT_FALSE(fs::exists(csv)) << c.name;
        }
    }
}

TEST(RecorderErrors, UnwritableOutputIsAnError) {
    ScratchDir dir;
    const std::vector<FailureCase> cases = {
        {"full disk", {"-o", "/dev/full"}, 6, {"/dev/full", "No space left on device"}},
        {"directory", {"-o", "/tmp"}, 6, {"/tmp", "Is a directory"}},
        {"missing folder", {"-o", dir.file("no/such/dir.csv")}, 6, {"No such file or directory"}},
        {"plot on a full disk", {"--plot", "/dev/full"}, 6, {"/dev/full", "No space left"}},
        {"plot in a directory", {"--plot", "/tmp"}, 6, {"/tmp", "Is a directory"}},
    };
    for (const FailureCase &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--samples", "2000", "--quiet"});
        expectFailure(c, run(args));
    }
    // A reader that stops reading has a status of its own.
    const FailureCase gone{"reader gone", {}, 8, {"standard output", "Broken pipe"}};
    expectFailure(gone, Recorder({"-o", "-", "--samples", "20000", "--quiet"}, true).wait());
}

// A port this user may not open is named with its owner, group and mode, and
// the group to join only when that group may use it. Root opens everything, so
// as root the recorder runs as the unprivileged user "nobody".
TEST(RecorderErrors, PortWithoutPermissionNamesItsOwnerGroupAndMode) {
    struct Case {
        const char *name;
        const char *group;  // nullptr: this process's own
        fs::perms mode;
        std::vector<std::string> said;
        bool join;  // advises joining the file's group
    };
    const bool root = getuid() == 0;
    const std::vector<Case> cases = {
        {"nobody's group may use it",
         nullptr,
         fs::perms::owner_read | fs::perms::owner_write,
         {root ? "root:root" : ":", "rw-------", "administrator"},
         false},
        {"its group may use it",
         "dialout",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::group_write,
         {":dialout", "rw-rw----", "add yourself to the dialout group"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        const std::string locked = dir.file("ttyLOCKED");
        std::ofstream(locked) << "";
        if (c.group != nullptr) {
            const group *g = getgrnam(c.group);
            if (g == nullptr || !root || chown(locked.c_str(), 0, g->gr_gid) != 0) {
                std::printf("skipped: cannot give a file the group %s here\n", c.group);
                continue;
            }
        }
        fs::permissions(locked, root ? c.mode : fs::perms::none);
        const std::optional<uid_t> nobody = root ? std::optional<uid_t>(65534) : std::nullopt;
        const Outcome r = Recorder({"--port", locked}, false, nobody).wait();
        if (r.status == 126 || r.status == 127)
            GTEST_SKIP() << "cannot run quelta-record as an unprivileged user here";
        std::vector<std::string> said{locked, "Permission denied"};
        said.insert(said.end(), c.said.begin(), c.said.end());
        expectFailure({c.name, {}, 3, said}, r);
        EXPECT_EQ(r.err.find("usermod") != std::string::npos, c.join) << r.err;
    }
}

// A long link to the port, like the /dev/serial/by-id names, is followed to the
// device, whose short name the library takes.
TEST(RecorderPort, LongLinksAreFollowed) {
    quelta_sim::Instrument sim;
    ScratchDir dir;
    const std::string link = dir.file("usb-quelta_instrument_0123456789-if00-port0");
    fs::create_symlink(sim.path(), link);
    const Outcome r = run({"--port", link, "--samples", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(link + " (" + sim.path() + ")"), std::string::npos) << r.out;
}

// --- The line ------------------------------------------------------------------------------

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Unplugged mid-run: the recorder stops at once (not after the 3 s without
// samples, which gives 5), names the port and the failure, and keeps what it
// took, complete up to the end of its last sample: the CSV, the chart and the
// summary.
TEST(RecorderLine, UnplugStopsAtOnceAndKeepsWhatWasRecorded) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string csv = dir.file("trace.csv");
    const std::string svg = dir.file("trace.svg");
    Recorder rec({"--port", sim.path(), "-o", csv, "--plot", svg, "--noise-restrain", "0",
                  "--discharge", "off"});
    ASSERT_TRUE(sim.waitForPackets(6000, 30s));
    sim.hangUp();
    const Outcome r = rec.wait();

    expectFailure({"unplugged", {}, 7, {sim.path(), " after ", "reconnect the instrument", "kept"}},
                  r);
    EXPECT_TRUE(r.err.find(std::strerror(EIO)) != std::string::npos ||
                r.err.find("hung up / was unplugged") != std::string::npos)
        << r.err;
    const std::optional<uint64_t> samples = summaryCount(r.out, "samples");
    ASSERT_TRUE(samples) << r.out;
    EXPECT_NE(r.err.find(" after " + std::to_string(*samples) + " samples"), std::string::npos)
        << r.err;
    const std::vector<Row> rows = parseCsv(slurp(csv));
    expectRowsFollowPackets(rows, sim.packets(), *samples);
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    EXPECT_EQ(xmlProblem(slurp(svg)), "");
}

// The summary counts the samples lost and the damaged bytes the library dropped;
// either above 0 brings a warning, which --quiet still prints, on standard error.
// The rows stay one per device time unit across the damage.
TEST(RecorderLine, SummaryCountsLostSamplesAndDiscardedBytes) {
    const std::vector<uint8_t> garbage(37, 0xAA);
    struct Case {
        std::string name;
        std::function<void(quelta_sim::Instrument &)> damage;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"clean", nullptr, false},
        {"damaged packets", [](quelta_sim::Instrument &sim) { sim.corruptNextPackets(5); }, false},
        {"garbage", [&](quelta_sim::Instrument &sim) { sim.sendRaw(garbage); }, false},
        {"garbage, quiet", [&](quelta_sim::Instrument &sim) { sim.sendRaw(garbage); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quelta_sim::Instrument sim;
        ScratchDir dir;
        const std::string csv = dir.file("trace.csv");
        std::vector<std::string> args{"--port", sim.path(), "--samples", "6000", "-o", csv};
        if (c.quiet) args.push_back("--quiet");
        Recorder rec(args);
        // Well before the 6000th packet, so the damage lands inside the recording.
        ASSERT_TRUE(sim.waitForPackets(2000, 30s));
        if (c.damage) c.damage(sim);
        const Outcome r = rec.wait();
        ASSERT_EQ(r.status, 0) << r.err;

        const std::vector<Row> rows = parseCsv(slurp(csv));
        ASSERT_GT(rows.size(), 6000u);
        for (std::size_t i = 1; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
        if (c.quiet) {
            EXPECT_EQ(r.out, "");
            const std::vector<std::string> err = lines(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_TRUE(err[0].starts_with("quelta-record: warning: " + sim.path() + ": "))
                << r.err;
            EXPECT_NE(err[0].find("0 samples lost"), std::string::npos) << r.err;
            EXPECT_NE(err[0].find("bytes discarded"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(summaryCount(r.out, "samples"), 6000u) << r.out;
        EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
        const std::optional<uint64_t> discarded = summaryCount(r.out, "discarded");
        ASSERT_TRUE(discarded) << r.out;
        const bool warned = r.out.find("\n  warning    ") != std::string::npos;
        if (c.damage) {
            EXPECT_GT(*discarded, 0u) << r.out;
            EXPECT_TRUE(warned) << r.out;
            EXPECT_NE(r.out.find(" " + std::to_string(*discarded) + " bytes discarded"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(*discarded, 0u) << r.out;
            EXPECT_FALSE(warned) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

// A second recorder on a port that a first one records from fails at once with
// the port-in-use status and never writes to the line; the first recording
// goes on to its end untouched.
TEST(RecorderPort, SecondRecorderOnABusyPortFailsAndTheFirstGoesOn) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string first = dir.file("first.csv");
    const std::string second = dir.file("second.csv");
    constexpr uint64_t kSamples = 20000;
    Recorder rec({"--port", sim.path(), "--samples", std::to_string(kSamples), "-o", first,
                  "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_TRUE(sim.waitForPackets(2000, 30s));

    const Outcome busy = run({"--port", sim.path(), "-o", second});
    EXPECT_EQ(busy.status, 3) << busy.err;
    const std::vector<std::string> err = lines(busy.err);
    ASSERT_FALSE(err.empty());
    // Before it, at most the library's own line about the same port.
    EXPECT_LE(err.size(), 2u) << busy.err;
    if (err.size() == 2) {
        EXPECT_EQ(err[0],
                  "quelta: cannot open " + sim.path() + ": the port is in use by another program");
    }
    EXPECT_TRUE(err.back().starts_with("quelta-record: cannot open " + sim.path() + ": "))
        << busy.err;
    EXPECT_NE(err.back().find("in use by another program"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out, "");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(sim.streaming());

    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(first)), sim.packets(), kSamples);
    EXPECT_EQ(summaryCount(r.out, "samples"), kSamples) << r.out;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    EXPECT_EQ(summaryCount(r.out, "discarded"), 0u) << r.out;
    // identify, type, start, start acknowledgement, stop: all from the first recorder
    sim.waitForFrames(5, 5s);
    EXPECT_EQ(sim.frames().size(), 5u);
}

// CPU seconds a process has used, user and system.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    if (f.size() < 13) return -1;
    // Fields 14 and 15 of the file; the first after the name is field 3.
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// While the stream is silent the recorder sleeps: over a quiet second it uses a
// small part of one, where a spinning thread would use all of it. The bound is
// generous on purpose; the figures belong to the benchmarks.
TEST(RecorderLine, QuietLineCostsAlmostNoCpu) {
    quelta_sim::Options so;
    so.maxPackets = 500;  // then silence, which the recorder gives up on after 3 s
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    Recorder rec({"--port", sim.path(), "-o", dir.file("trace.csv")});
    ASSERT_TRUE(sim.waitForPackets(500, 30s));
    std::this_thread::sleep_for(300ms);
    const double before = cpuSeconds(rec.pid());
    std::this_thread::sleep_for(1s);
    const double used = cpuSeconds(rec.pid()) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, 0.25) << "CPU seconds over a quiet second";
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 5) << r.err;
}

// --- JSON ------------------------------------------------------------------------------------

// The JSON document flattened by Python's own parser: "devices.0.mean_uA" -> "603.1", strings
// without their quotes, null as "null". A document that does not parse fails the test.
std::map<std::string, std::string> readJson(const std::string &path) {
    std::map<std::string, std::string> out;
    const std::string script =
        "import json,sys\n"
        "def walk(p, v):\n"
        "    if isinstance(v, dict):\n"
        "        for k in v: walk(p + [k], v[k])\n"
        "    elif isinstance(v, list):\n"
        "        for i, x in enumerate(v): walk(p + [str(i)], x)\n"
        "    else: print('.'.join(p) + '=' + (v if isinstance(v, str) else json.dumps(v)))\n"
        "walk([], json.load(open(sys.argv[1])))\n";
    ScratchDir dir;
    const std::string py = dir.file("flatten.py");
    std::ofstream(py) << script;
    const std::string cmd = "python3 '" + py + "' '" + path + "' 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run python3";
        return out;
    }
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << path << " is not JSON: " << text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// --- Reconnect -------------------------------------------------------------------------------

// Sets an environment variable for the recorders started while it lives.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

// The index of each row whose time is not the previous one's + 1.
std::vector<std::size_t> jumps(const std::vector<Row> &rows) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].time, rows[i].time) << "row " << i + 1;
        if (rows[i].time != rows[i - 1].time + 1) out.push_back(i);
    }
    return out;
}

// --reconnect with the instrument unplugged and plugged back in behind the same
// link: the recording goes on in the same outputs, the time column keeps
// increasing with one jump at the gap and nothing made up for it, the gap is
// in the summary and the JSON report, the instrument that came back got the
// same commands, and the sigrok output went on in a second file. An attempt on
// a port that is no instrument (the link, for a moment, to a plain file) is
// said and waited out, and nothing of it reaches the CSV on standard output.
TEST(RecorderReconnect, ReplugBehindTheSameLinkGoesOnInTheSameRecording) {
    ScratchDir dir;
    const std::string link = dir.file("usb-quelta_instrument_0042-if00-port0");
    const std::string json = dir.file("run.json");
    const std::string sr = dir.file("run.sr");
    auto first = std::make_unique<quelta_sim::Instrument>();
    fs::create_symlink(first->path(), link);
    Recorder rec(
        {"--port", link, "--reconnect", "-o", "-", "--sigrok", sr, "--json", json, "--mode", "2"});
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    first->hangUp();
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back \\(--reconnect\\)")));
    const std::vector<quelta_sim::Frame> sentFirst = first->frames();
    first.reset();

    fs::remove(link);
    std::ofstream(dir.file("plain")) << "not a port\n";
    fs::create_symlink(dir.file("plain"), link);
    ASSERT_TRUE(rec.awaitErr(std::regex("is not a serial port.*; waiting on")));
    quelta_sim::Instrument second;
    fs::create_symlink(second.path(), dir.file("next"));
    fs::rename(dir.file("next"), link);  // as udev replaces a link
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<Row> rows = parseCsv(r.out);
    const std::vector<std::size_t> at = jumps(rows);
    ASSERT_EQ(at.size(), 1u) << "one jump, at the gap";
    const std::size_t j = at[0];
    EXPECT_NE(r.err.find("back after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  reconnect  line gone at "), std::string::npos) << r.err;
    EXPECT_EQ(summaryCount(r.err, "pairs"), rows.size()) << r.err;

    std::map<std::string, std::string> v = readJson(json);
    EXPECT_EQ(v["devices.0.exit_reason"], "signal");
    EXPECT_EQ(v.count("devices.0.reconnections.1.went_at"), 0u);
    EXPECT_NE(v["devices.0.reconnections.0.back_at"], "null");
    EXPECT_EQ(v["devices.0.reconnections.0.last_time_units"],
              std::to_string(static_cast<uint64_t>(rows[j - 1].time)));
    EXPECT_EQ(v["devices.0.reconnections.0.next_time_units"],
              std::to_string(static_cast<uint64_t>(rows[j].time)));
    EXPECT_EQ(v["devices.0.outputs.1.kind"], "sigrok");
    EXPECT_EQ(v["devices.0.outputs.0.parts"], "null") << "one file";
    EXPECT_EQ(v["devices.0.outputs.1.parts.0.file"], sr);
    EXPECT_EQ(v["devices.0.outputs.1.parts.0.written"], "true");
    EXPECT_EQ(v["devices.0.outputs.1.parts.1.file"], dir.file("run-2.sr"));
    EXPECT_EQ(v["devices.0.outputs.1.parts.1.written"], "true");
    EXPECT_NE(r.err.find(sr + ", " + dir.file("run-2.sr")), std::string::npos) << r.err;

    // The same settings: the commands of the first connection again, then the stop.
    const std::vector<quelta_sim::Frame> sentSecond = second.frames();
    ASSERT_EQ(sentSecond.size(), sentFirst.size() + 1);
    for (std::size_t i = 0; i < sentFirst.size(); ++i)
        EXPECT_EQ(sentSecond[i].bytes, sentFirst[i].bytes) << "command " << i;

    if (std::system("sigrok-cli --version >/dev/null 2>&1") != 0) {
        std::printf("skipped the sigrok parts: sigrok-cli is not installed\n");
        return;
    }
    const std::size_t want[] = {j, rows.size() - j};
    for (int part = 0; part < 2; ++part) {
        const std::string file = part == 0 ? sr : dir.file("run-2.sr");
        const std::string show = dir.file("show.txt");
        ASSERT_EQ(
            std::system(("sigrok-cli -i '" + file + "' --show > '" + show + "' 2>&1").c_str()), 0);
        EXPECT_NE(slurp(show).find("Analog sample count: " + std::to_string(want[part])),
                  std::string::npos)
            << file << ": " << slurp(show);
    }
}

// A plain /dev/ttyUSB0 that comes back as ttyUSB1 (a scratch /dev and /sys
// tree): the recorder finds it by its USB serial number and leaves alone the
// other instrument that took the old name meanwhile.
TEST(RecorderReconnect, ANewDevNameWithTheSameSerialNumberIsFound) {
    ScratchDir t;
    fs::create_directories(t / "dev");
    const auto plug = [&](const std::string &tty, const std::string &usb, const std::string &serial,
                          const std::string &pty) {
        const fs::path dev = t / ("sys/devices/usb1/" + usb);
        fs::create_directories(dev / ("1-0:1.0/" + tty));
        std::ofstream(dev / "idVendor") << "1a86\n";
        std::ofstream(dev / "idProduct") << "7523\n";
        std::ofstream(dev / "serial") << serial << "\n";
        fs::create_directories(t / "sys/class/tty");
        fs::create_directory_symlink(dev / "1-0:1.0", dev / ("1-0:1.0/" + tty + "/device"));
        fs::create_directory_symlink(dev / ("1-0:1.0/" + tty), t / ("sys/class/tty/" + tty));
        fs::create_symlink(pty, t / ("dev/" + tty));
    };
    const ScopedEnv devDir("QUELTA_RECORD_TEST_DEV_DIR", (t / "dev").string());
    const ScopedEnv sysDir("QUELTA_RECORD_TEST_SYS_DIR", (t / "sys").string());
    auto first = std::make_unique<quelta_sim::Instrument>();
    plug("ttyUSB0", "1-1", "QX1", first->path());
    const std::string port = (t / "dev/ttyUSB0").string();
    const std::string csv = t.file("run.csv");
    Recorder rec({"--port", port, "--reconnect", "-o", csv});
    ASSERT_TRUE(first->waitForPackets(3000, 30s));
    first->hangUp();
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    first.reset();
    fs::remove(t / "dev/ttyUSB0");
    fs::remove(t / "sys/class/tty/ttyUSB0");

    quelta_sim::Instrument other;
    plug("ttyUSB0", "1-2", "OTHER", other.path());
    quelta_sim::Instrument second;
    plug("ttyUSB1", "1-1", "QX1", second.path());
    ASSERT_TRUE(second.waitForPackets(3000, 30s));
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(other.frames().empty()) << "the other instrument was opened";
    EXPECT_NE(r.out.find("\n  stopped    by SIGTERM"), std::string::npos) << r.out;
    const std::vector<Row> rows = parseCsv(slurp(csv));
    EXPECT_EQ(jumps(rows).size(), 1u);
    EXPECT_EQ(summaryCount(r.out, "pairs"), rows.size()) << r.out;
}

// SIGTERM while the instrument is away ends the recording cleanly (status 0),
// with what was recorded kept and the gap that did not end listed; the status
// line says that it waits.
TEST(RecorderReconnect, ASignalWhileWaitingEndsTheRecordingCleanly) {
    ScratchDir dir;
    const std::string link = dir.file("instrument");
    quelta_sim::Instrument sim;
    fs::create_symlink(sim.path(), link);
    const std::string json = dir.file("run.json");
    Recorder rec({"--port", link, "--reconnect", "-o", dir.file("run.csv"), "--json", json});
    ASSERT_TRUE(sim.waitForPackets(3000, 30s));
    sim.hangUp();
    ASSERT_TRUE(rec.awaitErr(std::regex("waiting for it to come back")));
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the instrument had not come back when the recording ended"),
              std::string::npos)
        << r.out;
    std::map<std::string, std::string> v = readJson(json);
    EXPECT_EQ(v["devices.0.exit_reason"], "signal");
    EXPECT_EQ(v["devices.0.reconnections.0.back_at"], "null");
    EXPECT_EQ(v["devices.0.reconnections.0.next_time_units"], "null");
    EXPECT_EQ(parseCsv(slurp(dir.file("run.csv"))).size(), summaryCount(r.out, "pairs"));
}

double number(const std::map<std::string, std::string> &j, const std::string &key) {
    const auto it = j.find(key);
    if (it == j.end() || it->second == "null") {
        ADD_FAILURE() << key << " missing or null";
        return std::nan("");
    }
    return std::stod(it->second);
}

// The summary as JSON carries the figures in the units their names give, the
// versions, the settings and the wall-clock start, which is stamped when the
// start reply arrived: between the launch and the end of the run, in ISO 8601
// UTC with microseconds, and the same in the text summary. With --supply the
// energy and the mean power follow from the charge and the mean.
// The report is written whole or not at all: a run killed before its end
// leaves the previous report as it was, and nothing beside it.
TEST(RecorderJson, AKilledRunLeavesThePreviousReport) {
    ScratchDir dir;
    const std::string json = dir.file("run.json");
    std::ofstream(json) << "{\"previous\": true}\n";
    Recorder rec({"--json", json, "--duration", "30", "-o", dir.file("t.csv"), "--quiet"});
    // Until the recording is under way: the CSV grows.
    for (int i = 0;
         i < 500 && (!fs::exists(dir.file("t.csv")) || fs::file_size(dir.file("t.csv")) < 100000);
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(fs::file_size(dir.file("t.csv")), 100000u);
    rec.signal(SIGKILL);
    EXPECT_EQ(rec.wait().status, 128 + SIGKILL);
    EXPECT_EQ(slurp(json), "{\"previous\": true}\n");
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.json", "t.csv"}));
}

TEST(RecorderJson, SummaryFiguresStartAndEnergy) {
    ScratchDir dir;
    const std::string json = dir.file("run.json");
    const auto launched = std::chrono::system_clock::now();
    const Outcome r = run({"--samples", "20001", "--json", json, "--supply", "3.3",
                           "--noise-restrain", "0", "--discharge", "off"});
    const auto ended = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(json);

    EXPECT_EQ(j.at("tool"), "quelta-record");
    EXPECT_TRUE(j.at("tool_version").starts_with("1."));
    EXPECT_EQ(j.at("library_version"), "1031");
    EXPECT_EQ(j.at("exit_status"), "0");
    EXPECT_EQ(j.count("totals.devices"), 0u) << "totals with one device";
    EXPECT_EQ(j.at("devices.0.firmware"), "103");
    EXPECT_EQ(j.at("devices.0.settings.type"), "0");
    EXPECT_EQ(j.at("devices.0.settings.mode"), "null");
    EXPECT_EQ(number(j, "devices.0.settings.supply_V"), 3.3);
    EXPECT_EQ(number(j, "devices.0.settings.tick_s"), 1e-5);
    EXPECT_EQ(j.at("devices.0.exit_reason"), "samples");
    EXPECT_EQ(j.at("devices.0.exit_status"), "0");
    EXPECT_EQ(number(j, "devices.0.samples"), 20001);
    EXPECT_EQ(std::to_string(static_cast<uint64_t>(number(j, "devices.0.pairs"))),
              std::to_string(*summaryCount(r.out, "pairs")));

    const std::string started = j.at("devices.0.started_at");
    const std::regex iso(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(started, m, iso)) << started;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                    std::chrono::microseconds(std::stoi(m[7]));
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::microseconds>(launched));
    EXPECT_LE(at, ended);
    EXPECT_NE(r.out.find("\n  started    " + started + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  json       " + json + "\n"), std::string::npos) << r.out;
    for (const char *figure : {"devices.0.mean_uA", "devices.0.charge_uC", "devices.0.charge_uAh",
                               "devices.0.energy_mJ", "devices.0.mean_power_mW"})
        EXPECT_LE(significantDigits(j.at(figure)), 9) << figure << " " << j.at(figure);

    const double units = number(j, "devices.0.duration_units");
    EXPECT_NEAR(number(j, "devices.0.duration_s"), units * 1e-5, 1e-9);
    const double mean = number(j, "devices.0.mean_uA");
    const double profileMean = quelta_sim::defaultProfileMeanUA();
    EXPECT_NEAR(mean, profileMean, profileMean * 0.002);
    EXPECT_EQ(number(j, "devices.0.min_uA"), -0.3);
    EXPECT_NEAR(number(j, "devices.0.max_uA"), 12020, 20);
    const double charge = number(j, "devices.0.charge_uC");
    // Each figure carries 9 significant digits: within 1e-8 of each other.
    EXPECT_NEAR(charge, mean * units * 1e-5, charge * kFigures);
    EXPECT_NEAR(number(j, "devices.0.charge_uAh"), charge / 3600, charge / 3600 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.energy_mJ"), charge * 3.3 / 1000,
                charge * 3.3 / 1000 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.energy_mWh"), charge * 3.3 / 3.6e6,
                charge * 3.3 / 3.6e6 * kFigures);
    EXPECT_NEAR(number(j, "devices.0.mean_power_mW"), mean * 3.3 / 1000,
                mean * 3.3 / 1000 * kFigures);
    EXPECT_NE(r.out.find("\n  energy     "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" at 3.300 V\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  power      "), std::string::npos) << r.out;
}

// --- Several instruments ------------------------------------------------------------------

// Two instruments recorded by one process: each its own CSV ({n}) and chart ({port}), each CSV
// the packets of its own instrument, a summary per device, then the totals; the JSON holds
// both and the totals.
TEST(RecorderDevices, SeveralPortsRecordSideBySide) {
    quelta_sim::Options a;
    a.startTime = 1000;
    quelta_sim::Options b;
    b.startTime = 77777;
    b.profile = [](uint64_t i) { return quelta_sim::wholeWord(static_cast<int32_t>(i % 7)); };
    quelta_sim::Instrument simA(a);
    quelta_sim::Instrument simB(b);
    ScratchDir dir;
    constexpr uint64_t kSamples = 3000;
    const Outcome r =
        run({"--port", simA.path(), "--port", simB.path(), "--samples", std::to_string(kSamples),
             "-o", dir.file("trace-{n}.csv"), "--plot", dir.file("chart-{port}.svg"), "--json",
             dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(simA.waitForPackets(kSamples, 5s));
    ASSERT_TRUE(simB.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(dir.file("trace-1.csv"))), simA.packets(), kSamples);
    expectRowsFollowPackets(parseCsv(slurp(dir.file("trace-2.csv"))), simB.packets(), kSamples);
    for (const auto &sim : {&simA, &simB}) {
        const std::string svg =
            dir.file("chart-" + fs::path(sim->path()).filename().string() + ".svg");
        EXPECT_EQ(xmlProblem(slurp(svg)), "") << svg;
    }
    const std::size_t first = r.out.find("quelta-record summary, device 1\n");
    const std::size_t second = r.out.find("quelta-record summary, device 2\n");
    const std::size_t totals = r.out.find("quelta-record totals, 2 devices\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    ASSERT_NE(totals, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, totals);
    EXPECT_NE(r.out.find(simA.path(), first), std::string::npos);
    EXPECT_EQ(summaryCount(r.out.substr(totals), "samples"), 2 * kSamples) << r.out;

    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("devices.0.port"), simA.path());
    EXPECT_EQ(j.at("devices.1.port"), simB.path());
    EXPECT_EQ(j.at("devices.1.device"), "2");
    EXPECT_EQ(j.at("devices.1.outputs.0.file"), dir.file("trace-2.csv"));
    EXPECT_EQ(j.at("devices.1.outputs.0.written"), "true");
    EXPECT_EQ(number(j, "devices.1.max_uA"), 6);
    EXPECT_EQ(number(j, "totals.devices"), 2);
    EXPECT_EQ(number(j, "totals.samples"), 2 * kSamples);
    EXPECT_NEAR(number(j, "totals.charge_uC"),
                number(j, "devices.0.charge_uC") + number(j, "devices.1.charge_uC"), 1e-6);
}

// The rows of a CSV whose time column is UTC text: (µs since 1970, current).
std::vector<std::pair<int64_t, double>> parseUtcCsv(const std::string &text) {
    std::vector<std::pair<int64_t, double>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,current_uA");
    const std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z,(-?[0-9.e+-]+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) {
            ADD_FAILURE() << "malformed row " << rows.size() + 1 << ": '" << line << "'";
            break;
        }
        std::tm t{};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        rows.emplace_back(static_cast<int64_t>(timegm(&t)) * 1'000'000 + std::stoll(m[7]),
                          std::stod(m[8]));
    }
    return rows;
}

int64_t micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Two instruments whose clocks are off by +80 and -50 ppm, recorded at once
// with --time utc: the row of a packet gives the host time its write left the
// simulator (the last packet of a write, whose delivery is the least delayed)
// within 1 ms for each, so the two line up; the JSON gives each drift. The
// write's moment is known between its start and its return (a writer thread
// held up after the write widens that): a row within it is exact.
TEST(RecorderTime, TwoClocksLineUpOnUtcAndTheirDriftIsMeasured) {
    const double ppm[] = {80, -50};
    std::vector<std::unique_ptr<quelta_sim::Instrument>> sims;
    for (const double p : ppm) {
        quelta_sim::Options o;
        o.clockPpm = p;
        o.startTime = p > 0 ? 5000 : 700000;
        sims.push_back(std::make_unique<quelta_sim::Instrument>(o));
    }
    ScratchDir dir;
    const Outcome r =
        run({"--port", sims[0]->path(), "--port", sims[1]->path(), "--duration", "6", "--time",
             "utc", "--raw", dir.file("raw-{n}.csv"), "--json", dir.file("run.json"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    std::vector<double> errors[2];
    for (std::size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const auto rows = parseUtcCsv(slurp(dir.file("raw-" + std::to_string(d + 1) + ".csv")));
        const std::vector<quelta_sim::Packet> packets = sims[d]->packets();
        ASSERT_GT(rows.size(), 50'000u);
        ASSERT_GE(packets.size(), rows.size());
        for (std::size_t k = 1; k < rows.size(); ++k)
            ASSERT_GE(rows[k].first, rows[k - 1].first) << "row " << k;
        // The last packet of the write carrying every 5,000th packet: its row's
        // time against the moment that write returned.
        for (std::size_t k = 5000; k + 1 < rows.size(); k += 5000) {
            std::size_t last = k;
            while (last + 1 < rows.size() && packets[last + 1].written == packets[k].written)
                ++last;
            if (last + 1 == rows.size()) break;
            ASSERT_EQ(rows[last].second, quelta_sim::wordToUA(packets[last].word));
            const int64_t began = micros(packets[last].writeBeganUtc);
            const int64_t returned = micros(packets[last].writtenUtc);
            errors[d].push_back(static_cast<double>(rows[last].first -
                                                    std::clamp(rows[last].first, began, returned)));
        }
        ASSERT_GE(errors[d].size(), 8u);
        for (const double e : errors[d]) EXPECT_LT(std::abs(e), 1000) << e << " µs from the write";
        const std::string clock = "devices." + std::to_string(d) + ".clock.";
        EXPECT_NEAR(number(j, clock + "drift_ppm"), ppm[d], 10);
        EXPECT_LT(number(j, clock + "residual_us"), 1000);
        EXPECT_EQ(j.at("devices." + std::to_string(d) + ".settings.time"), "utc");
    }
    // The same host instant, as each instrument's rows place it.
    for (std::size_t i = 0; i < std::min(errors[0].size(), errors[1].size()); ++i)
        EXPECT_LT(std::abs(errors[0][i] - errors[1][i]), 1000) << i;
}

// --time seconds counts from the recording's first sample, --time epoch is
// the wall clock in seconds; both with microseconds, increasing.
TEST(RecorderTime, SecondsAndEpochColumns) {
    ScratchDir dir;
    const int64_t before = micros(std::chrono::system_clock::now());
    const Outcome r =
        run({"--duration", "1", "--time", "seconds", "--raw", dir.file("s.csv"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Outcome e = run({"--duration", "1", "--time", "epoch", "--stats", dir.file("e.csv"),
                           "--every", "200ms", "--quiet"});
    ASSERT_EQ(e.status, 0) << e.err;
    const int64_t after = micros(std::chrono::system_clock::now());
    const std::regex number6(R"(-?\d+\.\d{6})");
    const std::vector<Row> s = parseCsv(slurp(dir.file("s.csv")));
    ASSERT_GT(s.size(), 5000u);
    EXPECT_EQ(s[0].time, 0);
    for (std::size_t k = 1; k < s.size(); ++k) ASSERT_GE(s[k].time, s[k - 1].time);
    EXPECT_NEAR(s.back().time, 1.0, 0.1);
    std::istringstream in(slurp(dir.file("e.csv")));
    std::string line;
    std::getline(in, line);
    int windows = 0;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = splitFields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        ASSERT_TRUE(std::regex_match(f[0], number6)) << line;
        const double start = std::stod(f[0]);
        const double end = std::stod(f[1]);
        EXPECT_GT(start * 1e6, static_cast<double>(before));
        EXPECT_LT(end * 1e6, static_cast<double>(after));
        EXPECT_NEAR(end - start, 0.2, windows < 4 ? 0.001 : 0.2);
        ++windows;
    }
    EXPECT_GE(windows, 4);
    // Without a time column to write, --time is bad usage.
    expectFailure(
        {"time without a row output", {}, 2, {"--time applies to", "-o, --raw and --stats"}},
        run({"--time", "utc", "--plot", dir.file("t.svg")}));
    EXPECT_FALSE(fs::exists(dir.file("t.svg")));
}

// One instrument unplugged mid-run ends its own recording with status 7, kept
// and summarised; the other records to its end; the process exits with the
// failure's status.
TEST(RecorderDevices, AnUnpluggedOneEndsAloneAndTheOthersGoOn) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument stays(so);
    quelta_sim::Instrument goes(so);
    ScratchDir dir;
    constexpr uint64_t kSamples = 25000;
    Recorder rec({"--port", stays.path(), "--port", goes.path(), "--samples",
                  std::to_string(kSamples), "-o", dir.file("t-{n}.csv"), "--json",
                  dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_TRUE(goes.waitForPackets(3000, 30s));
    goes.hangUp();
    const Outcome r = rec.wait();
    expectFailure({"unplugged", {}, 7, {goes.path(), "reconnect the instrument"}}, r);
    EXPECT_EQ(r.err.find(stays.path()), std::string::npos) << r.err;

    ASSERT_TRUE(stays.waitForPackets(kSamples, 5s));
    expectRowsFollowPackets(parseCsv(slurp(dir.file("t-1.csv"))), stays.packets(), kSamples);
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("exit_status"), "7");
    EXPECT_EQ(j.at("devices.0.exit_status"), "0");
    EXPECT_EQ(number(j, "devices.0.samples"), kSamples);
    EXPECT_EQ(j.at("devices.1.exit_status"), "7");
    EXPECT_EQ(j.at("devices.1.exit_reason"), "line_gone");
    const double taken = number(j, "devices.1.samples");
    // The bytes still in the pty when it hangs up go with it: the recorder
    // took most, not all, of the 3000 packets sent before.
    EXPECT_GE(taken, 2000);
    EXPECT_LT(taken, kSamples);
    expectRowsFollowPackets(parseCsv(slurp(dir.file("t-2.csv"))), goes.packets(),
                            static_cast<uint64_t>(taken));
    EXPECT_NE(r.out.find("quelta-record summary, device 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  recorded   1 of 2 devices"), std::string::npos) << r.out;
}

// --- Ends of a recording -----------------------------------------------------------------------

// A full disk ends the recording with status 6 and keeps the rest: the chart and
// the JSON are written, and the summary names only what reached its file.
TEST(RecorderErrors, FullDiskKeepsTheOtherOutputs) {
    ScratchDir dir;
    const std::string svg = dir.file("chart.svg");
    const std::string json = dir.file("run.json");
    const Outcome r = run({"-o", "/dev/full", "--plot", svg, "--json", json, "--samples", "20000"});
    expectFailure({"full disk", {}, 6, {"/dev/full", "No space left on device"}}, r);
    EXPECT_EQ(r.out.find("written to /dev/full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/full could not be written whole"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  plot       " + svg + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(xmlProblem(slurp(svg)), "");
    const std::map<std::string, std::string> j = readJson(json);
    EXPECT_EQ(j.at("devices.0.exit_status"), "6");
    EXPECT_EQ(j.at("devices.0.exit_reason"), "output");
    EXPECT_EQ(j.at("devices.0.outputs.0.written"), "false");
    EXPECT_EQ(j.at("devices.0.outputs.1.kind"), "plot");
    EXPECT_EQ(j.at("devices.0.outputs.1.written"), "true");
}

// Resident memory of a process, kB.
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// An instrument that sends as fast as the pty takes it (many times the line
// rate) recorded to every output but the sigrok session (which spools to disk)
// at once: once the library's ring has been filled (1,000,001 samples), the
// recorder's memory stays where it was while as many samples again pass, also
// with the chart cut into parts every 20 ms. Keeping the pairs, or anything of
// a finished part, would add tens of MB.
TEST(RecorderLine, MemoryStaysFlat) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own bookkeeping grows with the run";
#endif
    const std::vector<std::vector<std::string>> cases{{}, {"--split", "20ms"}};
    for (const std::vector<std::string> &extra : cases) {
        SCOPED_TRACE(extra.empty() ? "one file each" : "parts");
#if defined(__SANITIZE_ADDRESS__)
        // Its quarantine keeps what each finished part let go.
        if (!extra.empty()) continue;
#endif
        quelta_sim::Options so;
        so.packetsPerSecond = 0;
        so.recordPackets = false;
        quelta_sim::Instrument sim(so);
        ScratchDir dir;
        std::vector<std::string> args{"--port", sim.path(),        "-o",      "/dev/null",
                                      "--raw",  "/dev/null",       "--stats", "/dev/null",
                                      "--plot", dir.file("c.svg"), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        Recorder rec(args);
        const auto sent = [&](uint64_t n) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (sim.packetsSent() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            return sim.packetsSent() >= n;
        };
        ASSERT_TRUE(sent(1'500'000));
        const long early = residentKb(rec.pid());
        ASSERT_TRUE(sent(3'000'000));
        const long late = residentKb(rec.pid());
        rec.signal(SIGINT);
        const Outcome r = rec.wait();
        ASSERT_GT(early, 0);
        EXPECT_LT(late - early, 4096) << "kB grown over 1.5 million samples";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(dir.names().size(), extra.empty() ? 1u : 5u) << "parts of the chart";
    }
}

// --- The other outputs ------------------------------------------------------------------------

// --raw has a row per instrument sample: exactly the packets, at their own times,
// each also a row of the full-rate CSV beside it.
TEST(RecorderOutputs, RawRowsAreTheSamplesOwn) {
    quelta_sim::Options so;
    so.startTime = 1234;
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    constexpr uint64_t kSamples = 3000;
    const Outcome r = run({"--port", sim.path(), "--samples", std::to_string(kSamples), "--raw",
                           dir.file("raw.csv"), "-o", dir.file("all.csv"), "--noise-restrain", "0",
                           "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(kSamples, 5s));
    const std::vector<Row> raw = parseCsv(slurp(dir.file("raw.csv")));
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    expectRowsFollowPackets(all, sim.packets(), kSamples);
    const std::vector<quelta_sim::Packet> packets = sim.packets();
    ASSERT_EQ(raw.size(), kSamples);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        ASSERT_EQ(raw[k].time, packets[k].time29) << "sample " << k;
        ASSERT_EQ(raw[k].current, quelta_sim::wordToUA(packets[k].word)) << "sample " << k;
        ASSERT_EQ(all[static_cast<std::size_t>(raw[k].time - all[0].time)].current, raw[k].current);
    }
    EXPECT_NE(r.out.find("\n  raw        " + dir.file("raw.csv") + "\n"), std::string::npos)
        << r.out;
}

// --stats --every S: one row per S seconds of device time, the figures of the
// full-rate rows in that window.
TEST(RecorderOutputs, StatsRowsSummariseEachWindow) {
    ScratchDir dir;
    const Outcome r = run({"--samples", "20001", "--stats", dir.file("stats.csv"), "--every",
                           "50ms", "-o", dir.file("all.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    const std::string text = slurp(dir.file("stats.csv"));
    ASSERT_TRUE(text.starts_with("start,end,mean_uA,min_uA,max_uA,charge_uC\n")) << text;
    std::istringstream in(text.substr(text.find('\n') + 1));
    constexpr double kWindow = 5000;  // 0.05 s of 10 µs units
    std::size_t rows = 0;
    double covered = 0;
    for (std::string line; std::getline(in, line); ++rows) {
        std::array<double, 6> f{};
        std::istringstream fields(line);
        char comma = 0;
        fields >> f[0] >> comma >> f[1] >> comma >> f[2] >> comma >> f[3] >> comma >> f[4] >>
            comma >> f[5];
        ASSERT_FALSE(fields.fail()) << line;
        // The mean and the charge carry the digits the measurement does, not
        // the noise of summing doubles.
        const std::vector<std::string> texts = splitFields(line);
        ASSERT_EQ(texts.size(), 6u) << line;
        EXPECT_LE(significantDigits(texts[2]), 9) << line;
        EXPECT_LE(significantDigits(texts[5]), 9) << line;
        EXPECT_EQ(f[0], all[0].time + static_cast<double>(rows) * kWindow) << line;
        double sum = 0, lo = 1e300, hi = -1e300, n = 0;
        for (const Row &row : all)
            if (row.time >= f[0] && row.time < f[1]) {
                sum += row.current;
                lo = std::min(lo, row.current);
                hi = std::max(hi, row.current);
                ++n;
            }
        covered += n;
        ASSERT_GT(n, 0) << line;
        EXPECT_NEAR(f[2], sum / n, kFigures * std::fabs(sum / n) + 1e-9) << line;
        EXPECT_EQ(f[3], lo) << line;
        EXPECT_EQ(f[4], hi) << line;
        EXPECT_NEAR(f[5], sum * 1e-5, kFigures * std::fabs(sum * 1e-5)) << line;
    }
    EXPECT_EQ(rows, static_cast<std::size_t>(std::ceil(static_cast<double>(all.size()) / kWindow)));
    EXPECT_EQ(covered, static_cast<double>(all.size()));
}

bool haveSigrokCli() {
    return std::system("sigrok-cli --version >/dev/null 2>&1") == 0;
}

// The values sigrok-cli reads from a session file, as it prints them (six
// significant digits); fails the test when it cannot read it.
std::vector<double> sigrokValues(const std::string &sr, const ScratchDir &dir) {
    const std::string values = dir.file("values.csv");
    EXPECT_EQ(
        std::system(
            ("sigrok-cli -i '" + sr + "' -O csv:header=false > '" + values + "' 2>&1").c_str()),
        0)
        << slurp(values).substr(0, 400);
    std::vector<double> out;
    std::istringstream in(slurp(values));
    // A line that names the quantity comes before the values.
    for (std::string line; std::getline(in, line);) {
        double v = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (ec == std::errc() && end == line.data() + line.size()) out.push_back(v);
    }
    fs::remove(values);
    return out;
}

// The currents of the CSV rows, one sigrok value each from the first on.
void expectSigrokHoldsRows(const std::vector<double> &values, const std::vector<Row> &rows,
                           std::size_t count) {
    ASSERT_GE(values.size(), count);
    ASSERT_GE(rows.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_NEAR(values[i], rows[i].current, 1e-5 * (1 + std::fabs(rows[i].current)))
            << "value " << i;
}

// -o FILE.sr writes a sigrok session, which sigrok-cli reads back with one value
// per device time unit; --sigrok names one beside a CSV, whose rows it holds.
TEST(RecorderOutputs, SigrokSessionReadsBackThroughSigrokCli) {
    if (!haveSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    ScratchDir dir;
    const std::string sr = dir.file("trace.sr");
    const Outcome byName = run({"--samples", "3000", "-o", sr});
    ASSERT_EQ(byName.status, 0) << byName.err;
    EXPECT_EQ(slurp(sr).substr(0, 2), "PK") << "not a zip archive";
    const std::string show = dir.file("show.txt");
    ASSERT_EQ(std::system(("sigrok-cli -i '" + sr + "' --show > '" + show + "' 2>&1").c_str()), 0);
    const std::optional<uint64_t> pairs = summaryCount(byName.out, "pairs");
    ASSERT_TRUE(pairs) << byName.out;
    EXPECT_NE(slurp(show).find("Analog sample count: " + std::to_string(*pairs)), std::string::npos)
        << slurp(show);
    EXPECT_NE(byName.out.find("\n  sigrok     " + sr + "\n"), std::string::npos) << byName.out;

    const std::string second = dir.file("second.sr");
    const Outcome beside = run({"--samples", "500", "--sigrok", second, "-o", dir.file("all.csv")});
    ASSERT_EQ(beside.status, 0) << beside.err;
    const std::vector<Row> all = parseCsv(slurp(dir.file("all.csv")));
    const std::vector<double> values = sigrokValues(second, dir);
    EXPECT_EQ(values.size(), all.size());
    expectSigrokHoldsRows(values, all, all.size());
}

// The rows of a CSV file up to its last whole line: a killed run's last row may
// be cut short.
std::vector<Row> wholeRows(std::string text) {
    text.resize(text.rfind('\n') + 1);
    return parseCsv(text);
}

// A run killed with SIGKILL loses at most the last second or two of each
// output. Measured against the full-rate CSV (whose 64 KiB blocks reach the
// file every few hundredths of a second): the statistics rows, a few a second
// that would sit in a buffer for over ten seconds, and the sigrok values, whose
// 4 MiB chunk takes ten seconds to fill, are all there up to about a second
// before the kill. The sigrok session's spool refuses a new run and --recover
// builds an archive of it that sigrok-cli reads, holding the rows' currents.
TEST(RecorderCrash, AKilledRunKeepsAllButTheLastSecond) {
    if (!haveSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    ScratchDir dir;
    const std::string csv = dir.file("t.csv");
    const std::string stats = dir.file("s.csv");
    const std::string sr = dir.file("t.sr");
    Recorder rec({"-o", csv, "--stats", stats, "--every", "200ms", "--sigrok", sr, "--quiet"});
    // Seconds of rows (100,000 a second, some 20 bytes each).
    for (const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(csv) || fs::file_size(csv) < 10'000'000);)
        std::this_thread::sleep_for(20ms);
    rec.signal(SIGKILL);
    ASSERT_EQ(rec.wait().status, 128 + SIGKILL);
    const std::vector<Row> rows = wholeRows(slurp(csv));
    ASSERT_FALSE(rows.empty());
    const double first = rows.front().time;
    const double reached = rows.back().time;
    ASSERT_GT(reached - first, 300'000) << "three seconds";
    constexpr double kAllowedLoss = 250'000;  // 2.5 s of 10 µs units

    const std::string statsText = slurp(stats);
    std::istringstream statsRows(statsText.substr(0, statsText.rfind('\n') + 1));
    std::string line;
    std::getline(statsRows, line);
    EXPECT_EQ(line, "start,end,mean_uA,min_uA,max_uA,charge_uC");
    double statsEnd = first;
    for (double expectStart = first; std::getline(statsRows, line); expectStart += 20'000) {
        const std::vector<std::string> f = splitFields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        EXPECT_EQ(std::stod(f[0]), expectStart) << line;
        statsEnd = std::stod(f[1]);
    }
    EXPECT_GE(statsEnd, reached - kAllowedLoss) << "statistics rows kept";

    const std::string spool = sr + ".spool";
    EXPECT_FALSE(fs::exists(sr));
    ASSERT_TRUE(fs::exists(spool));
    const auto spooled = fs::file_size(spool);
    const Outcome refused = run({"--samples", "100", "--sigrok", sr});
    EXPECT_EQ(refused.status, 6) << refused.err;
    EXPECT_NE(refused.err.find("quelta-record --recover " + sr), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(spool), spooled) << "the spool was touched";

    const Outcome recovered = run({"--recover", sr});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_FALSE(fs::exists(spool));
    const std::vector<double> values = sigrokValues(sr, dir);
    EXPECT_GE(static_cast<double>(values.size()), reached - first + 1 - kAllowedLoss)
        << "sigrok values kept";
    expectSigrokHoldsRows(values, rows, std::min(values.size(), rows.size()));

    const Outcome again = run({"--recover", sr});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_NE(again.err.find("nothing to recover"), std::string::npos) << again.err;
}

// --split 1s over a few seconds: every output is cut into parts of the same
// numbers, each valid on its own. Each CSV part starts with its header; the
// parts' rows one after the other are contiguous, none lost or repeated, and
// each part ends where a sample ends (with a raw row); the statistics rows are
// whole windows, one after the other across the parts; each sigrok part reads
// back through sigrok-cli holding its CSV part's currents; the JSON lists the
// parts, which are the files there are.
TEST(RecorderSplit, PartsAreEachValidAndLoseNoRow) {
    const bool sigrok = haveSigrokCli();
    ScratchDir dir;
    std::vector<std::string> args{"--duration", "3.5",
                                  "--split",    "1s",
                                  "-o",         dir.file("t.csv"),
                                  "--raw",      dir.file("r{part}.csv"),
                                  "--stats",    dir.file("s.csv"),
                                  "--every",    "100ms",
                                  "--json",     dir.file("run.json"),
                                  "--quiet"};
    if (sigrok) args.insert(args.end(), {"--sigrok", dir.file("t.sr")});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(run({"--split", "1s"}).status, 2) << "nothing to split";

    const auto partsOf = [&](int output, const std::string &pattern) {
        const std::string at = "devices.0.outputs." + std::to_string(output) + ".";
        EXPECT_EQ(j.at(at + "file"), dir.file(pattern));
        std::vector<std::string> names;
        for (int n = 0; j.contains(at + "parts." + std::to_string(n) + ".file"); ++n) {
            const std::string part = at + "parts." + std::to_string(n) + ".";
            EXPECT_EQ(j.at(part + "written"), "true");
            names.push_back(j.at(part + "file"));
            EXPECT_TRUE(fs::exists(names.back())) << names.back();
        }
        return names;
    };
    const std::vector<std::string> csv = partsOf(0, "t-{part}.csv");
    const std::vector<std::string> raw = partsOf(1, "r{part}.csv");
    const std::vector<std::string> stats = partsOf(2, "s-{part}.csv");
    ASSERT_GE(csv.size(), 3u);
    ASSERT_LE(csv.size(), 5u);
    EXPECT_EQ(csv.front(), dir.file("t-0001.csv"));
    EXPECT_EQ(raw.back(), dir.file("r000" + std::to_string(raw.size()) + ".csv"));
    ASSERT_EQ(raw.size(), csv.size());
    ASSERT_EQ(stats.size(), csv.size());
    EXPECT_EQ(dir.names().size(), (sigrok ? 4 : 3) * csv.size() + 1) << "the parts and the JSON";

    std::vector<std::vector<Row>> rows;
    std::optional<double> next;
    for (std::size_t k = 0; k < csv.size(); ++k) {
        rows.push_back(parseCsv(slurp(csv[k])));
        const std::vector<Row> samples = parseCsv(slurp(raw[k]));
        ASSERT_FALSE(rows[k].empty()) << csv[k];
        ASSERT_FALSE(samples.empty()) << raw[k];
        for (const Row &row : rows[k]) {
            if (next) {
                ASSERT_EQ(row.time, *next) << csv[k];
            }
            next = row.time + 1;
        }
        EXPECT_EQ(samples.back().time, rows[k].back().time) << "a sample ends the part " << csv[k];
        EXPECT_GE(samples.front().time, rows[k].front().time) << raw[k];
    }

    double start = rows.front().front().time;
    std::size_t windows = 0;
    for (const std::string &part : stats) {
        const std::string text = slurp(part);
        ASSERT_TRUE(text.starts_with("start,end,mean_uA,min_uA,max_uA,charge_uC\n")) << part;
        std::istringstream in(text.substr(text.find('\n') + 1));
        for (std::string line; std::getline(in, line); ++windows) {
            const std::vector<std::string> f = splitFields(line);
            ASSERT_EQ(f.size(), 6u) << part << ": " << line;
            EXPECT_EQ(std::stod(f[0]), start) << part << ": " << line;
            start = std::stod(f[1]);
        }
    }
    EXPECT_EQ(start, rows.back().back().time + 1) << "the windows cover every row";
    EXPECT_EQ(windows, static_cast<std::size_t>(std::ceil(
                           (rows.back().back().time + 1 - rows.front().front().time) / 10'000)))
        << "each window whole in one part";

    if (!sigrok) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    const std::vector<std::string> sr = partsOf(3, "t-{part}.sr");
    ASSERT_EQ(sr.size(), csv.size());
    for (std::size_t k = 0; k < sr.size(); ++k) {
        SCOPED_TRACE(sr[k]);
        const std::vector<double> values = sigrokValues(sr[k], dir);
        EXPECT_EQ(values.size(), rows[k].size());
        expectSigrokHoldsRows(values, rows[k], std::min(values.size(), rows[k].size()));
    }
}

// --trigger-below: nothing is saved until the current first falls below the
// level (the end of the profile's burst, at sample 500); then --pre seconds from
// before it and --samples samples from it on, ending where a sample ends.
TEST(RecorderTrigger, SavesFromTheCrossingWithWhatCameBefore) {
    quelta_sim::Instrument sim;
    ScratchDir dir;
    const Outcome r = run({"--port", sim.path(), "--trigger-below", "100", "--pre", "10ms",
                           "--samples", "1000", "-o", dir.file("t.csv"), "--json",
                           dir.file("run.json"), "--noise-restrain", "0", "--discharge", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.waitForPackets(1500, 5s));
    const std::vector<quelta_sim::Packet> packets = sim.packets();
    const double trigger = packets[500].time29;
    const std::vector<Row> rows = parseCsv(slurp(dir.file("t.csv")));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().time, trigger - 1000);  // 0.01 s of 10 µs units
    EXPECT_EQ(rows.back().time, packets[1499].time29);
    EXPECT_EQ(rows.back().current, quelta_sim::wordToUA(packets[1499].word));
    for (std::size_t i = 1; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].time, rows[i - 1].time + 1) << "row " << i;
    const auto at = static_cast<std::size_t>(trigger - rows.front().time);
    EXPECT_GE(rows[at - 1].current, 100);
    EXPECT_LT(rows[at].current, 100);

    const std::map<std::string, std::string> j = readJson(dir.file("run.json"));
    EXPECT_EQ(j.at("devices.0.trigger.edge"), "below");
    EXPECT_EQ(j.at("devices.0.trigger.triggered"), "true");
    EXPECT_EQ(number(j, "devices.0.trigger.time_units"), trigger);
    EXPECT_EQ(number(j, "devices.0.pairs"), static_cast<double>(rows.size()));
    // The figures include what was kept from before the trigger, and say so.
    EXPECT_NE(r.out.find("trigger    below 100.0 µA: at device time " +
                         std::to_string(static_cast<uint64_t>(trigger)) +
                         "; the figures below are of what was saved, from 10.00 ms before it on"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summaryCount(r.out, "pairs"), static_cast<uint64_t>(rows.size()));
}

// --- Status line ---------------------------------------------------------------------------

// What the recorder wrote on a terminal of `columns` columns that was its
// standard error, and its standard output.
struct TerminalOutcome {
    int status = -1;
    std::string term;
    std::string out;
};

TerminalOutcome runOnTerminal(const std::vector<std::string> &args, unsigned short columns) {
    TerminalOutcome o;
    int master = -1;
    int slave = -1;
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 10;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all{kRecorder};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execv(kRecorder, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(slave);
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (bool outOpen = true; outOpen && std::chrono::steady_clock::now() < deadline;) {
        std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {master, POLLIN, 0}}};
        poll(fds.data(), fds.size(), 100);
        char buf[4096];
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) o.term.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                o.out.append(buf, static_cast<std::size_t>(n));
            } else {
                outOpen = false;
            }
        }
    }
    int st = 0;
    if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "quelta-record did not finish";
        kill(pid, SIGKILL);
    }
    waitpid(pid, &st, 0);
    close(out[0]);
    close(master);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

// The status line on a terminal is redrawn in place and never runs past the
// width (it would wrap into a new line at every refresh), one line for all the
// instruments; on a pipe there is none (the other tests see an empty standard
// error).
TEST(RecorderStatus, LineFitsTheTerminal) {
    quelta_sim::Instrument simA;
    quelta_sim::Instrument simB;
    struct Case {
        std::vector<std::string> args;
        unsigned short columns;
        std::string shown;  // a fragment some redraw holds
    };
    const std::vector<Case> cases = {
        {{"--duration", "1.5", "--supply", "3.3"}, 40, "recording  "},
        {{"--duration", "1.5", "--port", simA.path(), "--port", simB.path()}, 100, "  |  2: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const TerminalOutcome r = runOnTerminal(c.args, c.columns);
        ASSERT_EQ(r.status, 0) << r.term;
        EXPECT_NE(r.out.find("quelta-record summary"), std::string::npos) << r.out;
        EXPECT_EQ(r.term.find('\n'), std::string::npos) << r.term;
        int shown = 0;
        bool fragment = false;
        for (std::size_t pos = 0; (pos = r.term.find('\r', pos)) != std::string::npos;) {
            const std::size_t end = r.term.find('\r', pos + 1);
            std::string draw =
                r.term.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
            pos = pos + 1;
            if (const std::size_t k = draw.find("\033[K"); k != std::string::npos) draw.resize(k);
            if (draw.empty()) continue;
            ++shown;
            const auto columns = std::count_if(draw.begin(), draw.end(),
                                               [](char ch) { return (ch & 0xC0) != 0x80; });
            EXPECT_LT(columns, c.columns) << "'" << draw << "'";
            EXPECT_TRUE(draw.starts_with("recording")) << draw;
            fragment = fragment || draw.find(c.shown) != std::string::npos;
        }
        EXPECT_GE(shown, 2) << r.term;
        EXPECT_TRUE(fragment) << r.term;
    }
}

// --- Units ------------------------------------------------------------------------------

// Each figure in the prefix its magnitude asks for; a zero in the unit of the
// figures beside it.
TEST(RecorderUnits, ScaledByMagnitude) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::array<double, 3> withZero{0, -0.3, 12020};
    const std::array<double, 2> allZero{0, 0};
    const std::vector<Case> cases = {
        {record::formatCurrent(-0.3), "-300.0 nA"},
        {record::formatCurrent(12020), "12.02 mA"},
        {record::formatCurrent(999.99), "1.000 mA"},
        {record::formatCurrent(0.0004), "400.0 pA"},
        {record::formatCurrents(withZero)[0], "0 nA"},
        {record::formatCurrents(allZero)[1], "0 µA"},
        {record::formatCharge(2.5e-5), "6.944 fAh (25.00 pC)"},
        {record::formatCharge(1809), "502.5 nAh (1.809 mC)"},
        {record::formatEnergy(4.442e6), "1.234 mWh (4.442 J)"},
        {record::formatPower(1990), "1.990 mW"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

// --- Information ---------------------------------------------------------------------------

TEST(RecorderInfo, HelpVersionAndList) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *f :
         {"--port",  "--duration", "--samples", "--output",  "--plot",           "--log",
          "--type",  "--mode",     "--voltage", "--power",   "--noise-restrain", "--discharge",
          "--tick",  "--quiet",    "--list",    "--version", "--json",           "--supply",
          "--raw",   "--stats",    "--every",   "--sigrok",  "--trigger-above",  "--trigger-below",
          "--pre",   "--serve",    "/metrics",  "{n}",       "{port}",           "Exit status",
          "Examples"})
        EXPECT_NE(help.out.find(f), std::string::npos) << f;

    const Outcome simulated = run({"--version"});
    EXPECT_EQ(simulated.status, 0) << simulated.err;
    EXPECT_NE(simulated.out.find("quelta-record 1."), std::string::npos) << simulated.out;
    EXPECT_NE(simulated.out.find("library 1031"), std::string::npos) << simulated.out;
    EXPECT_NE(simulated.out.find("firmware 103 (simulated instrument"), std::string::npos)
        << simulated.out;

    SilentInstrument real;
    const Outcome port = run({"--version", "--port", real.path()});
    EXPECT_EQ(port.status, 0) << port.err;
    EXPECT_NE(port.out.find("firmware 207 (" + real.path() + ")"), std::string::npos) << port.out;

    const Outcome list = run({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("no serial ports found") || list.out.starts_with("/dev/"))
        << list.out;
}

// The listing finds ttyUSB and ttyACM devices and the by-id links that lead to
// them, in natural order.
TEST(RecorderInfo, ListFindsDevicesAndTheirLinks) {
    ScratchDir dir;
    const fs::path dev = dir.file("dev");
    fs::create_directories(dev / "serial" / "by-id");
    for (const char *n : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "null"})
        std::ofstream(dev / n) << "";
    fs::create_symlink("../../ttyUSB2", dev / "serial" / "by-id" / "usb-Maker_Meter_42-if00-port0");
    fs::create_symlink("../../gone", dev / "serial" / "by-id" / "usb-unplugged");
    const std::vector<record::PortEntry> ports = record::listPorts(dev.string());
    std::vector<std::string> names;
    for (const auto &p : ports) names.push_back(fs::path(p.device).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyUSB2", "ttyUSB10"}));
    ASSERT_EQ(ports.size(), 3u);
    ASSERT_EQ(ports[1].aliases.size(), 1u);
    EXPECT_TRUE(ports[1].aliases[0].ends_with("usb-Maker_Meter_42-if00-port0"));
    EXPECT_TRUE(ports[0].aliases.empty());
}

// --- Serving the live figures (--serve) ----------------------------------------------------

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLocal(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// GET path from 127.0.0.1:port over a socket of its own; nothing when the
// connection fails or the reply is not complete within the hang limit.
std::optional<HttpReply> httpGet(int port, const std::string &path) {
    const int fd = connectLocal(port);
    if (fd < 0) return std::nullopt;
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    std::string raw;
    bool complete =
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (complete) {
        if (std::chrono::steady_clock::now() > deadline) {
            complete = false;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) complete = false;
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const std::size_t head = raw.find("\r\n\r\n");
    if (!complete || !raw.starts_with("HTTP/1.1 ") || head == std::string::npos)
        return std::nullopt;
    HttpReply r;
    r.status = std::atoi(raw.c_str() + 9);
    std::istringstream lines(raw.substr(0, head));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (value.ends_with('\r')) value.pop_back();
        r.headers[name] = value;
    }
    r.body = raw.substr(head + 4);
    return r;
}

// The samples of an exposition: "name{labels}" to the value.
std::map<std::string, double> metricSamples(const std::string &text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// The recorder's /metrics port from its "serving" line.
int servedPort(Recorder &rec) {
    const auto m =
        rec.awaitErr(std::regex("quelta-record: serving http://127\\.0\\.0\\.1:([0-9]+)/\n"));
    if (!m) {
        ADD_FAILURE() << "no serving line: " << rec.wait().err;
        return -1;
    }
    return std::stoi((*m)[1]);
}

// Scrapes until `ready` accepts the samples; the last scrape's reply and samples.
struct Scrape {
    HttpReply reply;
    std::map<std::string, double> samples;
};
std::optional<Scrape> scrapeUntil(
    int port, const std::function<bool(const std::map<std::string, double> &)> &ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<HttpReply> r = httpGet(port, "/metrics"); r && r->status == 200) {
            Scrape s{*r, metricSamples(r->body)};
            if (ready(s.samples)) return s;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string labelsOf(const std::string &port) {
    return "{port=\"" + port + "\",firmware=\"103\"}";
}

// Two simulated instruments: two label sets, counts that rise between scrapes,
// currents within the profile's range (3.2 µA asleep, 12 mA bursts, −300 nA
// dips); the page names both; an idle client holds up neither the recording
// nor the stop.
TEST(RecorderServe, TwoInstrumentsShowAsTwoLabelSetsAndRise) {
    quelta_sim::Instrument a;
    quelta_sim::Instrument b;
    Recorder rec({"--serve", "127.0.0.1:0", "--port", a.path(), "--port", b.path()});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    const auto samplesOf = [](const std::map<std::string, double> &m, const std::string &p) {
        const auto it = m.find("quelta_samples_received_total" + labelsOf(p));
        return it == m.end() ? 0.0 : it->second;
    };
    std::optional<Scrape> first = scrapeUntil(port, [&](const auto &m) {
        return samplesOf(m, a.path()) > 0 && samplesOf(m, b.path()) > 0;
    });
    ASSERT_TRUE(first) << "no samples served";
    EXPECT_TRUE(first->reply.headers["content-type"].starts_with("text/plain; version=0.0.4"))
        << first->reply.headers["content-type"];
    std::optional<Scrape> second = scrapeUntil(port, [&](const auto &m) {
        return samplesOf(m, a.path()) > samplesOf(first->samples, a.path()) &&
               samplesOf(m, b.path()) > samplesOf(first->samples, b.path());
    });
    ASSERT_TRUE(second) << "the counts did not rise";
    for (const std::string &p : {a.path(), b.path()}) {
        SCOPED_TRACE(p);
        const std::string l = labelsOf(p);
        const auto &s = second->samples;
        for (const std::string name :
             {"quelta_up", "quelta_current_amperes", "quelta_current_mean_amperes",
              "quelta_charge_coulombs_total", "quelta_samples_lost_total",
              "quelta_bytes_discarded_total"})
            ASSERT_EQ(s.count(name + l), 1u) << name << " in\n" << second->reply.body;
        EXPECT_EQ(s.at("quelta_up" + l), 1);
        EXPECT_EQ(
            s.at("quelta_link_state{port=\"" + p + "\",firmware=\"103\",state=\"streaming\"}"), 1);
        for (const std::string name : {"quelta_current_amperes", "quelta_current_mean_amperes"}) {
            EXPECT_GE(s.at(name + l), -0.31e-6) << name;
            EXPECT_LE(s.at(name + l), 12.03e-3) << name;
        }
        EXPECT_GT(s.at("quelta_charge_coulombs_total" + l),
                  first->samples.at("quelta_charge_coulombs_total" + l));
        EXPECT_EQ(s.at("quelta_samples_lost_total" + l), 0);
        EXPECT_EQ(s.at("quelta_bytes_discarded_total" + l), 0);
    }
    EXPECT_GT(second->samples["process_resident_memory_bytes"], 0);
    EXPECT_GT(second->samples["process_open_fds"], 2);
    const double started = second->samples["process_start_time_seconds"];
    EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 120);

    const std::optional<HttpReply> live = httpGet(port, "/");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    EXPECT_NE(live->body.find("/events"), std::string::npos);
    const std::optional<HttpReply> script = httpGet(port, "/chart.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_NE(script->body.find("Chart.js v3"), std::string::npos);
    std::optional<HttpReply> page = httpGet(port, "/devices");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->headers["content-type"].starts_with("text/html"));
    for (const std::string &p : {a.path(), b.path()})
        EXPECT_NE(page->body.find("<td>" + p + "</td><td>103</td><td>streaming</td>"),
                  std::string::npos)
            << page->body;
    EXPECT_NE(page->body.find("href=\"/metrics\""), std::string::npos);
    EXPECT_EQ(xmlProblem(page->body.substr(page->body.find("<html"))), "");
    const std::optional<HttpReply> missing = httpGet(port, "/config");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // A client that never finishes its request.
    const int idle = connectLocal(port);
    ASSERT_GE(idle, 0);
    ASSERT_GT(write(idle, "GET /metrics HTTP/1.1\r\n", 23), 0);
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    close(idle);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("quelta-record totals, 2 devices\n"), std::string::npos) << r.out;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
}

// The first event of GET /events with the figures of a stream ("data: {...}"
// without its line ends), or "" when none comes within the hang limit.
std::string firstEvent(int port) {
    const int fd = connectLocal(port);
    if (fd < 0) return "";
    const std::string ask =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    if (write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
        for (;;) {
            const std::size_t at = got.find("data: {");
            const std::size_t end = at == std::string::npos ? at : got.find("\n\n", at);
            if (end != std::string::npos && got.find("\"mean_uA\":null", at) > end) {
                close(fd);
                return got.substr(at, end - at);
            }
            if (end != std::string::npos) got.erase(0, end + 2);  // an event before the figures
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) break;
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return "";
}

// GET /events streams the live chart's events as they come; a client that
// stops reading them costs the recording nothing: no sample is lost, other
// clients are served, and the stop is not held up.
TEST(RecorderServe, EventsStreamAndAReaderThatStops) {
    Recorder rec({"--serve", "127.0.0.1:0"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    const int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    const std::string ask =
        "GET /events?window=600&columns=4000 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\n\r\n";
    ASSERT_EQ(write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Two events, the second with columns.
    while (std::chrono::steady_clock::now() < deadline &&
           std::count(got.begin(), got.end(), '\n') < 20 &&
           got.find("\"columns\":[[", got.find("data: ")) == std::string::npos) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("data: {\"window\":600,\"columns\":4000,\"devices\":[{"), std::string::npos)
        << got;
    EXPECT_NE(got.find("\"state\":\"streaming\""), std::string::npos) << got;

    // The client reads no more while sixty thousand samples come.
    const auto received = [](const std::map<std::string, double> &samples) {
        for (const auto &[name, value] : samples)
            if (name.starts_with("quelta_samples_received_total{")) return value;
        return -1.0;
    };
    const auto before = scrapeUntil(port, [&](const auto &s) { return received(s) >= 0; });
    ASSERT_TRUE(before);
    const double start = received(before->samples);
    ASSERT_TRUE(scrapeUntil(port, [&](const auto &s) { return received(s) > start + 60000; }));
    const std::optional<HttpReply> page = httpGet(port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    const auto stopAt = std::chrono::steady_clock::now();
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
}

// A scrape once the first samples have been counted.
std::optional<Scrape> scrapeWithSamples(int port) {
    return scrapeUntil(port, [](const auto &m) {
        return std::any_of(m.begin(), m.end(), [](const auto &kv) {
            return kv.first.starts_with("quelta_samples_received_total{") && kv.second > 0;
        });
    });
}

// What the real promtool says of an exposition ("" when it accepts it silently,
// else its words with its exit status).
std::string promtoolSays(const ScratchDir &dir, const std::string &exposition) {
    std::ofstream(dir.file("metrics.txt")) << exposition;
    const int status = std::system(("promtool check metrics < '" + dir.file("metrics.txt") +
                                    "' > '" + dir.file("said.txt") + "' 2>&1")
                                       .c_str());
    const std::string said = slurp(dir.file("said.txt"));
    return status == 0 ? said : "status " + std::to_string(status) + ": " + said;
}

// The real promtool reads what /metrics serves and has nothing to say.
TEST(RecorderServe, PromtoolAcceptsTheEndpoint) {
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    ScratchDir dir;
    Recorder rec({"--serve", "0", "-o", dir.file("trace.csv")});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    const std::optional<Scrape> s = scrapeWithSamples(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(promtoolSays(dir, s->reply.body), "") << s->reply.body;
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(parseCsv(slurp(dir.file("trace.csv"))).empty()) << "the file output goes on";
}

// A port name and a firmware text can hold any bytes; every text output stays
// valid for its format: the metrics for the real promtool, the JSON report and
// the events for a strict JSON parser, the chart and the device page for an
// XML parser.
TEST(RecorderServe, TextFromOutsideStaysValidInEveryOutput) {
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    quelta_sim::Options so;
    so.firmware = {0xDA, 0xCF, 0x52};  // the library adds '0': a line end, 0xFF, 0x82
    quelta_sim::Instrument sim(so);
    ScratchDir dir;
    const std::string link = dir.file(std::string("tty\xff\x01\"\\\n<b>&"));
    fs::create_symlink(sim.path(), link);
    Recorder rec({"--port", link, "--serve", "0", "--json", dir.file("run.json"), "--plot",
                  dir.file("chart.svg"), "-o", "/dev/null"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    const std::optional<Scrape> s = scrapeWithSamples(port);
    ASSERT_TRUE(s);
    const std::string metrics = s->reply.body;
    const std::optional<HttpReply> devices = httpGet(port, "/devices");
    ASSERT_TRUE(devices);
    std::ofstream(dir.file("devices.html")) << devices->body;
    const std::string event = firstEvent(port);
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    std::ofstream(dir.file("event.json")) << event.substr(6);
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    ASSERT_EQ(r.status, 0) << r.err;

    const auto check = [&](const std::string &what, const std::string &command) {
        const int status =
            std::system((command + " > '" + dir.file("said.txt") + "' 2>&1").c_str());
        EXPECT_EQ(status, 0) << what << ": " << slurp(dir.file("said.txt"));
    };
    EXPECT_EQ(promtoolSays(dir, metrics), "") << metrics;
    const std::string python = "python3 -c 'import json, sys, xml.etree.ElementTree as E; ";
    for (const char *f : {"run.json", "event.json"})
        check(f, python + "json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))' '" +
                     dir.file(f) + "'");
    for (const char *f : {"chart.svg", "devices.html"})
        check(f, python + "E.parse(sys.argv[1])' '" + dir.file(f) + "'");
    EXPECT_NE(slurp(dir.file("run.json")).find("\"firmware\": \"\\u000a\xef\xbf\xbd\xef\xbf\xbd\""),
              std::string::npos)
        << "the line end escaped, the bytes that are not UTF-8 replaced";
}

// A port another recorder serves on is refused before any instrument opens;
// an address beyond loopback is served with a warning.
TEST(RecorderServe, AddressesTakenAndOpen) {
    Recorder first({"--serve", "127.0.0.1:0"});
    const int port = servedPort(first);
    ASSERT_GT(port, 0);
    ScratchDir dir;
    const Outcome taken = run({"--serve", "127.0.0.1:" + std::to_string(port), "-o",
                               dir.file("never.csv"), "--json", dir.file("never.json")});
    expectFailure({"port taken", {}, 2, {"--serve", "127.0.0.1:" + std::to_string(port), "in use"}},
                  taken);
    EXPECT_FALSE(fs::exists(dir.file("never.csv")));
    EXPECT_FALSE(fs::exists(dir.file("never.json")));
    first.signal(SIGINT);
    const int stopped = first.wait().status;
    EXPECT_TRUE(stopped == 0 || stopped == 130) << "0 with samples, 130 before any: " << stopped;

    const Outcome open = run({"--serve", "0.0.0.0:0", "--samples", "2000"});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_TRUE(std::regex_search(
        open.err, std::regex("quelta-record: serving http://0\\.0\\.0\\.0:[1-9][0-9]*/\n"
                             "quelta-record: warning: 0\\.0\\.0\\.0:[1-9][0-9]* is open beyond "
                             "this machine: anyone who can reach it can watch the recording\n")))
        << open.err;
    const Outcome local = run({"--serve", "0", "--samples", "2000"});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.err.find("warning"), std::string::npos) << local.err;
}

// A free TCP port on 127.0.0.1 (free when asked; nothing holds it after).
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A program of the test's own, its output in a file; killed if still running at the end.
class Program {
  public:
    Program(std::vector<std::string> args, const std::string &log) {
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    // Sends sig and waits for the exit: the status, or -1 after the hang limit.
    int stop(int sig) {
        kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(50ms);
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    pid_t pid_ = -1;
};

// [{"metric":{...},"value":[time,"value"]}, ...] of an instant query to the
// Prometheus server on promPort: each series' labels and value.
struct Series {
    std::string labels;
    double value;
};
std::vector<Series> prometheusQuery(int promPort, const std::string &q) {
    std::vector<Series> out;
    const std::optional<HttpReply> r = httpGet(promPort, "/api/v1/query?query=" + q);
    if (!r || r->status != 200) return out;
    const std::regex one("\\{\"metric\":\\{([^}]*)\\},\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]\\}");
    for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), one);
         it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[1], std::strtod((*it)[2].str().c_str(), nullptr)});
    return out;
}

// A real Prometheus server scrapes the recorder every second; its query API
// then has the instrument's series with plausible values.
TEST(RecorderServe, PrometheusScrapesTheRecorder) {
    if (std::system("prometheus --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the Prometheus server is not installed (Debian package prometheus)";
    quelta_sim::Options so;
    so.recordPackets = false;
    quelta_sim::Instrument sim(so);
    Recorder rec({"--serve", "127.0.0.1:0", "--port", sim.path()});
    const auto startedAt = std::chrono::steady_clock::now();
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);

    ScratchDir dir;
    std::ofstream(dir.file("prometheus.yml")) << "global:\n"
                                                 "  scrape_interval: 1s\n"
                                                 "scrape_configs:\n"
                                                 "  - job_name: quelta\n"
                                                 "    static_configs:\n"
                                                 "      - targets: ['127.0.0.1:"
                                              << port << "']\n";
    const int promPort = freePort();
    ASSERT_GT(promPort, 0);
    Program prometheus({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                       dir.file("prometheus.log"));

    const auto query = [&](const std::string &q) { return prometheusQuery(promPort, q); };
    std::vector<Series> samples;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        samples = query("quelta_samples_received_total");
        if (!samples.empty() && samples[0].value > 0) break;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(samples.size(), 1u) << slurp(dir.file("prometheus.log"));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    EXPECT_GT(samples[0].value, 0);
    EXPECT_LE(samples[0].value, 11520 * (elapsed + 1)) << "more samples than the line carries";
    for (const std::string &label : std::vector<std::string>{
             "\"__name__\":\"quelta_samples_received_total\"", "\"job\":\"quelta\"",
             "\"port\":\"" + sim.path() + "\"", "\"firmware\":\"103\""})
        EXPECT_NE(samples[0].labels.find(label), std::string::npos) << samples[0].labels;
    const std::vector<Series> current = query("quelta_current_amperes");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_GE(current[0].value, -0.31e-6);
    EXPECT_LE(current[0].value, 12.03e-3);
    const std::vector<Series> up = query("up");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].value, 1) << "Prometheus's own verdict on the scrape";

    EXPECT_EQ(prometheus.stop(SIGTERM), 0) << slurp(dir.file("prometheus.log"));
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait().status, 0);
}

// With --web-config a real Prometheus scrapes the recorder over TLS with basic
// auth (the certificate from openssl, the hash from htpasswd); its job with a
// wrong password is refused, and so is a client that speaks plain HTTP. Beyond
// loopback a recorder that asks for passwords gives no warning.
TEST(RecorderServe, PrometheusScrapesOverTlsWithBasicAuth) {
    if (std::system("prometheus --version >/dev/null 2>&1") != 0 ||
        std::system("htpasswd -nbB u p >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs prometheus and htpasswd (Debian packages prometheus, apache2-utils)";
    ScratchDir dir;
    ASSERT_EQ(
        std::system(("cd '" + dir.file("") +
                     "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                     "-nodes -days 2 -subj /CN=localhost -addext "
                     "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout key.pem -out cert.pem "
                     ">/dev/null 2>&1 && htpasswd -nbB prometheus 'correct horse' > users")
                        .c_str()),
        0);
    const std::string line = slurp(dir.file("users"));
    const std::string hash = line.substr(line.find(':') + 1, 60);
    std::ofstream(dir.file("web.yml")) << "tls_server_config:\n"
                                          "  cert_file: cert.pem\n"
                                          "  key_file: key.pem\n"
                                          "basic_auth_users:\n"
                                          "  prometheus: '"
                                       << hash << "'\n";
    Recorder rec({"--serve", "127.0.0.1:0", "--web-config", dir.file("web.yml")});
    const auto m =
        rec.awaitErr(std::regex("quelta-record: serving https://127\\.0\\.0\\.1:([0-9]+)/\n"));
    ASSERT_TRUE(m) << rec.wait().err;
    const std::string target = "127.0.0.1:" + (*m)[1];
    std::ofstream prom(dir.file("prometheus.yml"));
    prom << "global:\n  scrape_interval: 1s\nscrape_configs:\n";
    for (const auto &[job, password] : {std::pair{"right", "correct horse"}, {"wrong", "battery"}})
        prom << "  - job_name: " << job
             << "\n    scheme: https\n    tls_config:\n      ca_file: " << dir.file("cert.pem")
             << "\n    basic_auth:\n      username: prometheus\n"
             << "      password: '" << password << "'\n    static_configs:\n      - targets: ['"
             << target << "']\n";
    prom.close();
    const int promPort = freePort();
    ASSERT_GT(promPort, 0);
    Program prometheus({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                       dir.file("prometheus.log"));
    std::vector<Series> up;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        up = prometheusQuery(promPort, "up");
        if (up.size() == 2) break;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(up.size(), 2u) << slurp(dir.file("prometheus.log"));
    for (const Series &s : up)
        EXPECT_EQ(s.value, s.labels.find("\"job\":\"right\"") != std::string::npos ? 1 : 0)
            << s.labels;
    std::vector<Series> samples;
    while (std::chrono::steady_clock::now() < deadline &&
           (samples = prometheusQuery(promPort, "quelta_samples_received_total")).empty())
        std::this_thread::sleep_for(250ms);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_NE(samples[0].labels.find("\"job\":\"right\""), std::string::npos);
    EXPECT_GT(samples[0].value, 0);
    const std::optional<HttpReply> plain = httpGet(std::stoi((*m)[1]), "/metrics");
    EXPECT_FALSE(plain && plain->status == 200) << "served over plain HTTP";
    EXPECT_EQ(prometheus.stop(SIGTERM), 0) << slurp(dir.file("prometheus.log"));
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait().status, 0);

    std::ofstream(dir.file("auth.yml")) << "basic_auth_users:\n  prometheus: '" << hash << "'\n";
    const Outcome open =
        run({"--serve", "0.0.0.0:0", "--web-config", dir.file("auth.yml"), "--samples", "2000"});
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_NE(open.err.find("quelta-record: serving http://0.0.0.0:"), std::string::npos)
        << open.err;
    EXPECT_EQ(open.err.find("warning"), std::string::npos) << open.err;

    // A file that cannot be read stops the run before anything is opened.
    const Outcome missing =
        run({"--serve", "0", "--web-config", dir.file("absent.yml"), "-o", dir.file("never.csv")});
    expectFailure({"web config missing",
                   {},
                   2,
                   {"--web-config " + dir.file("absent.yml") + ": ", "No such file"}},
                  missing);
    EXPECT_FALSE(fs::exists(dir.file("never.csv")));
}

// A connection from `source` (an address of 127.0.0.0/8, standing for another
// host) to 127.0.0.1:port, non-blocking once connected; -1 when it fails.
int connectFrom(const std::string &source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Hostile and careless clients at once, from addresses of their own: 1,000
// connections that send nothing, 100 /events streams, 20 clients that send a
// header byte every 100 ms and never finish, one whose header block never ends
// (reconnecting whenever it is dropped). Meanwhile /metrics answers within a
// second every time; the idle connections over the per-address cap are closed
// at once and the rest at the header deadline, the trickling ones too; every
// stream gets its events; the recorder's memory stays put; and the run ends on
// time, with no sample lost, its summary and its JSON report. The recorder
// runs under the usual limit of 1,024 descriptors (the test raises only its own).
TEST(RecorderServe, HostileClientsCostTheRecordingNothing) {
    using Clock = std::chrono::steady_clock;
    constexpr double kRequestDeadline = record::kRequestDeadlineSeconds;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2048) GTEST_SKIP() << "needs 2,048 descriptors, the hard limit is lower";
    ScratchDir dir;
    const rlimit usual{1024, files.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    const auto launched = Clock::now();
    Recorder rec({"--serve", "127.0.0.1:0", "--duration", "14", "-o", dir.file("trace.csv"),
                  "--json", dir.file("run.json"), "--sigrok", dir.file("run.sr")});
    const rlimit more{std::min<rlim_t>(files.rlim_max, 4096), files.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(scrapeUntil(port, [](const auto &m) {
        return std::any_of(m.begin(), m.end(), [](const auto &kv) {
            return kv.first.starts_with("quelta_samples_received_total{") && kv.second > 0;
        });
    }));
    const long residentBefore = residentKb(rec.pid());

    enum class Kind { Idle, Events, Slow, Endless };
    struct Client {
        Kind kind;
        int fd;
        Clock::time_point opened;
        Clock::time_point closed{};
        std::size_t events = 0;
        std::string tail;  // the last bytes read, for an event cut in two
    };
    std::vector<Client> clients;
    const auto open = [&](Kind kind, const std::string &from, const std::string &request) {
        const int fd = connectFrom(from, port);
        ASSERT_GE(fd, 0) << "connect from " << from;
        if (!request.empty()) {
            ASSERT_GT(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
        }
        clients.push_back({kind, fd, Clock::now(), {}, 0, {}});
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto attackStart = Clock::now();
    for (int i = 0; i < 100; ++i)
        open(Kind::Events, "127.0.1." + std::to_string(1 + i % 4),
             "GET /events HTTP/1.1\r\n" + host + "\r\n");
    for (int i = 0; i < 1000; ++i) open(Kind::Idle, "127.0.2.1", "");
    for (int i = 0; i < 20; ++i) open(Kind::Slow, "127.0.3.1", "GET /metrics HTTP/1.1\r\n" + host);
    const std::string endlessStart = "GET / HTTP/1.1\r\n" + host;
    const std::string endlessLine = "X-Padding: " + std::string(8000, 'a') + "\r\n";
    open(Kind::Endless, "127.0.4.1", endlessStart);

    // Scrapes from 127.0.0.1, as Prometheus's would, on a thread of their own.
    std::atomic<bool> attacking{true};
    std::vector<double> scrapeSeconds;
    int scrapesFailed = 0;
    std::thread scraper([&] {
        while (attacking) {
            const auto t0 = Clock::now();
            const std::optional<HttpReply> r = httpGet(port, "/metrics");
            scrapeSeconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            if (!r || r->status != 200) ++scrapesFailed;
            std::this_thread::sleep_for(200ms);
        }
    });

    long residentMost = residentBefore;
    std::size_t endlessDropped = 0;
    std::size_t endlessBytes = 0;
    auto lastTrickle = Clock::now();
    while (Clock::now() - attackStart < 9s) {
        std::vector<pollfd> fds;
        for (const Client &c : clients)
            fds.push_back({c.closed == Clock::time_point{} ? c.fd : -1, POLLIN, 0});
        poll(fds.data(), fds.size(), 20);
        const auto now = Clock::now();
        const bool trickle = now - lastTrickle >= 100ms;
        if (trickle) lastTrickle = now;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            if (c.closed != Clock::time_point{}) continue;
            bool gone = false;
            if (fds[i].revents != 0) {
                char buf[65536];
                const ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) gone = true;
                if (n > 0 && c.kind == Kind::Events) {
                    const std::string text = c.tail + std::string(buf, static_cast<std::size_t>(n));
                    for (std::size_t at = text.find("data: {"); at != std::string::npos;
                         at = text.find("data: {", at + 1))
                        ++c.events;
                    c.tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 6));
                }
            }
            if (!gone && c.kind == Kind::Slow && trickle)
                gone = send(c.fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
            if (!gone && c.kind == Kind::Endless) {
                for (int k = 0; k < 16; ++k) {
                    const ssize_t n = send(c.fd, endlessLine.data(), endlessLine.size(),
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        gone = errno != EAGAIN;
                        break;
                    }
                    endlessBytes += static_cast<std::size_t>(n);
                }
            }
            if (!gone) continue;
            c.closed = now;
            if (c.kind == Kind::Endless) {
                ++endlessDropped;
                close(c.fd);
                const int fd = connectFrom("127.0.4.1", port);
                if (fd >= 0 && send(fd, endlessStart.data(), endlessStart.size(), MSG_NOSIGNAL) > 0)
                    c = {Kind::Endless, fd, now, {}, 0, {}};
            }
        }
        residentMost = std::max(residentMost, residentKb(rec.pid()));
    }
    attacking = false;
    scraper.join();

    std::size_t idleAtOnce = 0;
    for (const Client &c : clients) {
        const double open =
            std::chrono::duration<double>(
                (c.closed == Clock::time_point{} ? Clock::now() : c.closed) - c.opened)
                .count();
        switch (c.kind) {
            case Kind::Idle:
                if (c.closed != Clock::time_point{} && open < 1) ++idleAtOnce;
                EXPECT_LT(open, kRequestDeadline + 2) << "an idle connection stays";
                break;
            case Kind::Slow:
                EXPECT_GT(open, kRequestDeadline - 1);
                EXPECT_LT(open, kRequestDeadline + 2) << "trickling headers keep a connection";
                break;
            case Kind::Events:
                EXPECT_EQ(c.closed, Clock::time_point{}) << "an /events stream was dropped";
                EXPECT_GE(c.events, 10u) << "events in 9 s (one every 200 ms is 45)";
                break;
            case Kind::Endless:
                break;
        }
    }
    EXPECT_GE(idleAtOnce, 1000u - 32u) << "idle connections over the per-address cap, refused";
    EXPECT_GE(endlessDropped, 1u) << "the endless header block was never cut off";
    EXPECT_GT(endlessBytes, 1000000u);
    EXPECT_EQ(scrapesFailed, 0);
    ASSERT_FALSE(scrapeSeconds.empty());
    EXPECT_LT(*std::max_element(scrapeSeconds.begin(), scrapeSeconds.end()), 1.0)
        << scrapeSeconds.size() << " scrapes";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (The sanitizers' own bookkeeping and quarantine grow with what is freed.)
    EXPECT_LT(residentMost - residentBefore, 64 * 1024)
        << "kB resident grew from " << residentBefore << " kB";
#endif

    // The streams and the idle connections stay open to the end of the run.
    const Outcome r = rec.wait();
    const double took = std::chrono::duration<double>(Clock::now() - launched).count();
    for (const Client &c : clients) close(c.fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 14 + 10) << "seconds for a 14 s recording";
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    const auto json = readJson(dir.file("run.json"));
    EXPECT_EQ(number(json, "devices.0.lost"), 0);
    EXPECT_GT(number(json, "devices.0.samples"), 100000);
    EXPECT_TRUE(fs::exists(dir.file("run.sr")));
    EXPECT_FALSE(parseCsv(slurp(dir.file("trace.csv"))).empty());
}

}  // namespace

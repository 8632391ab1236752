/*
 * Starts the recorder as a child process, gathers what it prints and checks what it leaves behind.
 * A Recorder forks in its constructor and reads the child's output through two pipes; awaitErr and
 * wait share the descriptors and the text read so far, and wait reaps the child, so it comes last.
 * The parsers turn CSV, summaries, JSON and sigrok-cli output into values, which the expect
 * helpers compare with packets or rows, reporting mismatches as GoogleTest failures.
 * SilentInstrument answers commands on a pseudo-terminal from a thread of its own, while
 * FollowedRecording pairs a simulator with a recorder reading from it.
 */
#include "e2e/recorder_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace record_test {

namespace fs = std::filesystem;

Recorder::Recorder(const std::vector<std::string> &args, bool closeOutput,
                   std::optional<uid_t> user) {
    std::vector<std::string> all{kRecorder};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds pointers into the strings of all, so all must stay alive and unchanged until the
    // exec; execv needs the closing null pointer.
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of any other recorder started meanwhile. One that
    // inherited a write end would hold off the end of file that wait() reads up to. The copies
    // made by dup2 don't carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // The groups and the gid go before the uid: after setuid to an ordinary user the process
        // may no longer change them. Exit status 126 marks a failure here.
        if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
            _exit(126);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(kRecorder, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never see end of file once the child
    // exits.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // With the read end gone, the child's writes to standard output fail with a broken pipe; the
    // -1 keeps the read loops off the descriptor.
    if (closeOutput) {
        close(outFd_);
        outFd_ = -1;
    }
}

// Kills and reaps a child that wait() hasn't collected, so a test that returns early leaves no
// process behind. The test on pid_ matters: wait() sets it to -1, and kill(-1) would signal every
// process the user may signal.
Recorder::~Recorder() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// Call it before wait(), which reaps the child and gives up its pid.
void Recorder::signal(int sig) const {
    kill(pid_, sig);
}

// Returns the whole match and its groups, or nothing when the limit passes or standard error
// closes. Each round searches all the text kept so far, so a line read by an earlier call matches
// at once. The groups are copied out as strings because the match points into errSoFar_, which
// later reads change.
std::optional<std::vector<std::string>> Recorder::awaitErr(const std::regex &pattern,
                                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::smatch m; std::regex_search(errSoFar_, m, pattern))
            return std::vector<std::string>(m.begin(), m.end());
        // Checked after the search, so text that came just before the end of file still gets its
        // chance to match.
        if (errFd_ < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // Standard output is drained too: a child blocked on a full pipe might never print the
        // awaited line. Standard error comes first so that a count of 1 leaves a closed output
        // out.
        std::array<pollfd, 2> p{{{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}}};
        // Waits in slices of 100 ms so that the deadline is looked at even when the child is
        // quiet.
        if (poll(p.data(), outFd_ >= 0 ? 2 : 1, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? errFd_ : outFd_;
            if (fd < 0 || p[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            // fd refers to the member itself, so setting it to -1 records the end of this stream
            // for later rounds and for wait().
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? errSoFar_ : outSoFar_).append(buf, static_cast<size_t>(n));
            }
        }
    }
}

// Starts from the text awaitErr already took, reads both pipes to their end and only then reaps
// the child. Waiting for the exit first could hang, as a child with more output than a pipe holds
// blocks until someone reads it.
Outcome Recorder::wait() {
    Outcome o;
    o.err = std::exchange(errSoFar_, "");
    o.out = std::exchange(outSoFar_, "");
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "quelta-record did not finish";
            break;
        }
        // poll skips entries with a negative descriptor, so a stream that has ended needs no
        // special handling.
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
    // A descriptor still open here means the deadline passed; without the kill, waitpid could
    // block for good.
    if (outFd_ >= 0 || errFd_ >= 0) kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    // A death by signal is reported as a shell does: SIGKILL, signal 9, gives 137.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

Outcome run(const std::vector<std::string> &args) {
    return Recorder(args).wait();
}

// Stops at the first malformed row, recording a failure and returning the rows before it. Row
// numbers in the message count from 1, without the header.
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
        // Both numbers must fill their fields: in "12x,3" the first parse stops at the x rather
        // than at the comma, so the row is refused.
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

// Gives the figure in µA, or in µAh for a charge: "12.5 mA" becomes 12500 and "2 nA" becomes
// 0.002. line and label go into the pattern as they are, so characters special to a regex need
// escaping.
std::optional<double> summaryValue(const std::string &summary, const std::string &line,
                                   const std::string &label) {
    // The label must follow the line's name directly or come after two spaces further along the
    // same line. The closing \b makes "mAh" match whole instead of stopping at "mA".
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

// Reads only the number that opens the line's content; whatever follows it is ignored. Nothing is
// returned if the line is absent or starts with something else.
std::optional<uint64_t> summaryCount(const std::string &summary, const std::string &line) {
    const std::regex re("\\n  " + line + " +([0-9]+)");
    std::smatch m;
    if (!std::regex_search(summary, m, re)) return std::nullopt;
    return std::stoull(m[1]);
}

// An empty field in the middle is kept, but none is added after a trailing comma: "a,,b" gives
// three fields and "a,b," two.
std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

// Leading zeros don't count, trailing ones do, and the exponent is cut off: "0.00120e5" leaves the
// digits 000120, of which 3 are significant. Zero has none.
int significantDigits(const std::string &text) {
    std::string digits;
    for (const char c : text.substr(0, text.find_first_of("eE")))
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : static_cast<int>(digits.size() - first);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Flattens the document into dotted paths, with list indexes as steps: {"devices":[{"pairs":5}]}
// gives "devices.0.pairs" = "5". Strings lose their quotes; other values keep their JSON spelling,
// such as true or null. Empty objects and lists leave no entry.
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
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // python3 opens it.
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
        // Splits at the first '=', so a value may itself contain one.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Takes seven groups in a row from first on: year, month, day, hour, minute, second and
// microseconds. The last is added as a whole number, so the fraction needs six digits: "000250"
// adds 250. timegm reads the fields as UTC whatever the local time zone.
int64_t utcMicros(const std::smatch &m, int first) {
    std::tm t{};
    t.tm_year = std::stoi(m[first]) - 1900;
    t.tm_mon = std::stoi(m[first + 1]) - 1;
    t.tm_mday = std::stoi(m[first + 2]);
    t.tm_hour = std::stoi(m[first + 3]);
    t.tm_min = std::stoi(m[first + 4]);
    t.tm_sec = std::stoi(m[first + 5]);
    return static_cast<int64_t>(timegm(&t)) * 1'000'000 + std::stoll(m[first + 6]);
}

// The NaN returned for a missing or null key equals nothing, so a comparison on it fails too.
double number(const std::map<std::string, std::string> &j, const std::string &key) {
    const auto it = j.find(key);
    if (it == j.end() || it->second == "null") {
        ADD_FAILURE() << key << " missing or null";
        return std::nan("");
    }
    return std::stod(it->second);
}

// Returns the first problem found, or an empty string. One pass keeps the names of the open
// elements on a stack and checks nesting, a single root, quoted attributes and bare ampersands.
// Only the five named entities pass; a numeric reference is reported as a bare &.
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
            // The name is everything up to the '>', so an end tag with a space in it counts as
            // mismatched.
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
            // A self-closing element is never pushed, as no end tag will come to pop it.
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
            // The value runs to the same kind of quote that opened it, so the other kind may
            // appear inside.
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

// A failure must print exactly one line, with the program's name in front and each expected
// fragment somewhere in it.
void expectFailure(const FailureCase &c, const Outcome &r) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("quelta-record: ")) << r.err;
    for (const auto &m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << m;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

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
        // The number must fill the line, which drops headings and any messages that 2>&1 put in
        // the same file.
        if (ec == std::errc() && end == line.data() + line.size()) out.push_back(v);
    }
    fs::remove(values);
    return out;
}

std::optional<uint64_t> sigrokSampleCount(const std::string &sr, const ScratchDir &dir) {
    const std::string show = dir.file("show.txt");
    const int status =
        std::system(("sigrok-cli -i '" + sr + "' --show > '" + show + "' 2>&1").c_str());
    const std::string text = slurp(show);
    fs::remove(show);
    const std::string label = "Analog sample count: ";
    const std::size_t at = text.find(label);
    if (status != 0 || at == std::string::npos) {
        ADD_FAILURE() << "sigrok-cli --show " << sr << ": " << text;
        return std::nullopt;
    }
    return std::stoull(text.substr(at + label.size()));
}

// Compares the first count values only; either list may be longer. The tolerance is relative with
// a floor: about 0.12 µA at 12000 µA, and 0.00001 µA at zero.
void expectSigrokHoldsRows(const std::vector<double> &values, const std::vector<Row> &rows,
                           std::size_t count) {
    ASSERT_GE(values.size(), count);
    ASSERT_GE(rows.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_NEAR(values[i], rows[i].current, 1e-5 * (1 + std::fabs(rows[i].current)))
            << "value " << i;
}

// Checks first that there is one row per time unit from the first packet to the last of the
// samples, both included: packets at 1234 and 1238 need 5 rows. Extra packets are ignored. Once
// that holds, a row's index is its time minus t0, which the second pass relies on.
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
        // Rows between two samples must lie on the straight line joining them: with 10 µA at 1234
        // and 20 µA at 1238, the row at 1235 is 10 + 10 * 1 / 4 = 12.5. Sample rows must match
        // exactly, these within rounding.
        for (std::size_t j = prev + 1; j < at; ++j) {
            const double expected =
                pv + (v - pv) * static_cast<double>(j - prev) / static_cast<double>(at - prev);
            ASSERT_NEAR(rows[j].current, expected, 1e-9 * (1 + std::fabs(expected))) << "row " << j;
        }
    }
}

// rec's arguments use sim.path(), so sim must stay declared before rec; members are destroyed in
// reverse, which ends the recorder before its simulator. Conditioning is switched off so that
// expectRowsFollowPackets can compare the rows with the packets.
FollowedRecording::FollowedRecording(const std::vector<std::string> &args)
    : sim([] {
          quelta_sim::Options so;
          so.startTime = 1234;
          return so;
      }()),
      rec([&] {
          std::vector<std::string> all{"--port", sim.path()};
          all.insert(all.end(), args.begin(), args.end());
          all.insert(all.end(), {"--noise-restrain", "0", "--discharge", "off"});
          return all;
      }()) {}

SilentInstrument::SilentInstrument() {
    std::array<char, 128> name{};
    if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
    // Raw mode stops the terminal layer from echoing, translating or holding back binary bytes
    // until a newline.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    path_ = name.data();
    // Started last, since serve() uses master_ at once.
    thread_ = std::thread([this] { serve(); });
}

SilentInstrument::~SilentInstrument() {
    // The thread must have ended before the descriptors close; serve() sees the flag within one 20
    // ms poll when idle.
    stop_ = true;
    thread_.join();
    close(master_);
    close(slave_);
}

void SilentInstrument::serve() {
    std::vector<uint8_t> pending;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        pending.insert(pending.end(), buf, buf + n);
        // Reads needn't line up with the 64-byte commands: 100 bytes yield one command and leave
        // 36 for the next read.
        while (pending.size() >= 64) {
            std::vector<uint8_t> reply;
            if (pending[0] == 0x02) {
                reply.assign(64, 0);
                reply[0] = 0x02;
                // RecorderInfo expects firmware 207 from this instrument, and bytes 8 to 10 are 2,
                // 0 and 7, so change the two together.
                reply[8] = 2;
                reply[9] = 0;
                reply[10] = 7;
                reply[58] = 3;
            } else if (pending[0] == 0x03) {
                reply = {0x03, pending[1], 0, 0, 0, 0};
            }
            // Other commands get no reply but are still removed below, or the loop would never
            // move past them.
            if (!reply.empty() && write(master_, reply.data(), reply.size()) < 0) return;
            pending.erase(pending.begin(), pending.begin() + 64);
        }
    }
}

}  // namespace record_test

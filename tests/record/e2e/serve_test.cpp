// Serving the live figures (--serve) end to end: the metrics, the pages and
// the events against real clients (promtool, Prometheus, hostile and careless
// ones), none of which may cost the recording a sample.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/recorder_support.hpp"
#include "quelta_sim.hpp"
#include "scratch_dir.hpp"
#include "server.hpp"

namespace record_test {
namespace {

namespace fs = std::filesystem;

// Filled only by httpGet. A header sent twice keeps its last value, because headers is assigned by
// name, and a status that does not start with digits reads as 0. Looking up an absent name with []
// inserts an empty string, so tests that do so need a reply that is not const.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLocal(int port) {
    // SOCK_CLOEXEC keeps the socket out of the programs these tests start. A child that inherited
    // it would hold the connection open after close() here, and the recorder would not see it end.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the descriptor belongs to the caller, who has to close it. On failure it is
    // closed here, so a refused connect leaves nothing open.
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
    bool complete = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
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
        // The last space is the separator, because a label value may contain spaces itself. For
        // quelta_up{port="/dev/pts/3",firmware="103"} 1 the key is everything up to the closing
        // brace and the value is 1. A timestamp after the value would be taken for the value, so
        // this suits only expositions without timestamps.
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
        // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded
        // here and -1 returned. Callers have to stop on a port that is not above 0.
        ADD_FAILURE() << "no serving line: " << rec.wait().err;
        return -1;
    }
    return std::stoi((*m)[1]);
}

// Scrapes until `ready` accepts the samples; the last scrape's reply and samples.
struct Scrape {
    // The samples are parsed from this very reply, so a failed check on a sample can print the
    // body it came from.
    HttpReply reply;
    std::map<std::string, double> samples;
};
std::optional<Scrape> scrapeUntil(
    int port, const std::function<bool(const std::map<std::string, double> &)> &ready) {
    // The time is checked before each attempt, not during one, so a scrape that hangs can overrun
    // the 60 s by httpGet's own limit.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed connection and a status other than 200 are not errors here. They are tried
        // again like samples that are not ready yet, and only the deadline gives up.
        if (const std::optional<HttpReply> r = httpGet(port, "/metrics"); r && r->status == 200) {
            Scrape s{*r, metricSamples(r->body)};
            if (ready(s.samples)) return s;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// metricSamples keeps the label text as it was served, so the order and spacing here have to match
// the recorder's output exactly. The port is inserted without escaping, so this works only for
// paths without quotes, backslashes or line ends.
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
    ASSERT_GT(send(idle, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 0);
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
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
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
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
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
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before promtool opens it. A named stream would have to be closed first.
    std::ofstream(dir.file("metrics.txt")) << exposition;
    // The paths stand in single quotes for the shell, so the scratch directory's name must not
    // contain one. "2>&1" comes after the redirection of stdout, so both streams end up in
    // said.txt.
    const int status = std::system(("promtool check metrics < '" + dir.file("metrics.txt") +
                                    "' > '" + dir.file("said.txt") + "' 2>&1")
                                       .c_str());
    const std::string said = slurp(dir.file("said.txt"));
    // The number is what std::system returns, a wait status: a promtool that exits with 1 shows up
    // as 256.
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
    // Even when promtool exits with 0, any remark it prints fails this check, because its words
    // are returned as they are.
    EXPECT_EQ(promtoolSays(dir, s->reply.body), "") << s->reply.body;
    rec.signal(SIGTERM);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(parseCsv(slurp(dir.file("trace.csv"))).empty()) << "the file output goes on";
}

// A port name and a firmware text can hold any bytes; every text output stays
// valid for its format: the metrics for the real promtool, the JSON report and
// the events for a strict JSON parser, the chart and the device page for an
// XML parser, the summary for a UTF-8 decoder, a line each.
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
    std::ofstream(dir.file("summary.txt")) << r.out;
    check("the summary", python + "open(sys.argv[1], \"rb\").read().decode(\"utf-8\")' '" +
                             dir.file("summary.txt") + "'");
    EXPECT_NE(r.out.find("\n  firmware   \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd (library "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("tty\xef\xbf\xbd\xef\xbf\xbd\"\\\xef\xbf\xbd<b>& ("), std::string::npos)
        << r.out;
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
    // The first recorder is still serving at this point, so the port is certainly taken. The
    // output paths are given only so that their absence shows the run ended before it created any
    // file.
    const Outcome taken = run({"--serve", "127.0.0.1:" + std::to_string(port), "-o",
                               dir.file("never.csv"), "--json", dir.file("never.json")});
    expectFailure({"port taken", {}, 2, {"--serve", "127.0.0.1:" + std::to_string(port), "in use"}},
                  taken);
    EXPECT_FALSE(fs::exists(dir.file("never.csv")));
    EXPECT_FALSE(fs::exists(dir.file("never.json")));
    first.signal(SIGINT);
    const int stopped = first.wait().status;
    // 130 is 128 plus SIGINT's number, 2. Nothing here waits for a sample before the signal, so
    // both outcomes are possible.
    EXPECT_TRUE(stopped == 0 || stopped == 130) << "0 with samples, 130 before any: " << stopped;

    // --samples lets the run end by itself, so no signal is needed. The pattern below wants the
    // warning directly after the serving line, and a port that starts with 1 to 9, so an
    // unresolved 0 would not match.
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
    // The port is left at 0, which makes bind choose a free one; getsockname then tells which. If
    // any step fails, the result stays -1.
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
        // The pointers refer to the strings in args, which live until the constructor returns. The
        // array is built before the fork so that the child has nothing left to allocate, and
        // execvp needs the null pointer at its end.
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execvp(argv[0], argv.data());
            // Reached only when execvp fails. _exit skips the exit handlers and the stream buffers
            // copied from the test process, which would otherwise print the test's pending output
            // a second time. 127 is the shell's status for a command not found.
            _exit(127);
        }
    }
    ~Program() {
        // The check matters because pid_ is -1 after a failed fork and after stop has collected
        // the exit, and kill(-1, ...) would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same process id, and both destructors would kill and wait for it.
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    // Sends sig and waits for the exit: the status, or -1 after the hang limit.
    int stop(int sig) {
        // Needs a child whose exit has not been collected yet, since pid_ becomes -1 afterwards.
        // When the deadline passes, pid_ keeps its value and the destructor kills the child.
        kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(50ms);
        }
        pid_ = -1;
        // A death by signal is reported as the shell does it, 128 plus the number, so SIGKILL
        // gives 137 and cannot be mistaken for a clean exit.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    pid_t pid_ = -1;
};

// The real Prometheus with dir's prometheus.yml, its storage in dir, on promPort.
std::vector<std::string> prometheusArgs(const ScratchDir &dir, int promPort) {
    // The first entry is also the program that execvp looks up in PATH.
    return {"prometheus", "--config.file=" + dir.file("prometheus.yml"),
            "--storage.tsdb.path=" + dir.file("data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
}

// [{"metric":{...},"value":[time,"value"]}, ...] of an instant query to the
// Prometheus server on promPort: each series' labels and value.
struct Series {
    std::string labels;
    double value;
};
std::vector<Series> prometheusQuery(int promPort, const std::string &q) {
    std::vector<Series> out;
    // The query goes into the URL unescaped, so it has to be a plain metric name. A server that is
    // not up yet gives an empty list, the same as a query without results, so callers can simply
    // poll.
    const std::optional<HttpReply> r = httpGet(promPort, "/api/v1/query?query=" + q);
    if (!r || r->status != 200) return out;
    // For {"metric":{"job":"quelta"},"value":[1700000000.5,"42"]} the first group is
    // "job":"quelta" and the second 42. The labels end at the first closing brace, so no label
    // value may contain one.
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
    Program prometheus(prometheusArgs(dir, promPort), dir.file("prometheus.log"));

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
    // The extra second covers what was recorded before startedAt was taken. When 5 s have passed,
    // for example, the count may be at most 11520 * 6 = 69,120.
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
    Program prometheus(prometheusArgs(dir, promPort), dir.file("prometheus.log"));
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

    // A hash that would take a day a check is refused before anything opens.
    std::ofstream(dir.file("slow.yml"))
        << "basic_auth_users:\n  prometheus: '" << std::string(hash).replace(4, 2, "31") << "'\n";
    const Outcome slow =
        run({"--serve", "0", "--web-config", dir.file("slow.yml"), "-o", dir.file("never.csv")});
    expectFailure(
        {"bcrypt cost 31",
         {},
         2,
         {"--web-config " + dir.file("slow.yml") + ": ", "bcrypt cost 31 is above the 14 taken"}},
        slow);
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
    // Set only now, because a non-blocking connect would return before the connection stands. The
    // present flags are read first so that they are kept.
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
    // The test opens 100 + 1,000 + 20 + 1 = 1,121 connections itself, more than the usual 1,024
    // descriptors.
    if (files.rlim_max < 2048) GTEST_SKIP() << "needs 2,048 descriptors, the hard limit is lower";
    ScratchDir dir;
    // A child inherits the limits in force when it is started. The order is therefore fixed: set
    // 1,024, start the recorder, and only then raise the limit for the test's own process.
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
    // Measured only after samples have been counted, so that what the recorder allocates while
    // starting is not taken for growth.
    const long residentBefore = residentKb(rec.pid());

    enum class Kind { Idle, Events, Slow, Endless };
    struct Client {
        Kind kind;
        int fd;
        Clock::time_point opened;
        // The default value, the clock's epoch, means "still open"; all loops below test for it.
        Clock::time_point closed{};
        std::size_t events = 0;
        std::string tail;  // the last bytes read, for an event cut in two
    };
    std::vector<Client> clients;
    // A fatal assertion in here leaves only the lambda, not the test. MSG_NOSIGNAL turns a send to
    // a closed connection into an error, where SIGPIPE would end the test process.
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
    // host ends the Host line but no blank line follows, so the header block stays open for the
    // single bytes added later.
    for (int i = 0; i < 20; ++i) open(Kind::Slow, "127.0.3.1", "GET /metrics HTTP/1.1\r\n" + host);
    const std::string endlessStart = "GET / HTTP/1.1\r\n" + host;
    const std::string endlessLine = "X-Padding: " + std::string(8000, 'a') + "\r\n";
    open(Kind::Endless, "127.0.4.1", endlessStart);

    // Scrapes from 127.0.0.1, as Prometheus's would, on a thread of their own.
    std::atomic<bool> attacking{true};
    // This vector and the counter below need no lock: only the scraper thread touches them until
    // join(), and the test reads them after it.
    std::vector<double> scrapeSeconds;
    int scrapesFailed = 0;
    // No fatal assertion may stand between here and join(): returning with the thread still
    // joinable would terminate the whole test program.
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
    // The nine seconds have to outlast the header deadline, or the slow clients would still be
    // open when they are judged, and they have to end before the 14 s recording does.
    while (Clock::now() - attackStart < 9s) {
        std::vector<pollfd> fds;
        // poll skips an entry with a negative descriptor and sets its revents to 0. Closed clients
        // thus keep their place, and fds[i] always belongs to clients[i].
        for (const Client &c : clients)
            fds.push_back({c.closed == Clock::time_point{} ? c.fd : -1, POLLIN, 0});
        // The short timeout keeps the slow and endless clients sending while nothing is readable.
        // poll refuses more entries than the descriptor limit allows, another reason why the test
        // raised its own.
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
                // Zero means the recorder closed the connection, and an error other than EAGAIN
                // that it is broken. Either way the client is marked closed below.
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) gone = true;
                if (n > 0 && c.kind == Kind::Events) {
                    const std::string text = c.tail + std::string(buf, static_cast<std::size_t>(n));
                    for (std::size_t at = text.find("data: {"); at != std::string::npos;
                         at = text.find("data: {", at + 1))
                        ++c.events;
                    // "data: {" has seven characters, so six are kept: enough to complete one cut
                    // in two by the next read, yet too few to hold a whole one, so no event is
                    // counted twice.
                    c.tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 6));
                }
            }
            if (!gone && c.kind == Kind::Slow && trickle)
                gone = send(c.fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
            if (!gone && c.kind == Kind::Endless) {
                // A line is 11 + 8,000 + 2 = 8,013 bytes, so one pass sends at most 128,208 and
                // the other clients get their turn. EAGAIN only means that the socket buffer is
                // full, and the client stays.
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
                // The new entry replaces the old one in place and has no closing time, so the next
                // pass polls it again. It starts with endlessStart, since a new connection needs a
                // new request line.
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
        // For a client that is still open the time runs up to now, so one that was never closed
        // fails the upper limits below.
        const double open =
            std::chrono::duration<double>(
                (c.closed == Clock::time_point{} ? Clock::now() : c.closed) - c.opened)
                .count();
        switch (c.kind) {
            case Kind::Idle:
                // Closed within a second means refused at once. With up to 32 let in from that
                // address, at least 1000 - 32 = 968 have to fall under this.
                if (c.closed != Clock::time_point{} && open < 1) ++idleAtOnce;
                EXPECT_LT(open, kRequestDeadline + 2) << "an idle connection stays";
                break;
            case Kind::Slow:
                // The lower limit shows that the slow clients were let in and held until the
                // deadline, not turned away at once as the surplus idle ones are.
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
    // Measured from before the recorder's start, so starting up and writing the three output files
    // have to fit into the 10 s on top of the recording.
    const double took = std::chrono::duration<double>(Clock::now() - launched).count();
    for (const Client &c : clients) close(c.fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 14 + 10) << "seconds for a 14 s recording";
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
    const auto json = readJson(dir.file("run.json"));
    EXPECT_EQ(number(json, "devices.0.lost"), 0);
    // More than 100,000 samples in 14 s is an average above 7,142 a second, so a recording that
    // fell far behind fails here even if it reports no loss.
    EXPECT_GT(number(json, "devices.0.samples"), 100000);
    EXPECT_TRUE(fs::exists(dir.file("run.sr")));
    EXPECT_FALSE(parseCsv(slurp(dir.file("trace.csv"))).empty());
}

// Idle connections from `addresses` addresses of 127.9.0.0/16, `each` from
// every one, each opened again as soon as the recorder drops it, on a thread
// of their own until the flood is destroyed.
class Flood {
  public:
    Flood(int port, int addresses, int each)
        : thread_([this, port, addresses, each] { run(port, addresses, each); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;
    std::size_t open() const { return open_; }

  private:
    void run(int port, int addresses, int each) {
        struct Held {
            std::string source;
            int fd;
        };
        std::vector<Held> held;
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < each; ++i) {
                const std::string source =
                    "127.9." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
                held.push_back({source, connectFrom(source, port)});
            }
        while (!stop_) {
            std::vector<pollfd> fds;
            std::size_t open = 0;
            for (const Held &h : held) {
                fds.push_back({h.fd, POLLIN, 0});
                open += h.fd >= 0;
            }
            open_ = open;
            poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held &h = held[i];
                char buf[256];
                if (h.fd >= 0 && fds[i].revents == 0) continue;
                if (h.fd >= 0) {
                    const ssize_t n = read(h.fd, buf, sizeof buf);
                    if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
                    close(h.fd);
                }
                h.fd = connectFrom(h.source, port);
            }
        }
        for (const Held &h : held)
            if (h.fd >= 0) close(h.fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

// The share of one-second scrapes of /metrics, two a second for `seconds`,
// that succeed.
double scrapesAnswered(int port, int seconds) {
    using Clock = std::chrono::steady_clock;
    int answered = 0;
    const int scrapes = 2 * seconds;
    for (int i = 0; i < scrapes; ++i) {
        const auto t0 = Clock::now();
        const std::optional<HttpReply> r = httpGet(port, "/metrics");
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        answered += r && r->status == 200 && took < 1.0;
        std::this_thread::sleep_for(std::max(0.0, 0.5 - took) * 1s);
    }
    return static_cast<double>(answered) / scrapes;
}

// Raises this process's descriptor limit to at least `wanted`; false when the
// hard limit is lower.
bool raiseDescriptors(rlim_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < wanted) return false;
    files.rlim_cur = std::max(files.rlim_cur, wanted);
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// 200 addresses, each at its cap of idle connections and opening them again
// as they are dropped, take every slot over and over: scrapes get in all the
// same, the slots of the connections that sent no request going first.
TEST(RecorderServe, AFloodFromManyAddressesLetsScrapesIn) {
    constexpr int kAddresses = 200;
    const int each = static_cast<int>(record::kMaxConnectionsPerAddress);
    if (!raiseDescriptors(kAddresses * each + 256))
        GTEST_SKIP() << "needs " << kAddresses * each + 256 << " descriptors";
    Recorder rec({"--serve", "127.0.0.1:0", "--duration", "20"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    {
        const Flood flood(port, kAddresses, each);
        std::this_thread::sleep_for(2s);  // every slot is taken
        EXPECT_GE(flood.open(), record::kMaxConnections);
        EXPECT_GE(scrapesAnswered(port, 10), 0.95);
    }
    rec.signal(SIGINT);
    const Outcome r = rec.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryCount(r.out, "lost"), 0u) << r.out;
}

// Under a descriptor limit of 24 a recording in parts under a flood records
// to its end: the server's connections take what the outputs leave.
TEST(RecorderServe, FewDescriptorsStayTheRecordingsUnderAFlood) {
    ScratchDir dir;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit few{24, files.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    Recorder rec({"--serve", "127.0.0.1:0", "--split", "1", "--duration", "5", "-o",
                  dir.file("part{part}.csv"), "--stats", dir.file("stats{part}.csv"), "--json",
                  dir.file("run.json")});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    {
        const Flood flood(port, 20, 8);
        std::this_thread::sleep_for(2s);
        // However few descriptors the server has left, a scrape gets one now
        // and then. Not under ThreadSanitizer, whose recorder (built with the
        // test) reads a request more slowly than the flood takes its last slot.
#if !defined(__SANITIZE_THREAD__)
        EXPECT_GT(scrapesAnswered(port, 2), 0) << "a slot at least for a scrape";
#else
        std::this_thread::sleep_for(2s);
#endif
        const Outcome r = rec.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
    }
    for (const std::string kind : {"part", "stats"}) {
        std::size_t parts = 0;
        for (const auto &f : fs::directory_iterator(dir.file("")))
            parts += f.path().filename().string().starts_with(kind);
        EXPECT_GE(parts, 4u) << kind;
    }
    EXPECT_EQ(number(readJson(dir.file("run.json")), "devices.0.lost"), 0);
}

// --from with --serve: the stored recording of two instruments is served until
// Ctrl-C; /figures of a window are what --from with --start, --end and --json
// report of it, and /columns of a span hold the rows --from writes.
TEST(RecorderServe, AStoredRecordingIsServedUntilCtrlC) {
    ScratchDir dir;
    quelta_sim::Instrument a, b;
    const std::string store = dir.file("run.qrec");
    const Outcome live =
        run({"--port", a.path(), "--port", b.path(), "--duration", "1.5", "--store", store, "-q"});
    ASSERT_EQ(live.status, 0) << live.err;
    const Outcome rows =
        run({"--from", store, "--instrument", "2", "-o", dir.file("two.csv"), "-q"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    const std::vector<Row> pairs = parseCsv(slurp(dir.file("two.csv")));
    ASSERT_GT(pairs.size(), 1000u);

    Recorder rec({"--from", store, "--serve", "0", "-q"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(rec.awaitErr(std::regex("serving the stored recording until Ctrl-C\n")))
        << rec.wait().err;
    const auto json = [&](const std::string &path) {
        const std::optional<HttpReply> r = httpGet(port, path);
        EXPECT_TRUE(r && r->status == 200) << path << (r ? r->body : "");
        std::ofstream(dir.file("reply.json")) << (r ? r->body : "{}");
        return readJson(dir.file("reply.json"));
    };
    const auto stored = json("/stored");
    EXPECT_EQ(stored.at("instruments.1.id"), "2");
    const double first = number(stored, "instruments.1.first_time");
    const double tick = number(stored, "instruments.1.tick");
    EXPECT_EQ(first, pairs.front().time);

    // A window over a whole summary bucket (0.66 s) and the pairs on either side.
    const Outcome report = run({"--from", store, "--instrument", "2", "--start", "0.1s", "--end",
                                "1.4s", "--json", dir.file("window.json"), "-q"});
    ASSERT_EQ(report.status, 0) << report.err;
    const auto want = readJson(dir.file("window.json"));
    const auto got = json("/figures?instrument=2&start=0.1&end=1.4");
    EXPECT_EQ(number(got, "pairs"), number(want, "devices.0.pairs"));
    EXPECT_EQ(number(got, "samples"), number(want, "devices.0.samples"));
    for (const char *k : {"min_uA", "max_uA", "mean_uA", "charge_uC"})
        EXPECT_NEAR(
            number(got, k), number(want, std::string("devices.0.") + k),
            kFigures * std::max(1.0, std::fabs(number(want, std::string("devices.0.") + k))))
            << k;

    // Columns of [0.3 s, 0.5 s) against the rows in each.
    const auto columns = json("/columns?instrument=2&start=0.3&end=0.5&columns=40");
    for (int c = 0; c < 40; ++c) {
        const double lo = first + (0.3 + 0.2 * c / 40) / tick;
        const double hi = first + (0.3 + 0.2 * (c + 1) / 40) / tick;
        double least = INFINITY, most = -INFINITY;
        for (const Row &r : pairs)
            if (r.time >= lo && r.time < hi) {
                least = std::min(least, r.current);
                most = std::max(most, r.current);
            }
        const std::string at = "columns." + std::to_string(c) + ".";
        ASSERT_TRUE(std::isfinite(least)) << "column " << c;
        EXPECT_NEAR(number(columns, at + "2"), least, 1e-9 * std::fabs(least) + 1e-12) << c;
        EXPECT_NEAR(number(columns, at + "3"), most, 1e-9 * std::fabs(most) + 1e-12) << c;
    }
    const std::optional<HttpReply> bad = httpGet(port, "/figures?start=2&end=1");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    rec.signal(SIGINT);
    const Outcome served = rec.wait();
    EXPECT_EQ(served.status, 0) << served.err;
}

// --serve with --store: the recording so far is served as it grows, from its
// first sample, while / stays the live chart.
TEST(RecorderServe, TheRunsStoreIsServedAsItGrows) {
    ScratchDir dir;
    quelta_sim::Instrument sim;
    const std::string store = dir.file("run.qrec");
    std::ofstream(store) << "an earlier run's file, which the run replaces";
    Recorder rec(
        {"--port", sim.path(), "--store", store, "--serve", "0", "--duration", "60", "-q"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    double seconds = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (seconds < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::optional<HttpReply> r = httpGet(port, "/stored");
        ASSERT_TRUE(r && r->status == 200);
        std::ofstream(dir.file("stored.json")) << r->body;
        const auto j = readJson(dir.file("stored.json"));
        if (j.contains("instruments.0.duration_s")) seconds = number(j, "instruments.0.duration_s");
    }
    ASSERT_GE(seconds, 2) << "the store's span did not grow";
    const std::optional<HttpReply> figures = httpGet(port, "/figures?start=0&end=1");
    ASSERT_TRUE(figures && figures->status == 200);
    std::ofstream(dir.file("figures.json")) << figures->body;
    EXPECT_GT(number(readJson(dir.file("figures.json")), "pairs"), 90000);
    const std::optional<HttpReply> columns = httpGet(port, "/columns?start=0&end=1&columns=10");
    ASSERT_TRUE(columns && columns->status == 200);
    EXPECT_EQ(columns->body.find("null"), std::string::npos) << columns->body;
    const std::optional<HttpReply> live = httpGet(port, "/"), view = httpGet(port, "/view");
    ASSERT_TRUE(live && view);
    EXPECT_NE(live->body.find("quelta-record live"), std::string::npos);
    EXPECT_NE(view->body.find("stored recording"), std::string::npos);
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait().status, 0);
}

// --serve with --store and --split: the run's parts so far are served as one
// recording as they are made, without an earlier run's part beside them.
TEST(RecorderServe, TheRunsStorePartsAreServedAsOneRecording) {
    ScratchDir dir;
    quelta_sim::Instrument sim;
    std::ofstream(dir.file("run-0001.qrec")) << "an earlier run's part, never read";
    Recorder rec({"--port", sim.path(), "--store", dir.file("run.qrec"), "--split", "1s", "--serve",
                  "0", "--duration", "60", "-q"});
    const int port = servedPort(rec);
    ASSERT_GT(port, 0);
    const auto json = [&](const std::string &path) {
        const std::optional<HttpReply> r = httpGet(port, path);
        EXPECT_TRUE(r && r->status == 200) << path << (r ? r->body : "");
        std::ofstream(dir.file("reply.json")) << (r ? r->body : "{}");
        return readJson(dir.file("reply.json"));
    };
    std::map<std::string, std::string> stored;
    double seconds = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (seconds < 3.5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stored = json("/stored");
        if (stored.contains("instruments.0.duration_s"))
            seconds = number(stored, "instruments.0.duration_s");
    }
    ASSERT_GE(seconds, 3.5) << "the parts' span did not grow";
    for (const char *part : {"run-0002.qrec", "run-0003.qrec", "run-0004.qrec"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(part))) << part;
    EXPECT_EQ(stored.at("closed"), "false");
    EXPECT_EQ(stored.at("live"), "true");
    // Three seconds are three parts and more, every pair of them there.
    EXPECT_GT(number(json("/figures?start=0&end=3"), "pairs"), 3 * 90000);
    const std::optional<HttpReply> columns = httpGet(port, "/columns?start=0&end=3&columns=60");
    ASSERT_TRUE(columns && columns->status == 200);
    EXPECT_EQ(columns->body.find("null"), std::string::npos) << columns->body;
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait().status, 0);
}

}  // namespace
}  // namespace record_test

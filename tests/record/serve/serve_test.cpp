// The recorder's HTTP server in this process, with pages of the test's own: who
// it answers (Host on a loopback bind, methods, paths), what /events reports
// of the view it drew, and --web-config files read and refused; and the
// recorder's service answering every endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live.hpp"
#include "scratch_dir.hpp"
#include "server.hpp"
#include "service.hpp"
#include "web_config.hpp"
#include "writer.hpp"

namespace {

using namespace std::chrono_literals;
using record::Server;
using record_test::ScratchDir;

struct Reply {
    int status = 0;
    std::string text;  // head and body
};

// Sends `request` to 127.0.0.1:port and reads until the server closes; nothing
// when the connection fails or the reply takes more than 10 s (a hang).
// untilText: stop reading once the reply holds it (for a stream).
std::optional<Reply> ask(int port, const std::string &request, const std::string &untilText = {}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            close(fd);
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        if (!untilText.empty() && raw.find(untilText) != std::string::npos) break;
    }
    close(fd);
    if (!raw.starts_with("HTTP/1.")) return std::nullopt;
    return Reply{std::atoi(raw.c_str() + 9), raw};
}

// An empty host leaves the header out altogether. "Connection: close" is what ends the reading in
// ask(); a connection kept open would run into its deadline.
std::optional<Reply> get(int port, const std::string &path, const std::string &host) {
    return ask(port, "GET " + path + " HTTP/1.1\r\n" +
                         (host.empty() ? "" : "Host: " + host + "\r\n") +
                         "Connection: close\r\n\r\n");
}

// Every endpoint but /chart.js.
Server::Pages pages() {
    using record::endpointIndex;
    Server::Pages p;
    p[endpointIndex("/metrics")] = Server::Page{[] { return std::string("quelta_test 1\n"); }};
    p[endpointIndex("/")] = Server::Page{[] { return std::string("<html>live</html>\n"); }};
    p[endpointIndex("/devices")] =
        Server::Page{[] { return std::string("<html>devices</html>\n"); }};
    p[endpointIndex("/events")] = Server::Events{[](double window, int columns) {
        return record::renderLiveEvent({}, {}, window, columns);
    }};
    return p;
}

// On a loopback bind only requests for this machine's names with the port
// served are answered; a page elsewhere that a browser here was made to send
// (DNS rebinding) names its own site and gets 421. Beyond loopback the Host is
// not the guard (--web-config's users are).
TEST(ServeHost, LoopbackAnswersOnlyItsOwnNames) {
    // Port 0 lets the system pick a free port, so tests can run side by side; port() tells which
    // one it was.
    Server server({"127.0.0.1", 0}, pages());
    const std::string p = std::to_string(server.port());
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"127.3.2.1:" + p, 200},
        {"[::1]:" + p, 200},
        {"127.0.0.1", 421},  // port 80 then
        {"127.0.0.1:1", 421},
        {"127.0.0.1:" + p + "0", 421},
        {"127.0.0.1:", 421},
        {"evil.example:" + p, 421},
        {"localhost.evil.example:" + p, 421},
        {"127.0.0.1.evil.example:" + p, 421},
        {"[::2]:" + p, 421},
        {"[::1" + p, 421},
        {"", 421},  // no Host at all (HTTP/1.0 below)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        // HTTP/1.1 requires a Host header, so its absence is tried with HTTP/1.0, where leaving it
        // out is legal and the connection closes after the reply by default.
        const std::optional<Reply> r = c.host.empty()
                                           ? ask(server.port(), "GET /metrics HTTP/1.0\r\n\r\n")
                                           : get(server.port(), "/metrics", c.host);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->text;
        // The page's text must be there exactly when the status is 200, so a refusal that still
        // carried the figures would fail.
        EXPECT_EQ(r->text.find("quelta_test 1") != std::string::npos, c.status == 200) << r->text;
    }

    Server open({"0.0.0.0", 0}, pages());
    const std::optional<Reply> r = get(open.port(), "/metrics", "recorder.lab.example:9464");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(ServeHost, OnlyGetAndTheServedPaths) {
    Server server({"127.0.0.1", 0}, pages());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto head = [&](const std::string &line) {
        return ask(server.port(), line + "\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    };
    const struct {
        std::string line;
        int status;
        std::string has;
    } cases[] = {
        {"GET /metrics HTTP/1.1", 200, "quelta_test 1"},
        {"GET / HTTP/1.1", 200, "live"},
        {"GET /devices HTTP/1.1", 200, "devices"},
        {"GET /chart.js HTTP/1.1", 404, ""},  // no chart script given
        {"GET /config HTTP/1.1", 404, ""},
        {"POST /metrics HTTP/1.1", 405, "Allow: GET, HEAD"},
        {"DELETE / HTTP/1.1", 405, ""},
        {"HEAD /metrics HTTP/1.1", 200, ""},
        // Too many for the library's memory of a request: answered all the same.
        {"GET /metrics?" + std::string(2000, '&') + " HTTP/1.1", 414, "too many query parameters"},
        {"GET /events?window=5&" + std::string(31, '&') + " HTTP/1.1", 414, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<Reply> r = head(c.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->text;
        EXPECT_NE(r->text.find(c.has), std::string::npos) << r->text;
    }
    // A HEAD of the stream is its head alone, with no end of a stream as its body.
    const std::optional<Reply> r = head("HEAD /events HTTP/1.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->text;
    EXPECT_NE(r->text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << r->text;
    EXPECT_TRUE(r->text.ends_with("\r\n\r\n")) << r->text;
}

// The 404 text names every endpoint, so that a client that asked for the
// wrong one learns where to look.
TEST(ServeHost, NotFoundNamesEveryEndpoint) {
    Server::Pages all = pages();
    all[record::endpointIndex("/chart.js")] = Server::File{"/dev/null", "no chart library\n"};
    Server server({"127.0.0.1", 0}, all);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::optional<Reply> r = get(server.port(), "/config", host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(
        r->text.ends_with("\r\n\r\nnot found: /metrics, /, /devices, /events, /chart.js, /view, "
                          "/stored, /columns and "
                          "/figures are served\n"))
        << r->text;
    for (const record::Endpoint &e : record::kEndpoints)
        EXPECT_NE(r->text.find(" " + std::string(e.path)), std::string::npos) << e.path;
    // A file that cannot be read says what is missing.
    const std::optional<Reply> script = get(server.port(), "/chart.js", host);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 404);
    EXPECT_TRUE(script->text.ends_with("\r\n\r\nno chart library\n")) << script->text;
}

// The recorder's service answers every endpoint of the table, with the
// endpoint's type and caching.
TEST(ServeHost, TheServiceAnswersEveryEndpoint) {
    ScratchDir dir;
    const std::string store = dir.file("run.qrec");
    {
        auto file = record::store::StoreFile::open(store, "test", std::nullopt);
        file->begin({});
        const double pairs[] = {10, 1.5, 11, 2.5};
        const unsigned char ends[] = {1, 1};
        file->pairs(1, pairs, ends);
        file->finish(1, "stopped", "duration");
    }
    const record::LiveService service({"127.0.0.1", 0}, {std::nullopt}, "", 0, {store});
    const int port = service.server().port();
    for (const record::Endpoint &e : record::kEndpoints) {
        const std::string path(e.path);
        SCOPED_TRACE(path);
        const std::string query = e.serving == record::Serving::Query ? "?instrument=1" : "";
        // Each is this machine's alone on a loopback address.
        const std::optional<Reply> elsewhere =
            ask(port, "GET " + path + query +
                          " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(elsewhere);
        EXPECT_EQ(elsewhere->status, 421);
        const std::optional<Reply> r =
            ask(port,
                "GET " + path + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n",
                e.serving == record::Serving::Events ? "\n\n" : "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->text.substr(0, 400);
        const std::string head = r->text.substr(0, r->text.find("\r\n\r\n") + 2);
        EXPECT_NE(head.find("\r\nContent-Type: " + std::string(e.type) + "\r\n"), std::string::npos)
            << head;
        EXPECT_EQ(head.find("\r\nCache-Control: " + std::string(e.cacheControl) + "\r\n") !=
                      std::string::npos,
                  !e.cacheControl.empty())
            << head;
    }
    // The store's figures, and a query refused as the server's own text.
    const std::optional<Reply> figures = get(port, "/figures", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(figures);
    EXPECT_NE(figures->text.find(
                  "\"pairs\":2,\"samples\":2,\"min_uA\":1.5,\"max_uA\":2.5,\"mean_uA\":2,"),
              std::string::npos)
        << figures->text;
    const std::optional<Reply> bad =
        get(port, "/columns?start=soon", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << bad->text;
}

// /events says which window and columns it drew, after the chart's clamping,
// not what was asked for; what is not a number is refused.
// A query that stays in its handler until let go, as a long read of a store would.
class ParkedQueries {
  public:
    Server::Query query() {
        return [this](const Server::Parameters &q) {
            std::unique_lock<std::mutex> g(m_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(g, [this] { return free_; });
            return Server::Reply{200, "start " + std::string(q("start").value_or("none")) + "\n"};
        };
    }
    void awaitEntered(int n) {
        std::unique_lock<std::mutex> g(m_);
        changed_.wait(g, [&] { return entered_ >= n; });
    }
    void letGo() {
        const std::lock_guard<std::mutex> g(m_);
        free_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool free_ = false;
};

// The stored recording's queries are answered on a thread of their own: while
// one is under way the server's other requests are answered; sixteen more wait
// and the next is refused at once (503) instead of queueing without end; each
// waiting one is answered in turn, with its own parameters.
TEST(ServeQueries, OneUnderWayHoldsUpNoOtherRequest) {
    ParkedQueries parked;
    Server::Pages p = pages();
    p[record::endpointIndex("/columns")] = parked.query();
    Server server({"127.0.0.1", 0}, p);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::optional<Reply>> replies(20);  // each its client's until joined
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    const auto ask = [&](int i) {
        clients.emplace_back([&, i] {
            auto &r = replies[static_cast<std::size_t>(i)];
            r = get(server.port(), "/columns?start=" + std::to_string(i) + "&start=x", host);
            if (r && r->status == 503) ++refused;
        });
    };
    ask(0);
    parked.awaitEntered(1);
    const std::optional<Reply> metrics = get(server.port(), "/metrics", host);
    const bool scraped = metrics && metrics->status == 200;
    EXPECT_TRUE(scraped) << "a scrape waited for the query";
    if (!scraped) parked.letGo();  // so that the server's thread goes on
    for (int i = 1; i < 20; ++i) ask(i);
    // Sixteen wait; the three beyond are refused without waiting.
    const auto asked = std::chrono::steady_clock::now();
    while (refused < 3 && std::chrono::steady_clock::now() - asked < 10s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refused, 3);
    parked.letGo();
    for (std::thread &t : clients) t.join();
    int answered = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(replies[i]) << "query " << i;
        if (replies[i]->status == 503) {
            EXPECT_GT(i, 0u) << "the query under way was refused";
            EXPECT_NE(replies[i]->text.find("Retry-After: 1"), std::string::npos);
            continue;
        }
        ASSERT_EQ(replies[i]->status, 200) << replies[i]->text;
        EXPECT_NE(replies[i]->text.find("start " + std::to_string(i) + "\n"), std::string::npos)
            << replies[i]->text;
        ++answered;
    }
    EXPECT_EQ(answered, 17);
}

// The stop refuses the queries still waiting and lets the one under way end,
// leaving no connection suspended when the library stops.
TEST(ServeQueries, TheStopRefusesTheWaitingOnes) {
    ParkedQueries parked;
    Server::Pages p = pages();
    p[record::endpointIndex("/columns")] = parked.query();
    auto server = std::make_unique<Server>(record::ServeAddress{"127.0.0.1", 0}, p);
    const int port = server->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::optional<Reply> first, waiting[2];
    std::thread a([&] { first = get(port, "/columns?start=0", host); });
    parked.awaitEntered(1);
    std::thread b([&] { waiting[0] = get(port, "/columns?start=1", host); });
    std::thread c([&] { waiting[1] = get(port, "/columns?start=2", host); });
    std::this_thread::sleep_for(200ms);  // (only so that they wait: either way they are refused)
    std::thread stop([&] { server.reset(); });
    b.join();
    c.join();
    for (const auto &r : waiting) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << r->text;
    }
    parked.letGo();
    stop.join();
    a.join();
}

// /events says which window and columns it drew, after the chart's clamping,
// not what was asked for; what is not a number is refused.
TEST(ServeEvents, ReportTheViewDrawn) {
    Server server({"127.0.0.1", 0}, pages());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The window is held to 1 to 600 s and the columns to 1 to 4000, with no more than 1000 for
    // each second of the window. So 3000 columns over 2.5 s become 2500, and 1e9 over a window
    // raised to 1 s become 1000. 1e9 is a number and is clamped; 1e999 is too large for a double
    // and is refused, as is nan.
    const struct {
        std::string query;
        std::string drawn;  // "" for 400
    } cases[] = {
        {"", "\"window\":10,\"columns\":1000"},
        {"?window=0&columns=1e9", "\"window\":1,\"columns\":1000"},
        {"?window=1e9&columns=4000", "\"window\":600,\"columns\":4000"},
        {"?window=600&columns=100000", "\"window\":600,\"columns\":4000"},
        {"?window=2.5&columns=3000", "\"window\":2.5,\"columns\":2500"},
        {"?window=10&columns=0", "\"window\":10,\"columns\":1"},
        {"?window=10&columns=-7", "\"window\":10,\"columns\":1"},
        {"?window=-3&columns=500", "\"window\":1,\"columns\":500"},
        {"?window=abc", ""},
        {"?window=nan", ""},
        {"?columns=12x", ""},
        {"?columns=1e999", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        // The event stream does not end by itself, so reading stops at the blank line that closes
        // the first event. The head ends in "\r\n\r\n", which does not contain "\n\n", so it
        // cannot stop the reading early. A refusal is read until the server closes, which has to
        // happen within the 10 s of ask().
        const std::optional<Reply> r =
            ask(server.port(), "GET /events" + c.query + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                c.drawn.empty() ? "" : "\n\n");
        ASSERT_TRUE(r);
        if (c.drawn.empty()) {
            EXPECT_EQ(r->status, 400) << r->text;
            continue;
        }
        EXPECT_EQ(r->status, 200) << r->text;
        EXPECT_NE(r->text.find("Content-Type: text/event-stream"), std::string::npos) << r->text;
        // The match runs from the start of the data line to its end; the device list is empty
        // because pages() passes none.
        EXPECT_NE(r->text.find("data: {" + c.drawn + ",\"devices\":[]}"), std::string::npos)
            << r->text;
    }
}

// htpasswd -nbB prometheus secret (cost 5, $2y$) and Python's crypt with
// METHOD_BLOWFISH ($2b$, cost 4), both of "secret".
constexpr const char *kHash2y = "$2y$05$NO5Y8xwpLVBRvaUIHlo4O.ANEjQiQ/Z6ZhxPvsPpl3Q1yHbCF5Neu";
constexpr const char *kHash2b = "$2b$04$7X4d4dCMkyQtqsfDg61NKOExxibCL1kz/OiWigFF6zv/quRQ7j49y";

TEST(ServeWebConfig, BcryptHashesOfOtherTools) {
    for (const char *hash : {kHash2y, kHash2b}) {
        SCOPED_TRACE(hash);
        EXPECT_TRUE(record::passwordMatches(hash, "secret"));
        // The wrong ones differ in case, by a space at the end, by being empty, and by a zero byte
        // at the end. The last is built with its length, 7, to keep that byte; a check that
        // treated the password as a C string would stop there and accept it.
        for (const std::string &wrong :
             std::vector<std::string>{"Secret", "secret ", "", std::string("secret\0", 7)})
            EXPECT_FALSE(record::passwordMatches(hash, wrong)) << wrong;
    }
}

// Files as exporters take them are read, relative names beside the file; what
// the recorder would not carry out is refused, naming the setting.
TEST(ServeWebConfig, FilesReadAndRefused) {
    ScratchDir dir{"quelta-serve"};
    for (const std::string name : {"", "other-"})
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                               "-nodes -days 2 -subj /CN=localhost -keyout '" +
                               dir.file(name + "key.pem") + "' -out '" +
                               dir.file(name + "cert.pem") + "' >/dev/null 2>&1")
                                  .c_str()),
                  0)
            << "openssl cannot make a certificate";
    const std::string users = std::string("basic_auth_users:\n  prometheus: ") + kHash2y +
                              "\n  grafana: '" + kHash2b + "'\n";
    const std::string tls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";

    const record::WebConfig both = record::loadWebConfig(dir.write("both.yml", tls + users));
    EXPECT_TRUE(both.tls());
    EXPECT_NE(both.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(both.users.size(), 2u);
    EXPECT_EQ(both.users.at("grafana"), kHash2b);
    // TLS 1.2 at least unless the file says otherwise, as the exporters have it.
    EXPECT_EQ(both.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
    EXPECT_EQ(record::loadWebConfig(dir.write("v.yml", tls + "  min_version: TLS13\n")).priorities,
              "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    EXPECT_EQ(record::loadWebConfig(
                  dir.write("v.yml", tls + "  min_version: TLS10\n  max_version: TLS11\n"))
                  .priorities,
              "NORMAL:-VERS-ALL:+VERS-TLS1.0:+VERS-TLS1.1");
    const record::WebConfig auth = record::loadWebConfig(dir.write("auth.yml", users));
    EXPECT_FALSE(auth.tls());
    EXPECT_EQ(auth.users.size(), 2u);
    const record::WebConfig none = record::loadWebConfig(dir.write("empty.yml", ""));
    EXPECT_FALSE(none.tls());
    EXPECT_TRUE(none.users.empty());

    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"tls_server_config:\n  cert_file: cert.pem\n", "needs both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: missing.pem\n  key_file: key.pem\n",
         "missing.pem: No such file or directory"},
        {"tls_server_config:\n  cert_file: other-cert.pem\n  key_file: key.pem\n",
         "the certificate and key cannot be used (The certificate and the given key do not match"},
        {"tls_server_config:\n  cert_file: key.pem\n  key_file: cert.pem\n",
         "the certificate and key cannot be used"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "tls_server_config.client_auth_type is not supported"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
         "tls_server_config.cipher_suites is not supported"},
        {tls + "  min_version: TLS9\n",
         "tls_server_config.min_version: TLS9 is not a TLS version; give TLS10, TLS11"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "min_version TLS13 is above max_version TLS12"},
        // About a day a check: one request would hold a core, and the stop.
        {"basic_auth_users:\n  alice: '" + std::string(kHash2y).replace(4, 2, "31") + "'\n",
         "basic_auth_users.alice: the hash's bcrypt cost 31 is above the 14 taken (each check "
         "of a password would take about 131072 s); make it again with htpasswd -nBC 10 alice"},
        {"basic_auth_users:\n  alice: '" + std::string(kHash2y).replace(4, 2, "15") + "'\n",
         "bcrypt cost 15 is above the 14 taken"},
        {"http_server_config:\n  http2: false\n", "http_server_config is not supported"},
        {"basic_auth_user:\n  a: b\n", "unknown setting basic_auth_user"},
        {"basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: expected a bcrypt hash"},
        {"basic_auth_users:\n  alice: $6$salt$abcdefghijkl\n", "expected a bcrypt hash"},
        {"basic_auth_users:\n  alice: '$2y$05$NO5Y8xwp'\n", "expected a bcrypt hash"},
        {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice: expected a value"},
        {"basic_auth_users: [alice]\n", "expected NAME: HASH lines"},
        {"tls_server_config: [\n", "not valid YAML"},
        {"- just\n- a list\n", "expected a mapping"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        try {
            record::loadWebConfig(dir.write("bad.yml", c.text));
            ADD_FAILURE() << "accepted";
        } catch (const record::WebConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(record::loadWebConfig(dir.file("absent.yml")), record::WebConfigError);

    // The server names the file in its refusal.
    try {
        Server server({"127.0.0.1", 0}, pages(), dir.file("bad.yml"));
        ADD_FAILURE() << "served with a bad --web-config";
    } catch (const record::ServeError &e) {
        EXPECT_NE(std::string(e.what()).find("--web-config " + dir.file("bad.yml") + ": "),
                  std::string::npos)
            << e.what();
    }
}

// htpasswd -nbBC 13 prometheus secret: about half a second a check.
constexpr const char *kSlowHash = "$2y$13$OVrePPxVUO8EXibosGudeOKlBsLat8RWmKx2LBSqPI4ugIbUD9muS";
constexpr const char *kGood = "cHJvbWV0aGV1czpzZWNyZXQ=";   // prometheus:secret
constexpr const char *kWrong = "cHJvbWV0aGV1czp3cm9uZw==";  // prometheus:wrong

// With basic_auth_users every request needs a user's password. A password is
// checked against its (slow) bcrypt hash away from the connections: while
// wrong passwords queue for their checks, a user whose password was checked
// before is answered at once, and the stop does not wait for the queue.
TEST(ServeAuth, PasswordChecksHoldUpNoOne) {
    using Clock = std::chrono::steady_clock;
    ScratchDir dir{"quelta-serve"};
    const std::string config =
        dir.write("web.yml", std::string("basic_auth_users:\n  prometheus: '") + kSlowHash + "'\n");
    std::optional<Server> server;
    server.emplace(record::ServeAddress{"127.0.0.1", 0}, pages(), config);
    ASSERT_TRUE(server->authenticates());
    const int port = server->port();
    const auto request = [&](const char *credentials) {
        return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nConnection: close\r\n" +
               (credentials != nullptr ? std::string("Authorization: Basic ") + credentials + "\r\n"
                                       : "") +
               "\r\n";
    };
    for (const char *credentials :
         {static_cast<const char *>(nullptr), kWrong, "bm9ib2R5OnNlY3JldA==" /* nobody:secret */,
          "cHJvbWV0aGV1czpzZWNyZXQAeA==" /* prometheus:secret, a NUL, x */}) {
        const std::optional<Reply> r = ask(port, request(credentials));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << r->text;
        EXPECT_NE(r->text.find("WWW-Authenticate: Basic realm=\"quelta-record\""),
                  std::string::npos)
            << r->text;
        EXPECT_EQ(r->text.find("quelta_test"), std::string::npos);
    }
    const std::optional<Reply> first = ask(port, request(kGood));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->text;

    // Wrong passwords, sent without waiting for their replies: their checks
    // take about three seconds one after the other.
    const auto flood = [&] {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
            const std::string wrong = request(kWrong);
            EXPECT_EQ(send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(wrong.size()));
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(100ms);  // they are read and queued
        return fds;
    };
    std::vector<int> waiting = flood();
    const auto t0 = Clock::now();
    const std::optional<Reply> again = ask(port, request(kGood));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_LT(took, 1.0) << "seconds for a user whose password was checked before";
    for (const int fd : waiting) {
        std::string got;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 20000) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
        close(fd);
    }

    waiting = flood();
    const auto stopAt = Clock::now();
    server.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopAt).count(), 2.0)
        << "seconds to stop with six checks queued";
    for (const int fd : waiting) close(fd);
}

// A socket from `source` (an address of 127.0.0.0/8, standing for a host of
// its own) to 127.0.0.1:port that has sent `request`; -1 when that fails.
// receiveBuffer: the socket's, when not 0.
int sendFrom(const std::string &source, int port, const std::string &request,
             int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// What the server sends on fd until it closes it (20 s at most); closes fd.
std::string readToEnd(int fd) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return got;
}

std::string base64(const std::string &text) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < text.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string metricsAs(int port, const std::string &userPassword) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\nAuthorization: Basic " + base64(userPassword) + "\r\n\r\n";
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// htpasswd -nbBC 12 and -nbBC 14 prometheus secret: about a sixth of a
// second and two thirds of one a check here.
constexpr const char *kHash12 = "$2y$12$UchLg7LNi.mHI6gkoJqW1uUKag8YzOqnVOgAjzTE4ZmH56BYtyrtS";
constexpr const char *kHash14 = "$2y$14$1PMVfk5r0vyhX4nVsTvR6.x02MqkuEte6iOD9AdK2moljj4qbvbvS";

// What no client can do with passwords: tell which user names exist by how
// long the refusal takes; hold up a first-time right password behind a flood
// of wrong ones (the same one over and over, and a new one each time, from
// one address); hold up the stop behind a check under way.
TEST(ServeAuth, NoClientHoldsUpAnotherOrTheStop) {
    ScratchDir dir{"quelta-serve"};
    std::optional<Server> server;
    server.emplace(
        record::ServeAddress{"127.0.0.1", 0}, pages(),
        dir.write("web.yml", std::string("basic_auth_users:\n  prometheus: '") + kHash12 + "'\n"));
    const int port = server->port();
    const auto timed = [&](const std::string &userPassword) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::optional<Reply> r = ask(port, metricsAs(port, userPassword));
        EXPECT_TRUE(r && r->status == 401) << userPassword;
        return secondsSince(t0);
    };
    const double known = timed("prometheus:first wrong");
    const double unknown = timed("nobody:first wrong");
    EXPECT_GT(unknown, known / 2) << "seconds to refuse a name of no user, against " << known;

    std::vector<int> sent;
    for (int i = 0; i < 15; ++i) {  // of an address's cap of 32
        sent.push_back(sendFrom("127.0.5.1", port, metricsAs(port, "prometheus:wrong")));
        sent.push_back(
            sendFrom("127.0.5.1", port, metricsAs(port, "prometheus:wrong " + std::to_string(i))));
        ASSERT_GE(sent.back(), 0);
    }
    std::this_thread::sleep_for(100ms);  // they are read and checked, or queued
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<Reply> right = ask(port, metricsAs(port, "prometheus:secret"));
    const double took = secondsSince(t0);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << right->text;
    EXPECT_LT(took, 1.0) << "seconds for a first-time right password behind 30 wrong ones";
    std::size_t tooMany = 0;
    for (const int fd : sent) {
        const std::string got = readToEnd(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 401") || got.starts_with("HTTP/1.1 429")) << got;
        tooMany +=
            got.starts_with("HTTP/1.1 429 ") && got.find("Retry-After: 1\r\n") != std::string::npos;
    }
    EXPECT_GT(tooMany, 0u) << "new wrong passwords from an address whose check was under way";

    // A second a check: the stop abandons the one under way and refuses the
    // queued ones unchecked.
    server.emplace(
        record::ServeAddress{"127.0.0.1", 0}, pages(),
        dir.write("slow.yml", std::string("basic_auth_users:\n  prometheus: '") + kHash14 + "'\n"));
    const int slowPort = server->port();
    sent.clear();
    for (int i = 1; i <= 4; ++i) {
        sent.push_back(sendFrom("127.0.6." + std::to_string(i), slowPort,
                                metricsAs(slowPort, "prometheus:guess " + std::to_string(i))));
        ASSERT_GE(sent.back(), 0);
    }
    std::this_thread::sleep_for(50ms);  // read, and the first check under way
    const auto stopAt = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(secondsSince(stopAt), 0.25) << "seconds to stop with a check of a second under way";
    for (const int fd : sent) {
        const std::string got = readToEnd(fd);
        EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 401")) << got;
    }
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether openssl's client completes a handshake with the server at the
// version asked for ("-tls1_1"), its own floor lowered.
bool handshakes(int port, const std::string &version) {
    return std::system(("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " " + version + " -cipher DEFAULT:@SECLEVEL=0 </dev/null >/dev/null 2>&1")
                           .c_str()) == 0;
}

// With TLS, versions below 1.2 are refused unless the file's min_version
// allows them; a client that sends a TLS record in part and waits costs the
// server no CPU while it waits.
TEST(ServeTls, OldVersionsRefusedAndAPartialRecordWaits) {
    ScratchDir dir{"quelta-serve"};
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                     "-nodes -days 2 -subj /CN=localhost -keyout '" +
                     dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    const std::string tls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";
    {
        const Server server({"127.0.0.1", 0}, pages(), dir.write("tls.yml", tls));
        for (const auto &[version, accepted] :
             {std::pair{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}})
            EXPECT_EQ(handshakes(server.port(), version), accepted) << version;

        // Sized by hand: the record holds NUL bytes.
        const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        const int oneByte = sendFrom("127.0.0.1", server.port(), hello.substr(0, 1));
        const int half = sendFrom("127.0.0.1", server.port(), hello);
        ASSERT_GE(oneByte, 0);
        ASSERT_GE(half, 0);
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(2s);
        EXPECT_LT(cpuSeconds() - cpu0, 0.4) << "CPU seconds in 2 s of two partial TLS records";
        close(oneByte);
        close(half);
    }
    const Server old({"127.0.0.1", 0}, pages(),
                     dir.write("old.yml", tls + "  min_version: TLS11\n  max_version: TLS12\n"));
    EXPECT_TRUE(handshakes(old.port(), "-tls1_1"));
    EXPECT_FALSE(handshakes(old.port(), "-tls1"));
    EXPECT_FALSE(handshakes(old.port(), "-tls1_3"));
}

// The server's sockets on port: how many, and the bytes queued in them unsent
// (as the kernel counts them, whatever the state of each).
struct Sockets {
    std::size_t count = 0;
    std::size_t established = 0;
    std::uint64_t unsent = 0;
};
Sockets serverSockets(int port) {
    Sockets s;
    FILE *p =
        // By address too: a client elsewhere on another loopback address may
        // have the same port number as its own end.
        popen(("ss -tnH state connected '( src 127.0.0.1:" + std::to_string(port) + " )'").c_str(),
              "r");
    if (p == nullptr) return s;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char state[64] = {};
        unsigned long long recvQ = 0;
        unsigned long long sendQ = 0;
        if (std::sscanf(line, "%63s %llu %llu", state, &recvQ, &sendQ) != 3) continue;
        ++s.count;
        s.established += std::string(state) == "ESTAB";
        s.unsent += sendQ;
    }
    pclose(p);
    return s;
}

// 256 event streams whose clients never read, with a tiny receive window: the
// server's sockets park kilobytes each, not megabytes; a scrape still gets in;
// and once the streams are dropped nothing of them stays queued in the kernel
// while their clients hold on.
TEST(ServeEvents, StreamsNeverReadParkLittleAndGo) {
    using Clock = std::chrono::steady_clock;
    Server::Pages p = pages();
    p[record::endpointIndex("/events")] = Server::Events{
        [](double, int) { return "data: " + std::string(256 * 1024, 'x') + "\n\n"; }};
    const Server server({"127.0.0.1", 0}, p);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    std::vector<int> streams;
    for (int i = 0; i < 256; ++i) {
        streams.push_back(
            sendFrom("127.0.8." + std::to_string(1 + i / 32), server.port(), request, 4096));
        ASSERT_GE(streams.back(), 0);
    }
    std::this_thread::sleep_for(3s);
    const Sockets parked = serverSockets(server.port());
    EXPECT_EQ(parked.established, 256u);
    EXPECT_LT(parked.unsent, 256u * 96 * 1024) << "bytes unsent in " << parked.count << " sockets";
    // With every slot a stream, a scrape takes the oldest one's.
    const std::optional<Reply> scrape =
        get(server.port(), "/metrics", "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    const auto deadline = Clock::now() + std::chrono::seconds(record::kIdleTimeoutSeconds + 20);
    Sockets left = parked;
    while (Clock::now() < deadline && (left = serverSockets(server.port())).established > 0)
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(left.established, 0u) << "streams never read, kept";
    std::this_thread::sleep_for(500ms);
    left = serverSockets(server.port());
    EXPECT_EQ(left.unsent, 0u) << "bytes still queued in " << left.count << " closed sockets";
    for (const int fd : streams) close(fd);
}

}  // namespace

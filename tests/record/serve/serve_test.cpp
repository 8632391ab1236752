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

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live.hpp"
#include "scratch_dir.hpp"
#include "server.hpp"
#include "service.hpp"
#include "web_config.hpp"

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
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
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
        const std::optional<Reply> r = c.host.empty()
                                           ? ask(server.port(), "GET /metrics HTTP/1.0\r\n\r\n")
                                           : get(server.port(), "/metrics", c.host);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->text;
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<Reply> r = head(c.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->text;
        EXPECT_NE(r->text.find(c.has), std::string::npos) << r->text;
    }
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
    EXPECT_TRUE(r->text.ends_with(
        "\r\n\r\nnot found: /metrics, /, /devices, /events and /chart.js are served\n"))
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
    const record::LiveService service({"127.0.0.1", 0}, {std::nullopt}, "");
    const int port = service.server().port();
    for (const record::Endpoint &e : record::kEndpoints) {
        const std::string path(e.path);
        SCOPED_TRACE(path);
        const std::optional<Reply> r =
            ask(port,
                "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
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
}

// /events says which window and columns it drew, after the chart's clamping,
// not what was asked for; what is not a number is refused.
TEST(ServeEvents, ReportTheViewDrawn) {
    Server server({"127.0.0.1", 0}, pages());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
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
        {tls + "  min_version: TLS13\n", "tls_server_config.min_version is not supported"},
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
         {static_cast<const char *>(nullptr), kWrong, "bm9ib2R5OnNlY3JldA==" /* nobody:secret */}) {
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
            EXPECT_EQ(write(fd, wrong.data(), wrong.size()), static_cast<ssize_t>(wrong.size()));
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

}  // namespace

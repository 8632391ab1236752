#include "server.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parse.hpp"
#include "web_config.hpp"

// The limits, and why:
// - kMaxConnections bounds the descriptors and memory all clients together can
//   take (a quarter of the descriptor limit at most, so that the recording's
//   own files always open); kMaxConnectionsPerAddress keeps one client from
//   taking them all. A connection over either is closed as soon as it is
//   accepted.
// - kRequestDeadlineSeconds: a request's headers must be whole this long after
//   the connection opened or its previous reply was sent, however slowly they
//   trickle in (the idle timeout alone restarts with every byte).
// - kIdleTimeoutSeconds: a connection on which nothing moves (a reader that
//   stopped reading, say) is closed.
// - kConnectionMemory bounds each connection's headers and buffers; a request
//   whose headers do not fit is refused (431) and its connection closed.
// Event streams are suspended between events: they hold no thread and cost
// nothing while they wait.

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEventBlock = 8 * 1024;
constexpr const char *kRealm = "quelta-record";
constexpr const char *kText = "text/plain; charset=utf-8";  // of the server's own replies

bool loopbackName(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "localhost.") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

// Whether a Host header names this machine's loopback and the port served: a
// page of another site that a browser on this machine was made to send here
// (DNS rebinding) carries that site's name.
bool loopbackHost(std::string_view value, int port, int defaultPort) {
    std::string_view host = value;
    std::string_view portText;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = value.substr(1, close - 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        if (!rest.empty()) portText = rest.substr(1);
    } else if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        portText = value.substr(colon + 1);
    }
    int given = defaultPort;
    if (!portText.empty()) {
        const std::optional<int> number = wholeNumber<int>(portText);
        if (!number) return false;
        given = *number;
    } else if (value.ends_with(':')) {
        return false;
    }
    return given == port && loopbackName(host);
}

// A number of a query parameter, the whole text of it; nothing for none.
std::optional<double> queryNumber(MHD_Connection *c, const char *name, bool &bad) {
    const char *text = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (text == nullptr) return std::nullopt;
    const std::optional<double> v = wholeNumber<double>(text);
    if (!v || !std::isfinite(*v)) bad = true;
    return v.value_or(0);
}

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> out{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out.data());
    return out;
}

struct MhdFree {
    void operator()(char *p) const { MHD_free(p); }
};

}  // namespace

struct Server::Impl {
    Pages pages;
    std::array<std::string, kEndpointCount> files;  // what the File answers read
    WebConfig web;
    bool checkHost = false;
    int port = 0;
    MHD_Daemon *daemon = nullptr;

    // What the server's thread and the ticker share.
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    struct Stream;
    std::vector<Stream *> suspended;  // event streams waiting for their next event
    // Each open connection's descriptor and the time by which its request's
    // headers must be whole (max once they are).
    struct Tracked {
        int fd;
        Clock::time_point deadline;
    };
    std::unordered_map<MHD_Connection *, Tracked> tracked;
    std::thread ticker;

    // Passwords checked already (SHA-256 of each user's last good one), so
    // that a scrape costs a bcrypt hash once, not every time. Under the lock.
    std::map<std::string, std::array<unsigned char, 32>, std::less<>> verified;

    // A request, from its headers to its reply.
    struct Request {
        enum class Auth { Unknown, Checking, Allowed, Refused };
        Auth auth = Auth::Unknown;  // under the lock
        bool answered = false;
    };
    // A password not seen before is checked against its bcrypt hash on the
    // checker's thread, one at a time, while its connection waits suspended:
    // the hash is slow by design and would hold up every other connection on
    // the server's thread.
    struct Check {
        MHD_Connection *connection;
        Request *request;
        std::string user;
        std::string password;
    };
    std::deque<Check> checks;  // under the lock
    std::condition_variable checkWake;
    std::thread checker;

    // One event stream and its current event, of which `sent` bytes are sent.
    // The ticker sets the event while the stream is suspended, the server's
    // thread sends it once the stream is resumed.
    struct Stream {
        Impl *impl;
        MHD_Connection *connection;
        const Events *make;  // its endpoint's
        double window;
        int columns;
        std::shared_ptr<const std::string> event;  // shared by the streams of one view
        std::size_t sent = 0;
        bool failed = false;
    };

    void tick();
    void checkPasswords();
    void stop();
    // The reply queued; nothing when the request waits for its password's check.
    std::optional<MHD_Result> answer(MHD_Connection *c, std::string_view url,
                                     std::string_view method, Request &request);
    // Allowed or Refused; Checking when the check has been handed to the checker.
    Request::Auth authorize(MHD_Connection *c, Request &request);
    MHD_Result serve(MHD_Connection *c, const Endpoint &e);
    MHD_Result events(MHD_Connection *c, const Endpoint &e, const Events &make);

    static MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method,
                                const char *, const char *, std::size_t *, void **request);
    static void onCompleted(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode);
    static void onConnection(void *cls, MHD_Connection *c, void **,
                             MHD_ConnectionNotificationCode code);
    static ssize_t readEvents(void *cls, uint64_t, char *buf, std::size_t max);
    static void freeStream(void *cls);
};

namespace {

MHD_Result reply(MHD_Connection *c, unsigned status, std::string_view body, const char *type,
                 std::initializer_list<std::pair<const char *, const char *>> headers = {},
                 MHD_ResponseMemoryMode mode = MHD_RESPMEM_MUST_COPY) {
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), mode);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto &[name, value] : headers) MHD_add_response_header(r, name, value);
    const MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

// The endpoint's own headers, on a response made by hand.
void addHeaders(MHD_Response *r, const Endpoint &e) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(e.type).c_str());
    if (!e.cacheControl.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL,
                                std::string(e.cacheControl).c_str());
}

// 200 with the endpoint's headers.
MHD_Result reply(MHD_Connection *c, std::string_view body, const Endpoint &e,
                 MHD_ResponseMemoryMode mode) {
    const std::string type(e.type);
    const std::string cache(e.cacheControl);
    if (cache.empty()) return reply(c, MHD_HTTP_OK, body, type.c_str(), {}, mode);
    return reply(c, MHD_HTTP_OK, body, type.c_str(),
                 {{MHD_HTTP_HEADER_CACHE_CONTROL, cache.c_str()}}, mode);
}

}  // namespace

// Every kEventIntervalMs until the stop: makes the next event of each event
// stream that has sent its last one, once for each view asked for, and resumes
// the streams; drops the connections whose requests are overdue. The events
// are made here, not on the server's thread, so that however many streams
// there are, no other request waits for them.
void Server::Impl::tick() {
    std::unique_lock<std::mutex> g(lock);
    while (!stopping) {
        const auto now = Clock::now();
        // The connection is the server thread's; shutting its socket down makes
        // that thread see the end and close it. A closed connection leaves
        // `tracked` (under the lock) before its descriptor is closed, so the
        // descriptor here is still the connection's.
        for (auto &[c, t] : tracked)
            if (t.deadline <= now) {
                ::shutdown(t.fd, SHUT_RDWR);
                t.deadline = Clock::time_point::max();
            }
        const std::vector<Stream *> due = std::exchange(suspended, {});
        if (!due.empty()) {
            // Suspended, these streams are this thread's until resumed.
            g.unlock();
            std::map<std::tuple<const Events *, double, int>, std::shared_ptr<const std::string>>
                made;
            for (Stream *s : due) {
                std::shared_ptr<const std::string> &event = made[{s->make, s->window, s->columns}];
                try {
                    if (!event)
                        event =
                            std::make_shared<const std::string>((*s->make)(s->window, s->columns));
                } catch (const std::exception &) {
                    s->failed = true;
                }
                s->event = event;
                s->sent = 0;
            }
            g.lock();
            for (Stream *s : due) MHD_resume_connection(s->connection);
        }
        wake.wait_for(g, std::chrono::milliseconds(kEventIntervalMs), [this] { return stopping; });
    }
}

void Server::Impl::checkPasswords() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        checkWake.wait(g, [this] { return stopping || !checks.empty(); });
        if (checks.empty()) return;
        Check c = std::move(checks.front());
        checks.pop_front();
        bool good = false;
        // After the stop the waiting requests are refused unchecked.
        if (!stopping) {
            const std::string &hash = web.users.find(c.user)->second;
            g.unlock();
            good = passwordMatches(hash, c.password);
            g.lock();
        }
        if (good) verified[c.user] = sha256(c.password);
        c.request->auth = good ? Request::Auth::Allowed : Request::Auth::Refused;
        MHD_resume_connection(c.connection);
    }
}

void Server::Impl::stop() {
    {
        const std::lock_guard<std::mutex> g(lock);
        stopping = true;
        // The library must not be stopped with connections suspended; none is
        // suspended after this, as readEvents and answer see `stopping` under
        // the lock, and the ticker and the checker resume those they have.
        for (Stream *s : suspended) MHD_resume_connection(s->connection);
        suspended.clear();
    }
    wake.notify_all();
    checkWake.notify_all();
    if (ticker.joinable()) ticker.join();
    if (checker.joinable()) checker.join();  // after the check under way, if any
    // Closes every connection, whatever its state, without waiting on a client.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    daemon = nullptr;
}

MHD_Result Server::Impl::onRequest(void *cls, MHD_Connection *c, const char *url,
                                   const char *method, const char *, const char *,
                                   std::size_t *uploadSize, void **request) {
    Impl &impl = *static_cast<Impl *>(cls);
    auto *req = static_cast<Request *>(*request);
    if (req == nullptr) {
        auto owned = std::make_unique<Request>();
        req = owned.get();
        *request = owned.release();  // onCompleted's now
        const std::lock_guard<std::mutex> g(impl.lock);
        if (auto it = impl.tracked.find(c); it != impl.tracked.end())
            it->second.deadline = Clock::time_point::max();
    } else if (req->answered) {
        // A body, which nothing served takes: the reply is queued already.
        *uploadSize = 0;
        return MHD_YES;
    }
    try {
        const std::optional<MHD_Result> done = impl.answer(c, url, method, *req);
        if (!done) return MHD_YES;  // called again once the password is checked
        req->answered = true;
        return *done;
    } catch (const std::exception &) {
        return MHD_NO;  // closes the connection
    }
}

void Server::Impl::onCompleted(void *cls, MHD_Connection *c, void **request,
                               MHD_RequestTerminationCode) {
    const std::unique_ptr<Request> done(static_cast<Request *>(*request));
    *request = nullptr;
    Impl &impl = *static_cast<Impl *>(cls);
    const std::lock_guard<std::mutex> g(impl.lock);
    // The next request on the connection has its own deadline.
    if (auto it = impl.tracked.find(c); it != impl.tracked.end())
        it->second.deadline = Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds);
}

void Server::Impl::onConnection(void *cls, MHD_Connection *c, void **,
                                MHD_ConnectionNotificationCode code) {
    Impl &impl = *static_cast<Impl *>(cls);
    const std::lock_guard<std::mutex> g(impl.lock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        impl.tracked.erase(c);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr)
        impl.tracked[c] = {info->connect_fd,
                           Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds)};
}

Server::Impl::Request::Auth Server::Impl::authorize(MHD_Connection *c, Request &request) {
    using Auth = Request::Auth;
    const std::lock_guard<std::mutex> g(lock);
    if (request.auth != Auth::Unknown) return request.auth;
    char *password = nullptr;
    const std::unique_ptr<char, MhdFree> user(MHD_basic_auth_get_username_password(c, &password));
    const std::unique_ptr<char, MhdFree> pass(password);
    const auto hash = user ? web.users.find(std::string_view(user.get())) : web.users.end();
    if (!pass || hash == web.users.end() || stopping) return request.auth = Auth::Refused;
    if (const auto seen = verified.find(hash->first);
        seen != verified.end() && seen->second == sha256(pass.get()))
        return request.auth = Auth::Allowed;
    checks.push_back({c, &request, hash->first, pass.get()});
    MHD_suspend_connection(c);
    checkWake.notify_one();
    return request.auth = Auth::Checking;
}

std::optional<MHD_Result> Server::Impl::answer(MHD_Connection *c, std::string_view url,
                                               std::string_view method, Request &request) {
    const Endpoint *e = findEndpoint(url);
    if (const std::string allowed(e != nullptr ? e->methods : kReadOnlyMethods);
        !allows(allowed, method))
        return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, methodsRefused(allowed), kText,
                     {{MHD_HTTP_HEADER_ALLOW, allowed.c_str()}});
    if (checkHost) {
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (host == nullptr || !loopbackHost(host, port, web.tls() ? 443 : 80))
            return reply(c, MHD_HTTP_MISDIRECTED_REQUEST,
                         "this recorder serves only this machine: ask for it as 127.0.0.1:" +
                             std::to_string(port) + " or localhost:" + std::to_string(port) + "\n",
                         kText);
    }
    const Request::Auth auth = web.users.empty() ? Request::Auth::Allowed : authorize(c, request);
    if (auth == Request::Auth::Checking) return std::nullopt;
    if (auth == Request::Auth::Refused) {
        constexpr std::string_view body = "a user name and password are needed\n";
        MHD_Response *r = MHD_create_response_from_buffer(
            body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
        if (r == nullptr) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kText);
        const MHD_Result ok = MHD_queue_basic_auth_fail_response(c, kRealm, r);
        MHD_destroy_response(r);
        return ok;
    }
    if (e == nullptr || std::holds_alternative<std::monostate>(pages[e - kEndpoints]))
        return reply(c, MHD_HTTP_NOT_FOUND, notFoundText(), kText);
    return serve(c, *e);
}

// An answer's alternative is its Serving's, after none.
static_assert(std::is_same_v<std::variant_alternative_t<1 + int(Serving::Page), Server::Answer>,
                             Server::Page> &&
              std::is_same_v<std::variant_alternative_t<1 + int(Serving::Events), Server::Answer>,
                             Server::Events> &&
              std::is_same_v<std::variant_alternative_t<1 + int(Serving::File), Server::Answer>,
                             Server::File>);

MHD_Result Server::Impl::serve(MHD_Connection *c, const Endpoint &e) {
    const std::size_t i = &e - kEndpoints;
    switch (e.serving) {
        case Serving::Page:
            return reply(c, std::get<Page>(pages[i])(), e, MHD_RESPMEM_MUST_COPY);
        case Serving::Events:
            return events(c, e, std::get<Events>(pages[i]));
        case Serving::File:
            if (files[i].empty())
                return reply(c, MHD_HTTP_NOT_FOUND, std::get<File>(pages[i]).missing, kText);
            return reply(c, files[i], e, MHD_RESPMEM_PERSISTENT);
    }
    return MHD_NO;
}

MHD_Result Server::Impl::events(MHD_Connection *c, const Endpoint &e, const Events &make) {
    bool bad = false;
    const double window = queryNumber(c, "window", bad).value_or(10);
    // Clamped here only to fit an int; the chart clamps to what it can draw.
    const double columns = std::clamp(queryNumber(c, "columns", bad).value_or(1000), -1.0, 1e6);
    if (bad) return reply(c, MHD_HTTP_BAD_REQUEST, "window=SECONDS&columns=N\n", "text/plain");
    auto stream = std::make_unique<Stream>(
        Stream{this, c, &make, window, static_cast<int>(std::lround(columns)), nullptr, 0, false});
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventBlock, &readEvents,
                                                        stream.get(), &freeStream);
    if (r == nullptr) return MHD_NO;
    static_cast<void>(stream.release());  // freeStream's now
    addHeaders(r, e);
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
}

// Called on the server's thread whenever the stream's connection can take
// more: the rest of the current event; once that is sent (and at first), the
// stream is suspended until the ticker has the next one. A client that reads slowly gets
// fewer events; one that stops reading is closed at the idle timeout.
ssize_t Server::Impl::readEvents(void *cls, uint64_t, char *buf, std::size_t max) {
    Stream &s = *static_cast<Stream *>(cls);
    Impl &impl = *s.impl;
    const std::lock_guard<std::mutex> g(impl.lock);
    if (impl.stopping || s.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!s.event || s.sent == s.event->size()) {
        s.event.reset();
        impl.suspended.push_back(&s);
        MHD_suspend_connection(s.connection);
        return 0;
    }
    const std::size_t n = std::min(max, s.event->size() - s.sent);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a stream's bytes, not a string
    std::memcpy(buf, s.event->data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
}

void Server::Impl::freeStream(void *cls) {
    const std::unique_ptr<Stream> owned(static_cast<Stream *>(cls));
}

namespace {

// A listening socket on the address, SO_REUSEADDR but not SO_REUSEPORT (with
// which a second recorder would share the port and scrapes would reach either
// at random). Throws ServeError.
int listenOn(const ServeAddress &at, bool &v6, int &port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const auto fail = [&](const std::string &why) {
        return ServeError("--serve: cannot listen on " + at.authority(at.port) + ": " + why +
                          "; give another port, or an address of this machine");
    };
    if (const int rc =
            getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found);
        rc != 0)
        throw fail(gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> all(found, &freeaddrinfo);
    int err = EADDRNOTAVAIL;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) == 0) {
            v6 = a->ai_family == AF_INET6;
            port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port
                            : reinterpret_cast<const sockaddr_in &>(bound).sin_port);
            return fd;
        }
        err = errno;
        ::close(fd);
    }
    throw fail(std::strerror(err));
}

}  // namespace

Server::Server(const ServeAddress &at, Pages pages, const std::string &webConfig)
    : impl_(std::make_unique<Impl>()) {
    Impl &impl = *impl_;
    if (!webConfig.empty()) {
        try {
            impl.web = loadWebConfig(webConfig);
        } catch (const WebConfigError &e) {
            throw ServeError("--web-config " + webConfig + ": " + e.what());
        }
    }
    if (impl.web.tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        throw ServeError(
            "--web-config " + webConfig +
            ": this build of libmicrohttpd has no TLS; install Debian's libmicrohttpd12");
    for (std::size_t i = 0; i < kEndpointCount; ++i) {
        if (pages[i].index() != 0 &&
            pages[i].index() != static_cast<std::size_t>(kEndpoints[i].serving) + 1)
            throw std::logic_error("the answer to " + std::string(kEndpoints[i].path) +
                                   " is not of its endpoint's kind");
        if (const File *file = std::get_if<File>(&pages[i])) {
            std::ifstream in(file->path, std::ios::binary);
            impl.files[i].assign(std::istreambuf_iterator<char>(in), {});
        }
    }
    impl.pages = std::move(pages);
    impl.checkHost = at.loopback();

    bool v6 = false;
    const int fd = listenOn(at, v6, port_);
    impl.port = port_;
    url_ = std::string(impl.web.tls() ? "https://" : "http://") + at.authority(port_) + "/";

    rlimit files{};
    unsigned limit = kMaxConnections;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = static_cast<unsigned>(
            std::clamp<rlim_t>(files.rlim_cur / 4, 8, static_cast<rlim_t>(kMaxConnections)));

    // Signals are the main thread's: the server's threads start with them blocked.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    if (impl.web.tls()) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, limit, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, std::min(limit, kMaxConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), &impl},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), &impl},
    };
    if (impl.web.tls()) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl.web.certPem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl.web.keyPem.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, &impl,
                                   MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (impl.daemon != nullptr) {
        impl.ticker = std::thread([&impl] { impl.tick(); });
        if (!impl.web.users.empty()) impl.checker = std::thread([&impl] { impl.checkPasswords(); });
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (impl.daemon == nullptr) {
        // (The library has closed the socket.)
        throw ServeError("--serve: cannot serve on " + at.authority(port_) +
                         (impl.web.tls()
                              ? ": the TLS certificate or key of --web-config cannot be used"
                              : ": the HTTP server did not start"));
    }
}

Server::~Server() {
    impl_->stop();
}

bool Server::authenticates() const {
    return !impl_->web.users.empty();
}

}  // namespace record

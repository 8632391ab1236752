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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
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
//   take (a quarter of the descriptor limit at most, and never what the
//   recording's own files need); kMaxConnectionsPerAddress keeps one client
//   from taking them all. A connection over the per-address cap is closed as
//   soon as it is accepted. With every slot taken, a new connection takes the
//   slot of the oldest one that has not sent a whole request (a flood of idle
//   connections from many addresses would otherwise keep scrapers out for
//   their header deadline, over and over), or else of the oldest event
//   stream; with neither, it is closed at once.
// - Each accepted socket's send buffer is small (kSendBuffer), so that a client
//   that stops reading parks kilobytes in the kernel, not megabytes; one that
//   is dropped for it is reset, so that its queue goes with it.
// - kRequestDeadlineSeconds: a request's headers must be whole this long after
//   the connection opened or its previous reply was sent, however slowly they
//   trickle in (the idle timeout alone restarts with every byte).
// - kIdleTimeoutSeconds: a connection on which nothing moves (a reader that
//   stopped reading, say) is closed.
// - kConnectionMemory bounds each connection's headers and buffers; a request
//   whose headers do not fit is refused (431) and its connection closed; so
//   that many query parameters do not exhaust it, a request with more than
//   kMaxQueryParameters is refused (414) before they are read.
// - Passwords: see Impl's below.
// Event streams are suspended between events: they hold no thread and cost
// nothing while they wait.
//
// The loop is libmicrohttpd's poll() one, not its epoll one: with TLS, its
// epoll loop spins on a connection whose first record came in part (an
// epoll_wait and a recv that finds nothing, over and over: a core for each
// such client) until the header deadline; its poll loop waits for the rest.

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEventBlock = 8 * 1024;
constexpr int kSendBuffer = 16 * 1024;  // the kernel doubles it
// A failed check of a user's password is remembered this long, so that the
// same wrong password sent again costs no hash.
constexpr auto kFailureMemory = std::chrono::seconds(60);
constexpr std::size_t kFailuresKept = 4096;
// Checks of passwords queued or under way for one address: two, so that a
// host whose clients have different users' passwords (a Prometheus with two
// jobs) is not refused.
constexpr unsigned kChecksPerAddress = 2;
// Query parameters a request may carry; the endpoints take two.
constexpr std::size_t kMaxQueryParameters = 32;
// Queries waiting for the query thread, at most; one more is refused (503).
constexpr std::size_t kQueriesQueued = 16;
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

std::string sha256(std::string_view text) {
    std::string out(32, '\0');
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out.data());
    return out;
}

// A client's address as bytes, "" for one of another family.
std::string addressKey(const sockaddr *a) {
    if (a == nullptr) return {};
    if (a->sa_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
        return {reinterpret_cast<const char *>(&v4), sizeof v4};
    }
    if (a->sa_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        return {reinterpret_cast<const char *>(&v6), sizeof v6};
    }
    return {};
}

std::string clientAddress(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? addressKey(info->client_addr) : std::string();
}

// The user and password of a request's "Authorization: Basic ..."; nothing
// when there is none or it is not one (a NUL in either refuses it: the
// library's own reading would cut the password there).
std::optional<std::pair<std::string, std::string>> basicCredentials(MHD_Connection *c) {
    const char *value = nullptr;
    std::size_t size = 0;
    constexpr std::string_view name = MHD_HTTP_HEADER_AUTHORIZATION;
    if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, name.data(), name.size(), &value,
                                      &size) != MHD_YES)
        return std::nullopt;
    std::string_view text(value, size);
    constexpr std::string_view scheme = "Basic ";
    if (text.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), text.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return std::nullopt;
    text.remove_prefix(scheme.size());
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    const gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                            static_cast<unsigned>(text.size())};
    gnutls_datum_t out{};
    if (gnutls_base64_decode2(&in, &out) < 0) return std::nullopt;
    std::string decoded(reinterpret_cast<const char *>(out.data), out.size);
    gnutls_free(out.data);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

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
    // Each open connection's descriptor, its client's address and the time by
    // which its request's headers must be whole (max once they are, or once
    // it has been dropped).
    struct Tracked {
        int fd;
        std::string address;
        Clock::time_point deadline;
        Clock::time_point opened;
        bool stream = false;   // serving /events
        bool dropped = false;  // shut down, and closed by the server's thread soon
    };
    std::unordered_map<MHD_Connection *, Tracked> tracked;
    unsigned slots = kMaxConnections;  // connections served at once
    std::thread ticker;

    // A request, from its headers to its reply.
    struct Request {
        enum class Auth { Unknown, Checking, Allowed, Refused, TooMany };
        Auth auth = Auth::Unknown;  // under the lock
        bool answered = false;
        bool tooManyParameters = false;
        std::optional<Server::Reply> reply;  // of its query, under the lock
    };

    // Passwords (every member under the lock). A password not seen before is
    // checked against its bcrypt hash on the checker's thread, one at a time,
    // while its connection waits suspended: the hash is slow by design and
    // would hold up every other connection on the server's thread. So that no
    // client can make that thread, the stop or another client's first check
    // wait long:
    // - each user's last good password is kept (as SHA-256): a scrape costs a
    //   hash once, not every time;
    // - a failed check is kept for kFailureMemory, and a request with the
    //   credentials of a check queued or under way waits for its outcome: the
    //   same wrong password sent again costs nothing;
    // - an address has kChecksPerAddress checks queued or under way at most; a
    //   request of it that needs another is refused at once (429), so that the
    //   queue holds a few checks per client, and a first-time right password
    //   waits for no more than those;
    // - a name of no user is checked against a user's hash all the same, and
    //   refused: how long the refusal takes tells no one which names exist;
    // - the stop answers the waiting requests and does not wait for the hash
    //   under way: the checker's thread holds this state and lets it go once
    //   its hash returns.
    std::map<std::string, std::string, std::less<>> verified;  // user to SHA-256
    struct Waiter {
        MHD_Connection *connection;
        Request *request;
    };
    struct Check {
        std::string key;  // the user, a NUL and the password's SHA-256
        std::string address;
        std::string user;
        bool known = false;  // whether a user of that name exists
        std::string hash;    // the user's, or another's when none
        std::string password;
        std::vector<Waiter> waiting;  // suspended until it is done
    };
    std::deque<Check> checks;                           // queued
    std::optional<Check> checking;                      // under way
    std::map<std::string, unsigned> addressesChecking;  // to their checks queued or under way
    std::map<std::string, Clock::time_point> failed;    // key to when it is forgotten
    std::condition_variable checkWake;
    std::thread checker;

    // Queries (the stored recording's /stored, /columns and /figures) are
    // answered on a thread of their own, one after the other, while their
    // connections wait suspended: one may read and decode a store for tens of
    // ms, and on the server's thread it would hold up every other connection
    // (a scrape, the live chart's events) as long. At most kQueriesQueued
    // wait; one more is refused at once, and those still waiting at the stop
    // are refused too. (Every member under the lock.)
    struct Job {
        MHD_Connection *connection;
        Request *request;
        std::size_t endpoint;
        std::map<std::string, std::string, std::less<>> parameters;
    };
    std::deque<Job> jobs;
    std::condition_variable jobWake;
    std::thread querier;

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
    void answerQueries();
    // The query's reply once the query thread has made it; nothing while the
    // connection waits for it.
    std::optional<MHD_Result> query(MHD_Connection *c, const Endpoint &e, Request &request);
    void rememberFailure(const std::string &key);
    void stop();
    // Shuts the connection's socket down, resetting it, so that the server's
    // thread closes it; under the lock.
    static void drop(Tracked &t);
    // The reply queued; nothing when the request waits for its password's check.
    std::optional<MHD_Result> answer(MHD_Connection *c, std::string_view url,
                                     std::string_view method, Request &request);
    // Allowed or Refused; Checking when the check has been handed to the checker.
    Request::Auth authorize(MHD_Connection *c, Request &request);
    MHD_Result serve(MHD_Connection *c, const Endpoint &e, bool head);
    MHD_Result events(MHD_Connection *c, const Endpoint &e, const Events &make, bool head);

    static MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method,
                                const char *, const char *, std::size_t *, void **request);
    static void onCompleted(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode);
    static void onConnection(void *cls, MHD_Connection *c, void **,
                             MHD_ConnectionNotificationCode code);
    static MHD_Result onAccept(void *cls, const sockaddr *addr, socklen_t len);
    static void *onUri(void *cls, const char *uri, MHD_Connection *c);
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
            if (t.deadline <= now) drop(t);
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

void Server::Impl::drop(Tracked &t) {
    const linger reset{1, 0};
    ::setsockopt(t.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(t.fd, SHUT_RDWR);
    t.deadline = Clock::time_point::max();
    t.dropped = true;
}

void Server::Impl::checkPasswords() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        checkWake.wait(g, [this] { return stopping || !checks.empty(); });
        if (stopping) return;
        checking = std::move(checks.front());
        checks.pop_front();
        const std::string hash = checking->hash;
        const std::string password = checking->password;
        g.unlock();
        const bool matches = passwordMatches(hash, password);
        g.lock();
        if (stopping) return;  // which has answered its requests
        Check done = std::move(*checking);
        checking.reset();
        if (--addressesChecking[done.address] == 0) addressesChecking.erase(done.address);
        const bool good = matches && done.known;
        if (good)
            verified[done.user] = sha256(done.password);
        else
            rememberFailure(done.key);
        for (const Waiter &w : done.waiting) {
            w.request->auth = good ? Request::Auth::Allowed : Request::Auth::Refused;
            MHD_resume_connection(w.connection);
        }
    }
}

void Server::Impl::rememberFailure(const std::string &key) {
    const auto now = Clock::now();
    if (failed.size() >= kFailuresKept)
        std::erase_if(failed, [&](const auto &f) { return f.second <= now; });
    if (failed.size() >= kFailuresKept)
        failed.erase(
            std::min_element(failed.begin(), failed.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    failed[key] = now + kFailureMemory;
}

void Server::Impl::stop() {
    {
        const std::lock_guard<std::mutex> g(lock);
        stopping = true;
        // The library must not be stopped with connections suspended; none is
        // suspended after this, as readEvents and authorize see `stopping`
        // under the lock, and the ticker resumes the streams it has.
        for (Stream *s : suspended) MHD_resume_connection(s->connection);
        suspended.clear();
        // The requests waiting for a password's check are refused unchecked.
        const auto refuse = [](Check &check) {
            for (const Waiter &w : check.waiting) {
                w.request->auth = Request::Auth::Refused;
                MHD_resume_connection(w.connection);
            }
            check.waiting.clear();
        };
        for (Check &check : checks) refuse(check);
        checks.clear();
        if (checking) refuse(*checking);
        // The queries waiting are refused; the one under way is answered.
        for (Job &job : jobs) {
            job.request->reply = Reply{MHD_HTTP_SERVICE_UNAVAILABLE, "the recorder is stopping\n"};
            MHD_resume_connection(job.connection);
        }
        jobs.clear();
    }
    wake.notify_all();
    checkWake.notify_all();
    jobWake.notify_all();
    if (ticker.joinable()) ticker.join();
    if (querier.joinable()) querier.join();
    // The checker's thread owns a share of this state: it ends on its own once
    // the hash under way, if any, returns.
    if (checker.joinable()) checker.detach();
    // Closes every connection, whatever its state, without waiting on a client.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    daemon = nullptr;
}

MHD_Result Server::Impl::onRequest(void *cls, MHD_Connection *c, const char *url,
                                   const char *method, const char *, const char *,
                                   std::size_t *uploadSize, void **request) {
    Impl &impl = *static_cast<Impl *>(cls);
    auto *req = static_cast<Request *>(*request);  // made by onUri
    if (req == nullptr) return MHD_NO;
    if (!req->answered && req->auth == Request::Auth::Unknown) {
        const std::lock_guard<std::mutex> g(impl.lock);
        if (auto it = impl.tracked.find(c); it != impl.tracked.end() && !it->second.dropped)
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

// Made for each request as soon as its first line is read. The library calls
// this before it parses the query into its connection's memory, which many
// parameters would exhaust: it would then close the connection unanswered.
// Such a query is emptied here (the text is the library's buffer of the
// request line, whose '?' it has found already) and the request answered 414.
void *Server::Impl::onUri(void *, const char *uri, MHD_Connection *) {
    auto request = std::make_unique<Request>();
    if (const char *query = std::strchr(uri, '?');
        query != nullptr && static_cast<std::size_t>(std::count(query, query + std::strlen(query),
                                                                '&')) >= kMaxQueryParameters) {
        request->tooManyParameters = true;
        const_cast<char *>(query)[1] = '\0';
    }
    return request.release();  // onCompleted's
}

void Server::Impl::onCompleted(void *cls, MHD_Connection *c, void **request,
                               MHD_RequestTerminationCode code) {
    const std::unique_ptr<Request> done(static_cast<Request *>(*request));
    *request = nullptr;
    Impl &impl = *static_cast<Impl *>(cls);
    const std::lock_guard<std::mutex> g(impl.lock);
    const auto it = impl.tracked.find(c);
    if (it == impl.tracked.end()) return;
    if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        // Dropped (a reader that stopped reading, say): reset, so that what
        // is still queued for it goes at once, not when it reads again.
        const linger reset{1, 0};
        ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (!it->second.dropped) {
        // The next request on the connection has its own deadline.
        it->second.deadline = Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds);
    }
}

// Before a connection is taken: over its address's cap it is closed at once;
// with every slot taken it takes the slot of the oldest one without a whole
// request, or else of the oldest event stream (a browser's opens again by
// itself), or is closed at once when there is neither.
MHD_Result Server::Impl::onAccept(void *cls, const sockaddr *addr, socklen_t) {
    Impl &impl = *static_cast<Impl *>(cls);
    const std::string address = addressKey(addr);
    const std::lock_guard<std::mutex> g(impl.lock);
    if (impl.stopping) return MHD_NO;
    unsigned open = 0;
    unsigned fromAddress = 0;
    Tracked *oldest = nullptr;
    Tracked *oldestStream = nullptr;
    for (auto &[c, t] : impl.tracked) {
        if (t.dropped) continue;
        ++open;
        if (t.address == address) ++fromAddress;
        if (t.deadline != Clock::time_point::max() &&
            (oldest == nullptr || t.deadline < oldest->deadline))
            oldest = &t;
        if (t.stream && (oldestStream == nullptr || t.opened < oldestStream->opened))
            oldestStream = &t;
    }
    if (fromAddress >= std::min(impl.slots, kMaxConnectionsPerAddress)) return MHD_NO;
    if (open < impl.slots) return MHD_YES;
    if (oldest == nullptr) oldest = oldestStream;
    if (oldest == nullptr) return MHD_NO;
    drop(*oldest);
    return MHD_YES;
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
    if (info == nullptr) return;
    const int fd = info->connect_fd;
    const int sendBuffer = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const auto now = Clock::now();
    impl.tracked[c] = {fd, clientAddress(c), now + std::chrono::seconds(kRequestDeadlineSeconds),
                       now};
}

Server::Impl::Request::Auth Server::Impl::authorize(MHD_Connection *c, Request &request) {
    using Auth = Request::Auth;
    const std::lock_guard<std::mutex> g(lock);
    if (request.auth != Auth::Unknown) return request.auth;
    const auto credentials = basicCredentials(c);
    if (!credentials || stopping) return request.auth = Auth::Refused;
    const auto &[user, password] = *credentials;
    const auto found = web.users.find(user);
    const bool known = found != web.users.end();
    const std::string digest = sha256(password);
    if (const auto seen = verified.find(user);
        known && seen != verified.end() && seen->second == digest)
        return request.auth = Auth::Allowed;
    const std::string key = user + '\0' + digest;
    if (const auto f = failed.find(key); f != failed.end()) {
        if (f->second > Clock::now()) return request.auth = Auth::Refused;
        failed.erase(f);
    }
    const auto wait = [&](Check &check) {
        check.waiting.push_back({c, &request});
        MHD_suspend_connection(c);
        return request.auth = Auth::Checking;
    };
    if (checking && checking->key == key) return wait(*checking);
    for (Check &check : checks)
        if (check.key == key) return wait(check);
    // An IPv6 host has a /64 to itself: its addresses are one client's.
    std::string address = clientAddress(c);
    if (address.size() == sizeof(in6_addr)) address.resize(8);
    unsigned &pending = addressesChecking[address];
    if (pending >= kChecksPerAddress) return request.auth = Auth::TooMany;
    ++pending;
    checks.push_back({key,
                      std::move(address),
                      user,
                      known,
                      known ? found->second : web.users.begin()->second,
                      password,
                      {}});
    checkWake.notify_one();
    return wait(checks.back());
}

std::optional<MHD_Result> Server::Impl::answer(MHD_Connection *c, std::string_view url,
                                               std::string_view method, Request &request) {
    const Endpoint *e = findEndpoint(url);
    if (request.tooManyParameters)
        return reply(
            c, MHD_HTTP_URI_TOO_LONG,
            "too many query parameters: " + std::to_string(kMaxQueryParameters) + " at most\n",
            kText);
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
    if (auth == Request::Auth::TooMany)
        return reply(c, MHD_HTTP_TOO_MANY_REQUESTS,
                     "a password from this address is being checked already; ask again once it "
                     "is answered\n",
                     kText, {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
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
    if (e->serving == Serving::Query) return query(c, *e, request);
    return serve(c, *e, method == "HEAD");
}

// An answer's alternative is its Serving's, after none.
static_assert(std::is_same_v<std::variant_alternative_t<1 + int(Serving::Page), Server::Answer>,
                             Server::Page> &&
              std::is_same_v<std::variant_alternative_t<1 + int(Serving::Events), Server::Answer>,
                             Server::Events> &&
              std::is_same_v<std::variant_alternative_t<1 + int(Serving::File), Server::Answer>,
                             Server::File> &&
              std::is_same_v<std::variant_alternative_t<1 + int(Serving::Query), Server::Answer>,
                             Server::Query>);

MHD_Result Server::Impl::serve(MHD_Connection *c, const Endpoint &e, bool head) {
    const std::size_t i = &e - kEndpoints;
    switch (e.serving) {
        case Serving::Page:
            return reply(c, std::get<Page>(pages[i])(), e, MHD_RESPMEM_MUST_COPY);
        case Serving::Events:
            return events(c, e, std::get<Events>(pages[i]), head);
        case Serving::File:
            if (files[i].empty())
                return reply(c, MHD_HTTP_NOT_FOUND, std::get<File>(pages[i]).missing, kText);
            return reply(c, files[i], e, MHD_RESPMEM_PERSISTENT);
        case Serving::Query:
            break;  // query()'s
    }
    return MHD_NO;
}

namespace {

MHD_Result collectParameter(void *cls, MHD_ValueKind, const char *key, const char *value) {
    // A name without a value is no parameter of ours; of a name given twice the first counts.
    if (key != nullptr && value != nullptr)
        static_cast<std::map<std::string, std::string, std::less<>> *>(cls)->emplace(key, value);
    return MHD_YES;
}

}  // namespace

std::optional<MHD_Result> Server::Impl::query(MHD_Connection *c, const Endpoint &e,
                                              Request &request) {
    std::unique_lock<std::mutex> g(lock);
    if (request.reply) {
        const Reply r = std::move(*request.reply);
        request.reply.reset();
        g.unlock();
        if (r.status != MHD_HTTP_OK) return reply(c, r.status, r.body, kText);
        return reply(c, r.body, e, MHD_RESPMEM_MUST_COPY);
    }
    if (stopping || jobs.size() >= kQueriesQueued)
        return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                     "busy with other queries of the stored recording; ask again in a moment\n",
                     kText, {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
    Job job{c, &request, static_cast<std::size_t>(&e - kEndpoints), {}};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &collectParameter, &job.parameters);
    jobs.push_back(std::move(job));
    MHD_suspend_connection(c);
    jobWake.notify_one();
    return std::nullopt;  // called again once it is answered
}

void Server::Impl::answerQueries() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        jobWake.wait(g, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;  // which has answered the jobs waiting
        Job job = std::move(jobs.front());
        jobs.pop_front();
        g.unlock();
        const Parameters parameters = [&job](const char *name) -> std::optional<std::string_view> {
            const auto it = job.parameters.find(std::string_view(name));
            if (it == job.parameters.end()) return std::nullopt;
            return std::string_view(it->second);
        };
        Reply r;
        try {
            r = std::get<Query>(pages[job.endpoint])(parameters);
        } catch (const std::exception &e) {
            r = {MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n"};
        }
        g.lock();
        // The stop waits for this thread before it stops the library, so the
        // connection is still there to resume.
        job.request->reply = std::move(r);
        MHD_resume_connection(job.connection);
    }
}

MHD_Result Server::Impl::events(MHD_Connection *c, const Endpoint &e, const Events &make,
                                bool head) {
    bool bad = false;
    const double window = queryNumber(c, "window", bad).value_or(10);
    // Clamped here only to fit an int; the chart clamps to what it can draw.
    const double columns = std::clamp(queryNumber(c, "columns", bad).value_or(1000), -1.0, 1e6);
    if (bad) return reply(c, MHD_HTTP_BAD_REQUEST, "window=SECONDS&columns=N\n", "text/plain");
    if (head) {
        // The stream's head alone: a stream's response would send its end
        // (an empty chunk) as a body.
        MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (r == nullptr) return MHD_NO;
        addHeaders(r, e);
        const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ok;
    }
    auto stream = std::make_unique<Stream>(
        Stream{this, c, &make, window, static_cast<int>(std::lround(columns)), nullptr, 0, false});
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventBlock, &readEvents,
                                                        stream.get(), &freeStream);
    if (r == nullptr) return MHD_NO;
    {
        const std::lock_guard<std::mutex> g(lock);
        if (auto it = tracked.find(c); it != tracked.end()) it->second.stream = true;
    }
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

namespace {

// The descriptors this process has open.
unsigned openDescriptors() {
    std::error_code ec;
    unsigned n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n > 0 ? n - 1 : 0;  // the iterator's own
}

}  // namespace

Server::Server(const ServeAddress &at, Pages pages, const std::string &webConfig,
               unsigned descriptorsKept)
    : impl_(std::make_shared<Impl>()) {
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

    // The connections' share of the descriptors: a quarter at most, and what
    // is left once the recording has what it needs and the library its own
    // (the listening socket is open already; its wake-up pipe is two). An
    // eighth more, one at least, are for those dropped but not closed yet:
    // at the library's own limit it would take no connection, and none could
    // be given another's slot.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const long left = static_cast<long>(files.rlim_cur) - openDescriptors() - 2 -
                          static_cast<long>(descriptorsKept);
        impl.slots = static_cast<unsigned>(
            std::clamp<long>(std::min<long>(static_cast<long>(files.rlim_cur / 4),
                                            left - std::max<long>(1, left / 9)),
                             1, kMaxConnections));
    }
    const unsigned dropping = std::max(1u, impl.slots / 8);

    // Signals are the main thread's: the server's threads start with them blocked.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    if (impl.web.tls()) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        // (The caps per address and in all are onAccept's.)
        {MHD_OPTION_CONNECTION_LIMIT, impl.slots + dropping, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), &impl},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), &impl},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::onUri), &impl},
    };
    if (impl.web.tls()) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl.web.certPem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl.web.keyPem.data()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, impl.web.priorities.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    impl.daemon = MHD_start_daemon(flags, 0, &Impl::onAccept, &impl, &Impl::onRequest, &impl,
                                   MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (impl.daemon != nullptr) {
        impl.ticker = std::thread([&impl] { impl.tick(); });
        impl.querier = std::thread([&impl] { impl.answerQueries(); });
        if (!impl.web.users.empty())
            impl.checker = std::thread([shared = impl_] { shared->checkPasswords(); });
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

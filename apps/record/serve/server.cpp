#include "server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "metrics.hpp"

#if defined(__SANITIZE_THREAD__)
#define QUELTA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELTA_TSAN 1
#endif
#endif

#ifdef QUELTA_TSAN
// Debian's cpp-httplib is a shared library built without ThreadSanitizer, whose
// own synchronisation (its function-local statics' guards, the atomics inlined
// into it) ThreadSanitizer cannot see; what that code passes to the C library's
// intercepted calls (memcmp of a request's method against the library's static
// table, say) would read as races. Those calls are left unchecked; the
// recorder's own code, the callbacks the server calls included, stays checked.
extern "C" const char *__tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace record {

namespace {

using namespace std::chrono_literals;

// A client that sends nothing, or stops reading, for this long loses its
// connection; the stop at the end of a run waits for no longer.
constexpr auto kClientTimeout = 2s;
constexpr std::size_t kMaxRequestBody = 1024;  // nothing served takes a body

}  // namespace

struct Server::Impl {
    httplib::Server http;
    std::atomic<bool> ended{false};
    std::atomic<bool> stopping{false};
    std::string chartScript;
    std::jthread thread;
};

Server::Server(const ServeAddress &at, Pages pages) : impl_(std::make_unique<Impl>()) {
    httplib::Server &http = impl_->http;
    http.set_read_timeout(kClientTimeout);
    http.set_write_timeout(kClientTimeout);
    http.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(kClientTimeout).count());
    http.set_payload_max_length(kMaxRequestBody);
    // httplib's default is SO_REUSEPORT, with which a second recorder would
    // share the port and scrapes would reach either at random.
    http.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.Get("/metrics",
             [metrics = pages.metrics](const httplib::Request &, httplib::Response &res) {
                 res.set_content(metrics(), kMetricsContentType);
             });
    http.Get("/", [chart = pages.chart](const httplib::Request &, httplib::Response &res) {
        res.set_content(chart(), "text/html; charset=utf-8");
    });
    if (pages.devices)
        http.Get("/devices",
                 [devices = pages.devices](const httplib::Request &, httplib::Response &res) {
                     res.set_content(devices(), "text/html; charset=utf-8");
                 });

    if (pages.events) {
        http.Get("/events", [impl = impl_.get(), events = pages.events](const httplib::Request &req,
                                                                        httplib::Response &res) {
            double window = 10;
            int columns = 1000;
            try {
                if (req.has_param("window")) window = std::stod(req.get_param_value("window"));
                if (req.has_param("columns")) columns = std::stoi(req.get_param_value("columns"));
            } catch (const std::exception &) {
                res.status = 400;
                res.set_content("window=SECONDS&columns=N\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-cache");
            // Each event is built when it is due from the devices' state then: a
            // client that reads slowly gets fewer events, and one that stops
            // reading loses its connection at the write timeout.
            res.set_chunked_content_provider(
                "text/event-stream",
                [impl, events, window, columns](std::size_t, httplib::DataSink &sink) {
                    if (impl->stopping) return false;
                    const std::string event = events(window, columns);
                    if (!sink.write(event.data(), event.size())) return false;
                    for (int waited = 0; waited < kEventIntervalMs && !impl->stopping; waited += 20)
                        std::this_thread::sleep_for(20ms);
                    return !impl->stopping.load();
                });
        });
    }
    if (!pages.chartScript.empty()) {
        std::ifstream in(pages.chartScript, std::ios::binary);
        impl_->chartScript.assign(std::istreambuf_iterator<char>(in), {});
        http.Get("/chart.js",
                 [impl = impl_.get()](const httplib::Request &, httplib::Response &res) {
                     if (impl->chartScript.empty()) {
                         res.status = 404;
                         res.set_content("the chart library is missing: install libjs-chart.js\n",
                                         "text/plain");
                         return;
                     }
                     res.set_header("Cache-Control", "max-age=3600");
                     res.set_content(impl->chartScript, "text/javascript; charset=utf-8");
                 });
    }

    errno = 0;
    const int port = at.port == 0 ? http.bind_to_any_port(at.host)
                                  : (http.bind_to_port(at.host, at.port) ? at.port : -1);
    if (port < 0) {
        const int err = errno;
        throw ServeError("--serve: cannot listen on " + at.authority(at.port) +
                         (err != 0 ? std::string(": ") + std::strerror(err) : std::string()) +
                         "; give another port, or an address of this machine");
    }
    port_ = port;
    url_ = "http://" + at.authority(port) + "/";

    impl_->thread = std::jthread([impl = impl_.get()] {
        // Signals are the main thread's; the server's pool threads, started
        // from here, inherit the mask.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        impl->http.listen_after_bind();
        impl->ended = true;
    });
    // stop() does nothing to a server that has not begun to listen: wait for it.
    while (!impl_->ended && !impl_->http.is_running()) std::this_thread::sleep_for(1ms);
}

Server::~Server() {
    impl_->stopping = true;
    impl_->http.stop();
    impl_->thread = {};  // joins
}

}  // namespace record

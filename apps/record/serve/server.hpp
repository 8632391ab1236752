// The recorder's HTTP server (--serve): GET /metrics, GET / (the live chart),
// GET /events (its stream) and GET /chart.js (the chart library), answered on
// threads of its own from what the callbacks return, so that a slow or
// vanished client holds up only its own response, never the recording. It
// serves nothing else and takes no requests that change anything.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "address.hpp"

namespace record {

// The address cannot be listened on (in use, not this machine's, ...).
struct ServeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
  public:
    struct Pages {
        std::function<std::string()> metrics;  // the exposition text
        std::function<std::string()> chart;    // an HTML page, at /
        std::function<std::string()> devices;  // an HTML page, at /devices
        // One server-sent event of the live chart: the last window seconds in
        // columns columns. Empty: no GET /events.
        std::function<std::string(double window, int columns)> events;
        std::string chartScript;  // the file served as /chart.js; "" serves none
    };
    // Binds the address at once (throws ServeError) and serves until destroyed.
    Server(const ServeAddress &at, Pages pages);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // "http://127.0.0.1:40123/", with the port bound.
    const std::string &url() const { return url_; }
    int port() const { return port_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string url_;
    int port_ = 0;
};

// How often GET /events sends an event.
inline constexpr int kEventIntervalMs = 200;

}  // namespace record

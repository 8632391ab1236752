// The recorder's HTTP server (--serve): GET /metrics, GET / (the live chart),
// GET /events (its stream), GET /devices and GET /chart.js (the chart
// library), answered from what the callbacks return. One event loop of
// libmicrohttpd's serves every connection without blocking on any: a slow or
// vanished client, or a flood of them, holds up only itself, never the
// recording or the other clients. It serves nothing else and takes no requests
// that change anything.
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
    // Binds the address at once (throws ServeError) and serves until destroyed;
    // the destructor returns within a bounded time whatever the clients do.
    // webConfig: a --web-config file ("" none); a bad one throws ServeError.
    Server(const ServeAddress &at, Pages pages, const std::string &webConfig = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // "http://127.0.0.1:40123/" (https with TLS), with the port bound.
    const std::string &url() const { return url_; }
    int port() const { return port_; }
    // Whether every request needs a user's password (--web-config's basic_auth_users).
    bool authenticates() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string url_;
    int port_ = 0;
};

// How often GET /events sends an event.
inline constexpr int kEventIntervalMs = 200;

// What the server allows its clients (see server.cpp for why these).
inline constexpr unsigned kMaxConnections = 256;  // at most, and a quarter of the descriptor limit
inline constexpr unsigned kMaxConnectionsPerAddress = 32;
inline constexpr int kRequestDeadlineSeconds = 5;  // from the connection or the last reply
inline constexpr int kIdleTimeoutSeconds = 10;     // with nothing sent or received
inline constexpr std::size_t kConnectionMemory = 32 * 1024;  // headers and buffers, each

}  // namespace record

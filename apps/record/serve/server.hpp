// The recorder's HTTP server (--serve): the endpoints of kEndpoints
// (endpoints.hpp), answered from what the service hands it. One event loop of
// libmicrohttpd's serves every connection without blocking on any: a slow or
// vanished client, or a flood of them, holds up only itself, never the
// recording or the other clients. It serves nothing else and takes no requests
// that change anything.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "address.hpp"
#include "endpoints.hpp"

namespace record {

// The address cannot be listened on (in use, not this machine's, ...).
struct ServeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
  public:
    // The answer to an endpoint, of its row's Serving:
    using Page = std::function<std::string()>;  // the text of each request
    // One event: the last window seconds in columns columns.
    using Events = std::function<std::string(double window, int columns)>;
    struct File {
        std::string path;     // read once, when the server starts
        std::string missing;  // the 404 text when it cannot be read
    };
    // A request's query parameter by name: nothing when it is not given.
    using Parameters = std::function<std::optional<std::string_view>(const char *name)>;
    struct Reply {
        unsigned status = 200;  // 200 with the endpoint's type, else text/plain
        std::string body;
    };
    using Query = std::function<Reply(const Parameters &)>;
    using Answer = std::variant<std::monostate, Page, Events, File, Query>;
    // The answers by row of kEndpoints: pages[endpointIndex("/metrics")]. An
    // endpoint left without one is not found.
    using Pages = std::array<Answer, kEndpointCount>;

    // Binds the address at once (throws ServeError) and serves until destroyed;
    // the destructor returns within a bounded time whatever the clients do.
    // webConfig: a --web-config file ("" none); a bad one throws ServeError.
    // descriptorsKept: how many descriptors the rest of the process will open;
    // the connections take what is left of the limit beyond them, down to one.
    // An answer of another kind than its row's throws std::logic_error.
    Server(const ServeAddress &at, Pages pages, const std::string &webConfig = {},
           unsigned descriptorsKept = 0);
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
    std::shared_ptr<Impl> impl_;  // shared with a password check under way
    std::string url_;
    int port_ = 0;
};

// How often GET /events sends an event.
inline constexpr int kEventIntervalMs = 200;

// What the server allows its clients (see server.cpp for why these).
inline constexpr unsigned kMaxConnections = 256;  // at most; fewer with fewer descriptors
inline constexpr unsigned kMaxConnectionsPerAddress = 32;
inline constexpr int kRequestDeadlineSeconds = 5;  // from the connection or the last reply
inline constexpr int kIdleTimeoutSeconds = 10;     // with nothing sent or received
inline constexpr std::size_t kConnectionMemory = 32 * 1024;  // headers and buffers, each

}  // namespace record

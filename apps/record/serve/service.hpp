// What --serve runs beside a recording: each device's live figures and chart
// trace, fed as sinks by its session, and the HTTP server that shows them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "live.hpp"
#include "metrics.hpp"
#include "server.hpp"
#include "sink.hpp"
#include "stored.hpp"

namespace record {

class LiveService {
  public:
    // ports: each device's port as given (none: the simulated instrument).
    // Binds at once; throws ServeError.
    // webConfig: a --web-config file, "" for none; descriptorsKept: as the
    // server's (server.hpp).
    // stored: the parts of a stored recording that /view, /stored, /columns
    // and /figures show (none: they say there is none); throws ServeError
    // for one that cannot be read. growing: the store the run writes, read
    // as it grows (/ stays the live chart); else / is the stored page.
    // storeParts: with growing, the run's store is these parts (--split),
    // read as they come; it outlives the service.
    LiveService(const ServeAddress &at, const std::vector<std::optional<std::string>> &ports,
                const std::string &webConfig, unsigned descriptorsKept = 0,
                const std::vector<std::string> &stored = {}, bool growing = false,
                const PartNames *storeParts = nullptr);
    ~LiveService();
    LiveService(const LiveService &) = delete;
    LiveService &operator=(const LiveService &) = delete;

    // The sinks of device i (from 0): they watch its whole stream.
    std::vector<Sink *> watchers(std::size_t i);
    const Server &server() const { return *server_; }
    // Stops serving.
    void stop() { server_.reset(); }

  private:
    std::vector<DeviceSnapshot> snapshots(bool newWindow);

    std::vector<std::unique_ptr<LiveDevice>> devices_;
    std::vector<std::unique_ptr<LiveTrace>> traces_;
    std::unique_ptr<StoredRecording> stored_;
    std::optional<Server> server_;
};

}  // namespace record

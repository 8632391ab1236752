// An instrument of a recording: its port checked and opened (or the built-in
// simulated instrument started), its identity, its settings, its start and
// stop. The one part of the recorder that talks to the library.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"
#include "plan.hpp"
#include "stream.hpp"

namespace record {

class SimulatedInstrument;

// An open instrument: stops the sampling and closes the port when it goes.
class Device {
  public:
    // Opens the port (or starts the simulator when there is none) and waits
    // for the identity reply. Call initLibrary() first. Throws Failure.
    explicit Device(const std::optional<std::string> &port);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &label() const { return label_; }  // what messages name
    const std::string &path() const { return path_; }    // what the library opened
    const std::string &firmware() const { return firmware_; }
    int handle() const { return handle_; }
    StreamStatus status() const { return streamStatus(handle_); }

    // Sends the type (0 unless given), then the other settings given, type
    // before mode (the mode's limit depends on the type), then the two
    // conditioning switches. Throws Failure.
    void configure(const DeviceSettings &settings);
    // Sends the start command. Throws Failure.
    void start();
    // Stops the sampling (unless the line is gone) and closes the port.
    void close();

  private:
    [[noreturn]] void refused(const std::string &what) const;
    void open(int probeFd);
    void awaitIdentity();

    std::unique_ptr<SimulatedInstrument> sim_;  // outlives the open port
    std::string label_;
    std::string path_;
    std::string firmware_;
    int handle_ = -1;
    bool started_ = false;
};

// Init, once per process, before any device opens.
void initLibrary();
// The library's version text.
std::string libraryVersion();

}  // namespace record

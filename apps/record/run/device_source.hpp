// The instrument as the recording loop reads it.
#pragma once

#include <memory>

#include "device.hpp"
#include "source.hpp"

namespace record {

class DeviceSource : public Source {
  public:
    explicit DeviceSource(Device &device) : device_(device), stream_(device.handle()) {}
    // One that owns its device: an instrument opened again after its line went.
    explicit DeviceSource(std::unique_ptr<Device> owned)
        : owned_(std::move(owned)), device_(*owned_), stream_(device_.handle()) {}

    const std::string &label() const override { return device_.label(); }
    void start() override { device_.start(); }
    StreamStatus status() override { return device_.status(); }
    void wait(int samples, std::chrono::milliseconds timeout) override {
        stream_.wait(samples, timeout);
    }
    Batch take(uint64_t maxSamples) override { return stream_.take(maxSamples); }
    Batch rest() override { return stream_.rest(); }
    bool full() const override { return stream_.full(); }
    const StreamStatus &lastStatus() const override { return stream_.status(); }
    void close() override { device_.close(); }

  private:
    std::unique_ptr<Device> owned_;
    Device &device_;
    SampleStream stream_;
};

}  // namespace record

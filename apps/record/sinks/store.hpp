// --store FILE.qrec: every pair of the run, losslessly, with what the other
// outputs need to be made again, in one SQLite store for all instruments
// (docs/recording-store.md). This sink hands each batch to the store's own
// thread, which encodes and commits; the recording only copies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "registry.hpp"
#include "sink.hpp"

namespace record {

namespace store {
class StoreFile;
}

class StoreSink : public Sink {
  public:
    // Opens (or joins, for the run's other instruments) the store. Throws
    // OutputError, or Failure "usage" when another recorder writes it.
    StoreSink(const OutputTarget &target, std::string option);
    ~StoreSink() override;

    void identified(const RunInfo &info) override { info_ = info; }
    void begin(const RunInfo &info) override;
    void write(const Batch &batch) override;
    void resumed(const LineGap &gap) override;
    void counts(const StreamCounts &c) override;
    void end(DeviceState state, std::string_view reason) override;
    void finish() override;

  private:
    std::string option_;
    std::string name_;
    const HostClock *clock_;
    const RunSettings *run_;
    std::shared_ptr<store::StoreFile> file_;
    RunInfo info_;
    bool begun_ = false;
    bool finished_ = false;  // finish() ended its part in the file
    StreamCounts counts_, sent_;
    std::optional<double> clockAt_;  // device time of the last clock point
    std::string state_ = "stopped", reason_;
};

}  // namespace record

// Has a device's report told as it stands while the run goes on: at each part
// boundary of --split (and once more shortly after, when the part that ended
// has been finished in its thread of its own and is marked written), when the
// line goes (with that gap, not yet in the source's list) and when it is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "parts.hpp"
#include "sink.hpp"

namespace record {

class ProgressSink : public Sink {
  public:
    // open: the gap that began, or nullptr.
    using Tell = std::function<void(const LineGap *open)>;
    // parts: the device's, with --split, or nullptr.
    ProgressSink(const PartClock *parts, Tell tell) : parts_(parts), tell_(std::move(tell)) {}
    void write(const Batch &batch) override;
    void lineLost() override;
    void resumed(const LineGap &) override { tell_(nullptr); }

  private:
    const PartClock *parts_;
    Tell tell_;
    std::uint64_t boundaries_ = 0;
    std::optional<std::chrono::steady_clock::time_point> again_;
    double last_ = 0;
};

}  // namespace record

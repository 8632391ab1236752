// --min-free: the outputs of a device stop writing before their file system
// is full, and go on when there is room again. A RoomGate stands in front of
// the outputs (the figures, the part clock and the watchers see every batch):
// once a second it looks at the free space of the outputs' directories, and
// when it falls below the margin, or a write finds the disk full (ENOSPC:
// another writer filled it), every output ends its part as at a gap
// (Sink::lineLost: whole rows, a sigrok archive finished while there is still
// room for it) and the batches go by unwritten. Once there is room again (the
// margin and a quarter more, so that it does not flap) the outputs go on after
// a gap of their own (Sink::resumed), with --split in new parts. Each time
// without room is said on standard error and kept, like a gap, for the
// summary and the JSON report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sink.hpp"

namespace record {

class RoomGate : public Sink {
  public:
    using Clock = std::chrono::steady_clock;
    // Bytes free to an unprivileged writer in the file system of dir; none
    // when it cannot be told.
    using FreeBytes = std::function<std::optional<std::uint64_t>(const std::string &dir)>;
    using Say = std::function<void(const std::string &)>;

    // An output, and the directory its files are in: "" for one that writes
    // no file (standard output, a device such as /dev/full), for which a
    // full device is a failure like any other.
    struct Output {
        Sink *sink;
        std::string dir;
    };
    // outputs: the device's, in order; minFree: the margin in bytes (0: only
    // a full disk stops them); label: the device as messages name it.
    RoomGate(std::vector<Output> outputs, std::uint64_t minFree, std::string label, Say say,
             FreeBytes freeBytes = statFreeBytes,
             std::function<Clock::time_point()> now = Clock::now);

    static std::optional<std::uint64_t> statFreeBytes(const std::string &dir);
    // The directory of an output's file, whose room is watched; "" for
    // standard output ("-") or a device.
    static std::string dirOf(const std::string &name);

    void begin(const RunInfo &info) override;
    // Throws the first OutputError of an output other than a full disk; that
    // output gets nothing more (failed()), the others go on.
    void write(const Batch &batch) override;
    void lineLost() override;
    void resumed(const LineGap &gap) override;
    void counts(const StreamCounts &c) override;
    void end(DeviceState state, std::string_view reason) override;

    // The times without room, in order; the last has no backAt while it lasts.
    const std::vector<LineGap> &withoutRoom() const { return periods_; }
    bool full() const { return full_; }
    const std::vector<Sink *> &failed() const { return failed_; }

  private:
    // The directory with the least room, and that room, when it is below need.
    std::optional<std::pair<std::string, std::uint64_t>> short_(std::uint64_t need) const;
    void stop(const std::string &why);
    void go(const Batch &batch);
    // Calls every output that has not failed; a full disk stops them all.
    void each(const std::function<void(Sink &)> &call);

    std::vector<Output> outputs_;
    std::vector<std::string> dirs_;
    std::uint64_t minFree_;
    std::string label_;
    Say say_;
    FreeBytes freeBytes_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> lookedAt_;
    bool full_ = false;
    bool hitFull_ = false;  // a write found the disk full
    double lastTime_ = 0;
    Clock::time_point fullSince_;
    std::vector<LineGap> periods_;
    std::vector<Sink *> failed_;
};

// "64 MiB", "1.5 GiB": a size as messages give it.
std::string formatBytes(std::uint64_t bytes);

}  // namespace record

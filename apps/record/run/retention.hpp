// --keep and --keep-size: the finished parts of a device's outputs are
// removed, oldest first, once older than the time given or while all of them
// take more than the size. Only files this recorder makes are touched: names
// that are an output's with {part} a number and, when the name holds
// {start}, any recording's start in its place, so that the parts of earlier
// runs beside this one count too. The parts of this run that are still being
// written or finished are never removed, nor anything else (a spool that
// --recover could build, a file of another name).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sink.hpp"

namespace record {

class Retention : public Sink {
  public:
    using Say = std::function<void(const std::string &)>;
    using Clock = std::chrono::steady_clock;
    struct Output {
        std::string pattern;  // the name with {part}, {start} expanded to start
        const Sink *parts;    // its parts(), which say which are finished
    };
    // start: what {start} stands for in the patterns ("" none).
    Retention(const std::vector<Output> &outputs, std::string start,
              std::optional<double> keepSeconds, std::optional<std::uint64_t> keepBytes, Say say,
              std::function<Clock::time_point()> now = Clock::now);

    // Looks at the first batch, once a part was finished, and every minute.
    void write(const Batch &batch) override;
    // Looks now.
    void sweep();

    std::uint64_t removed() const { return removed_; }
    std::uint64_t removedBytes() const { return removedBytes_; }

  private:
    struct Found {
        std::string path;
        std::string start;
        std::uint64_t part;
        std::uint64_t bytes;
        std::chrono::system_clock::time_point written;
        bool finished;
    };
    std::vector<Found> find() const;

    struct Watched {
        std::string dir;
        std::regex name;  // groups: the start (when {start}), the part
        bool hasStart;
        const Sink *parts;
    };
    std::vector<Watched> watched_;
    std::string start_;
    std::optional<double> keepSeconds_;
    std::optional<std::uint64_t> keepBytes_;
    Say say_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> askedAt_;
    std::optional<Clock::time_point> lookedAt_;
    std::size_t parts_ = 0;  // of the outputs when it last looked
    std::uint64_t removed_ = 0;
    std::uint64_t removedBytes_ = 0;
};

}  // namespace record

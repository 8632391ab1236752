/*
 * Reduces a stream of current readings to one CSV row per window of device time. Each pair goes
 * through add(), which accumulates it in the open window and writes that window out once a pair
 * falls outside it. An open window at the end of the stream is either written by finish() or moved
 * to another sink by handOver(), which therefore has to come first.
 */
#include "stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "number.hpp"

namespace record {

namespace {

constexpr char kHeader[] = "start,end,mean_uA,min_uA,max_uA,charge_uC\n";

std::int64_t unitsPerWindow(double seconds, double tick) {
    // 0.3 s of 0.1 s ticks is 2.9999999999999996 units: round, never truncate.
    const double units = std::round(seconds / tick);
    // The negated test also catches NaN, and the cap below keeps the cast within int64 range.
    if (!(units >= 1)) return 1;
    return units < 9.0e15 ? static_cast<std::int64_t>(units) : std::int64_t{9'000'000'000'000'000};
}

// What the file is opened as, once the window is known to be good.
std::string checkedTarget(const std::string &path, double seconds, int fd) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        // file_ does not exist yet, so nothing else would close the descriptor.
        if (fd >= 0) ::close(fd);
        throw std::invalid_argument("statistics window must be a positive number of seconds");
    }
    return fd >= 0 ? "-" : path;
}

}  // namespace

// The window is checked before the file is touched.
StatsSink::StatsSink(const std::string &path, double seconds, int fd, TimeColumn time,
                     std::string option)
    : file_(checkedTarget(path, seconds, fd), fd, std::move(option)),
      time_(time),
      seconds_(seconds) {
    window_ = unitsPerWindow(seconds_, tick_);
    file_.write(kHeader, sizeof kHeader - 1);
}

void StatsSink::begin(const RunInfo &info) {
    tick_ = info.tick;
    window_ = unitsPerWindow(seconds_, tick_);
}

void StatsSink::write(const Batch &batch) {
    for (std::size_t i = 0; i < batch.size(); ++i)
        add(static_cast<std::int64_t>(std::floor(batch.time(i))), batch.current(i));
    if (sync_.due()) file_.sync();
}

void StatsSink::add(std::int64_t t, double v) {
    // Here t >= origin_, so the division rounds down: with origin 5 and window 100, t = 317 gives
    // start 5 + 312 / 100 * 100 = 305.
    if (!open_ || t < start_ || t - start_ >= window_) {
        if (!open_) {
            origin_ = t;  // the run's first pair
        } else {
            writeWindow(start_ + window_);
            if (t < start_) origin_ = t;  // the time went back: align anew
        }
        // Windows no pair fell in are skipped.
        start_ = origin_ + (t - origin_) / window_ * window_;
        open_ = true;
        values_ = {};
    }
    last_ = t;
    values_.add(v);
}

void StatsSink::writeWindow(std::int64_t end) {
    std::array<char, 6 * (kMaxNumberText + 1)> row{};
    char *p = row.data();
    p = time_.write(p, static_cast<double>(start_));
    *p++ = ',';
    p = time_.write(p, static_cast<double>(end));
    *p++ = ',';
    const double fields[] = {roundFigure(values_.mean()), values_.min, values_.max,
                             roundFigure(values_.sum * tick_)};
    for (const double f : fields) {
        p = formatNumber(p, f);
        *p++ = ',';
    }
    // Overwrites the comma after the last field.
    p[-1] = '\n';
    file_.writeWhole(row.data(), static_cast<std::size_t>(p - row.data()));
}

void StatsSink::handOver(Sink &next) {
    auto *to = dynamic_cast<StatsSink *>(&next);
    if (to == nullptr || !open_) return;
    to->open_ = true;
    to->origin_ = origin_;
    to->start_ = start_;
    to->last_ = last_;
    to->values_ = values_;
    // Keeps finish() here from writing the window a second time; begin() on the next sink leaves
    // the copied state alone.
    open_ = false;
}

void StatsSink::finish() {
    if (!file_.isOpen()) return;
    if (open_) {
        // With start 305 and window 100, a last pair at 350 ends the row at 351.
        writeWindow(std::min(start_ + window_, last_ + 1));
        open_ = false;
    }
    file_.close();
}

}  // namespace record

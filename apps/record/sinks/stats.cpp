#include "stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace record {

namespace {

constexpr char kHeader[] = "start,end,mean_uA,min_uA,max_uA,charge_uC\n";

std::int64_t unitsPerWindow(double seconds, double tick) {
    // 0.3 s of 0.1 s ticks is 2.9999999999999996 units: round, never truncate.
    const double units = std::round(seconds / tick);
    if (!(units >= 1)) return 1;
    return units < 9.0e15 ? static_cast<std::int64_t>(units) : std::int64_t{9'000'000'000'000'000};
}

}  // namespace

StatsSink::StatsSink(const std::string &path, double seconds, int fd)
    : name_(fd >= 0 ? "standard output" : path), seconds_(seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        if (fd >= 0) ::close(fd);
        throw std::invalid_argument("statistics window must be a positive number of seconds");
    }
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        fail(err);
    }
    file_.reset(f);
    window_ = unitsPerWindow(seconds_, tick_);
    put(kHeader, sizeof kHeader - 1);
}

void StatsSink::begin(const RunInfo &info) {
    tick_ = info.tick;
    window_ = unitsPerWindow(seconds_, tick_);
}

void StatsSink::write(const Batch &batch) {
    for (std::size_t i = 0; i < batch.size(); ++i)
        add(static_cast<std::int64_t>(std::floor(batch.time(i))), batch.current(i));
}

void StatsSink::add(std::int64_t t, double v) {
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
    const double fields[] = {static_cast<double>(start_),
                             static_cast<double>(end),
                             values_.sum / static_cast<double>(values_.count),
                             values_.min,
                             values_.max,
                             values_.sum * tick_};
    for (const double f : fields) {
        p = formatNumber(p, f);
        *p++ = ',';
    }
    p[-1] = '\n';
    put(row.data(), static_cast<std::size_t>(p - row.data()));
}

void StatsSink::put(const char *text, std::size_t size) {
    errno = 0;
    if (std::fwrite(text, 1, size, file_.get()) != size) fail(errno);
}

void StatsSink::finish() {
    if (!file_) return;
    if (open_) {
        writeWindow(std::min(start_ + window_, last_ + 1));
        open_ = false;
    }
    errno = 0;
    if (std::fflush(file_.get()) != 0) fail(errno);
    std::FILE *f = file_.release();
    errno = 0;
    if (std::fclose(f) != 0) fail(errno);
}

void StatsSink::fail(int err) const {
    const char *hint = err == ENOSPC  ? "; free some space or write the statistics elsewhere"
                       : err == EPIPE ? "; the program reading it stopped, what it took is complete"
                                      : "; choose another file for the statistics";
    throw OutputError(
        "cannot write " + name_ + ": " + (err != 0 ? std::strerror(err) : "write error") + hint,
        err);
}

}  // namespace record

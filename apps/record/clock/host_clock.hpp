// Device time on the host's timeline. The library stamps every read with the
// host's clocks beside the device time of its last sample; USB delivery only
// ever delays a read, so the stamps with the least delay lie on a line
// (offset and drift) that the others lie above. ClockFit finds that line
// from the least-delay stamp of each window; HostClock gives the outputs the
// host time of any device time from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace record {

// One read's stamp, as the library gives it.
struct ClockStamp {
    uint64_t device = 0;  // device time of the read's last sample
    int64_t monoNs = 0;   // CLOCK_MONOTONIC at its arrival
    int64_t realNs = 0;   // CLOCK_REALTIME at the same moment
    uint64_t count = 0;   // stamps so far; 0: none yet
    // The instrument's run (--reconnect: one per connection), whose device
    // times the stamp's is placed among as its rows are; the host's delays
    // differ from one run to the next, so each gets a line of its own.
    uint32_t run = 0;
};

// What the fit says of the instrument's clock.
struct ClockFigures {
    double driftPpm = 0;      // how much faster the instrument's clock runs than the host's
    double residualUs = 0;    // RMS distance of the windows' least-delay stamps from the line
    std::size_t windows = 0;  // windows the line rests on
    uint64_t stamps = 0;      // stamps taken
};

// Device time to host time: host = m0 + (x + a + b x) seconds, where x is
// the device time since d0 in nominal seconds.
struct ClockMap {
    uint64_t d0 = 0;
    int64_t m0 = 0;
    double tick = 1e-5;
    double a = 0;
    double b = 0;
    int64_t hostNs(double device) const;
};

class ClockFit {
  public:
    // tick: nominal seconds per device unit; a window of windowSeconds of
    // device time gives one point; the line rests on the last maxWindows.
    explicit ClockFit(double tick, double windowSeconds = 1.0, std::size_t maxWindows = 3600);

    // Adds a stamp. A device time below the last one (a new run) starts again.
    void add(uint64_t device, int64_t monoNs);
    // The stamps from now on are of a new run of the instrument, placed after
    // the last one's on the same timeline: the line starts again from them,
    // at the drift learnt so far until they give one of their own.
    void newRun();
    bool empty() const { return !origin_; }
    // The line as it stands; meaningless while empty.
    ClockMap map() const;
    ClockFigures figures() const;

  private:
    struct Point {
        double x;  // device seconds since the first stamp
        double y;  // host seconds since the first stamp, less x: offset, drift and delay
    };
    struct Line {
        double a = 0;
        double b = 0;
    };
    struct Sums {
        double n = 0, x = 0, y = 0, xx = 0, xy = 0;
        double lo = 0, hi = 0;  // device seconds of the first and the last point
        double least = 0;       // the least offset of a point at the prior drift
        // prior: the drift (b) while the points give none.
        void add(const Point &p, double prior);
        // span: the device seconds the points must span to give a drift.
        Line line(double prior, double span) const;
    };
    void closeWindow();
    void refit();
    double residual(const Point &p, const Line &l) const { return p.y - (l.a + l.b * p.x); }

    double tick_;
    double window_;
    std::size_t maxWindows_;
    std::optional<std::pair<uint64_t, int64_t>> origin_;  // first stamp: device, host ns
    uint64_t lastDevice_ = 0;
    std::deque<Point> closed_;  // least-delay point of each finished window
    Sums inliers_;              // of the closed windows the line rests on
    std::size_t inlierCount_ = 0;
    double residualRms_ = 0;
    int64_t openIndex_ = -1;  // window of openMin_
    std::optional<Point> openMin_;
    double openFirstX_ = 0;     // device seconds of the open window's first stamp
    bool openSettled_ = false;  // it has seen enough stamps for its least to count
    Line line_;
    double priorB_ = 0;  // of the runs before this one
    uint64_t stamps_ = 0;
};

// The host time (CLOCK_MONOTONIC ns) of a recording's first sample, 0 until it
// came: the clocks of all the recording's devices share one.
using RecordingStart = std::shared_ptr<std::atomic<int64_t>>;
inline RecordingStart newRecordingStart() {
    return std::make_shared<std::atomic<int64_t>>(0);
}

// A device's clock as the outputs read it: the fit, frozen for each batch so
// that every output of the batch writes the same times and times never go
// back from one batch to the next.
class HostClock {
  public:
    explicit HostClock(double tick, RecordingStart start = newRecordingStart())
        : fit_(tick), start_(std::move(start)) {}

    // A stamp from the library's status; one seen before is ignored.
    void add(const ClockStamp &s);
    // Before a batch whose device times run from first to last.
    void beginBatch(double first, double last);

    bool known() const { return known_; }
    int64_t monotonicNs(double device) const;
    int64_t realtimeNs(double device) const;
    // Nanoseconds since the recording's start: the host time of the first
    // sample of any device whose clock shares its RecordingStart.
    int64_t sinceStartNs(double device) const;
    ClockFigures figures() const { return fit_.figures(); }

  private:
    ClockFit fit_;
    RecordingStart start_;
    ClockMap frozen_;
    uint64_t lastCount_ = 0;
    uint32_t lastRun_ = 0;
    int64_t latestOffset_ = 0;  // realtime less monotonic, as of the latest step
    int above_ = 0;             // stamps in a row above it by more than a step
    int64_t aboveLeast_ = 0;    // the least of those
    bool haveOffset_ = false;
    int64_t realOffset_ = 0;
    bool known_ = false;
    double firstDevice_ = 0;  // of the batch: its times go on from the one before
    double lastDevice_ = 0;
    int64_t floorNs_ = 0;
    int64_t realFloorNs_ = 0;
};

}  // namespace record

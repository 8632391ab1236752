// What the live chart of --serve draws: each device's stream of the last ten
// minutes, reduced as it comes into buckets of device time (min, max, sum and
// count of the full-rate pairs in each), at three widths: 1 ms, 10 ms and
// 100 ms. Any window from 1 s to 10 min is then drawn as columns, each with
// the min-max envelope and mean of the pairs it covers, from the finest
// buckets that keep the work small: a burst shorter than a bucket still sets
// its bucket's max, and so its column's.
//
// The session thread adds each batch under a mutex held for the reduction of
// that batch only; the server's threads take the columns under the same mutex
// and build the events outside it.
//
// The server stops as soon as the recording ends, so a page would never hear
// how a device's run ended: while the events are being watched, end() holds
// the session until the events have taken the final state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accumulator.hpp"
#include "metrics.hpp"
#include "sink.hpp"

namespace record {

// One column of a window: device time in seconds, currents in µA.
struct LiveColumn {
    double start = 0;
    double end = 0;
    float min = 0;  // as the buckets keep them
    float max = 0;
    double mean = 0;
};

// A device as the live chart shows it.
struct LiveView {
    std::string label;
    DeviceState state = DeviceState::Connecting;
    std::string ended;  // the reason word once the run has ended: "signal", "line_gone", ...
    // The whole stream's figures so far, µA and coulombs; 0 before any pair.
    double mean = 0;
    double min = 0;
    double max = 0;
    double charge = 0;
    uint64_t pairs = 0;
    std::string tickWarning;          // the clock fit's doubt of --tick (checkTick), "" for none
    std::vector<LiveColumn> columns;  // oldest first; columns without pairs left out
};

class LiveTrace : public Sink {
  public:
    static constexpr double kSpanSeconds = 600;
    static constexpr double kMinWindow = 1;
    static constexpr double kMaxWindow = kSpanSeconds;
    static constexpr int kMaxColumns = 4000;

    LiveTrace();
    void begin(const RunInfo &info) override;
    void write(const Batch &batch) override;
    // Waits, if a view was taken in the last second, until a view has been
    // taken after it and kEndSettle has passed (every stream has had its
    // next event), at most kEndWait.
    void end(DeviceState state, std::string_view reason) override;
    void lineLost() override;
    void resumed(const LineGap &gap) override;
    void clockFitted(const ClockFigures &fit) override;
    static constexpr std::chrono::milliseconds kEndSettle{300};
    static constexpr std::chrono::milliseconds kEndWait{1000};

    // The last window seconds up to the newest pair, in at most columns
    // columns (both clamped to what can be drawn; a column is never narrower
    // than the finest bucket).
    LiveView view(double window, int columns);
    // The window and columns view() draws when asked for these.
    static void clampView(double &window, int &columns);

  private:
    // Floats for the extremes keep the ten minutes' buckets small.
    using Bucket = Accumulator<float>;
    struct Level {
        double width;        // seconds
        double perSecond;    // 1 / width, whole
        int64_t newest = 0;  // index of the newest bucket; ring[newest mod size]
        bool any = false;
        std::vector<Bucket> ring;
        void add(int64_t k, double v);
        const Bucket *at(int64_t k) const;
    };

    using Clock = std::chrono::steady_clock;

    std::mutex lock_;
    std::condition_variable viewed_;
    uint64_t views_ = 0;
    Clock::time_point lastView_{};
    std::vector<Level> levels_;
    double tick_ = RunInfo{}.tick;
    std::string label_;
    DeviceState state_ = DeviceState::Connecting;
    std::string ended_;
    std::string tickWarning_;
    Accumulator<> values_;  // the whole stream
};

// One server-sent event of the devices' views and figures (see live.cpp for its
// JSON), "data: ...\n\n"; the window and columns it reports are those
// drawn (clampView).
std::string renderLiveEvent(std::span<const DeviceSnapshot> devices,
                            std::span<const LiveView> views, double window, int columns);

}  // namespace record

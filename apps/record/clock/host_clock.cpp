#include "host_clock.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace record {

namespace {

// A window's least-delay stamp counts as delayed (a stall, a busy host) when
// it lies this far above the line: three times the typical distance, and at
// least the scatter of a quiet line.
constexpr double kOutlierFactor = 3;
constexpr double kOutlierFloor = 50e-6;
// The least delay of a window that has just begun is that of its first few
// stamps, which may all be late: a host that reads the line on a timer
// stamps each read up to a timer's period after its bytes came. While other
// windows hold the line, a new one moves it only once it spans this share of
// a window, and so holds a stamp as prompt as theirs.
constexpr double kSettleShare = 0.25;

// A change of the wall clock against the monotonic one smaller than this is
// the jitter of reading the two, not a step.
constexpr int64_t kWallStepNs = 100'000;
// Stamps in a row that a step up of the wall clock must hold for.
constexpr int kStepStamps = 8;

}  // namespace

int64_t ClockMap::hostNs(double device) const {
    const double x = (device - static_cast<double>(d0)) * tick;
    return m0 + std::llround((x + a + b * x) * 1e9);
}

void ClockFit::Sums::add(const Point &p, double prior) {
    const double offset = p.y - prior * p.x;
    lo = n == 0 ? p.x : std::min(lo, p.x);
    hi = n == 0 ? p.x : std::max(hi, p.x);
    least = n == 0 ? offset : std::min(least, offset);
    n += 1;
    x += p.x;
    y += p.y;
    xx += p.x * p.x;
    xy += p.x * p.y;
}

ClockFit::Line ClockFit::Sums::line(double prior, double span) const {
    if (n == 0) return {};
    // Points close together in device time give no drift worth the name: the
    // difference of their delays over a few milliseconds tilts the line by
    // thousands of ppm, and every row after them with it. Until they span a
    // window, the line is the one at the drift known that they all lie on or
    // above, as the least delay lies below the rest.
    if (n < 2 || hi - lo < span) return {least, prior};
    const double mx = x / n;
    const double my = y / n;
    const double sxx = xx - n * mx * mx;
    if (!(sxx > 1e-12)) return {least, prior};
    const double b = (xy - n * mx * my) / sxx;
    return {my - b * mx, b};
}

ClockFit::ClockFit(double tick, double windowSeconds, std::size_t maxWindows)
    : tick_(tick), window_(windowSeconds), maxWindows_(std::max<std::size_t>(maxWindows, 2)) {}

void ClockFit::add(uint64_t device, int64_t monoNs) {
    if (origin_ && device < lastDevice_) *this = ClockFit(tick_, window_, maxWindows_);
    if (!origin_) origin_.emplace(device, monoNs);
    lastDevice_ = device;
    ++stamps_;
    const double x = static_cast<double>(device - origin_->first) * tick_;
    const Point p{x, static_cast<double>(monoNs - origin_->second) * 1e-9 - x};
    const auto index = static_cast<int64_t>(std::floor(x / window_));
    if (index != openIndex_) {
        closeWindow();
        openIndex_ = index;
        openFirstX_ = x;
        openSettled_ = false;
    }
    const bool settles = !openSettled_ && x - openFirstX_ >= kSettleShare * window_;
    openSettled_ = openSettled_ || settles;
    if (!openMin_ || p.y < openMin_->y) {
        openMin_ = p;
        refit();
    } else if (settles) {
        refit();
    }
}

void ClockFit::closeWindow() {
    if (!openMin_) return;
    closed_.push_back(*openMin_);
    openMin_.reset();
    if (closed_.size() > maxWindows_) closed_.pop_front();
    // Fit all, then again without the windows that lie well above the line.
    Sums all;
    for (const Point &p : closed_) all.add(p, priorB_);
    const Line first = all.line(priorB_, window_);
    std::vector<double> distance;
    distance.reserve(closed_.size());
    for (const Point &p : closed_) distance.push_back(std::abs(residual(p, first)));
    std::nth_element(distance.begin(), distance.begin() + distance.size() / 2, distance.end());
    const double limit = kOutlierFactor * distance[distance.size() / 2] + kOutlierFloor;
    inliers_ = {};
    for (const Point &p : closed_)
        if (residual(p, first) <= limit) inliers_.add(p, priorB_);
    const Line kept = inliers_.line(priorB_, window_);
    double sum = 0;
    inlierCount_ = 0;
    for (const Point &p : closed_) {
        const double r = residual(p, first);
        if (r > limit) continue;
        const double rk = residual(p, kept);
        sum += rk * rk;
        ++inlierCount_;
    }
    residualRms_ = inlierCount_ > 0 ? std::sqrt(sum / static_cast<double>(inlierCount_)) : 0;
}

void ClockFit::refit() {
    Sums s = inliers_;
    // The window still open counts as it stands, unless it is clearly
    // delayed; before it has settled, only where it lies below the line
    // (delay only ever makes a stamp later) or nothing else holds the line.
    const bool counts =
        openMin_ && (inliers_.n == 0 || openSettled_ || residual(*openMin_, line_) <= 0);
    if (counts && (inliers_.n < 2 ||
                   residual(*openMin_, line_) <= kOutlierFactor * residualRms_ + kOutlierFloor))
        s.add(*openMin_, priorB_);
    line_ = s.line(priorB_, window_);
}

void ClockFit::newRun() {
    if (!origin_) return;
    ClockFit next(tick_, window_, maxWindows_);
    next.priorB_ = inlierCount_ >= 2 ? line_.b : priorB_;
    next.stamps_ = stamps_;
    *this = std::move(next);
}

ClockMap ClockFit::map() const {
    if (!origin_) return ClockMap{0, 0, tick_, 0, 0};
    return ClockMap{origin_->first, origin_->second, tick_, line_.a, line_.b};
}

ClockFigures ClockFit::figures() const {
    ClockFigures f;
    f.stamps = stamps_;
    f.windows = inlierCount_ + (openMin_ ? 1 : 0);
    f.driftPpm = (1 / (1 + line_.b) - 1) * 1e6;
    f.residualUs = residualRms_ * 1e6;
    return f;
}

void HostClock::add(const ClockStamp &s) {
    if (s.count == 0 || (s.count == lastCount_ && s.run == lastRun_)) return;
    if (s.run != lastRun_) fit_.newRun();
    lastCount_ = s.count;
    lastRun_ = s.run;
    fit_.add(s.device, s.monoNs);
    // The library reads the monotonic clock, then the wall clock: their
    // difference jitters by some nanoseconds, and by much more when the
    // reader is preempted between the two, which only ever makes it larger.
    // So a step down is taken at once, a step up only once it has held for
    // several stamps in a row (as their least), and a single late read
    // never moves the wall clock's offset.
    const int64_t offset = s.realNs - s.monoNs;
    if (!haveOffset_ || offset < latestOffset_ - kWallStepNs) {
        latestOffset_ = offset;
        above_ = 0;
    } else if (offset > latestOffset_ + kWallStepNs) {
        aboveLeast_ = above_ == 0 ? offset : std::min(aboveLeast_, offset);
        if (++above_ >= kStepStamps) {
            latestOffset_ = aboveLeast_;
            above_ = 0;
        }
    } else {
        above_ = 0;
    }
    haveOffset_ = true;
}

void HostClock::beginBatch(double first, double last) {
    if (fit_.empty()) return;
    const ClockMap next = fit_.map();
    // A batch goes on from the one before: its times start no earlier than
    // that one's last as written, whatever the line learnt in between.
    floorNs_ = known_ && first >= lastDevice_ ? monotonicNs(lastDevice_) : INT64_MIN;
    // And on the wall clock: a step back of it holds the times until the
    // clock has passed the last one written.
    realFloorNs_ = known_ && first >= lastDevice_ ? realtimeNs(lastDevice_) : INT64_MIN;
    frozen_ = next;
    realOffset_ = latestOffset_;
    firstDevice_ = first;
    lastDevice_ = last;
    if (!known_) {
        int64_t none = 0;
        start_->compare_exchange_strong(none, frozen_.hostNs(first));
    }
    known_ = true;
}

int64_t HostClock::monotonicNs(double device) const {
    const int64_t ns = frozen_.hostNs(device);
    return device >= firstDevice_ ? std::max(ns, floorNs_) : ns;
}

int64_t HostClock::realtimeNs(double device) const {
    const int64_t ns = monotonicNs(device) + realOffset_;
    return device >= firstDevice_ ? std::max(ns, realFloorNs_) : ns;
}

int64_t HostClock::sinceStartNs(double device) const {
    return monotonicNs(device) - start_->load();
}

}  // namespace record

/*
 * Lets a recording go on after its line is lost, by changing the source underneath while the
 * reader keeps one timeline and one set of counts. When the line has gone, reconnect() saves the
 * counts, closes the old source, notes a gap and tries reopen_ and started() until a new source
 * streams. The first pairs that take() then gets fix the shift that placed() adds to the times of
 * that run. reopenPort() makes a reopen_ that looks for the port, and openWhenThere() covers an
 * instrument absent at the start.
 */
#include "reconnect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "device_source.hpp"
#include "port_watch.hpp"
#include "signals.hpp"
#include "units.hpp"

namespace record {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartPoll = 1ms;
// Without a change of the ports, a port that is not there is looked for again
// this often, and one that could not be opened tried again.
constexpr auto kRecheck = 1s;
constexpr auto kRetry = 2s;

double seconds(ReconnectingSource::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

ReconnectingSource::ReconnectingSource(Source &first, Reopen reopen, double tick, Say say,
                                       std::chrono::milliseconds startTimeout)
    : source_(&first),
      reopen_(std::move(reopen)),
      tick_(tick),
      say_(std::move(say)),
      startTimeout_(startTimeout),
      label_(first.label()),
      status_(first.lastStatus()) {}

// Both times are equal for the first run; reconnect() later moves runStart_ alone, and the
// distance between them places the new run.
void ReconnectingSource::start() {
    source_->start();
    firstStart_ = runStart_ = Clock::now();
}

// A new source counts from 0, so the totals of the earlier runs are added: 5000 samples before the
// gap and 200 since give 5200.
StreamStatus ReconnectingSource::counted(StreamStatus s) const {
    s.handedOut += before_.samples;
    s.lost += before_.lost;
    s.discarded += before_.discarded;
    return s;
}

StreamStatus ReconnectingSource::status() {
    // While there is no source, the last known totals stand.
    return source_ != nullptr ? counted(source_->status()) : status_;
}

void ReconnectingSource::wait(int samples, std::chrono::milliseconds timeout) {
    if (source_ != nullptr) source_->wait(samples, timeout);
}

Batch ReconnectingSource::take(uint64_t maxSamples) {
    fresh_ = false;
    if (source_ == nullptr) return {};
    const Batch b = source_->take(maxSamples);
    status_ = counted(source_->lastStatus());
    // An empty batch leaves placing_ set, since the shift needs the time of a first pair.
    if (b.size() == 0) return b;
    if (!anyPair_) {
        anyPair_ = true;
        firstTime_ = b.time(0);
    }
    if (placing_) {
        placing_ = false;
        // The host's clock says where the new run belongs. With a first time of 100, a tick of
        // 1e-5 s and a start 3 s after the first, that is 100 + 300000 = 300100; a device time of
        // 40 then gets the shift 300060.
        const double byHost = firstTime_ + std::round(seconds(runStart_ - firstStart_) / tick_);
        // Rows must not go back in time: if the last one was at 300500, the new run begins at
        // 300501.
        const double at = std::max(byHost, lastTime_ + 1);
        offset_ = at - b.time(0);
        gaps_.back().nextTime = at;
        fresh_ = true;
    }
    // The stamps go to the host clock on the rows' timeline, or the rows'
    // shift would count twice; each run is a run of its own to the fit.
    if (!placing_ && status_.stamp.count > 0) {
        const double device = static_cast<double>(status_.stamp.device) + offset_;
        // Held at 0 or above, since a negative double cannot be cast to an unsigned type.
        status_.stamp.device = static_cast<uint64_t>(std::max(0.0, device));
        status_.stamp.run = static_cast<uint32_t>(gaps_.size());
    }
    return placed(b);
}

Batch ReconnectingSource::rest() {
    if (source_ == nullptr) return {};
    return placed(source_->rest());
}

Batch ReconnectingSource::placed(const Batch &b) {
    if (b.size() == 0) return b;
    if (offset_ == 0) {
        lastTime_ = b.time(b.size() - 1);
        return b;
    }
    pairs_.assign(b.pairs.begin(), b.pairs.end());
    // Times are the even elements and currents the odd ones, so just the times move, and the last
    // time is the second element from the end.
    for (std::size_t i = 0; i < pairs_.size(); i += 2) pairs_[i] += offset_;
    lastTime_ = pairs_[pairs_.size() - 2];
    return Batch{pairs_, b.ends};
}

void ReconnectingSource::close() {
    if (source_ != nullptr) source_->close();
}

// Returns true once a new source is streaming, false when a signal or the deadline ended the wait;
// without a deadline only a signal does. After false there may be no source, which the other
// methods allow for.
bool ReconnectingSource::reconnect(std::optional<Clock::time_point> deadline) {
    const StreamStatus gone = source_ != nullptr ? source_->lastStatus() : StreamStatus{};
    say_(label_ + ": " + lineGoneReason(gone) + " after " + std::to_string(status_.handedOut) +
         " samples; waiting for it to come back (--reconnect)");
    if (source_ != nullptr) {
        // status_ already includes the runs before, so it replaces before_ and is not added to it.
        // The old source is closed before the port is opened again.
        before_ = {status_.handedOut, status_.lost, status_.discarded};
        source_->close();
        source_ = nullptr;
        owned_.reset();
    }
    // A run that went again before its first pair leaves one gap, not two.
    if (!placing_) {
        // The line went when its last samples came: a recording that is
        // behind takes them, and finds it gone, some time after.
        LineGap g;
        g.lastTime = lastTime_;
        if (gone.stamp.count > 0) {
            wentAt_ = Clock::time_point(std::chrono::nanoseconds(gone.stamp.monoNs));
            g.wentAt = formatUtc(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(gone.stamp.realNs))));
        } else {
            wentAt_ = Clock::now();
            g.wentAt = formatUtc(std::chrono::system_clock::now());
        }
        gaps_.push_back(g);
    }
    const auto giveUp = [&] { return interrupted() || (deadline && Clock::now() >= *deadline); };
    // retry is false for the first attempt alone, so the port is looked for at once and later
    // attempts wait first.
    for (bool retry = false;; retry = true) {
        std::unique_ptr<Source> next = reopen_(giveUp, retry);
        if (!next) return false;
        if (!started(*next, giveUp)) {
            if (giveUp()) return false;
            // The source that did not start is destroyed here, before reopen_ tries the port
            // again.
            continue;
        }
        runStart_ = Clock::now();
        owned_ = std::move(next);
        source_ = owned_.get();
        status_ = counted(source_->status());
        // The shift has to wait for the first pair, so take() is told to work it out.
        placing_ = true;
        LineGap &g = gaps_.back();
        g.backAt = formatUtc(std::chrono::system_clock::now());
        g.seconds = seconds(runStart_ - wentAt_);
        say_(label_ + ": back after " + formatSeconds(g.seconds) + "; recording again");
        return true;
    }
}

// Asks for the status every millisecond until the source streams, its line goes, the caller gives
// up or the time is over. A Failure is said and returned as false, so that reconnect() can try
// again.
bool ReconnectingSource::started(Source &next, const std::function<bool()> &giveUp) {
    try {
        next.start();
        const auto deadline = Clock::now() + startTimeout_;
        for (;;) {
            const StreamStatus s = next.status();
            if (s.state == DeviceState::Streaming) return true;
            if (s.lineGone) {
                say_(next.label() + ": " + lineGoneReason(s) +
                     " before it started; still waiting for it (--reconnect)");
                return false;
            }
            if (giveUp()) return false;
            if (Clock::now() >= deadline) {
                say_(next.label() +
                     ": no answer to the start command; still waiting for it (--reconnect)");
                return false;
            }
            std::this_thread::sleep_for(kStartPoll);
        }
    } catch (const Failure &f) {
        say_(f.message + "; still waiting for it (--reconnect)");
        return false;
    }
}

// The returned function keeps references to watch and settings, so both must outlive it; say is
// moved in.
ReconnectingSource::Reopen reopenPort(PortWatch &watch, const DeviceSettings &settings,
                                      ReconnectingSource::Say say) {
    return [&watch, &settings, say = std::move(say)](const std::function<bool()> &giveUp,
                                                     bool retry) -> std::unique_ptr<Source> {
        // On a retry the port may be there and still not start, so without this wait the attempts
        // would follow each other at once.
        if (retry && !watch.await(kRetry, giveUp)) return nullptr;
        std::string said;
        for (;;) {
            const std::optional<std::string> port = watch.find();
            if (port) {
                try {
                    auto device = std::make_unique<Device>(*port);
                    device->configure(settings);
                    return std::make_unique<DeviceSource>(std::move(device));
                } catch (const Failure &f) {
                    if (giveUp()) return nullptr;
                    // The same failure repeated is said once; a different one is said again.
                    if (f.message != said) say(f.message + "; still waiting for it (--reconnect)");
                    said = f.message;
                }
            }
            if (!watch.await(port ? kRetry : kRecheck, giveUp)) return nullptr;
        }
    };
}

// Returns true with device filled, or false when a signal ended the wait. A first failure other
// than a missing port is thrown on to the caller.
bool openWhenThere(std::optional<Device> &device, const std::string &port,
                   const std::vector<Sink *> &watchers, const ReconnectingSource::Say &say) {
    try {
        device.emplace(port);
        return true;
    } catch (const Failure &f) {
        struct stat st {};
        // The order matters: errno is read only after stat() has failed. A port that exists but
        // cannot be opened is an error here, not something to wait for.
        if (f.reason != "port" || ::stat(port.c_str(), &st) == 0 || errno != ENOENT) throw;
        say(f.message + "; waiting for it to appear (--reconnect)");
    }
    // Shows the watchers as waiting from the start; StatusSink drops that again in identified().
    for (Sink *s : watchers) s->lineLost();
    PortWatch watch(PortIdentity{port, std::nullopt}, portRoots());
    std::string said;
    const auto giveUp = [] { return interrupted(); };
    for (;;) {
        if (watch.find()) {
            try {
                device.emplace(port);
                say(port + ": there; recording");
                return true;
            } catch (const Failure &f) {
                // Once the wait has begun, a failure to open no longer ends it, as a port that has
                // just appeared may not open at the first try.
                if (f.message != said) say(f.message + "; still waiting for it (--reconnect)");
                said = f.message;
            }
        }
        if (!watch.await(std::chrono::seconds(1), giveUp)) return false;
    }
}

}  // namespace record

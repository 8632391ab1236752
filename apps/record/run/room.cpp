/*
 * Stands between the recording and its outputs and holds back batches while a disk is short of
 * room. write() looks at the free space at most once a second; stop() ends the outputs' parts and
 * opens a gap, and go() closes that gap and hands it to the outputs before the batch that follows.
 * Calls to the outputs go through each(), which tells a full disk, a pause, from other failures,
 * which drop the output for good.
 */
#include "room.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "units.hpp"

namespace record {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr std::uint64_t kMiB = 1 << 20;

}  // namespace

// Divides by 1024 until the value is below it or the units run out. 1536 gives "1.5 KiB"; whole
// values and those from 100 up lose the decimal, so 2048 gives "2 KiB".
std::string formatBytes(std::uint64_t bytes) {
    static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    char text[32];
    if (u == 0 || v >= 100 || v == static_cast<double>(static_cast<std::uint64_t>(v)))
        std::snprintf(text, sizeof text, "%.0f %s", v, kUnits[u]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[u]);
    return text;
}

std::optional<std::uint64_t> RoomGate::statFreeBytes(const std::string &dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return std::nullopt;
    // f_bavail is what an unprivileged process may use, without the blocks reserved for root, and
    // it is counted in units of f_frsize.
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// An empty result means there is no disk to watch: standard output, a device, or an existing pipe
// or the like. A file that does not exist yet still gets its directory. The slash is kept so that
// "/x" gives "/" and not the empty text.
std::string RoomGate::dirOf(const std::string &name) {
    struct stat st {};
    if (name == "-" || name.starts_with("/dev/") ||
        (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return "";
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : name.substr(0, slash + 1);
}

RoomGate::RoomGate(std::vector<Output> outputs, std::uint64_t minFree, std::string label, Say say,
                   FreeBytes freeBytes, std::function<Clock::time_point()> now)
    : outputs_(std::move(outputs)),
      minFree_(minFree),
      label_(std::move(label)),
      say_(std::move(say)),
      freeBytes_(std::move(freeBytes)),
      now_(std::move(now)) {
    for (const Output &o : outputs_)
        if (!o.dir.empty()) dirs_.push_back(o.dir);
    // Outputs that share a directory have it asked about once.
    std::sort(dirs_.begin(), dirs_.end());
    dirs_.erase(std::unique(dirs_.begin(), dirs_.end()), dirs_.end());
}

// Gives the directory with the least room among those below need, or nothing when all have enough.
// One whose free space cannot be read is not counted as short.
std::optional<std::pair<std::string, std::uint64_t>> RoomGate::short_(std::uint64_t need) const {
    std::optional<std::pair<std::string, std::uint64_t>> least;
    for (const std::string &dir : dirs_) {
        const std::optional<std::uint64_t> free = freeBytes_(dir);
        if (free && *free < need && (!least || *free < least->second)) least.emplace(dir, *free);
    }
    return least;
}

void RoomGate::each(const std::function<void(Sink &)> &call) {
    std::optional<OutputError> first;
    for (const Output &o : outputs_) {
        Sink *s = o.sink;
        if (std::find(failed_.begin(), failed_.end(), s) != failed_.end()) continue;
        try {
            call(*s);
        } catch (const OutputError &e) {
            // Only an output with a watched directory can wait for room; it stays in use and
            // hitFull_ tells write() to stop. For one without, ENOSPC is a failure like any other.
            if (e.err == ENOSPC && !o.dir.empty()) {
                hitFull_ = true;
                continue;
            }
            failed_.push_back(s);
            if (!first) first = e;
        }
    }
    // Thrown after the loop, so that one output's failure does not keep the call from the rest.
    if (first) throw *first;
}

void RoomGate::begin(const RunInfo &info) {
    each([&](Sink &s) { s.begin(info); });
}

void RoomGate::counts(const StreamCounts &c) {
    each([&](Sink &s) { s.counts(c); });
}

void RoomGate::end(DeviceState state, std::string_view reason) {
    each([&](Sink &s) { s.end(state, reason); });
}

void RoomGate::lineLost() {
    // While full, the outputs were already told by stop(), and a second lineLost() would come with
    // no resumed() between.
    if (!full_) each([](Sink &s) { s.lineLost(); });
}

void RoomGate::resumed(const LineGap &gap) {
    // While there is no room the outputs follow the time without it instead.
    if (!full_) each([&](Sink &s) { s.resumed(gap); });
}

// The gap starts at lastTime_, the end of the last batch that went through without the disk
// filling up. full_ is set first, and go() later completes this same entry at the back of
// periods_.
void RoomGate::stop(const std::string &why) {
    full_ = true;
    fullSince_ = now_();
    LineGap g;
    g.lastTime = lastTime_;
    g.wentAt = formatUtc(std::chrono::system_clock::now());
    periods_.push_back(g);
    say_(label_ + ": " + why + "; the outputs stop writing until there is room again (--min-free " +
         formatBytes(minFree_) + "), the figures go on");
    hitFull_ = false;
    // Every output ends its part cleanly; one that cannot (its disk is full)
    // keeps what it has.
    each([](Sink &s) { s.lineLost(); });
}

void RoomGate::go(const Batch &batch) {
    full_ = false;
    LineGap &g = periods_.back();
    g.nextTime = batch.time(0);
    g.backAt = formatUtc(std::chrono::system_clock::now());
    // Measured with now_, so a change of the system's time does not alter the length, though it
    // can show in the two UTC texts.
    g.seconds = std::chrono::duration<double>(now_() - fullSince_).count();
    say_(label_ + ": room again after " + formatSeconds(g.seconds) + "; the outputs go on");
    const LineGap gap = g;
    each([&](Sink &s) { s.resumed(gap); });
}

void RoomGate::write(const Batch &batch) {
    if (batch.size() == 0) return;
    const auto now = now_();
    const bool look = !lookedAt_ || now - *lookedAt_ >= kLookEvery;
    if (look) lookedAt_ = now;
    if (full_) {
        // Going on takes more room than stopping, so that the outputs do not flip at the limit:
        // with 1 GiB as the minimum they resume at 1.25 GiB, with 2 MiB at 3 MiB. A minimum of 0
        // still asks for 1 MiB after a full disk.
        const std::uint64_t again = minFree_ + std::max(minFree_ / 4, kMiB);
        if (!look || short_(again)) return;
        go(batch);
    } else if (look && minFree_ > 0) {
        if (const auto s = short_(minFree_)) {
            stop(s->first + " has " + formatBytes(s->second) + " free");
            return;
        }
    }
    // Cleared first so that only an ENOSPC from this batch leads to stop().
    hitFull_ = false;
    each([&](Sink &s) { s.write(batch); });
    if (hitFull_) {
        stop(
            "the disk is full (another writer filled it, or it has less room than --min-free "
            "allows for)");
        return;
    }
    lastTime_ = batch.time(batch.size() - 1);
}

}  // namespace record

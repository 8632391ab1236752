/*
 * Turns each output's name pattern into a directory and a regex, and removes old parts found that
 * way. Batches only serve as a tick: write() decides whether a look is due, sweep() then walks the
 * sorted result of find() and unlinks finished parts that are too old or over the size. Nothing is
 * remembered about files between sweeps; the directories are read afresh, and the outputs' parts()
 * tell which of this run's files are finished.
 */
#include "retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "parts.hpp"
#include "room.hpp"
#include "units.hpp"

namespace record {

namespace {

// How often it asks the outputs whether a part was finished, and how often it
// looks at the directories in any case (for --keep).
constexpr auto kAskEvery = std::chrono::seconds(1);
constexpr auto kLookEvery = std::chrono::seconds(60);

}  // namespace

Retention::Retention(const std::vector<Output> &outputs, std::string start,
                     std::optional<double> keepSeconds, std::optional<std::uint64_t> keepBytes,
                     Say say, std::function<Clock::time_point()> now)
    : start_(std::move(start)),
      keepSeconds_(keepSeconds),
      keepBytes_(keepBytes),
      say_(std::move(say)),
      now_(std::move(now)) {
    // The pattern is split at its last slash, so "data/x-{part}.csv" watches "data" and matches
    // "x-{part}.csv", while a name without a slash watches the current directory.
    for (const Output &o : outputs) {
        const std::size_t slash = o.pattern.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : o.pattern.substr(0, slash);
        std::string name = slash == std::string::npos ? o.pattern : o.pattern.substr(slash + 1);
        // The start is put back as any start, the part as any number.
        const std::size_t at = start_.empty() ? std::string::npos : name.find(start_);
        std::string re;
        std::size_t from = 0;
        const auto part = [&](std::string_view piece) { re += partRegex(piece); };
        if (at != std::string::npos) {
            part(std::string_view(name).substr(0, at));
            // This group comes before the part's number, so find() reads the number from group 2
            // when there is a start and from group 1 otherwise.
            re += "([0-9]{8}T[0-9]{6}Z)";
            from = at + start_.size();
        }
        part(std::string_view(name).substr(from));
        watched_.push_back({dir, std::regex(re), at != std::string::npos, o.parts});
    }
}

std::vector<Retention::Found> Retention::find() const {
    namespace fs = std::filesystem;
    std::vector<Found> found;
    for (const Watched &w : watched_) {
        // This run's parts that are finished, by name.
        std::vector<std::string> done;
        const std::vector<PartNote> notes = w.parts->parts();
        // The last note is left out even when it is marked written: with three notes only the
        // first two can count as finished. Writing i + 1 on the left also keeps an empty list from
        // underflowing.
        for (std::size_t i = 0; i + 1 < notes.size(); ++i)
            if (notes[i].written) done.push_back(fs::path(notes[i].name).filename().string());
        // With the error code a directory that is missing or cannot be read ends the loop instead
        // of throwing into the recording.
        std::error_code ec;
        for (fs::directory_iterator it(w.dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::smatch m;
            if (!std::regex_match(name, m, w.name)) continue;
            struct stat st {};
            // lstat does not follow links, so a symbolic link with a matching name is passed over,
            // as a directory is.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Found f;
            f.path = it->path().string();
            f.start = w.hasStart ? m[1].str() : "";
            f.part = std::stoull(m[w.hasStart ? 2 : 1].str());
            f.bytes = static_cast<std::uint64_t>(st.st_size);
            f.written = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // A part of this run is removed only once it is finished; the
            // earlier runs' are all finished, or left by one that was killed.
            // Without {start} an earlier run's parts are the numbers this
            // run did not make (its parts start after them).
            const bool thisRun =
                w.hasStart ? f.start == start_
                           : std::any_of(notes.begin(), notes.end(), [&](const PartNote &n) {
                                 return fs::path(n.name).filename().string() == name;
                             });
            f.finished = !thisRun || std::find(done.begin(), done.end(), name) != done.end();
            found.push_back(std::move(f));
        }
    }
    // Starts are fixed-width UTC texts, so comparing them as text gives the order in time. Parts
    // are compared as numbers, which puts 10 after 9.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.start != b.start ? a.start < b.start : a.part < b.part;
    });
    return found;
}

void Retention::write(const Batch &) {
    const auto now = now_();
    if (askedAt_ && now - *askedAt_ < kAskEvery) return;
    askedAt_ = now;
    std::size_t parts = 0;
    for (const Watched &w : watched_) parts += w.parts->parts().size();
    // The first call gets past both checks, since neither time is set yet. Later a changed number
    // of parts brings the look forward, at most a second late.
    if (lookedAt_ && now - *lookedAt_ < kLookEvery && parts == parts_) return;
    lookedAt_ = now;
    parts_ = parts;
    sweep();
}

// Unfinished parts count towards the total but are skipped for removal. With a limit of 100 bytes
// and three parts of 40, the last still being written, the total is 120; removing the oldest
// leaves 80 and the loop removes no more for size.
void Retention::sweep() {
    const std::vector<Found> found = find();
    std::uint64_t total = 0;
    for (const Found &f : found) total += f.bytes;
    // File times are wall-clock times, so the age needs the system clock, not the steady one that
    // paces write().
    const auto now = std::chrono::system_clock::now();
    for (const Found &f : found) {
        if (!f.finished) continue;
        const double age = std::chrono::duration<double>(now - f.written).count();
        std::string why;
        if (keepSeconds_ && age > *keepSeconds_)
            why = "older than --keep " + formatSeconds(*keepSeconds_);
        else if (keepBytes_ && total > *keepBytes_)
            why = "the parts take more than --keep-size " + formatBytes(*keepBytes_);
        else
            continue;
        // A file that stays keeps its bytes in the total, and the next sweep tries it again.
        if (::unlink(f.path.c_str()) != 0) {
            say_("quelta-record: cannot remove " + f.path + ": " + std::strerror(errno));
            continue;
        }
        total -= f.bytes;
        ++removed_;
        removedBytes_ += f.bytes;
        say_("quelta-record: removed " + f.path + " (" + formatBytes(f.bytes) + ", " + why + ")");
    }
}

}  // namespace record

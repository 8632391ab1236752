/*
 * Cuts one output into numbered files by putting a new inner sink behind the same interface for
 * each part. PartClock counts the intervals passed, and PartedSink::write() compares that count
 * with the one at its last rollover, so the clock must see a batch before the outputs do. A
 * rollover goes through nextPart(), which waits for the part before, makes the next sink and
 * leaves the old one to finish in the background. Errors of that background work surface in
 * collect(), at the next rollover or in finish().
 */
#include "parts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace record {

namespace {

constexpr std::string_view kPart = "{part}";

// from and to count pairs, with to exclusive. Each pair is two numbers in pairs but one entry in
// ends: from 3 to 5 takes numbers 6 to 9 and ends 3 and 4.
Batch slice(const Batch &b, std::size_t from, std::size_t to) {
    return Batch{b.pairs.subspan(2 * from, 2 * (to - from)), b.ends.subspan(from, to - from)};
}

}  // namespace

bool hasPart(const std::string &name) {
    return name.find(kPart) != std::string::npos;
}

std::string withPart(const std::string &name) {
    if (hasPart(name)) return name;
    const std::size_t slash = name.rfind('/');
    // Tells a dot in a directory from an extension: in runs.d/trace the last dot, at 4, lies
    // before start, 7, so the part goes at the very end.
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= start) return name + "-" + std::string(kPart);
    return name.substr(0, dot) + "-" + std::string(kPart) + name.substr(dot);
}

std::string partName(const std::string &pattern, std::uint64_t number) {
    std::string digits = std::to_string(number);
    // Pads but never cuts: 7 becomes 0007, 12345 stays whole.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, kPart.size(), kPart) == 0) {
            out += digits;
            i += kPart.size();
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string partRegex(std::string_view piece) {
    static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
    std::string re;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.substr(i).starts_with(kPart)) {
            re += "([0-9]{4,})";
            i += kPart.size();
        } else {
            // Unescaped, the dot of trace.csv would match any character.
            if (kSpecial.find(piece[i]) != std::string_view::npos) re += '\\';
            re += piece[i++];
        }
    }
    return re;
}

std::optional<FoundPart> highestPart(const std::string &pattern) {
    namespace fs = std::filesystem;
    const std::size_t slash = pattern.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
    const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (!hasPart(name)) return std::nullopt;
    // A file beside a part that it may become (a sigrok part's spool, left
    // by a killed run for --recover) holds its number as well.
    const std::regex re(partRegex(name) + R"((\..+)?)");
    std::optional<FoundPart> highest;
    std::error_code ec;
    // A directory that cannot be opened or read further ends the loop without an error; what was
    // found until then is the answer.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::smatch m;
        if (!std::regex_match(file, m, re)) continue;
        std::uint64_t number = 0;
        try {
            number = std::stoull(m[1].str());
        } catch (const std::out_of_range &) {
            continue;  // not a number this recorder wrote
        }
        // Strictly greater, so of a part and its spool with the same number the first one listed
        // gives the path.
        if (!highest || number > highest->number)
            highest = FoundPart{slash == std::string::npos ? file : dir + "/" + file, number};
    }
    return highest;
}

void PartNames::add(const std::string &name) {
    const std::lock_guard<std::mutex> g(lock_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

std::vector<std::string> PartNames::names() const {
    const std::lock_guard<std::mutex> g(lock_);
    // A copy, so the caller can go through it without the lock.
    return names_;
}

PartClock::PartClock(double seconds, Now now) : interval_(seconds), now_(std::move(now)) {
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw std::invalid_argument(
            "the interval of the parts must be a positive number of seconds");
}

void PartClock::write(const Batch &) {
    const auto now = now_();
    if (!start_) start_ = now;
    const double passed = (now - *start_) / interval_;
    // Worked out from the start, not added up, so it does not drift and can jump: 7300 s after the
    // first batch, an interval of 3600 s gives 2.
    if (passed >= 1) boundaries_ = static_cast<std::uint64_t>(passed);
}

PartedSink::PartedSink(const OutputKind &kind, std::string pattern, const OutputSettings &settings,
                       const PartClock &clock, const HostClock *hostClock, QuitSignal quit,
                       const RunSettings *run, std::uint64_t first)
    : kind_(kind),
      pattern_(std::move(pattern)),
      settings_(settings),
      clock_(clock),
      hostClock_(hostClock),
      quit_(quit),
      run_(run),
      first_(first),
      part_(first),
      done_(first - 1) {
    // Made here and not in the initialiser list because sink_ is declared before part_ and would
    // be built before the number is set.
    sink_ = make(part_);
}

void PartedSink::tell(PartNames &names) {
    told_ = &names;
    // The constructor made this part before there was anyone to tell.
    names.add(partName(pattern_, part_));
}

std::unique_ptr<Sink> PartedSink::make(std::uint64_t number) const {
    // Before the file is there: a reader never sees a part it was not told of.
    if (told_ != nullptr) told_->add(partName(pattern_, number));
    return kind_.make(
        OutputTarget{partName(pattern_, number), -1, settings_, hostClock_, quit_, run_, number});
}

void PartedSink::identified(const RunInfo &info) {
    info_ = info;
    sink_->identified(info);
}

void PartedSink::begin(const RunInfo &info) {
    info_ = info;
    begun_ = true;
    sink_->begin(info);
}

void PartedSink::write(const Batch &batch) {
    if (gapEnds_ && batch.size() > 0) {
        gapEnds_ = false;
        // Takes in boundaries that passed during the gap; otherwise the check below would cut
        // again after the first sample.
        boundaries_ = clock_.boundaries();
        nextPart();
        if (afterGap_) sink_->resumed(*afterGap_);
        afterGap_.reset();
    }
    std::size_t from = 0;
    if (clock_.boundaries() > boundaries_) {
        // The part ends where the first sample that comes ends.
        std::size_t i = 0;
        while (i < batch.size() && !batch.sampleEnd(i)) ++i;
        // No sample ends here, so boundaries_ stays behind and the next batch looks for the cut
        // again.
        if (i == batch.size()) {
            sink_->write(batch);
            holdsPair_ = holdsPair_ || batch.size() > 0;
            return;
        }
        sink_->write(slice(batch, 0, i + 1));
        // Several boundaries at once make one cut: from 2 to 5 is a single rollover.
        boundaries_ = clock_.boundaries();
        holdsPair_ = true;
        nextPart();
        from = i + 1;
    }
    if (from < batch.size()) {
        sink_->write(slice(batch, from, batch.size()));
        holdsPair_ = true;
    }
}

void PartedSink::nextPart() {
    std::unique_ptr<Sink> next;
    try {
        collect();
        next = make(part_ + 1);
    } catch (const OutputError &) {
        // sink_ is still the old part, as the swap comes later. Finishing it sets done_ to part_,
        // so a later finish() returns at once. An error thrown here replaces the first one.
        finishPart();
        throw;
    }
    // Has to come before the old sink's finish() starts in its thread, as this thread does not
    // touch that sink afterwards.
    sink_->handOver(*next);
    if (info_) next->identified(*info_);
    // begin() sets info_ together with begun_, so info_ holds a value here.
    if (begun_) next->begin(*info_);
    // Shared because finish is copied into std::async, which a unique_ptr capture would not allow.
    std::shared_ptr<Sink> old(std::move(sink_));
    sink_ = std::move(next);
    ++part_;
    holdsPair_ = false;
    const auto finish = [old]() mutable {
        old->finish();
        old.reset();
    };
    try {
        finishing_ = std::async(std::launch::async, finish);
    } catch (const std::system_error &) {
        // No thread to be had: the part is finished when it is waited for.
        finishing_ = std::async(std::launch::deferred, finish);
    }
}

// Waits for the part before the current one.
void PartedSink::collect() {
    if (!finishing_.valid()) return;
    // Set before get(), so that a part that failed counts as done too, with failed_ telling the
    // difference.
    done_ = part_ - 1;
    try {
        finishing_.get();
    } catch (const OutputError &) {
        failed_.push_back(done_);
        throw;
    }
}

void PartedSink::finishPart() {
    // Set first, so that a finish() that throws is not tried again.
    done_ = part_;
    try {
        sink_->finish();
    } catch (const OutputError &) {
        failed_.push_back(part_);
        throw;
    }
}

void PartedSink::lineLost() {
    // The part ends here even when it cannot take the gap (a full disk).
    if (holdsPair_) gapEnds_ = true;
    sink_->lineLost();
}

void PartedSink::resumed(const LineGap &gap) {
    // Without a pair before the gap the current part simply goes on, and takes the gap itself.
    if (gapEnds_) {
        afterGap_ = gap;
    } else {
        sink_->resumed(gap);
    }
}

void PartedSink::counts(const StreamCounts &c) {
    sink_->counts(c);
}

void PartedSink::end(DeviceState state, std::string_view reason) {
    sink_->end(state, reason);
}

void PartedSink::finish() {
    if (done_ == part_) return;
    try {
        collect();
    } catch (const OutputError &) {
        finishPart();
        throw;
    }
    finishPart();
}

std::vector<PartNote> PartedSink::parts() const {
    std::vector<PartNote> out;
    // With part_ 4 and done_ 2, parts 1 and 2 are marked good unless they failed, while 3, still
    // finishing, and 4, being written, are not.
    for (std::uint64_t n = first_; n <= part_; ++n)
        out.push_back(
            {partName(pattern_, n),
             n <= done_ && std::find(failed_.begin(), failed_.end(), n) == failed_.end()});
    return out;
}

}  // namespace record

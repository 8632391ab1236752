/*
 * Watches the batches and line events of a device and calls tell_ when its report should be told
 * anew.
 */
#include "progress.hpp"

#include "units.hpp"

namespace record {

namespace {

constexpr std::chrono::seconds kAgain{2};

}  // namespace

void ProgressSink::write(const Batch &batch) {
    if (batch.size() == 0) return;
    last_ = batch.time(batch.size() - 1);
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t boundaries = parts_ != nullptr ? parts_->boundaries() : 0;
    // A new boundary sets the later call afresh: boundaries at 0 s and 1 s tell at 0, 1 and, with
    // the first batch from then on, 3 s.
    if (boundaries != boundaries_) {
        boundaries_ = boundaries;
        again_ = now + kAgain;
        tell_(nullptr);
    } else if (again_ && now >= *again_) {
        again_.reset();
        tell_(nullptr);
    }
}

void ProgressSink::lineLost() {
    LineGap open;
    open.lastTime = last_;
    open.wentAt = formatUtc(std::chrono::system_clock::now());
    tell_(&open);
}

}  // namespace record

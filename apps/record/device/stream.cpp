/*
 * Takes samples from the library in batches and translates its status for the recorder. A batch is
 * a view of two buffers allocated once, so the next fetch overwrites it. After a take the status
 * is fresh, and its pendingPairs tells whether rest must be called to complete the last sample
 * begun.
 */
#include "stream.hpp"

#include <algorithm>
#include <cstring>

#include "quelta.h"

namespace record {

namespace {

// The one place where the library's link states become the recorder's.
DeviceState stateOf(const QueltaStatus &s) {
    // Checked first: a line that is gone outweighs whatever state the library still reports.
    if (s.lineGone != 0) return DeviceState::Unplugged;
    switch (s.state) {
        case StateIdle:
        case StateAwaitIdentity:
            return DeviceState::Connecting;
        case StateIdentified:
        case StateStarting:
            return DeviceState::Starting;
        case StateStreaming:
            return DeviceState::Streaming;
        default:
            return DeviceState::Stopped;
    }
}

bool readStatus(int handle, StreamStatus &out) {
    QueltaStatus s{};
    s.size = sizeof s;
    // On failure out stays as it was, so refresh keeps the last status it could read.
    if (GetDeviceStatus(handle, &s) != 0) return false;
    out.state = stateOf(s);
    out.lineGone = s.lineGone != 0;
    out.lineError = s.lineError;
    out.handedOut = s.handedOut;
    out.waiting = s.waiting;
    out.lost = s.lost;
    out.discarded = s.bytesDiscarded;
    out.pendingPairs = s.pendingPairs;
    out.stamp = {s.stampDeviceTime, s.stampMonotonicNs, s.stampRealtimeNs, s.stamps};
    return true;
}

}  // namespace

StreamStatus streamStatus(int handle) {
    StreamStatus s;
    if (!readStatus(handle, s)) s = StreamStatus{};
    return s;
}

SampleStream::SampleStream(int handle)
    : handle_(handle),
      buf_(2 * static_cast<std::size_t>(kBatchPairs)),
      ends_(static_cast<std::size_t>(kBatchPairs)) {}

void SampleStream::wait(int samples, std::chrono::milliseconds timeout) const {
    WaitCurrent(handle_, std::max(samples, 1), static_cast<int>(timeout.count()));
}

// maxPairs must not exceed kBatchPairs, the size of both buffers; take and rest cap it.
Batch SampleStream::fetch(int maxPairs) {
    const int got = GetCurrentBatch_Ex(handle_, buf_.data(), ends_.data(), maxPairs);
    // A negative result counts as no pairs; cast directly, it would become a huge size.
    const auto n = static_cast<std::size_t>(std::max(got, 0));
    full_ = got == maxPairs;
    return Batch{{buf_.data(), 2 * n}, {ends_.data(), n}};
}

Batch SampleStream::take(uint64_t maxSamples) {
    if (maxSamples == 0) return {};
    // Every sample begun gives at least one pair, so asking for no more pairs
    // than samples wanted never begins one too many.
    const Batch b = fetch(static_cast<int>(std::min<uint64_t>(kBatchPairs, maxSamples)));
    refresh();
    return b;
}

Batch SampleStream::rest() {
    if (!refresh() || status_.pendingPairs == 0) return {};
    // With 5000 pairs pending this asks for 4096, and the next call, after reading the count
    // again, for the 904 left.
    return fetch(static_cast<int>(std::min<uint32_t>(status_.pendingPairs, kBatchPairs)));
}

bool SampleStream::refresh() {
    return readStatus(handle_, status_);
}

std::string lineGoneReason(const StreamStatus &s) {
    return s.lineError != 0 ? std::string("the line failed (") + std::strerror(s.lineError) + ")"
                            : std::string("the instrument hung up / was unplugged");
}

// The reason stands before the count, as in "the line failed (Input/output error) after 1200
// samples".
std::string lineGoneMessage(const std::string &label, const StreamStatus &s, uint64_t samples) {
    std::string text = label + ": " + lineGoneReason(s);
    text += samples > 0 ? " after " + std::to_string(samples) + " samples"
                        : std::string(" before any sample arrived");
    text += "; check the cable, reconnect the instrument and record again";
    if (samples > 0) text += "; what was recorded up to then is kept";
    return text;
}

}  // namespace record

// The instrument's samples as the recorder takes them: it sleeps in the library
// until a batch waits and copies the (time, µA) pairs, with the marks of the
// pairs that are samples' own, into buffers that live as long as the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch.hpp"
#include "host_clock.hpp"
#include "state.hpp"

namespace record {

// What the library says of a device's stream.
struct StreamStatus {
    DeviceState state = DeviceState::Connecting;
    bool lineGone = false;  // the line hung up or failed: the device is gone
    int lineError = 0;      // errno of the failure, 0 for a hang-up
    uint64_t handedOut = 0;
    uint64_t waiting = 0;  // samples that can be taken now
    uint64_t lost = 0;
    uint64_t discarded = 0;     // damaged stream bytes dropped
    uint32_t pendingPairs = 0;  // pairs of the sample begun last still to come
    ClockStamp stamp;           // the host's clocks at the latest read that brought samples
};

// The status of an open handle; a default one when the library cannot give it.
StreamStatus streamStatus(int handle);

class SampleStream {
  public:
    // Pairs copied per library call: 64 KiB, a third of a second at the line rate.
    static constexpr int kBatchPairs = 4096;

    explicit SampleStream(int handle);

    // Sleeps until `samples` wait, the line is gone, the device stops, or the
    // timeout passes.
    void wait(int samples, std::chrono::milliseconds timeout) const;

    // The pairs of the next samples, at most maxSamples of them begun (a sample
    // never gives fewer pairs than one); empty when nothing waits. The batch
    // stays valid until the next call. The status is read afresh after it.
    Batch take(uint64_t maxSamples);

    // The next pairs still to come of the last sample a take began, so that a
    // recording ends where a sample ends; empty once that sample is complete.
    Batch rest();

    // The last take got all it asked for: more may wait, and its last sample
    // may be half taken.
    bool full() const { return full_; }
    const StreamStatus &status() const { return status_; }
    // Reads the status now; false when the handle is no longer valid.
    bool refresh();

  private:
    int handle_;
    Batch fetch(int maxPairs);

    std::vector<double> buf_;
    std::vector<unsigned char> ends_;
    bool full_ = false;
    StreamStatus status_{};
};

// "the line failed (reason)" or "the instrument hung up / was unplugged", for a
// status whose lineGone is set.
std::string lineGoneReason(const StreamStatus &s);

// "<label>: the line failed after N samples (reason); what to do", for a
// status whose lineGone is set.
std::string lineGoneMessage(const std::string &label, const StreamStatus &s, uint64_t samples);

}  // namespace record

// The instrument's samples as the recorder takes them: it sleeps in the library
// until a batch waits and copies the (time, µA) pairs, with the marks of the
// pairs that are samples' own, into buffers that live as long as the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quelta.h"
#include "record_sink.hpp"

namespace record {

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
    // Samples handed out to this program (lost ones not counted).
    uint64_t samples() const { return status_.handedOut; }
    const QueltaStatus &status() const { return status_; }
    // Reads the status now; false when the handle is no longer valid.
    bool refresh();

  private:
    int handle_;
    Batch fetch(int maxPairs);

    std::vector<double> buf_;
    std::vector<unsigned char> ends_;
    bool full_ = false;  // the last take filled what it asked for: a sample may be half taken
    QueltaStatus status_{};
};

// Reads the status of an open handle; lineGone and the counts are 0 when the
// library cannot give it.
QueltaStatus deviceStatus(int handle);

// "<label>: the line failed after N samples (reason); what to do", for a
// status whose lineGone is set.
std::string lineGoneMessage(const std::string &label, const QueltaStatus &s, uint64_t samples);

}  // namespace record

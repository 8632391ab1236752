// Where a recording takes its samples from: an instrument in the recorder, a
// made-up stream in the tests of the recording loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "batch.hpp"
#include "sink.hpp"
#include "stream.hpp"

namespace record {

class Source {
  public:
    virtual ~Source() = default;
    // What messages name.
    virtual const std::string &label() const = 0;
    // Sends the start command. Throws Failure.
    virtual void start() = 0;
    // The stream's status now.
    virtual StreamStatus status() = 0;
    // Sleeps until `samples` wait, the line is gone, the stream stops or the
    // timeout passes.
    virtual void wait(int samples, std::chrono::milliseconds timeout) = 0;
    // The pairs of at most maxSamples samples; empty when nothing waits. Valid
    // until the next call; lastStatus() is read afresh after it.
    virtual Batch take(uint64_t maxSamples) = 0;
    // The pairs still to come of the sample the last take began.
    virtual Batch rest() = 0;
    // The last take got all it asked for: more may wait.
    virtual bool full() const = 0;
    // The status read with the last take.
    virtual const StreamStatus &lastStatus() const = 0;
    // Stops the sampling, unless the line is gone, and closes the port.
    virtual void close() {}

    // --reconnect: whether a line that goes is waited for.
    virtual bool reconnects() const { return false; }
    // The line is gone and all it brought taken: waits for the same instrument
    // to come back, opens it again with the same settings and starts it. False
    // when a signal came first or the deadline passed.
    virtual bool reconnect(std::optional<std::chrono::steady_clock::time_point> /*deadline*/) {
        return false;
    }
    // The gap the last take's batch follows: set only for the first batch
    // after a reconnect.
    virtual const LineGap *gapBefore() const { return nullptr; }
    // Everything there is was taken: a stored recording read to its end.
    virtual bool ended() const { return false; }
};

}  // namespace record

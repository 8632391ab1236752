// One batch of a device's stream: the (time, µA) pairs the library handed out
// in one call, with a mark on each pair that is a sample's own.
#pragma once

#include <cstddef>
#include <span>

namespace record {

struct Batch {
    std::span<const double> pairs;  // (time, µA) interleaved; pairs.size() == 2 * ends.size()
    std::span<const unsigned char> ends;  // per pair: 1 a sample's own pair, 0 interpolated
    std::size_t size() const { return ends.size(); }
    double time(std::size_t i) const { return pairs[2 * i]; }
    double current(std::size_t i) const { return pairs[2 * i + 1]; }
    bool sampleEnd(std::size_t i) const { return ends[i] != 0; }
};

}  // namespace record

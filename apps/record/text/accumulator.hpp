// Count, sum and extremes of a run of values, taken as they pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace record {

template <typename T = double>
struct Accumulator {
    uint64_t count = 0;
    double sum = 0;
    T min = std::numeric_limits<T>::infinity();
    T max = -std::numeric_limits<T>::infinity();

    void add(T v) {
        ++count;
        sum += v;
        min = std::min(min, v);
        max = std::max(max, v);
    }
    void add(const Accumulator &o) {
        count += o.count;
        sum += o.sum;
        min = std::min(min, o.min);
        max = std::max(max, o.max);
    }
    bool empty() const { return count == 0; }
    double mean() const { return count ? sum / static_cast<double>(count) : 0; }
};

}  // namespace record

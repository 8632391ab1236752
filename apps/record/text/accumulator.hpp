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

    // The sum takes v as it is; the extremes as T.
    void add(double v) {
        ++count;
        sum += v;
        const auto t = static_cast<T>(v);
        min = std::min(min, t);
        max = std::max(max, t);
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

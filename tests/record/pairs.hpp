// A batch made up by a test: (time, µA) pairs added one at a time, each marked
// as a sample's own or not, as the library hands them out.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "batch.hpp"

namespace record_test {

class Pairs {
  public:
    Pairs() = default;
    // One pair a device time unit from t0 on, each a sample's own.
    Pairs(double t0, const std::vector<double> &uA) {
        for (std::size_t i = 0; i < uA.size(); ++i) add(t0 + static_cast<double>(i), uA[i]);
    }

    void add(double time, double uA, bool sampleEnd = true) {
        pairs_.push_back(time);
        pairs_.push_back(uA);
        ends_.push_back(sampleEnd ? 1 : 0);
    }
    void clear() {
        pairs_.clear();
        ends_.clear();
    }
    std::size_t size() const { return ends_.size(); }

    record::Batch batch() const { return {pairs_, ends_}; }
    // The pairs from `from` up to, not including, `to`.
    record::Batch slice(std::size_t from, std::size_t to) const {
        return {std::span(pairs_).subspan(2 * from, 2 * (to - from)),
                std::span(ends_).subspan(from, to - from)};
    }

  private:
    std::vector<double> pairs_;
    std::vector<unsigned char> ends_;
};

}  // namespace record_test

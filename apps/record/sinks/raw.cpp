#include "raw.hpp"

#include <cstddef>
#include <span>
#include <utility>

namespace record {

RawCsvSink::RawCsvSink(const std::string &path, int fd, TimeColumn time, std::string option)
    : csv_(path, fd, std::move(option), time) {}

void RawCsvSink::write(const Batch &batch) {
    // Samples' own pairs are mostly apart, with interpolated ones between:
    // hand each run of marked pairs to the writer as it stands in the batch.
    const std::size_t n = batch.size();
    std::size_t i = 0;
    while (i < n) {
        while (i < n && !batch.sampleEnd(i)) ++i;
        const std::size_t from = i;
        while (i < n && batch.sampleEnd(i)) ++i;
        if (i > from) csv_.write(batch.pairs.subspan(2 * from, 2 * (i - from)));
    }
}

void RawCsvSink::finish() {
    csv_.finish();
}

}  // namespace record

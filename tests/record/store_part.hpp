// A finished store part of instrument 1 made in the test's process: a sample
// of 1 µA every 10 device time units in [from, to).
#pragma once

#include <string>
#include <vector>

#include "writer.hpp"

namespace record_test {

inline void writePart(const std::string &path, double from, double to) {
    auto file = record::store::StoreFile::open(path, "test", std::nullopt);
    file->attach();
    record::store::InstrumentInfo info;
    info.id = 1;
    info.tick = 1e-5;
    info.label = "instrument 1";
    file->begin(info);
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    for (double t = from; t < to; t += 10) {
        pairs.insert(pairs.end(), {t, 1.0});
        ends.push_back(1);
    }
    file->pairs(1, pairs, ends);
    file->finish(1, "stopped", "duration");
}

}  // namespace record_test

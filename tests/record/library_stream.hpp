// Pairs as the library hands them out, made up for the store's tests: a sample
// at each time given, the units since the one before interpolated from it by a
// running sum of the step, each sample's own pair marked.
#pragma once

#include <vector>

namespace record_test {

struct Stream {
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    double lastTime = 0, lastValue = 0;
    bool started = false;

    // alone: the sample's pair without the interpolated ones before it, as
    // after a restart.
    void sample(double t, double v, bool alone = false) {
        if (!started || alone) {
            pairs.insert(pairs.end(), {t, v});
            ends.push_back(1);
        } else {
            const auto n = static_cast<int>(t - lastTime);
            const double step = (v - lastValue) / n;
            double running = lastValue;
            for (int j = 0; j < n; ++j) {
                running += step;
                pairs.insert(pairs.end(), {lastTime + j + 1, j + 1 == n ? v : running});
                ends.push_back(j + 1 == n ? 1 : 0);
            }
        }
        started = true;
        lastTime = t;
        lastValue = v;
    }
};

}  // namespace record_test

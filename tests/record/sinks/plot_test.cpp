// The SVG chart's envelope: the columns the pairs are gathered into.
#include "plot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

// Every pair lands in one bucket, and merging keeps each column's extremes and
// mean, however many pairs arrive.
TEST(RecorderPlot, EnvelopeKeepsExtremesAndMeanAcrossMerges) {
    record::Envelope env;
    constexpr uint64_t kPairs = 1'000'003;  // forces several merges
    double sum = 0;
    for (uint64_t t = 0; t < kPairs; ++t) {
        const double v = t == 777'777 ? -5.0 : t == 3 ? 1e6 : static_cast<double>(t % 10);
        sum += v;
        env.add(static_cast<double>(100 + t), v);
    }
    EXPECT_EQ(env.pairs(), kPairs);
    const auto cols = env.columns(1000);
    ASSERT_LE(cols.size(), 1000u);
    ASSERT_GE(cols.size(), 500u);
    uint64_t n = 0;
    double total = 0;
    double lo = 1e300;
    double hi = -1e300;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(cols[i].start, cols[i - 1].end);
        }
        n += cols[i].count;
        total += cols[i].mean * static_cast<double>(cols[i].count);
        lo = std::min(lo, cols[i].min);
        hi = std::max(hi, cols[i].max);
        if (cols[i].start <= 100 + 777'777 && 100 + 777'777 < cols[i].end) {
            EXPECT_EQ(cols[i].min, -5.0);
        }
    }
    EXPECT_EQ(cols.front().start, 100);
    EXPECT_EQ(cols.back().end, 100 + kPairs);
    EXPECT_EQ(n, kPairs);
    EXPECT_NEAR(total, sum, 1e-6 * sum);
    EXPECT_EQ(lo, -5.0);
    EXPECT_EQ(hi, 1e6);
}

}  // namespace

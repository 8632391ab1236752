// A day of device time written through the store's own writer faster than
// real time, then the figures and columns of windows read back from it: how
// long a minute and the whole file take, and what the file weighs.
//   store_day FILE.qrec [HOURS] [UNITS_PER_SAMPLE]   defaults 24 and 9 (the line rate)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "reader.hpp"
#include "writer.hpp"

using namespace record::store;
using Clock = std::chrono::steady_clock;

namespace {

// Gives seconds as a double; the query timings below multiply by 1e3 to print milliseconds.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_day FILE.qrec [HOURS] [UNITS_PER_SAMPLE]\n");
        return 2;
    }
    const std::string path = argv[1];
    const double hours = argc > 2 ? std::atof(argv[2]) : 24;
    const int every = argc > 3 ? std::atoi(argv[3]) : 9;
    // Times in the store count units of 10 us, so an hour is 360,000,000 units and the default 24
    // hours are 8.64e9.
    const double units = hours * 3600 / 1e-5;

    const auto written = Clock::now();
    {
        // The inner block ends this handle's life before the reader opens the same path.
        auto file = StoreFile::open(path, "store_day", std::nullopt);
        file->begin(InstrumentInfo{});
        std::mt19937_64 random(1);
        std::normal_distribution<double> noise(0, 40);
        std::vector<double> pairs;
        std::vector<unsigned char> ends;
        double t = 0, last = 3.2;
        uint64_t samples = 0;
        // A first pair at time 0, marked as a sample's end, gives the first ramp a value to start
        // from. It is not counted in samples.
        pairs.insert(pairs.end(), {0.0, last});
        ends.push_back(1);
        while (t < units) {
            // 12 mA bursts a tenth of the time, 3.2 uA asleep, as the simulator's profile.
            const bool burst = (samples / 500) % 20 == 0;
            // Worked out in nA, rounded to a whole nA, then divided into uA: 3200 plus a noise of
            // 37.4 becomes 3.237.
            const double v = std::round((burst ? 12e6 : 3200) + noise(random)) / 1000.0;
            const double step = (v - last) / every;
            double running = last;
            // Each sample becomes a straight ramp of pairs, one per unit. With every = 9, last =
            // 3.2 and v = 12.2, the step is 1 and the pairs run 4.2, 5.2 and so on at t + 1, t +
            // 2. The ninth takes v itself, not the running sum, so rounding errors don't reach the
            // sample's value, and it alone gets the end mark 1.
            for (int j = 0; j < every; ++j) {
                running += step;
                pairs.push_back(t + j + 1);
                pairs.push_back(j + 1 == every ? v : running);
                ends.push_back(j + 1 == every ? 1 : 0);
            }
            t += every;
            last = v;
            if (++samples % 4096 == 0) {
                file->pairs(1, pairs, ends);
                pairs.clear();
                ends.clear();
                // 2^20 is a multiple of 4096, so this test is met once in 256 batches.
                if (samples % (1 << 20) == 0) file->drain();
            }
        }
        // Hands over the samples left since the last full batch of 4096.
        file->pairs(1, pairs, ends);
        file->finish(1, "stopped", "duration");
        std::printf(
            "wrote %.0f h of device time, %llu samples, in %.1f s: %.3f bytes a sample\n", hours,
            static_cast<unsigned long long>(samples), since(written),
            static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(samples));
    }

    StoreReader reader(path);
    const auto span = *reader.span(1);
    const double middle = (span.first + span.second) / 2;
    const double minute = 60 / 1e-5;
    struct Query {
        const char *what;
        double from, to;
    };
    // The extra unit puts the last pair inside the window even if its end is exclusive.
    for (const Query &q : {Query{"a minute from the middle", middle, middle + minute},
                           Query{"the whole file", span.first, span.second + 1}}) {
        auto start = Clock::now();
        const Reduction r = windowFigures({&reader}, 1, q.from, q.to);
        const double figures = since(start);
        start = Clock::now();
        const std::vector<Reduction> c = windowColumns({&reader}, 1, q.from, q.to, 1000);
        const double cols = since(start);
        std::printf("%s: figures %.1f ms (mean %.6g uA of %llu pairs), 1000 columns %.1f ms\n",
                    q.what, figures * 1e3, r.sum / static_cast<double>(r.count),
                    static_cast<unsigned long long>(r.count), cols * 1e3);
        (void)c;
    }
    return 0;
}

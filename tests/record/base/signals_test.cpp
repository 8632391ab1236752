// The line a second Ctrl-C leaves: every output that was not finished, also
// beyond the names the handler's table holds.
#include "signals.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(QuitNow, NamesWhatIsNotFinishedAndCountsWhatDoesNotFit) {
    const auto quitWith = [](int outputs, int finished) {
        std::vector<std::unique_ptr<record::Unfinished>> open;
        for (int i = 0; i < outputs; ++i)
            open.push_back(std::make_unique<record::Unfinished>(
                std::string("t").append(std::to_string(i)).append(".csv")));
        for (int i = 0; i < finished; ++i) open[static_cast<std::size_t>(i)].reset();
        record::quitNow();
    };
    EXPECT_EXIT(quitWith(3, 1), testing::ExitedWithCode(130),
                "^quelta-record: quit at once; not finished: t1.csv, t2.csv\n$");
    // The table names 64: t0 leaves 63 of them named, the six after counted.
    EXPECT_EXIT(quitWith(70, 1), testing::ExitedWithCode(130),
                "^quelta-record: quit at once; not finished: t1.csv, .*t63.csv and 6 more\n$");
    EXPECT_EXIT(quitWith(0, 0), testing::ExitedWithCode(130), "^$");
}

}  // namespace

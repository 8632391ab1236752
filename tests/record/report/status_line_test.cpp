// The status line as drawn, with standard error sent to a file: what it says of
// an instrument whose line went under --reconnect, and once it is back.
#include "status_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "scratch_dir.hpp"

namespace {

using record_test::ScratchDir;

// What draw() writes on standard error.
std::string drawn(const std::function<void()> &draw, const ScratchDir &dir) {
    const std::string file = dir.file("stderr");
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    std::FILE *f = std::fopen(file.c_str(), "w");
    dup2(fileno(f), STDERR_FILENO);
    draw();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(f);
    return record_test::slurp(file);
}

TEST(RecordStatusLine, SaysWhileItWaitsForTheInstrumentAndCountsItsReturns) {
    ScratchDir dir;
    record::StatusBoard board(true, std::nullopt, std::nullopt);
    const auto refresh = [&] { return drawn([&] { board.refresh(); }, dir); };
    record::StatusSink &sink = board.add();
    const double pairs[] = {0, 2.5, 1, 2.5};
    const unsigned char ends[] = {1, 1};
    sink.write({pairs, ends});
    sink.counts({2, 0, 0});
    EXPECT_EQ(refresh().find("waiting"), std::string::npos);
    sink.lineLost();
    const std::string waiting = refresh();
    EXPECT_NE(waiting.find("2 samples  waiting for the instrument to come back"), std::string::npos)
        << waiting;
    sink.resumed({});
    const std::string back = refresh();
    EXPECT_EQ(back.find("waiting"), std::string::npos) << back;
    EXPECT_NE(back.find("now 2.500 µA"), std::string::npos) << back;
    EXPECT_NE(back.find("reconnected 1x"), std::string::npos) << back;
    drawn([&] { board.clear(); }, dir);
}

}  // namespace

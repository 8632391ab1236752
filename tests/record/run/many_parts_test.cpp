// A long recording in many parts (a month of hourly ones is 720) read under
// the descriptor limit a shell or a service usually has: --from and the page
// over the store open the parts one after the other, not all at once (each
// open part holds its database, its log and its shared memory).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "store_part.hpp"
#include "store_source.hpp"
#include "stored.hpp"

namespace {

using record_test::ScratchDir;
using record_test::writePart;

constexpr int kParts = 120;
constexpr double kUnits = 20000;  // of each part: 2000 samples

// Holds the process to few more descriptors than it has open now, for the
// test's length.
class FewDescriptors {
  public:
    explicit FewDescriptors(rlim_t more) {
        getrlimit(RLIMIT_NOFILE, &was_);
        rlim_t open = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++open;
        rlimit few = was_;
        few.rlim_cur = open + more;
        ok_ = few.rlim_cur < was_.rlim_cur && setrlimit(RLIMIT_NOFILE, &few) == 0;
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &was_); }
    bool ok() const { return ok_; }

  private:
    rlimit was_{};
    bool ok_ = false;
};

double member(const std::string &json, const std::string &name) {
    const std::size_t at = json.find("\"" + name + "\":");
    EXPECT_NE(at, std::string::npos) << name << " in " << json;
    return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

TEST(ManyParts, AreReadUnderAFewDozenDescriptors) {
    ScratchDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < kParts; ++i) {
        files.push_back(dir.file("run-" + std::to_string(1000 + i) + ".qrec"));
        writePart(files.back(), 1000 + i * kUnits, 1000 + (i + 1) * kUnits);
    }
    const FewDescriptors limit(40);
    ASSERT_TRUE(limit.ok());

    record::StoreSource source(files, 1, std::nullopt, std::nullopt);
    source.start();
    std::size_t pairs = 0;
    for (record::Batch b = source.take(1 << 20); b.size() > 0; b = source.take(1 << 20))
        pairs += b.size();
    EXPECT_EQ(pairs, static_cast<std::size_t>(kParts * kUnits / 10));

    // The page: the whole recording, then requests that each read every part.
    record::StoredRecording stored(files);
    const std::string held = stored.describe();
    EXPECT_NEAR(member(held, "duration_s"), (kParts * kUnits - 9) * 1e-5, 1e-9) << held;
    const auto whole = [](const char *name) -> std::optional<std::string_view> {
        if (std::string_view(name) == "columns") return "500";
        return std::nullopt;
    };
    for (int i = 0; i < 3; ++i) {
        const record::Server::Reply figures = stored.figures(whole);
        ASSERT_EQ(figures.status, 200u) << figures.body;
        EXPECT_EQ(member(figures.body, "samples"), kParts * kUnits / 10) << figures.body;
        const record::Server::Reply columns = stored.columns(whole);
        ASSERT_EQ(columns.status, 200u) << columns.body.substr(0, 200);
        EXPECT_EQ(columns.body.find("null"), std::string::npos) << "a column with no pair";
    }
}

}  // namespace

// A stored recording as --serve shows it, in the test's process: /columns and
// /figures on random windows against the pairs themselves, for spans drawn
// from the pairs and from the summaries, and the parameters it refuses or
// clamps.
#include "stored.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database.hpp"
#include "library_stream.hpp"
#include "reader.hpp"
#include "scratch_dir.hpp"
#include "writer.hpp"

namespace {

using record::Server;
using record::StoredRecording;
using record_test::ScratchDir;
using record_test::Stream;
using namespace record::store;

constexpr double kTick = 1e-5;

// Instrument 1: `units` device time units from 1000 with a gap of 50000 units
// in the middle; instrument 2: a short one.
struct Recording {
    Stream one, two;
    std::string path;
};

void write(StoreFile &file, int id, const Stream &s, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, to - at);
        file.pairs(id, std::span<const double>(s.pairs).subspan(2 * at, 2 * n),
                   std::span<const unsigned char>(s.ends).subspan(at, n));
    }
}

Recording makeRecording(const std::string &path, double units) {
    Recording r;
    r.path = path;
    std::mt19937_64 random(5);
    std::uniform_int_distribution<int> gap(1, 40);
    std::normal_distribution<double> step(0, 400);
    double t = 1000, code = 3000;
    std::size_t half = 0;
    while (t < 1000 + units) {
        t += gap(random);
        if (half == 0 && t > 1000 + units / 2) {
            half = r.one.ends.size();
            t += 50000;
            r.one.started = false;
        }
        code = std::clamp(std::round(code + step(random)), -8e6, 8e6);
        r.one.sample(t, code / 1000.0);
    }
    for (double u = 7; u < 300000; u += 10) r.two.sample(u, std::sin(u / 1000) * 100);
    auto file = StoreFile::open(path, "test", std::nullopt);
    file->attach();  // each instrument writes it: the last one to finish closes it
    file->attach();
    for (int id : {1, 2}) {
        InstrumentInfo info;
        info.id = id;
        info.tick = kTick;
        info.label = "instrument " + std::to_string(id);
        file->begin(info);
    }
    write(*file, 1, r.one, 0, half);
    file->gap(1, {r.one.pairs[2 * half - 2], r.one.pairs[2 * half], "", "", 0.5});
    write(*file, 1, r.one, half, r.one.ends.size());
    write(*file, 2, r.two, 0, r.two.ends.size());
    file->finish(1, "stopped", "duration");
    file->finish(2, "stopped", "duration");
    return r;
}

Server::Parameters parameters(const std::map<std::string, std::string> &given) {
    return [given](const char *name) -> std::optional<std::string_view> {
        const auto it = given.find(name);
        if (it == given.end()) return std::nullopt;
        return std::string_view(it->second);
    };
}

std::string text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The number after "name": in a JSON text; NaN for null.
double member(const std::string &json, const std::string &name) {
    const std::size_t at = json.find("\"" + name + "\":");
    EXPECT_NE(at, std::string::npos) << name << " in " << json;
    if (at == std::string::npos) return NAN;
    const char *p = json.c_str() + at + name.size() + 3;
    return std::strncmp(p, "null", 4) == 0 ? NAN : std::strtod(p, nullptr);
}

// The rows of the array after "name": (each an array of numbers or nulls).
std::vector<std::vector<double>> rows(const std::string &json, const std::string &name) {
    std::vector<std::vector<double>> out;
    std::size_t at = json.find("\"" + name + "\":[");
    if (at == std::string::npos) return out;
    const char *p = json.c_str() + at + name.size() + 4;
    while (*p == '[') {
        std::vector<double> row;
        ++p;
        while (*p != ']') {
            if (std::strncmp(p, "null", 4) == 0) {
                row.push_back(NAN);
                p += 4;
            } else {
                char *end = nullptr;
                row.push_back(std::strtod(p, &end));
                p = end;
            }
            if (*p == ',') ++p;
        }
        out.push_back(std::move(row));
        ++p;
        if (*p == ',') ++p;
    }
    return out;
}

// The pairs in [from, to), one after the other (found by bisection: the
// pairs are in time order).
Reduction brute(const Stream &s, double from, double to) {
    const auto index = [&](double t) {
        std::size_t lo = 0, hi = s.ends.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (s.pairs[2 * mid] < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    Reduction r;
    for (std::size_t k = index(from); k < s.ends.size() && s.pairs[2 * k] < to; ++k) {
        r.add(s.pairs[2 * k + 1]);
        r.samples += s.ends[k];
    }
    return r;
}

void expectClose(double got, double want, const char *what) {
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

class StoredRecordingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        // Wider than the spans drawn from the pairs, so both ways are taken.
        recording_ = new Recording(makeRecording(dir_->file("run.qrec"), 12e6));
    }
    static void TearDownTestSuite() {
        delete recording_;
        delete dir_;
    }
    static ScratchDir *dir_;
    static Recording *recording_;
};
ScratchDir *StoredRecordingTest::dir_ = nullptr;
Recording *StoredRecordingTest::recording_ = nullptr;

// /figures of random windows, from the whole recording to a few units, are
// those of the pairs in [first + round(start / tick), first + round(end / tick)).
TEST_F(StoredRecordingTest, FiguresAreThoseOfThePairs) {
    StoredRecording stored({recording_->path});
    const Stream &s = recording_->one;
    const double first = s.pairs.front(), last = s.pairs[s.pairs.size() - 2];
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> where(0, (last - first + 1) * kTick);
    std::uniform_int_distribution<int> digits(-4, 1);
    for (int i = 0; i < 40; ++i) {
        double a = where(random);
        double b = i % 2 ? a + std::pow(10, digits(random)) : where(random);
        if (i == 0) a = 0, b = (last - first + 1) * kTick;
        if (b < a) std::swap(a, b);
        SCOPED_TRACE("start " + text(a) + " end " + text(b));
        const Server::Reply r = stored.figures(parameters({{"start", text(a)}, {"end", text(b)}}));
        ASSERT_EQ(r.status, 200u) << r.body;
        const double from = first + std::round(a / kTick), to = first + std::round(b / kTick);
        const Reduction want = brute(s, std::max(from, first), std::min(to, last + 1));
        ASSERT_EQ(member(r.body, "pairs"), static_cast<double>(want.count));
        EXPECT_EQ(member(r.body, "samples"), static_cast<double>(want.samples));
        if (want.count == 0) {
            EXPECT_TRUE(std::isnan(member(r.body, "mean_uA")));
            continue;
        }
        const double mean = want.sum / static_cast<double>(want.count);
        EXPECT_EQ(member(r.body, "min_uA"), want.min);
        EXPECT_EQ(member(r.body, "max_uA"), want.max);
        expectClose(member(r.body, "mean_uA"), mean, "mean");
        expectClose(member(r.body, "charge_C"), want.sum * kTick * 1e-6, "charge");
        const double var = want.sumSquares / static_cast<double>(want.count) - mean * mean;
        EXPECT_NEAR(member(r.body, "std_uA"), std::sqrt(std::max(0.0, var)),
                    1e-6 * std::max(1.0, std::sqrt(want.sumSquares / want.count)));
    }
}

// Columns of spans drawn from the pairs are exactly their windows' pairs (and
// give the pairs themselves where a column is narrower than a unit); columns of
// wider spans hold a figure wherever their window holds a pair, and nothing
// beyond the pairs of their window widened by one bucket of the level read.
TEST_F(StoredRecordingTest, ColumnsHoldTheirWindowsPairs) {
    StoredRecording stored({recording_->path});
    const Stream &s = recording_->one;
    const double first = s.pairs.front(), last = s.pairs[s.pairs.size() - 2];
    std::mt19937_64 random(9);
    const double whole = (last - first + 1) * kTick;
    std::uniform_real_distribution<double> where(0, whole);
    for (int i = 0; i < 24; ++i) {
        const double width = i == 0 ? whole : whole * std::pow(10, -(i % 8));
        const double a = i == 0 ? 0 : std::min(where(random), whole - width);
        const double b = a + width;
        const int n = i % 3 == 0 ? 4000 : 97;
        SCOPED_TRACE("start " + text(a) + " end " + text(b) + " columns " + std::to_string(n));
        const Server::Reply r = stored.columns(
            parameters({{"start", text(a)}, {"end", text(b)}, {"columns", std::to_string(n)}}));
        ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
        const auto columns = rows(r.body, "columns");
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(n));
        const double from = first + a / kTick, to = first + b / kTick;
        const bool fromPairs = to - from <= (1 << 22);
        double bucket = 4096;
        while (bucket * 16 <= (to - from) / n && bucket < std::ldexp(1.0, 36)) bucket *= 16;
        for (int c = 0; c < n; ++c) {
            const auto &col = columns[static_cast<std::size_t>(c)];
            ASSERT_EQ(col.size(), 5u);
            const double lo = from + (to - from) * c / n, hi = from + (to - from) * (c + 1) / n;
            EXPECT_NEAR(col[0], (lo - first) * kTick, 1e-9);
            const Reduction want = brute(s, lo, hi);
            if (fromPairs) {
                ASSERT_EQ(std::isnan(col[2]), want.count == 0) << "column " << c;
                if (want.count == 0) continue;
                EXPECT_EQ(col[2], want.min) << "column " << c;
                EXPECT_EQ(col[3], want.max) << "column " << c;
                expectClose(col[4], want.sum / want.count, "mean");
                continue;
            }
            if (want.count > 0) {
                ASSERT_FALSE(std::isnan(col[2])) << "column " << c;
            }
            if (std::isnan(col[2])) continue;
            const Reduction around = brute(s, std::floor(lo / bucket) * bucket - bucket,
                                           std::ceil(hi / bucket) * bucket + bucket);
            EXPECT_GE(col[2], around.min) << "column " << c;
            EXPECT_LE(col[3], around.max) << "column " << c;
            EXPECT_GE(col[4], around.min) << "column " << c;
            EXPECT_LE(col[4], around.max) << "column " << c;
        }
        if (i % 8 == 0) {
            EXPECT_FALSE(fromPairs);
        }
    }
    // Narrower than a unit a column: the pairs themselves.
    const double at = (s.pairs[2 * 500] - first) * kTick;
    const Server::Reply r = stored.columns(
        parameters({{"start", text(at)}, {"end", text(at + 50 * kTick)}, {"columns", "200"}}));
    const auto pairs = rows(r.body, "pairs");
    ASSERT_EQ(pairs.size(), 50u) << r.body.substr(0, 300);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        EXPECT_NEAR(pairs[k][0], (s.pairs[2 * (500 + k)] - first) * kTick, 1e-12);
        EXPECT_EQ(pairs[k][1], s.pairs[2 * (500 + k) + 1]);
    }
}

// Zooming never makes the chart jump: on either side of each change in how
// columns are made (from the pairs, then from each summary level), a column
// shows nothing beyond the pairs of its window widened by one column, so the
// band and the mean stay as fine as the columns themselves.
TEST_F(StoredRecordingTest, ColumnsStayAsFineAsAColumnAcrossLevels) {
    StoredRecording stored({recording_->path});
    const Stream &s = recording_->one;
    const double first = s.pairs.front();
    const struct {
        double units;  // the span
        int n;         // columns
    } views[] = {
        {0.9 * (1 << 22), 1000},
        {1.1 * (1 << 22), 1000},  // the pairs, then level 3
        {0.9 * 100 * 65536, 100},
        {1.1 * 100 * 65536, 100},  // level 3, then level 4
    };
    for (const auto &v : views) {
        // Across the gap's middle, where the currents wander most.
        const double from = first + 6e6 - v.units / 2, to = from + v.units;
        const double a = (from - first) * kTick, b = (to - first) * kTick;
        SCOPED_TRACE("span " + text(v.units) + " units, " + std::to_string(v.n) + " columns");
        const Server::Reply r = stored.columns(
            parameters({{"start", text(a)}, {"end", text(b)}, {"columns", std::to_string(v.n)}}));
        ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
        const auto columns = rows(r.body, "columns");
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(v.n));
        const double w = v.units / v.n;
        int drawn = 0;
        for (int c = 0; c < v.n; ++c) {
            const auto &col = columns[static_cast<std::size_t>(c)];
            const double lo = from + w * c, hi = lo + w;
            const Reduction within = brute(s, lo, hi);
            if (within.count > 0) {
                ASSERT_FALSE(std::isnan(col[2])) << "column " << c;
            }
            if (std::isnan(col[2])) continue;
            ++drawn;
            // A pair at most a unit outside: a column's edges fall between units.
            const Reduction around = brute(s, lo - w - 1, hi + w + 1);
            EXPECT_GE(col[2], around.min) << "column " << c;
            EXPECT_LE(col[3], around.max) << "column " << c;
            EXPECT_GE(col[4], around.min) << "column " << c;
            EXPECT_LE(col[4], around.max) << "column " << c;
        }
        EXPECT_GT(drawn, v.n * 9 / 10);
    }
}

// A store written before the chart level and the sample counts: the figures
// of its pairs as before, its samples not known, its columns from level 4.
TEST_F(StoredRecordingTest, AStoreWithoutSampleCountsSaysSo) {
    const std::string old = dir_->file("old.qrec");
    std::filesystem::copy_file(recording_->path, old);
    {
        Database db(old, true);
        db.exec("DELETE FROM summaries WHERE level = 3; ALTER TABLE summaries DROP COLUMN samples");
    }
    StoredRecording stored({old}), now({recording_->path});
    const auto query = parameters({{"start", "10.3"}, {"end", "70.9"}});
    const Server::Reply before = stored.figures(query), after = now.figures(query);
    ASSERT_EQ(before.status, 200u) << before.body;
    EXPECT_NE(before.body.find("\"samples\":null"), std::string::npos) << before.body;
    EXPECT_GT(member(after.body, "samples"), 0);
    for (const char *name : {"pairs", "min_uA", "max_uA", "mean_uA", "charge_C"})
        EXPECT_EQ(member(before.body, name), member(after.body, name)) << name;
    const Server::Reply columns =
        stored.columns(parameters({{"start", "10"}, {"end", "70"}, {"columns", "1000"}}));
    ASSERT_EQ(columns.status, 200u);
    EXPECT_EQ(rows(columns.body, "columns").size(), 1000u);
}

// What it holds: both instruments, their spans and the gap.
TEST_F(StoredRecordingTest, DescribesItsInstrumentsAndGaps) {
    StoredRecording stored({recording_->path});
    const std::string d = stored.describe();
    EXPECT_NE(d.find("\"closed\":true"), std::string::npos) << d;
    EXPECT_NE(d.find("\"label\":\"instrument 2\""), std::string::npos) << d;
    const auto gaps = rows(d, "gaps");
    ASSERT_EQ(gaps.size(), 1u) << d;
    EXPECT_NEAR(gaps[0][1] - gaps[0][0], 50000 * kTick, 40 * kTick);
    EXPECT_EQ(gaps[0][2], 0.5);
}

// Parameters out of range are clamped; reversed, unknown or not numbers are
// refused with 400, naming what is expected.
TEST_F(StoredRecordingTest, RefusesOrClampsBadParameters) {
    StoredRecording stored({recording_->path});
    const struct {
        std::map<std::string, std::string> query;
        unsigned status;
        std::string says;  // in the body
    } cases[] = {
        {{{"instrument", "3"}}, 400, "no such instrument; it holds 1 2"},
        {{{"instrument", "x"}}, 400, "no such instrument"},
        {{{"start", "soon"}}, 400, "take numbers"},
        {{{"end", "nan"}}, 400, "take numbers"},
        {{{"start", "inf"}}, 400, "take numbers"},
        {{{"start", "5"}, {"end", "2"}}, 400, "start is after end"},
        {{{"columns", "0"}}, 400, "columns: 1 at least"},
        {{{"columns", "-5"}}, 400, "columns: 1 at least"},
        {{{"start", "-1e300"}, {"end", "1e300"}}, 200, "\"start_s\":0,"},
        {{{"instrument", "2"}, {"start", "1e9"}}, 200, "\"pairs\":0"},
    };
    for (const auto &c : cases)
        for (bool columns : {false, true}) {
            if (!columns && c.query.contains("columns")) continue;
            std::string query;
            for (const auto &[k, v] : c.query) query += k + "=" + v + "&";
            SCOPED_TRACE(query + (columns ? " /columns" : " /figures"));
            const Server::Reply r =
                columns ? stored.columns(parameters(c.query)) : stored.figures(parameters(c.query));
            EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
            if (!columns || c.says.find("pairs") == std::string::npos) {
                EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body.substr(0, 300);
            }
        }
    // Columns beyond the most are clamped to it.
    const Server::Reply r = stored.columns(parameters({{"columns", "1e9"}}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(rows(r.body, "columns").size(),
              static_cast<std::size_t>(StoredRecording::kMaxColumns));
}

}  // namespace

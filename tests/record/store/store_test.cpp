// The store's codec, summaries, writer and reader in the test's process: every
// kind of group read back bit for bit, the figures of random windows from the
// summaries against the pairs themselves, copies cut short or overwritten at
// random, and a reader while the file is written.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "library_stream.hpp"
#include "reader.hpp"
#include "scratch_dir.hpp"
#include "summary.hpp"
#include "writer.hpp"

namespace fs = std::filesystem;
using namespace record::store;
using record_test::ScratchDir;
using record_test::Stream;
using namespace std::chrono_literals;

namespace {

Stream randomStream(std::mt19937_64 &random, std::size_t samples, double noise) {
    Stream s;
    std::uniform_int_distribution<int> gap(1, 40);
    std::normal_distribution<double> step(0, noise);
    double t = 1000, code = 3000;
    for (std::size_t i = 0; i < samples; ++i) {
        t += gap(random);
        code = std::max(-8e6, std::min(8e6, std::round(code + step(random))));
        s.sample(t, code / 1000.0, i % 50000 == 17);
    }
    return s;
}

void expectSameBits(const std::vector<double> &a, const std::vector<double> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint64_t>(a[i]), std::bit_cast<uint64_t>(b[i])) << "value " << i;
}

// Every group of s into one block (open: the last pairs are no sample's end).
EncodedBlock encode(BlockEncoder &e, const Stream &s, bool lastOpen = false) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.ends.size(); ++i)
        if (s.ends[i] != 0 || (lastOpen && i + 1 == s.ends.size())) {
            e.add(std::span<const double>(s.pairs).subspan(2 * from, 2 * (i + 1 - from)),
                  s.ends[i] == 0);
            from = i + 1;
        }
    return e.take();
}

std::vector<double> allPairs(StoreReader &r, int id) {
    std::vector<double> out;
    r.forEachBlock(id, -INFINITY, INFINITY, [&](const auto &pairs, const auto &) {
        out.insert(out.end(), pairs.begin(), pairs.end());
        return true;
    });
    return out;
}

void writeStore(const std::string &path, const Stream &s, std::size_t chunk = 4096) {
    auto file = StoreFile::open(path, "test", std::nullopt);
    InstrumentInfo info;
    file->begin(info);
    for (std::size_t at = 0; at < s.ends.size(); at += chunk) {
        const std::size_t n = std::min(chunk, s.ends.size() - at);
        file->pairs(1, std::span<const double>(s.pairs).subspan(2 * at, 2 * n),
                    std::span<const unsigned char>(s.ends).subspan(at, n));
    }
    file->finish(1, "stopped", "duration");
}

}  // namespace

// What the encoder cannot write as a time and a code (a current that is no
// whole nA, pairs that are not the library's interpolation, a sample without
// its end, a step beyond 32 bits, a first group with nothing before it, -0)
// goes as its pairs: every case reads back bit for bit, and the regular
// stream is written compactly.
TEST(StoreCodec, EveryKindOfGroupReadsBackBitForBit) {
    struct Case {
        const char *name;
        Stream stream;
        bool lastOpen = false;
    };
    std::vector<Case> cases;
    {
        Stream s;
        for (int i = 0; i < 100; ++i) s.sample(10 + 7 * i, (i % 13) * 0.125 + 2.5);
        cases.push_back({"regular", s});
    }
    {
        Stream s;
        s.sample(10, 1.0);
        s.sample(20, 1.0 / 3.0);  // no whole nA
        s.sample(25, -0.0);
        s.sample(26, 5.001);
        s.sample(1e12, 7.0, true);  // alone, after a step beyond 32 bits
        s.sample(1e12 + 3, 8e6);
        cases.push_back({"odd values", s});
    }
    {
        Stream s;
        s.sample(10, 1.0);
        s.sample(14, 2.0);
        s.pairs[3] += 1e-9;  // the pair after the first: not the interpolation
        s.sample(20, 3.0);
        cases.push_back({"not interpolated", s});
    }
    {
        Stream s;
        s.pairs = {5, 1.5, 6, 1.75, 7, 2.0, 8, 2.25};  // begins inside a sample
        s.ends = {0, 0, 1, 0};
        cases.push_back({"open ends", s, true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockEncoder e;
        const EncodedBlock b = encode(e, c.stream, c.lastOpen);
        std::vector<double> pairs;
        std::vector<unsigned char> ends;
        decodeBlock(b.head, b.data, pairs, ends);
        expectSameBits(pairs, c.stream.pairs);
        EXPECT_EQ(ends, c.stream.ends);
    }
    BlockEncoder e;
    const EncodedBlock regular = encode(e, cases[0].stream);
    EXPECT_LT(regular.data.size(), 300u) << "100 samples of 7 pairs each, compact";
}

// A block decodes on its own: the pair before it comes in its row. A row
// whose columns were changed does not decode into other pairs.
TEST(StoreCodec, BlocksDecodeAloneAndCheckTheirRow) {
    std::mt19937_64 random(7);
    const Stream s = randomStream(random, 3000, 20);
    BlockEncoder e;
    std::size_t from = 0, groups = 0;
    std::vector<EncodedBlock> blocks;
    for (std::size_t i = 0; i < s.ends.size(); ++i) {
        if (s.ends[i] == 0) continue;
        e.add(std::span<const double>(s.pairs).subspan(2 * from, 2 * (i + 1 - from)), false);
        from = i + 1;
        if (++groups % 1000 == 0) blocks.push_back(e.take());
    }
    ASSERT_EQ(blocks.size(), 3u);
    std::vector<double> all;
    for (const EncodedBlock &b : blocks) {
        std::vector<double> pairs;
        std::vector<unsigned char> ends;
        decodeBlock(b.head, b.data, pairs, ends);
        all.insert(all.end(), pairs.begin(), pairs.end());
    }
    expectSameBits(all, s.pairs);

    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    for (int change = 0; change < 4; ++change) {
        BlockHead head = blocks[1].head;
        if (change == 0) head.prev->current += 1;
        if (change == 1) head.baseCode += 1;
        if (change == 2) head.pairs -= 1;
        if (change == 3) head.prev.reset();
        EXPECT_THROW(decodeBlock(head, blocks[1].data, pairs, ends), DamagedBlock) << change;
    }
}

// The figures of random windows, 10 units to the whole stream, from the
// summaries and the blocks at the window's ends, equal the pairs' own: count,
// samples, min and max exactly, the sums to the rounding of adding in another
// order.
TEST(StoreSummaries, RandomWindowsAgreeWithThePairs) {
    ScratchDir dir;
    std::mt19937_64 random(11);
    const Stream s = randomStream(random, 200000, 400);
    const std::string path = dir.file("run.qrec");
    writeStore(path, s);
    StoreReader reader(path);
    const double first = s.pairs.front(), last = s.pairs[s.pairs.size() - 2];
    std::uniform_real_distribution<double> where(first - 100, last + 100);
    std::uniform_int_distribution<int> digits(1, 7);
    for (int i = 0; i < 60; ++i) {
        double a = std::floor(where(random));
        double b = i < 20 ? a + std::pow(10, digits(random)) : std::floor(where(random));
        if (i == 0) a = first, b = last + 1;
        if (b < a) std::swap(a, b);
        Reduction brute;
        for (std::size_t k = 0; k < s.ends.size(); ++k)
            if (s.pairs[2 * k] >= a && s.pairs[2 * k] < b) {
                brute.add(s.pairs[2 * k + 1]);
                brute.samples += s.ends[k];
            }
        const Reduction got = windowFigures({&reader}, 1, a, b);
        SCOPED_TRACE("window [" + std::to_string(a) + ", " + std::to_string(b) + ")");
        ASSERT_EQ(got.count, brute.count);
        EXPECT_EQ(got.samples, brute.samples);
        if (brute.count == 0) continue;
        EXPECT_EQ(got.min, brute.min);
        EXPECT_EQ(got.max, brute.max);
        EXPECT_NEAR(got.sum, brute.sum, 1e-9 * std::max(1.0, std::fabs(brute.sum)) * 100);
        EXPECT_NEAR(got.sumSquares, brute.sumSquares, 1e-12 * brute.sumSquares * 100 + 1e-9);
    }
}

// Columns of a chart, narrow (from one pass over the blocks) and wide (from
// the summaries), hold what the same windows hold.
TEST(StoreSummaries, ColumnsAreTheirWindowsFigures) {
    ScratchDir dir;
    std::mt19937_64 random(19);
    const Stream s = randomStream(random, 100000, 400);
    const std::string path = dir.file("run.qrec");
    writeStore(path, s);
    StoreReader reader(path);
    const double first = s.pairs.front(), last = s.pairs[s.pairs.size() - 2];
    for (const double width : {last - first + 1, 12345.0}) {
        const double from = first + 7, to = first + 7 + width;
        const int n = 97;
        const std::vector<Reduction> columns = windowColumns({&reader}, 1, from, to, n);
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(n));
        uint64_t total = 0;
        for (int i = 0; i < n; ++i) {
            const Reduction want = windowFigures({&reader}, 1, from + (to - from) * i / n,
                                                 from + (to - from) * (i + 1) / n);
            EXPECT_EQ(columns[static_cast<std::size_t>(i)].count, want.count) << "column " << i;
            EXPECT_EQ(columns[static_cast<std::size_t>(i)].min, want.min) << "column " << i;
            EXPECT_EQ(columns[static_cast<std::size_t>(i)].max, want.max) << "column " << i;
            total += want.count;
        }
        EXPECT_GT(total, 0u);
    }
}

// Copies of a store cut short or with bytes overwritten at random: opening
// and reading each gives every pair as written, or a StoreError naming the
// file; never other pairs.
TEST(StoreDamage, CutOrOverwrittenCopiesGiveTheirPairsOrAnError) {
    ScratchDir dir;
    std::mt19937_64 random(13);
    const Stream s = randomStream(random, 60000, 30);
    const std::string path = dir.file("run.qrec");
    writeStore(path, s);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 20000u);
    int errors = 0, whole = 0;
    for (int round = 0; round < 80; ++round) {
        std::string copy = bytes;
        if (round < 30) {
            copy.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random));
        } else {
            const int n = std::uniform_int_distribution<int>(1, 64)(random);
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, bytes.size() - 64)(random);
            for (int i = 0; i < n; ++i)
                copy[at + static_cast<std::size_t>(i)] = static_cast<char>(random());
        }
        const std::string damaged = dir.file("copy-" + std::to_string(round) + ".qrec");
        std::ofstream(damaged, std::ios::binary) << copy;
        try {
            StoreReader r(damaged);
            if (r.instruments().empty()) throw StoreError(damaged + ": no instrument");
            std::vector<double> pairs = allPairs(r, 1);
            expectSameBits(pairs, s.pairs);
            ++whole;
        } catch (const StoreError &e) {
            EXPECT_NE(std::string(e.what()).find(damaged), std::string::npos) << e.what();
            ++errors;
        }
    }
    EXPECT_GT(errors, 10);
    EXPECT_GT(whole, 0) << "bytes of pages no reader needs change nothing";
}

// A reader opens the file while it is written and sees a prefix of the pairs,
// whole samples, committed within the second.
TEST(StoreWriter, AReaderSeesEachCommitWhileItIsWritten) {
    ScratchDir dir;
    std::mt19937_64 random(17);
    const Stream s = randomStream(random, 20000, 30);
    const std::string path = dir.file("run.qrec");
    auto file = StoreFile::open(path, "test", std::nullopt);
    file->begin(InstrumentInfo{});
    const std::size_t half = s.ends.size() / 2;
    file->pairs(1, std::span<const double>(s.pairs).subspan(0, 2 * half),
                std::span<const unsigned char>(s.ends).subspan(0, half));
    std::vector<double> seen;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         seen.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        StoreReader r(path);
        EXPECT_FALSE(r.closedCleanly());
        seen = allPairs(r, 1);
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_LE(seen.size(), 2 * half);
    expectSameBits(seen, std::vector<double>(s.pairs.begin(), s.pairs.begin() + seen.size()));

    file->pairs(1, std::span<const double>(s.pairs).subspan(2 * half),
                std::span<const unsigned char>(s.ends).subspan(half));
    file->finish(1, "stopped", "duration");
    StoreReader done(path);
    EXPECT_TRUE(done.closedCleanly());
    expectSameBits(allPairs(done, 1), s.pairs);
}

// The sigrok session output, read back by the real sigrok-cli: its sample
// count, rate and channel name from --show, the values bit for bit from its
// WAV output (32-bit floats) and to its printed digits from its CSV output.
#include "sigrok.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "parts.hpp"
#include "registry.hpp"
#include "scratch_dir.hpp"
#include "sigrok_cli.hpp"

namespace {

namespace fs = std::filesystem;
using record::OutputError;
using record::RunInfo;
using record::SigrokSink;
using record_test::haveSigrokCli;
using record_test::Pairs;
using record_test::ScratchDir;

// Standard output of sigrok-cli with args; its standard error (libsigrok's
// warnings) is dropped. Fails the test on a non-zero exit.
std::string sigrokCli(const std::string &args) {
    // The line goes through a shell, so file names in args have to come from quoted().
    const std::string cmd = "sigrok-cli " + args + " 2>/dev/null";
    std::FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return {};
    }
    std::string out;
    char buf[1 << 16];
    // Appending by length keeps the zero bytes that WAV data is full of; appending buf as a C
    // string would cut the output at the first one.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // A shell that cannot find the command exits with 127, which lands here as well. The check
    // does not stop the test, so the caller still gets whatever was printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << ": status " << status;
    return out;
}

// For one argument of the shell line in sigrokCli(). The path must hold no single quote, as that
// would end the quoting early.
std::string quoted(const fs::path &p) {
    return "'" + p.string() + "'";
}

// What sigrok-cli makes of a session file.
struct Readback {
    std::uint64_t rate = 0;     // --show
    std::string channel;        // --show: the one analog channel
    std::uint64_t count = 0;    // --show (absent when there are no samples)
    std::uint32_t wavRate = 0;  // -O wav
    std::vector<float> values;  // -O wav
};

// Copies the four bytes as they lie, so the result is the little-endian value on a little-endian
// host. The memcpy allows any alignment; the caller sees to it that at + 4 is within s.
std::uint32_t le32(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Runs sigrok-cli twice on the file, first for the metadata and then for the samples. Fields whose
// line or chunk does not turn up keep their zero defaults, so a caller's comparison fails on them
// instead of reading something stale.
Readback readBack(const fs::path &file) {
    Readback r;
    std::stringstream show(sigrokCli("-i " + quoted(file) + " --show"));
    int analog = 0;
    for (std::string line; std::getline(show, line);) {
        // The offsets 12 and 21 are the lengths of the two prefixes, the space after the colon
        // included, so stoull starts at the digits.
        if (line.rfind("Samplerate: ", 0) == 0) r.rate = std::stoull(line.substr(12));
        if (line.rfind("Analog sample count: ", 0) == 0) r.count = std::stoull(line.substr(21));
        const auto tag = line.find(": analog");
        // For "- current_uA: analog" the tag is found at 12, and the 10 characters from 2 on are
        // the name.
        if (line.rfind("- ", 0) == 0 && tag != std::string::npos) {
            r.channel = line.substr(2, tag - 2);
            ++analog;
        }
    }
    EXPECT_EQ(analog, 1) << show.str();

    // RIFF header, then chunks; sigrok-cli streams, so the data chunk's size
    // may be given as 0xffffffff: it runs to the end.
    const std::string wav = sigrokCli("-i " + quoted(file) + " -O wav");
    if (wav.empty()) return r;  // no samples, no header either
    // Bytes 4 to 7, between the two marks, hold the RIFF size. It is not looked at, because a
    // streaming writer cannot know it beforehand.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << "no WAV from sigrok-cli: " << wav.size() << " bytes";
        return r;
    }
    // Steps from chunk to chunk by their sizes, so chunks other than the two wanted ones may stand
    // anywhere before the data.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const std::uint32_t size = le32(wav, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            // The first four bytes of the chunk are two 16-bit fields, the format tag in the low
            // half and the channel count in the high half: one float channel reads as 0x00010003.
            // The sample rate is the next four bytes.
            EXPECT_EQ(le32(wav, body) & 0xffff, 3u) << "IEEE float samples";
            EXPECT_EQ(le32(wav, body) >> 16, 1u) << "one channel";
            r.wavRate = le32(wav, body + 4);
        } else if (id == "data") {
            // Taking the smaller of the stated size and what is left covers the streamed
            // 0xffffffff too. The division drops a value cut off at the end, so the memcpy stays
            // within both buffers.
            const std::size_t n = std::min<std::size_t>(size, wav.size() - body) / 4;
            r.values.resize(n);
            std::memcpy(r.values.data(), wav.data() + body, n * 4);
            break;
        }
        // RIFF pads chunks to an even length without counting the pad byte in the size: after a
        // chunk of 5 bytes the next one starts 6 further on.
        at = body + size + (size & 1);
    }
    return r;
}

// Currents from nanoamperes to amperes, with digits in every bit of the float.
double waveform(std::uint64_t i) {
    // Depends on nothing but i, so the tests compute the expected value again instead of storing
    // it. The power runs from 1e-3 to 1e3 with i modulo 7, which makes the sine's amplitude 1 µA
    // to 1 A; waveform(0) is the cosine term alone, 0.001 µA.
    const double x = static_cast<double>(i);
    return 1e3 * std::sin(x * 2.39996322972865332e-3) * std::pow(10.0, std::fmod(x, 7.0) - 3) +
           1e-3 * std::cos(x);
}

// tick is the length of one time unit in seconds, and the sample rate follows from it: 1e-5 gives
// 100000 Hz. If the label's line ends got through to the metadata, its last line would pass for a
// rate of 1 Hz, which the rate checks on files read back would show.
RunInfo runInfo(double tick) {
    RunInfo info;
    // Goes into a comment of the metadata: a line end must not end it.
    info.label = "/dev/ttyACM0\n[device 2]\nsamplerate=1 Hz";
    info.port = "/dev/ttyACM0";
    info.firmware = "1.2";
    info.tick = tick;
    info.startedAt = "2026-12-23T18:00:00.000000Z";
    return info;
}

// batch is the number of pairs handed to one write(), chunkSamples the size at which the sink cuts
// its data. The two are independent, so chunk ends may fall inside a batch.
struct RoundTripCase {
    const char *name;
    std::uint64_t pairs;
    std::size_t batch;
    std::size_t chunkSamples;
    double tick;
    std::uint64_t rate;
    const char *rateText;  // as the CSV header says it
};

TEST(SigrokSink, ReadsBackThroughSigrokCli) {
    REQUIRE_SIGROK_CLI();
    const RoundTripCase cases[] = {
        {"partial last chunk", 250000, 4096, 65536, 1e-5, 100000, "100 kHz"},
        {"whole chunks", 131072, 1000, 65536, 1e-6, 1000000, "1 MHz"},
        {"one pair, default chunks", 1, 1, SigrokSink::Options{}.chunkSamples, 4e-4, 2500,
         "2.5 kHz"},
        {"no pairs", 0, 1, 1024, 2e-5, 50000, "50 kHz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path file = dir / "run.sr";
        SigrokSink::Options options;
        options.chunkSamples = c.chunkSamples;
        SigrokSink sink(file, options);
        sink.begin(runInfo(c.tick));
        const std::uint64_t t0 = 123456789;
        for (std::uint64_t i = 0; i < c.pairs;) {
            Pairs b;
            for (std::size_t k = 0; k < c.batch && i < c.pairs; ++k, ++i)
                b.add(t0 + i, waveform(i));
            sink.write(b.batch());
        }
        sink.finish();
        EXPECT_EQ(sink.samples(), c.pairs);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"run.sr"}) << "the spool is gone";

        const Readback r = readBack(file);
        EXPECT_EQ(r.rate, c.rate);
        if (c.pairs > 0) {
            EXPECT_EQ(r.wavRate, c.rate);
        }
        EXPECT_EQ(r.channel, "current_uA");
        EXPECT_EQ(r.count, c.pairs);
        ASSERT_EQ(r.values.size(), c.pairs);
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < c.pairs; ++i) {
            if (r.values[i] != static_cast<float>(waveform(i)) && wrong++ < 5)
                ADD_FAILURE() << "value " << i << ": " << r.values[i] << " for " << waveform(i);
        }
        EXPECT_EQ(wrong, 0u);

        // CSV: the header names the channel and the rate; the values come with
        // six significant digits.
        std::stringstream csv(sigrokCli("-i " + quoted(file) + " -O csv"));
        std::uint64_t rows = 0;
        bool named = false;
        bool rated = false;
        for (std::string line; std::getline(csv, line);) {
            if (line.rfind(';', 0) == 0) {
                named |= line.find("Channels (1/1): current_uA") != std::string::npos;
                rated |= line.find(std::string("Samplerate: ") + c.rateText) != std::string::npos;
                continue;
            }
            char *end = nullptr;
            const double got = std::strtod(line.c_str(), &end);
            if (end == line.c_str()) continue;  // the unit line
            const double want = static_cast<float>(waveform(rows));
            if (std::fabs(got - want) > 5.000001e-6 * std::fabs(want) && wrong++ < 5)
                ADD_FAILURE() << "CSV row " << rows << ": " << line << " for " << want;
            ++rows;
        }
        EXPECT_TRUE(named);
        EXPECT_TRUE(rated);
        EXPECT_EQ(rows, c.pairs);
        EXPECT_EQ(wrong, 0u);
    }
}

// One sequence of times with the samples expected from it. A gap is either held, its missing units
// filled with the last value, or joined, the next value following directly.
struct GapCase {
    const char *name;
    std::vector<std::vector<double>> batches;  // times; the value of a pair is its index + 1
    int nanAt;                                 // but this one's (from 1; 0: none) is NaN
    std::uint64_t maxHeld;
    std::size_t chunkSamples;
    std::vector<float> values;  // what the file holds
    SigrokSink::Gaps gaps;
};

TEST(SigrokSink, HoldsShortGapsAndJoinsTheRest) {
    REQUIRE_SIGROK_CLI();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Times 10, 11, 14, 15 lack the units 12 and 13: value 2 is repeated twice, which counts as
    // one gap held and two units. The bound is inclusive, so 11 to 14 is held with maxHeldUnits 2
    // and joined with 1. With chunks of 3, the run of seven 1s from times 1 to 7 fills two chunks
    // and starts a third.
    const GapCase cases[] = {
        {"consecutive across batches", {{10, 11}, {12}, {13}}, 0, 8, 64, {1, 2, 3, 4}, {}},
        {"a gap held", {{10, 11, 14, 15}}, 0, 8, 64, {1, 2, 2, 2, 3, 4}, {1, 2, 0}},
        {"a gap at the bound held", {{10, 11, 14}}, 0, 2, 64, {1, 2, 2, 2, 3}, {1, 2, 0}},
        {"a gap over the bound joined", {{10, 11, 14}}, 0, 1, 64, {1, 2, 3}, {0, 0, 1}},
        {"a gap between batches held", {{10}, {12, 13}}, 0, 8, 64, {1, 1, 2, 3}, {1, 1, 0}},
        {"a gap held across chunks", {{1, 8, 9}}, 0, 8, 3, {1, 1, 1, 1, 1, 1, 1, 2, 3}, {1, 6, 0}},
        {"a step back joined", {{10, 11, 5, 6}}, 0, 8, 64, {1, 2, 3, 4}, {0, 0, 1}},
        {"a repeated time joined", {{10, 10, 11}}, 0, 8, 64, {1, 2, 3}, {0, 0, 1}},
        {"holding none", {{10, 12}}, 0, 0, 64, {1, 2}, {0, 0, 1}},
        {"a NaN held",
         {{0, 1, 3}},
         2,
         8,
         64,
         {1, static_cast<float>(nan), static_cast<float>(nan), 3},
         {1, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path file = dir / "gaps.sr";
        SigrokSink::Options options;
        options.maxHeldUnits = c.maxHeld;
        options.chunkSamples = c.chunkSamples;
        SigrokSink sink(file, options);
        sink.begin(runInfo(1e-5));
        // Counts on across the batches, so the values tell which pair a sample came from. It is
        // raised before use and starts at 1, which is why a nanAt of 0 matches no pair.
        int index = 0;
        for (const auto &times : c.batches) {
            Pairs b;
            for (const double t : times) {
                ++index;
                b.add(t, index == c.nanAt ? nan : index);
            }
            sink.write(b.batch());
        }
        sink.finish();
        EXPECT_EQ(sink.gaps().held, c.gaps.held);
        EXPECT_EQ(sink.gaps().heldUnits, c.gaps.heldUnits);
        EXPECT_EQ(sink.gaps().joins, c.gaps.joins);
        EXPECT_EQ(sink.samples(), c.values.size());

        const Readback r = readBack(file);
        EXPECT_EQ(r.count, c.values.size());
        ASSERT_EQ(r.values.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // NaN is unequal to itself, so EXPECT_EQ would fail on a sample that was held
            // correctly.
            if (std::isnan(c.values[i]))
                EXPECT_TRUE(std::isnan(r.values[i])) << i;
            else
                EXPECT_EQ(r.values[i], c.values[i]) << i;
        }
    }
}

// Lowers the file size limit for a while: writes past it fail with EFBIG, as
// on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    // The signal is ignored before the limit drops, as the default action of SIGXFSZ ends the
    // process. Both settings belong to the whole process: until the destructor runs, other files
    // it writes are limited too.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        // The hard limit stays as it was, so the destructor can raise the soft one again without
        // privileges.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Undone in reverse order, so at no moment is the limit low with the signal's old action back
    // in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the saved settings a second time, possibly while another limit is in
    // force.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

enum class Stage { Construct, Write, Finish };

struct FailureCase {
    const char *name;
    std::string path;      // relative to the scratch directory unless absolute
    std::uint64_t pairs;   // written before finish()
    rlim_t fileSizeLimit;  // 0: none
    Stage fails;
    const char *reason;
};

TEST(SigrokSink, ReportsWhatCannotBeWritten) {
    // The 1 << 20 pairs fill many chunks, so the 64 KiB limit is met during write(). The 1000
    // pairs stay below one chunk of 65536, so write() passes, and their 4000 bytes of floats meet
    // the 1 KiB limit in finish().
    const FailureCase cases[] = {
        {"no such directory", "missing/run.sr", 0, 0, Stage::Construct,
         "No such file or directory"},
        {"a directory", "sub", 0, 0, Stage::Construct, "not a regular file"},
        {"a device", "/dev/null", 0, 0, Stage::Construct, "not a regular file"},
        {"the disk fills while recording", "run.sr", 1 << 20, 64 << 10, Stage::Write,
         "File too large"},
        {"the disk fills when the archive is written", "run.sr", 1000, 1 << 10, Stage::Finish,
         "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir / "sub");
        const fs::path file = c.path[0] == '/' ? fs::path(c.path) : dir / c.path;
        SigrokSink::Options options;
        options.chunkSamples = 65536;
        // Optional so that it can be absent for the first cases and be lifted by hand before the
        // recovery below.
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit != 0) limit.emplace(c.fileSizeLimit);

        Stage failed = Stage::Finish;
        std::string message;
        try {
            // The stage is set before the step it names, so after a throw it tells which step
            // failed.
            failed = Stage::Construct;
            SigrokSink sink(file, options);
            sink.begin(runInfo(1e-5));
            failed = Stage::Write;
            for (std::uint64_t i = 0; i < c.pairs;) {
                Pairs b;
                for (int k = 0; k < 1000 && i < c.pairs; ++k, ++i) b.add(i, waveform(i));
                sink.write(b.batch());
            }
            failed = Stage::Finish;
            try {
                sink.finish();
            } catch (const OutputError &e) {
                // Once failed, always failed: no half archive later.
                EXPECT_THROW(sink.finish(), OutputError);
                // Passes on the first finish()'s error, so the message checked below is that one
                // and not the second call's.
                throw;
            }
            ADD_FAILURE() << "no OutputError";
        } catch (const OutputError &e) {
            message = e.what();
        }
        // Unwinding has already destroyed the sink with the limit still in force, so its
        // destructor had to cope with the full disk too. From here on recover() needs the room.
        limit.reset();
        EXPECT_EQ(failed, c.fails) << message;
        EXPECT_NE(message.find("cannot write " + file.string() + ": "), std::string::npos)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        if (c.fails == Stage::Construct) {
            if (c.path[0] != '/') {
                EXPECT_EQ(dir.names(), std::vector<std::string>{"sub"}) << "nothing left behind";
            }
            // A failed constructor leaves no spool, so there is nothing to recover in these cases.
            continue;
        }
        // What reached the spool stays, for --recover once there is room.
        std::vector<std::string> names = dir.names();
        // Directory entries come in no particular order. The list compared next has no run.sr: a
        // failed run must not leave a partial archive under the final name.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"run.sr.spool", "sub"}));
        EXPECT_NE(message.find("quelta-record --recover " + file.string()), std::string::npos)
            << message;
        const std::uint64_t recovered = SigrokSink::recover(file);
        // Pairs whose write failed may be lost, so the count has an upper bound here and no exact
        // value.
        EXPECT_LE(recovered, c.pairs);
        if (c.fails == Stage::Write) {
            EXPECT_GT(recovered, 0u) << "the chunks before the failure";
        }
        if (haveSigrokCli()) {
            EXPECT_EQ(readBack(file).count, recovered);
        }
    }
}

// A sink dropped without finish(), as a killed run's is, keeps its values in
// the spool: a new run refuses to overwrite them, and recover() builds the
// archive from them. One without values leaves nothing.
TEST(SigrokSink, ASpoolLeftBehindIsRecovered) {
    ScratchDir dir;
    const fs::path file = dir / "run.sr";
    {
        // The block ends the sink's life without finish(), which stands in for the killed run; the
        // same goes for the block after it.
        SigrokSink sink(file);
        sink.begin(runInfo(1e-5));
    }
    EXPECT_TRUE(dir.names().empty());
    {
        SigrokSink::Options options;
        options.chunkSamples = 1024;  // four chunks spooled, the rest still in memory
        SigrokSink sink(file, options);
        sink.begin(runInfo(2e-5));
        Pairs b;
        // 5000 pairs are four chunks of 1024 and 904 more. That recover() finds all 5000 below
        // means the destructor has to spool the rest.
        for (int i = 0; i < 5000; ++i) b.add(i, waveform(static_cast<std::uint64_t>(i)));
        sink.write(b.batch());
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"run.sr.spool"});
    try {
        SigrokSink again(file);
        ADD_FAILURE() << "the spool was taken over";
    } catch (const OutputError &e) {
        EXPECT_NE(std::string(e.what()).find("quelta-record --recover " + file.string()),
                  std::string::npos)
            << e.what();
    }
    // Takes the spool's own name here, while the test above passes the archive's name; both have
    // to work.
    EXPECT_EQ(SigrokSink::recover(file.string() + ".spool"), 5000u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"run.sr"});
    if (haveSigrokCli()) {
        const Readback r = readBack(file);
        // 1 / 2e-5: the rate has to come from the spool, as recover() is given nothing but a path.
        EXPECT_EQ(r.rate, 50000u);
        ASSERT_EQ(r.values.size(), 5000u);
        for (std::size_t i = 0; i < r.values.size(); ++i)
            ASSERT_EQ(r.values[i], static_cast<float>(waveform(i))) << i;
    }

    // The archive exists at this point, but its spool went with the first recovery. Both this and
    // a spool with foreign content are reported as invalid_argument, not as OutputError.
    EXPECT_THROW(SigrokSink::recover(file), std::invalid_argument) << "nothing left to recover";
    { std::ofstream(dir / "other.sr.spool") << "not a spool"; }
    EXPECT_THROW(SigrokSink::recover(dir / "other.sr"), std::invalid_argument);
}

// While finish() builds the archive the sink counts itself a step under way
// in the QuitSignal it was handed; once that says a second signal came, libzip
// gives up, nothing half-made is left beside the spool, and the sink calls
// its quit().
std::atomic<int> gSteps{0};
std::atomic<bool> gAsked{false};

TEST(SigrokSink, HeedsTheSecondSignalItIsHanded) {
    ScratchDir dir;
    const fs::path file = dir / "run.sr";
    const record::QuitSignal quit{&gSteps, &gAsked,
                                  [] { std::_Exit(gSteps.load() == 1 ? 42 : 43); }};
    const auto record = [&] {
        SigrokSink sink(file, {}, quit);
        sink.begin(runInfo(1e-5));
        Pairs b;
        for (int i = 0; i < 5000; ++i) b.add(i, waveform(static_cast<std::uint64_t>(i)));
        sink.write(b.batch());
        sink.finish();
    };
    gAsked = true;
    EXPECT_EXIT(record(), testing::ExitedWithCode(42), "") << "quit() within the step";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"run.sr.spool"});
    fs::remove(dir / "run.sr.spool");
    gAsked = false;
    record();
    EXPECT_EQ(gSteps.load(), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"run.sr"});
}

TEST(SigrokSink, ReplacesTheTargetOfALink) {
    REQUIRE_SIGROK_CLI();
    ScratchDir dir;
    { std::ofstream(dir / "old.sr") << "not an archive"; }
    // The relative target is resolved from the link's own directory, so it means the old.sr beside
    // it.
    fs::create_symlink("old.sr", dir / "link.sr");
    SigrokSink sink(dir / "link.sr");
    Pairs b;
    b.add(0, 1.5);
    sink.write(b.batch());
    sink.finish();
    // Renaming a finished file over the link's name would leave a plain file here and old.sr
    // untouched.
    EXPECT_TRUE(fs::is_symlink(dir / "link.sr"));
    const Readback r = readBack(dir / "old.sr");
    EXPECT_EQ(r.values, std::vector<float>{1.5f});
}

TEST(SigrokSink, SampleRatesAndChannelNames) {
    // A tick is accepted when one second holds a whole number of them: 0.25 gives 4 Hz, but 3e-5
    // would be 33333.3 Hz and 2 would be half a hertz. sampleRate() throws invalid_argument for
    // the others, and begin() reports the same ticks as OutputError.
    const struct {
        double tick;
        std::uint64_t rate;  // 0: refused
    } rates[] = {
        {1e-5, 100000},
        {1e-6, 1000000},
        {1e-9, 1000000000},
        {2e-5, 50000},
        {1, 1},
        {0.25, 4},
        {3e-5, 0},
        {0, 0},
        {-1e-5, 0},
        {2, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto &r : rates) {
        SCOPED_TRACE(r.tick);
        if (r.rate != 0) {
            EXPECT_EQ(SigrokSink::sampleRate(r.tick), r.rate);
        } else {
            EXPECT_THROW(SigrokSink::sampleRate(r.tick), std::invalid_argument);
            ScratchDir dir;
            SigrokSink sink(dir / "run.sr");
            EXPECT_THROW(sink.begin(runInfo(r.tick)), OutputError);
        }
    }

    ScratchDir dir;
    // The temporary sinks can share one path because each is destroyed at once without values and
    // so leaves no spool for the next to refuse.
    for (const char *good : {"current_uA", "I_uA", "ACM0.I+", "x"}) {
        SigrokSink::Options o;
        o.channel = good;
        EXPECT_NO_THROW(SigrokSink(dir / "run.sr", o)) << good;
    }
    // Refused are the empty name, blanks and line ends, the characters = , [ ] and a name of 65
    // characters. These are strings rather than literals because the last one is built.
    for (const std::string &bad : std::vector<std::string>{"", "I uA", "I=uA", "I,uA", "[I]",
                                                           "I\nuA", std::string(65, 'I')}) {
        SigrokSink::Options o;
        o.channel = bad;
        EXPECT_THROW(SigrokSink(dir / "run.sr", o), std::invalid_argument) << bad;
    }
}

// --reconnect: the archive is finished when the line goes, and what comes
// after the gap goes to NAME-2.sr, NAME-3.sr, ... with nothing held over the
// gap; a gap before any pair of a part starts no new one.
TEST(SigrokSink, GoesOnInANewPartAfterEachGap) {
    // The number goes before the last extension: run.v1.sr keeps its .v1, and a name without a dot
    // gets it at the end. This needs no sigrok-cli, so it is checked before the test may be
    // skipped.
    EXPECT_EQ(SigrokSink::partName("dir/run.sr", 2), "dir/run-2.sr");
    EXPECT_EQ(SigrokSink::partName("run.v1.sr", 3), "run.v1-3.sr");
    EXPECT_EQ(SigrokSink::partName("run", 2), "run-2");
    REQUIRE_SIGROK_CLI();
    ScratchDir dir;
    const fs::path file = dir / "run.sr";
    SigrokSink sink(file);
    sink.begin(runInfo(1e-5));
    record::LineGap gap;
    gap.wentAt = "2026-12-26T05:00:00.000000Z";
    gap.backAt = "2026-12-26T05:00:02.000000Z";
    // The value equals the time, so the samples read back show which pairs a part got. Whole
    // numbers this small are exact as floats.
    const auto write = [&](double from, int n) {
        Pairs b;
        for (int i = 0; i < n; ++i) b.add(from + i, from + i);
        sink.write(b.batch());
    };
    write(0, 5);
    sink.lineLost();
    EXPECT_TRUE(fs::exists(file)) << "finished while the instrument is away";
    gap.lastTime = 4;
    gap.nextTime = 100;
    sink.resumed(gap);
    write(100, 3);
    sink.lineLost();
    sink.resumed(gap);
    sink.lineLost();  // gone again before a pair: the same part goes on
    sink.resumed(gap);
    write(300, 2);
    sink.finish();
    const std::vector<std::string> parts{file.string(), (dir / "run-2.sr").string(),
                                         (dir / "run-3.sr").string()};
    const std::vector<record::PartNote> notes = sink.parts();
    ASSERT_EQ(notes.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(notes[i].name, parts[i]);
        EXPECT_TRUE(notes[i].written) << parts[i];
        EXPECT_FALSE(fs::exists(parts[i] + ".spool")) << "each part's spool goes with its archive";
    }
    const std::vector<std::vector<float>> want{{0, 1, 2, 3, 4}, {100, 101, 102}, {300, 301}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i]);
        EXPECT_EQ(readBack(parts[i]).values, want[i]);
    }
    EXPECT_NE(sigrokCli("-i " + quoted(dir / "run-2.sr") + " --show").find("current_uA"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "run-4.sr"));
}

// With --split a gap ends the part of every output: no sigrok part spans
// one (nor goes on in a NAME-2 file of its own), the parts of one number hold
// the same pairs, a gap before the part's first pair or right after another
// makes no part, and a clock boundary that passed during the gap makes none
// either.
TEST(SigrokSink, WithPartsAGapEndsThePartOfEveryOutput) {
    REQUIRE_SIGROK_CLI();
    ScratchDir dir;
    // Stands in for the host's clock: the lambda reads it by reference, so time moves just when
    // the test changes it. It is declared before the clock and therefore outlives it.
    double now = 0;  // host seconds
    record::PartClock clock(10.0, [&now] {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(now)));
    });
    record::OutputSettings settings;
    record::PartedSink sr(*record::findOutput("sigrok"), (dir / "run-{part}.sr").string(), settings,
                          clock);
    record::PartedSink csv(*record::findOutput("csv"), (dir / "run-{part}.csv").string(), settings,
                           clock);
    // The clock is a sink as well and comes first, so it sees each batch and gap before the two
    // outputs do.
    std::vector<record::Sink *> sinks{&clock, &sr, &csv};
    for (record::Sink *s : sinks) s->begin(runInfo(1e-5));
    const auto write = [&](double from, int n) {
        Pairs b;
        for (int i = 0; i < n; ++i) b.add(from + i, from + i);
        for (record::Sink *s : sinks) s->write(b.batch());
    };
    // All sinks lose the line before time moves on, and all resume after it, so a boundary can
    // pass while they wait.
    const auto gap = [&](double seconds) {
        for (record::Sink *s : sinks) s->lineLost();
        now += seconds;
        record::LineGap g;
        g.wentAt = "2026-12-26T05:00:00.000000Z";
        g.backAt = "2026-12-26T05:00:02.000000Z";
        for (record::Sink *s : sinks) s->resumed(g);
    };
    gap(1);  // before the first pair
    write(0, 5);
    gap(15);  // a boundary passes
    gap(1);   // gone again before a pair
    write(1000, 3);
    // The first batch came at now = 1, and the gaps of 15 s and 1 s made it 17; now it is 21, 20 s
    // after that batch. The pair 1003 still goes to the old part and 1004 opens the next, although
    // both are in one batch.
    now += 4;  // the boundary at 20 s from the first batch: the part ends after 1003
    write(1003, 2);
    gap(1);
    write(2000, 2);
    for (record::Sink *s : sinks) s->finish();

    const std::vector<std::vector<float>> want{
        {0, 1, 2, 3, 4}, {1000, 1001, 1002, 1003}, {1004}, {2000, 2001}};
    const std::vector<record::PartNote> srParts = sr.parts(), csvParts = csv.parts();
    ASSERT_EQ(srParts.size(), want.size());
    ASSERT_EQ(csvParts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Part numbers are four digits wide, 0001 to 0004 here; the fixed zeros suit numbers below
        // 10.
        const std::string number = "000" + std::to_string(i + 1);
        SCOPED_TRACE(number);
        EXPECT_EQ(srParts[i].name, (dir / ("run-" + number + ".sr")).string());
        EXPECT_TRUE(srParts[i].written);
        EXPECT_TRUE(csvParts[i].written);
        EXPECT_EQ(readBack(srParts[i].name).values, want[i]);
        std::ifstream rows(csvParts[i].name);
        std::string line;
        std::vector<float> times;
        // The first getline skips the header. stof stops at the first character that is no part of
        // a number, so it yields the leading time, which equals the value in want.
        for (std::getline(rows, line); std::getline(rows, line);) times.push_back(std::stof(line));
        EXPECT_EQ(times, want[i]) << "the CSV part holds the sigrok part's pairs";
    }
    // The regular second part is run-0002.sr, which does not contain "-2.sr"; a file the sigrok
    // sink had split off by itself would.
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find("-2.sr"), std::string::npos) << entry.path();
}

}  // namespace

// Tests of the simulated instrument from the host side of the serial line,
// with plain POSIX calls and a packet decoder of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quelta_sim.hpp"

using namespace std::chrono_literals;
namespace qs = quelta_sim;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Device time counts modulo this value. It is below 2^29 = 536,870,912, so a time fits the 29 bits
// it has in a packet and returns to 0 before those bits run out.
constexpr uint32_t kWrap = 480'000'000;

// Builds a 64-byte command frame: the code, three arguments, filler, a marker at byte 62 and a
// checksum at byte 63. Tests that need a damaged frame take one from here and alter it.
std::array<uint8_t, 64> frame(uint8_t code, uint8_t a1 = 0, uint8_t a2 = 0, uint8_t a3 = 0) {
    std::array<uint8_t, 64> f{};
    f[0] = code;
    f[1] = a1;
    f[2] = a2;
    f[3] = a3;
    // The unspecified middle bytes carry junk the instrument must ignore.
    for (std::size_t i = 4; i < 62; ++i) f[i] = static_cast<uint8_t>(i * 7);
    f[62] = 0x45;
    // The marker has to be in place by now, because the sum covers bytes 0 to 62. It is added up
    // as an int, and the cast keeps it modulo 256.
    f[63] = static_cast<uint8_t>(std::accumulate(f.begin(), f.begin() + 63, 0));
    return f;
}

// The slave opened and configured the way the library does it; reads use
// poll with deadlines so a missing reply fails instead of hanging.
class Host {
  public:
    // A failed open leaves fd_ negative and skips the setup; tests check ok() before they go on.
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    explicit Host(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) return;
        // Raw mode matters because the replies are binary. In the default line mode a reply
        // starting with 0x03 would be taken as the interrupt character, and input would be held
        // back until a newline.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B921600);
        ::cfsetospeed(&tio, B921600);
        tio.c_cflag |= CLOCAL | CREAD | CS8;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Host() { close(); }
    // The object owns fd_, so a copy would close the same descriptor a second time.
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // May be called early and again by the destructor: fd_ becomes -1, which makes the second call
    // do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes all bytes, however the line splits them. A full line gives EAGAIN, and the loop then
    // waits up to 100 ms for room and tries again. Another error is recorded as a test failure,
    // not returned, so the caller carries on.
    void send(std::span<const uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write to slave failed: errno " << errno;
                return;
            }
        }
    }
    void command(uint8_t code, uint8_t a1 = 0, uint8_t a2 = 0, uint8_t a3 = 0) {
        send(frame(code, a1, a2, a3));
    }

    // Reads until n bytes arrived or the timeout passed.
    Bytes read(std::size_t n, std::chrono::milliseconds timeout) {
        Bytes out;
        const auto deadline = Clock::now() + timeout;
        std::array<uint8_t, 65536> buf{};
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is cut to whole milliseconds, so less than 1 ms counts as expired. The
            // result is then short, and callers notice by comparing its size with n.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            // Asks for no more than is still missing. Bytes beyond n stay in the line for the next
            // read or drain, which is how the tests show that nothing follows a reply.
            const ssize_t r = ::read(fd_, buf.data(), std::min(buf.size(), n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + r);
        }
        return out;
    }

    // Reads everything until the line has been quiet for `quiet`.
    Bytes drain(std::chrono::milliseconds quiet) {
        Bytes out;
        for (;;) {
            // The timeout covers the whole round, not the gap between bytes: a round lasts the
            // full `quiet` unless 1 MiB arrives first, and the first empty round ends the loop.
            // While packets keep coming this does not return, so a running stream has to be
            // stopped or limited first.
            Bytes got = read(1 << 20, quiet);
            if (got.empty()) return out;
            out.insert(out.end(), got.begin(), got.end());
        }
    }

  private:
    int fd_ = -1;
};

// A sample packet decoded from the wire by the host's rules.
struct Decoded {
    uint32_t time;
    int32_t word;
    // The top two bits of the time word, 0 to 3. They are not part of the time and are kept apart
    // so that tests can see which patterns were sent.
    uint8_t highBits;
    bool checksumOk;
};

// Takes a packet of 8 or 16 bytes: a little-endian time word first, a 24-bit magnitude just before
// the end, and a checksum of all earlier bytes in the last one. The size of the span alone selects
// the layout, so the caller must pass exactly one packet.
Decoded decode(std::span<const uint8_t> p) {
    // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would
    // run into the sign bit of an int.
    const uint32_t tw = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    const std::size_t at = p.size() == 16 ? 12 : 4;
    const auto m = static_cast<int32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16);
    const auto sum = std::accumulate(p.begin(), p.end() - 1, 0);
    // Bit 29 of the time word is the sign of the current. Magnitude bytes C4 09 80 give 0x8009C4,
    // which is 0x800000 | 2500 or 2.5 uA; with bit 29 set the whole word is negated and means -2.5
    // uA.
    return {tw & 0x1FFFFFFF, (tw >> 29) & 1 ? -m : m, static_cast<uint8_t>(tw >> 30),
            static_cast<uint8_t>(sum) == p.back()};
}

// A length that is not a multiple of the packet size is recorded as a failure, but the whole
// packets are still decoded and the rest is left out.
std::vector<Decoded> decodeAll(const Bytes &bytes, std::size_t size) {
    EXPECT_EQ(bytes.size() % size, 0u);
    std::vector<Decoded> out;
    for (std::size_t i = 0; i + size <= bytes.size(); i += size)
        out.push_back(decode(std::span(bytes).subspan(i, size)));
    return out;
}

// Sends Start and StartAck and consumes the start reply.
void startRun(Host &host, std::size_t replyLen = 6) {
    // The reply is taken off the line before StartAck goes out, so the next byte a test reads is
    // the first byte of a packet. A failed assertion leaves only this function: StartAck is then
    // not sent, and the calling test runs on.
    host.command(0x03, 1, 0);
    ASSERT_EQ(host.read(replyLen, 2s).size(), replyLen);
    host.command(0x04);
}

TEST(Decoder, WordsDecodeToMicroamps) {
    struct Case {
        int32_t word;
        double ua;
    };
    // Bit 23 (0x800000) selects the unit: with it the low 23 bits are thousandths of a microamp,
    // without it whole microamps. 8'388'607 is 0x7FFFFF, the largest value that leaves this bit
    // alone. A negative word is the negation of the whole word, unit bit included.
    const Case cases[] = {
        {0x800000 | 2500, 2.5},
        {12'000, 12'000.0},
        {-(0x800000 | 300), -0.3},
        {-7, -7.0},
        {0, 0.0},
        {8'388'607, 8'388'607.0},
        {0x800000 | 8'388'607, 8'388.607},
        {-(0x800000 | 8'388'607), -8'388.607},
    };
    for (const auto &c : cases) EXPECT_EQ(qs::wordToUA(c.word), c.ua) << "word " << c.word;
    EXPECT_EQ(qs::thousandthsWord(2500), 0x800000 | 2500);
    EXPECT_EQ(qs::thousandthsWord(-300), -(0x800000 | 300));
    EXPECT_EQ(qs::wholeWord(-12'000), -12'000);
}

TEST(Identify, ReplyCarriesFirmwareAndKind) {
    struct Case {
        std::array<uint8_t, 3> firmware;
        uint8_t kind;
        int len;
    };
    // The lengths test truncation: 11 bytes is the shortest reply that still holds the three
    // firmware digits at 8 to 10, while the kind at byte 58 needs a longer one. With 1 byte only
    // the echoed code is left to check.
    const Case cases[] = {
        {{1, 0, 3}, 3, 64}, {{2, 4, 9}, 0, 64}, {{7, 1, 5}, 3, 11}, {{1, 0, 3}, 3, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        qs::Instrument sim({.firmware = c.firmware, .kind = c.kind, .identifyReplyLen = c.len});
        Host host(sim.path());
        ASSERT_TRUE(host.ok());
        host.command(0x02);
        const Bytes reply = host.read(static_cast<std::size_t>(c.len), 2s);
        ASSERT_EQ(reply.size(), static_cast<std::size_t>(c.len));
        EXPECT_TRUE(host.drain(100ms).empty()) << "bytes beyond the reply";
        EXPECT_EQ(reply[0], 0x02);
        if (c.len > 10) {
            EXPECT_EQ(reply[8], c.firmware[0]);
            EXPECT_EQ(reply[9], c.firmware[1]);
            EXPECT_EQ(reply[10], c.firmware[2]);
        }
        if (c.len > 58) {
            EXPECT_EQ(reply[58], c.kind);
        }
    }
}

TEST(Identify, NoReplyWhenConfiguredSilent) {
    qs::Instrument sim({.answerIdentify = false});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    host.command(0x02);
    // Waiting until the frame has been received makes the silence below mean "no answer" and not
    // "not arrived yet".
    ASSERT_TRUE(sim.waitForFrames(1, 2s));
    EXPECT_TRUE(sim.frames()[0].valid);
    EXPECT_TRUE(host.drain(200ms).empty());
}

TEST(Start, ReplyEchoesTypeAndInitialWordWithoutStreaming) {
    struct Case {
        int len;
        std::optional<uint8_t> typeOverride;
        int32_t initialWord;
        uint8_t type;
    };
    // Shorter replies are the full six bytes cut off at the end: length 4 with type 2 and word
    // 0x123456 gives 03 02 56 34. For length 0 the read returns at once with nothing, and the
    // drain below shows that no reply came.
    const Case cases[] = {
        {6, std::nullopt, 0x800000 | 2500, 1},
        {6, 7, -(0x800000 | 300), 1},
        {4, std::nullopt, 0x123456, 2},
        {2, std::nullopt, 5, 9},
        {0, std::nullopt, 5, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        qs::Instrument sim({.startReplyLen = c.len,
                            .startReplyType = c.typeOverride,
                            .initialWord = c.initialWord});
        Host host(sim.path());
        ASSERT_TRUE(host.ok());
        host.command(0x03, c.type, 2);
        // The initial current is sent as a 32-bit two's complement number, unlike the packets,
        // which have a separate sign bit. -(0x800000 | 300) is 0xFF7FFED4 and goes out as D4 FE 7F
        // FF.
        const auto w = static_cast<uint32_t>(c.initialWord);
        Bytes expected{0x03,
                       c.typeOverride.value_or(c.type),
                       static_cast<uint8_t>(w),
                       static_cast<uint8_t>(w >> 8),
                       static_cast<uint8_t>(w >> 16),
                       static_cast<uint8_t>(w >> 24)};
        expected.resize(static_cast<std::size_t>(c.len));
        EXPECT_EQ(host.read(expected.size(), 2s), expected);
        // Nothing follows: no packets until StartAck.
        EXPECT_TRUE(host.drain(150ms).empty());
        EXPECT_FALSE(sim.streaming());
    }
}

TEST(Frames, RecordedInOrderWithValidityAndOnlyValidOnesAnswered) {
    qs::Instrument sim;
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    auto badSum = frame(0x02);
    // Flipping one bit of the checksum leaves the marker right, so this frame and the next each
    // fail exactly one of the two checks.
    badSum[63] ^= 1;
    auto badMarker = frame(0x02);
    badMarker[62] = 0x44;
    badMarker[63] -= 1;  // sum still right, marker wrong
    const std::vector<std::pair<std::array<uint8_t, 64>, bool>> sent = {
        {frame(0x06, 33, 1, 2), true}, {badSum, false},        {badMarker, false},
        {frame(0x09, 18), true},       {frame(0x0A, 1), true}, {frame(0x0B, 4, 0, 9), true},
    };
    for (const auto &[f, valid] : sent) host.send(f);
    ASSERT_TRUE(sim.waitForFrames(sent.size(), 2s));
    // Neither the settings commands nor the damaged Identify frames answer.
    EXPECT_TRUE(host.drain(200ms).empty());
    const auto got = sim.frames();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].bytes, sent[i].first) << i;
        EXPECT_EQ(got[i].valid, sent[i].second) << i;
        if (i > 0) {
            EXPECT_LE(got[i - 1].at, got[i].at);
        }
    }
    // The 4 is the first argument of the 0x0B frame sent last. No Start was sent, so the type is
    // taken from that setting too.
    EXPECT_EQ(sim.lastType(), 4);
}

TEST(Frames, BackToBackCommandsAreCutAtFrameBoundaries) {
    // The first write holds three whole frames and 10 bytes of a fourth, 202 bytes in all; the
    // other 54 follow 20 ms later. The instrument must cut the run into frames and keep the
    // incomplete one until its rest arrives.
    qs::Instrument sim({.readDelay = 30ms});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    Bytes burst;
    for (const auto &f : {frame(0x0B, 2, 0, 1), frame(0x02), frame(0x03, 2, 0)})
        std::ranges::copy(f, std::back_inserter(burst));
    const auto tail = frame(0x02);
    burst.insert(burst.end(), tail.begin(), tail.begin() + 10);
    host.send(burst);
    std::this_thread::sleep_for(20ms);
    host.send(std::span(tail).subspan(10));

    // The 0x0B frame has no answer, so the replies are Identify at offset 0, Start at 64 with its
    // type 2 at 65, and the second Identify at 70. That last one comes only if the split frame was
    // joined correctly.
    const Bytes reply = host.read(64 + 6 + 64, 3s);
    ASSERT_EQ(reply.size(), 64u + 6 + 64);
    EXPECT_EQ(reply[0], 0x02);
    EXPECT_EQ(reply[64], 0x03);
    EXPECT_EQ(reply[65], 2);
    EXPECT_EQ(reply[70], 0x02);
    ASSERT_TRUE(sim.waitForFrames(4, 2s));
    for (const auto &f : sim.frames()) EXPECT_TRUE(f.valid);
}

struct StreamCase {
    const char *name;
    uint8_t kind;
    // With 0 the packets go out unpaced and the device time grows by one unit per packet. Above 0
    // the times follow the rate at 100'000 units per second.
    double pps;
    uint32_t startTime;
    bool randomHighBits;
    std::size_t count;
    // What the test expects, not an option of the instrument: whether `count` packets from
    // startTime reach the end of the time range.
    bool crossesWrap;
};

// GoogleTest finds this overload by itself and prints the case name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class Stream : public testing::TestWithParam<StreamCase> {};

TEST_P(Stream, PacketsDecodeWithExpectedTimesAndMatchRecord) {
    const auto &c = GetParam();
    qs::Instrument sim({.kind = c.kind,
                        .packetsPerSecond = c.pps,
                        .startTime = c.startTime,
                        .maxPackets = c.count,
                        .randomHighBits = c.randomHighBits});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    const auto began = Clock::now();
    const std::size_t size = c.kind == 0 ? 16 : 8;
    const Bytes bytes = host.read(c.count * size, 5s);
    const auto took = Clock::now() - began;
    ASSERT_EQ(bytes.size(), c.count * size);
    EXPECT_TRUE(host.drain(100ms).empty());
    // Reaching maxPackets ends the run without a Stop command.
    EXPECT_FALSE(sim.streaming());

    const auto got = decodeAll(bytes, size);
    // A packet is recorded just after its write returns, so the host may read it first.
    ASSERT_TRUE(sim.waitForPackets(c.count, 2s));
    const auto record = sim.packets();
    ASSERT_EQ(record.size(), c.count);
    bool wrapped = false;
    unsigned highSeen = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(got[i].checksumOk);
        // Each time is computed from the packet index, so the rounding does not add up. At 11520
        // packets per second the offsets are 0, 8, 17 and so on, and packet 576 is at exactly 5000
        // units, where the Paced8Wrap case returns to time 0.
        const uint64_t offset = c.pps > 0 ? i * 100'000 / static_cast<uint64_t>(c.pps) : i;
        ASSERT_EQ(got[i].time, (c.startTime + offset) % kWrap);
        ASSERT_EQ(got[i].time, record[i].time29);
        ASSERT_EQ(got[i].word, record[i].word);
        ASSERT_FALSE(record[i].damaged);
        if (i > 0 && got[i].time < got[i - 1].time) wrapped = true;
        // Sets one bit per pattern, so four patterns give 0b1111 and packets with both high bits
        // clear give 0b0001. Over a thousand or more packets, random bits practically cannot miss
        // one of the four.
        highSeen |= 1u << got[i].highBits;
        if (size == 16) {
            // Bytes 4 to 11 of the long layout are filler. As they are not zero, a decoder that
            // reads the magnitude at offset 4, as in the short layout, gets wrong values instead
            // of passing by luck.
            const auto p = std::span(bytes).subspan(i * size, size);
            EXPECT_TRUE(
                std::none_of(p.begin() + 4, p.begin() + 12, [](uint8_t b) { return b == 0; }));
        }
    }
    EXPECT_EQ(wrapped, c.crossesWrap);
    EXPECT_EQ(highSeen, c.randomHighBits ? 0b1111u : 0b0001u)
        << "high-bit patterns seen, as a set of bits";
    if (size == 16) {
        // Offset 20 is byte 4 of the second 16-byte packet, the same position one packet later.
        EXPECT_NE(bytes[4], bytes[20]) << "ignored bytes vary between packets";
    }
    // A paced stream cannot arrive ahead of its schedule.
    if (c.pps > 0) {
        // The first packet is due at once, so n packets span n - 1 intervals: 1500 at 11520 per
        // second take at least about 130 ms. The 10 ms of slack allow for `began` being read only
        // after StartAck was sent.
        const auto due = std::chrono::duration<double>((c.count - 1) / c.pps);
        EXPECT_GE(took, due - 10ms);
    }
}

// The start times put the wrap inside the run: Fast8Wrap reaches time 0 at packet 1000 of 3000,
// Fast16Wrap at packet 500 of 1000. Paced16 starts at 0 and gets only to 10,399, so it shows a run
// without a wrap.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Stream,
    testing::Values(StreamCase{"Fast8Wrap", 3, 0, kWrap - 1000, false, 3000, true},
                    StreamCase{"Paced8Wrap", 3, 11520, kWrap - 5000, true, 1500, true},
                    StreamCase{"Fast16Wrap", 0, 0, kWrap - 500, true, 1000, true},
                    StreamCase{"Paced16", 0, 5760, 0, false, 600, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Stream, DefaultProfileShowsBothSignsAndFormsAndItsMean) {
    // Exactly one period of the profile is sent; a partial one would have a different mean from
    // the one compared below.
    qs::Instrument sim({.packetsPerSecond = 0, .maxPackets = qs::kDefaultProfilePeriod});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    const Bytes bytes = host.read(qs::kDefaultProfilePeriod * 8, 5s);
    const auto got = decodeAll(bytes, 8);
    ASSERT_EQ(got.size(), qs::kDefaultProfilePeriod);
    bool plain = false, thousandths = false, negative = false;
    double sum = 0;
    for (const auto &d : got) {
        ASSERT_TRUE(d.checksumOk);
        // The unit bit has to be read from the magnitude. In two's complement -7 is 0xFFFFFFF9,
        // which has bit 23 set although the word means whole microamps.
        const auto m = static_cast<uint32_t>(d.word < 0 ? -d.word : d.word);
        (m & 0x800000 ? thousandths : plain) = true;
        negative |= d.word < 0;
        sum += qs::wordToUA(d.word);
    }
    EXPECT_TRUE(plain);
    EXPECT_TRUE(thousandths);
    EXPECT_TRUE(negative);
    EXPECT_NEAR(sum / static_cast<double>(got.size()), qs::defaultProfileMeanUA(), 1e-9);
}

// A paced stream goes out in one write per interval, as a USB serial adapter
// delivers it; every packet carries the time its write returned.
TEST(Stream, PacedStreamIsWrittenInSmallWritesPerInterval) {
    qs::Instrument sim({.maxPackets = 2300, .writeInterval = 694us});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    ASSERT_EQ(host.read(2300 * 8, 5s).size(), 2300u * 8);
    ASSERT_TRUE(sim.waitForPackets(2300, 2s));
    const auto record = sim.packets();
    ASSERT_EQ(record.size(), 2300u);
    // Packets of one write share the same time, so only a change of time marks a new write. At the
    // default 11520 packets per second, 694 us are about 8 packets, and 2300 packets take some 290
    // writes.
    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t i = 1; i < record.size(); ++i) {
        ASSERT_GE(record[i].written, record[i - 1].written);
        if (record[i].written != record[i - 1].written)
            gaps.push_back(record[i].written - record[i - 1].written);
    }
    ASSERT_GT(gaps.size(), 100u);
    // The median is robust against the odd late wake-up on a loaded machine.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const auto median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 550us);
    EXPECT_LT(median, 900us) << "one write per 694 us, not one per millisecond";
    // The full run lasts about 200 ms (2299 / 11520 s). The lower limit rules out that the packets
    // were sent in a few large bursts.
    EXPECT_GE(record.back().written - record.front().written, 150ms);
}

// A clock error scales the device time against the host-paced packets, and
// the stamps name the last packet of each write that carries a multiple of
// stampEvery, with the wall clock of that write.
TEST(Stream, ClockErrorScalesDeviceTimeAndStampsNameChosenPackets) {
    // 1'152'000 packets at the default rate are 100 s, or 10,000,000 units; 80 ppm add 800 to that
    // and -50 ppm take 500 away.
    EXPECT_EQ(qs::packetTime({.clockPpm = 80}, 1'152'000), 10'000'800u);
    EXPECT_EQ(qs::packetTime({.clockPpm = -50}, 1'152'000), 9'999'500u);
    // The mutex and the vector are declared before the instrument so that they are destroyed after
    // it, as its callback uses both.
    std::mutex mu;
    std::vector<qs::Packet> stamped;
    qs::Instrument sim({.clockPpm = 80,
                        .maxPackets = 2000,
                        .stampEvery = 500,
                        .onStamp = [&](const qs::Packet &p) {
                            std::lock_guard lk(mu);
                            stamped.push_back(p);
                        }});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(host.read(2000 * 8, 5s).size(), 2000u * 8);
    ASSERT_TRUE(sim.waitForPackets(2000, 2s));
    const auto record = sim.packets();
    std::lock_guard lk(mu);
    ASSERT_EQ(stamped.size(), 4u);  // packets 0, 500, 1000 and 1500 are each in one write
    for (std::size_t k = 0; k < stamped.size(); ++k) {
        const qs::Packet &p = stamped[k];
        // The stamp names the last packet of the write, not the multiple itself, so its index may
        // lie beyond 500 * k but not before it.
        EXPECT_GE(p.index, 500 * k);
        ASSERT_LT(p.index, record.size());
        // A loaded host makes the writes longer, as the simulator catches up.
        EXPECT_EQ(p.written, record[500 * k].written) << "the write carrying the multiple";
        EXPECT_EQ(p.time29, record[p.index].time29);
        EXPECT_EQ(p.writtenUtc, record[p.index].writtenUtc);
        EXPECT_TRUE(p.index + 1 == record.size() || record[p.index + 1].written != p.written)
            << "the last packet of its write";
        EXPECT_GE(p.writtenUtc, before - 1s);
    }
}

TEST(Stream, StopEndsStreamAndNextRunRestartsTime) {
    // The profile returns the packet index as the word, so a word tells the place of its packet
    // within the run.
    qs::Instrument sim(
        {.startTime = 12'345, .profile = [](uint64_t i) { return static_cast<int32_t>(i); }});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    ASSERT_TRUE(sim.waitForPackets(200, 2s));
    host.command(0x05);
    // Start, StartAck and Stop make three frames. Once the third is recorded the stream must be
    // over, and the count of sent packets read below no longer changes.
    ASSERT_TRUE(sim.waitForFrames(3, 2s));
    EXPECT_FALSE(sim.streaming());
    const Bytes first = host.drain(200ms);
    const auto sent = sim.packetsSent();
    // Stop must not cut a packet: the line holds exactly eight bytes for each packet counted as
    // sent. Emptying it here also lets the next startRun read its reply from the first byte.
    EXPECT_EQ(first.size(), sent * 8);
    EXPECT_TRUE(host.drain(200ms).empty());

    startRun(host);
    ASSERT_TRUE(sim.waitForPackets(sent + 10, 2s));
    host.command(0x05);
    const auto second = decodeAll(host.drain(200ms), 8);
    ASSERT_GE(second.size(), 10u);
    EXPECT_EQ(second[0].time, 12'345u);
    EXPECT_EQ(second[0].word, 0);
    ASSERT_TRUE(sim.waitForPackets(sent + second.size(), 2s));
    const auto record = sim.packets();
    ASSERT_EQ(record.size(), sent + second.size());
    // The record and the packet count run on across runs, so index `sent` is the first packet of
    // the second run and the one before it the last of the first.
    EXPECT_EQ(record[sent].run, 1u);
    EXPECT_EQ(record[sent - 1].run, 0u);
}

TEST(Stream, CorruptNextPacketsDamagesExactlyThoseChecksums) {
    qs::Instrument sim({.maxPackets = 2000});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    // The host reads nothing until the damage has been ordered, but 300 packets are already out by
    // then, so the first damaged index cannot be lower than 300.
    ASSERT_TRUE(sim.waitForPackets(300, 2s));
    sim.corruptNextPackets(3);
    const auto got = decodeAll(host.read(2000 * 8, 5s), 8);
    ASSERT_EQ(got.size(), 2000u);
    ASSERT_TRUE(sim.waitForPackets(2000, 2s));
    const auto record = sim.packets();
    std::vector<std::size_t> bad;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!got[i].checksumOk) bad.push_back(i);
        EXPECT_EQ(record[i].damaged, !got[i].checksumOk) << i;
        // Time and word still match the record in the damaged packets: only the checksum byte is
        // wrong.
        EXPECT_EQ(got[i].time, record[i].time29) << i;
        EXPECT_EQ(got[i].word, record[i].word) << i;
    }
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_GE(bad[0], 300u);
    EXPECT_EQ(bad[2], bad[0] + 2);
}

TEST(Stream, SendRawLandsBetweenWholePackets) {
    qs::Instrument sim({.maxPackets = 1500});
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    // As long as one short packet, so a raw block placed between packets keeps the 8-byte steps
    // below aligned.
    const Bytes raw(8, 0xEE);
    sim.sendRaw(raw);
    EXPECT_EQ(host.read(8, 2s), raw);

    startRun(host);
    ASSERT_TRUE(sim.waitForPackets(200, 2s));
    sim.sendRaw(raw);
    const Bytes bytes = host.read(1500 * 8 + 8, 5s);
    ASSERT_EQ(bytes.size(), 1500u * 8 + 8);
    ASSERT_TRUE(sim.waitForPackets(1500, 2s));
    const auto record = sim.packets();
    std::size_t next = 0, raws = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const auto unit = std::span(bytes).subspan(i, 8);
        // No intact packet can look like this: seven bytes of 0xEE add up to 1666, whose low byte
        // is 0x82, while the last byte here is 0xEE.
        if (std::equal(unit.begin(), unit.end(), raw.begin())) {
            ++raws;
            continue;
        }
        const auto d = decode(unit);
        ASSERT_TRUE(d.checksumOk) << i;
        ASSERT_LT(next, record.size());
        EXPECT_EQ(d.time, record[next].time29);
        EXPECT_EQ(d.word, record[next].word);
        ++next;
    }
    EXPECT_EQ(raws, 1u);
    EXPECT_EQ(next, 1500u);
}

// Damage placed by packet index: the bytes go in just before packet 700 and
// packets 900 to 902 carry a wrong checksum, whatever the host's timing.
TEST(Stream, RawBytesAndDamageGoWhereTheirIndexSays) {
    qs::Instrument sim({.maxPackets = 1000});
    const Bytes raw(5, 0xEE);
    // Both orders are given before the run starts, so the places depend on packet indexes alone.
    // The five bytes land at offset 700 * 8 = 5600 and shift all later packets, which is why they
    // are removed before decoding.
    sim.sendRawBefore(700, raw);
    sim.corruptPackets(900, 3);
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    startRun(host);
    const Bytes bytes = host.read(1000 * 8 + raw.size(), 5s);
    ASSERT_EQ(bytes.size(), 1000u * 8 + raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin() + 700 * 8));
    Bytes packets = bytes;
    packets.erase(packets.begin() + 700 * 8, packets.begin() + 700 * 8 + 5);
    const auto got = decodeAll(packets, 8);
    ASSERT_EQ(got.size(), 1000u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].checksumOk, i < 900 || i > 902) << i;
        EXPECT_EQ(got[i].time, qs::packetTime(qs::Options{}, i)) << i;
    }
}

TEST(Line, HostCanCloseAndReopenThePort) {
    qs::Instrument sim;
    for (int round = 0; round < 2; ++round) {
        Host host(sim.path());
        ASSERT_TRUE(host.ok());
        host.command(0x02);
        // The reply in the second round shows that the instrument survives the host closing its
        // end.
        EXPECT_EQ(host.read(64, 2s).size(), 64u) << round;
        host.close();
        // Leave the port closed long enough for the simulator to notice if it could.
        std::this_thread::sleep_for(50ms);
    }
}

TEST(Line, HangUpEndsTheHostsReads) {
    qs::Instrument sim;
    Host host(sim.path());
    ASSERT_TRUE(host.ok());
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        sim.hangUp();
    });
    pollfd p{host.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 2000);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the whole program.
    unplug.join();
    ASSERT_EQ(ready, 1) << "poll did not wake on hang-up";
    uint8_t b = 0;
    const ssize_t r = ::read(host.fd(), &b, 1);
    // The descriptor is non-blocking, so a line that is merely empty would give EAGAIN and fail
    // here. Only end of file or EIO counts as a hang-up.
    EXPECT_TRUE(r == 0 || (r < 0 && errno == EIO)) << r << " errno " << errno;
    // A second hang-up has to be harmless.
    sim.hangUp();
    EXPECT_FALSE(sim.streaming());
}

TEST(Line, DestructorIsPromptWhenTheHostNeverReads) {
    // The optionals let the instrument be created first, as its path is needed, and destroyed on
    // its own while the host still holds the line open.
    std::optional<Host> host;
    std::optional<qs::Instrument> sim;
    sim.emplace(qs::Options{.packetsPerSecond = 0, .recordPackets = false});
    host.emplace(sim->path());
    ASSERT_TRUE(host->ok());
    startRun(*host);
    // Wait until the pty is full and the writer is stuck.
    uint64_t before = 0;
    // With no pacing the count keeps rising while there is room; the same count 50 ms apart means
    // that the writer is blocked. The raw bytes then add work that cannot be finished before the
    // destructor runs.
    do {
        before = sim->packetsSent();
        std::this_thread::sleep_for(50ms);
    } while (sim->packetsSent() != before);
    sim->sendRaw(Bytes(64, 1));
    const auto began = Clock::now();
    sim.reset();
    EXPECT_LT(Clock::now() - began, 2s);
}

TEST(Options, OutOfRangeValuesAreRejected) {
    // Most of the values lie just outside the valid range: 0 and 65 next to the identify lengths 1
    // and 64, 7 above the longest start reply, and kWrap one past the last device time.
    const std::vector<std::pair<const char *, qs::Options>> cases = {
        {"identify 0", {.identifyReplyLen = 0}}, {"identify 65", {.identifyReplyLen = 65}},
        {"start 1", {.startReplyLen = 1}},       {"start 7", {.startReplyLen = 7}},
        {"rate", {.packetsPerSecond = -1}},      {"start time", {.startTime = kWrap}},
        {"profile", {.profile = nullptr}},       {"write interval", {.writeInterval = -1us}},
        {"clock error", {.clockPpm = 1e6}},
    };
    for (const auto &[name, o] : cases)
        EXPECT_THROW(qs::Instrument{o}, std::invalid_argument) << name;
}

// Runs quelta-sim with these arguments, stdout and stderr to pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    explicit Child(std::vector<std::string> args) {
        int o[2], e[2];
        // On failure pid stays -1, which the tests check before they use the child.
        if (::pipe(o) < 0 || ::pipe(e) < 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        posix_spawn_file_actions_addclose(&fa, o[0]);
        posix_spawn_file_actions_addclose(&fa, e[0]);
        args.insert(args.begin(), QUELTA_SIM_EXE);
        std::vector<char *> argv;
        // The pointers refer to the strings in `args`, so the program name has to be inserted
        // before this loop: inserting later could move the strings.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so a nonzero result means that there is no
        // child to wait for or kill.
        if (posix_spawn(&pid, QUELTA_SIM_EXE, &fa, nullptr, argv.data(), environ)) pid = -1;
        // The parent closes its copies of the write ends next. Otherwise the pipes would stay open
        // after the child has exited, and readFrom would see no end of file.
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
    }
    ~Child() {
        // Only a child not yet collected by wait() is killed, so a test that fails early leaves no
        // process behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
        ::close(err);
    }

    // Reads from fd until EOF, a newline (when line) or the timeout.
    static std::string readFrom(int fd, bool line, std::chrono::milliseconds t) {
        std::string s;
        const auto deadline = Clock::now() + t;
        char c = 0;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            // One byte at a time, so that nothing after the newline is taken from the pipe and
            // lost. On a timeout the part read so far is returned.
            if (::read(fd, &c, 1) != 1) break;
            if (line && c == '\n') break;
            s += c;
        }
        return s;
    }

    // Exit status, or -1 if the child did not exit within the timeout.
    int wait(std::chrono::milliseconds t) {
        const auto deadline = Clock::now() + t;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The process is gone and its number may be given to another one, so the
                // destructor must not signal it.
                pid = -1;
                // A child ended by a signal gives 128, which differs both from a normal exit with
                // 0 or 2 and from the -1 of a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

TEST(Executable, PrintsPathAnswersAndExitsCleanlyOnSigterm) {
    Child child({"--firmware", "217", "--kind", "0", "--rate", "5760"});
    ASSERT_GT(child.pid, 0);
    const std::string path = Child::readFrom(child.out, true, 5s);
    ASSERT_FALSE(path.empty());
    {
        Host host(path);
        ASSERT_TRUE(host.ok());
        host.command(0x02);
        const Bytes reply = host.read(64, 2s);
        ASSERT_EQ(reply.size(), 64u);
        // The three digits of "217" arrive as the separate bytes 2, 1 and 7, followed by the kind
        // at byte 58.
        EXPECT_EQ((Bytes{reply[8], reply[9], reply[10], reply[58]}), (Bytes{2, 1, 7, 0}));
    }
    ::kill(child.pid, SIGTERM);
    // The simulator has to handle SIGTERM itself: if the signal simply killed it, wait() would
    // give 128.
    EXPECT_EQ(child.wait(3s), 0);
}

// --stamp-every with --stamp-file: a line per chosen write, naming the packet
// (its index and device time, with the clock error applied) and the wall clock.
TEST(Executable, StampsGoToTheStampFile) {
    char dir[] = "/tmp/quelta-sim-stamps-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/stamps.txt";
    Child child({"--clock-ppm", "1000", "--stamp-every", "1000", "--stamp-file", file});
    ASSERT_GT(child.pid, 0);
    const std::string path = Child::readFrom(child.out, true, 5s);
    ASSERT_FALSE(path.empty());
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
        Host host(path);
        ASSERT_TRUE(host.ok());
        startRun(host);
        ASSERT_EQ(host.read(3500 * 8, 5s).size(), 3500u * 8);
    }
    ::kill(child.pid, SIGTERM);
    // The file is read only after the child has exited, when all its output has been written.
    EXPECT_EQ(child.wait(3s), 0);
    std::ifstream in(file);
    std::string word[3];
    uint64_t index = 0;
    uint64_t time = 0;
    double epoch = 0;
    std::vector<uint64_t> indexes;
    // Each line has the form "packet <index> time <units> epoch <seconds>". The loop ends at the
    // first line that does not fit, and the count of indexes below shows if that was too early.
    while (in >> word[0] >> index >> word[1] >> time >> word[2] >> epoch) {
        EXPECT_EQ(word[0] + word[1] + word[2], "packettimeepoch");
        EXPECT_EQ(time, qs::packetTime({.clockPpm = 1000}, index));
        EXPECT_GT(epoch, before - 1);
        EXPECT_LT(epoch, before + 10);
        indexes.push_back(index);
    }
    ASSERT_GE(indexes.size(), 4u);  // packets 0, 1000, 2000 and 3000 at least
    // A stamp for each multiple, in order (which packet of the write carrying it
    // is named, ClockErrorScalesDeviceTimeAndStampsNameChosenPackets shows; on a
    // loaded host the writes grow as the simulator catches up).
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_GE(indexes[k], 1000 * k);
        EXPECT_LT(indexes[k], 1000 * (k + 1));
    }
    std::filesystem::remove_all(dir);
}

TEST(Executable, BadOptionsGiveOneLineErrorAndExitCode2) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // "--bogus" gives the same message with and without a value, so an unknown name is reported
    // before a missing value. 300 does not fit a byte, and 480000000 is the first start time past
    // the range.
    const std::vector<Case> cases = {
        {{"--kind", "300"}, "--kind: expected a whole number in 0..255, got '300'"},
        {{"--firmware", "12"}, "--firmware: expected three digits"},
        {{"--rate", "-1"}, "--rate: expected a number >= 0"},
        {{"--start-time", "480000000"}, "--start-time: expected a whole number"},
        {{"--units-per-second", "0"}, "--units-per-second: expected"},
        {{"--clock-ppm", "x"}, "--clock-ppm: expected a number within +-100000, got 'x'"},
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--kind"}, "--kind: missing value"},
        {{"stray"}, "unknown argument 'stray'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child child(c.args);
        ASSERT_GT(child.pid, 0);
        // Reads on past newlines until the child closes stderr, so the newline count below covers
        // its whole output.
        const std::string err = Child::readFrom(child.err, false, 3s);
        EXPECT_EQ(child.wait(3s), 2);
        EXPECT_TRUE(err.starts_with("quelta-sim: " + c.says)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(Child::readFrom(child.out, false, 100ms).empty());
    }
}

}  // namespace

/*
 * Plays a serial instrument on a pty with two threads that share the state in Impl under one
 * mutex. The reader cuts the incoming bytes into 64-byte frames, and handleFrame turns valid ones
 * into queued replies or a change of the streaming state. The writer sleeps until a reply is
 * queued or a packet is due, builds the bytes under the lock and writes them with the lock
 * released. Packets are recorded and counted only after their bytes have gone out. Shutdown sets a
 * flag, wakes both threads and joins them before any descriptor is closed.
 */
#include "quelta_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace quelta_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kFrameMarker = 0x45;
// A word's magnitude has 24 bits: this top one selects the unit and the 23 below hold the value.
// 0x800000 | 2500 is 2500 thousandths, or 2.5 µA, while plain 2500 is 2500 µA.
constexpr uint32_t kThousandthsFlag = 0x800000;
constexpr uint32_t kValueMask = 0x7FFFFF;
constexpr uint32_t kMagnitudeMask = 0xFFFFFF;
// The time takes the low 29 bits of the packet's first word, which is enough because kTimeWrap,
// 480,000,000, is below 2^29 = 536,870,912. The sign of the current sits just above it, in bit 29.
constexpr uint32_t kTimeMask = 0x1FFFFFFF;
constexpr uint32_t kSignBit = 1u << 29;

// Byte 0 of a command frame. The identify and start replies carry the same value in their own
// first byte.
enum Command : uint8_t {
    kIdentify = 0x02,
    kStart = 0x03,
    kStartAck = 0x04,
    kStop = 0x05,
    kType = 0x0B,
};

// A Start ends the running stream; its reply follows after this quiet gap, so
// that the host reads the reply at the start of a read of its own.
constexpr auto kStartQuiet = std::chrono::milliseconds(5);
// Upper bound of one write batch, so a slow host never makes one huge buffer.
constexpr uint64_t kMaxBatch = 4096;

// Sole owner of a file descriptor, with -1 for none. Declaring the moves removes the copies, so no
// two objects close the same descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        // The source is emptied before reset runs, so moving an object onto itself neither closes
        // nor loses its descriptor.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void throwErrno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

uint32_t magnitudeOf(int32_t word) {
    // Widened first because the lowest int32_t value has no positive counterpart in 32 bits.
    const int64_t w = word;
    return static_cast<uint32_t>(w < 0 ? -w : w) & kMagnitudeMask;
}

// Small deterministic noise in [-span, span] for a packet index.
int32_t noise(uint64_t index, uint32_t salt, int32_t span) {
    // A pure function of index and salt, so a stream can be reproduced from its indexes alone. For
    // span 20 the remainder is taken by 41, giving 0..40, and the subtraction shifts that to
    // -20..20. 2 * span + 1 is computed in 32 bits, which limits span to below 2^30.
    uint64_t h = (index + 1) * 0x9E3779B97F4A7C15ull ^ salt;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<int32_t>(h % static_cast<uint64_t>(2 * span + 1)) - span;
}

// The word as it goes on the wire: 24-bit magnitude, negated for the sign bit.
int32_t canonicalWord(int32_t word) {
    // Cuts a profile's result to what three bytes can carry, so the recorded Packet equals what
    // was sent: 0x1000005 becomes 5.
    const auto m = static_cast<int32_t>(magnitudeOf(word));
    return word < 0 ? -m : m;
}

// Thousandths of a µA for a word, exact.
int64_t wordToNanoamps(int32_t word) {
    // Stays in integers so that sums over many packets are exact. The word 0x800000 | 2500 gives
    // 2500, and the word 12,000 gives 12,000,000.
    const uint32_t m = magnitudeOf(word);
    const int64_t v = (m & kThousandthsFlag) ? (m & kValueMask) : static_cast<int64_t>(m) * 1000;
    return word < 0 ? -v : v;
}

void appendLE32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Runs before the pty and the threads exist, so bad options leave nothing to undo. The code behind
// it relies on these limits, such as reply lengths that fit their buffers and a profile that can
// be called.
void validate(const Options &o) {
    auto fail = [](const char *what) { throw std::invalid_argument(what); };
    if (o.identifyReplyLen < 1 || o.identifyReplyLen > 64) fail("identifyReplyLen must be 1..64");
    if (o.startReplyLen != 0 && (o.startReplyLen < 2 || o.startReplyLen > 6))
        fail("startReplyLen must be 0 or 2..6");
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (!(o.packetsPerSecond >= 0) || !std::isfinite(o.packetsPerSecond))
        fail("packetsPerSecond must be >= 0");
    if (o.packetsPerSecond > 0 && o.timeUnitsPerSecond == 0) fail("timeUnitsPerSecond must be > 0");
    if (o.startTime >= kTimeWrap) fail("startTime must be below kTimeWrap");
    if (!o.profile) fail("profile must be set");
    if (o.readDelay.count() < 0) fail("readDelay must be >= 0");
    if (o.writeInterval.count() < 0) fail("writeInterval must be >= 0");
    if (!(std::abs(o.clockPpm) < 1e5)) fail("clockPpm must be within +-100000");
}

}  // namespace

// Shape, per period of 10,000 packets (p = index mod 10,000):
//   p < 500:                 burst, 12,000 µA plus whole-µA noise in [-20, 20]
//   p mod 1000 in [900, 910): -0.3 µA, thousandths form with the sign bit
//   otherwise:               sleep, 3.200 µA plus noise in [-0.040, 0.040] µA
// Exact mean over one period: 603.0552273 µA.
int32_t defaultProfile(uint64_t index) {
    // The noise is drawn from p and not from index, so every period is identical and the mean over
    // one period holds for the whole stream. Index 10,905 gives p = 905 and so -0.3 µA. A period
    // has 500 burst packets, 100 negative ones and 9,400 asleep.
    const uint64_t p = index % kDefaultProfilePeriod;
    if (p < 500) return wholeWord(12'000 + noise(p, 1, 20));
    if (p % 1000 >= 900 && p % 1000 < 910) return thousandthsWord(-300);
    return thousandthsWord(3'200 + noise(p, 2, 40));
}

Profile noisyProfile(double noiseNa) {
    return [noiseNa](uint64_t index) {
        // The noise is added in thousandths of a µA, the unit of noiseNa, whatever form the clean
        // word had.
        const int64_t clean = wordToNanoamps(defaultProfile(index));
        // Box-Muller from two uniforms that the index alone gives.
        const auto uniform = [index](uint32_t salt) {
            constexpr int32_t kSpan = 1 << 29;  // noise() doubles it in 32 bits
            // Maps the integer noise to a value strictly between 0 and 1: the added half keeps the
            // lowest result above zero, where the logarithm below would be infinite.
            return (static_cast<double>(noise(index, salt, kSpan)) + kSpan + 0.5) /
                   (2.0 * kSpan + 1.0);
        };
        // The two salts give separate draws for the same index; with a single salt the radius and
        // the angle would depend on each other.
        const double gauss = std::sqrt(-2.0 * std::log(uniform(101))) *
                             std::cos(2.0 * std::numbers::pi * uniform(202));
        const auto na =
            static_cast<int64_t>(std::llround(static_cast<double>(clean) + noiseNa * gauss));
        // Thousandths while they reach, whole µA beyond.
        if (na >= -static_cast<int64_t>(kValueMask) && na <= static_cast<int64_t>(kValueMask))
            return thousandthsWord(static_cast<int32_t>(na));
        // The division drops the fraction towards zero: 12,003,700 nA becomes 12,003 µA. The clamp
        // has to come first, since wholeWord masks to 23 bits and would wrap a larger value.
        return wholeWord(static_cast<int32_t>(std::clamp<int64_t>(
            na / 1000, -static_cast<int64_t>(kValueMask), static_cast<int64_t>(kValueMask))));
    };
}

double defaultProfileMeanUA() {
    // Summed as integers and divided once at the end, so there is no rounding that builds up over
    // the 10,000 packets.
    int64_t sum = 0;
    for (uint64_t i = 0; i < kDefaultProfilePeriod; ++i) sum += wordToNanoamps(defaultProfile(i));
    return static_cast<double>(sum) / (1000.0 * static_cast<double>(kDefaultProfilePeriod));
}

double wordToUA(int32_t word) {
    // A magnitude above 23 bits means the thousandths flag is set, so comparing with kValueMask
    // tests flag and sign together. 0x800000 | 2500 decodes to 2.5, -(0x800000 | 300) to -0.3, and
    // 2500 to 2500.
    if (word > static_cast<int32_t>(kValueMask))
        return static_cast<double>(static_cast<uint32_t>(word) & kValueMask) / 1000.0;
    if (word < -static_cast<int32_t>(kValueMask))
        return static_cast<double>(static_cast<uint32_t>(-static_cast<int64_t>(word)) &
                                   kValueMask) /
               -1000.0;
    return static_cast<double>(word);
}

int32_t wholeWord(int32_t microamps) {
    // The mask keeps the thousandths flag clear. A value outside the stated range wraps: 8,388,608
    // would give 0.
    const auto m = static_cast<int32_t>(magnitudeOf(microamps) & kValueMask);
    return microamps < 0 ? -m : m;
}

int32_t thousandthsWord(int32_t nanoamps) {
    // The flag joins the magnitude before the sign is applied, so -300 becomes -(0x800000 | 300) =
    // -8,388,908. Zero keeps the flag and gives 0x800000.
    const auto m = static_cast<int32_t>((magnitudeOf(nanoamps) & kValueMask) | kThousandthsFlag);
    return nanoamps < 0 ? -m : m;
}

std::size_t packetSize(uint8_t kind) {
    // Four bytes of time word, three of current and one checksum make 8; kind 0 has 8 more between
    // time and current. generate() lays the packets out and must agree with this.
    return kind == 0 ? 16 : 8;
}

uint32_t packetTime(const Options &o, uint64_t index) {
    // Computed from the index and not by adding a step per packet, so rounding does not build up.
    // With the defaults, index 1 gives floor(8.68) = 8 and index 11,520 gives 100,000. An unpaced
    // stream advances by one unit per packet.
    uint64_t offset = index;
    if (o.packetsPerSecond > 0) {
        // Exact for integer products below 2^64; the quotient is correctly rounded.
        const long double rate = static_cast<long double>(o.timeUnitsPerSecond) *
                                 (1.0L + static_cast<long double>(o.clockPpm) / 1e6L);
        offset = static_cast<uint64_t>(std::floor(static_cast<long double>(index) * rate /
                                                  static_cast<long double>(o.packetsPerSecond)));
    }
    // The offset is reduced before the start time is added and the sum once more after it: a start
    // of 479,999,999 with offset 1 gives 0.
    return static_cast<uint32_t>((o.startTime + offset % kTimeWrap) % kTimeWrap);
}

// mu guards the members from stopping down to rng. The options, the path and the descriptors are
// set before the threads start and are read without it; the descriptors are closed only after the
// threads have been joined.
struct Instrument::Impl {
    explicit Impl(Options o) : opt(std::move(o)) {}
    ~Impl() { shutdown(false); }

    Options opt;
    UniqueFd master;
    // Kept open although nothing here reads it after the setup: on Linux a master read fails with
    // EIO while no slave is open, which would end the reader loop before a host connects or once
    // it closes the port.
    UniqueFd slave;
    // Written once at shutdown and never read, so it stays readable and ends every poll of both
    // threads from then on.
    UniqueFd stopEvent;
    std::string path;

    mutable std::mutex mu;
    std::condition_variable wake;              // writer: work queued or due
    mutable std::condition_variable progress;  // waiters: frames or packets
    bool stopping = false;

    std::vector<Frame> frames;
    std::deque<std::vector<uint8_t>> outbox;
    std::optional<uint8_t> lastType;
    bool streaming = false;
    // The number the next StartAck will take; run holds the one that goes into the packets being
    // made.
    uint32_t nextRun = 0;
    uint32_t run = 0;
    uint64_t runIndex = 0;  // index of the next packet in the current run
    Clock::time_point runStart;
    Clock::time_point holdRepliesUntil;
    unsigned corrupt = 0;
    uint64_t corruptFrom = 0;  // the first index of the current run that corrupt applies to
    // Bytes to go out just before the packet of the current run with this index.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rawBefore;
    std::vector<Packet> packets;
    uint64_t sent = 0;
    // The seed is fixed, so the random high bits come out in the same sequence for each
    // Instrument.
    std::mt19937 rng{0x5157};

    std::mutex lifeMu;  // serialises shutdown between hangUp and the destructor
    std::thread reader;
    std::thread writer;

    // May throw halfway. By then the constructor's impl_ exists, so its destructor runs, joins
    // whatever was started and closes what was opened.
    void start() {
        int m = -1;
        int s = -1;
        std::array<char, 128> name{};
        if (::openpty(&m, &s, name.data(), nullptr, nullptr) < 0) throwErrno("openpty");
        master.reset(m);
        slave.reset(s);
        path = name.data();
        // Raw mode is needed for binary traffic: a terminal's default settings would echo replies
        // back as input, translate line ends and act on control characters.
        termios tio{};
        if (::tcgetattr(s, &tio) < 0) throwErrno("tcgetattr");
        ::cfmakeraw(&tio);
        if (::tcsetattr(s, TCSANOW, &tio) < 0) throwErrno("tcsetattr");
        for (int fd : {m, s})
            if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) throwErrno("fcntl");
        // A non-blocking master makes a full pty buffer show up as EAGAIN, so the writer waits in
        // poll, where stopEvent can end the wait. A blocking write could hang shutdown while the
        // host is not reading.
        const int fl = ::fcntl(m, F_GETFL);
        if (fl < 0 || ::fcntl(m, F_SETFL, fl | O_NONBLOCK) < 0) throwErrno("fcntl");
        stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stopEvent.get() < 0) throwErrno("eventfd");
        // The threads come last because they use the descriptors, including stopEvent, at once and
        // without a lock.
        reader = std::thread([this] { readerLoop(); });
        writer = std::thread([this] { writerLoop(); });
    }

    // Can run twice, as when hangUp is followed by the destructor: joined threads are no longer
    // joinable and an empty descriptor is skipped. It must not run on either I/O thread, since a
    // thread cannot join itself.
    void shutdown(bool unplug) {
        std::lock_guard life(lifeMu);
        {
            // The flag is set under mu so that the writer cannot test it, miss the notification
            // and then go to sleep.
            std::lock_guard lk(mu);
            stopping = true;
            streaming = false;
        }
        wake.notify_all();
        progress.notify_all();
        // The condition variable reaches a writer that waits for work, the eventfd a thread that
        // is blocked in poll. It is still empty if start() threw before creating it.
        if (stopEvent.get() >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(stopEvent.get(), &one, sizeof one);
        }
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
        // Closing waits for the joins, since a thread still running could otherwise use a
        // descriptor number the system had already given to something else.
        if (unplug) {
            master.reset();
            slave.reset();
        }
    }

    // Waits for the master to become readable or writable; false on stop.
    bool waitMaster(short events) const {
        // No timeout is needed because stopEvent is polled too, and a stop wins even if the master
        // is ready. An error or hang-up on the master returns true and shows up in the read or
        // write that follows.
        std::array<pollfd, 2> fds{{{master.get(), events, 0}, {stopEvent.get(), POLLIN, 0}}};
        while (::poll(fds.data(), fds.size(), -1) < 0)
            if (errno != EINTR) return false;
        return fds[1].revents == 0;
    }

    // Writes all bytes, waiting for room; returns how many were written.
    std::size_t writeAll(std::span<const uint8_t> bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!waitMaster(POLLOUT)) break;
            } else {
                break;
            }
        }
        return done;
    }

    void readerLoop() {
        std::array<uint8_t, 4096> buf{};
        // Bytes of a frame that has not fully arrived, kept for the next read. After 100 bytes,
        // one frame is handled and 36 bytes stay here.
        std::vector<uint8_t> pending;
        while (waitMaster(POLLIN)) {
            const ssize_t n = ::read(master.get(), buf.data(), buf.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            const auto at = Clock::now();
            pending.insert(pending.end(), buf.begin(), buf.begin() + n);
            std::size_t used = 0;
            // Frames are cut purely by counting 64 bytes from the first byte received. A frame
            // with a bad marker or checksum is still consumed whole, so stray bytes shift all the
            // frames that follow.
            for (; pending.size() - used >= kFrameSize; used += kFrameSize)
                handleFrame(std::span(pending).subspan(used, kFrameSize), at);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            if (opt.readDelay.count() > 0 && !pauseReading()) return;
        }
    }

    // Sleeps readDelay unless stopped; false on stop.
    bool pauseReading() const {
        // Waits on stopEvent and not in a plain sleep, so a long delay does not hold up shutdown.
        // ppoll returns 0 only when the time ran out; 1,500,000 µs is passed as 1 s and
        // 500,000,000 ns.
        const auto us = opt.readDelay.count();
        const timespec ts{static_cast<time_t>(us / 1'000'000),
                          static_cast<long>(us % 1'000'000) * 1000};
        pollfd fd{stopEvent.get(), POLLIN, 0};
        return ::ppoll(&fd, 1, &ts, nullptr) == 0;
    }

    void handleFrame(std::span<const uint8_t> b, Clock::time_point at) {
        Frame f{};
        std::copy(b.begin(), b.end(), f.bytes.begin());
        // Eight bits wide, so the sum wraps modulo 256 just as the checksum byte does. The marker
        // in byte 62 is part of the sum.
        uint8_t sum = 0;
        for (std::size_t i = 0; i < kFrameSize - 1; ++i) sum += b[i];
        f.valid = b[62] == kFrameMarker && b[63] == sum;
        f.at = at;

        std::lock_guard lk(mu);
        // Recorded and announced before the validity check, so frames() and waitForFrames()
        // include broken frames, which get no answer and change nothing else.
        frames.push_back(f);
        progress.notify_all();
        if (!f.valid) return;
        switch (b[0]) {
            case kIdentify:
                if (opt.answerIdentify) {
                    // Built at full length and then cut to identifyReplyLen, so a reply shorter
                    // than 59 bytes lacks the kind in byte 58.
                    std::vector<uint8_t> reply(64, 0);
                    reply[0] = kIdentify;
                    std::copy(opt.firmware.begin(), opt.firmware.end(), reply.begin() + 8);
                    reply[58] = opt.kind;
                    reply.resize(static_cast<std::size_t>(opt.identifyReplyLen));
                    queue(std::move(reply));
                }
                break;
            case kStart:
                // Packets stop at once, and the quiet gap counts from when the frame was read. The
                // hold applies to everything in the outbox, raw bytes included.
                streaming = false;
                holdRepliesUntil = at + kStartQuiet;
                if (opt.startReplyLen > 0) {
                    // The type is echoed from the command unless an option overrides it, followed
                    // by the initial word, low byte first. A startReplyLen of 2 leaves only the
                    // command and the type.
                    std::vector<uint8_t> reply{kStart, opt.startReplyType.value_or(b[1])};
                    appendLE32(reply, static_cast<uint32_t>(opt.initialWord));
                    reply.resize(static_cast<std::size_t>(opt.startReplyLen));
                    queue(std::move(reply));
                }
                break;
            case kStartAck:
                // A StartAck during a run is ignored; otherwise a new run begins.
                if (!streaming && !stopping) {
                    streaming = true;
                    run = nextRun++;
                    runIndex = 0;
                    runStart = Clock::now();
                    wake.notify_all();
                }
                break;
            case kStop:
                // No wake-up is needed: a writer waiting for its next batch tests this flag when
                // it wakes. A batch it has already built still goes out.
                streaming = false;
                break;
            case kType:
                lastType = b[1];
                break;
            default:
                break;
        }
    }

    // Caller holds mu.
    void queue(std::vector<uint8_t> bytes) {
        // After shutdown no thread would empty the outbox, so the bytes are dropped.
        if (stopping) return;
        outbox.push_back(std::move(bytes));
        wake.notify_all();
    }

    // Number of packets of the current run due by now. Caller holds mu.
    uint64_t dueCount(Clock::time_point now) const {
        // The + 1 is packet 0, which is due the moment the run starts. At 11,520 per second, 1 ms
        // gives floor(11.52) + 1 = 12 packets, indexes 0 to 11.
        const double elapsed = std::chrono::duration<double>(now - runStart).count();
        return static_cast<uint64_t>(std::max(0.0, elapsed * opt.packetsPerSecond)) + 1;
    }

    // Counterpart of dueCount: packet i is due i / packetsPerSecond after the run began. Valid
    // only for a paced stream, as it divides by the rate.
    Clock::time_point dueTime(uint64_t index) const {
        return runStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              static_cast<double>(index) / opt.packetsPerSecond));
    }

    // Appends the packets due to out and batch, and where each ends in out to ends
    // (out may hold raw bytes between them). Caller holds mu.
    void generate(Clock::time_point now, std::vector<uint8_t> &out, std::vector<Packet> &batch,
                  std::vector<std::size_t> &ends) {
        // End is exclusive and the smallest of the limits that apply. A paced stream that has
        // fallen behind sends at most kMaxBatch packets now and catches up in later batches, as
        // runIndex keeps its place.
        uint64_t end = runIndex + kMaxBatch;
        if (opt.packetsPerSecond > 0) end = std::min(end, dueCount(now));
        if (opt.maxPackets > 0) end = std::min(end, opt.maxPackets);
        for (; runIndex < end; ++runIndex) {
            const int32_t word = canonicalWord(opt.profile(runIndex));
            const uint32_t time = packetTime(opt, runIndex);
            uint32_t timeWord = (time & kTimeMask) | (word < 0 ? kSignBit : 0);
            if (opt.randomHighBits) timeWord |= (rng() & 3u) << 30;
            const bool damaged = corrupt > 0 && runIndex >= corruptFrom;
            if (damaged) --corrupt;
            // The predicate sends the bytes as it removes the entry. Entries for an index already
            // passed match too, which is how late ones get out before the next packet.
            std::erase_if(rawBefore, [&](const auto &raw) {
                if (raw.first > runIndex) return false;
                out.insert(out.end(), raw.second.begin(), raw.second.end());
                return true;
            });

            // Marks the packet's start after any raw bytes, which must stay out of its checksum.
            const std::size_t first = out.size();
            appendLE32(out, timeWord);
            if (opt.kind == 0)
                for (uint64_t j = 0; j < 8; ++j)
                    out.push_back(static_cast<uint8_t>((runIndex * 13 + j * 29) % 255 + 1));
            // Only the magnitude goes into these three bytes, low byte first; the sign is already
            // in bit 29 of the time word.
            const uint32_t m = magnitudeOf(word);
            for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(m >> (8 * i)));
            uint8_t sum = 0;
            for (std::size_t i = first; i < out.size(); ++i) sum += out[i];
            // XOR with a constant other than zero is certain to differ from the right sum, so a
            // damaged packet cannot pass by chance.
            out.push_back(damaged ? static_cast<uint8_t>(sum ^ 0xA5) : sum);
            // Records the plain time, without the sign or random high bits. The three time stamps
            // stay empty until writerLoop fills them in after the write.
            batch.push_back(Packet{time, word, damaged, run, {}, {}, {}, runIndex});
            ends.push_back(out.size());
        }
        // Cleared as soon as the last packet is built, before it is written, so streaming() can
        // turn false while packetsSent() is still short of maxPackets.
        if (opt.maxPackets > 0 && runIndex >= opt.maxPackets) streaming = false;
    }

    void writerLoop() {
        std::vector<uint8_t> bytes;
        std::vector<Packet> batch;
        std::vector<std::size_t> ends;
        // Set one interval back so that the first batch does not have to wait for an interval to
        // pass.
        auto lastBatch = Clock::now() - opt.writeInterval;
        auto madeUtc = std::chrono::system_clock::now();
        std::unique_lock lk(mu);
        while (!stopping) {
            // Tested before anything else, so packets are held back too if a StartAck arrives
            // while the reply is waiting. Each wait is followed by a fresh pass, because a further
            // Start may have moved the time.
            if (!outbox.empty() && Clock::now() < holdRepliesUntil) {
                wake.wait_until(lk, holdRepliesUntil);
                continue;
            }
            // A queued reply skips the pacing wait and goes out at once, with any packets due by
            // then behind it.
            if (outbox.empty()) {
                if (!streaming) {
                    wake.wait(lk);
                    continue;
                }
                if (opt.packetsPerSecond > 0) {
                    // The later of the two rules: at 100 packets per second the next packet, 10 ms
                    // away, decides, while at 11,520 the 1 ms interval does and collects about a
                    // dozen packets.
                    const auto at = std::max(dueTime(runIndex), lastBatch + opt.writeInterval);
                    if (Clock::now() < at) {
                        wake.wait_until(lk, at);
                        continue;
                    }
                }
            }
            // The queue is taken over under the lock, so anything queued during the write waits
            // for the next pass.
            std::deque<std::vector<uint8_t>> replies;
            replies.swap(outbox);
            bytes.clear();
            batch.clear();
            ends.clear();
            if (streaming) {
                lastBatch = Clock::now();
                madeUtc = std::chrono::system_clock::now();
                generate(lastBatch, bytes, batch, ends);
            }
            // The write can block on a slow host, and onStamp may call members that take mu, so
            // neither may run with it held.
            lk.unlock();

            bool ok = true;
            // Each reply gets a write of its own, ahead of the packets. After a failure nothing
            // more is written, and no packet of this batch counts.
            for (const auto &r : replies)
                if (!(ok = writeAll(r) == r.size())) break;
            const std::size_t written = ok ? writeAll(bytes) : 0;
            // Counts the packets whose last byte went out: with ends at 8, 16 and 24 and 20 bytes
            // written, the result is 2.
            const auto complete = static_cast<std::size_t>(
                std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());

            const auto writtenAt = Clock::now();
            const auto writtenUtc = std::chrono::system_clock::now();
            for (std::size_t i = 0; i < complete; ++i) {
                batch[i].written = writtenAt;
                batch[i].writtenUtc = writtenUtc;
                batch[i].madeUtc = madeUtc;
            }
            // True if a multiple of stampEvery lies between the first and last index. For 100, a
            // batch 95..105 compares 1 with 0 and is stamped; 101..110 compares 1 with 1 and is
            // not. A batch starting at 0 wraps the right side to the largest value, so it differs
            // and packet 0 counts.
            if (opt.stampEvery > 0 && opt.onStamp && complete > 0 &&
                batch[complete - 1].index / opt.stampEvery !=
                    (batch[0].index + opt.stampEvery - 1) / opt.stampEvery - 1)
                opt.onStamp(batch[complete - 1]);
            lk.lock();
            sent += complete;
            if (opt.recordPackets)
                packets.insert(packets.end(), batch.begin(),
                               batch.begin() + static_cast<long>(complete));
            progress.notify_all();
            // A short write means a stop or an error on the master, and the writer ends here. The
            // complete packets before the break have just been counted.
            if (!ok || written < bytes.size()) return;
        }
    }
};

Instrument::Instrument(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // Checked after the move into Impl but before start(), so a refused option opens no pty.
    validate(impl_->opt);
    impl_->start();
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it.
Instrument::~Instrument() = default;

const std::string &Instrument::path() const {
    return impl_->path;
}

const Options &Instrument::options() const {
    return impl_->opt;
}

std::vector<Frame> Instrument::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

bool Instrument::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
    // Returns true at once when enough frames are already there; false means the timeout passed
    // first.
    std::unique_lock lk(impl_->mu);
    return impl_->progress.wait_for(lk, timeout, [&] { return impl_->frames.size() >= n; });
}

std::vector<Packet> Instrument::packets() const {
    std::lock_guard lk(impl_->mu);
    return impl_->packets;
}

uint64_t Instrument::packetsSent() const {
    std::lock_guard lk(impl_->mu);
    // Counts across runs and also while recordPackets is off, when packets() stays empty;
    // waitForPackets relies on the same counter.
    return impl_->sent;
}

bool Instrument::waitForPackets(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->progress.wait_for(lk, timeout, [&] { return impl_->sent >= n; });
}

bool Instrument::streaming() const {
    std::lock_guard lk(impl_->mu);
    return impl_->streaming;
}

std::optional<uint8_t> Instrument::lastType() const {
    std::lock_guard lk(impl_->mu);
    return impl_->lastType;
}

void Instrument::sendRaw(std::span<const uint8_t> bytes) {
    std::lock_guard lk(impl_->mu);
    // Shares the outbox with the protocol replies, so the bytes keep their order among them and
    // also wait out the quiet gap after a Start.
    impl_->queue(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void Instrument::sendRawBefore(uint64_t index, std::span<const uint8_t> bytes) {
    // Wakes nobody, because the bytes travel with a packet: generate() picks them up when the
    // stream reaches that index.
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopping)
        impl_->rawBefore.emplace_back(index, std::vector(bytes.begin(), bytes.end()));
}

void Instrument::corruptNextPackets(unsigned n) {
    std::lock_guard lk(impl_->mu);
    // Adds to the packets still to be damaged, whereas corruptPackets replaces that number
    // together with its starting index.
    impl_->corrupt += n;
}

void Instrument::corruptPackets(uint64_t first, unsigned n) {
    std::lock_guard lk(impl_->mu);
    impl_->corruptFrom = first;
    impl_->corrupt = n;
}

void Instrument::hangUp() {
    // Impl itself survives, so the recorded frames, packets and counters can still be read after
    // the unplug.
    impl_->shutdown(true);
}

}  // namespace quelta_sim

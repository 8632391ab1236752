// Simulated current-measurement instrument on a pseudo-terminal.
//
// An Instrument owns the master side of a pty and answers the instrument's
// serial protocol there; the host opens path() (the slave) as if it were the
// USB serial port. Two threads run behind it: one reads and answers command
// frames, one writes replies and the sample stream. Every public member is
// safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelta_sim {

// Device time counts up and returns to 0 on reaching this value.
constexpr uint32_t kTimeWrap = 480'000'000;
// Every command frame is this long.
constexpr std::size_t kFrameSize = 64;
// defaultProfile repeats with this many packets.
constexpr uint64_t kDefaultProfilePeriod = 10'000;

// One sample packet as streamed.
struct Packet {
    uint32_t time29;  // device time as sent, 0 .. kTimeWrap - 1
    int32_t word;     // current word as sent (magnitude, negated for the sign bit)
    bool damaged;     // checksum deliberately wrong (corruptNextPackets)
    uint32_t run;     // 0 for the first run, 1 for the next, ...
    std::chrono::steady_clock::time_point written;     // when the write that carried it returned
    std::chrono::system_clock::time_point writtenUtc;  // the same moment on the wall clock
    std::chrono::system_clock::time_point madeUtc;     // when it was made, its time due
    uint64_t index = 0;                                // its place in its run, from 0
};

// One 64-byte command frame as received from the host.
struct Frame {
    std::array<uint8_t, kFrameSize> bytes;
    bool valid;  // byte 62 is 0x45 and byte 63 is the sum of bytes 0..62
    std::chrono::steady_clock::time_point at;  // when the read returned it
};

// Current word of the packet with this index within a run (index 0 first). Called on the
// writer thread with the simulator's lock held, so it must not call back into the Instrument.
using Profile = std::function<int32_t(uint64_t index)>;

// A sleeping microcontroller, repeating every kDefaultProfilePeriod packets.
int32_t defaultProfile(uint64_t index);
// Mean of defaultProfile over one period, in µA.
double defaultProfileMeanUA();
// defaultProfile with a Gaussian noise of noiseNa nA (its standard deviation)
// added to every packet, the same for the same index: a noisy board.
Profile noisyProfile(double noiseNa);

// Decodes a current word to µA.
double wordToUA(int32_t word);
// Word for a whole number of µA, |microamps| <= 8,388,607.
int32_t wholeWord(int32_t microamps);
// Word in thousandths form for thousandths of a µA, |nanoamps| <= 8,388,607.
int32_t thousandthsWord(int32_t nanoamps);

// Bytes of one sample packet for this device kind: 16 for kind 0, else 8.
std::size_t packetSize(uint8_t kind);

struct Options {
    std::array<uint8_t, 3> firmware{1, 0, 3};
    uint8_t kind = 3;  // 0 -> 16-byte packets
    bool answerIdentify = true;
    int identifyReplyLen = 64;  // bytes of the identity reply written (1..64)
    int startReplyLen = 6;      // 2..6 bytes of the start reply; 0 = never answer
    std::optional<uint8_t> startReplyType = std::nullopt;  // echoed type
    int32_t initialWord = 0x800000 | 2500;                 // 2.5 µA in thousandths form
    double packetsPerSecond = 11520;                       // 0 = as fast as the pty takes them
    // Device time of packet i = startTime + floor(i * timeUnitsPerSecond *
    // (1 + clockPpm / 1e6) / packetsPerSecond), modulo kTimeWrap; startTime + i when
    // packetsPerSecond is 0.
    uint64_t timeUnitsPerSecond = 100'000;
    // The instrument's clock error: its device time runs this many parts per
    // million fast (negative: slow) against the host's clock, which paces it.
    double clockPpm = 0;
    uint32_t startTime = 0;   // device time of the first packet of a run
    uint64_t maxPackets = 0;  // packets per run, then streaming ends; 0 = no end
    Profile profile = defaultProfile;
    bool randomHighBits = false;             // set time-word bits 30/31 randomly
    bool recordPackets = true;               // keep every streamed Packet for packets()
    std::chrono::microseconds readDelay{0};  // pause after each master read
    // A paced stream goes out in one write per interval, of the packets due by then (a USB
    // serial adapter delivers about 64 bytes every 694 µs at the line rate).
    std::chrono::microseconds writeInterval{1000};
    // Called on the writer thread, with no lock held, for the last packet of
    // every write that carries a packet whose index is a multiple of
    // stampEvery (0: never), so that the host time of a known packet can be
    // checked against what a host made of it.
    uint64_t stampEvery = 0;
    std::function<void(const Packet &)> onStamp{};
};

// Device time of the packet with this index within a run.
uint32_t packetTime(const Options &options, uint64_t index);

class Instrument {
  public:
    // Opens the pty and starts the I/O threads. Throws std::invalid_argument
    // for options out of range and std::system_error if the pty cannot be made.
    explicit Instrument(Options options = {});
    ~Instrument();
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    // Slave path, e.g. "/dev/pts/7".
    const std::string &path() const;
    const Options &options() const;

    // Every frame received so far, in order.
    std::vector<Frame> frames() const;
    bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;

    // Every packet written so far, across runs, in order (empty when
    // recordPackets is off). A packet counts once all its bytes are written.
    std::vector<Packet> packets() const;
    uint64_t packetsSent() const;
    bool waitForPackets(uint64_t n, std::chrono::milliseconds timeout) const;

    // True from a StartAck until Stop, maxPackets or hangUp.
    bool streaming() const;
    // Byte 1 of the last Type command, if any arrived.
    std::optional<uint8_t> lastType() const;

    // Queues bytes for the host; they go out in one write, between packets. Ignored after
    // hangUp.
    void sendRaw(std::span<const uint8_t> bytes);
    // Puts bytes in the stream just before the packet of the current run with this index
    // (before the next one when that was sent), in the same write, so that what follows
    // them is known. Ignored after hangUp.
    void sendRawBefore(uint64_t index, std::span<const uint8_t> bytes);
    // Gives the next n packets a wrong checksum; they are recorded damaged.
    void corruptNextPackets(unsigned n);
    // Gives n packets of the current run from index first on a wrong checksum.
    void corruptPackets(uint64_t first, unsigned n);
    // Unplug: stops the threads and closes the master and the simulator's
    // slave fd, so the host's reads return 0 or fail with EIO. Idempotent.
    void hangUp();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelta_sim

// A sigrok session file (.sr) of one device's recording, for PulseView and
// sigrok-cli to open as they open their own captures.
//
// Use:
//     record::SigrokSink sink("run.sr");                // before the device is opened
//     sink.begin(info);                                 // info.tick gives the sample rate
//     sink.write(batch); ...                            // every batch, in order
//     sink.finish();                                    // the archive is written here
// The constructor fails at once (OutputError) when the file cannot be written
// in its directory, so an output can be checked before a run starts;
// SigrokSink::sampleRate(tick) tells beforehand whether a tick can be stored
// (std::invalid_argument with the reason if not). The path must name a file:
// a zip archive cannot go to a pipe, so "-" is not standard output here.
//
// What the file holds: a zip archive of "version" ("2"), "metadata" and the
// data entries "analog-1-1-1", "analog-1-1-2", ..., the same layout as
// libsigrok 0.5 writes for an analog-only capture. One analog channel, named
// SigrokOptions::channel (default "current_uA": the format has no unit for analog
// data, so the name says it; the programs show the values as volts), one value
// per device time unit at samplerate = 1/tick Hz, which must be a whole number
// of Hz (tick 1e-5 s is 100 kHz). Values are µA as little-endian 32-bit floats:
// 24 significant bits, a relative precision of 6e-8 (1000 µA is kept to within
// 0.00006 µA); NaN and infinities pass through. The file's first sample is the
// first pair's time; sigrok has no start time, so the metadata carries it as a
// comment, with the port, the firmware, the start and what became of gaps.
//
// Gaps: where a pair's time is more than one unit after the previous pair's,
// the last value is held over the missing units (up to SigrokOptions::maxHeldUnits
// of them), so that the sample index stays time since the first pair. A longer
// jump, or a time that goes back (the instrument's clock jumped), cannot be
// told in the format: the data continues at the next sample and the file's
// time axis after that point is off by the jump. gaps() counts both kinds;
// the recorder's summary should mention joins.
//
// Memory stays flat however long the recording: values are gathered in one
// chunk buffer (SigrokOptions::chunkSamples floats, 4 MiB by default) and each full
// chunk goes to a spool file beside the output (already removed from the
// directory, so nothing is left behind even after a crash). finish() builds
// the archive from the spool through libzip, compressing each chunk entry,
// and renames it into place; until then the output file is not touched. A
// full disk shows up while recording, when a chunk reaches the spool, or in
// finish() at the latest. The directory needs room for the spool and the
// archive together (4 bytes per device time unit each, the archive less).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record_csv.hpp"  // OutputError
#include "record_sink.hpp"

namespace record {

struct SigrokOptions {
    // The analog channel's name: 1 to 64 of A-Z a-z 0-9 _ - . +
    std::string channel = "current_uA";
    // The longest gap held at the last value, in device time units
    // (2^20, about 10.5 s at 10 µs); 0 holds none.
    std::uint64_t maxHeldUnits = std::uint64_t{1} << 20;
    // Values per data entry (4 MiB of floats). Larger chunks cost memory,
    // smaller ones entries; sigrok reads any size.
    std::size_t chunkSamples = std::size_t{1} << 20;
};

class SigrokSink : public Sink {
  public:
    using Options = SigrokOptions;

    struct Gaps {
        std::uint64_t held = 0;       // gaps filled with the last value
        std::uint64_t heldUnits = 0;  // device time units filled so
        std::uint64_t joins = 0;      // jumps not filled: longer ones and steps back
    };

    // Throws OutputError (the file cannot be written: no such directory, no
    // permission, not a regular file, ...) and std::invalid_argument (a bad
    // channel name or chunk size).
    explicit SigrokSink(std::string path, Options options = {});
    ~SigrokSink() override;
    SigrokSink(const SigrokSink &) = delete;
    SigrokSink &operator=(const SigrokSink &) = delete;

    // The sample rate in Hz a tick in seconds is stored as; throws
    // std::invalid_argument when it is not a whole number of Hz (to 1 part in
    // 10^9) or below 1 Hz.
    static std::uint64_t sampleRate(double tick);

    // Throws OutputError when the tick cannot be stored (see sampleRate).
    void begin(const RunInfo &info) override;
    // Throws OutputError when a chunk does not reach the spool.
    void write(const Batch &batch) override;
    // Writes the archive and checks that it reached its file (zip_close). After
    // a failed write() it throws that error again and leaves no file. Without
    // finish() (an exception elsewhere) the destructor leaves no file either.
    void finish() override;

    const std::string &path() const { return path_; }
    std::uint64_t samples() const { return samples_; }  // values stored so far
    const Gaps &gaps() const { return gaps_; }

  private:
    void put(float value);
    void put(float value, std::uint64_t count);
    void spoolChunk();
    [[noreturn]] void fail(const std::string &reason);
    std::string metadata() const;

    struct Spool;
    std::string path_;    // as given, for messages
    std::string target_;  // what libzip writes: path_ with symbolic links resolved
    Options options_;
    std::unique_ptr<Spool> spool_;
    std::vector<float> chunk_;
    std::uint64_t spooledChunks_ = 0;
    std::uint64_t samples_ = 0;
    RunInfo info_;
    std::uint64_t rate_ = 0;
    bool begun_ = false;
    bool havePair_ = false;
    double firstTime_ = 0;
    double lastTime_ = 0;
    float lastValue_ = 0;
    Gaps gaps_;
    std::string error_;  // the first failure, thrown again by finish()
    bool finished_ = false;
};

}  // namespace record

// A recording as a sigrok session file (.sr), which PulseView and sigrok-cli
// open as they open their own captures.
//
// Use, one sink per device and file:
//     record::SigrokSink sink("run.sr");  // or ("run.sr", options)
//     sink.begin(info);                   // info.tick sets the sample rate
//     sink.write(batch); ...              // every batch, in order
//     sink.finish();                      // the archive is written here
// The constructor checks at once that the file can be written (its directory
// exists and takes files, the path is not a directory or a device) and throws
// OutputError otherwise, so a recorder can construct it before it opens the
// instrument. SigrokSink::sampleRate(tick) throws std::invalid_argument for a
// tick that the format cannot store, for use while the options are checked.
// The path must name a file: a zip archive cannot be streamed, so "-" is just
// a file called "-". Every OutputError is one line, "cannot write PATH: why".
//
// The file: a zip archive of "version" ("2"), "metadata" and the data entries
// "analog-1-1-1", "analog-1-1-2", ..., laid out as libsigrok 0.5 lays out an
// analog-only capture. It holds one analog channel, SigrokOptions::channel
// ("current_uA" by default: the format has no unit for analog data, so the
// name carries it; sigrok-cli labels the values V), with one value per device
// time unit at samplerate = 1/tick, which must be a whole number of Hz (tick
// 1e-5 s: "100 kHz"). Values are µA as little-endian 32-bit floats, rounded
// to 24 significant bits: a relative error of at most 6e-8 (0.00003 µA at
// 1000 µA); NaN and infinities stay what they are. The file's first sample is
// the first pair; sigrok keeps no start time, so comment lines at the top of
// the metadata carry the device time of the first pair, the device, the
// firmware and the start, and how many gaps were held and jumps joined.
//
// Gaps: where a pair's time is more than one unit after the previous pair's,
// the last value is held over the missing units, up to
// SigrokOptions::maxHeldUnits of them, so that sample n stays n units after the
// first pair. A longer jump, or a time that goes back (the instrument's clock
// jumped), has no form in the file: the next value follows directly, and the
// file's time axis is off by the jump from there on. gaps() counts both; when
// gaps().joins > 0 the recorder should say that the file's times are off.
//
// Reconnects: a session file has no form for a gap, so when the instrument's
// line goes (lineLost) the archive is built at once, while nothing streams,
// and the pairs after it come back (resumed) go to a new file, NAME-2.sr
// beside NAME.sr (then NAME-3.sr, ...), with a metadata comment on the gap
// and a spool of its own (NAME-2.sr.spool); parts() names them all.
//
// Memory stays flat however long the recording: values collect in one chunk of
// SigrokOptions::chunkSamples floats, which goes to the spool, PATH.spool, when
// it is full and at least once a second; the spool starts with a header of
// kSpoolHeader bytes that holds the metadata, brought up to date with every
// second's values. So a run killed with SIGKILL leaves PATH.spool holding
// all but the last second or so (a power cut: the last few seconds), and
// recover(PATH) (the recorder's --recover) builds the archive from it. finish() has libzip build
// the archive from the spool (deflate level 1) and rename it over PATH, then
// removes the spool; until then PATH is not touched. A sink dropped without
// finish() (an exception elsewhere, a failed write) removes a spool without
// values and keeps one with values for recover(). A new sink refuses a PATH
// whose spool holds values: they are a killed run's. A full disk shows up while
// recording, when values reach the spool, or in finish() at the latest. The
// directory needs room for the spool, 4 bytes per value, and the archive
// together (bench/README.md has the figures).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "output_file.hpp"
#include "sink.hpp"
#include "unique_fd.hpp"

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
    // channel name or chunk size). quit: what a second signal does while
    // finish() builds the archive.
    explicit SigrokSink(std::string path, Options options = {}, QuitSignal quit = {});
    ~SigrokSink() override;
    SigrokSink(const SigrokSink &) = delete;
    SigrokSink &operator=(const SigrokSink &) = delete;

    // The bytes of the spool's header: a line naming the format, the archive's
    // metadata, NUL bytes to fill.
    static constexpr std::size_t kSpoolHeader = 1024;

    // Builds the archive PATH from PATH.spool, which a run that did not finish
    // left, and removes the spool; path may also name the spool itself. The
    // values the archive holds. Throws std::invalid_argument when there is no
    // spool there or it is not one, OutputError when the archive cannot be
    // written (the spool then stays).
    static std::uint64_t recover(const std::string &path);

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
    void lineLost() override;
    void resumed(const LineGap &gap) override;
    std::vector<PartNote> parts() const override;
    // The file of part `part` (2, 3, ...) of an output named path.
    static std::string partName(const std::string &path, std::uint64_t part);

    const std::string &path() const { return path_; }
    std::uint64_t samples() const { return samples_; }  // values stored so far
    const Gaps &gaps() const { return gaps_; }

  private:
    void put(float value);
    void put(float value, std::uint64_t count);
    void spoolChunk();
    void syncSpool();
    void writeHeader();
    [[noreturn]] void fail(const std::string &reason);
    std::string metadata() const;
    void openPart();
    void nextPart();

    std::string path_;                // as given, for messages
    std::vector<std::string> parts_;  // path_, then the parts after gaps
    std::optional<LineGap> gap_;      // the one the current part follows
    std::string target_;     // what libzip writes: the part's file with symbolic links resolved
    std::string spoolPath_;  // the current part's
    Options options_;
    QuitSignal quit_;
    UniqueFd spool_;
    std::vector<float> chunk_;
    std::uint64_t samples_ = 0;
    SyncTimer sync_;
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

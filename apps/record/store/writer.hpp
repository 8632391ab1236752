// Writes a store: one file for all instruments of a run (one per part with
// --split). The recording's threads only queue what they hand over; a thread
// of the file's own encodes the blocks and summaries and commits at least
// once a second, so the disk never holds up a recording.
//
//     auto file = record::store::StoreFile::open("run.qrec", "quelta-record 1.2", std::nullopt);
//     file->begin(info);                       // each instrument, once it streams
//     file->pairs(info.id, batch.pairs, batch.ends);
//     file->finish(info.id, "stopped", "duration");  // the last one closes the file
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "database.hpp"

namespace record::store {

struct InstrumentInfo {
    int id = 1;
    std::string port;  // as given; "" for the simulated instrument
    std::string tty;
    std::string label;
    std::string firmware;
    std::optional<std::string> serial;
    double tick = 1e-5;
    std::string settings = "{}";  // JSON
    std::string startedAt;        // "" when not known
};

struct GapInfo {
    double lastTime = 0;
    double nextTime = 0;
    std::string wentAt;
    std::string backAt;
    double seconds = 0;
};

struct CountsInfo {
    std::uint64_t samples = 0;
    std::uint64_t lost = 0;
    std::uint64_t discarded = 0;
};

struct ClockPoint {
    double time = 0;
    std::int64_t utcNs = 0;
    std::int64_t monoNs = 0;
};

class StoreFile {
  public:
    // The file of path, made now (an existing store of that name is replaced)
    // or, when another instrument of this process writes it already, that one.
    // part: the --split part's number. Throws StoreError; a file that another
    // recorder writes is refused with a BusyStore.
    static std::shared_ptr<StoreFile> open(const std::string &path, const std::string &writer,
                                           std::optional<std::uint64_t> part);
    ~StoreFile();
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;

    // Each writer of the file (an instrument's output) attaches when it is
    // made and ends with finish() or detach(): the file closes when the last
    // one did, so an instrument slow to start is never shut out.
    void attach();
    // Gone without finishing (its run recorded nothing).
    void detach();

    // Each of these only queues; each throws StoreError once the file's own
    // thread failed or the file closed.
    void begin(const InstrumentInfo &info);
    void pairs(int id, std::span<const double> pairs, std::span<const unsigned char> ends);
    // A gap: the pairs after it begin afresh.
    void gap(int id, const GapInfo &gap);
    void counts(int id, const CountsInfo &c);
    void clock(int id, const ClockPoint &p);
    // The instrument's run is over; the last instrument's end closes the file
    // cleanly (everything written, committed, the log folded in). Throws StoreError.
    void finish(int id, const std::string &state, const std::string &reason);

    // Waits until the file's thread took everything queued so far: a writer
    // faster than real time (a bench's generator) keeps its queue short so.
    void drain();

    const std::string &path() const;

    class Impl;

  private:
    explicit StoreFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Another recorder writes the file.
struct BusyStore : StoreError {
    using StoreError::StoreError;
};

}  // namespace record::store

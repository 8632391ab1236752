// A stored recording as the server shows it (--from with --serve): what it
// holds (/stored), any span of an instrument in columns for a chart
// (/columns) and the figures of any window (/figures), each read from the
// summary level that fits, so that no request reads more than a bounded part
// of the store whatever its size. Times in requests and replies are seconds
// from the instrument's first pair, as --start and --end take them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server.hpp"

namespace record {

class PartNames;

namespace store {
class StoreReader;
}

class StoredRecording {
  public:
    // The parts of one recording; throws store::StoreError for a file that
    // is not a readable store. growing: the store of the recording under way,
    // opened at the first request that finds its first commit and read
    // again at most once a second, beside the live chart. parts: with
    // growing, the parts of the run's store as --split makes them, read
    // instead of files (a part not made or committed yet is read once it
    // is, one --keep removed no more).
    explicit StoredRecording(const std::vector<std::string> &files, bool growing = false,
                             const PartNames *parts = nullptr);
    ~StoredRecording();
    StoredRecording(const StoredRecording &) = delete;
    StoredRecording &operator=(const StoredRecording &) = delete;

    std::string describe();
    Server::Reply columns(const Server::Parameters &query);
    Server::Reply figures(const Server::Parameters &query);

    // At most this many columns a request.
    static constexpr int kMaxColumns = 4000;
    // At most this many parts are open at once (each holds its database, its
    // log and its shared memory open): a request opens the parts of its
    // window one after the other, and a month of hourly parts costs no more
    // descriptors than one part.
    static constexpr unsigned kOpenReaders = 4;

  private:
    struct Instrument;
    void load();
    // Whether there is something to show, reading a growing store again.
    bool refresh();
    const Instrument *instrument(const Server::Parameters &query, std::string &error) const;
    // Every part has the chart level and the summaries' sample counts.
    bool chartLevels() const;

    // A part: what it holds, read again at each load until it is closed
    // (then its rows change no more).
    struct Part;
    // The part's reader: one of the few kept open, or opened now in place of
    // the one used longest ago.
    store::StoreReader &reader(const std::string &file, ino_t inode);
    std::unique_ptr<Part> readPart(const std::string &file, ino_t inode);
    // Calls each with the reader of every part that holds a pair of the
    // instrument in [from, to], one after the other.
    void forParts(int id, double from, double to,
                  const std::function<void(store::StoreReader &)> &each);

    struct Open {
        std::string file;
        ino_t inode;
        std::unique_ptr<store::StoreReader> reader;
        std::uint64_t used;
    };
    std::vector<Open> open_;
    std::uint64_t uses_ = 0;
    std::vector<std::string> files_;
    const PartNames *partNames_;
    bool growing_;
    bool whole_ = true;  // every part named is read
    bool loaded_ = false;
    std::chrono::steady_clock::time_point loadedAt_;
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<Instrument> instruments_;
};

}  // namespace record

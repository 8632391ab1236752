// A stored recording as the server shows it (--from with --serve): what it
// holds (/stored), any span of an instrument in columns for a chart
// (/columns) and the figures of any window (/figures), each read from the
// summary level that fits, so that no request reads more than a bounded part
// of the store whatever its size. Times in requests and replies are seconds
// from the instrument's first pair, as --start and --end take them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server.hpp"

namespace record {

namespace store {
class StoreReader;
}

class StoredRecording {
  public:
    // The parts of one recording; throws store::StoreError for a file that
    // is not a readable store.
    explicit StoredRecording(const std::vector<std::string> &files);
    ~StoredRecording();
    StoredRecording(const StoredRecording &) = delete;
    StoredRecording &operator=(const StoredRecording &) = delete;

    std::string describe();
    Server::Reply columns(const Server::Parameters &query);
    Server::Reply figures(const Server::Parameters &query);

    // At most this many columns a request.
    static constexpr int kMaxColumns = 4000;

  private:
    struct Instrument;
    const Instrument *instrument(const Server::Parameters &query, std::string &error) const;

    std::vector<std::unique_ptr<store::StoreReader>> readers_;
    std::vector<store::StoreReader *> parts_;
    std::vector<Instrument> instruments_;
};

}  // namespace record

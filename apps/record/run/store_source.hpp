// --from: a recording store (the parts of one recording, in any order) as the
// source of a run: the pairs of one instrument in the window, as they were
// handed out, with its gaps where they were, its lost counts and its clock,
// so that every output comes out as the live run wrote it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan.hpp"
#include "source.hpp"

namespace record {

namespace store {
class StoreReader;
class BlockCursor;
struct StoredInstrument;
}  // namespace store

// The instruments of the stores, each once: id, the port as given (for
// {port}) and tick. Throws Failure: "usage" for a file that is not a store
// of a version this recorder reads, "output" for a damaged one.
struct StoredDevice {
    int id = 1;
    std::string port;
    double tick = 1e-5;
};
std::vector<StoredDevice> storedDevices(const std::vector<std::string> &files);

class StoreSource : public Source {
  public:
    // Throws Failure as storedDevices does, and "usage" for a window that
    // cannot be placed.
    StoreSource(const std::vector<std::string> &files, int id, std::optional<WindowEdge> start,
                std::optional<WindowEdge> end);
    ~StoreSource() override;

    const std::string &label() const override { return label_; }
    const std::string &port() const { return port_; }
    const std::string &tty() const { return tty_; }
    const std::string &firmware() const { return firmware_; }
    const std::string &startedAt() const { return startedAt_; }
    // What a user should know of the files: each that did not end cleanly.
    const std::vector<std::string> &notes() const { return notes_; }

    void start() override { status_.state = DeviceState::Streaming; }
    StreamStatus status() override { return status_; }
    void wait(int, std::chrono::milliseconds) override {}
    Batch take(uint64_t maxSamples) override;
    Batch rest() override { return {}; }
    bool full() const override { return !ended(); }
    const StreamStatus &lastStatus() const override { return status_; }
    bool reconnects() const override { return true; }
    bool reconnect(std::optional<std::chrono::steady_clock::time_point>) override;
    const LineGap *gapBefore() const override { return gapBefore_; }
    bool ended() const override;

  private:
    struct Part;
    bool fill();
    double deviceTime(const WindowEdge &edge) const;
    void advance(double time);

    std::vector<std::unique_ptr<Part>> parts_;
    std::size_t part_ = 0;
    int id_;
    std::string label_, port_, tty_, firmware_, startedAt_;
    double tick_ = 1e-5;
    double from_ = 0, to_ = 0;
    std::vector<LineGap> gaps_;
    std::size_t gap_ = 0;
    std::vector<std::pair<double, StreamCounts>> counts_;
    std::size_t count_ = 0;
    std::vector<ClockStamp> clock_;
    std::vector<double> clockTimes_;
    std::size_t stamp_ = 0;
    std::vector<double> pairs_;  // the block being handed out, its pairs in the window
    std::vector<unsigned char> ends_;
    std::size_t at_ = 0;  // pairs of it handed out
    std::vector<double> blockPairs_;
    std::vector<unsigned char> blockEnds_;
    StreamStatus status_;
    std::optional<LineGap> armed_;  // the gap the next batch follows
    LineGap shown_;
    const LineGap *gapBefore_ = nullptr;
    bool exhausted_ = false;
    std::vector<std::string> notes_;
};

}  // namespace record

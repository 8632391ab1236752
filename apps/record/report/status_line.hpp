// The status line: one line on standard error for all devices, rewritten in
// place while it is a terminal, cut to the terminal's width so that it never
// wraps. Each device feeds it through a StatusSink of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sink.hpp"

namespace record {

// What one device has shown so far; written by its session thread, read by
// the thread that draws the line.
class StatusBoard;

class StatusSink : public Sink {
  public:
    // board: where a warning of the run is said, none for none.
    explicit StatusSink(StatusBoard *board = nullptr) : board_(board) {}
    void begin(const RunInfo &info) override;
    void write(const Batch &batch) override;
    // Says once, when the fit first shows it, that the tick is not the
    // instrument's time unit (checkTick).
    void clockFitted(const ClockFigures &fit) override;
    void counts(const StreamCounts &c) override;
    // Its part of the line says why the run ended.
    void end(DeviceState state, std::string_view reason) override;
    void lineLost() override;
    // The instrument answered: no longer waited for (--reconnect, absent at the start).
    void identified(const RunInfo &info) override;
    void resumed(const LineGap &gap) override;

    struct View {
        bool seen = false;  // a batch came
        std::chrono::steady_clock::time_point firstAt;
        uint64_t samples = 0, lost = 0, discarded = 0, pairs = 0;
        double now = 0;  // current of the newest pair, µA
        double sum = 0;
        std::string ended;
        bool waiting = false;  // for the instrument to come back (--reconnect)
        uint64_t reconnects = 0;
    };
    View view() const;

  private:
    StatusBoard *board_;
    // Of the session's thread alone.
    std::string label_;
    double tick_ = RunInfo{}.tick;
    bool tickSaid_ = false;
    mutable std::mutex lock_;
    View v_;
};

class StatusBoard {
  public:
    // Shows nothing unless enabled (standard error is a terminal and not --quiet).
    StatusBoard(bool enabled, std::optional<double> duration, std::optional<uint64_t> samples);
    ~StatusBoard();
    StatusBoard(const StatusBoard &) = delete;
    StatusBoard &operator=(const StatusBoard &) = delete;

    // A sink for the next device; lives as long as the board.
    StatusSink &add();
    // Redraws the line from every device's view.
    void refresh();
    // Removes the line.
    void clear();
    // A line of its own on standard error (from any thread), above the status line.
    void say(const std::string &text);
    bool enabled() const { return enabled_; }

  private:
    void clearLocked();

    std::mutex lock_;  // standard error, shown_
    bool enabled_;
    bool shown_ = false;
    std::optional<double> duration_;
    std::optional<uint64_t> samples_;
    std::vector<std::unique_ptr<StatusSink>> sinks_;
};

// text cut to at most `columns` terminal columns (UTF-8 sequences count as one).
std::string fitColumns(const std::string &text, std::size_t columns);

}  // namespace record

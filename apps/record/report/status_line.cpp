/*
 * Gathers what the devices' sessions report and draws it as one rewritten terminal line. Each
 * StatusSink keeps its figures in a View behind its own lock. StatusBoard::refresh() copies the
 * views one by one, builds the text without holding the board's lock, and takes that lock just to
 * print. say() and clear() use the same lock and the shown_ flag, so that messages and the line do
 * not mix on standard error.
 */
#include "status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "tick_check.hpp"
#include "units.hpp"

namespace record {

void StatusSink::begin(const RunInfo &info) {
    label_ = info.label;
    tick_ = info.tick;
}

void StatusSink::clockFitted(const ClockFigures &fit) {
    if (tickSaid_ || board_ == nullptr) return;
    const std::optional<TickCheck> check = checkTick(tick_, fit);
    // No verdict yet, or a tick that fits, leaves tickSaid_ unset, so a later fit is checked
    // again.
    if (!check || !check->wrong) return;
    tickSaid_ = true;
    board_->say("quelta-record: warning: " + label_ + ": " + check->message);
}

void StatusSink::write(const Batch &batch) {
    if (batch.size() == 0) return;
    // Summed before the lock is taken, so that a large batch does not hold up the thread that
    // draws.
    double sum = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) sum += batch.current(i);
    const std::lock_guard<std::mutex> g(lock_);
    if (!v_.seen) {
        v_.seen = true;
        v_.firstAt = std::chrono::steady_clock::now();
    }
    // Pairs are counted apart from samples, which come through counts(): the mean divides by the
    // pairs whose currents are in the sum.
    v_.pairs += batch.size();
    v_.sum += sum;
    v_.now = batch.current(batch.size() - 1);
}

void StatusSink::counts(const StreamCounts &c) {
    const std::lock_guard<std::mutex> g(lock_);
    v_.samples = c.samples;
    v_.lost = c.lost;
    v_.discarded = c.discarded;
}

void StatusSink::end(DeviceState, std::string_view reason) {
    const std::lock_guard<std::mutex> g(lock_);
    v_.ended = reason;
}

void StatusSink::lineLost() {
    const std::lock_guard<std::mutex> g(lock_);
    v_.waiting = true;
}

// Ends the waiting without adding a reconnect, unlike resumed(): an instrument that was merely
// absent at the start has not come back from a gap.
void StatusSink::identified(const RunInfo &) {
    const std::lock_guard<std::mutex> g(lock_);
    v_.waiting = false;
}

void StatusSink::resumed(const LineGap &) {
    const std::lock_guard<std::mutex> g(lock_);
    v_.waiting = false;
    ++v_.reconnects;
}

StatusSink::View StatusSink::view() const {
    const std::lock_guard<std::mutex> g(lock_);
    return v_;
}

namespace {

std::string tenths(double seconds) {
    std::array<char, 32> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed, 1);
    return std::string(buf.data(), r.ptr);
}

// Columns of the terminal on standard error; 80 when it does not say.
std::size_t terminalColumns() {
    winsize ws{};
    // A terminal may answer with a width of 0, which is taken as no answer.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

// Counts a column at each byte that begins a character and cuts just before the first one that no
// longer fits, so a sequence is not split. With 3 columns "5 µA" becomes "5 µ", which is 4 bytes.
std::string fitColumns(const std::string &text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        if (used == columns) return text.substr(0, i);
        ++used;
    }
    return text;
}

StatusBoard::StatusBoard(bool enabled, std::optional<double> duration,
                         std::optional<uint64_t> samples)
    : enabled_(enabled), duration_(duration), samples_(samples) {}

StatusBoard::~StatusBoard() {
    clear();
}

// Wipes the status line first, or the message would be written over it. The line stays away until
// the next refresh().
void StatusBoard::say(const std::string &text) {
    const std::lock_guard<std::mutex> g(lock_);
    clearLocked();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

StatusSink &StatusBoard::add() {
    sinks_.push_back(std::make_unique<StatusSink>(this));
    return *sinks_.back();
}

void StatusBoard::refresh() {
    if (!enabled_) return;
    std::vector<StatusSink::View> views;
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto &s : sinks_) {
        views.push_back(s->view());
        // Time runs from the earliest first batch of any device, and stands at 0 until one has
        // come.
        if (views.back().seen && (!first || views.back().firstAt < *first))
            first = views.back().firstAt;
    }
    const double elapsed =
        first ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *first).count()
              : 0;
    std::string line = "recording  " + tenths(elapsed) + " s";
    if (duration_) line += " of " + tenths(*duration_) + " s";
    const bool several = views.size() > 1;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const StatusSink::View &v = views[i];
        line += several ? "  |  " + std::to_string(i + 1) + ": " : "  ";
        // An ended device shows its reason in place of its figures.
        if (!v.ended.empty()) {
            line += "ended (" + v.ended + ")";
            continue;
        }
        line += std::to_string(v.samples);
        if (samples_) line += " of " + std::to_string(*samples_);
        line += " samples";
        if (v.waiting) {
            line += "  waiting for the instrument to come back";
        } else if (v.pairs > 0) {
            const std::array<double, 2> a{v.now, v.sum / static_cast<double>(v.pairs)};
            const std::vector<std::string> t = formatCurrents(a);
            line += "  now " + t[0] + "  mean " + t[1];
        }
        if (v.reconnects > 0) line += "  reconnected " + std::to_string(v.reconnects) + "x";
        if (v.lost > 0) line += "  lost " + std::to_string(v.lost);
        if (v.discarded > 0) line += "  discarded " + std::to_string(v.discarded) + " B";
    }
    // One column short of the width: a line that fills the last column wraps on
    // some terminals.
    const std::size_t columns = terminalColumns();
    // The width less one is kept at 1 or more, as the subtraction is unsigned.
    line = fitColumns(line, columns > 1 ? columns - 1 : 1);
    const std::lock_guard<std::mutex> g(lock_);
    // The carriage return goes back to the line's start, and the erase sequence removes what a
    // longer earlier line left to the right.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void StatusBoard::clear() {
    const std::lock_guard<std::mutex> g(lock_);
    clearLocked();
}

void StatusBoard::clearLocked() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace record

// The exit statuses, one row each: --help's list and the failures that carry
// a status are made from the table, and a test holds the README's table and
// python -m quelta's map to it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace record {

// Up to three words. (Not a plain std::array: GCC 12 cannot read the slots
// left empty in a constant expression.)
class ReasonWords {
  public:
    constexpr ReasonWords(std::initializer_list<std::string_view> words) {
        for (std::string_view w : words) {
            if (n_ == words_.size()) throw "more reason words than a status holds";
            words_[n_++] = w;
        }
    }
    constexpr const std::string_view *begin() const { return words_.data(); }
    constexpr const std::string_view *end() const { return words_.data() + n_; }
    constexpr bool empty() const { return n_ == 0; }

  private:
    std::array<std::string_view, 3> words_{};
    std::size_t n_ = 0;
};

struct ExitStatus {
    int code;
    // python -m quelta's name for it, in lower case (Exit.NO_IDENTITY).
    std::string_view name;
    // The JSON report's exit_reason words that go with it. None for a status
    // no report ends with (usage: nothing was opened).
    ReasonWords reasons;
    // Its line in --help, broken where --help breaks it; the README's table
    // has it on one line.
    std::string_view help;
};

inline constexpr ExitStatus kExitStatuses[] = {
    {0,
     "recorded",
     {"duration", "samples", "signal"},
     "recorded (also when stopped by Ctrl-C or SIGTERM after samples arrived)"},
    {1, "failed", {"failure"}, "unexpected failure, e.g. the simulated instrument could not start"},
    {2,
     "usage",
     {},
     "bad usage or option value (a --serve address that cannot be listened on\n"
     "included); nothing was opened. --recover: no spool to build from.\n"
     "--store: another recorder writes the store. --from: a file that is no\n"
     "recording store, or one of a newer format"},
    {3, "port", {"port"}, "the port cannot be opened or used, e.g. another program has it open"},
    {4, "no_identity", {"no_identity"}, "no identity reply from the instrument within 2 s"},
    {5,
     "no_samples",
     {"no_samples", "no_start_reply", "stalled"},
     "no samples within 3 s of the start, or none for 3 s during the recording"},
    {6,
     "output",
     {"output"},
     "an output file cannot be written (a full disk included), or a sigrok\n"
     "session's spool holds the values of a run that did not finish (build\n"
     "them with --recover); --recover: the archive cannot be written;\n"
     "--from: the store is damaged"},
    {7,
     "line_gone",
     {"line_gone"},
     "the instrument's line went away (unplugged, hung up or failed) and\n"
     "--reconnect was not given; what was recorded up to then is kept and\n"
     "summarised"},
    {8,
     "reader_gone",
     {"reader_gone"},
     "the program reading the rows on standard output (-o -, --raw -,\n"
     "--stats -) stopped reading them"},
    {130, "interrupted", {"interrupted"}, "interrupted before any sample arrived"},
};

// Codes in order, and no name or word twice, so that a word finds one status.
consteval bool exitStatusesWellFormed() {
    std::array<std::string_view, 4 * std::size(kExitStatuses)> words{};
    std::size_t n = 0;
    int last = -1;
    for (const ExitStatus &s : kExitStatuses) {
        if (s.code <= last) return false;
        last = s.code;
        words[n++] = s.name;
        for (std::string_view r : s.reasons)
            if (r != s.name) words[n++] = r;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (words[i] == words[j]) return false;
    return true;
}
static_assert(exitStatusesWellFormed(), "kExitStatuses: codes out of order, or a word twice");

// The code of the status named so; a name not in the table does not compile.
consteval int exitCode(std::string_view name) {
    for (const ExitStatus &s : kExitStatuses)
        if (s.name == name) return s.code;
    throw "not an exit status";
}

inline constexpr int kExitOk = exitCode("recorded");
inline constexpr int kExitFailure = exitCode("failed");
inline constexpr int kExitUsage = exitCode("usage");
inline constexpr int kExitPort = exitCode("port");
inline constexpr int kExitNoIdentity = exitCode("no_identity");
inline constexpr int kExitNoSamples = exitCode("no_samples");
inline constexpr int kExitOutput = exitCode("output");
inline constexpr int kExitLineGone = exitCode("line_gone");
inline constexpr int kExitReaderGone = exitCode("reader_gone");
inline constexpr int kExitInterrupted = exitCode("interrupted");

// A reason word of the JSON report with the status it goes with, both found
// in the table where the word is written, so that a word of no status does not
// compile and no word goes with the wrong status. A status without report
// words is told by its name ("usage").
class ExitReason {
  public:
    // Implicit, so that a failure is written Failure{"stalled", message}.
    consteval ExitReason(const char *word) {
        for (const ExitStatus &s : kExitStatuses) {
            for (std::string_view r : s.reasons)
                if (r == word) set(s, r);
            if (s.reasons.empty() && s.name == word) set(s, s.name);
        }
        if (word_.empty()) throw "not an exit reason of any status";
    }
    constexpr std::string_view word() const { return word_; }
    constexpr int code() const { return code_; }

  private:
    consteval void set(const ExitStatus &s, std::string_view word) {
        code_ = s.code;
        word_ = word;
    }
    std::string_view word_;
    int code_ = 0;
};

// --help's list: a status a line, its code in a column of its own.
std::string exitStatusHelp();

}  // namespace record

// How a recording ends badly: the errors, and the failures that carry an exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "exit_status.hpp"

namespace record {

// A command line that cannot be carried out; the text names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A write that did not reach its file; the text names the file, the reason and
// what to do. err is the errno of the failure when known (EPIPE: the reader of
// a pipe went away), else 0.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
    OutputError(const std::string &what, int error) : std::runtime_error(what), err(error) {}
    int err = 0;
};

// The word of a failure: one whose status is not 0 ("signal" does not compile).
struct FailureReason : ExitReason {
    // Implicit, as ExitReason's.
    consteval FailureReason(const char *word) : ExitReason(word) {
        if (code() == kExitOk) throw "a failure's word has a status other than 0";
    }
};

// Ends a device's run, or the program: the exit status, the one-line message
// and the reason word of the JSON report. Made from the word, which brings its
// status: Failure{"line_gone", message}.
struct Failure {
    Failure(FailureReason why, std::string text)
        : code(why.code()), message(std::move(text)), reason(why.word()) {}
    int code;
    std::string message;
    std::string_view reason;  // the table's, which outlives every failure
};

// The failure an output error stands for: a reader of standard output that
// went away has a status of its own.
Failure outputFailure(const OutputError &e);

}  // namespace record

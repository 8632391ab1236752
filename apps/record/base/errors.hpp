// How a recording ends badly: the exit statuses, and the errors that carry them.
#pragma once

#include <stdexcept>
#include <string>

namespace record {

// Exit statuses, one per kind of outcome; --help lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,        // unexpected: the simulator could not start, out of memory, ...
    kExitUsage = 2,          // bad usage or option value; nothing was opened
    kExitPort = 3,           // the port cannot be opened or used
    kExitNoIdentity = 4,     // no identity reply within the timeout
    kExitNoSamples = 5,      // no samples after the start, or the stream stopped
    kExitOutput = 6,         // an output file cannot be written
    kExitLineGone = 7,       // the line went away: unplugged, hung up or failed
    kExitReaderGone = 8,     // the program reading the CSV on standard output stopped reading
    kExitInterrupted = 130,  // SIGINT or SIGTERM before any sample arrived
};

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

// Ends a device's run, or the program: the exit status, the one-line message
// and the reason word of the JSON report.
struct Failure {
    int code;
    std::string message;
    std::string reason;
};

// The failure an output error stands for: a reader of standard output that
// went away has a status of its own.
Failure outputFailure(const OutputError &e);

}  // namespace record

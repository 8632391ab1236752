/*
 * Sorts write errors by errno: EPIPE becomes kExitReaderGone, anything else, 0 included,
 * kExitOutput.
 */
#include "errors.hpp"

#include <cerrno>

namespace record {

Failure outputFailure(const OutputError &e) {
    if (e.err == EPIPE) return Failure{kExitReaderGone, e.what(), "reader_gone"};
    return Failure{kExitOutput, e.what(), "output"};
}

}  // namespace record

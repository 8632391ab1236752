/*
 * Sorts a failed write by its errno into one of two failures.
 */
#include "errors.hpp"

#include <cerrno>

namespace record {

Failure outputFailure(const OutputError &e) {
    if (e.err == EPIPE) return Failure{"reader_gone", e.what()};
    return Failure{"output", e.what()};
}

}  // namespace record

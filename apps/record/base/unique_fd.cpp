/*
 * Closes the descriptor held, if any, before taking the next.
 */
#include "unique_fd.hpp"

#include <unistd.h>

namespace record {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace record

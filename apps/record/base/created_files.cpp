#include "created_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace record {

namespace {

// Beside the file, hidden, so that a listing of the outputs does not show it
// while the run starts.
std::string asideName(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, at) + "." + path.substr(at) + ".before-start";
}

// Whether another process holds a lock on the file (a recorder writing that
// store): moving it aside would take it from under that writer, whose output
// then refuses it in place instead.
bool lockedElsewhere(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the lock this look took
    return locked;
}

}  // namespace

CreatedFiles::~CreatedFiles() {
    if (keep_) return;
    for (const auto &p : paths_) ::unlink(p.c_str());
    for (const auto &[path, aside] : aside_) ::rename(aside.c_str(), path.c_str());
}

void CreatedFiles::note(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) paths_.push_back(path);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    // Through a link the output writes the file it leads to, which stays.
    if (struct stat l{}; ::lstat(path.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) return;
    if (lockedElsewhere(path)) return;
    const std::string aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) == 0) aside_.emplace_back(path, aside);
}

void CreatedFiles::keep() {
    if (keep_) return;
    keep_ = true;
    for (const auto &[path, aside] : aside_) ::unlink(aside.c_str());
    aside_.clear();
}

}  // namespace record

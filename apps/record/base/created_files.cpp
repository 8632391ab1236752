/*
 * Notes only paths that stat reports as missing (ENOENT), so a file that existed beforehand is not
 * unlinked, even without keep.
 */
#include "created_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace record {

CreatedFiles::~CreatedFiles() {
    if (!keep)
        for (const auto &p : paths_) ::unlink(p.c_str());
}

void CreatedFiles::note(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) paths_.push_back(path);
}

}  // namespace record

// The real sigrok-cli, which the tests of the sigrok session output read the
// files back with; a test skips when it is not installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace record_test {

inline bool haveSigrokCli() {
    return std::system("sigrok-cli --version >/dev/null 2>&1") == 0;
}

}  // namespace record_test

#define REQUIRE_SIGROK_CLI()                                                                \
    if (!record_test::haveSigrokCli())                                                      \
    GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli); the session " \
                    "files are checked by reading them back with it"

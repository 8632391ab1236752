// A test program's devices run under a wake-up budget when the environment says
// QUELTA_TEST_WAKE_BUDGET=SAMPLES,MICROSECONDS: ctest runs the end-to-end and
// stress tests once so and once without, and each must pass unchanged in both.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quelta.h"

namespace testutil {

inline const bool kWakeBudgetMode = [] {
    const char *value = std::getenv("QUELTA_TEST_WAKE_BUDGET");
    int samples = 0, micros = 0;
    if (value == nullptr || std::sscanf(value, "%d,%d", &samples, &micros) != 2) return false;
    if (SetWakeBudget(0, samples, micros) != 0) std::abort();
    return true;
}();

}  // namespace testutil

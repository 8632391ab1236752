// What the tests wait on while the library's reader thread works: a device's
// link state, and a condition polled until it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quelta.h"

namespace testutil {

inline uint8_t LinkState(int handle) {
    return std::atomic_ref<uint8_t>(QueltaDev[handle].state).load(std::memory_order_acquire);
}

// The default is there to end a hang, and is far beyond any wait that passes
// (valgrind's stage included).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testutil

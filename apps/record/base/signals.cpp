#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "errors.hpp"

namespace record {

namespace {

extern "C" void onSignal(int sig) {
    int none = 0;
    if (!stopSignal().compare_exchange_strong(none, sig)) _exit(kExitInterrupted);
}

}  // namespace

std::atomic<int> &stopSignal() {
    static std::atomic<int> signal{0};
    static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
    return signal;
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalBlock::SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() {
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace record

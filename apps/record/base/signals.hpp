// Ctrl-C and SIGTERM: the first asks the recording to stop cleanly, a second
// one quits at once. Only the main thread takes them.
#pragma once

#include <signal.h>

#include <atomic>

namespace record {

// The signal that asked the recording to stop (SIGINT, SIGTERM), 0 while none.
std::atomic<int> &stopSignal();
inline bool interrupted() {
    return stopSignal().load() != 0;
}

// Installs the handlers of SIGINT and SIGTERM, and ignores SIGPIPE: a reader of
// the CSV stream that goes away (... | head) makes the write fail with EPIPE,
// which stops the recording cleanly, instead of killing it.
void installSignalHandlers();

// Blocks SIGINT and SIGTERM while it lives, so that the threads started
// meanwhile (sessions, the library's readers, simulators) inherit the block and
// only the main thread sees the signals.
class SignalBlock {
  public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

  private:
    sigset_t old_;
};

}  // namespace record

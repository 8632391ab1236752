// Ctrl-C and SIGTERM: the first asks the recording to stop cleanly, a second
// one quits at once. Only the main thread takes them.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>

namespace record {

// The signal that asked the recording to stop (SIGINT, SIGTERM), 0 while none.
std::atomic<int> &stopSignal();
inline bool interrupted() {
    return stopSignal().load() != 0;
}

// A second signal quits at once, saying which outputs were not finished: each
// output is noted here while it is not. Both calls are cheap and may be made
// from any thread; a name is cut to fit a fixed table.
class Unfinished {
  public:
    explicit Unfinished(const std::string &name);
    ~Unfinished();  // finished, or given up: either way no longer waited for
    Unfinished(const Unfinished &) = delete;
    Unfinished &operator=(const Unfinished &) = delete;

  private:
    int slot_;
};

// The steps under way that must not leave a half-made file behind, such as an
// archive being built: while any is, a second signal does not end the process
// itself but sets quitAsked(), and the step gives up and calls quitNow(). The
// session hands both to the outputs, which read no process state of their own.
std::atomic<int> &cancellableSteps();
std::atomic<bool> &quitAsked();
// Says on standard error which outputs were not finished and exits with 130.
// Safe in a signal handler.
[[noreturn]] void quitNow();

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

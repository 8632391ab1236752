/*
 * Turns SIGINT and SIGTERM into a stop in two steps. The first signal is stored in stopSignal(),
 * where interrupted() sees it; a later one sets quitAsked() while cancellableSteps() is above 0,
 * and otherwise ends the process through quitNow(). Unfinished objects claim slots in a fixed
 * table, which quitNow() reads with atomics alone, as a signal handler may neither lock nor
 * allocate.
 */
#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "errors.hpp"

namespace record {

namespace {

constexpr std::size_t kSlots = 64;
constexpr std::size_t kNameLength = 240;

// The unfinished outputs: a name is written while its slot is claimed and not
// yet shown, and read by the signal handler only once shown.
struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 shown
    char name[kNameLength];
};
Slot gSlots[kSlots];
// Unfinished outputs beyond the table: counted, so that the message still says
// how many it could not name.
std::atomic<int> gUnnamed{0};

void say(const char *text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        // An error drops the rest of the message, so the handler cannot loop on a closed standard
        // error; a short write goes on below.
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void say(const char *text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    say(text, n);
}

extern "C" void onSignal(int sig) {
    int none = 0;
    // Succeeds only while no signal is stored, so the first number stays and a later signal goes
    // on below.
    if (stopSignal().compare_exchange_strong(none, sig)) return;
    if (cancellableSteps().load() > 0) {
        quitAsked().store(true);
        return;
    }
    quitNow();
}

}  // namespace

Unfinished::Unfinished(const std::string &name) : slot_(-1) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        int free = 0;
        if (!gSlots[i].state.compare_exchange_strong(free, 1)) continue;
        const std::size_t n = std::min(name.size(), kNameLength - 1);
        name.copy(gSlots[i].name, n);
        gSlots[i].name[n] = '\0';
        gSlots[i].state.store(2);
        slot_ = static_cast<int>(i);
        return;
    }
    gUnnamed.fetch_add(1);
}

Unfinished::~Unfinished() {
    if (slot_ >= 0) {
        gSlots[slot_].state.store(0);
    } else {
        gUnnamed.fetch_sub(1);
    }
}

std::atomic<int> &cancellableSteps() {
    static std::atomic<int> steps{0};
    return steps;
}

std::atomic<bool> &quitAsked() {
    static std::atomic<bool> asked{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
    return asked;
}

void quitNow() {
    bool any = false;
    for (const Slot &s : gSlots) {
        if (s.state.load() != 2) continue;
        say(any ? ", " : "quelta-record: quit at once; not finished: ");
        say(s.name);
        any = true;
    }
    if (const int more = gUnnamed.load(); more > 0) {
        // Digits by hand: no formatting in a signal handler.
        char digits[12];
        char *p = digits + sizeof digits;
        *--p = '\0';
        // Filled from the end: 305 is stored as 5, 0, 3 and reads forwards from p. Ten digits and
        // the terminator fit in 12.
        for (int n = more; n > 0; n /= 10) *--p = static_cast<char>('0' + n % 10);
        say(any ? " and " : "quelta-record: quit at once; not finished: ");
        say(p);
        say(any ? " more" : " outputs");
        any = true;
    }
    if (any) say("\n");
    // Runs no destructors and flushes no stdio buffers, which a signal handler must not do.
    _exit(kExitInterrupted);
}

std::atomic<int> &stopSignal() {
    // Constant-initialised, so a first call from the handler runs no guarded initialisation.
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
    // Puts the saved mask back rather than unblocking, so nested blocks hold; it must run on the
    // thread that made the object.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace record

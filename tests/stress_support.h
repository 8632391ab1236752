// Helpers of the stress and fault tests: running a test in fresh processes,
// counting a process's descriptors, threads and memory, and taking samples out
// of a device the way a host does.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelta.h"
#include "wait_for.h"

extern char **environ;

namespace stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::LinkState;
using testutil::WaitFor;

// Sizes of the stress tests are multiplied by QUELTA_STRESS_SCALE (default 1);
// the sanitizer stages of the check script run them smaller.
inline double Scale() {
    const char *s = std::getenv("QUELTA_STRESS_SCALE");
    const double v = s != nullptr ? std::atof(s) : 1.0;
    return v > 0 ? std::clamp(v, 0.05, 10.0) : 1.0;
}

inline uint64_t Scaled(double full, double atLeast) {
    return static_cast<uint64_t>(std::max(full * Scale(), atLeast));
}

constexpr const char *kChildVar = "QUELTA_STRESS_CHILD";

// Index of this process among the children its parent started, or -1 in the parent.
inline int ChildIndex() {
    const char *s = std::getenv(kChildVar);
    return s != nullptr ? std::atoi(s) : -1;
}

inline bool InChild() {
    return ChildIndex() >= 0;
}

// Handles are never reused and a process has 127 of them, so every stress test
// runs its body in fresh processes: this one re-runs the current test in `count`
// children at once (each sees its index through ChildIndex()) and expects each
// to pass within the time limit.
inline void RunInChildren(int count, std::chrono::seconds limit = 600s) {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind(std::string(kChildVar) + "=", 0) != 0) env.emplace_back(*e);
        env.push_back(std::string(kChildVar) + "=" + std::to_string(i));
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string brief = "--gtest_brief=1";
        std::string f = filter;
        char *argv[] = {exe.data(), f.data(), brief.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        pids.push_back(pid);
    }
    const auto deadline = Clock::now() + limit;
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(pids[i], &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (r == 0) {
            kill(pids[i], SIGKILL);
            waitpid(pids[i], &status, 0);
            ADD_FAILURE() << "child " << i << " did not finish within " << limit.count() << " s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << i << (WIFSIGNALED(status) ? " killed by signal " : " exited with ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
}

// A child ends with its parent, so a killed test leaves nothing behind.
inline void DieWithParent() {
    if (InChild()) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(1);
    }
}

inline int CountEntries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Open descriptors and threads of this process.
struct Resources {
    int fds;
    int threads;
    bool operator==(const Resources &) const = default;
};

inline Resources Count() {
    // The directory stream of /proc/self/fd is itself a descriptor while it is read.
    return {CountEntries("/proc/self/fd") - 1, CountEntries("/proc/self/task")};
}

inline std::ostream &operator<<(std::ostream &os, const Resources &r) {
    return os << r.fds << " descriptors, " << r.threads << " threads";
}

// Virtual and resident size of this process, in bytes.
struct Memory {
    double virt = 0;
    double resident = 0;
};

inline Memory MemoryNow() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    return {pages * page, resident * page};
}

// CPU time used so far by the thread with this name, in clock ticks.
inline std::optional<long> ThreadTicks(const std::string &name) {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return std::nullopt;
    std::optional<long> ticks;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) continue;
        std::ifstream statFile(dir + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        if (fields.size() > 12)
            ticks = std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
    }
    closedir(d);
    return ticks;
}

// Runs fn() and returns its result; if it has not returned within `limit`, ends
// the process with a message, so that a call that hangs fails the test at once.
template <class Fn>
auto Within(Clock::duration limit, const char *what, Fn fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread watch([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            std::fprintf(stderr, "%s did not return: the process ends here\n", what);
            std::fflush(stderr);
            _exit(3);
        }
    });
    auto result = fn();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    return result;
}

// The longest ClosePort so far in this process, in microseconds.
inline std::atomic<long> slowestClose{0};

// ClosePort, which must return within 2 s; one that hangs ends the process.
inline int CloseWithin2s(int h) {
    const auto t0 = Clock::now();
    const int r = Within(30s, "ClosePort", [&] { return ClosePort(h); });
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 2s) << "ClosePort(" << h << ")";
    const long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    for (long seen = slowestClose.load();
         us > seen && !slowestClose.compare_exchange_weak(seen, us);) {
    }
    return r;
}

inline uint64_t RecvCount(int h) {
    return std::atomic_ref<uint64_t>(QueltaDev[h].recvCount).load(std::memory_order_acquire);
}
inline uint64_t ReadCount(int h) {
    return std::atomic_ref<uint64_t>(QueltaDev[h].readCount).load(std::memory_order_relaxed);
}

// One sample as GetCurrent handed it out: its own pair (the last of the
// result) and the number of doubles in the result.
struct Taken {
    double time;
    double uA;
    int count;
};

// Takes samples out of device h with GetCurrent, as a host's polling loop does,
// until `n` have come or `timeout` has passed; sleeps `idle` whenever nothing is
// new. Once `finished()` says that the instrument has sent everything, 10 s
// without a new sample end the wait too.
inline std::vector<Taken> Take(
    int h, uint64_t n, Clock::duration timeout, Clock::duration idle = 1ms,
    const std::function<bool()> &finished = [] { return false; }) {
    std::vector<Taken> got;
    got.reserve(static_cast<size_t>(n));
    const auto deadline = Clock::now() + timeout;
    auto lastNew = Clock::now();
    while (got.size() < n && Clock::now() < deadline) {
        const uint64_t before = ReadCount(h);
        int count = 0;
        const double *p = GetCurrent(h, &count);
        if (ReadCount(h) == before) {
            if (!finished()) {
                lastNew = Clock::now();
            } else if (Clock::now() - lastNew > 10s) {
                break;
            }
            std::this_thread::sleep_for(idle);
            continue;
        }
        lastNew = Clock::now();
        got.push_back({p[count - 2], p[count - 1], count});
    }
    return got;
}

}  // namespace stress

/*
 * Builds one Session per device, runs each on its own thread and keeps the calling thread for
 * redrawing the status board until the last report is in. Sessions are made one after another
 * before any thread starts, so the hooks for the board, the part names and the progress report are
 * in place when run() begins. One mutex guards the reports and the count of finished sessions.
 */
#include "run_all.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "parts.hpp"
#include "session.hpp"
#include "signals.hpp"

namespace record {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusInterval = 250ms;

}  // namespace

std::vector<DeviceReport> recordDevices(const RunPlan &plan,
                                        const std::vector<std::vector<Sink *>> &watchers,
                                        int stdoutFd, StatusBoard &board, JsonProgress *progress,
                                        PartNames *partNames) {
    std::vector<std::unique_ptr<Session>> sessions;
    const RecordingStart start = newRecordingStart();
    if (!plan.firstPartAfter.empty())
        board.say("quelta-record: " + plan.firstPartAfter +
                  " is a part from an earlier run: this run's parts start at " +
                  partName("{part}", plan.firstPart));
    for (std::size_t i = 0; i < plan.devices.size(); ++i) {
        std::vector<Sink *> watching{&board.add()};
        if (i < watchers.size())
            watching.insert(watching.end(), watchers[i].begin(), watchers[i].end());
        // Only the first session gets the descriptor, so two devices never share standard output.
        sessions.push_back(std::make_unique<Session>(
            plan, plan.devices[i], watching, i == 0 ? stdoutFd : -1,
            [&board](const std::string &text) { board.say(text); }, start));
        if (partNames != nullptr) sessions.back()->tellParts(*partNames);
        if (progress != nullptr)
            sessions.back()->reportProgress(
                [progress, i](DeviceReport r) { progress->update(i, std::move(r)); });
    }

    std::vector<DeviceReport> reports(sessions.size());
    std::mutex lock;
    std::condition_variable changed;
    std::size_t done = 0;
    std::vector<std::jthread> threads;
    {
        const SignalBlock block;
        for (std::size_t i = 0; i < sessions.size(); ++i)
            threads.emplace_back([&, i] {
                DeviceReport r = sessions[i]->run();
                const std::lock_guard<std::mutex> g(lock);
                reports[i] = std::move(r);
                ++done;
                changed.notify_all();
            });
    }
    std::unique_lock<std::mutex> g(lock);
    while (done < sessions.size()) {
        // Redrawn without the lock, so that a session that ends meanwhile can hand in its report
        // at once.
        g.unlock();
        board.refresh();
        g.lock();
        changed.wait_for(g, kStatusInterval, [&] { return done == sessions.size(); });
    }
    g.unlock();
    // Joins the threads while the mutex and the reports they refer to still exist.
    threads.clear();
    return reports;
}

}  // namespace record

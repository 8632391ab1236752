#include "report.hpp"

#include <cerrno>
#include <cstring>

#include "units.hpp"

namespace record {

int exitStatus(const std::vector<DeviceReport> &reports) {
    const DeviceReport *first = nullptr;
    // With failedAt 2 and 1 the second device's status is returned; on a tie the earlier in the
    // list stays.
    for (const DeviceReport &r : reports)
        if (r.status != 0 && (first == nullptr || r.failedAt < first->failedAt)) first = &r;
    return first != nullptr ? first->status : kExitOk;
}

int finishReports(const RunPlan &plan, const std::vector<DeviceReport> &reports,
                  const std::string &toolVersion, const std::string &libraryVersion,
                  std::FILE *summaryOut, JsonFile *json) {
    int status = exitStatus(reports);
    const auto note = [&](int code) {
        if (status == kExitOk) status = code;
    };
    // The JSON report first, so that the summary can say it was written.
    SummaryContext context;
    context.supplyVolts = plan.supply;
    context.libraryVersion = libraryVersion;
    // A run that recorded nothing (the port absent, no start reply) leaves an
    // earlier run's report as it was, as it leaves that run's files: a unit
    // restarting on a missing instrument would otherwise replace the report
    // of the last recording with one of its failed starts.
    bool recorded = false;
    for (const DeviceReport &r : reports) recorded = recorded || r.samples > 0;
    if (json != nullptr && !recorded && json->replaces()) {
        std::fprintf(stderr, "quelta-record: %s left as it was: nothing was recorded\n",
                     json->path().c_str());
    } else if (json != nullptr) {
        context.json = json->path();
        try {
            json->write(renderJson(reports, {toolVersion, libraryVersion, &plan, status}));
            context.jsonWritten = true;
        } catch (const OutputError &e) {
            std::fprintf(stderr, "quelta-record: %s\n", e.what());
            note(kExitOutput);
        }
    }
    if (plan.trigger) {
        context.trigger =
            std::string(plan.trigger->edge == TriggerPlan::Edge::Above ? "above " : "below ") +
            formatCurrent(plan.trigger->level);
        context.preSeconds = plan.trigger->pre;
    }
    const bool several = reports.size() > 1;
    std::string text;
    for (const DeviceReport &r : reports) {
        if (r.samples == 0) continue;
        if (!plan.quiet) {
            if (!text.empty()) text += "\n";
            text += summaryText(r, context, several);
        } else if (const std::string damage = damageText(r); !damage.empty()) {
            // Quiet drops the summary, not the news that the data has holes.
            std::fprintf(stderr, "quelta-record: warning: %s: %s\n", r.info.label.c_str(),
                         damage.c_str());
        }
    }
    if (several && !plan.quiet) text.append("\n").append(totalsText(reports, context, status));
    if (!text.empty()) {
        std::fputs(text.c_str(), summaryOut);
        if (std::fflush(summaryOut) != 0) {
            std::fprintf(stderr, "quelta-record: cannot write the summary: %s\n",
                         std::strerror(errno));
            note(kExitOutput);
        }
    }
    return status;
}

}  // namespace record

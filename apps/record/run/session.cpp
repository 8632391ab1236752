/*
 * Takes one device, or one instrument of a stored recording, from opening to a finished report.
 * run() first sets up under a single try: it identifies the source, makes the outputs, chains the
 * sinks and lets Recording drive them, and whatever is thrown becomes one Failure. The rest of
 * run() is shared by good and failed runs: it closes the port, gathers counts and failed sinks,
 * tells everyone how the run ended, then finishes the files. Most parts are optionals filled as
 * the setup goes on, so the later code must ask whether each one is there.
 */
#include "session.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "created_files.hpp"
#include "device_source.hpp"
#include "parts.hpp"
#include "port_watch.hpp"
#include "progress.hpp"
#include "reconnect.hpp"
#include "recording.hpp"
#include "registry.hpp"
#include "retention.hpp"
#include "room.hpp"
#include "signals.hpp"
#include "store_source.hpp"
#include "trigger.hpp"
#include "units.hpp"

namespace record {

namespace {

// Order of the devices' failures, for the exit status.
std::atomic<uint64_t> gFailures{0};

// An output of a device's run.
struct Output {
    std::string kind;  // as the summary and the JSON name it: "csv", "plot", ...
    std::string name;  // the file, or "standard output"
    std::unique_ptr<Sink> sink;
    std::unique_ptr<Unfinished> unfinished;  // until it is finished
    const PartedSink *parted = nullptr;      // sink, with --split
    std::string dir;                         // where its files are (RoomGate::dirOf)
};

// Makes the device's outputs, opening their files; notes every file it
// creates in `created` first. With parts (--split) each output whose name
// holds {part} is cut into parts, and the one partNames is for tells it its
// parts. Throws OutputError.
std::vector<Output> makeOutputs(const RunPlan &plan, const DevicePlan &device, int stdoutFd,
                                CreatedFiles &created, const PartClock *parts,
                                const HostClock &clock, PartNames *partNames) {
    std::vector<Output> out;
    // What the outputs heed of the process's signals.
    const QuitSignal quit{&cancellableSteps(), &quitAsked(), quitNow};
    for (const OutputPlan &o : device.outputs) {
        const OutputKind *kind = findOutput(o.kind);
        // An output of a kind that is not found is passed over and gets no entry in the report
        // either.
        if (kind == nullptr) continue;
        const bool toStdout = o.name == "-";
        const bool split = parts != nullptr && hasPart(o.name);
        // Noted before the sink is made, so that a file is already on the list if opening it or a
        // later output throws. With --split it is the first part's name that is noted, not the
        // pattern.
        if (!toStdout && kind->atOnce)
            created.note(split ? partName(o.name, plan.firstPart) : o.name);
        // The exchange hands the descriptor out once: a second output named "-" would get -1.
        const OutputTarget target{
            o.name, toStdout ? std::exchange(stdoutFd, -1) : -1, plan.outputSettings, &clock, quit,
            &plan};
        const std::string shown = toStdout ? "standard output" : o.name;
        std::unique_ptr<PartedSink> parted;
        if (split)
            parted = std::make_unique<PartedSink>(*kind, o.name, plan.outputSettings, *parts,
                                                  &clock, quit, &plan, plan.firstPart);
        if (parted && partNames != nullptr && partNames->pattern() == o.name)
            parted->tell(*partNames);
        // Taken before the move below empties parted. It stays good because the Output owns the
        // sink it points to, and it is null for an output without parts, which is how the code
        // below tells the two apart.
        const PartedSink *partedSink = parted.get();
        out.push_back({o.kind, shown, parted ? std::move(parted) : kind->make(target),
                       std::make_unique<Unfinished>(shown + " (" + o.kind + ")"), partedSink,
                       toStdout ? "" : RoomGate::dirOf(o.name)});
    }
    return out;
}

// The first sample keeps the files the run made, and lets go the ones of an
// earlier run they replace.
class KeepFiles : public Sink {
  public:
    explicit KeepFiles(CreatedFiles &files) : files_(files) {}
    void write(const Batch &batch) override {
        // An empty batch does not count as a sample. This sink is among those behind the trigger,
        // so with one the files are kept only when a batch has been let through.
        if (batch.size() > 0) files_.keep();
    }

  private:
    CreatedFiles &files_;
};

}  // namespace

Session::Session(const RunPlan &plan, const DevicePlan &device, std::vector<Sink *> watchers,
                 int stdoutFd, std::function<void(const std::string &)> say, RecordingStart start)
    : plan_(plan),
      device_(device),
      watchers_(std::move(watchers)),
      stdoutFd_(stdoutFd),
      say_(std::move(say)),
      start_(std::move(start)) {}

// Failures after the setup are kept in the same optional, and only the first is reported. The
// locals refer to each other, so their order of declaration is also the order in which they may be
// torn down, last first.
DeviceReport Session::run() {
    DeviceReport rep;
    rep.info.number = device_.number;
    rep.info.tick = plan_.tick;
    rep.info.port = device_.port.value_or("");
    rep.info.label = device_.port.value_or("simulated instrument");
    RunFigures figures;
    std::optional<Failure> failure;
    // Declared in this order so that the outputs close before the files that
    // a run without samples created are removed, and the device stops first.
    CreatedFiles created;
    KeepFiles keepFiles(created);
    std::optional<PartClock> parts;  // with --split
    HostClock clock(plan_.tick, start_);
    std::vector<Output> outputs;
    std::vector<Sink *> failed;
    std::optional<Device> device;
    std::optional<StoreSource> stored;  // --from
    std::optional<DeviceSource> source;
    std::optional<PortWatch> watch;
    std::optional<ReconnectingSource> reconnecting;
    std::optional<RoomGate> room;
    std::optional<Retention> retention;
    std::optional<TriggerGate> gate;
    std::optional<Recording> rec;
    std::vector<Sink *> sinks = watchers_;
    // Builds a report from whatever exists at the moment, as any of the optionals may still be
    // empty. No output is marked written here, since finish() comes only after the stream. A gap
    // passed in open is added after those the reconnecting source already lists.
    const auto tellProgress = [&](const LineGap *open) {
        DeviceReport r;
        r.info = rep.info;
        r.started = rep.started;
        if (rec) {
            r.samples = rec->counts().samples;
            r.lost = rec->counts().lost;
            r.discarded = rec->counts().discarded;
        }
        if (reconnecting) r.reconnections = reconnecting->gaps();
        if (open != nullptr) r.reconnections.push_back(*open);
        if (room) r.withoutRoom = room->withoutRoom();
        if (retention) {
            r.removedParts = retention->removed();
            r.removedBytes = retention->removedBytes();
        }
        for (Output &out : outputs) {
            OutputNote note{out.kind, out.name, false, {}};
            // This parts is the sink's list of files and hides the PartClock of the same name. A
            // single file is listed only for an output that is split; otherwise it takes two or
            // more.
            if (auto parts = out.sink->parts(); out.parted != nullptr || parts.size() > 1)
                note.parts = std::move(parts);
            r.outputs.push_back(std::move(note));
        }
        r.figures = figures;
        r.clock = clock.figures();
        progress_(std::move(r));
    };
    std::optional<ProgressSink> progress;
    try {
        // With --from there is no device and so no settings to send, no port to watch and no
        // reconnecting; the identity comes from the store.
        if (!plan_.from.empty()) {
            stored.emplace(plan_.from, device_.stored, plan_.start, plan_.end);
            rep.info.label = stored->label();
            rep.info.port = stored->tty();
            rep.info.shownPort = stored->port();
            rep.info.firmware = stored->firmware();
            for (const std::string &note : stored->notes()) say_("quelta-record: " + note);
        } else {
            if (plan_.reconnect && device_.port) {
                // False means a signal came while waiting. It is thrown as a Failure so that it
                // takes the same way out as other errors, through the first handler below.
                if (!openWhenThere(device, *device_.port, watchers_, say_))
                    throw Failure{"interrupted",
                                  *device_.port +
                                      ": interrupted while waiting for the instrument "
                                      "to appear (--reconnect)"};
            } else {
                device.emplace(device_.port);
            }
            rep.info.label = device->label();
            rep.info.port = device->path();
            // Shown under the name it was given, which a by-id link keeps across replugging.
            rep.info.shownPort = device_.port.value_or(device->path());
            rep.info.firmware = device->firmware();
            // Looked up only for a port that was named; the simulated instrument has no serial
            // number to find.
            if (device_.port)
                if (const auto usb =
                        identifyPort(*device_.port, device->path(), portRoots().sys).usb)
                    rep.info.serial = usb->serial;
        }
        // The watchers learn the identity before the outputs are made, so they can name the device
        // even if a file then fails to open.
        for (Sink *s : watchers_) s->identified(rep.info);
        if (plan_.split) parts.emplace(*plan_.split);
        // The part clock has to exist by now, because split outputs are built on it. The settings
        // are sent afterwards, so a file that cannot be opened ends the run before the instrument
        // is changed.
        outputs = makeOutputs(plan_, device_, stdoutFd_, created, parts ? &*parts : nullptr, clock,
                              partNames_);
        if (device) device->configure(plan_.settings);
        // The watchers see the stream as it comes; the figures and the outputs
        // what the trigger, if any, lets through.
        std::vector<Sink *> saved{&keepFiles, &figures};
        if (parts) saved.push_back(&*parts);
        std::vector<RoomGate::Output> written;
        written.reserve(outputs.size());
        // The outputs reach the stream only through the RoomGate and are not listed in saved
        // themselves. That is why their failures are later read from room->failed().
        for (Output &out : outputs) written.push_back({out.sink.get(), out.dir});
        saved.push_back(&room.emplace(written, plan_.minFree, rep.info.label, say_));
        if (progress_) saved.push_back(&progress.emplace(parts ? &*parts : nullptr, tellProgress));
        if (plan_.keep || plan_.keepSize) {
            std::vector<Retention::Output> kept;
            // Only outputs cut into parts are handed over, as one whole file has no older parts to
            // remove.
            for (Output &out : outputs)
                if (out.parted != nullptr) kept.push_back({out.name, out.sink.get()});
            saved.push_back(
                &retention.emplace(kept, plan_.startStamp, plan_.keep, plan_.keepSize, say_));
        }
        // With a trigger the saved sinks go behind the gate, and the gate takes their place next
        // to the watchers. The sample and time limits are given to the gate as well as to the
        // recording, which is also handed the gate.
        if (plan_.trigger) {
            TriggerSettings t;
            t.edge = plan_.trigger->edge;
            t.level = plan_.trigger->level;
            t.preSeconds = plan_.trigger->pre;
            t.samples = plan_.samples;
            t.seconds = plan_.duration;
            gate.emplace(t, saved);
            sinks.push_back(&*gate);
        } else {
            sinks.insert(sinks.end(), saved.begin(), saved.end());
        }
        Source *recorded = stored ? static_cast<Source *>(&*stored) : &source.emplace(*device);
        if (device && plan_.reconnect && device_.port) {
            const PortRoots roots = portRoots();
            // The port is identified now, while the instrument is still there. The reopening step
            // works from this watch, so the watch is declared ahead of the reconnecting source and
            // outlives it.
            watch.emplace(identifyPort(*device_.port, device->path(), roots.sys), roots);
            recorded = &reconnecting.emplace(*source, reopenPort(*watch, plan_.settings, say_),
                                             plan_.tick, say_);
        }
        rec.emplace(*recorded, RecordingLimits{plan_.duration, plan_.samples}, sinks,
                    gate ? &*gate : nullptr);
        rec->keepClock(clock);
        // The start time stays empty when start() returns false, and rep.started follows from
        // that. A stored recording keeps the time it was first made, not the time of this reading.
        if (rec->start())
            rep.info.startedAt =
                stored ? stored->startedAt() : formatUtc(std::chrono::system_clock::now());
        rep.started = !rep.info.startedAt.empty();
        // With a trigger this loop reaches the watchers and the gate, not the saved sinks behind
        // it.
        for (Sink *s : sinks) s->begin(rep.info);
        failure = rec->run();
    } catch (const Failure &f) {
        // A Failure already carries its reason and message. An OutputError is translated, and any
        // other exception becomes a plain "failure" with the device's label in front.
        failure = f;
    } catch (const OutputError &e) {
        failure = outputFailure(e);
    } catch (const std::exception &e) {
        failure = Failure{"failure", rep.info.label + ": " + e.what()};
    }
    if (reconnecting) {
        // Closed before the device, whose source it wraps, and before its gaps are read for the
        // last time.
        reconnecting->close();
        rep.reconnections = reconnecting->gaps();
    }
    if (device) device->close();
    if (rec) {
        rep.samples = rec->counts().samples;
        rep.lost = rec->counts().lost;
        rep.discarded = rec->counts().discarded;
        // Sinks can fail in three places: directly under the recording, behind the trigger gate or
        // behind the room gate. The joined list decides below which outputs are not finished.
        failed = rec->failed();
        if (gate) failed.insert(failed.end(), gate->failed().begin(), gate->failed().end());
        if (room) failed.insert(failed.end(), room->failed().begin(), room->failed().end());
        if (rec->stoppedBySignal())
            rep.stoppedBy = stopSignal().load() == SIGTERM ? "SIGTERM" : "Ctrl-C";
    }

    // A signal after samples have come is an ordinary stop; before the first one it is a failure,
    // unless another failure came first.
    if (rep.samples == 0 && !rep.stoppedBy.empty() && !failure)
        failure =
            Failure{"interrupted", rep.info.label + ": interrupted before any sample arrived"};
    rep.reason = failure                  ? failure->reason
                 : !rep.stoppedBy.empty() ? ExitReason("signal").word()
                 : plan_.samples          ? ExitReason("samples").word()
                                          : ExitReason("duration").word();
    const DeviceState ended = failure ? endState(failure->reason) : DeviceState::Stopped;
    for (Sink *s : watchers_) s->end(ended, rep.reason);
    // An output that keeps how the run ended (the store) hears it too.
    for (Output &out : outputs) out.sink->end(ended, rep.reason);

    // The first failure is the one reported; the files are finished regardless.
    if (rep.samples > 0) {
        // Called here too, so the files are kept whenever samples were counted, even if KeepFiles
        // saw no batch.
        created.keep();
        for (Output &out : outputs) {
            OutputNote note{out.kind, out.name, false, {}};
            if (std::find(failed.begin(), failed.end(), out.sink.get()) == failed.end()) {
                try {
                    out.sink->finish();
                    // Let go only after finish() has returned; when it throws, the mark stays and
                    // note.written remains false.
                    out.unfinished.reset();
                    note.written = true;
                } catch (const OutputError &e) {
                    // The loop goes on to the other outputs, so one that cannot be finished does
                    // not leave the rest incomplete.
                    if (!failure) failure = outputFailure(e);
                }
            }
            // With --split, or a sigrok archive that went on in another file after a gap.
            if (auto parts = out.sink->parts(); out.parted != nullptr || parts.size() > 1)
                note.parts = std::move(parts);
            rep.outputs.push_back(note);
        }
    } else {
        // Without samples nothing is finished or kept; the outputs are still listed, as not
        // written.
        for (Output &out : outputs) rep.outputs.push_back({out.kind, out.name, false, {}});
    }
    if (room) rep.withoutRoom = room->withoutRoom();
    if (retention) {
        rep.removedParts = retention->removed();
        rep.removedBytes = retention->removedBytes();
    }
    rep.figures = figures;
    rep.clock = clock.figures();
    if (gate) {
        rep.triggered = gate->triggered();
        rep.triggerTime = gate->triggerTime();
    }
    if (failure) {
        rep.status = failure->code;
        rep.message = failure->message;
        // Set again because finish() may have brought the first failure after rep.reason was
        // worked out above.
        rep.reason = failure->reason;
        // Counted from 1 across all devices: if two fail, the first to get here has 1 and the
        // other 2. It is atomic because each session runs on its own thread.
        rep.failedAt = ++gFailures;
        say_("quelta-record: " + failure->message);
    }
    return rep;
}

}  // namespace record

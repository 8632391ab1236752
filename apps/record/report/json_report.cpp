/*
 * Turns the reports of a run's devices into one JSON document and puts that document in its place.
 * renderJson passes a single JsonWriter down through the helpers, which append to it in the order
 * the keys appear, so the call order is the document's layout. JsonFile decides at construction
 * whether the name is a stream, written directly, or a file, replaced by renaming a finished
 * temporary one over it. JsonProgress keeps the latest report of the devices under a mutex and
 * sends the document through the same JsonFile while the run goes on.
 */
#include "json_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "json.hpp"
#include "number.hpp"
#include "tick_check.hpp"

namespace record {

namespace {

// Device leaves the switch by break, so the return after it also covers a value outside the
// enumerators.
const char *timeBaseName(TimeBase t) {
    switch (t) {
        case TimeBase::Utc:
            return "utc";
        case TimeBase::Epoch:
            return "epoch";
        case TimeBase::Seconds:
            return "seconds";
        case TimeBase::Device:
            break;
    }
    return "device";
}

void settings(JsonWriter &j, const RunPlan &p) {
    const DeviceSettings &o = p.settings;
    j.beginObject();
    // An unset type is written as 0, not null.
    j.member("type", o.type.value_or(0)).member("mode", o.mode).member("voltage", o.voltage);
    j.member("power", o.power).member("noise_restrain", o.noiseRestrain);
    j.member("discharge", o.discharge).member("tick_s", p.tick).member("supply_V", p.supply);
    j.member("time", timeBaseName(p.outputSettings.time));
    j.endObject();
}

// The instrument's clock against the host's, once two windows of stamps give a
// drift, with what that says of the tick.
void clock(JsonWriter &j, const ClockFigures &c, double tick) {
    // The caller has already written the key, so this path must still write a value. A drift needs
    // two windows, hence null below that.
    if (c.windows < 2) {
        j.null();
        return;
    }
    j.beginObject();
    j.member("drift_ppm", roundFigure(c.driftPpm)).member("residual_us", roundFigure(c.residualUs));
    j.member("windows", static_cast<uint64_t>(c.windows)).member("stamps", c.stamps);
    // A positive drift shortens the implied tick: 0.001 s at 100 ppm gives 0.001 / 1.0001, about
    // 0.0009999 s.
    j.member("implied_tick_s", roundFigure(tick / (1 + c.driftPpm * 1e-6)));
    const std::optional<TickCheck> check = checkTick(tick, c);
    // The message is written just when the check exists and finds the tick wrong; otherwise the
    // member is null.
    j.member("tick_warning",
             check && check->wrong ? std::optional<std::string>(check->message) : std::nullopt);
    j.endObject();
}

void outputs(JsonWriter &j, const DeviceReport &r) {
    j.beginArray();
    for (const OutputNote &o : r.outputs) {
        j.beginObject().member("kind", o.kind).member("file", o.name).member("written", o.written);
        j.key("parts");
        // An output that was not split has null here, not an empty array.
        if (o.parts.empty()) {
            j.null();
        } else {
            j.beginArray();
            for (const PartNote &p : o.parts)
                j.beginObject().member("file", p.name).member("written", p.written).endObject();
            j.endArray();
        }
        j.endObject();
    }
    j.endArray();
}

// Makes an empty string a missing value, so that the member reads null instead of "".
std::optional<std::string> nonEmpty(const std::string &s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

void device(JsonWriter &j, const DeviceReport &r, const JsonContext &c) {
    const RunFigures &f = r.figures;
    const std::optional<double> volts = c.plan->supply;
    // Without pairs, minimum, mean and maximum mean nothing and become null through the two
    // lambdas below. known passes a value on as it is, figure rounds it; charge and counts are
    // written in either case.
    const bool any = f.pairs() > 0;
    const auto known = [&](double v) { return any ? std::optional<double>(v) : std::nullopt; };
    const auto figure = [&](double v) {
        return any ? std::optional<double>(roundFigure(v)) : std::nullopt;
    };
    // value × V / divisor, when the supply is known.
    const auto withVolts = [&](bool also, double value, double divisor) {
        // With 7200 µC at 3 V the product is 21600 µJ: divided by 1e3 that is 21.6 mJ, by 3.6e6 it
        // is 0.006 mWh. `also` adds a second condition, used for the mean power, which needs pairs
        // as well as a supply.
        return volts && also ? std::optional<double>(roundFigure(value * *volts / divisor))
                             : std::nullopt;
    };
    j.beginObject();
    j.member("device", static_cast<uint64_t>(r.info.number)).member("port", r.info.port);
    j.member("label", r.info.label).member("firmware", nonEmpty(r.info.firmware));
    j.key("settings");
    settings(j, *c.plan);
    // The start time counts once the device has started; before that the member is null whatever
    // info holds.
    j.member("started_at", nonEmpty(r.started ? r.info.startedAt : ""));
    j.member("duration_units", static_cast<uint64_t>(f.spanUnits()));
    j.member("duration_s", roundFigure(f.seconds()))
        .member("samples", r.samples)
        .member("pairs", f.pairs());
    j.member("lost", r.lost).member("bytes_discarded", r.discarded).member("gaps", f.gaps);
    j.member("min_uA", known(f.current.min))
        .member("mean_uA", figure(f.mean()))
        .member("max_uA", known(f.current.max));
    j.member("charge_uC", roundFigure(f.charge()))
        .member("charge_uAh", roundFigure(f.charge() / 3600));
    // µA·s times V is µJ.
    j.member("energy_mJ", withVolts(true, f.charge(), 1e3));
    j.member("energy_mWh", withVolts(true, f.charge(), 3.6e6));
    j.member("mean_power_mW", withVolts(any, f.mean(), 1e3));
    j.key("trigger");
    // The edge, level and pre-time come from the plan, but whether and when it fired comes from
    // this device's report.
    if (const std::optional<TriggerPlan> &trigger = c.plan->trigger) {
        j.beginObject();
        j.member("edge", trigger->edge == TriggerPlan::Edge::Above ? "above" : "below");
        j.member("level_uA", trigger->level).member("pre_s", trigger->pre);
        j.member("triggered", r.triggered).member("time_units", r.triggerTime);
        j.endObject();
    } else {
        j.null();
    }
    j.key("reconnections").beginArray();
    for (const LineGap &g : r.reconnections) {
        // An empty backAt marks a gap that has not ended, so its length, next time and missing
        // units are null instead of misleading zeros.
        const bool back = !g.backAt.empty();
        const auto ifBack = [&](double v) {
            return back ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
        };
        j.beginObject()
            .member("went_at", g.wentAt)
            .member("back_at", nonEmpty(g.backAt))
            .member("seconds", back ? std::optional<double>(roundFigure(g.seconds)) : std::nullopt)
            .member("last_time_units", static_cast<uint64_t>(g.lastTime))
            .member("next_time_units", ifBack(g.nextTime))
            .member("missing_units", ifBack(g.units()))
            .endObject();
    }
    j.endArray();
    j.member("removed_parts", r.removedParts).member("removed_bytes", r.removedBytes);
    j.key("without_room").beginArray();
    for (const LineGap &g : r.withoutRoom) {
        const bool back = !g.backAt.empty();
        j.beginObject()
            .member("from", g.wentAt)
            .member("until", nonEmpty(g.backAt))
            .member("seconds", back ? std::optional<double>(roundFigure(g.seconds)) : std::nullopt)
            .member("last_time_units", static_cast<uint64_t>(g.lastTime))
            .member(
                "next_time_units",
                back ? std::optional<uint64_t>(static_cast<uint64_t>(g.nextTime)) : std::nullopt)
            .endObject();
    }
    j.endArray();
    j.key("clock");
    clock(j, r.clock, r.info.tick);
    j.key("outputs");
    outputs(j, r);
    // Empty optionals keep both keys in the document with null, so a reader finds the same members
    // during the run and after it.
    if (c.running)
        j.member("exit_reason", std::optional<std::string>())
            .member("exit_status", std::optional<uint64_t>());
    else
        j.member("exit_reason", r.reason).member("exit_status", static_cast<uint64_t>(r.status));
    j.member("message", nonEmpty(r.message)).member("stopped_by", nonEmpty(r.stoppedBy));
    j.endObject();
}

void totals(JsonWriter &j, const std::vector<DeviceReport> &reports, const JsonContext &c) {
    const Totals sum = sumReports(reports);
    // Energy is worked out from the summed charge, which is possible because the plan has one
    // supply voltage for all its devices.
    const double charge = sum.charge;
    const std::optional<double> volts = c.plan->supply;
    const auto withVolts = [&](double divisor) {
        return volts ? std::optional<double>(roundFigure(charge * *volts / divisor)) : std::nullopt;
    };
    j.beginObject();
    j.member("devices", static_cast<uint64_t>(reports.size())).member("recorded", sum.recorded);
    j.member("samples", sum.samples).member("pairs", sum.pairs).member("lost", sum.lost);
    j.member("bytes_discarded", sum.discarded);
    j.member("charge_uC", roundFigure(charge)).member("charge_uAh", roundFigure(charge / 3600));
    j.member("energy_mJ", withVolts(1e3)).member("energy_mWh", withVolts(3.6e6));
    j.member("exit_status", c.running
                                ? std::optional<uint64_t>()
                                : std::optional<uint64_t>(static_cast<uint64_t>(c.exitStatus)));
    j.endObject();
}

}  // namespace

std::string renderJson(const std::vector<DeviceReport> &reports, const JsonContext &c) {
    JsonWriter j(JsonWriter::Style::Indented);
    j.beginObject();
    j.member("tool", "quelta-record").member("tool_version", c.toolVersion);
    j.member("library_version", c.libraryVersion);
    j.member("exit_status", c.running
                                ? std::optional<uint64_t>()
                                : std::optional<uint64_t>(static_cast<uint64_t>(c.exitStatus)));
    j.key("devices").beginArray();
    for (const DeviceReport &r : reports) device(j, r, c);
    j.endArray();
    // With a single device the totals would repeat its figures, so the key is left out.
    if (reports.size() > 1) {
        j.key("totals");
        totals(j, reports, c);
    }
    j.endObject();
    return j.text() + "\n";
}

namespace {

// The error number comes in as an argument, so building the message cannot change it. Being
// noreturn, it lets callers go on as if the failed case were gone.
[[noreturn]] void cannotWrite(const std::string &path, int err) {
    throw OutputError("cannot write " + path + ": " + std::strerror(err) +
                          (err == ENOSPC ? "; free some space or write elsewhere with --json"
                                         : "; choose another file with --json"),
                      err);
}

// A new file beside target, for the report to be renamed from; its name and
// descriptor. Throws OutputError naming path.
std::pair<std::string, int> besides(const std::string &target, const std::string &path) {
    const std::filesystem::path t(target);
    // The same directory keeps the later rename within one file system: out/run.json gives
    // out/.run.json.XXXXXX. mkstemp overwrites the X's in place, so name then holds the real file
    // name. The caller must close the descriptor and rename or unlink the file.
    std::string name =
        (t.parent_path() / std::string(".").append(t.filename().string()).append(".XXXXXX"))
            .string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) cannotWrite(path, errno);
    return {name, fd};
}

}  // namespace

JsonFile::JsonFile(const std::string &path)
    : path_(path == "-" ? "standard output" : path),
      unfinished_(std::make_unique<Unfinished>(path_ + " (json)")) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // A name that does not exist yet fails this test and takes the temporary-file way below.
    if (path == "-" ||
        (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
         !std::filesystem::is_directory(st))) {
        direct_.emplace(path, -1, "--json");
        return;
    }
    if (!ec && std::filesystem::is_directory(st)) cannotWrite(path, EISDIR);
    // Through a link the report replaces the file it leads to, not the link.
    target_ = std::filesystem::weakly_canonical(path, ec).string();
    // If the links cannot be resolved, the name is used as given.
    if (ec) target_ = path;
    // Making and removing a temporary file shows that the directory accepts one, so a bad path
    // throws here and not after the recording.
    const auto [probe, fd] = besides(target_, path);
    ::close(fd);
    ::unlink(probe.c_str());
    // The mode a file made by open() would get, or the one the old report has.
    // Read here, before any other thread runs.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can be read just by setting it, hence the two calls above. A mask of 022 gives 0644.
    mode_ = 0666 & ~mask;
    struct stat old {};
    // An existing report's permissions win over the mask; 07777 strips the file type from st_mode.
    if (::stat(target_.c_str(), &old) == 0) mode_ = old.st_mode & 07777;
}

void JsonFile::write(const std::string &document) {
    // The stream is closed after one document, which is why JsonProgress::update asks replaces()
    // before it writes.
    if (direct_) {
        direct_->write(document.data(), document.size());
        direct_->close();
        unfinished_.reset();
        return;
    }
    const auto [temp, fd] = besides(target_, path_);
    // mkstemp creates the file for its owner alone, so the mode worked out earlier has to be set.
    int err = ::fchmod(fd, mode_) == 0 ? 0 : errno;
    // A short write advances done and the loop sends the remainder; EINTR leaves err at 0 and
    // tries again from the same offset.
    for (std::size_t done = 0; done < document.size() && err == 0;) {
        const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // On the disk before it takes the old report's place.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Close runs even after a failure, to give the descriptor back, but the first error is the one
    // kept.
    if (::close(fd) != 0 && err == 0) err = errno;
    // The rename swaps the files in one step: a reader finds the old report or the new one, not a
    // partial one.
    if (err == 0 && ::rename(temp.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        // The old report is still in place here, and unfinished_ stays set.
        cannotWrite(path_, err);
    }
    unfinished_.reset();
}

JsonProgress::JsonProgress(JsonFile &file, JsonContext context, std::size_t devices)
    : file_(file), context_(std::move(context)), reports_(devices) {
    context_.running = true;
    // Numbers are filled in beforehand, counting from 1, so a device that has not reported yet
    // still appears under its own number.
    for (std::size_t i = 0; i < devices; ++i) reports_[i].info.number = static_cast<int>(i + 1);
}

void JsonProgress::update(std::size_t device, DeviceReport report) {
    if (!file_.replaces()) return;
    // Held through the write as well as the store, so that documents from several threads reach
    // the file one after another and an older one cannot replace a newer one.
    const std::lock_guard<std::mutex> g(lock_);
    if (device >= reports_.size()) return;
    reports_[device] = std::move(report);
    try {
        file_.write(renderJson(reports_, context_));
    } catch (const OutputError &e) {
        // An OutputError stops here, so a full disk does not end the device's recording; said_ is
        // guarded by the same lock.
        if (!said_) std::fprintf(stderr, "quelta-record: %s\n", e.what());
        said_ = true;
    }
}

}  // namespace record

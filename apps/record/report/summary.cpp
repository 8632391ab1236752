/*
 * Takes a device's figures from its pairs as they stream past and, once the run is over, turns its
 * report into text. RunFigures::write() updates the figures batch by batch and keeps no pairs.
 * summaryText() reads them from the finished DeviceReport, and totalsText() adds several reports
 * up through sumReports(). The text functions return strings and print nothing: finishReports()
 * joins the blocks and writes them, and uses damageText() alone for a quiet run.
 */
#include "summary.hpp"

#include <algorithm>
#include <array>

#include "parts.hpp"
#include "registry.hpp"
#include "tick_check.hpp"
#include "units.hpp"
#include "valid.hpp"

namespace record {

// Compares each pair's time with the one before, also across batches, since last is kept between
// calls. Times 10, 11, 15 give one gap and 15 - 11 - 1 = 3 missing units.
void RunFigures::write(const Batch &batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const double t = batch.time(i);
        const double v = batch.current(i);
        // Tested before add(), so the first pair sets the start and is not taken for a gap.
        if (current.empty()) {
            first = t;
        } else if (t != last + 1) {
            ++gaps;
            // A time that repeats or goes back counts as a gap but skips no units; the test also
            // keeps a negative number out of the unsigned cast.
            if (t > last + 1) missingUnits += static_cast<uint64_t>(t - last - 1);
        }
        last = t;
        current.add(v);
    }
}

namespace {

std::string count(uint64_t n) {
    return std::to_string(n);
}

// The file, or with --split the parts' pattern and their count (and their
// names when they follow an earlier run's), or the files it went on in after
// gaps.
std::string shown(const OutputNote &o) {
    if (o.parts.empty()) return o.name;
    // A first part with the output's own name means that the files went on after gaps, so each is
    // named. Otherwise the name is a pattern, shown with the number of parts, such as "(3 parts)".
    if (o.parts.front().name == o.name) {
        std::string files = o.name;
        for (std::size_t i = 1; i < o.parts.size(); ++i) files += ", " + o.parts[i].name;
        return files;
    }
    std::string text =
        o.name + " (" + std::to_string(o.parts.size()) + (o.parts.size() == 1 ? " part" : " parts");
    // After an earlier run's parts the numbers do not begin at 1.
    if (hasPart(o.name) && o.parts.front().name != partName(o.name, 1))
        text +=
            ": " + o.parts.front().name + (o.parts.size() == 1 ? "" : " to " + o.parts.back().name);
    return text + ")";
}

// Whether the output writes every pair: its file is named beside them.
bool holdsPairs(const OutputNote &o) {
    // A kind the registry does not know counts as not holding the pairs, so summaryText() lists it
    // among the other outputs.
    const OutputKind *k = findOutput(o.kind);
    return k != nullptr && k->allPairs;
}

// Takes the first such output in the report's order; null makes summaryText() say that the pairs
// were not written.
const OutputNote *pairsOutput(const DeviceReport &r) {
    for (const OutputNote &o : r.outputs)
        if (holdsPairs(o)) return &o;
    return nullptr;
}

// "-o", the option of the output that writes every pair.
std::string pairsOption() {
    for (const OutputKind &k : outputKinds())
        if (k.allPairs) return k.option();
    return "";
}

std::string currentLine(const RunFigures &f) {
    const std::array<double, 3> v{f.current.min, f.mean(), f.current.max};
    const std::vector<std::string> t = formatCurrents(v);
    return "min " + t[0] + "   mean " + t[1] + "   max " + t[2];
}

// The JSON report's line, as the other outputs have theirs.
std::string jsonLine(const SummaryContext &c) {
    if (c.json.empty()) return "";
    return "  json       " + (c.jsonWritten ? c.json : "(" + c.json + " could not be written)") +
           "\n";
}

}  // namespace

// Serves both the warning line in summaryText() and the message of a quiet run, and an empty
// result means there is nothing to warn of. Either count above 0 is enough, and both are then
// given.
std::string damageText(const DeviceReport &r) {
    if (r.lost == 0 && r.discarded == 0) return "";
    return "the recording is incomplete: " + count(r.lost) + " samples lost, " +
           count(r.discarded) +
           " bytes discarded; the rows there are missing or interpolated (check the cable, any USB "
           "hub and the load of this machine)";
}

// Builds the block line by line, leaving out lines that do not apply to the run. With numbered
// set, the device's number and status are added and the JSON line is left to totalsText(), so that
// it appears once for the whole run.
std::string summaryText(const DeviceReport &r, const SummaryContext &c, bool numbered) {
    const RunFigures &f = r.figures;
    std::string text = "quelta-record summary";
    if (numbered) text += ", device " + std::to_string(r.info.number);
    text += "\n";
    // The port's name and the firmware text are the outside's bytes.
    text += "  port       " + printableText(r.info.label) + "\n";
    text += "  firmware   " +
            (r.info.firmware.empty() ? std::string("(none reported)")
                                     : printableText(r.info.firmware)) +
            " (library " + c.libraryVersion + ")\n";
    if (r.started) text += "  started    " + r.info.startedAt + "\n";
    text += "  samples    " + count(r.samples) + " received\n";
    // Without the trigger the line says that nothing was saved. With it, the wording depends on
    // preSeconds, because the figures then also cover the time saved before the trigger.
    if (!c.trigger.empty())
        text +=
            "  trigger    " + c.trigger +
            (r.triggered && r.triggerTime
                 ? ": at device time " + count(static_cast<uint64_t>(*r.triggerTime)) +
                       (c.preSeconds > 0
                            ? "; the figures below are of what was saved, from " +
                                  formatSeconds(c.preSeconds) + " before it on"
                            : std::string("; the figures below are of what was saved from it on"))
                 : ": never came; nothing was saved") +
            "\n";
    text += "  pairs      " + count(f.pairs());
    // Tells three cases apart: no output for the pairs, one that was finished, and one that failed
    // on the way and may hold part of them.
    if (const OutputNote *csv = pairsOutput(r); csv == nullptr) {
        text += " (not written: no " + pairsOption() + ")";
    } else if (csv->written) {
        text += " written to " + shown(*csv);
    } else {
        text += " (" + csv->name + " could not be written whole)";
    }
    text += "\n";
    // The span runs from the first to the last pair with both included, gaps too. Times 10, 11, 15
    // are 3 pairs but 6 units, which is 60 µs at a tick of 1e-5 s.
    text += "  duration   " + count(static_cast<uint64_t>(f.spanUnits())) + " device time units, " +
            formatSeconds(f.seconds()) + " at " + formatTick(r.info.tick) + " per unit\n";
    // Without pairs there are no extremes and no mean to show.
    if (f.pairs() > 0) {
        text += "  current    " + currentLine(f) + "\n";
        text += "  charge     " + formatCharge(f.charge()) + "\n";
        if (c.supplyVolts) {
            // Charge is in µC, so times volts it is µJ; the mean in µA times volts is µW. 200 µC
            // at 3 V is 600 µJ.
            text += "  energy     " + formatEnergy(f.charge() * *c.supplyVolts) + " at " +
                    significant(*c.supplyVolts, 4) + " V\n";
            text += "  power      " + formatPower(f.mean() * *c.supplyVolts) + " mean\n";
        }
    }
    if (f.gaps > 0)
        text += "  gaps       " + count(f.gaps) + " (" + count(f.missingUnits) +
                " device time units without pairs)\n";
    // An empty backAt marks a gap still open when the recording ended. It has no end time or
    // length to print, so just the last time before it is given.
    for (const LineGap &g : r.reconnections)
        text += "  reconnect  line gone at " + g.wentAt +
                (g.backAt.empty()
                     ? " after device time " + count(static_cast<uint64_t>(g.lastTime)) +
                           "; the instrument had not come back when the recording ended"
                     : " for " + formatSeconds(g.seconds) + ": nothing recorded from device time " +
                           count(static_cast<uint64_t>(g.lastTime)) + " to " +
                           count(static_cast<uint64_t>(g.nextTime)) + " (" +
                           count(static_cast<uint64_t>(g.units())) + " units)") +
                "\n";
    // Built like the reconnect lines: an empty backAt means that the outputs did not start writing
    // again.
    for (const LineGap &g : r.withoutRoom)
        text += "  no room    from " + g.wentAt +
                (g.backAt.empty() ? " to the end: the outputs wrote nothing after device time " +
                                        count(static_cast<uint64_t>(g.lastTime))
                                  : " for " + formatSeconds(g.seconds) +
                                        ": the outputs wrote nothing from device time " +
                                        count(static_cast<uint64_t>(g.lastTime)) + " to " +
                                        count(static_cast<uint64_t>(g.nextTime))) +
                " (--min-free)\n";
    if (r.removedParts > 0)
        text += "  removed    " + count(r.removedParts) + " old parts (" + count(r.removedBytes) +
                " bytes; --keep, --keep-size)\n";
    text += "  lost       " + count(r.lost) +
            " samples (overwritten in the library's ring before they were read)\n";
    text += "  discarded  " + count(r.discarded) + " bytes (damaged, dropped from the stream)\n";
    if (const std::string damage = damageText(r); !damage.empty())
        text += "  warning    " + damage + "\n";
    // The tick is checked once more against the clock's final figures, so the warning also stands
    // in the summary and not just among the messages of the run.
    if (const std::optional<TickCheck> tick = checkTick(r.info.tick, r.clock); tick && tick->wrong)
        text += "  warning    " + tick->message + "\n";
    for (const OutputNote &o : r.outputs) {
        // The output of the pairs has its place on the pairs line, and one that was not finished
        // is not named here as a result.
        if (holdsPairs(o) || !o.written) continue;
        std::string label = o.kind;
        // Pads to the column of the fixed labels: "json" gets 7 spaces to make 11. A kind of 11
        // characters or more still gets one space after it.
        label.resize(std::max<std::size_t>(label.size() + 1, 11), ' ');
        text += "  " + label + shown(o) + "\n";
    }
    if (!numbered) text += jsonLine(c);
    if (!r.stoppedBy.empty()) text += "  stopped    by " + r.stoppedBy + "\n";
    // Gives the message of a failed device, or the one-word reason in brackets when there is no
    // message.
    if (numbered)
        text += "  status     " + std::to_string(r.status) +
                (r.message.empty() ? std::string(" (") + r.reason + ")" : ": " + r.message) + "\n";
    return text;
}

// Charges can be added directly, because each was already multiplied by its own device's tick.
// Devices that failed add their figures too; they are left out of recorded alone.
Totals sumReports(const std::vector<DeviceReport> &reports) {
    Totals t;
    for (const DeviceReport &r : reports) {
        t.samples += r.samples;
        t.pairs += r.figures.pairs();
        t.lost += r.lost;
        t.discarded += r.discarded;
        t.charge += r.figures.charge();
        if (r.status == 0) ++t.recorded;
    }
    return t;
}

// The energy is the summed charge times the one supply voltage given for the run. finishReports()
// passes exitStatus after it has tried the JSON report, so a failure to write that already shows
// on the status line.
std::string totalsText(const std::vector<DeviceReport> &reports, const SummaryContext &c,
                       int exitStatus) {
    const Totals t = sumReports(reports);
    std::string text = "quelta-record totals, " + std::to_string(reports.size()) + " devices\n";
    text += "  recorded   " + std::to_string(t.recorded) + " of " + std::to_string(reports.size()) +
            " devices to their end\n";
    text += "  samples    " + count(t.samples) + " received\n";
    text += "  pairs      " + count(t.pairs) + "\n";
    text += "  charge     " + formatCharge(t.charge) + "\n";
    if (c.supplyVolts) text += "  energy     " + formatEnergy(t.charge * *c.supplyVolts) + "\n";
    text += "  lost       " + count(t.lost) + " samples\n";
    text += "  discarded  " + count(t.discarded) + " bytes\n";
    text += jsonLine(c);
    text += "  status     " + std::to_string(exitStatus) + "\n";
    return text;
}

}  // namespace record

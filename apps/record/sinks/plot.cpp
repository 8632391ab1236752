/*
 * Draws a recording as one SVG chart without keeping its pairs. PlotSink adds each pair to running
 * figures, used for the subtitle, and to an Envelope, whose fixed number of buckets cover twice
 * the time whenever the recording outgrows them. Nothing is drawn until finish(), where
 * renderSvg() reduces the buckets to columns, chooses the axes from the columns' extremes and
 * builds the page as a string. The elements are written in painting order: grid, band, mean line,
 * frame, legend.
 */
#include "plot.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "markup.hpp"
#include "units.hpp"

namespace record {

Envelope::Envelope() : buckets_(kBuckets) {}

void Envelope::add(double time, double microamps) {
    // A NaN current has no place in a minimum or maximum, and an infinite time would find no
    // bucket however often the halves were merged.
    if (std::isnan(microamps) || !std::isfinite(time)) return;
    if (pairs_ == 0) {
        origin_ = time;
        last_ = time;
    }
    last_ = std::max(last_, time);
    // A time before the first one (the instrument's clock stepped back) is
    // counted in the first bucket.
    const double offset = std::max(0.0, time - origin_);
    // Each bucket covers width_ time units: at a width of 4, an offset of 10 falls in bucket 2.
    std::size_t index = static_cast<std::size_t>(offset / static_cast<double>(width_));
    // One merge may not be enough after a long pause. Were there 8 buckets of width 1, an offset
    // of 50 would go from index 50 to 25, 12 and then 6, three merges.
    while (index >= kBuckets) {
        mergeHalves();
        index = static_cast<std::size_t>(offset / static_cast<double>(width_));
    }
    buckets_[index].add(microamps);
    ++pairs_;
    used_ = std::max(used_, index + 1);
}

// Joins neighbouring buckets in place, which halves the time resolution and frees the upper half.
// Bucket i is written only after 2i and 2i + 1 are read, and later rounds read further up, so
// nothing is overwritten too early. kBuckets has to be even, or the last bucket would be lost.
void Envelope::mergeHalves() {
    for (std::size_t i = 0; i < kBuckets / 2; ++i) {
        Bucket m = buckets_[2 * i];
        m.add(buckets_[2 * i + 1]);
        buckets_[i] = m;
    }
    // These buckets are already merged into the lower half; left as they are, their values would
    // be counted a second time.
    std::fill(buckets_.begin() + kBuckets / 2, buckets_.end(), Bucket{});
    width_ *= 2;
    // Rounds up to keep a last bucket without a partner: 5 used buckets become 3.
    used_ = (used_ + 1) / 2;
}

std::vector<Envelope::Column> Envelope::columns(std::size_t maxColumns) const {
    std::vector<Column> out;
    if (pairs_ == 0 || maxColumns == 0) return out;
    const std::size_t n = used_;
    // Never more columns than used buckets, so that each column gets at least one.
    const std::size_t cols = std::min(maxColumns, n);
    const double w = static_cast<double>(width_);
    out.reserve(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        // Integer bounds leave no bucket out and use none twice: 10 buckets in 4 columns are cut
        // at 0, 2, 5, 7 and 10.
        const std::size_t first = c * n / cols;
        const std::size_t last = (c + 1) * n / cols;  // one past
        Column col;
        col.start = origin_ + static_cast<double>(first) * w;
        // The last bucket is seldom full, so the end is held to one unit past the latest time:
        // with origin 0, width 8 and a last time of 19, the third bucket ends at 20, not 24.
        col.end = std::min(origin_ + static_cast<double>(last) * w, last_ + 1);
        Bucket values;
        for (std::size_t i = first; i < last; ++i) values.add(buckets_[i]);
        // A column without values is still returned, since renderSvg() breaks the trace at it.
        if (!values.empty()) {
            col.min = values.min;
            col.max = values.max;
            col.mean = values.mean();
            col.count = values.count;
        }
        out.push_back(col);
    }
    return out;
}

namespace {

// Page layout, in SVG pixels: a plot area of 1000 columns.
constexpr double kWidth = 1120;
constexpr double kHeight = 570;
constexpr double kLeft = 90;
constexpr double kTop = 72;
constexpr double kPlotW = 1000;
constexpr double kPlotH = 400;
constexpr double kBottom = kTop + kPlotH;
constexpr std::size_t kColumns = 1000;

// Text of a coordinate, to a tenth of a pixel. std::to_chars writes a decimal point in every
// locale, as SVG needs.
std::string num(double v) {
    std::array<char, 64> buf{};
    // The words nan or inf would make the attribute invalid.
    if (!std::isfinite(v)) v = 0;
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
    std::string s(buf.data(), r.ptr);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    // A value such as -0.04 is rounded to -0.0 and cut to -0 by the line above.
    return s == "-0" ? "0" : s;
}

// 1, 2 or 5 times a power of ten, near span / 5.
double niceStep(double span) {
    // span must be above 0 for the logarithm. For 130, raw is 26, p is 10 and f is 2.6, which
    // gives a step of 20; an f of 7.5 or more moves on to the next power of ten.
    const double raw = span / 5;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / p;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}

int decimalsFor(double step) {
    // A step of 0.05 has a logarithm of about -1.3, floored to -2, so two decimals; a step of 20
    // needs none. The small addend keeps a logarithm that comes out a hair under a whole number
    // from costing one decimal more.
    return std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
}

std::string fixedText(double v, int decimals) {
    std::array<char, 64> buf{};
    // Ticks are reached by repeated addition, so the one at zero can be a tiny remainder, which
    // might print with a minus sign.
    if (std::fabs(v) < 1e-12) v = 0;
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
    return std::string(buf.data(), r.ptr);
}

struct Tick {
    double value;  // axis units: µA or seconds
    std::string label;
    // Minor ticks get a fainter line and have no label.
    bool major = true;
};

struct CurrentAxis {
    bool log = false;
    double lo = 0, hi = 1;  // µA
    std::vector<Tick> ticks;
    std::string title;
    std::string note;  // what the reader must know, e.g. clamped values

    double y(double v) const {
        double f;
        if (log) {
            // Values below lo, zero and negative ones among them, are raised to lo, as they have
            // no usable logarithm. With lo 1 and hi 1000, a value of 10 is a third of the way up.
            f = (std::log10(std::max(v, lo)) - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
        } else {
            f = (v - lo) / (hi - lo);
        }
        // SVG's y grows downwards, hence the subtraction; the clamp keeps the trace inside the
        // frame.
        return kBottom - std::clamp(f, 0.0, 1.0) * kPlotH;
    }
};

CurrentAxis linearAxis(double vmin, double vmax) {
    CurrentAxis a;
    // Zero is part of a linear axis even when the values lie far from it, so heights can be
    // compared.
    const double lo = std::min(0.0, vmin);
    double hi = std::max(0.0, vmax);
    // Only zeros were measured: a range of 1 keeps y() from dividing by zero and niceStep() from a
    // logarithm of zero.
    if (!(hi > lo)) hi = lo + 1;
    // A small margin keeps the trace off the frame; ticks fall inside.
    const double pad = (hi - lo) * 0.03;
    a.lo = lo < 0 ? lo - pad : 0;
    a.hi = hi + pad;
    const double step = niceStep(hi - lo);
    const Scale s = currentScale(std::max(std::fabs(lo), std::fabs(hi)));
    // Ticks are spaced in µA but labelled in the chosen unit, so the decimals follow the divided
    // step: 500 over a divisor of 1000 is 0.5 and takes one.
    const int decimals = decimalsFor(step / s.divisor);
    // Starts at the first multiple of step inside the axis, which puts a tick at zero: values from
    // -30 to 100 give a lower end of -33.9, a step of 20 and ticks from -20 to 100.
    for (double v = std::ceil(a.lo / step) * step; v <= a.hi; v += step)
        a.ticks.push_back({v, fixedText(v / s.divisor, decimals)});
    a.title = std::string("current (") + s.unit + ")";
    return a;
}

CurrentAxis logAxis(double vmin, double vmax, double minPositive) {
    CurrentAxis a;
    a.log = true;
    // Both ends go out to whole decades: 3.2 to 4500 becomes 1 to 10000. minPositive must be above
    // 0.
    a.lo = std::pow(10.0, std::floor(std::log10(minPositive)));
    a.hi = std::pow(10.0, std::ceil(std::log10(vmax)));
    // A lone value that is itself a power of ten, say 100, would give both ends the same place.
    if (!(a.hi > a.lo)) a.hi = a.lo * 10;
    // Rounded, as the logarithm of the ratio can fall just short of a whole number and a plain
    // cast would drop a decade.
    const int decades = static_cast<int>(std::lround(std::log10(a.hi / a.lo)));
    for (int k = 0; k <= decades; ++k) {
        const double v = a.lo * std::pow(10.0, k);
        a.ticks.push_back({v, formatCurrent(v, 1)});
        // The top decade gets no minor ticks, as they would lie above hi.
        if (k < decades && decades <= 8)
            for (int m = 2; m <= 9; ++m) a.ticks.push_back({v * m, "", false});
    }
    a.title = "current (log scale)";
    if (vmin <= 0)
        a.note = "values at or below 0 (lowest " + formatCurrent(vmin) + ") are drawn at " +
                 formatCurrent(a.lo, 1);
    return a;
}

struct TimeAxis {
    double t0 = 0, t1 = 1;  // device time
    double tick = 1e-5;
    std::vector<Tick> ticks;  // value: seconds since t0
    std::string title;

    // Needs t1 above t0, which timeAxis() sees to.
    double x(double t) const { return kLeft + (t - t0) / (t1 - t0) * kPlotW; }
};

TimeAxis timeAxis(double t0, double t1, double tick) {
    TimeAxis a;
    a.t0 = t0;
    a.t1 = t1 > t0 ? t1 : t0 + 1;
    a.tick = tick;
    const double seconds = (a.t1 - a.t0) * tick;
    const Scale s = timeScale(seconds);
    const double step = niceStep(seconds / s.divisor);
    const int decimals = decimalsFor(step);
    // v runs in the displayed unit and is stored back in seconds. The small factor keeps the last
    // tick when the added steps end a hair past the range.
    for (double v = 0; v <= seconds / s.divisor * (1 + 1e-9); v += step)
        a.ticks.push_back({v * s.divisor, fixedText(v, decimals)});
    a.title = std::string("time since the first sample (") + s.unit + ")";
    return a;
}

}  // namespace

std::string renderSvg(const Envelope &envelope, const PlotInfo &info) {
    const std::vector<Envelope::Column> cols = envelope.columns(kColumns);

    // Infinities give way to the first real value. A vmin that stays infinite means no data, and a
    // minPositive that does means nothing a log axis could show.
    double vmin = std::numeric_limits<double>::infinity();
    double vmax = -vmin;
    double minPositive = vmin;
    for (const auto &c : cols) {
        if (c.count == 0) continue;
        vmin = std::min(vmin, c.min);
        vmax = std::max(vmax, c.max);
        // The mean counts as well: in a column from -5 to 100 with a mean of 0.5, the axis must
        // reach down to 0.5 for the mean line to show.
        for (const double v : {c.min, c.mean, c.max})
            if (v > 0) minPositive = std::min(minPositive, v);
    }
    const bool empty = !std::isfinite(vmin);
    if (empty) vmin = vmax = 0;

    CurrentAxis ya;
    if (info.logAxis && std::isfinite(minPositive)) {
        ya = logAxis(vmin, vmax, minPositive);
    } else {
        ya = linearAxis(vmin, vmax);
        if (info.logAxis) ya.note = "no positive current to show on a log axis: drawn linear";
    }
    const TimeAxis xa = cols.empty() ? timeAxis(0, 1, info.tick)
                                     : timeAxis(cols.front().start, cols.back().end, info.tick);

    std::string s;
    s.reserve(64 * 1024);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(kHeight) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
    // Titles and labels are escaped because a bare & or < in one would make the whole SVG
    // unreadable.
    s += "<title>" + escapeMarkup(info.title) + "</title>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"26\" font-size=\"17\" font-weight=\"bold\">" +
         escapeMarkup(info.title) + "</text>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"48\" fill=\"#444444\">" + escapeMarkup(info.subtitle) +
         "</text>\n";

    // Grid and tick labels.
    s += "<g id=\"y-axis\" stroke=\"#e3e3e3\" stroke-width=\"1\">\n";
    // Text in this group inherits its stroke and would be outlined in grey, hence the stroke of
    // none on each label.
    for (const Tick &t : ya.ticks) {
        const std::string y = num(ya.y(t.value));
        s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + y + "\" x2=\"" + num(kLeft + kPlotW) +
             "\" y2=\"" + y + "\"" + (t.major ? "" : " stroke=\"#f2f2f2\"") + "/>\n";
        if (!t.label.empty())
            s += "<text x=\"" + num(kLeft - 8) + "\" y=\"" + y +
                 "\" dy=\"4\" text-anchor=\"end\" stroke=\"none\" fill=\"#222222\">" +
                 escapeMarkup(t.label) + "</text>\n";
    }
    s += "<text transform=\"translate(22 " + num(kTop + kPlotH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222222\">" +
         escapeMarkup(ya.title) + "</text>\n";
    s += "</g>\n";
    s += "<g id=\"x-axis\" stroke=\"#e3e3e3\" stroke-width=\"1\">\n";
    for (const Tick &t : xa.ticks) {
        // Ticks are in seconds but x() takes device time: at 1e-5 s per unit, 2 s lie 200000 units
        // after t0.
        const std::string x = num(xa.x(xa.t0 + t.value / info.tick));
        s += "<line x1=\"" + x + "\" y1=\"" + num(kTop) + "\" x2=\"" + x + "\" y2=\"" +
             num(kBottom + 5) + "\"/>\n";
        s += "<text x=\"" + x + "\" y=\"" + num(kBottom + 20) +
             "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222222\">" + escapeMarkup(t.label) +
             "</text>\n";
    }
    s += "<text x=\"" + num(kLeft + kPlotW / 2) + "\" y=\"" + num(kBottom + 44) +
         "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222222\">" + escapeMarkup(xa.title) +
         "</text>\n";
    s += "</g>\n";

    // Data: one sub-path per run of columns with data, so gaps stay visible.
    std::string band;
    std::string mean;
    for (std::size_t i = 0; i < cols.size();) {
        if (cols[i].count == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cols.size() && cols[j].count > 0) ++j;
        // The band's outline runs along the maxima from left to right, then back along the minima
        // in the next loop, and Z closes it. Points sit at the middle of their column.
        for (std::size_t k = i; k < j; ++k) {
            const std::string x = num((xa.x(cols[k].start) + xa.x(cols[k].end)) / 2);
            band += (k == i ? "M" : "L") + x + " " + num(ya.y(cols[k].max));
            mean += (k == i ? "M" : "L") + x + " " + num(ya.y(cols[k].mean));
        }
        // Counts down from j - 1 to i; the test comes before the decrement, so the unsigned index
        // also stops correctly at an i of 0.
        for (std::size_t k = j; k-- > i;)
            band.append("L")
                .append(num((xa.x(cols[k].start) + xa.x(cols[k].end)) / 2))
                .append(" ")
                .append(num(ya.y(cols[k].min)));
        band += "Z";
        i = j;
    }
    if (!band.empty()) {
        // A run of a single column encloses no area; the band's stroke is what makes it visible.
        s += "<path id=\"envelope\" d=\"" + band +
             "\" fill=\"#9ecae1\" stroke=\"#9ecae1\" stroke-width=\"1\" "
             "stroke-linejoin=\"round\"/>\n";
        s += "<path id=\"mean\" d=\"" + mean +
             "\" fill=\"none\" stroke=\"#08519c\" stroke-width=\"1.2\" "
             "stroke-linejoin=\"round\"/>\n";
    } else {
        s += "<text x=\"" + num(kLeft + kPlotW / 2) + "\" y=\"" + num(kTop + kPlotH / 2) +
             "\" text-anchor=\"middle\" fill=\"#888888\">no samples</text>\n";
    }
    // Drawn after the data so that the frame lies over the trace.
    s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kPlotW) +
         "\" height=\"" + num(kPlotH) + "\" fill=\"none\" stroke=\"#555555\"/>\n";

    // Legend.
    const double ly = kHeight - 16;
    s += "<g id=\"legend\" fill=\"#222222\">\n";
    s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(ly - 10) +
         "\" width=\"18\" height=\"10\" fill=\"#9ecae1\"/>\n";
    s += "<text x=\"" + num(kLeft + 24) + "\" y=\"" + num(ly) + "\">min to max per column</text>\n";
    s += "<line x1=\"" + num(kLeft + 180) + "\" y1=\"" + num(ly - 5) + "\" x2=\"" +
         num(kLeft + 198) + "\" y2=\"" + num(ly - 5) +
         "\" stroke=\"#08519c\" stroke-width=\"2\"/>\n";
    s += "<text x=\"" + num(kLeft + 204) + "\" y=\"" + num(ly) + "\">mean per column</text>\n";
    if (!ya.note.empty())
        s += "<text x=\"" + num(kLeft + 340) + "\" y=\"" + num(ly) + "\" fill=\"#a33000\">" +
             escapeMarkup(ya.note) + "</text>\n";
    s += "</g>\n";
    s += "</svg>\n";
    return s;
}

PlotSink::PlotSink(const std::string &path, bool logAxis, std::string option)
    : file_(path, -1, std::move(option)), logAxis_(logAxis) {}

void PlotSink::write(const Batch &batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Tested before add(), which would end the empty state; later pairs then leave first_
        // alone.
        if (figures_.empty()) first_ = batch.time(i);
        last_ = batch.time(i);
        figures_.add(batch.current(i));
        envelope_.add(batch.time(i), batch.current(i));
    }
}

void PlotSink::finish() {
    // A second call finds the file closed and does nothing.
    if (!file_.isOpen()) return;
    const Accumulator<> &f = figures_;
    // The last pair lasts one unit too: times 100 to 199 span 100 units, or 1 ms at 1e-5 s each.
    const double units = f.empty() ? 0 : last_ - first_ + 1;
    PlotInfo info;
    info.title = "Current drawn: " + info_.label +
                 (info_.firmware.empty() ? "" : ", firmware " + info_.firmware);
    const std::array<double, 3> v{f.min, f.mean(), f.max};
    const std::vector<std::string> c = formatCurrents(v);
    // The charge takes each pair as one unit long: 100 pairs of 50 µA at 1e-5 s make 0.05 µC.
    info.subtitle = std::to_string(f.count) + " pairs over " + formatSeconds(units * info_.tick) +
                    " (" + formatTick(info_.tick) + " per unit)  \u00b7  min " + c[0] +
                    "  \u00b7  mean " + c[1] + "  \u00b7  max " + c[2] + "  \u00b7  charge " +
                    formatCharge(f.sum * info_.tick);
    if (!info_.startedAt.empty()) info.subtitle += "  \u00b7  started " + info_.startedAt;
    info.tick = info_.tick;
    info.logAxis = logAxis_;
    const std::string svg = renderSvg(envelope_, info);
    file_.write(svg.data(), svg.size());
    file_.close();
}

}  // namespace record

#include "json_report.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace record {

namespace {

// A JSON object written member by member.
class Object {
  public:
    explicit Object(std::string indent) : indent_(std::move(indent)) {}

    Object &raw(const std::string &key, const std::string &json) {
        text_ += (text_.empty() ? "{\n" : ",\n") + indent_ + "  " + quote(key) + ": " + json;
        return *this;
    }
    Object &str(const std::string &key, const std::string &v) { return raw(key, quote(v)); }
    Object &strOrNull(const std::string &key, const std::string &v) {
        return raw(key, v.empty() ? "null" : quote(v));
    }
    Object &num(const std::string &key, double v) { return raw(key, number(v)); }
    Object &num(const std::string &key, std::optional<double> v) {
        return raw(key, v ? number(*v) : "null");
    }
    Object &count(const std::string &key, uint64_t v) { return raw(key, std::to_string(v)); }
    Object &integer(const std::string &key, std::optional<int> v) {
        return raw(key, v ? std::to_string(*v) : "null");
    }
    Object &boolean(const std::string &key, std::optional<bool> v) {
        return raw(key, v ? (*v ? "true" : "false") : "null");
    }
    std::string done() const { return text_.empty() ? "{}" : text_ + "\n" + indent_ + "}"; }

    static std::string quote(const std::string &s) {
        std::string out = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (c < 0x20) {
                        std::array<char, 8> buf{};
                        std::snprintf(buf.data(), buf.size(), "\\u%04x", c);
                        out += buf.data();
                    } else {
                        out += ch;  // UTF-8 passes as it is
                    }
            }
        }
        return out + "\"";
    }
    static std::string number(double v) {
        if (!std::isfinite(v)) return "null";
        if (v == 0) return "0";
        std::array<char, 64> buf{};
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
        return std::string(buf.data(), r.ptr);
    }

  private:
    std::string indent_;
    std::string text_;
};

std::string settings(const RunPlan &p, const std::string &indent) {
    const DeviceSettings &o = p.settings;
    Object s(indent);
    s.integer("type", o.type.value_or(0));
    s.integer("mode", o.mode);
    s.integer("voltage", o.voltage);
    s.boolean("power", o.power);
    s.integer("noise_restrain", o.noiseRestrain);
    s.boolean("discharge", o.discharge);
    s.num("tick_s", p.tick);
    s.num("supply_V", p.supply);
    return s.done();
}

std::string outputs(const DeviceReport &r, const std::string &indent) {
    if (r.outputs.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < r.outputs.size(); ++i) {
        Object o(indent + "  ");
        o.str("kind", r.outputs[i].kind);
        o.str("file", r.outputs[i].name);
        o.boolean("written", r.outputs[i].written);
        out += (i ? ",\n" : "\n") + indent + "  " + o.done();
    }
    return out + "\n" + indent + "]";
}

std::string device(const DeviceReport &r, const JsonContext &c, const std::string &indent) {
    const RunFigures &f = r.figures;
    const std::optional<double> volts = c.plan->supply;
    const bool any = f.pairs > 0;
    const auto known = [&](double v) { return any ? std::optional<double>(v) : std::nullopt; };
    Object d(indent);
    d.count("device", static_cast<uint64_t>(r.info.number));
    d.str("port", r.info.port);
    d.str("label", r.info.label);
    d.strOrNull("firmware", r.info.firmware);
    d.raw("settings", settings(*c.plan, indent + "  "));
    d.strOrNull("started_at", r.started ? r.info.startedAt : "");
    d.count("duration_units", static_cast<uint64_t>(f.spanUnits()));
    d.num("duration_s", f.seconds());
    d.count("samples", r.samples);
    d.count("pairs", f.pairs);
    d.count("lost", r.lost);
    d.count("bytes_discarded", r.discarded);
    d.count("gaps", f.gaps);
    d.num("min_uA", known(f.min));
    d.num("mean_uA", known(f.mean()));
    d.num("max_uA", known(f.max));
    d.num("charge_uC", f.charge());
    d.num("charge_uAh", f.charge() / 3600);
    // µA·s times V is µJ.
    d.num("energy_mJ", volts ? std::optional<double>(f.charge() * *volts / 1e3) : std::nullopt);
    d.num("energy_mWh", volts ? std::optional<double>(f.charge() * *volts / 3.6e6) : std::nullopt);
    d.num("mean_power_mW",
          volts && any ? std::optional<double>(f.mean() * *volts / 1e3) : std::nullopt);
    if (const std::optional<TriggerPlan> &trigger = c.plan->trigger) {
        Object t(indent + "  ");
        t.str("edge", trigger->edge == TriggerPlan::Edge::Above ? "above" : "below");
        t.num("level_uA", trigger->level);
        t.num("pre_s", trigger->pre);
        t.boolean("triggered", r.triggered);
        t.num("time_units", r.triggerTime);
        d.raw("trigger", t.done());
    } else {
        d.raw("trigger", "null");
    }
    d.raw("outputs", outputs(r, indent + "  "));
    d.str("exit_reason", r.reason);
    d.count("exit_status", static_cast<uint64_t>(r.status));
    d.strOrNull("message", r.message);
    d.strOrNull("stopped_by", r.stoppedBy);
    return d.done();
}

std::string totals(const std::vector<DeviceReport> &reports, const JsonContext &c,
                   const std::string &indent) {
    const Totals sum = sumReports(reports);
    const double charge = sum.charge;
    const std::optional<double> volts = c.plan->supply;
    Object t(indent);
    t.count("devices", reports.size());
    t.count("recorded", sum.recorded);
    t.count("samples", sum.samples);
    t.count("pairs", sum.pairs);
    t.count("lost", sum.lost);
    t.count("bytes_discarded", sum.discarded);
    t.num("charge_uC", charge);
    t.num("charge_uAh", charge / 3600);
    t.num("energy_mJ", volts ? std::optional<double>(charge * *volts / 1e3) : std::nullopt);
    t.num("energy_mWh", volts ? std::optional<double>(charge * *volts / 3.6e6) : std::nullopt);
    t.count("exit_status", static_cast<uint64_t>(c.exitStatus));
    return t.done();
}

}  // namespace

std::string renderJson(const std::vector<DeviceReport> &reports, const JsonContext &c) {
    Object doc("");
    doc.str("tool", "quelta-record");
    doc.str("tool_version", c.toolVersion);
    doc.str("library_version", c.libraryVersion);
    doc.count("exit_status", static_cast<uint64_t>(c.exitStatus));
    std::string list = "[";
    for (std::size_t i = 0; i < reports.size(); ++i)
        list += (i ? ",\n" : "\n") + std::string("    ") + device(reports[i], c, "    ");
    list += reports.empty() ? "]" : "\n  ]";
    doc.raw("devices", list);
    if (reports.size() > 1) doc.raw("totals", totals(reports, c, "  "));
    return doc.done() + "\n";
}

JsonFile::JsonFile(const std::string &path) : path_(path == "-" ? "standard output" : path) {
    file_.reset(path == "-" ? stdout : std::fopen(path.c_str(), "w"));
    if (!file_)
        throw OutputError("cannot write " + path + ": " + std::strerror(errno) +
                              "; choose another file with --json",
                          errno);
}

void JsonFile::write(const std::string &document) {
    if (!file_) return;
    errno = 0;
    bool ok = std::fwrite(document.data(), 1, document.size(), file_.get()) == document.size() &&
              std::fflush(file_.get()) == 0;
    int err = ok ? 0 : errno;
    std::FILE *f = file_.release();
    if (f != stdout && std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (err == 0) err = EIO;
        throw OutputError("cannot write " + path_ + ": " + std::strerror(err) +
                              (err == ENOSPC ? "; free some space or write elsewhere with --json"
                                             : "; choose another file with --json"),
                          err);
    }
}

}  // namespace record

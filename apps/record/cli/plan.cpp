#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <utility>

#include "options.hpp"
#include "parse.hpp"
#include "parts.hpp"
#include "registry.hpp"

namespace record {

namespace {

// ".csv" of "trace.csv", "" without an extension.
std::string extension(const std::string &name) {
    // Only dots in the last path component count: in "out.d/trace" the dot at 3 lies before the
    // start at 6, so there is no extension.
    const std::size_t start = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
    const std::size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not a format.
    if (dot == std::string::npos || dot <= start) return "";
    const std::string ext = name.substr(dot);
    // An ending that holds a brace, as in "trace.{port}", depends on the expansion, so it counts
    // as no extension and passes the format check.
    return ext.find_first_of("{}") == std::string::npos ? ext : "";
}

// The recording's start as {start} gives it, a UTC stamp such as
// 20270104T031200Z: taken once, when the first name is expanded, so that
// every output of the run carries the same one and a restart never opens an
// earlier run's file.
const std::string &startStamp() {
    static const std::string stamp = [] {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
        return std::string(text);
    }();
    return stamp;
}

bool hasPlaceholder(const std::string &name) {
    return name.find("{n}") != std::string::npos || name.find("{port}") != std::string::npos;
}

// Devices such as /dev/null may take several outputs; what a path leads to is
// compared, not how it is spelt.
bool isDevice(const std::string &name) {
    std::error_code ec;
    // The path need not exist for this; if it cannot be resolved, the name is judged as spelt.
    const std::filesystem::path p = std::filesystem::weakly_canonical(name, ec);
    if ((ec ? std::filesystem::path(name) : p).string().starts_with("/dev/")) return true;
    const auto st = std::filesystem::status(name, ec);
    return !ec && (std::filesystem::is_character_file(st) || std::filesystem::is_fifo(st));
}

// The path a name leads to, links and dots resolved as far as it exists. Made
// absolute first: weakly_canonical keeps a relative name whose first part does
// not exist as it is ("out.csv"), but resolves one that starts with an
// existing directory ("./out.csv"), so two spellings of a new file would differ.
std::filesystem::path resolved(const std::string &name, std::error_code &ec) {
    const std::filesystem::path absolute = std::filesystem::absolute(name, ec);
    if (ec) return {};
    return std::filesystem::weakly_canonical(absolute, ec);
}

// Whether two names lead to one file: the same path once links and dots are
// resolved, or two links of one existing file.
bool sameFile(const std::string &a, const std::string &b) {
    std::error_code ea, eb;
    const std::filesystem::path ca = resolved(a, ea);
    const std::filesystem::path cb = resolved(b, eb);
    if (!ea && !eb && ca == cb) return true;
    return std::filesystem::equivalent(a, b, ea) && !ea;
}

}  // namespace

std::string portTag(const std::optional<std::string> &port) {
    if (!port) return "sim";
    // Trailing slashes go first, or the basename would be empty: "/dev/ttyUSB0/" gives "ttyUSB0".
    std::string p = *port;
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string expandName(const std::string &name, int number,
                       const std::optional<std::string> &port) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        if (name.compare(i, 3, "{n}") == 0) {
            out += std::to_string(number);
            i += 3;
        } else if (name.compare(i, 6, "{port}") == 0) {
            out += portTag(port);
            i += 6;
        } else if (name.compare(i, 7, "{start}") == 0) {
            out += startStamp();
            i += 7;
        } else {
            out += name[i++];
        }
    }
    return out;
}

RunPlan makePlan(const Options &o) {
    struct Named {
        const OutputKind *kind;
        std::string name;
    };
    std::vector<Named> outputs;
    for (const OutputKind &k : outputKinds())
        if (const std::string name = o.output(k.kind()); !name.empty())
            outputs.push_back({&k, name});

    // A name whose ending says another format than its output writes: a
    // chart named .png would be SVG all the same.
    for (const Named &n : outputs) {
        const std::string ext = extension(n.name);
        if (ext.empty() || n.name == "-") continue;
        std::string lower;
        for (const char c : ext)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool fits = false;
        for (std::string_view rest = n.kind->extensions; !rest.empty();) {
            const std::size_t space = std::min(rest.find(' '), rest.size());
            fits |= rest.substr(0, space) == lower;
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        if (!fits) {
            const std::string_view first =
                n.kind->extensions.substr(0, n.kind->extensions.find(' '));
            throw UsageError(n.kind->option() + " " + inQuotes(n.name) + ": " + n.kind->option() +
                             " writes " + std::string(n.kind->format) + ", not " + ext +
                             "; give a name ending in " + std::string(first));
        }
    }

    // {part} is the number of a --split part.
    for (const Named &n : outputs) {
        if (o.split && n.name == "-")
            throw UsageError(
                "--split: " + n.kind->option() +
                " - cannot be cut into files; give a file name, e.g. " + n.kind->option() +
                " trace-{part}" +
                std::string(n.kind->extensions.substr(0, n.kind->extensions.find(' '))));
        if (!o.split && n.name.find("{part}") != std::string::npos)
            throw UsageError(n.kind->option() + " " + inQuotes(n.name) +
                             ": {part} stands for the part of --split; add --split TIME");
    }
    if (o.split && outputs.empty())
        throw UsageError("--split cuts the outputs into parts: add -o FILE.csv or another output");

    std::vector<std::string> stdoutUsers;
    for (const Named &n : outputs)
        if (n.name == "-") stdoutUsers.push_back(n.kind->option());
    if (o.json == "-") stdoutUsers.push_back("--json");
    if (stdoutUsers.size() > 1)
        throw UsageError(stdoutUsers[0] + " - and " + stdoutUsers[1] +
                         " - both want standard output; write one of them to a file");
    if (std::max(o.ports.size(), o.stored.size()) > 1) {
        for (const Named &n : outputs)
            if (n.name == "-")
                throw UsageError(n.kind->option() +
                                 " -: standard output carries one instrument's rows; with "
                                 "several --port give a file name with {n} or {port}, e.g. " +
                                 n.kind->option() + " trace-{n}.csv");
        for (const Named &n : outputs)
            if (n.kind->perDevice && !hasPlaceholder(n.name))
                throw UsageError(n.kind->option() + " " + inQuotes(n.name) +
                                 ": with several --port the name needs " +
                                 "{n} or {port} so that each instrument gets a file of its own, " +
                                 "e.g. " + n.kind->option() + " trace-{n}" + extension(n.name));
    }

    RunPlan plan;
    static_cast<RunSettings &>(plan) = o;
    std::vector<std::pair<std::string, std::string>> files;  // option, expanded name
    const std::size_t devices =
        std::max<std::size_t>(o.from.empty() ? o.ports.size() : o.stored.size(), 1);
    for (std::size_t d = 0; d < devices; ++d) {
        DevicePlan device;
        device.number = static_cast<int>(d + 1);
        if (!o.ports.empty()) device.port = o.ports[d];
        // --from: the instruments keep their numbers and ports of the recording.
        if (d < o.stored.size()) {
            device.number = device.stored = o.stored[d].first;
            device.port = o.stored[d].second;
        }
        for (const Named &n : outputs) {
            // A device (/dev/null) is not cut into parts.
            const std::string given = o.split && !isDevice(n.name) ? withPart(n.name) : n.name;
            const std::string name =
                n.name == "-" ? n.name : expandName(given, device.number, device.port);
            device.outputs.push_back({std::string(n.kind->kind()), name});
            // A file of all devices (the store) is listed once.
            if (name != "-" && (n.kind->perDevice || d == 0))
                files.emplace_back(n.kind->option(), name);
        }
        plan.devices.push_back(std::move(device));
        for (const Named &n : outputs)
            if (n.name.find("{start}") != std::string::npos) plan.startStamp = startStamp();
    }
    // An earlier run's parts beside the names (a restart in the same folder)
    // are left as they are: every output starts after the highest one.
    if (o.split)
        for (const DevicePlan &device : plan.devices)
            for (const OutputPlan &out : device.outputs)
                if (const auto found = highestPart(out.name);
                    found && found->number >= plan.firstPart) {
                    plan.firstPart = found->number + 1;
                    plan.firstPartAfter = found->path;
                }
    if (!o.json.empty() && o.json != "-") files.emplace_back("--json", o.json);
    for (std::size_t i = 0; i < files.size(); ++i)
        for (std::size_t j = i + 1; j < files.size(); ++j)
            if (!isDevice(files[i].second) && sameFile(files[i].second, files[j].second))
                throw UsageError(files[i].first + " and " + files[j].first +
                                 " name the same file " + inQuotes(files[i].second));
    return plan;
}

}  // namespace record

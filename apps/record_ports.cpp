/*
 * Finds serial ports that could hold an instrument by reading a device directory and its
 * serial/by-id links. Both passes fill one map keyed by the resolved device path, so a device and
 * its aliases end up in one entry. The entries are then checked for access and sorted by number.
 * Directories that cannot be read add nothing and raise no error.
 */
#include "record_ports.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

namespace record {

namespace {

namespace fs = std::filesystem;

// Orders names with their digit runs compared as numbers.
bool naturalLess(const std::string &a, const std::string &b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string da = a.substr(i, ie - i);
            const std::string db = b.substr(j, je - j);
            // Without leading zeros the longer run is the larger number, so ttyUSB2 comes before
            // ttyUSB10 and no run can overflow an integer.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out here, and the one with less left goes first.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<PortEntry> listPorts(const std::string &devDir) {
    std::map<std::string, std::vector<std::string>> found;  // device -> aliases
    std::error_code ec;
    for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) {
            std::error_code pathEc;
            const fs::path device = fs::weakly_canonical(it->path(), pathEc);
            // Indexing creates the entry even without aliases, so a port with no by-id link is
            // still listed.
            found[pathEc ? it->path().string() : device.string()];
        }
    }
    const fs::path byId = fs::path(devDir) / "serial" / "by-id";
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        // Resolved like the names above, so the link lands on the same key.
        const fs::path target = fs::canonical(it->path(), linkEc);
        if (linkEc) continue;  // a dangling link: the device has gone
        found[target.string()].push_back(it->path().string());
    }
    std::vector<PortEntry> out;
    for (auto &[device, aliases] : found) {
        std::sort(aliases.begin(), aliases.end());
        out.push_back({device, aliases, ::access(device.c_str(), R_OK | W_OK) == 0});
    }
    // The map is in plain text order, which puts ttyUSB10 before ttyUSB2.
    std::sort(out.begin(), out.end(), [](const PortEntry &a, const PortEntry &b) {
        return naturalLess(a.device, b.device);
    });
    return out;
}

}  // namespace record

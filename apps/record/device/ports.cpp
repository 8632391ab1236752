/*
 * Lists serial ports and reads from sysfs which USB device stands behind each. listPorts gathers
 * tty names and by-id links in one map keyed by the resolved device path, so a device reached both
 * ways is one entry with its links as aliases; then it checks access, adds usbInfo and sorts.
 * Missing directories and dangling links shorten the list, and absent attributes read as empty
 * strings.
 */
#include "ports.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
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
            // Without leading zeros the longer run is the larger number: for ttyUSB2 and ttyUSB10
            // the runs have 1 and 2 digits, so ttyUSB2 comes first. Runs of equal length compare
            // as text, so nothing is converted and nothing can overflow.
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
    // One name is used up here and the shorter comes first; equal names give false, as std::sort
    // requires.
    return a.size() - i < b.size() - j;
}

// The first line of a sysfs attribute, without its line end; "" when absent.
std::string attribute(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    // If the file cannot be opened, the line stays empty.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

}  // namespace

std::optional<UsbInfo> usbInfo(const std::string &sysDir, const std::string &name) {
    std::error_code ec;
    // The link has to be resolved first: the parents of the real directory are the hardware tree,
    // those of the link's path are not.
    fs::path dir = fs::canonical(fs::path(sysDir) / "class" / "tty" / name / "device", ec);
    if (ec) return std::nullopt;
    // The tty's device is a USB interface (ttyACM) or a port of a USB serial
    // converter (ttyUSB); the USB device with its descriptors is a few levels up.
    for (int up = 0; up < 6 && !dir.empty() && dir != dir.root_path();
         ++up, dir = dir.parent_path()) {
        // For .../1-2/1-2:1.0/ttyUSB0 the first two directories have no idVendor and the third,
        // 1-2, has it.
        if (!fs::exists(dir / "idVendor", ec)) continue;
        UsbInfo u;
        u.vendorId = attribute(dir / "idVendor");
        u.productId = attribute(dir / "idProduct");
        u.manufacturer = attribute(dir / "manufacturer");
        u.product = attribute(dir / "product");
        u.serial = attribute(dir / "serial");
        return u;
    }
    return std::nullopt;
}

std::string describePort(const PortEntry &p) {
    std::string text = p.device;
    if (p.usb) {
        const UsbInfo &u = *p.usb;
        text += "  USB " + u.vendorId + ":" + u.productId;
        if (!u.manufacturer.empty()) text += "  " + u.manufacturer;
        if (!u.product.empty()) text += "  " + u.product;
        if (!u.serial.empty()) text += "  serial " + u.serial;
    }
    for (const auto &a : p.aliases) text += "\n    " + a + " -> " + p.device;
    if (!p.accessible) text += "\n    no read/write permission: add yourself to the dialout group";
    return text;
}

std::vector<PortEntry> listPorts(const std::string &devDir, const std::string &sysDir) {
    std::map<std::string, std::vector<std::string>> found;  // device -> aliases
    std::error_code ec;
    for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) {
            // Has its own error code, because a failure stored in ec would end the listing.
            std::error_code pathEc;
            const fs::path device = fs::weakly_canonical(it->path(), pathEc);
            found[pathEc ? it->path().string() : device.string()];
        }
    }
    const fs::path byId = fs::path(devDir) / "serial" / "by-id";
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        const fs::path target = fs::canonical(it->path(), linkEc);
        if (linkEc) continue;  // a dangling link: the device has gone
        found[target.string()].push_back(it->path().string());
    }
    std::vector<PortEntry> out;
    for (auto &[device, aliases] : found) {
        std::sort(aliases.begin(), aliases.end());
        out.push_back({device, aliases, ::access(device.c_str(), R_OK | W_OK) == 0,
                       usbInfo(sysDir, fs::path(device).filename().string())});
    }
    // The map's plain string order puts ttyUSB10 before ttyUSB2, hence this second sort.
    std::sort(out.begin(), out.end(), [](const PortEntry &a, const PortEntry &b) {
        return naturalLess(a.device, b.device);
    });
    return out;
}

}  // namespace record

/*
 * Finds the port an instrument came back on and sleeps until the directories it could appear in
 * change. identifyPort takes the USB identity once; findInstrument compares it with what sysfs
 * says now, first for the port as named, then for the tty nodes in the device directory. PortWatch
 * keeps the identity, the roots and an inotify descriptor across the tries. Its await says nothing
 * of what changed, so a caller alternates await and find.
 */
#include "port_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace record {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a wait looks at giveUp(): the signals and the duration.
constexpr auto kSlice = 50ms;

bool sameUsb(const UsbInfo &a, const UsbInfo &b) {
    return a.vendorId == b.vendorId && a.productId == b.productId && a.serial == b.serial;
}

bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The USB device of a port: by the tty name it leads to, else by its own name.
std::optional<UsbInfo> usbOf(const std::string &port, const std::string &sysDir) {
    std::error_code ec;
    const fs::path device = fs::canonical(port, ec);
    if (!ec)
        if (auto u = usbInfo(sysDir, device.filename().string())) return u;
    return usbInfo(sysDir, fs::path(port).filename().string());
}

// dir, or the nearest of its parents that exists.
fs::path existing(fs::path dir) {
    std::error_code ec;
    // An absolute path stops at its root; a relative one may run out empty and becomes the current
    // directory below.
    while (!dir.empty() && !fs::is_directory(dir, ec) && dir != dir.root_path())
        dir = dir.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

PortRoots portRoots() {
    PortRoots r;
    if (const char *d = std::getenv("QUELTA_RECORD_TEST_DEV_DIR"); d != nullptr && *d != '\0')
        r.dev = d;
    if (const char *s = std::getenv("QUELTA_RECORD_TEST_SYS_DIR"); s != nullptr && *s != '\0')
        r.sys = s;
    return r;
}

PortIdentity identifyPort(const std::string &named, const std::string &device,
                          const std::string &sysDir) {
    PortIdentity id{named, usbInfo(sysDir, fs::path(device).filename().string())};
    if (!id.usb) id.usb = usbInfo(sysDir, fs::path(named).filename().string());
    return id;
}

std::optional<std::string> findInstrument(const PortIdentity &id, const PortRoots &roots) {
    // Two adapters of one model may differ in nothing but the serial number. Without it the name
    // is the sole evidence, and no other port is tried.
    const bool serialKnown = id.usb && !id.usb->serial.empty();
    if (exists(id.named)) {
        if (!serialKnown) return id.named;
        const std::optional<UsbInfo> now = usbOf(id.named, roots.sys);
        if (!now || sameUsb(*now, *id.usb)) return id.named;
    }
    if (!serialKnown) return std::nullopt;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(roots.dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the choice the same between calls if several
    // nodes match.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::optional<UsbInfo> u = usbInfo(roots.sys, name);
        const std::string path = (fs::path(roots.dev) / name).string();
        if (u && sameUsb(*u, *id.usb) && exists(path)) return path;
    }
    return std::nullopt;
}

PortWatch::PortWatch(PortIdentity id, PortRoots roots)
    : id_(std::move(id)),
      roots_(std::move(roots)),
      inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watchDirectories();
}

// Again before every wait: a directory that was missing (by-id goes with the
// last USB serial port) may be back.
void PortWatch::watchDirectories() {
    if (inotify_.get() < 0) return;
    // IN_ATTRIB is there because a node's permissions may be set after it is created.
    constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
    const fs::path port = fs::path(id_.named).parent_path();
    // Adding a directory already watched just sets its mask again, so repeated calls pile up no
    // watches.
    for (const fs::path &dir :
         {existing(port.empty() ? fs::path(".") : port), existing(roots_.dev)})
        ::inotify_add_watch(inotify_.get(), dir.c_str(), kMask);
}

// True means look again, after a change and after the timeout alike.
bool PortWatch::await(std::chrono::milliseconds timeout, const std::function<bool()> &giveUp) {
    watchDirectories();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (giveUp()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto slice = std::min<Clock::duration>(kSlice, deadline - now);
        if (inotify_.get() < 0) {
            std::this_thread::sleep_for(slice);
            continue;
        }
        pollfd p{inotify_.get(), POLLIN, 0};
        // Rounded up, because a rest below 1 ms would become 0 and make poll spin until the
        // deadline.
        const int ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        if (::poll(&p, 1, ms) > 0) {
            // What changed does not matter: the caller looks again.
            alignas(inotify_event) std::array<char, 4096> buf{};
            // The descriptor is non-blocking, so this ends once the queue is empty. Events left in
            // it would end the next await at once.
            while (::read(inotify_.get(), buf.data(), buf.size()) > 0) {
            }
            return !giveUp();
        }
    }
}

}  // namespace record

#include "device.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "quelta.h"
#include "signals.hpp"
#include "simulated.hpp"
#include "unique_fd.hpp"

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdentityTimeout = 2s;     // for the identity reply after the port opens
constexpr auto kIdentityPoll = 1ms;       // the reply comes within milliseconds of the open
constexpr std::size_t kMaxPortPath = 15;  // longest path the library takes
constexpr int kWakeBudgetSamples = 64;    // the host is woken for this many samples,
constexpr int kWakeBudgetMicros = 5000;   // or this long after the first of them

// The library's command calls (OpenPort, the setters, StartSample) share one
// command frame, and OpenPort and ClosePort the slot table: one session at a
// time makes them.
std::mutex gCommands;

std::string errnoText(int err) {
    return std::strerror(err);
}

std::string portInUse(const std::string &path) {
    return "the port is in use by another program; stop it (fuser -v " + path +
           " names it) and try again";
}

// Whether another open of the port has claimed it as the library does (an
// exclusive tty or a lock); asked only after OpenPort failed.
bool heldElsewhere(int fd) {
    if (fd < 0) return false;
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

// "rw-rw----" of a mode.
std::string permissions(mode_t mode) {
    std::string text;
    for (int shift = 6; shift >= 0; shift -= 3) {
        text += (mode >> shift) & 4 ? 'r' : '-';
        text += (mode >> shift) & 2 ? 'w' : '-';
        text += (mode >> shift) & 1 ? 'x' : '-';
    }
    return text;
}

// What to do about a port this user may not open: the file's owner, group and
// mode, and the group to join when its group may read and write it.
std::string accessHint(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "check the port's permissions (ls -l " + path + ")";
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd *owner = nullptr;
    group gr{};
    group *grp = nullptr;
    getpwuid_r(st.st_uid, &pw, buf.data(), buf.size() / 2, &owner);
    getgrgid_r(st.st_gid, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &grp);
    const std::string ownerName = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
    const std::string groupName = grp != nullptr ? grp->gr_name : std::to_string(st.st_gid);
    std::string text = "it belongs to " + ownerName + ":" + groupName + " with mode " +
                       permissions(st.st_mode) + "; ";
    const bool groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    if (groupMayUse && st.st_gid != 0)
        return text + "add yourself to the " + groupName + " group (sudo usermod -aG " + groupName +
               " $USER, then log in again)";
    return text +
           "no group of it may use it: ask the machine's administrator for access (a "
           "udev rule that gives the device a group such as dialout)";
}

// The path to hand to the library, checked: it exists, this user may open it,
// it is a terminal. The descriptor stays open until the library has opened the
// port too, so the line is not hung up in between.
struct CheckedPort {
    std::string path;   // what OpenPort gets
    std::string label;  // what messages name
    UniqueFd probe;
};

CheckedPort checkPort(const std::string &port) {
    CheckedPort c;
    c.path = port;
    c.label = port;
    // A link such as /dev/serial/by-id/usb-... leads to the device itself, whose
    // name is short enough for the library.
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(port.c_str(), resolved.data()) != nullptr && c.path != resolved.data()) {
        c.path = resolved.data();
        c.label = port + " (" + c.path + ")";
    }
    const int fd = ::open(c.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        std::string hint;
        switch (err) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
                hint = "check the cable and the name; quelta-record --list shows the ports";
                break;
            case EACCES:
            case EPERM:
                hint = accessHint(c.path);
                break;
            case EBUSY:
                throw Failure{"port", "cannot open " + c.label + ": " + portInUse(c.path)};
            case EISDIR:
                hint = "pass the device file, e.g. /dev/ttyUSB0";
                break;
            default:
                hint = "check the port; quelta-record --list shows the ports";
                break;
        }
        throw Failure{"port", "cannot open " + c.label + ": " + errnoText(err) + "; " + hint};
    }
    c.probe.reset(fd);
    if (!::isatty(fd))
        throw Failure{"port", c.label +
                                  " is not a serial port (not a terminal); pass the "
                                  "instrument's port, quelta-record --list shows them"};
    if (c.path.size() > kMaxPortPath)
        throw Failure{"port", "cannot open " + c.label +
                                  ": the library takes port paths of at "
                                  "most 15 characters; make a shorter link to it (ln -s " +
                                  c.path + " /tmp/quelta0) and pass that"};
    return c;
}

}  // namespace

Device::Device(const std::optional<std::string> &port) {
    UniqueFd probe;
    if (port) {
        CheckedPort p = checkPort(*port);
        path_ = p.path;
        label_ = p.label;
        probe = std::move(p.probe);
    } else {
        try {
            sim_ = std::make_unique<SimulatedInstrument>();
        } catch (const std::exception &e) {
            throw Failure{"failure",
                          std::string("cannot start the built-in simulated instrument: ") +
                              e.what() + "; record a real one with --port PATH"};
        }
        path_ = sim_->path();
        label_ = "simulated instrument on " + path_;
    }
    open(probe.get());
    try {
        awaitIdentity();
    } catch (...) {
        close();
        throw;
    }
}

Device::~Device() {
    close();
}

// probeFd: the recorder's own descriptor of the port, if any, for telling why
// the library could not open it.
void Device::open(int probeFd) {
    {
        const std::lock_guard<std::mutex> g(gCommands);
        handle_ = OpenPort(path_.c_str());
    }
    if (handle_ >= 0) {
        // The recording takes samples in batches of 64 (run/recording.cpp) and
        // the live view sends an event every 200 ms: hearing of samples every
        // 5 ms is soon enough, and the library then reads the line that often
        // rather than at every write of the instrument.
        SetWakeBudget(handle_, kWakeBudgetSamples, kWakeBudgetMicros);
        return;
    }
    if (heldElsewhere(probeFd))
        throw Failure{"port", "cannot open " + label_ + ": " + portInUse(path_)};
    throw Failure{"port", "cannot open " + label_ +
                              ": the library could not set up the serial line; "
                              "check that it is the instrument's port"};
}

void Device::awaitIdentity() {
    const auto deadline = Clock::now() + kIdentityTimeout;
    for (;;) {
        const StreamStatus s = status();
        if (s.lineGone) throw Failure{"line_gone", lineGoneMessage(label_, s, 0)};
        if (s.state != DeviceState::Connecting) break;
        if (interrupted())
            throw Failure{"interrupted",
                          label_ + ": interrupted while waiting for the identity reply"};
        if (Clock::now() >= deadline)
            throw Failure{"no_identity",
                          label_ +
                              ": no identity reply within 2 s; check that the instrument is "
                              "connected and powered, that this is its port, and that no other "
                              "program uses it"};
        std::this_thread::sleep_for(kIdentityPoll);
    }
    const char *fw = GetFwVersion(handle_);
    firmware_ = fw != nullptr ? fw : "";
}

// The type command also loads the library's filter stages, which the
// instrument's start reply seeds with its initial current; without it the first
// sample of a run at device time 0 would read as 0 uA.
void Device::configure(const DeviceSettings &o) {
    const int h = handle_;
    std::optional<std::string> refusal;
    {
        const std::lock_guard<std::mutex> g(gCommands);
        const auto send = [&](int result, const char *what) {
            if (result != 0 && !refusal) refusal = what;
            return !refusal;
        };
        if (send(SetType(h, o.type.value_or(0)), "type setting") &&
            (!o.mode || send(SetMode(h, *o.mode), "mode setting")) &&
            (!o.voltage || send(SetVoltage(h, *o.voltage), "voltage setting")) &&
            (!o.power || send(SetPower(h, *o.power ? 1 : 0), "power setting"))) {
            SetNoiseRestrain(o.noiseRestrain);
            SetDisChargeEnable(o.discharge ? 1 : 0);
        }
    }
    if (refusal) refused(*refusal);
}

void Device::start() {
    int result;
    {
        const std::lock_guard<std::mutex> g(gCommands);
        result = StartSample(handle_);
    }
    if (result != 0) refused("start command");
    started_ = true;
}

// A command whose frame could not be written: the line is gone, or it stalled
// for a second.
void Device::refused(const std::string &what) const {
    const StreamStatus s = status();
    if (s.lineGone) throw Failure{"line_gone", lineGoneMessage(label_, s, 0)};
    throw Failure{"port", "cannot send the " + what + " to " + label_ +
                              ": the instrument does not take commands; unplug and "
                              "reconnect it"};
}

void Device::close() {
    if (handle_ < 0) return;
    const std::lock_guard<std::mutex> g(gCommands);
    // Nothing to stop on a line that is gone; the stop frame would only fail.
    if (started_ && !status().lineGone) StopSample(handle_);
    ClosePort(handle_);
    handle_ = -1;
}

void initLibrary() {
    Init();
}

std::string libraryVersion() {
    const char *v = GetLibVersion();
    return v != nullptr ? v : "";
}

}  // namespace record

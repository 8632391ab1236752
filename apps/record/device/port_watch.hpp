// Finding an instrument again after its line went (--reconnect): which port is
// it now, and waiting for the ports to change without opening anything.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports.hpp"
#include "unique_fd.hpp"

namespace record {

// Where the ports and their USB identities are looked up: /dev and /sys, or
// the scratch trees that QUELTA_RECORD_TEST_DEV_DIR and
// QUELTA_RECORD_TEST_SYS_DIR name (for the tests only).
struct PortRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};
PortRoots portRoots();

// The instrument as it was first opened.
struct PortIdentity {
    std::string named;           // the port as the user gave it
    std::optional<UsbInfo> usb;  // the USB device behind it, when sysfs says
};

// The identity of the port `named`, which led to the device `device`: the
// USB device of the device's tty name, or else of the name given (a link in
// devDir named like the tty it stands for).
PortIdentity identifyPort(const std::string &named, const std::string &device,
                          const std::string &sysDir);

// Where the instrument is now, if anywhere: the port as given when it is there
// (and, when its USB serial number is known, leads to a USB device with that
// number or to one sysfs says nothing of), else the ttyUSB* or ttyACM* in
// devDir whose USB device has the same vendor, product and serial number.
std::optional<std::string> findInstrument(const PortIdentity &id, const PortRoots &roots);

// Watches the directories the instrument can appear in: the port's own and
// devDir (or the nearest of their parents that exists) with inotify.
class PortWatch {
  public:
    PortWatch(PortIdentity id, PortRoots roots);

    const PortIdentity &identity() const { return id_; }
    std::optional<std::string> find() const { return findInstrument(id_, roots_); }

    // Sleeps until something is created, renamed or changes its mode in the
    // watched directories, or the timeout passes; false as soon as giveUp()
    // holds (it is asked every few tens of milliseconds). Without inotify it
    // sleeps the timeout.
    bool await(std::chrono::milliseconds timeout, const std::function<bool()> &giveUp);

  private:
    void watchDirectories();

    PortIdentity id_;
    PortRoots roots_;
    UniqueFd inotify_;
};

}  // namespace record

// Serial ports that could hold an instrument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace record {

// What the kernel says of the USB device behind a serial port (sysfs); empty
// strings where it says nothing.
struct UsbInfo {
    std::string vendorId;      // four hex digits, e.g. 10c4
    std::string productId;     // e.g. ea60
    std::string manufacturer;  // e.g. Silicon Labs
    std::string product;       // e.g. CP2102 USB to UART Bridge Controller
    std::string serial;        // e.g. 0001
};

struct PortEntry {
    std::string device;                // e.g. /dev/ttyUSB0
    std::vector<std::string> aliases;  // /dev/serial/by-id names that lead to it
    bool accessible = true;            // this user may open it for reading and writing
    std::optional<UsbInfo> usb;        // none: not a USB device, or sysfs says nothing
};

// The devices named ttyUSB* and ttyACM* in devDir and the targets of the links
// in devDir/serial/by-id, sorted by name (ttyUSB2 before ttyUSB10), each with
// the USB device found under sysDir/class/tty/NAME/device.
std::vector<PortEntry> listPorts(const std::string &devDir = "/dev",
                                 const std::string &sysDir = "/sys");

// The USB device that the tty NAME (e.g. ttyUSB0) belongs to: the nearest
// directory above sysDir/class/tty/NAME/device with an idVendor file.
std::optional<UsbInfo> usbInfo(const std::string &sysDir, const std::string &name);

// The entry as --list shows it: the device with its USB identity on the first
// line, then its by-id names and a permission hint, each on a line of its own.
std::string describePort(const PortEntry &p);

}  // namespace record

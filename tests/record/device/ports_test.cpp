// The port listing against small /dev and /sys trees built in a scratch
// directory, laid out as the kernel lays out a USB serial converter (ttyUSB, a
// port below the USB interface) and a CDC ACM device (ttyACM, the interface).
#include "ports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using record_test::ScratchDir;

void put(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// sys/class/tty/NAME -> the tty's directory under devices, whose device link
// leads to deviceDir (relative to sys/devices).
void addTty(const ScratchDir &t, const std::string &name, const std::string &deviceDir) {
    const fs::path ttyDir = t / ("sys/devices/" + deviceDir + "/tty/" + name);
    fs::create_directories(ttyDir);
    fs::create_directory_symlink(fs::relative(t / ("sys/devices/" + deviceDir), ttyDir),
                                 ttyDir / "device");
    fs::create_directories(t / "sys/class/tty");
    fs::create_directory_symlink(fs::relative(ttyDir, t / "sys/class/tty"),
                                 t / ("sys/class/tty/" + name));
    put(t / ("dev/" + name), "");
}

void addUsbDevice(const ScratchDir &t, const std::string &dir, const std::vector<std::string> &at) {
    const char *names[] = {"idVendor", "idProduct", "manufacturer", "product", "serial"};
    for (std::size_t i = 0; i < at.size(); ++i)
        put(t / ("sys/devices/" + dir + "/" + names[i]), at[i] + "\n");
}

TEST(RecordPorts, UsbDevicesAreNamedFromSysfs) {
    ScratchDir t;
    const std::string usb1 = "pci0000:00/0000:00:14.0/usb1/1-2";
    addUsbDevice(t, usb1,
                 {"10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001"});
    addTty(t, "ttyUSB0", usb1 + "/1-2:1.0/ttyUSB0");
    const std::string usb2 = "pci0000:00/0000:00:14.0/usb1/1-3";
    addUsbDevice(t, usb2, {"1915", "520f"});  // no strings: a device that gives none
    addTty(t, "ttyACM0", usb2 + "/1-3:1.0");
    addTty(t, "ttyACM1", "platform/serial8250");  // not a USB device
    fs::create_directories(t / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB0", t / "dev/serial/by-id/usb-Silicon_Labs_CP2102-if00-port0");

    const std::vector<record::PortEntry> ports =
        record::listPorts((t / "dev").string(), (t / "sys").string());
    ASSERT_EQ(ports.size(), 3u);
    struct Want {
        std::string first;  // the first line of describePort
        bool usb;
    };
    const Want want[] = {
        {"ttyACM0  USB 1915:520f", true},
        {"ttyACM1", false},
        {"ttyUSB0  USB 10c4:ea60  Silicon Labs  CP2102 USB to UART Bridge Controller  serial 0001",
         true},
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i].device);
        const std::string text = record::describePort(ports[i]);
        const std::string first = text.substr(0, text.find('\n'));
        EXPECT_EQ(first, (t / "dev").string() + "/" + want[i].first);
        EXPECT_EQ(ports[i].usb.has_value(), want[i].usb);
    }
    ASSERT_TRUE(ports[2].usb);
    EXPECT_EQ(ports[2].usb->serial, "0001");
    EXPECT_NE(record::describePort(ports[2]).find("\n    " + (t / "dev/serial/by-id").string() +
                                                  "/usb-Silicon_Labs_CP2102-if00-port0 -> "),
              std::string::npos);
    // No sysfs at all (a container): the ports are still listed.
    EXPECT_EQ(record::listPorts((t / "dev").string(), (t / "nosys").string()).size(), 3u);
}

}  // namespace

// The port listing, and finding an instrument again after its line went
// (--reconnect), against small /dev and /sys trees built in a scratch
// directory, laid out as the kernel lays out a USB serial converter (ttyUSB, a
// port below the USB interface) and a CDC ACM device (ttyACM, the interface).
#include "ports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "port_watch.hpp"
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

// The listing finds ttyUSB and ttyACM devices and the by-id links that lead to
// them, in natural order.
TEST(RecorderInfo, ListFindsDevicesAndTheirLinks) {
    ScratchDir dir;
    const fs::path dev = dir.file("dev");
    fs::create_directories(dev / "serial" / "by-id");
    for (const char *n : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "null"})
        std::ofstream(dev / n) << "";
    fs::create_symlink("../../ttyUSB2", dev / "serial" / "by-id" / "usb-Maker_Meter_42-if00-port0");
    fs::create_symlink("../../gone", dev / "serial" / "by-id" / "usb-unplugged");
    const std::vector<record::PortEntry> ports = record::listPorts(dev.string());
    std::vector<std::string> names;
    for (const auto &p : ports) names.push_back(fs::path(p.device).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyUSB2", "ttyUSB10"}));
    ASSERT_EQ(ports.size(), 3u);
    ASSERT_EQ(ports[1].aliases.size(), 1u);
    EXPECT_TRUE(ports[1].aliases[0].ends_with("usb-Maker_Meter_42-if00-port0"));
    EXPECT_TRUE(ports[0].aliases.empty());
}

// Which port an instrument that went is at now: the name given while it leads
// to the same USB device (or to one sysfs says nothing of), else the tty whose
// USB device has the same serial number; never a port of another instrument.
TEST(RecordPortWatch, TheSameInstrumentIsFoundByItsNameOrItsSerialNumber) {
    struct Tty {
        std::string name;
        std::string serial;  // of its USB device; "" for a tty that is not USB
    };
    struct Case {
        const char *what;
        std::vector<Tty> ttys;
        std::string named;  // under dev; "serial/by-id/NAME>TTY" is a link to TTY
        bool serialKnown;
        std::string want;  // under dev; "" for none
    };
    const Case cases[] = {
        {"back under its name", {{"ttyUSB0", "Q1"}}, "ttyUSB0", true, "ttyUSB0"},
        {"back under another number", {{"ttyUSB1", "Q1"}}, "ttyUSB0", true, "ttyUSB1"},
        {"its name taken by another",
         {{"ttyUSB0", "Q2"}, {"ttyUSB1", "Q1"}},
         "ttyUSB0",
         true,
         "ttyUSB1"},
        {"only another one there", {{"ttyUSB0", "Q2"}, {"ttyACM0", "Q3"}}, "ttyUSB0", true, ""},
        {"a name sysfs knows nothing of", {{"ttyS0", ""}}, "ttyS0", true, "ttyS0"},
        {"gone, its serial number unknown", {{"ttyUSB1", "Q1"}}, "ttyUSB0", false, ""},
        {"there, its serial number unknown", {{"ttyUSB0", "Q2"}}, "ttyUSB0", false, "ttyUSB0"},
        {"its by-id link back",
         {{"ttyUSB3", "Q1"}},
         "serial/by-id/usb-Q1>ttyUSB3",
         true,
         "serial/by-id/usb-Q1"},
        {"its by-id link dangling, the instrument elsewhere",
         {{"ttyACM4", "Q1"}},
         "serial/by-id/usb-Q1>ttyUSB3",
         true,
         "ttyACM4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir t;
        int n = 0;
        for (const Tty &tty : c.ttys) {
            const std::string usb = "pci0000:00/usb1/1-" + std::to_string(++n);
            if (!tty.serial.empty())
                addUsbDevice(t, usb, {"1a86", "7523", "QinHeng", "CH340", tty.serial});
            addTty(t, tty.name, tty.serial.empty() ? "platform/serial8250" : usb + "/1-1:1.0");
        }
        std::string named = c.named;
        if (const std::size_t arrow = named.find('>'); arrow != std::string::npos) {
            fs::create_directories(t / "dev/serial/by-id");
            fs::create_symlink("../../" + named.substr(arrow + 1),
                               t / ("dev/" + named.substr(0, arrow)));
            named.resize(arrow);
        }
        record::PortIdentity id{(t / ("dev/" + named)).string(), std::nullopt};
        if (c.serialKnown) id.usb = record::UsbInfo{"1a86", "7523", "QinHeng", "CH340", "Q1"};
        const record::PortRoots roots{(t / "dev").string(), (t / "sys").string()};
        const std::optional<std::string> found = record::findInstrument(id, roots);
        if (c.want.empty()) {
            EXPECT_FALSE(found) << *found;
        } else {
            EXPECT_EQ(found, (t / ("dev/" + c.want)).string());
        }
    }
}

// The identity is the USB device of the tty the port leads to, or, for a link
// to a device sysfs knows nothing of (a scratch tree's link to a pty), of the
// link's own name.
TEST(RecordPortWatch, TheIdentityIsTakenFromTheDeviceOrTheName) {
    ScratchDir t;
    addUsbDevice(t, "usb1/1-1", {"10c4", "ea60", "Silicon Labs", "CP2102", "0001"});
    addTty(t, "ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
    const std::string sys = (t / "sys").string();
    const std::string byId = (t / "dev/serial/by-id/usb-Silicon_Labs_CP2102_0001").string();
    for (const auto &[named, device] :
         {std::pair{byId, (t / "dev/ttyUSB0").string()},
          std::pair{(t / "dev/ttyUSB0").string(), std::string("/dev/pts/9")}}) {
        SCOPED_TRACE(named);
        const record::PortIdentity id = record::identifyPort(named, device, sys);
        EXPECT_EQ(id.named, named);
        ASSERT_TRUE(id.usb);
        EXPECT_EQ(id.usb->serial, "0001");
    }
    EXPECT_FALSE(record::identifyPort((t / "dev/ttyS0").string(), "/dev/ttyS0", sys).usb);
}

// The watch wakes for a port made in its directory (here before the wait, so
// the event waits in the queue) and gives up as soon as it is asked to.
TEST(RecordPortWatch, AWaitEndsWithAChangeOrWhenGivenUp) {
    using namespace std::chrono_literals;
    ScratchDir t;
    fs::create_directories(t / "dev/serial/by-id");
    const std::string named = (t / "dev/serial/by-id/usb-x").string();
    record::PortWatch watch({named, std::nullopt}, {(t / "dev").string(), (t / "sys").string()});
    EXPECT_FALSE(watch.find());
    EXPECT_FALSE(watch.await(60s, [] { return true; }));
    put(t / "dev/ttyUSB0", "");
    fs::create_symlink("../../ttyUSB0", named);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.await(60s, [] { return false; }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "woken by the event, not the time";
    EXPECT_EQ(watch.find(), named);
    EXPECT_TRUE(watch.await(0ms, [] { return false; })) << "a timeout is no give-up";
}

}  // namespace

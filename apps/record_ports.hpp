// Serial ports that could hold an instrument.
#pragma once

#include <string>
#include <vector>

namespace record {

struct PortEntry {
    std::string device;                // e.g. /dev/ttyUSB0
    std::vector<std::string> aliases;  // /dev/serial/by-id names that lead to it
    bool accessible = true;            // this user may open it for reading and writing
};

// The devices named ttyUSB* and ttyACM* in devDir and the targets of the links
// in devDir/serial/by-id, sorted by name (ttyUSB2 before ttyUSB10).
std::vector<PortEntry> listPorts(const std::string &devDir = "/dev");

}  // namespace record

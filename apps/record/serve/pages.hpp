// The pages --serve shows: the live chart at / (web/live.html, built in) and
// the device table at /devices.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metrics.hpp"

namespace record {

extern const std::string_view kLivePage;
// The page over a stored recording (web/stored.html), served at / with --from.
extern const std::string_view kStoredPage;

// The page at /devices: each device's port, firmware, state and samples, and
// links to the live chart and to /metrics.
std::string renderDevicesPage(std::span<const DeviceSnapshot> devices);

}  // namespace record

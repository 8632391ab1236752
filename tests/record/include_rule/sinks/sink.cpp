// A sink reaching for the device part each way the include rule refuses, among
// includes it takes.
#include "sink.hpp"

#include <sys/stat.h>

#include <../device/device.hpp>
#include <address/address.hpp>
#include <vector>

#include "../device/device.hpp"
#include "device/device.hpp"

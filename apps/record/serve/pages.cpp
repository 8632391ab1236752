/*
 * Builds the device table as one HTML string from snapshots already copied out of the live
 * figures, so rendering takes no device's lock.
 */
#include "pages.hpp"

#include "markup.hpp"

namespace record {

std::string renderDevicesPage(std::span<const DeviceSnapshot> devices) {
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"/><title>quelta-record</title></head>"
        "<body>\n<h1>quelta-record</h1>\n<table>\n"
        "<tr><th>port</th><th>firmware</th><th>state</th><th>samples</th></tr>\n";
    // The port and firmware are free text, the latter from the instrument's identity reply, so
    // both are escaped before they enter the markup; the count is digits only. An empty span
    // leaves just the heading row.
    for (const DeviceSnapshot &d : devices)
        html += "<tr><td>" + escapeMarkup(d.port) + "</td><td>" + escapeMarkup(d.firmware) +
                "</td><td>" + std::string(stateName(d.state)) + "</td><td>" +
                std::to_string(d.samples) + "</td></tr>\n";
    html +=
        "</table>\n<p><a href=\"/\">the live chart</a>, <a href=\"/metrics\">/metrics</a> "
        "(Prometheus text format)</p>\n"
        "</body></html>\n";
    return html;
}

}  // namespace record

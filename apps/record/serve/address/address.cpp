/*
 * Turns one listen argument into a host and a port, judges whether that host is this machine
 * alone, and writes it back for a URL. The host is held without brackets: the parser strips them
 * and authority() adds them again.
 */
#include "address.hpp"

#include <algorithm>
#include <charconv>

#include "errors.hpp"

namespace record {

namespace {

std::string quoted(std::string_view text) {
    return std::string("'").append(text).append("'");
}

}  // namespace

bool ServeAddress::loopback() const {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t i = 0; i <= host.size(); ++parts) {
        const std::size_t dot = std::min(host.find('.', i), host.size());
        int v = -1;
        const auto [end, ec] = std::from_chars(host.data() + i, host.data() + dot, v);
        // The number must fill the whole part, so a host name such as 127.lab is not taken for
        // loopback.
        if (ec != std::errc() || end != host.data() + dot || v < 0 || v > 255) return false;
        i = dot + 1;
    }
    return parts == 4;
}

std::string ServeAddress::authority(int boundPort) const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
}

ServeAddress parseServeAddress(std::string_view text) {
    const auto bad = [&](const std::string &why) {
        return UsageError("--serve: " + why + ", got " + quoted(text) +
                          "; give PORT (e.g. 9464), ADDR:PORT or [IPV6]:PORT");
    };
    ServeAddress a;
    std::string_view port = text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // The length is tested before text[close + 1] is read; close == 1 is an empty [].
        if (close == std::string_view::npos || close == 1 || close + 1 >= text.size() ||
            text[close + 1] != ':')
            throw bad("expected [IPV6]:PORT");
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0) throw bad("expected an address before ':'");
        a.host = std::string(text.substr(0, colon));
        // The split is at the last colon: ::1:9464 leaves ::1 here, which is refused.
        if (a.host.find(':') != std::string::npos) throw bad("an IPv6 address goes in brackets");
        port = text.substr(colon + 1);
    }
    int v = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars accepts a minus sign, hence the test for v < 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v < 0 || v > 65535)
        throw bad("expected a port from 0 to 65535");
    a.port = v;
    return a;
}

}  // namespace record

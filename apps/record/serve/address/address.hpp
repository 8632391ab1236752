// Where --serve listens.
#pragma once

#include <string>
#include <string_view>

namespace record {

// An address (IPv4, a bracketed IPv6 one or a host name) and a port, 0 for one
// the system picks.
struct ServeAddress {
    std::string host = "127.0.0.1";
    int port = 0;
    // Whether only this machine can reach it: 127.0.0.0/8, ::1 or localhost.
    bool loopback() const;
    // host:port as a URL authority, IPv6 addresses in brackets.
    std::string authority(int boundPort) const;
};

// "[ADDR:]PORT" as --serve takes it; PORT alone is 127.0.0.1:PORT. Throws
// UsageError.
ServeAddress parseServeAddress(std::string_view text);

}  // namespace record

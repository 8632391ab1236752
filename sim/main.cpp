// quelta-sim: runs a simulated instrument until SIGINT or SIGTERM and prints
// the serial port path to hand to the host.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "quelta_sim.hpp"

namespace {

// The defaults quoted in this text are typed by hand from quelta_sim::Options (kind 3, firmware
// 103, 11520 packets, 1000 µs), so a changed default there has to be changed here too.
constexpr std::string_view kUsage =
    "usage: quelta-sim [--kind N] [--firmware DDD] [--rate PACKETS_PER_S]\n"
    "                  [--units-per-second N] [--start-time T]\n"
    "                  [--write-interval-us N] [--clock-ppm PPM]\n"
    "                  [--stamp-every N] [--stamp-file FILE] [--noise NA] [--help]\n"
    "Prints the serial port path, then runs until SIGINT or SIGTERM.\n"
    "  --kind N              device kind 0..255 (0: 16-byte packets), default 3\n"
    "  --firmware DDD        three firmware digits, default 103\n"
    "  --rate PACKETS_PER_S  sample packets per second (0: as fast as the host\n"
    "                        reads), default 11520\n"
    "  --units-per-second N  device time units per second, default 100000\n"
    "  --start-time T        device time of a run's first packet, below "
    "480000000\n"
    "  --write-interval-us N a paced stream goes out in one write every N µs,\n"
    "                        default 1000 (a USB serial adapter: 694)\n"
    "  --clock-ppm PPM       the device clock runs PPM parts per million fast\n"
    "                        (negative: slow) against the host's, default 0\n"
    "  --stamp-every N       for the last packet of each write that carries a\n"
    "                        packet whose index is a multiple of N, print\n"
    "                        'packet INDEX time DEVICE_TIME epoch SECONDS': the\n"
    "                        host's wall clock when the write returned\n"
    "  --stamp-file FILE     append those lines to FILE, not standard error\n"
    "  --noise NA            add a Gaussian noise of NA nA (standard deviation) to\n"
    "                        the profile's every packet, default 0\n";

// Thrown by the parsers below and caught in main for exit code 2. It does not derive from
// std::exception, so a handler for that type would not take it.
struct UsageError {
    std::string message;
};

// Parses a whole decimal number in [lo, hi].
uint64_t parseUnsigned(std::string_view opt, std::string_view text, uint64_t lo, uint64_t hi) {
    uint64_t v = 0;
    // from_chars stops at the first character that is not a digit, so comparing end with the end
    // of the text rejects "12x". A minus sign, a plus sign or leading space fails too, and a
    // number beyond 64 bits comes back in ec instead of wrapping.
    const auto [end, ec] = std::from_chars(text.begin(), text.end(), v);
    if (text.empty() || ec != std::errc() || end != text.end() || v < lo || v > hi)
        throw UsageError{std::string(opt) + ": expected a whole number in " + std::to_string(lo) +
                         ".." + std::to_string(hi) + ", got '" + std::string(text) + "'"};
    return v;
}

double parsePpm(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.begin(), text.end(), v);
    // The range test is negated so that NaN, which from_chars can parse, fails it as well. The
    // bound itself is excluded, as in validate() in the library: 99999.9 passes and 100000 does
    // not.
    if (text.empty() || ec != std::errc() || end != text.end() || !(std::abs(v) < 1e5))
        throw UsageError{"--clock-ppm: expected a number within +-100000, got '" +
                         std::string(text) + "'"};
    return v;
}

double parseRate(std::string_view text) {
    double v = -1;
    const auto [end, ec] = std::from_chars(text.begin(), text.end(), v);
    // Written as !(v >= 0) so that NaN is refused along with negative numbers; the upper limit
    // also shuts out infinity. Zero passes and selects the unpaced stream.
    if (text.empty() || ec != std::errc() || end != text.end() || !(v >= 0) || v > 1e9)
        throw UsageError{"--rate: expected a number >= 0, got '" + std::string(text) + "'"};
    return v;
}

std::array<uint8_t, 3> parseFirmware(std::string_view text) {
    if (text.size() != 3 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError{"--firmware: expected three digits, got '" + std::string(text) + "'"};
    // Subtracting '0' turns each character into its digit value, so "103" becomes {1, 0, 3}. The
    // check above has made sure there are exactly three digits.
    return {static_cast<uint8_t>(text[0] - '0'), static_cast<uint8_t>(text[1] - '0'),
            static_cast<uint8_t>(text[2] - '0')};
}

double parseNoise(std::string_view text) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy. The
    // end pointer must reach the end of that copy, so trailing text is refused.
    const std::string s(text);
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !(v >= 0) || v > 1e9)
        throw UsageError{"--noise: expected nA from 0 to 1e9, got '" + s + "'"};
    return v;
}

// Every option but --help takes a value.
constexpr std::string_view kValueOptions[] = {
    "--kind",       "--firmware",         "--rate",
    "--start-time", "--units-per-second", "--write-interval-us",
    "--clock-ppm",  "--stamp-every",      "--stamp-file",
    "--noise"};

struct Args {
    quelta_sim::Options options;
    std::string stampFile;  // "": standard error
};

// Returns the options, or nullopt when --help was given.
std::optional<Args> parseArgs(int argc, char **argv) {
    Args args;
    quelta_sim::Options &o = args.options;
    // A long-running simulator keeps no packet history.
    o.recordPackets = false;
    // Each pass takes an option and the argument after it, whatever that looks like: "--kind
    // --help" hands "--help" to the number parser and fails. An option given twice keeps its last
    // value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns as soon as it is reached, so later arguments are not looked at, while a mistake
        // in an earlier one has already been thrown.
        if (arg == "--help" || arg == "-h") return std::nullopt;
        // The name is checked before the value is fetched, so a misspelt last option is reported
        // as unknown and not as missing its value. A new option needs an entry in kValueOptions as
        // well as a branch in the chain below.
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) ==
            std::end(kValueOptions))
            throw UsageError{arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                                  : "unknown argument '" + std::string(arg) + "'"};
        if (i + 1 >= argc) throw UsageError{std::string(arg) + ": missing value"};
        const std::string_view value = argv[++i];
        if (arg == "--kind")
            o.kind = static_cast<uint8_t>(parseUnsigned(arg, value, 0, 255));
        else if (arg == "--firmware")
            o.firmware = parseFirmware(value);
        else if (arg == "--rate")
            o.packetsPerSecond = parseRate(value);
        else if (arg == "--units-per-second")
            o.timeUnitsPerSecond = parseUnsigned(arg, value, 1, UINT32_MAX);
        else if (arg == "--start-time")
            o.startTime =
                static_cast<uint32_t>(parseUnsigned(arg, value, 0, quelta_sim::kTimeWrap - 1));
        else if (arg == "--write-interval-us")
            o.writeInterval = std::chrono::microseconds(parseUnsigned(arg, value, 0, 1'000'000));
        else if (arg == "--clock-ppm")
            o.clockPpm = parsePpm(value);
        else if (arg == "--stamp-every")
            o.stampEvery = parseUnsigned(arg, value, 1, UINT64_MAX);
        else if (arg == "--stamp-file")
            args.stampFile = value;
        else if (arg == "--noise")
            o.profile = quelta_sim::noisyProfile(parseNoise(value));
        else
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
    }
    return args;
}

// One stamp line, written whole with one write so that a reader never sees half of it.
void writeStamp(int fd, const quelta_sim::Packet &p) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.writtenUtc.time_since_epoch())
            .count();
    char line[128];
    // The fraction is padded to nine digits, without which 1,000,000,042 ns would print as 1.42
    // instead of 1.000000042. With all fields at their longest the line still fits the 128 bytes.
    const int n = std::snprintf(line, sizeof line, "packet %llu time %u epoch %lld.%09lld\n",
                                static_cast<unsigned long long>(p.index), p.time29,
                                static_cast<long long>(ns / 1000000000),
                                static_cast<long long>(ns % 1000000000));
    if (n > 0) {
        // The result is dropped on purpose: this runs on the instrument's writer thread, and a
        // stamp that cannot be written does not stop the sample stream.
        const ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(n));
        (void)ignored;
    }
}

}  // namespace

// Exit codes: 0 after a signal or --help, 1 when the stamp file or the instrument cannot be
// opened, 2 for a bad command line.
int main(int argc, char **argv) {
    std::optional<Args> args;
    try {
        args = parseArgs(argc, argv);
    } catch (const UsageError &e) {
        std::cerr << "quelta-sim: " << e.message << " (see --help)\n";
        return 2;
    }
    if (!args) {
        std::cout << kUsage;
        return 0;
    }
    // The descriptor stays open until the process ends, because the writer thread uses it through
    // the callback for as long as the instrument lives.
    int stampFd = STDERR_FILENO;
    if (!args->stampFile.empty()) {
        stampFd = ::open(args->stampFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (stampFd < 0) {
            std::cerr << "quelta-sim: cannot open " << args->stampFile << ": "
                      << std::strerror(errno) << '\n';
            return 1;
        }
    }
    // Without --stamp-every no callback is set, so --stamp-file alone creates the file but puts no
    // lines in it.
    if (args->options.stampEvery > 0)
        args->options.onStamp = [stampFd](const quelta_sim::Packet &p) { writeStamp(stampFd, p); };

    // Block the signals before the I/O threads start so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit the mask of the thread that creates them. If an I/O thread had these
    // signals unblocked, the default action would end the process before the instrument is
    // destroyed.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Lives only inside this block, so its destructor has joined both threads before main
        // returns. Options out of range and a failed pty both arrive in the handler below.
        quelta_sim::Instrument instrument(std::move(args->options));
        // endl flushes, which matters when the output is a pipe: the path would otherwise sit in
        // the buffer while sigwait blocks, and the host would wait for it.
        std::cout << instrument.path() << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
    } catch (const std::exception &e) {
        std::cerr << "quelta-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

// The live figures that --serve shows, their text exposition and the --serve
// address, without a device or a server.
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "address.hpp"
#include "pairs.hpp"
#include "scratch_dir.hpp"

namespace {

using record::DeviceSnapshot;
using record::DeviceState;
using record_test::Pairs;
using record_test::ScratchDir;

// Label escaping puts a backslash before a quote or a backslash and turns a line feed into a
// backslash and the letter n. Numbers are written short but must still read back as the same
// double.
TEST(RecordMetricsFormat, LabelValuesAndNumbers) {
    // Each pair is the raw value and its escaped form. The expected side uses raw string literals,
    // so its \n is two characters, whereas the raw side holds a real line feed, which would split
    // a sample over two lines.
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {R"(a"b)", R"(a\"b)"},
        {R"(C:\dev)", R"(C:\\dev)"},
        {"two\nlines", R"(two\nlines)"},
        {"µA é", "µA é"},  // UTF-8 goes as it is
        {"", ""},
    };
    for (const auto &[raw, escaped] : labels) EXPECT_EQ(record::escapeLabelValue(raw), escaped);

    const std::vector<std::pair<double, std::string>> values = {
        {0, "0"},     {12, "12"},   {3.2e-6, "3.2e-06"}, {-3e-7, "-3e-07"},
        {0.1, "0.1"}, {NAN, "NaN"}, {INFINITY, "+Inf"},  {-INFINITY, "-Inf"},
    };
    for (const auto &[v, text] : values) {
        EXPECT_EQ(record::formatValue(v), text);
        // NaN compares unequal to itself, so reading it back could never pass EXPECT_EQ; only
        // finite values make the round trip.
        if (std::isfinite(v)) {
            EXPECT_EQ(std::stod(record::formatValue(v)), v) << text;
        }
    }
}

// A family's lines: its HELP and TYPE, then its samples.
struct Family {
    std::string type;
    std::string help;
    std::vector<std::string> samples;  // everything after the name
};

// Reads the text line by line, taking the name on the latest HELP line as the open family. TYPE
// and sample lines must carry that same name, so a family whose lines come out of order or are
// mixed with another's fails here, before a caller looks at the map.
std::map<std::string, Family> families(const std::string &text) {
    std::map<std::string, Family> out;
    std::istringstream in(text);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# HELP ")) {
            // The prefix is 7 characters and the name runs to the next space: in "# HELP quelta_up
            // ..." that space is at 16, so 16 - 7 = 9 characters are taken.
            current = line.substr(7, line.find(' ', 7) - 7);
            // This has to precede the assignment below, since out[current] creates the entry and
            // would hide a repeated HELP line.
            EXPECT_EQ(out.count(current), 0u) << "two HELP lines for " << current;
            out[current].help = line.substr(8 + current.size());
        } else if (line.starts_with("# TYPE ")) {
            // The space is compared along with the name, so a longer name that merely begins with
            // the open family's does not pass.
            EXPECT_EQ(line.substr(7, current.size() + 1), current + " ") << line;
            out[current].type = line.substr(8 + current.size());
        } else {
            // A sample's name ends at the brace of its labels or, without labels, at the space
            // before its value. A line with neither, a blank one included, makes the substr(end)
            // below throw std::out_of_range.
            const std::size_t end = line.find_first_of("{ ");
            EXPECT_EQ(line.substr(0, end), current) << "a sample outside its family: " << line;
            out[current].samples.push_back(line.substr(end));
        }
    }
    return out;
}

// A snapshot with fixed figures for the rendering tests. The NaN mean stands for a device with no
// pairs to average, and the lost and discarded counts reappear in the expected samples.
DeviceSnapshot device(std::string port, std::string firmware, DeviceState state) {
    DeviceSnapshot d;
    d.port = std::move(port);
    d.firmware = std::move(firmware);
    d.state = state;
    d.currentAmperes = 3.2e-6;
    d.meanAmperes = NAN;
    d.drawnCoulombs = 0.5;
    d.samples = 11520;
    d.lost = 3;
    d.discarded = 16;
    return d;
}

// Every family has its HELP and TYPE once, counters end in _total, each device
// has its label set in each device family and its state set holds one 1.
TEST(RecordMetricsFormat, EveryFamilyIsDescribedOnceWithASamplePerDevice) {
    // The first port holds a quote, a backslash and a line feed to exercise the escaping; the
    // second has no firmware, and its label must still be written, with an empty value.
    const std::vector<DeviceSnapshot> devices = {
        device("/dev/serial/by-id/usb-\"odd\"\\name\n", "103", DeviceState::Streaming),
        device("/dev/ttyUSB1", "", DeviceState::Failed)};
    const std::string text = record::renderMetrics(devices, record::processFigures());
    const std::map<std::string, Family> f = families(text);
    // A map holds a name at most once, so this only finds families that are absent; repeated ones
    // are caught while families() reads the text.
    for (const std::string name :
         {"quelta_up", "quelta_link_state", "quelta_current_amperes", "quelta_current_mean_amperes",
          "quelta_charge_coulombs_total", "quelta_charge_returned_coulombs_total",
          "quelta_samples_received_total", "quelta_samples_lost_total",
          "quelta_bytes_discarded_total", "quelta_reconnections_total", "process_cpu_seconds_total",
          "process_resident_memory_bytes", "process_start_time_seconds", "process_open_fds"})
        EXPECT_EQ(f.count(name), 1u) << name << " missing in\n" << text;
    const std::string first = R"({port="/dev/serial/by-id/usb-\"odd\"\\name\n",firmware="103"})";
    const std::string second = R"({port="/dev/ttyUSB1",firmware=""})";
    for (const auto &[name, fam] : f) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fam.help.empty());
        // Compared as two booleans, so it fails both for a counter without the suffix and for
        // another type that has it.
        EXPECT_EQ(fam.type == "counter", name.ends_with("_total"));
        if (name.starts_with("process_")) {
            ASSERT_EQ(fam.samples.size(), 1u);
            EXPECT_TRUE(fam.samples[0].starts_with(" "));
            continue;
        }
        EXPECT_TRUE(name.starts_with("quelta_"));
        // The state set has one sample for each known state of each device, the other device
        // families a single one; two devices therefore give twice this number.
        const std::size_t perDevice =
            name == "quelta_link_state" ? std::size(record::kDeviceStates) : 1;
        ASSERT_EQ(fam.samples.size(), 2 * perDevice);
        // The closing brace is cut off because the state set adds a further label after firmware.
        // Front and back also check that devices are written in the order given.
        EXPECT_TRUE(fam.samples.front().starts_with(first.substr(0, first.size() - 1)))
            << fam.samples.front();
        EXPECT_TRUE(fam.samples.back().starts_with(second.substr(0, second.size() - 1)))
            << fam.samples.back();
    }
    EXPECT_EQ(f.at("quelta_up").samples, (std::vector<std::string>{first + " 1", second + " 0"}));
    const auto &states = f.at("quelta_link_state").samples;
    EXPECT_EQ(std::count(states.begin(), states.end(),
                         first.substr(0, first.size() - 1) + R"(,state="streaming"} 1)"),
              1);
    EXPECT_EQ(std::count(states.begin(), states.end(),
                         second.substr(0, second.size() - 1) + R"(,state="failed"} 1)"),
              1);
    // Together with the two counts above, a total of two leaves no room for a device to show a
    // second state as 1.
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const std::string &s) { return s.ends_with(" 1"); }),
              2);
    EXPECT_EQ(f.at("quelta_current_mean_amperes").samples.back(), second + " NaN");
    EXPECT_EQ(f.at("quelta_samples_lost_total").samples.back(), second + " 3");
    EXPECT_EQ(f.at("quelta_bytes_discarded_total").samples.back(), second + " 16");
}

// The real promtool reads the exposition, awkward label values and NaN included,
// and finds nothing to say; without devices only the process figures are left.
TEST(RecordMetricsFormat, PromtoolFindsNothingToSay) {
    // The shell's status is not 0 when the program cannot be run, so the test is skipped rather
    // than failed on such a machine.
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    const ScratchDir dir("quelta-metrics");
    const std::vector<DeviceSnapshot> two = {
        device("/dev/serial/by-id/usb-\"odd\"\\name\n", "103", DeviceState::Streaming),
        device("/dev/ttyUSB1", "", DeviceState::Connecting),
        device("/dev/ttyUSB2", "", DeviceState::Reconnecting)};
    for (const auto &devices : {two, std::vector<DeviceSnapshot>{}}) {
        const std::string text = record::renderMetrics(devices, record::processFigures());
        // Both output streams go to the file, so that a remark made with exit status 0 still fails
        // the check for empty output below.
        const std::string cmd = "promtool check metrics < '" + dir.write("metrics.txt", text) +
                                "' > '" + dir.file("out.txt") + "' 2>&1";
        const int status = std::system(cmd.c_str());
        const std::string said = record_test::slurp(dir.file("out.txt"));
        EXPECT_EQ(status, 0) << said << "\n" << text;
        EXPECT_EQ(said, "") << text;
    }
}

// The mean covers the pairs since the previous scrape; the charge splits by
// the sign of the current; the states follow the run.
TEST(RecordMetricsLive, WindowChargeAndStates) {
    record::LiveDevice live("/dev/ttyUSB0");
    DeviceSnapshot s = live.snapshot(false);
    EXPECT_EQ(s.port, "/dev/ttyUSB0");
    EXPECT_EQ(s.state, DeviceState::Connecting);
    EXPECT_TRUE(std::isnan(s.meanAmperes));

    record::RunInfo info;
    info.shownPort = "/dev/ttyUSB0";
    info.firmware = "103";
    live.identified(info);
    EXPECT_EQ(live.snapshot(false).state, DeviceState::Starting);
    EXPECT_EQ(live.snapshot(false).firmware, "103");
    // The tick is the length of one device time unit in seconds, here 1 ms; the charges expected
    // below are current times this.
    info.tick = 1e-3;
    live.begin(info);
    // The mean is (10 + 20 - 6) / 3 = 8 µA. The charge drawn is (10 + 20) µA over 1 ms each, 3e-8
    // C, and the charge returned is 6 µA over 1 ms, 6e-9 C, kept as a positive figure.
    live.write(Pairs(0, {10, 20, -6}).batch());
    // A batch without pairs must change nothing: the current stays at the last pair's -6 µA.
    live.write(Pairs(3, {}).batch());
    // The order is samples, lost, discarded. The snapshot takes its sample count from here and not
    // from the pairs written, hence 2 after three pairs.
    live.counts({2, 1, 8});
    s = live.snapshot(false);  // the page leaves the window alone
    EXPECT_EQ(s.state, DeviceState::Streaming);
    EXPECT_DOUBLE_EQ(s.currentAmperes, -6e-6);
    EXPECT_DOUBLE_EQ(s.meanAmperes, 8e-6);
    EXPECT_DOUBLE_EQ(s.drawnCoulombs, 30 * 1e-3 * 1e-6);
    EXPECT_DOUBLE_EQ(s.returnedCoulombs, 6 * 1e-3 * 1e-6);
    EXPECT_EQ(s.samples, 2u);
    EXPECT_EQ(s.lost, 1u);
    EXPECT_EQ(s.discarded, 8u);

    // Passing true returns the mean and then starts a new window, so a second such call with no
    // write between them has nothing to average and gives NaN.
    EXPECT_DOUBLE_EQ(live.snapshot(true).meanAmperes, 8e-6);  // a scrape
    EXPECT_TRUE(std::isnan(live.snapshot(true).meanAmperes)) << "nothing came since";
    live.write(Pairs(3, {100}).batch());
    // The new window holds only the 100 µA pair, while the charge drawn grows from 30 to 130
    // µA·ms: a scrape resets the mean and no total.
    s = live.snapshot(true);
    EXPECT_DOUBLE_EQ(s.meanAmperes, 100e-6);
    EXPECT_DOUBLE_EQ(s.drawnCoulombs, 130 * 1e-3 * 1e-6) << "the totals go on";

    // --reconnect: down while the instrument is away, counted when it is back.
    live.lineLost();
    s = live.snapshot(false);
    EXPECT_EQ(s.state, DeviceState::Reconnecting);
    std::map<std::string, Family> f = families(record::renderMetrics({&s, 1}, {}));
    EXPECT_EQ(f.at("quelta_up").samples.at(0), R"({port="/dev/ttyUSB0",firmware="103"} 0)");
    // Losing the line does not count yet; the counter goes to 1 only after resumed().
    EXPECT_EQ(f.at("quelta_reconnections_total").samples.at(0),
              R"({port="/dev/ttyUSB0",firmware="103"} 0)");
    live.resumed({});
    s = live.snapshot(false);
    EXPECT_EQ(s.state, DeviceState::Streaming);
    f = families(record::renderMetrics({&s, 1}, {}));
    EXPECT_EQ(f.at("quelta_up").samples.at(0), R"({port="/dev/ttyUSB0",firmware="103"} 1)");
    EXPECT_EQ(f.at("quelta_reconnections_total").samples.at(0),
              R"({port="/dev/ttyUSB0",firmware="103"} 1)");
    EXPECT_DOUBLE_EQ(s.drawnCoulombs, 130 * 1e-3 * 1e-6) << "the totals go on across a gap";

    live.end(DeviceState::Stopped, "duration");
    EXPECT_EQ(live.snapshot(false).state, DeviceState::Stopped);
    // A later end replaces the state of an earlier one, so Stopped is not final.
    live.end(DeviceState::Failed, "stalled");
    EXPECT_EQ(live.snapshot(false).state, DeviceState::Failed);
}

TEST(RecordServeAddress, ParsedAndJudged) {
    struct Case {
        std::string text;
        std::string host;
        int port;
        bool loopback;
    };
    const std::vector<Case> good = {
        {"8080", "127.0.0.1", 8080, true},
        {"0", "127.0.0.1", 0, true},
        {"127.0.0.1:0", "127.0.0.1", 0, true},
        {"127.1.2.3:9464", "127.1.2.3", 9464, true},
        {"localhost:65535", "localhost", 65535, true},
        {"[::1]:9", "::1", 9, true},
        {"0.0.0.0:9464", "0.0.0.0", 9464, false},
        {"192.168.1.20:80", "192.168.1.20", 80, false},
        {"[::]:80", "::", 80, false},
        {"127.0.0.1.example.com:80", "127.0.0.1.example.com", 80, false},
        {"rack-3:9464", "rack-3", 9464, false},
    };
    for (const Case &c : good) {
        SCOPED_TRACE(c.text);
        const record::ServeAddress a = record::parseServeAddress(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.loopback(), c.loopback);
    }
    // Port 0 leaves the choice to the system, so authority() is given the port actually bound; it
    // also puts back the brackets an IPv6 host needs.
    EXPECT_EQ(record::parseServeAddress("[::1]:0").authority(4242), "[::1]:4242");
    EXPECT_EQ(record::parseServeAddress("0").authority(4242), "127.0.0.1:4242");
    // Among these, 65536 is one past the largest port, and ::1:80 without brackets does not show
    // where the address ends and the port begins.
    for (const std::string bad :
         {"", "65536", "-1", "http", ":80", "127.0.0.1:", "::1:80", "[::1]80", "[]:80", "80x"})
        EXPECT_THROW(record::parseServeAddress(bad), record::UsageError) << "'" << bad << "'";
}

}  // namespace

// Simulated instruments in a process of their own, so that a benchmark's process
// holds the library and its host alone. Commands, one per line on stdin; each
// answer ends with a line "ok" (or "error <text>"):
//   open N RATE INTERVAL_US MAX_PACKETS RECORD
//            N more instruments (RATE packets/s, 0: as fast as the pty takes
//            them; one write per INTERVAL_US; MAX_PACKETS per run, 0: no end;
//            RECORD 1 keeps every packet's write time); answers their paths
//   sent     packets written by each instrument, one line, in opening order
//   times I FILE
//            write times of instrument I's packets (steady clock, ns) to FILE as
//            int64 values
//   close    hangs up and removes every instrument
// End of input ends the program.
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelta_sim.hpp"

int main() {
    std::vector<std::unique_ptr<quelta_sim::Instrument>> sims;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "open") {
                int n = 0, record = 0;
                double rate = 0;
                long interval = 0;
                uint64_t maxPackets = 0;
                in >> n >> rate >> interval >> maxPackets >> record;
                if (!in) throw std::invalid_argument("usage: open N RATE INTERVAL_US MAX RECORD");
                for (int i = 0; i < n; ++i) {
                    quelta_sim::Options o;
                    o.packetsPerSecond = rate;
                    o.writeInterval = std::chrono::microseconds(interval);
                    o.maxPackets = maxPackets;
                    o.recordPackets = record != 0;
                    sims.push_back(std::make_unique<quelta_sim::Instrument>(std::move(o)));
                    std::cout << sims.back()->path() << '\n';
                }
            } else if (cmd == "sent") {
                for (const auto &s : sims) std::cout << s->packetsSent() << ' ';
                std::cout << '\n';
            } else if (cmd == "times") {
                size_t index = 0;
                std::string file;
                in >> index >> file;
                if (!in || index >= sims.size()) throw std::invalid_argument("usage: times I FILE");
                std::vector<int64_t> ns;
                for (const auto &p : sims[index]->packets())
                    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     p.written.time_since_epoch())
                                     .count());
                std::ofstream(file, std::ios::binary)
                    .write(reinterpret_cast<const char *>(ns.data()),
                           static_cast<std::streamsize>(ns.size() * sizeof(int64_t)));
            } else if (cmd == "close") {
                for (auto &s : sims) s->hangUp();
                sims.clear();
            } else {
                throw std::invalid_argument("unknown command '" + cmd + "'");
            }
            std::cout << "ok" << std::endl;
        } catch (const std::exception &e) {
            std::cout << "error " << e.what() << std::endl;
        }
    }
    return 0;
}

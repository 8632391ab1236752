// The built-in simulated instrument, on a pseudo-terminal of its own, recorded
// when no port is given.
#pragma once

#include <memory>
#include <string>

namespace quelta_sim {
class Instrument;
}

namespace record {

class SimulatedInstrument {
  public:
    // Throws std::exception when it cannot start.
    SimulatedInstrument();
    ~SimulatedInstrument();
    SimulatedInstrument(const SimulatedInstrument &) = delete;
    SimulatedInstrument &operator=(const SimulatedInstrument &) = delete;

    std::string path() const;  // its pseudo-terminal

  private:
    std::unique_ptr<quelta_sim::Instrument> instrument_;
};

}  // namespace record

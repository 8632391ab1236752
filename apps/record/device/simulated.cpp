#include "simulated.hpp"

#include "quelta_sim.hpp"

namespace record {

SimulatedInstrument::SimulatedInstrument() {
    quelta_sim::Options so;
    so.recordPackets = false;  // a long recording must not grow the simulator's memory
    instrument_ = std::make_unique<quelta_sim::Instrument>(so);
}

SimulatedInstrument::~SimulatedInstrument() = default;

std::string SimulatedInstrument::path() const {
    return instrument_->path();
}

}  // namespace record

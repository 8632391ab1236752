// How the summary writes its figures: currents, charges, energies and powers
// with their units.
#include "units.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Each figure in the prefix its magnitude asks for; a zero in the unit of the
// figures beside it.
TEST(RecorderUnits, ScaledByMagnitude) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::array<double, 3> withZero{0, -0.3, 12020};
    const std::array<double, 2> allZero{0, 0};
    const std::vector<Case> cases = {
        {record::formatCurrent(-0.3), "-300.0 nA"},
        {record::formatCurrent(12020), "12.02 mA"},
        {record::formatCurrent(999.99), "1.000 mA"},
        {record::formatCurrent(0.0004), "400.0 pA"},
        {record::formatCurrents(withZero)[0], "0 nA"},
        {record::formatCurrents(allZero)[1], "0 µA"},
        {record::formatCharge(2.5e-5), "6.944 fAh (25.00 pC)"},
        {record::formatCharge(1809), "502.5 nAh (1.809 mC)"},
        {record::formatEnergy(4.442e6), "1.234 mWh (4.442 J)"},
        {record::formatPower(1990), "1.990 mW"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

// Numbers as the CSV outputs write them.
#pragma once

#include <cstddef>

namespace record {

// Appends the shortest text that reads back as exactly v: whole times as
// integers, currents in plain decimal notation. Returns the end of the text;
// out must have room for kMaxNumberText characters.
constexpr std::size_t kMaxNumberText = 400;
char *formatNumber(char *out, double v);

// Significant digits of a figure computed from many samples (a mean, a charge,
// an energy): far beyond what the instrument resolves, and short of the noise
// that summing doubles leaves in the last digits.
constexpr int kFigureDigits = 9;
// v rounded to kFigureDigits significant digits; zeros and values that are not
// finite stay as they are.
double roundFigure(double v);

}  // namespace record

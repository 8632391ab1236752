// Numbers as the CSV outputs write them.
#pragma once

#include <cstddef>

namespace record {

// Appends the shortest text that reads back as exactly v: whole times as
// integers, currents in plain decimal notation. Returns the end of the text;
// out must have room for kMaxNumberText characters.
constexpr std::size_t kMaxNumberText = 400;
char *formatNumber(char *out, double v);

}  // namespace record

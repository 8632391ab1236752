// Text inside the SVG chart and the HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace record {

// Text made safe inside XML or HTML elements and attribute values: bytes that
// are not UTF-8 replaced (validUtf8), the five
// special characters as entities, control characters (tab aside) as '?'.
std::string escapeMarkup(std::string_view text);

}  // namespace record

// Text from outside (a port's name, an instrument's firmware text) can hold any
// bytes. Every text output passes it through here first, so that it stays
// valid for its format whatever came.
#pragma once

#include <string>
#include <string_view>

namespace record {

// text with every byte that does not begin or continue a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF
// included) replaced by U+FFFD, one replacement per bad byte.
std::string validUtf8(std::string_view text);

// validUtf8(text), with the control characters (U+0000 to U+001F and U+007F)
// also replaced by U+FFFD, except those keep says to keep: for a format that
// has escapes of its own for some of them.
std::string printableText(std::string_view text, std::string_view keep = "");

}  // namespace record

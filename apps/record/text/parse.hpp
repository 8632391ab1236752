// Reading what people type on a command line or in a request: a number that
// must be the whole of its text, and the text as messages quote it back.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace record {

// The number that text is, all of it: nothing when it is empty, holds
// anything more (a sign where T has none, a unit, a space) or is out of T's
// range. A double may come back infinite or NaN ("inf", "nan"): callers that
// want a figure check std::isfinite.
template <class T>
std::optional<T> wholeNumber(std::string_view text) {
    T v{};
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return v;
}

// 'text', as a message shows what was given.
std::string inQuotes(std::string_view text);

}  // namespace record

#include "valid.hpp"

namespace record {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

// controls: replace control characters too, but those in keep.
std::string cleaned(std::string_view text, bool controls, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        const char c = text[i];
        const bool control = n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
        if (controls && control && keep.find(c) == std::string_view::npos)
            out += kReplacement;
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    return cleaned(text, false, {});
}

std::string printableText(std::string_view text, std::string_view keep) {
    return cleaned(text, true, keep);
}

}  // namespace record

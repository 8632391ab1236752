/*
 * Escapes text for XML and HTML by copying it byte by byte after validUtf8 has replaced malformed
 * sequences, so the result can stand in element text and in attribute values with either kind of
 * quote.
 */
#include "markup.hpp"

#include "valid.hpp"

namespace record {

std::string escapeMarkup(std::string_view text) {
    std::string out;
    for (const char c : validUtf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace record

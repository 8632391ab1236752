/*
 * Copies the text between single quotes, leaving its own characters unchanged.
 */
#include "parse.hpp"

namespace record {

std::string inQuotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

}  // namespace record

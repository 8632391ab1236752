/*
 * Looks requests up in the endpoint table and words the refusals and the help from the same rows,
 * so that a new row reaches them all.
 */
#include "endpoints.hpp"

#include <algorithm>

namespace record {

namespace {

// "a, b and c" of "a, b, c".
std::string spoken(std::string text) {
    // Text with no ", " in it, a list of one, comes back as it is.
    if (const std::size_t last = text.rfind(", "); last != std::string::npos)
        text.replace(last, 2, " and ");
    return text;
}

}  // namespace

// The path must match whole. The pointer is into the constant table, so the caller frees nothing.
const Endpoint *findEndpoint(std::string_view path) {
    const auto *e = std::find_if(std::begin(kEndpoints), std::end(kEndpoints),
                                 [&](const Endpoint &x) { return x.path == path; });
    return e == std::end(kEndpoints) ? nullptr : e;
}

bool allows(std::string_view methods, std::string_view method) {
    // "GET, HEAD" is compared as the pieces at 0 and 5, then at becomes 11 and ends the loop.
    // Whole pieces are compared, so "GE" is not allowed.
    for (std::size_t at = 0; at <= methods.size();) {
        const std::size_t end = std::min(methods.find(", ", at), methods.size());
        if (methods.substr(at, end - at) == method) return true;
        at = end + 2;
    }
    return false;
}

std::string methodsRefused(std::string_view methods) {
    return "only " + spoken(std::string(methods)) + " are served\n";
}

std::string notFoundText() {
    std::string paths;
    for (const Endpoint &e : kEndpoints) paths += (paths.empty() ? "" : ", ") + std::string(e.path);
    return "not found: " + spoken(paths) + " are served\n";
}

std::string endpointHelp() {
    std::size_t width = 0;
    for (const Endpoint &e : kEndpoints) width = std::max(width, e.path.size());
    std::string text;
    for (const Endpoint &e : kEndpoints) {
        std::string path(e.path);
        // Two spaces follow the longest path; shorter ones are padded to the same column.
        path.resize(width + 2, ' ');
        text += "  " + path + std::string(e.help) + "\n";
    }
    return text;
}

}  // namespace record

// What --serve serves, one row an endpoint: the server's dispatch, its 404
// text and --help's list are made from the table, and a test holds the
// README's list to it. A part of its own, so that the command line can show
// the list without seeing the server.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace record {

// How the server answers an endpoint; Server::Pages hands it an answer of
// that kind for each.
enum class Serving {
    Page,    // a text made for each request
    Events,  // a stream of server-sent events, made as they are due
    File,    // a file read once, when the server starts
    Query,   // a text made from the request's query parameters on the server's query thread
};

// What every endpoint takes, and what a request for no endpoint is told:
// everything served only shows the recording, nothing changes it.
inline constexpr std::string_view kReadOnlyMethods = "GET, HEAD";

struct Endpoint {
    std::string_view path;
    Serving serving;
    std::string_view type;          // its Content-Type
    std::string_view cacheControl;  // its Cache-Control; "" for none
    std::string_view methods;       // its Allow
    // What it is, for --help and the README: one line, no parentheses.
    std::string_view help;
};

inline constexpr Endpoint kEndpoints[] = {
    {"/metrics", Serving::Page, "text/plain; version=0.0.4; charset=utf-8", "", kReadOnlyMethods,
     "the live figures, in the Prometheus text format"},
    {"/", Serving::Page, "text/html; charset=utf-8", "", kReadOnlyMethods,
     "the live chart, or with --from the page over the stored recording"},
    {"/devices", Serving::Page, "text/html; charset=utf-8", "", kReadOnlyMethods,
     "a plain page of each instrument's port, firmware, state and samples"},
    {"/events", Serving::Events, "text/event-stream", "no-cache", kReadOnlyMethods,
     "the live chart's stream of server-sent events"},
    {"/chart.js", Serving::File, "text/javascript; charset=utf-8", "max-age=3600", kReadOnlyMethods,
     "the chart library the live chart draws with"},
    {"/view", Serving::Page, "text/html; charset=utf-8", "", kReadOnlyMethods,
     "the page over the whole stored recording"},
    {"/stored", Serving::Query, "application/json", "no-cache", kReadOnlyMethods,
     "the stored recording's instruments, spans, gaps and clock"},
    {"/columns", Serving::Query, "application/json", "no-cache", kReadOnlyMethods,
     "a span of a stored instrument in columns of min, max and mean"},
    {"/figures", Serving::Query, "application/json", "no-cache", kReadOnlyMethods,
     "the figures of a window of a stored instrument"},
};
inline constexpr std::size_t kEndpointCount = std::size(kEndpoints);

// The row of the endpoint at path; a path of none does not compile.
consteval std::size_t endpointIndex(std::string_view path) {
    for (std::size_t i = 0; i < kEndpointCount; ++i)
        if (kEndpoints[i].path == path) return i;
    throw "not an endpoint of kEndpoints";
}

// The endpoint a request's path asks for; nullptr for none.
const Endpoint *findEndpoint(std::string_view path);
// Whether method is one of methods, an Allow list.
bool allows(std::string_view methods, std::string_view method);
// The 405 text: "only GET and HEAD are served\n" for "GET, HEAD".
std::string methodsRefused(std::string_view methods);
// The 404 text, naming every endpoint.
std::string notFoundText();
// --help's list: an endpoint a line, its path in a column of its own.
std::string endpointHelp();

}  // namespace record

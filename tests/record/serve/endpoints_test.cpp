// The endpoint table against the README's list of what the server answers,
// and the method check every request goes through first.
#include "endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The README's sentence that lists the endpoints, on one line, without the
// code marks.
std::string readmeList() {
    std::ifstream in(std::string(QUELTA_SOURCE_DIR) + "/README.md");
    EXPECT_TRUE(in);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::size_t begin = text.find("\nThe server answers ");
    EXPECT_NE(begin, std::string::npos);
    std::string list = text.substr(begin + 1, text.find("\n\n", begin) - begin - 1);
    list = std::regex_replace(list, std::regex("\n"), " ");
    list = list.substr(0, list.find("nothing else"));
    return std::regex_replace(list, std::regex("`"), "");
}

TEST(Endpoints, ReadmeListsTheTable) {
    const std::string list = readmeList();
    std::vector<std::pair<std::string, std::string>> readme;
    const std::regex item(R"(GET (/\S*) \(([^()]*)\))");
    for (std::sregex_iterator i(list.begin(), list.end(), item), end; i != end; ++i)
        readme.emplace_back((*i)[1], (*i)[2]);
    std::vector<std::pair<std::string, std::string>> table;
    for (const record::Endpoint &e : record::kEndpoints) table.emplace_back(e.path, e.help);
    EXPECT_EQ(readme, table) << "the README's endpoints differ from serve/endpoints/endpoints.hpp: "
                             << list;
    // No endpoint named without its line.
    std::size_t gets = 0;
    for (std::size_t at = list.find("GET /"); at != std::string::npos;
         at = list.find("GET /", at + 1))
        ++gets;
    EXPECT_EQ(gets, table.size()) << list;
}

// --help's list, as wide as the rest of --help.
TEST(Endpoints, HelpFitsEightyColumns) {
    std::istringstream help(record::endpointHelp());
    std::size_t lines = 0;
    for (std::string line; std::getline(help, line); ++lines) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(lines, record::kEndpointCount);
}

TEST(Endpoints, MethodsCheckedWhole) {
    const struct {
        const char *method;
        bool allowed;
    } cases[] = {{"GET", true},        {"HEAD", true},    {"POST", false},
                 {"get", false},       {"GE", false},     {"", false},
                 {"GET, HEAD", false}, {"HEADER", false}, {" GET", false}};
    for (const auto &c : cases)
        EXPECT_EQ(record::allows(record::kReadOnlyMethods, c.method), c.allowed) << c.method;
    EXPECT_EQ(record::methodsRefused(record::kReadOnlyMethods), "only GET and HEAD are served\n");
    EXPECT_EQ(record::findEndpoint("/metrics?x=1"), nullptr);
    EXPECT_EQ(record::findEndpoint("/events")->serving, record::Serving::Events);
}

}  // namespace

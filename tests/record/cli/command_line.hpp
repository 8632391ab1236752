// The recorder's command line read from a list of arguments, as main() reads argv.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace record_test {

inline record::Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quelta-record");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return record::parseOptions(static_cast<int>(args.size()), argv.data());
}

// The UsageError's message; "" when the arguments are taken.
inline std::string usageError(const std::vector<std::string> &args) {
    try {
        parse(args);
    } catch (const record::UsageError &e) {
        return e.what();
    }
    return "";
}

}  // namespace record_test

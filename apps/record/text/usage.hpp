// An option of a command line as its --help, its usage lines and its messages
// show it.
#pragma once

#include <string>
#include <string_view>

namespace record {

struct OptionText {
    std::string_view name;   // the long name: "raw" for --raw
    char shortName = 0;      // 'o' for -o; 0 for none
    std::string_view value;  // the word for its value: "FILE.csv"; "" for a switch
    std::string_view help;   // its lines in --help, each ending in a newline

    // "-o" or "--raw", as messages name it: the short name where there is one.
    std::string flag() const;
    // "-o FILE.csv" or "--log": the option with its value word.
    std::string withValue() const;
    // The same by the long name: "--output FILE.csv".
    std::string longForm() const;
    // Its lines of --help: "-o, --output FILE.csv" then the help, whose lines
    // start in column kHelpColumn.
    std::string helpLines() const;
};

// Where the help of an option starts on its lines.
constexpr std::size_t kHelpColumn = 27;

}  // namespace record

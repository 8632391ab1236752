/*
 * Builds an option's spellings from its names and value word, with helpLines() setting longForm()
 * beside the help text.
 */
#include "usage.hpp"

namespace record {

std::string OptionText::flag() const {
    return shortName != 0 ? std::string("-") + shortName : "--" + std::string(name);
}

std::string OptionText::withValue() const {
    return flag() + (value.empty() ? "" : " " + std::string(value));
}

std::string OptionText::longForm() const {
    return "--" + std::string(name) + (value.empty() ? "" : " " + std::string(value));
}

std::string OptionText::helpLines() const {
    std::string head = "  ";
    if (shortName != 0) head += std::string("-") + shortName + ", ";
    // "  -o, --output FILE.csv" is 23 characters, so 4 spaces pad it to column 27.
    head += longForm();
    // A name too long for its column has its help on the lines below.
    head += head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ')
                                      : "\n" + std::string(kHelpColumn, ' ');
    std::string text;
    for (std::string_view rest = help; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Text is empty only on the first pass, so later lines get blank padding instead of the
        // head.
        text += (text.empty() ? head : std::string(kHelpColumn, ' ')) + std::string(line) + "\n";
        // A last line without a newline consumes the rest, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return text.empty() ? head.substr(0, head.find_last_not_of(' ') + 1) + "\n" : text;
}

}  // namespace record

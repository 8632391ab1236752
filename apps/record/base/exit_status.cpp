/*
 * Formats the table of exit statuses as aligned text.
 */
#include "exit_status.hpp"

#include <algorithm>

namespace record {

std::string exitStatusHelp() {
    constexpr std::string_view kIndent = "       ";
    std::string text;
    for (const ExitStatus &s : kExitStatuses) {
        std::string code = std::to_string(s.code);
        // Two leading spaces and these five columns add up to kIndent's seven, so "130" gets two
        // spaces and continuation lines align.
        code.resize(kIndent.size() - 2, ' ');
        text += "  " + code;
        for (std::size_t at = 0; at <= s.help.size();) {
            const std::size_t end = std::min(s.help.find('\n', at), s.help.size());
            if (at > 0) text += kIndent;
            text.append(s.help.substr(at, end - at)).push_back('\n');
            at = end + 1;
        }
    }
    return text;
}

}  // namespace record

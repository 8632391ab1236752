// Text from outside, whatever its bytes, comes out of the text outputs' escapers
// as valid UTF-8 with no raw control characters.
#include "valid.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"
#include "markup.hpp"

namespace {

// The replacement character as its three UTF-8 bytes. The tests expect it once for each invalid
// byte, not once for each broken sequence.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(RecordText, BytesThatAreNotUtf8AreReplacedOneForOne) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    // A euro sign cut to its first two bytes gives two replacements. The literal after \xFF is
    // split because a hex escape would otherwise take the following b as another digit.
    const Case cases[] = {
        {"ASCII", "ttyUSB0", "ttyUSB0"},
        {"UTF-8 of every length", "\xC2\xB5\xE2\x82\xAC\xF0\x9F\x94\x8B",
         "\xC2\xB5\xE2\x82\xAC\xF0\x9F\x94\x8B"},
        {"a lone byte above 0x7F",
         "a\xFF"
         "b",
         "a" + kBad + "b"},
        {"a cut sequence", "\xE2\x82", kBad + kBad},
        {"an overlong form", "\xC0\xAF", kBad + kBad},
        {"an overlong three-byte form", "\xE0\x80\xAF", kBad + kBad + kBad},
        {"a surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"a continuation alone", "\x80", kBad},
        {"controls stay", std::string("a\nb\0c", 5), std::string("a\nb\0c", 5)},
    };
    for (const Case &c : cases) EXPECT_EQ(record::validUtf8(c.in), c.out) << c.name;
    // The second argument lists the controls to keep. Tab, escape and delete are each replaced,
    // while the printable rest of the escape sequence stays.
    EXPECT_EQ(record::printableText(std::string("a\n\tb\x1b[2J\x7f"), "\n"),
              "a\n" + kBad + "b" + kBad + "[2J" + kBad);
}

TEST(RecordText, EscapersLeaveNoInvalidTextWhateverTheBytes) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    // Valid text passes through validUtf8 unchanged, so comparing a string with its own result
    // tests its validity.
    const auto valid = [](const std::string &s) { return record::validUtf8(s) == s; };
    const auto noControls = [](const std::string &s, std::string_view allowed) {
        for (const char c : s)
            if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) &&
                allowed.find(c) == std::string_view::npos)
                return false;
        return true;
    };
    std::string json;
    record::appendJsonString(json, every);
    EXPECT_TRUE(valid(json));
    // JSON requires escapes only below 0x20, so delete may appear as it is.
    EXPECT_TRUE(noControls(json, "\x7f"));
    const std::string markup = record::escapeMarkup(every);
    EXPECT_TRUE(valid(markup));
    EXPECT_TRUE(noControls(markup, "\t\x7f"));
    EXPECT_EQ(markup.find('<'), std::string::npos);
}

}  // namespace

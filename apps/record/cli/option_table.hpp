// Every option of the command line but the outputs' (which their rows in
// sinks/registry.hpp own), one row each: its name, value word and help, how
// its value is read into Options, and what it needs or cannot go with. The
// parser, --help and its usage lines, and the checks are made from the rows
// and the outputs' options: a new option is a row here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "registry.hpp"
#include "usage.hpp"

namespace record {

// The value given to an option, read as the option takes it; each throws
// UsageError naming the option and what it expected.
struct OptionValue {
    std::string option;  // "--type", as messages name it
    std::string_view text;

    long long whole(long long lo, long long hi) const;
    double positive(std::string_view what = "a number of seconds") const;
    // "500ms", "2s", "10m", "1h", "1d"; a bare number is seconds.
    double duration(bool zeroAllowed = false) const;
    bool onOff() const;
    double current() const;  // µA
    // Bytes: "0", "500M", "1G", "64MiB", "2GB" (powers of 1024); a bare number is bytes.
    std::uint64_t size() const;
    std::string file(std::string_view what, bool dashAllowed) const;
};

// The options the command line holds, by long name.
struct Given {
    std::vector<std::string_view> names;
    bool has(std::string_view name) const;
};

// Where --help shows an option; the outputs come after Recording.
enum class HelpGroup {
    Instrument,
    Recording,
    AfterOutputs,  // how they save
    Running,       // how the run shows, and what else the tool does
};

// How an option shows in the usage lines.
enum class Usage {
    Item,    // [--name VALUE], or its usage text, in the recording's line
    Hidden,  // in another option's usage text
    Line,    // a line of its own: quelta-record --list
};

struct OptionRow {
    OptionText spec;
    HelpGroup group;
    Usage usage = Usage::Item;
    // Its part of the usage lines when not "[--name VALUE]" (Item) or
    // "--name VALUE" (Line).
    std::string_view usageText = {};
    Action action = Action::Record;  // what giving it asks for: Record for a setting
    bool recording = false;          // it says what to record or how: --recover refuses it
    // The options it cannot go with, space-separated, and what the message
    // adds: "--list and --serve cannot be combined: --serve goes with a recording".
    std::string_view excludes = {};
    std::string_view why = {};
    // Reads its value (or its being given) into the options; nullptr: its
    // being given is all (an action).
    void (*set)(Options &, const OptionValue &) = nullptr;
    // What it applies to or needs, once the command line is read; throws
    // UsageError. nullptr: nothing.
    void (*check)(const Options &, const Given &) = nullptr;
};

std::span<const OptionRow> optionTable();

// Every option of the command line in the order --help shows them: the
// table's rows, with the outputs' options (each followed by its settings)
// after the Recording group.
struct CommandOption {
    const OptionText *spec;
    const OptionRow *row = nullptr;          // a row of the table, or
    const OutputKind *output = nullptr;      // an output's option, or
    const OutputSetting *setting = nullptr;  // one of the settings of output
};
std::vector<CommandOption> commandOptions();

}  // namespace record

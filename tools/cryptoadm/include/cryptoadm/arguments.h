// cryptoadm's command line: the action word first, then the action's options,
// scanned against a small table of option rows per action.
#pragma once

#include <cstddef>
#include <string>

namespace cryptoadm {

// Flags of an option row.
enum OptionFlags : unsigned {
    kMayBeAbsent = 1u << 0,
    kNoValue = 1u << 1,
    kValueMayBeAbsent = 1u << 2,
};

struct OptionRow {
    const char* word;
    unsigned flags;
};

struct OptionValue {
    bool present = false;
    std::string value;  // empty: none given, which selects all
};

// Walks rows and words together (words compared ignoring case); false when a
// row that may not be absent is missing or a required value is. Words after
// the last row are left alone.
bool parse_action_(const OptionRow* rows, size_t count, int argc, const char* const* argv, OptionValue* values);

enum class Action { List, Usage, Info, Install, Remove, Enable, Disable };

// One run's action and its words.
struct Command {
    Action action = Action::Usage;
    std::string name;   // plug-in name filter, or the configuration file of -i
    bool algs = false;  // -a given
    std::string alg;
    std::string backup;  // -x
    std::string binary;  // -b
    bool haveLogLevel = false;
    std::string logLevel;
};

// The action of argv (argv[0] the program); Usage when nothing matches.
Command parseCommandLine(int argc, const char* const* argv);

}  // namespace cryptoadm

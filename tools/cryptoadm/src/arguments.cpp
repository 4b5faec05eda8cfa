// The option rows of each action and the scan over them.
#include "cryptoadm/arguments.h"

#include <strings.h>

namespace cryptoadm {
namespace {

constexpr size_t kMaxRows = 3;

struct ActionTable {
    Action action;
    OptionRow rows[kMaxRows];
    size_t count;
};

// Tried in this order; the first row of each is the action word.
const ActionTable kActions[] = {
    {Action::Info, {{"-p", kValueMayBeAbsent}, {"-a", kMayBeAbsent | kValueMayBeAbsent}}, 2},
    {Action::Install, {{"-i", 0}, {"-b", kMayBeAbsent}, {"-loglevel", kMayBeAbsent}}, 3},
    {Action::Remove, {{"-r", kValueMayBeAbsent}, {"-x", kMayBeAbsent}, {"-loglevel", kMayBeAbsent}}, 3},
    {Action::Enable, {{"-e", kValueMayBeAbsent}, {"-a", kMayBeAbsent | kValueMayBeAbsent}}, 2},
    {Action::Disable, {{"-d", kValueMayBeAbsent}, {"-a", kMayBeAbsent | kValueMayBeAbsent}}, 2},
};

const char* const kHelpWords[] = {"-h", "--help", "/?"};

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The word of a later row, looking no further than the first that must be there.
bool isLaterWord(const OptionRow* rows, size_t from, size_t count, const char* word) {
    for (size_t i = from; i < count; ++i) {
        if (same(rows[i].word, word)) return true;
        if (!(rows[i].flags & kMayBeAbsent)) break;
    }
    return false;
}

// Spreads the scanned values over the command's fields.
void fill(Command& command, const OptionValue* values) {
    command.name = values[0].value;
    switch (command.action) {
        case Action::Info:
        case Action::Enable:
        case Action::Disable:
            command.algs = values[1].present;
            command.alg = values[1].value;
            break;
        case Action::Install:
            command.binary = values[1].value;
            command.haveLogLevel = values[2].present;
            command.logLevel = values[2].value;
            break;
        case Action::Remove:
            command.backup = values[1].value;
            command.haveLogLevel = values[2].present;
            command.logLevel = values[2].value;
            break;
        default: break;
    }
}

}  // namespace

bool parse_action_(const OptionRow* rows, size_t count, int argc, const char* const* argv, OptionValue* values) {
    int at = 0;
    for (size_t r = 0; r < count; ++r) {
        const OptionRow& row = rows[r];
        values[r] = OptionValue{};
        if (at >= argc || !same(argv[at], row.word)) {
            if (row.flags & kMayBeAbsent) continue;
            return false;
        }
        ++at;
        values[r].present = true;
        if (row.flags & kNoValue) continue;
        if (!(row.flags & kValueMayBeAbsent)) {
            if (at >= argc) return false;
            values[r].value = argv[at++];
            continue;
        }
        if (at < argc && !isLaterWord(rows, r + 1, count, argv[at])) values[r].value = argv[at++];
    }
    return true;
}

Command parseCommandLine(int argc, const char* const* argv) {
    Command command;
    const int words = argc - 1;
    const char* const* word = argv + 1;
    if (words == 0 || (words == 1 && same(word[0], "-l"))) {
        command.action = Action::List;
        return command;
    }
    if (words == 1)
        for (const char* help : kHelpWords)
            if (same(word[0], help)) return command;
    for (const ActionTable& table : kActions) {
        OptionValue values[kMaxRows];
        if (!parse_action_(table.rows, table.count, words, word, values)) continue;
        command.action = table.action;
        fill(command, values);
        return command;
    }
    return command;
}

}  // namespace cryptoadm

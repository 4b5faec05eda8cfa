// The dispatch of sections to their actions and the helpers the actions
// share: quantities, group numbers and the report functions.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "cmdlink/stream.h"
#include "iniload/messages.h"
#include "iniload/parser.h"
#include "iniload/sections.h"

// Runs the parsed sections in file order and holds the tools their actions share.
// perform_sect_action finds each section in kSectionTable, copies its items and calls the action;
// number_groups then lets an action turn names such as Certificate_2_Token_Pin into a key and a
// group index. Reports are formatted here and go to iIniCfgParser, which perform_sect_action sets
// for the length of its run; while it is null they are dropped.
IIniCfgParser* iIniCfgParser = nullptr;
bool nis_updated = false;
bool policy_unreadable = false;

// findSection stops at the null name, so a new row must stand above it.
const SectionAction kSectionTable[] = {
    {"NET_INTERFACES_SETTINGS", net_interfaces_settings},
    {"CERTIFICATES_IMPORT_PKCS", cert_import_pkcs},
    {"KEYS_IMPORT_BIN", keys_import_bin},
    {"CERTIFICATES_IMPORT_PKCS12", cert_import_pkcs12},
    {"CERTIFICATES_IMPORT_BIN", cert_import_bin},
    {"CONFIG_PROCESSING", config_processing},
    {"LSP_PATH_SETTINGS", config_path_settings},
    {nullptr, nullptr},
};

namespace {

// A group number this large cannot be meant; its digits read as a wrong line.
const int kMaxGroupDigits = 9;

// Formats twice, once to measure and once to write. The first pass works on a copy, since
// vsnprintf uses up the argument list it is given.
std::string vformat(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list measure;
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return std::string();
    // One byte more for the NUL that vsnprintf writes, cut off again below: "%d" with 42 measures
    // 2, gets 3 bytes and ends as 2.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

const SectionAction* findSection(const char* name) {
    for (const SectionAction* row = kSectionTable; row->name != nullptr; ++row)
        if (strcasecmp(row->name, name) == 0) return row;
    return nullptr;
}

}  // namespace

std::string strformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

// The front receives finished text, so a percent sign in a file's value is not read as a format
// again. Empty text is not reported.
#define INILOAD_REPORT(function, operation)                        \
    void function(const char* format, ...) {                       \
        if (iIniCfgParser == nullptr) return;                      \
        va_list args;                                              \
        va_start(args, format);                                    \
        const std::string text = vformat(format, args);            \
        va_end(args);                                              \
        if (!text.empty()) iIniCfgParser->operation(text.c_str()); \
    }
INILOAD_REPORT(LogInformation, parserLog)
INILOAD_REPORT(LogWarning, parserWarning)
INILOAD_REPORT(LogError, parserError)
#undef INILOAD_REPORT

void perform_sect_action(const TItemList& sections, const TItemList& items, IIniCfgParser& parser) {
    // Set before the loop because the warning about an unknown section already reports through it.
    iIniCfgParser = &parser;
    for (TItem* section = sections.first(); section != nullptr; section = sections.next(section)) {
        const SectionAction* row = findSection(section->getName());
        if (row == nullptr) {
            LogWarning(LCL__Unknown_section_name_s, section->getName());
            continue;
        }
        // Each run gets copies: an action's renaming and renumbering stays its own.
        TItemList own;
        // Items are matched by section number and not by name, so two sections of the same name
        // each get their own.
        for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
            if (item->index != section->index) continue;
            TItem* copy = new TItem;
            copy->setItem(item->getName(), item->getValue(), item->index);
            own.append(copy);
        }
        // Caught per section: steps already taken stay, and the next section still runs.
        try {
            row->action(own, section->index);
        } catch (const CommandStreamError&) {
            LogError(LCL__s_the_reply_of_tunneld_is_too_short_the_section_is_given_up, section->getName());
        }
    }
    iIniCfgParser = nullptr;
}

int extract_quantity(TItemList& list, const char* name, int& out) {
    TItem* item = list.search(name, nullptr, -1);
    if (item == nullptr) return -1;
    // atoi reads leading digits, so "3 files" counts as 3 and "abc" as 0. On -1 the item stays
    // unconsumed and out may hold a negative number, so callers test the result first.
    out = atoi(item->getValue());
    if (out <= 0) return -1;
    item->index = kItemConsumed;
    return 1;
}

// With the prefix Certificate_, the name Certificate_12_Token_Pin gives 12 and becomes Token_Pin,
// while Certificate_Number has no digit after the prefix and gives -1. Unless the result is 0,
// name and number stay untouched. Leading zeros do not count: 01 and 1 are the same group.
int parse_indexed_param_name(std::string& name, int& number, const char* prefix) {
    if (name.empty()) return -1;
    const size_t length = strlen(prefix);
    if (strncasecmp(name.c_str(), prefix, length) != 0) return 1;
    size_t at = length;
    int value = 0, digits = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
        // Nine digits reach at most 999999999, which fits a 32-bit int and leaves room for the
        // small offset added later.
        if (++digits > kMaxGroupDigits) return -1;
        value = value * 10 + (name[at] - '0');
        ++at;
    }
    if (digits == 0 || at >= name.size() || name[at] != '_') return -1;
    number = value;
    name.erase(0, at + 1);
    return 0;
}

int associate(const char* key, const char* const* values, int count) {
    for (int i = 0; i < count; ++i)
        if (strcmp(key, values[i]) == 0) return i;
    return -1;
}

int associate_string(const char* const* table, const char* word) {
    for (int i = 0; table[i] != nullptr; ++i)
        if (strcasecmp(table[i], word) == 0) return i;
    return -1;
}

// Numbers are registered by first appearance, not by size. With offset 1 and quantity 2, items
// numbered 5, 0, 5 and 3 get index 6, index 1, index 6 again, and consumed.
bool number_groups(TItemList& list, const GroupNumbering& numbering, int quantity, int& registered) {
    std::vector<int> groups;
    for (TItem* item = list.first(); item != nullptr; item = list.next(item)) {
        if (item->index == kItemConsumed) continue;
        int n = 0;
        const std::string original = item->getName();
        const int result = parse_indexed_param_name(item->getNameBuf(), n, numbering.prefix);
        if (result != 0 && numbering.othersKeepTheirIndex) continue;  // a malformed name was not shortened
        // Items ahead of the wrong line keep their new names and indexes, so after false the list
        // is only partly numbered.
        if (result < 0) {
            LogError(numbering.wrongLineFormat, original.c_str());
            registered = static_cast<int>(groups.size());
            return false;
        }
        if (result == 1) {
            item->index = 0;
            continue;
        }
        const int group = n + numbering.offset;
        if (std::find(groups.begin(), groups.end(), group) != groups.end()) {
            item->index = group;
        } else if (static_cast<int>(groups.size()) < quantity) {
            groups.push_back(group);
            item->index = group;
        } else {
            item->index = kItemConsumed;
        }
    }
    registered = static_cast<int>(groups.size());
    return true;
}

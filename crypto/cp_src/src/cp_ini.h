// The registry's INI store: a cache of parsed files answering profile-string
// queries, and write lists of sections written to a file in one go.
#pragma once

#include <string>
#include <vector>

#include "basekit/ini_line.h"

namespace cpini {

struct Key {
    std::string name, value;
};
struct Section {
    std::string name;
    std::vector<Key> keys;
};
// A write list: sections in the order first written, keys likewise.
struct List {
    std::vector<Section> sections;
};

constexpr size_t kMaxFiles = 16;
constexpr size_t kMaxText = 255;

// Blanks skipped at the start of a line and right after the "=" only, no
// comment lines, a section up to the first "]", names to the first blank or
// "=", values cut at ";" (the rest is a comment). Lines longer than kMaxText
// are read as several, which is the reader's business, not the line's.
constexpr basekit::IniRules kLineRules{" \t", false, 0, false, "= \t\r\n", " \t", ";\r\n"};

}  // namespace cpini

// Parses a file into the cache (forgetting an earlier read of it). 1, 0.
[[nodiscard]] int ReadConf(const char* path);
// Reads a cached file again; nothing when it is not cached.
void RereadConf(const char* path);
int CP_GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf, size_t size,
                               const char* path);
[[nodiscard]] int CP_WritePrivateProfileStringMem(const char* section, const char* key, const char* value,
                                                  cpini::List* list);
[[nodiscard]] int CP_WritePrivateProfileString(const char* section, const char* key, const char* value);
void CP_AddConfMem(cpini::List* list, cpini::List* other);
void CP_AddConf(cpini::List* other);
void CP_FreeConf(cpini::List* list);
// Writes the process-wide write list to path through a temporary file and an
// atomic rename (mode 0600): CP_OK, CP_INTERNAL_ERROR, or CP_FAILURE when writing failed.
[[nodiscard]] int WriteConf(const char* path);
void FreeAllConf();
// The process-wide write list.
cpini::List& CP_WriteList();

// The file grammar: comment, section head and name=value lines, and the
// file values that take the file's directory.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "consolekit/lsp_controller.h"
#include "iniload/messages.h"
#include "iniload/parser.h"

namespace {

bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void trimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) --end;
    text.resize(end);
}

bool endsWith(const std::string& text, const char* tail) {
    const size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// One line without its line end; false at the end of the input. Reading
// stops one character past the longest line allowed: that is enough to
// refuse it, and an endless line must not fill the memory first.
bool readLine(FILE* stream, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(stream)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
        if (line.size() > kMaxLineLength) return true;
    }
    return !line.empty();
}

// A relative file or path value, written in a file that has a directory,
// names a file beside it; DB and TOKEN name policies, not files.
void prefixFileValue(const std::string& directory, const std::string& name, std::string& value) {
    if (directory.empty() || name.size() <= 5) return;
    if (!endsWith(name, "_File") && !endsWith(name, "_Path")) return;
    if (LSPController::namesStoredPolicy(value)) return;
    if (value.find('/') != std::string::npos) return;
    if (directory.size() + value.size() > kMaxPrefixedValue) return;
    value.insert(0, directory);
}

}  // namespace

bool parse_cfg_file(const std::string& directory, FILE* stream, TItemList& sections, TItemList& items,
                    int& sectionCount, unsigned& badLine) {
    sectionCount = 0;
    badLine = 0;
    std::string line;
    for (unsigned number = 1; readLine(stream, line); ++number) {
        if (line.size() > kMaxLineLength) {
            badLine = number;
            return false;
        }
        // The texts are C strings from here on: a NUL ends the line.
        line.resize(strlen(line.c_str()));
        if (line.empty() || line[0] == ';') continue;
        size_t start = 0;
        while (start < line.size() && isBlank(line[start])) ++start;
        if (start == line.size()) continue;
        const std::string text = line.substr(start);
        if (text[0] == '[') {
            const size_t close = text.find(']');
            if (close == std::string::npos) return false;
            TItem* section = new TItem;
            section->setItem(text.substr(1, close - 1).c_str(), "", ++sectionCount);
            sections.append(section);
            continue;
        }
        const size_t equals = text.find('=');
        if (equals == std::string::npos) return false;
        std::string name = text.substr(0, equals);
        std::string value = text.substr(equals + 1);
        trimRight(name);
        trimRight(value);
        prefixFileValue(directory, name, value);
        TItem* item = new TItem;
        item->setItem(name.c_str(), value.c_str(), sectionCount);
        items.append(item);
    }
    return true;
}

bool IIniCfgParser::parse(const std::string& directory, FILE* stream) {
    TItemList sections, items;
    int sectionCount = 0;
    unsigned badLine = 0;
    if (!parse_cfg_file(directory, stream, sections, items, sectionCount, badLine)) {
        if (badLine != 0) parserError(strformat(LCL__Line_u_is_longer_than_511_characters, badLine).c_str());
        parserError(LCL__Error_in_input_data_Possibly_incorrect_file_format);
        return false;
    }
    if (sectionCount == 0) {
        parserError(LCL__No_valid_section_names_found_in_input_file);
        return false;
    }
    perform_sect_action(sections, items, *this);
    return true;
}

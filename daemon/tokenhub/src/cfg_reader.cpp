#include "cfg_reader.h"

#include "secret_wipe.h"

#include <stdio.h>
#include <string.h>

CfgReader::CfgReader(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size <= 0 || size > kMaxFileSize || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return;
    }
    buffer_.assign(static_cast<size_t>(size) + 1, '\0');
    const size_t got = fread(buffer_.data(), 1, static_cast<size_t>(size), file);
    fclose(file);
    if (got != static_cast<size_t>(size)) {
        buffer_.clear();
        return;
    }
    Split(static_cast<size_t>(size));
}

CfgReader::CfgReader(FromText, const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(kMaxFileSize)) return;
    buffer_.assign(text.begin(), text.end());
    buffer_.push_back('\0');
    Split(text.size());
}

void CfgReader::Split(size_t size) {
    // One pass: line ends become NULs (a run counts once), the first "=" of a
    // line splits it, a NUL in the data ends the text.
    char* p = buffer_.data();
    char* const end = p + size;
    unsigned lineNo = 0;
    CfgLine current;
    current.name = p;
    current.line = 0;
    auto finish = [&]() {
        if (current.name != nullptr && *current.name != '\0') lines_.push_back(current);
    };
    while (p < end) {
        if (*p == '\0') break;
        if (*p == '\r' || *p == '\n') {
            while (p < end && (*p == '\r' || *p == '\n')) *p++ = '\0';
            finish();
            ++lineNo;
            current = CfgLine();
            current.name = p;
            current.line = lineNo;
            continue;
        }
        if (*p == '=' && current.value == nullptr) {
            *p = '\0';
            current.value = p + 1;
        }
        ++p;
    }
    finish();
}

CfgReader::~CfgReader() { secret::wipe(buffer_.data(), buffer_.size()); }

bool CfgReader::Matches(const char* name) const {
    const CfgLine& line = lines_[cursor_];
    return line.value != nullptr && strcmp(line.name, name) == 0;
}

void CfgReader::ThrowAtCursor(const char* where) const {
    const CfgLine& line = lines_[cursor_];
    std::string text = line.name;
    if (line.value != nullptr) {
        text += "=";
        text += line.value;
    }
    throw ParseError{where, line.line, text};
}

CfgLine CfgReader::ReadLine(int type) {
    if (AtEnd()) {
        if (type != optional) throw ParseError{"ReadLine: end of file.", 0, ""};
        return CfgLine();
    }
    return lines_[cursor_++];
}

void CfgReader::ReadStringParam(const char* name, std::string& out, int type) {
    if (AtEnd()) {
        if (type != optional) throw ParseError{"ReadStringParam: end of file.", 0, ""};
        return;
    }
    if (!Matches(name)) {
        if (type != optional) ThrowAtCursor("ReadStringParam");
        return;
    }
    const CfgLine& line = lines_[cursor_];
    if (*line.value == '\0' && type != optional) {
        throw ParseError{"ReadStringParam", line.line, std::string(line.name) + "="};
    }
    out = line.value;
    ++cursor_;
}

uint32_t CfgReader::ReadUint32Param(const char* name, int type, uint32_t def, const StrToIntMap* map) {
    if (AtEnd()) {
        if (type != optional) throw ParseError{"ReadUint32Param: end of file.", 0, ""};
        return def;
    }
    if (!Matches(name)) {
        if (type != optional) ThrowAtCursor("ReadUint32Param");
        return def;
    }
    return ConvertUint32Value(map);
}

uint32_t CfgReader::ConvertUint32Value(const StrToIntMap* map) {
    if (AtEnd()) throw ParseError{"ConvertUint32Value", 0, ""};
    const char* value = lines_[cursor_].value;
    if (value == nullptr || *value == '\0') ThrowAtCursor("ConvertUint32Value");
    unsigned number = 0;
    if (value[0] == '0' && value[1] == 'x') {
        if (sscanf(value, "%x", &number) != 1) ThrowAtCursor("ConvertUint32Value");
    } else if (value[0] >= '0' && value[0] <= '9') {
        if (sscanf(value, "%u", &number) != 1) ThrowAtCursor("ConvertUint32Value");
    } else {
        const StrToIntMap* entry = map;
        while (entry != nullptr && entry->name != nullptr && strcmp(entry->name, value) != 0) ++entry;
        if (entry == nullptr || entry->name == nullptr) ThrowAtCursor("ConvertUint32Value");
        number = entry->value;
    }
    ++cursor_;
    return number;
}

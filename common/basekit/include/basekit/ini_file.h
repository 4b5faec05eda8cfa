// INI-style text read once into groups of name/value pairs.
#pragma once

#include <istream>
#include <map>
#include <stdexcept>
#include <string>

#include "basekit/ini_line.h"

class CIniFileGroupNotFound : public std::runtime_error {
public:
    explicit CIniFileGroupNotFound(const std::string& group) : std::runtime_error(group) {}
};

class CIniFileVarNameNotFound : public std::runtime_error {
public:
    explicit CIniFileVarNameNotFound(const std::string& name) : std::runtime_error(name) {}
};

// For users that reject content; the reader itself never throws it.
class CIniFileFormatError : public std::runtime_error {
public:
    explicit CIniFileFormatError(const std::string& text) : std::runtime_error(text) {}
};

class IniFile {
public:
    // Blanks trimmed at both ends, "#" comment lines, "[group]" as the whole
    // line, names to the first "=" (trailing spaces dropped), values from the
    // first non-space to the line's end.
    static constexpr basekit::IniRules kRules{" \t\n\r", true, '#', true, "=", " ", ""};

    // Malformed lines are ignored: the reader rejects nothing.
    explicit IniFile(std::istream& in);

    // Throws CIniFileGroupNotFound for a missing group (default or not), and
    // CIniFileVarNameNotFound for a missing entry when the default is null.
    std::string get(const std::string& group, const std::string& name, const char* defaultValue) const;
    std::string getAllGroups() const;  // "[a] [b] "

    static void cleanupLine(std::string& line);
    static bool parseGroupName(const std::string& line, std::string& group);
    void parseLine(const std::string& line, const std::string& group);
    static std::string parseValue(const std::string& text);

private:
    std::map<std::string, std::map<std::string, std::string>> groups_;
};

#include "basekit/ini_file.h"

namespace {
const char* const kBlanks = " \t\n\r";
}

IniFile::IniFile(std::istream& in) {
    std::string line, group;
    while (std::getline(in, line)) {
        cleanupLine(line);
        if (line.empty()) continue;
        if (!parseGroupName(line, group)) parseLine(line, group);
    }
}

void IniFile::cleanupLine(std::string& line) {
    std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos || line[first] == '#') {
        line.clear();
        return;
    }
    line.erase(line.find_last_not_of(kBlanks) + 1);
    line.erase(0, first);
}

bool IniFile::parseGroupName(const std::string& line, std::string& group) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    group = line.substr(1, line.size() - 2);
    return true;
}

void IniFile::parseLine(const std::string& line, const std::string& group) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string name = line.substr(0, eq);
    name.erase(name.find_last_not_of(' ') + 1);
    groups_[group][name] = parseValue(line.substr(eq + 1));
}

std::string IniFile::parseValue(const std::string& text) {
    std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string IniFile::get(const std::string& group, const std::string& name, const char* defaultValue) const {
    auto g = groups_.find(group);
    if (g == groups_.end()) throw CIniFileGroupNotFound(group);
    auto e = g->second.find(name);
    if (e != g->second.end()) return e->second;
    if (defaultValue == nullptr) throw CIniFileVarNameNotFound(name);
    return defaultValue;
}

std::string IniFile::getAllGroups() const {
    std::string out;
    for (const auto& g : groups_) out += "[" + g.first + "] ";
    return out;
}

#include "basekit/ini_file.h"

using basekit::classifyIniLine;
using basekit::IniLineKind;

IniFile::IniFile(std::istream& in) {
    std::string line, group;
    while (std::getline(in, line)) {
        const basekit::IniLine l = classifyIniLine(line, kRules);
        if (l.kind == IniLineKind::Section)
            group = l.name;
        else if (l.kind == IniLineKind::Entry)
            groups_[group][std::string(l.name)] = l.value;
    }
}

void IniFile::cleanupLine(std::string& line) {
    const basekit::IniLine l = classifyIniLine(line, kRules);
    line = l.kind == IniLineKind::Blank || l.kind == IniLineKind::Comment ? std::string() : std::string(l.text);
}

bool IniFile::parseGroupName(const std::string& line, std::string& group) {
    const basekit::IniLine l = classifyIniLine(line, kRules);
    if (l.kind != IniLineKind::Section) return false;
    group = l.name;
    return true;
}

void IniFile::parseLine(const std::string& line, const std::string& group) {
    const basekit::IniLine l = classifyIniLine(line, kRules);
    if (l.kind == IniLineKind::Entry) groups_[group][std::string(l.name)] = l.value;
}

std::string IniFile::parseValue(const std::string& text) { return std::string(basekit::iniValue(text, kRules)); }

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

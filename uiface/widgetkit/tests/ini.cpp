// INI files read by python3's configparser.
#include "ini.h"

#include <sstream>

#include "kt/support.h"

namespace wkt {

namespace {

// Prints one "section<TAB>key<TAB>value" line per entry, values with \n and \t escaped.
const char kDump[] = R"(
import configparser, sys
c = configparser.RawConfigParser(interpolation=None, strict=False)
c.optionxform = str
if not c.read(sys.argv[1], encoding='utf-8'):
    sys.exit(3)
for s in ['DEFAULT'] + c.sections():
    for k, v in c[s].items():
        if s != 'DEFAULT' and k in c.defaults():
            continue
        print(s + '\t' + k + '\t' + v.replace('\\', '\\\\').replace('\n', '\\n').replace('\t', '\\t'))
)";

std::string unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char c = v[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

bool IniFile::has(const std::string& section, const std::string& key) const {
    auto s = sections.find(section);
    return s != sections.end() && s->second.count(key) != 0;
}

std::string IniFile::get(const std::string& section, const std::string& key) const {
    auto s = sections.find(section);
    if (s == sections.end()) return {};
    auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

IniFile readIni(const std::string& path) {
    IniFile ini;
    kt::CommandResult r = kt::run({"/usr/bin/python3", "-c", kDump, path});
    if (r.status != 0) {
        ini.why = "configparser could not read " + path + " (status " + std::to_string(r.status) + ")";
        return ini;
    }
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        ini.sections[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = unescape(line.substr(b + 1));
    }
    ini.ok = true;
    return ini;
}

}  // namespace wkt

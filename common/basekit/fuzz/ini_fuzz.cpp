// The INI reader on arbitrary text: it rejects nothing and its lookups only
// ever answer or throw their two lookup errors.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

#include "basekit/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    IniFile ini(in);
    const std::string groups = ini.getAllGroups();
    // The first group named in the listing, and its first line's name.
    const std::string first = groups.size() > 2 ? groups.substr(1, groups.find("] ") - 1) : std::string();
    const size_t eq = text.find('=');
    const std::string name = eq != std::string::npos ? text.substr(0, eq) : text;
    for (const std::string& group : {first, std::string()}) {
        try {
            ini.get(group, name, "default");
            ini.get(group, name, nullptr);
        } catch (const CIniFileGroupNotFound&) {
        } catch (const CIniFileVarNameNotFound&) {
        }
    }
    return 0;
}

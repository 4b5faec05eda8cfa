// Reading INI files the way another program does: python3's configparser (Debian's
// /usr/bin/python3), so the files the library writes are checked by an independent
// reader of the format.
#pragma once

#include <map>
#include <string>

namespace wkt {

// section -> (key -> value) of an INI file, keys as written (configparser's own
// lower-casing turned off); ok false with the reason when python3 is missing or the
// file does not parse.
struct IniFile {
    bool ok = false;
    std::string why;
    std::map<std::string, std::map<std::string, std::string>> sections;
    bool has(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key) const;
};
IniFile readIni(const std::string& path);

}  // namespace wkt

// Skips the current test when python3 cannot read INI files here.
#define WKT_REQUIRE_PYTHON3()                                                                \
    do {                                                                                     \
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3"; \
    } while (0)

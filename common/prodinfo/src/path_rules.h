// The text rules behind the installation and per-user directories, kept free
// of process state so that every fall-back can be checked directly.
#pragma once

#include <string>

namespace prodinfo {

// "/opt/x/bin/prog" -> "/opt/x/bin/"; a path without "/" gives "/".
std::string binDirFromExePath(const std::string& exePath);

// The bin directory's parent followed by leaf ("lib/", "etc/"): everything after
// the last "/" before the final character is cut; without such a "/" the leaf
// is appended to the whole text ("" -> "lib/").
std::string siblingDir(const std::string& binDir, const char* leaf);

// $HOME/.config/ when home is given, otherwise the etc directory followed by
// the user name.
std::string userDataBase(const char* home, const std::string& etcDir, const std::string& user);

// text with a "/" added when it does not end with one.
std::string withSlash(const std::string& text);

}  // namespace prodinfo

// The one place libbasekit reads TOLVANE_ROOT: when set, every fixed product
// directory is taken under that prefix.
#pragma once

#include <string>

namespace basekit {
std::string productPath(const char* fixedPath);
}

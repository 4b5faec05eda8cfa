#include "product_root.h"

#include <cstdlib>

namespace basekit {

std::string productPath(const char* fixedPath) {
    const char* root = std::getenv("TOLVANE_ROOT");
    if (root == nullptr || *root == '\0') return fixedPath;
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + fixedPath;
}

}  // namespace basekit

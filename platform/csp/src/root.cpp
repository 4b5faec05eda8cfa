// The root directory of the stand-in's readers and containers. Built into
// the engine and into the test bed, so both read the same rule.
#include <stdlib.h>

#include <string>

#include "csp/csp_core.h"
#include "prodinfo.h"

extern "C" const char* csp_core_root(void) {
    static const std::string root = [] {
        const char* env = getenv("KORMINE_CSP_ROOT");
        std::string r = env != nullptr && env[0] != '\0' ? env : std::string(systemVarDir()) + "csp";
        if (r.back() != '/') r += '/';
        return r;
    }();
    return root.c_str();
}

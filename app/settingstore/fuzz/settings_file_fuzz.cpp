// The settings file loader on arbitrary files. Whatever a load leaves in the
// tree, the file form it then has must load again as exactly the same tree:
// what the daemon saves it can always read back.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "settingstore/server.h"

using LPARAMS::Server::LoadLog;
using LPARAMS::Server::Server_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadLog log;
    std::unique_ptr<Server_t> tree(new Server_t);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    tree->loadFrom(in, log);
    const std::string form = tree->rawSettings();

    std::unique_ptr<Server_t> again(new Server_t);
    std::istringstream saved(form);
    if (!again->loadFrom(saved, log)) abort();  // a saved form that does not load
    if (again->rawSettings() != form) abort();  // or loads as another tree
    return 0;
}

// Installs crypto plug-ins into a product tree's plug-in registry, as an
// administrator's plug-in tool does before the daemon's first start: with
// TOLVANE_ROOT naming the tree and its packet module host running (a kernel
// plug-in is loaded into it).
//   gateway_install_plugins PLUGIN...   a user plug-in's library or a plug-in description (.plg)
#include <stdio.h>

#include "cp/cp_conf.h"
#include "cp/cryptofront.h"

namespace {

void log_hook(const char*, int, int level, const char* text) {
    if (level == 0) fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: gateway_install_plugins PLUGIN...\n");
        return 2;
    }
    static const char zero = 0;  // the daemon's plug-in key
    if (CP_Init(&zero, 1, log_hook) != CP_OK) {
        fprintf(stderr, "gateway_install_plugins: the crypto provider did not start\n");
        return 1;
    }
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        const int status = CP_Conf_InstallPlugin(argv[i], nullptr, nullptr);
        if (status != CP_OK && status != CP_ALREADY_EXISTS) {
            char text[64];
            fprintf(stderr, "gateway_install_plugins: %s: %s\n", argv[i], CP_Conf_StatusToStr((uint32_t)status, text));
            failed = 1;
        }
    }
    CP_Finit();
    return failed;
}

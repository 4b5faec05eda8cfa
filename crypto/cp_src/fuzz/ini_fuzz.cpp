// The registry's INI reader and cpm.cfg checks over an arbitrary file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cp_ini.h"
#include "cp_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = "/tmp/cp_ini_fuzz." + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    FreeAllConf();
    char buf[512];
    CP_GetPrivateProfileString(nullptr, nullptr, "", buf, sizeof buf, path.c_str());
    CP_GetPrivateProfileString("plg1", nullptr, "", buf, sizeof buf, path.c_str());
    CP_GetPrivateProfileString("crypto_plugins", "plg_all", "ERROR_KEY", buf, sizeof buf, path.c_str());
    uint32_t block = 0;
    if (cpreg::getAllSize(&block, path.c_str()) == CP_OK) {
        cpreg::Registry reg;
        (void)cpreg::readToMemory(reg, path.c_str());  // only a crash counts here
    }
    FreeAllConf();
    return 0;
}

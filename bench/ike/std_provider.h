// The benchmarks' crypto provider: the standard user-level plug-in
// (STDPLUG_USER) installed, its registry under a private product root
// (a new directory in /tmp named after tag unless TOLVANE_ROOT is set).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "../../crypto/cp_src/tests/cp_fixture.h"

inline void installStdProvider(const std::string& tag) {
    if (getenv("TOLVANE_ROOT") == nullptr) {
        std::string dir = "/tmp/" + tag + "-XXXXXX";
        if (mkdtemp(&dir[0]) != nullptr) setenv("TOLVANE_ROOT", dir.c_str(), 1);
    }
    std::filesystem::create_directories(systemEtcDir());
    (void)CP_Conf_InitLog(cptest::captureHook);                   // always CP_OK with a hook
    (void)CP_Conf_Init(3, 0, nullptr, 0);                         // without it the install below fails
    (void)CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr);  // without it the first open fails
}

// The crypto provider with the packet module host behind it, as the daemon
// runs it: child SA instances are kernel-level, so the standard kernel
// plug-in's algorithms and the module's own compressors (deflate, LZS) open
// as instances inside the module. The binary that uses it defines
// PKTCORE_BIN (the host program) and STDPLUG_DIR (where the kernel plug-in
// lies).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "cp/cryptofront.h"
#include "ike/ike_ipsec_sa.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "netns.h"

namespace ikt {

struct ModuleProvider {
    std::unique_ptr<nt::Host> host;

    // Starts the host and restarts the provider (already started at user
    // level) with the module's device, the kernel plug-in installed when
    // asked; why says what failed.
    bool start(std::string& why, bool kernelPlugin = true) {
        host = std::make_unique<nt::Host>(
            "", std::vector<std::string>{"--no-capture", std::string("--plugin-dir=") + STDPLUG_DIR}, "module.log");
        char device[512];
        kdev_device_path("pktcore", device, sizeof device);
        struct stat st;
        if (!kt::eventually([&] { return stat(device, &st) == 0 || !host->running(); }) || !host->running()) {
            why = "module host: " + host->log();
            return false;
        }
        CP_Conf_Finit();
        int status = CP_Conf_Init(3, 1, nullptr, 0);
        if (status != CP_OK) {
            why = "provider with the device: " + std::to_string(status);
            return false;
        }
        if (!kernelPlugin) return true;
        const std::string desc = kt::testRoot() + "/stdplug.plg";
        kt::writeFile(desc,
                      "[plg]\nName=stdplug\nCompanyName=Kormine\nVersion=1.0\nDate=01.06.2024\nAlgs=0\n"
                      "ActiveAlgs=0\nFlags=kernel,enable\nService=stdplug\nPath=\n");
        status = CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr);
        if (status != CP_OK) {
            why = "kernel plug-in: " + std::to_string(status) + "\n" + host->log();
            return false;
        }
        return true;
    }
    // After the provider stopped.
    void stop() { host.reset(); }
};

// What an IPComp slot's instances are: "<id> module multicore" per direction
// (outbound first), "none" for a missing one.
inline std::string compressionInstances(const IkeIPsecSa::Slot& slot) {
    std::string out;
    for (int i = 0; i < 2; ++i) {
        const auto* inst = static_cast<const CP_ALG_INSTANCE*>(slot.crypto[i]);
        if (!out.empty()) out += ", ";
        if (inst == nullptr) {
            out += "none";
            continue;
        }
        out += std::to_string(inst->info.Id);
        if ((inst->info.Flags & CP_FLAG_IN_MODULE) && inst->khandle != 0) out += " module";
        if (inst->info.Flags & CP_FLAG_MULTICORE) out += " multicore";
    }
    return out;
}

}  // namespace ikt

// Loading plug-ins: kernel plug-ins into the packet module host with their
// devices, user plug-in libraries with their entry points; the device helpers.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cp_registry.h"
#include "kdev/kdev.h"
#include "kmod/kmod.h"
#include "pktcore/cp_template.h"

namespace cpreg {

namespace {

template <typename T>
T sym(void* lib, const char* name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}

void takeDescriptor(PLGCFG& rec, const CP_PLUGIN_DESC& d) {
    uint32_t enable = rec.desc.Flags & CP_FLAG_ENABLED;
    memcpy(rec.desc.Name, d.Name, sizeof rec.desc.Name);
    rec.desc.Name[255] = 0;
    rec.desc.VersionMajor = d.VersionMajor;
    rec.desc.VersionMinor = d.VersionMinor;
    memcpy(rec.desc.Date, d.Date, 8);
    memcpy(rec.desc.CompanyName, d.CompanyName, sizeof rec.desc.CompanyName);
    rec.desc.CompanyName[255] = 0;
    rec.desc.Flags = (d.Flags & ~(uint32_t)CP_FLAG_ENABLED) | enable;
    rec.desc.Algs = d.Algs;
}

}  // namespace

int loadKernelPlugin(PLGCFG& rec, ALGCFG* algs, uint32_t room, const char* name) {
    int rc = LoadKernelDriver(name, nullptr, name);
    if (rc != CP_OK) {
        CP_Log(0, "CP_LoadKernelPlugin: fail to load driver %s. Status=%d", name, rc);
        return rc;
    }
    if ((rc = _CP_OpenKernelDriver(&rec.DevFd, name)) != CP_OK) {
        CP_Log(0, "CP_LoadKernelPlugin: fail to open driver %s. Status=%d", name, rc);
        return rc;
    }
    uint8_t start[12] = {0};
    if ((rc = CP_AppAskKernel(rec.DevFd, IOCTL_CP_LOAD_PLUGIN, start)) != CP_OK) {
        _CP_CloseKernelDriver(rec.DevFd);
        rec.DevFd = -1;
        CP_Log(0, "CP_LoadKernelPlugin: fail to initialize kernel plugin %s. Status=%d", name, rc);
        return rc;
    }
    if ((rc = kernelGetPluginConf(rec, nullptr, 0)) != CP_OK) {
        CP_Log(0, "CP_LoadKernelPlugin: fail to get kernel plugin info %s.", name);
        uint32_t left = 0;
        (void)kernelFinit(rec.DevFd, &left);  // undoing a failed load: the driver is closed next
        _CP_CloseKernelDriver(rec.DevFd);
        rec.DevFd = -1;
        return rc;
    }
    return algs ? kernelGetPluginConf(rec, algs, room) : CP_OK;
}

int kernelGetPluginConf(PLGCFG& rec, ALGCFG* algs, uint32_t room) {
    std::vector<uint8_t> block(544, 0);
    Serialize3(block.data(), 4, 536, 0);
    int rc = CP_AppAskKernel(rec.DevFd, IOCTL_CP_GETPLUGINCONF, block.data());
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_U2K_GetPluginConf: CP_AppAskKernel call.");
        return rc;
    }
    uint32_t bytes, status;
    DeSerialize2(block.data(), &bytes, &status);
    if (status != CP_OK) return (int)status;
    CP_PLUGIN_DESC d;
    cp_plugin_desc_decode(&d, block.data() + 8);
    if (algs) {
        uint32_t n = d.Algs;
        if (n != room) {
            CP_Log(0, "CP_Conf_U2K_GetPluginConf: %d algorithms, the registry holds %d", (int)n, (int)room);
            return CP_NOT_EQUAL;
        }
        std::vector<uint8_t> big(544 + CP_KALG_RECORD_SIZE * n, 0);
        Serialize3(big.data(), 4, (uint32_t)big.size() - 8, 1);
        if ((rc = CP_AppAskKernel(rec.DevFd, IOCTL_CP_GETPLUGINCONF, big.data())) != CP_OK) return rc;
        DeSerialize2(big.data(), &bytes, &status);
        if (bytes != 540 + CP_KALG_RECORD_SIZE * n) {
            CP_Log(0, "CP_Conf_U2K_GetPluginConf: bytes (%d) != oLen (%d)", (int)bytes,
                   (int)(540 + CP_KALG_RECORD_SIZE * n));
            return CP_INTERNAL_ERROR;
        }
        if (status != CP_OK) return (int)status;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t enable = algs[i].info.Flags & CP_FLAG_ENABLED;
            cp_kalg_record_decode(&algs[i], big.data() + 8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * i);
            algs[i].info.Flags = (algs[i].info.Flags & ~(uint32_t)CP_FLAG_ENABLED) | enable;
        }
    }
    takeDescriptor(rec, d);
    return CP_OK;
}

int kernelFinit(int fd, uint32_t* use_count) {
    CP_Log(4, "=>CP_Conf_U2K_FinitPlugin");
    uint8_t block[12] = {0};
    int rc = CP_AppAskKernel(fd, IOCTL_CP_REMOVE_PLUGIN, block);
    uint32_t left = 0;
    if (rc == CP_OK) DeSerialize1(block + 4, &left);
    *use_count = left;
    CP_Log(3, "CP_Conf_U2K_FinitPlugin status %d", rc);
    return rc;
}

void unloadUserLibrary(PLGCFG& rec) {
    if (rec.Lib) dlclose(rec.Lib);
    rec.Lib = nullptr;
    rec.GetPluginConf = nullptr;
    rec.SetPlgCryptKey = nullptr;
    rec.InitPluginRNG = nullptr;
    rec.CheckPluginRNG = nullptr;
}

int finitUserPlugin(PLGCFG& rec, uint32_t* remaining) {
    auto fin = rec.Lib ? sym<CP_FinitPlugin_t>(rec.Lib, "CP_FinitPlugin") : nullptr;
    if (!fin) {
        *remaining = rec.Remaining;
        return CP_OK;
    }
    uint32_t left = 0;
    int rc = fin(&left);
    *remaining = left;
    return rc;
}

int uninstallUserPlugin(PLGCFG& rec) {
    auto un = rec.Lib ? sym<CP_UninstallPlugin_t>(rec.Lib, "CP_UninstallPlugin") : nullptr;
    return un ? un() : CP_OK;
}

int loadUserPlugin(PLGCFG& rec, uint32_t level_mask, ALGCFG* algs, uint32_t room, bool compare) {
    const char* path = rec.Path;
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        CP_Log(0, "CP_LoadLibrary: %s: %s", path, dlerror());
        return CP_LOAD_PLUGIN_ERROR;
    }
    rec.Lib = lib;
    auto get = sym<CP_GetPluginConf_t>(lib, "CP_GetPluginConf");
    if (!get) {
        CP_Log(0, "can't get CP_GetPluginConf function address, plugin: %s.", path);
        unloadUserLibrary(rec);
        return CP_NO_PROC_ADDRESS;
    }
    int rc;
    if (auto init = sym<CP_InitPlugin_t>(lib, "CP_InitPlugin")) {
        rc = init(level_mask, CP_Conf_GetLogHook(), CP_GetLogLevel());
        if (rc != CP_OK) {
            CP_Log(0, "can't initialize user plugin: %s. Error: %s (%u)", path, cp_status_text((uint32_t)rc),
                   (unsigned)rc);
            unloadUserLibrary(rec);
            return rc;
        }
    }
    auto fail = [&](const char* what, int status) {
        CP_Log(0, "%s: %s. Error: %s (%u)", what, path, cp_status_text((uint32_t)status), (unsigned)status);
        uint32_t left = 0;
        (void)finitUserPlugin(rec, &left);  // undoing a failed load: the library goes next
        unloadUserLibrary(rec);
        return status;
    };
    CP_PLUGIN_DESC d;
    memset(&d, 0, sizeof d);
    uint32_t count = 0;
    if ((rc = get(&d, nullptr, &count)) != CP_OK) return fail("can't get user plugin info", rc);
    d.Algs = count;
    if (algs && count != room) {
        CP_Log(0, "GetUserPluginAlgs: bad algorithm list. Status=%d", CP_NOT_EQUAL);
        return fail("can't get user plugin algs", CP_NOT_EQUAL);
    }
    if (algs) {
        std::vector<CP_ALG_INSTANCE> images(count ? count : 1);
        memset(images.data(), 0, images.size() * sizeof images[0]);
        uint32_t room = count;
        if ((rc = get(&d, images.data(), &room)) != CP_OK) return fail("can't get user plugin algs", rc);
        d.Algs = count;
        for (uint32_t i = 0; i < count; i++) {
            if (compare && CP_Conf_AlgInfoCmp(&images[i].info, &algs[i].info) != CP_OK) {
                CP_Log(0, "GetUserPluginAlgs: bad algorithm list. Status=%d", CP_NOT_EQUAL);
                return fail("can't get user plugin algs", CP_NOT_EQUAL);
            }
            uint32_t enable = compare ? (algs[i].info.Flags & CP_FLAG_ENABLED) : 0;
            algs[i].info = images[i].info;
            algs[i].info.Flags = (images[i].info.Flags & ~(uint32_t)CP_FLAG_ENABLED) | enable;
            algs[i].slots = images[i].slots;
        }
    }
    rec.GetPluginConf = get;
    rec.SetPlgCryptKey = sym<CP_SetPlgCryptKey_t>(lib, "CP_SetPlgCryptKey");
    rec.InitPluginRNG = sym<CP_InitPluginRNG_t>(lib, "CP_InitPluginRNG");
    rec.CheckPluginRNG = sym<CP_CheckPluginRNG_t>(lib, "CP_CheckPluginRNG");
    takeDescriptor(rec, d);
    return CP_OK;
}

int loadPlugin(Registry& reg, size_t index, uint32_t level_mask) {
    PLGCFG& p = reg.plugins[index];
    static ALGCFG none;
    ALGCFG* algs = p.desc.Algs ? &reg.algs[p.FirstAlg] : &none;
    int rc = (p.desc.Flags & CP_FLAG_KERNEL) ? loadKernelPlugin(p, algs, p.desc.Algs, p.Service)
                                             : loadUserPlugin(p, level_mask, algs, p.desc.Algs, true);
    if (rc == CP_OK)
        p.desc.Flags &= ~(uint32_t)CP_FLAG_NOT_LOADED;
    else
        p.desc.Flags |= CP_FLAG_NOT_LOADED;
    return rc;
}

int finitPlugin(PLGCFG& rec, uint32_t* remaining) {
    if (rec.desc.Flags & CP_FLAG_KERNEL) return rec.DevFd >= 0 ? kernelFinit(rec.DevFd, remaining) : CP_OK;
    return finitUserPlugin(rec, remaining);
}

}  // namespace cpreg

using namespace cpreg;

extern "C" {

int LoadKernelDriver(const char* module, const char* suffix, const char* device) {
    (void)device;  // the plug-in registers its own device, named as the module
    std::string name = module ? module : "";
    if (suffix && *suffix) name += std::string("-") + suffix;
    int r = kmod_load(name.c_str());
    if (r != KMOD_OK && r != KMOD_LOADED) {
        CP_Log(0, "LoadKernelDriver: fail to execute: load %s (%s)", name.c_str(), kmod_strerror(r));
        return CP_START_DRIVER_ERROR;
    }
    return CP_OK;
}

int UnLoadKernelDriver(const char* name) {
    int r = kmod_unload(name);
    if (r != KMOD_OK) CP_Log(2, "UnLoadKernelDriver: %s: %s", name, kmod_strerror(r));
    return CP_OK;
}

int _CP_OpenKernelDriver(int* fd, const char* name) {
    *fd = -1;
    char path[4096];
    if (!name || !kmod_name_valid(name) || !kdev_device_path(name, path, sizeof path)) return CP_CANT_OPEN_DRIVER;
    int d = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        d = kdev_open(path, O_RDWR);
        if (d >= 0) break;
        sleep(1);
    }
    if (d < 0) return CP_CANT_OPEN_DRIVER;
    if (fcntl(d, F_SETFD, FD_CLOEXEC) != 0) {
        kdev_close(d);
        return CP_CANT_OPEN_DRIVER;
    }
    *fd = d;
    return CP_OK;
}

void _CP_CloseKernelDriver(int fd) {
    if (fd >= 0) kdev_close(fd);
}

int CP_AppAskKernel(int fd, unsigned long code, void* block) {
    long rc = kdev_ioctl(fd, code, (unsigned long)block);
    if (rc != 0) {
        CP_Log(0, "CP_AppAskKernel: ioctl failed with rc=%d, errno=%d", (int)rc, errno);
        return CP_IOCTL_ERROR;
    }
    return CP_OK;
}

void CP_AppAskKernelMany(int fd, unsigned long code, void* const* blocks, int* rcs, uint32_t n) {
    for (uint32_t at = 0; at < n; at += KDEV_MAX_BATCH) {
        const uint32_t k = n - at < KDEV_MAX_BATCH ? n - at : KDEV_MAX_BATCH;
        unsigned long args[KDEV_MAX_BATCH];
        long results[KDEV_MAX_BATCH];
        for (uint32_t i = 0; i < k; i++) args[i] = (unsigned long)blocks[at + i];
        (void)kdev_ioctl_many(fd, code, args, results, k);
        for (uint32_t i = 0; i < k; i++) {
            rcs[at + i] = results[i] == 0 ? CP_OK : CP_IOCTL_ERROR;
            if (results[i] != 0)
                CP_Log(0, "CP_AppAskKernel: ioctl failed with rc=%d, errno=%d", (int)results[i], errno);
        }
    }
}

}  // extern "C"

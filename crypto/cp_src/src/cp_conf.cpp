// The registry's start and stop, lookup and information (cp/cp_conf.h).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cp_ini.h"
#include "cp_registry.h"
#include "tracebuf.h"

namespace {

const char* const kStatusTexts[] = {
    nullptr,
    "Success",
    "Not supported",
    "Internal error",
    "Inconsistence template",
    "Invalid handle",
    "Bad handle",
    "Not enough output buffer size",
    "Weak key for this cryptoalgorithm",
    "Not enough memory",
    "Bad parameters",
    "Bad device handle",
    "Result for look up: not found",
    "Result for look up: not found cfg file",
    "Can't open driver",
    "Value not equal",
    "Can't load library",
    "Can't get proc address from library",
    "Already exist",
    "Failure",
    "Error ioctl call",
    "You user",
    "Can't get value",
    "Can't get key",
    "Can't init",
    "Can't create",
    "Can't open",
    "Can't close",
    "Can't copy",
    "Can't delete",
    "Can't add",
    "You must reboot",
    "Bad cfg file",
    "Can't write cfg",
    "Bad flags",
    "Not loaded",
    "Ref count",
    "Can't get plugin conf",
    "Load plugin error",
    "Unload plugin error",
    "Install driver error",
    "Open driver error",
    "Driver ioctl error",
    "Start driver error",
    "Stop driver error",
    "Delete driver error",
    "Duplicated driver",
    "File install error",
    "File lock error",
    "File delete error",
    "Twin algorithms",
    "Algorithm not found",
    "Not loaded(2)",
    "Error name",
    "Not initialized",
};
constexpr uint32_t kStatusCount = sizeof kStatusTexts / sizeof kStatusTexts[0];

// The algorithms the packet module implements itself, found before any plug-in.
CP_ALG_INFO builtin(uint32_t id, uint32_t type, const char* name) {
    CP_ALG_INFO i;
    memset(&i, 0, sizeof i);
    i.Id = id;
    i.Type = type;
    i.Mode = CP_MODE_PLAIN;
    i.Flags = CP_FLAG_KERNEL | CP_FLAG_MULTICORE;
    snprintf(i.Name, sizeof i.Name, "%s", name);
    return i;
}
const CP_ALG_INFO kBuiltin[3] = {builtin(CP_ALG_NULL, CP_TYPE_CIPHER, "NULL"),
                                 builtin(CP_ALG_LZS, CP_TYPE_COMPRESSION, "LZS"),
                                 builtin(CP_ALG_DEFLATE, CP_TYPE_COMPRESSION, "DEFLATE")};

bool g_started;
uint32_t g_level_mask;

bool matches(const CP_ALG_INFO& a, const CP_ALG_INFO& req) {
    if (a.Id != req.Id || a.Type != req.Type || a.Mode != req.Mode) return false;
    if (req.Keylen && ((a.KeylenMin && req.Keylen < a.KeylenMin) || (a.KeylenMax && req.Keylen > a.KeylenMax)))
        return false;
    return (req.Flags & a.Flags & 3u) != 0;
}

PluginIdentCntr* ownerOf(const CP_ALG_INSTANCE* inst) {
    return (inst->info.Flags & CP_FLAG_IN_MODULE) ? nullptr : inst->slots.fn.owner;
}

void countUse(PluginIdentCntr* owner, int delta) {
    if (!owner) return;
    pthread_mutex_lock(&owner->lock);
    owner->use_count += (uint32_t)delta;
    pthread_mutex_unlock(&owner->lock);
}

CP_ALG_INSTANCE* newInstance(const CP_ALG_INFO& desc, const CP_ALG_INFO& req, const CP_ALG_SLOTS* slots,
                             bool plugin_alg, bool in_module) {
    auto* inst = static_cast<CP_ALG_INSTANCE*>(calloc(1, sizeof(CP_ALG_INSTANCE)));
    if (!inst) return nullptr;
    inst->info = desc;
    if (plugin_alg) {
        inst->info.Keylen = req.Keylen;
        inst->info.BlocklenMin = req.BlocklenMin;
    }
    if (in_module) inst->info.Flags |= CP_FLAG_IN_MODULE;
    if (slots) inst->slots = *slots;
    return inst;
}

void unloadAll(cpreg::Registry& reg) {
    CP_Log(4, "Conf_UnLoadPlugins");
    for (PLGCFG& p : reg.plugins) {
        if (!(p.desc.Flags & CP_FLAG_NOT_LOADED) && (p.Lib || p.DevFd >= 0)) {
            uint32_t left = 0;
            (void)cpreg::finitPlugin(p, &left);  // what decides is the instances left
            if (left != 0) {
                CP_Log(0, "%d algorithms used in plugin %s. Plugin may not be removed", (int)left, p.desc.Name);
            } else if (p.desc.Flags & CP_FLAG_KERNEL) {
                _CP_CloseKernelDriver(p.DevFd);
                p.DevFd = -1;
            } else {
                cpreg::unloadUserLibrary(p);
            }
        }
        p.desc.Flags |= CP_FLAG_NOT_LOADED;
    }
}

}  // namespace

const char* cp_status_text(uint32_t code) {
    return code > 0 && code < kStatusCount ? kStatusTexts[code] : "Unknown error";
}

using namespace cpreg;

extern "C" {

const char* CP_Conf_StatusToStr(uint32_t code, char* buf) {
    if (code > 0 && code < kStatusCount) return kStatusTexts[code];
    if (!buf) return "Unknown error";
    snprintf(buf, 32, "error code %u", code);
    return buf;
}

int CP_Conf_Init(uint32_t level_mask, int open_device, const void* key, uint32_t key_len) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (g_started) return CP_OK;
    if (open_device && _CP_OpenKernelDriver(&g_cpm_fd, "pktcore") != CP_OK) {
        AppendCallstackInfo("Failed to detect pktcore driver", "cp_conf", __LINE__);
        return CP_CANT_OPEN_DRIVER;
    }
    const char* path = CP_Conf_CPCFG();
    auto reg = std::make_unique<Registry>();
    uint32_t size = 0;
    int rc = CP_OK;
    struct stat st;
    if (stat(path, &st) != 0) {
        reg->hdr.path = path;     // no file yet: an empty registry
        (void)recalculate(*reg);  // an empty registry has no ranges to check
    } else {
        rc = getAllSize(&size, path);
        if (rc == CP_OK) rc = readToMemory(*reg, path);
    }
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_Init: can't read to shared memory. Status=%d", rc);
        _CP_CloseKernelDriver(g_cpm_fd);
        g_cpm_fd = -1;
        FreeAllConf();
        return rc;
    }
    g_level_mask = level_mask;
    uint32_t loaded = 0, failed = 0, disabled = 0;
    for (size_t i = 0; i < reg->plugins.size(); i++) {
        PLGCFG& p = reg->plugins[i];
        if (!(p.desc.Flags & CP_FLAG_ENABLED)) {
            p.desc.Flags |= CP_FLAG_NOT_LOADED;
            disabled++;
            CP_Log(2, "Conf_LoadPlugins: plugin (%s) not loaded (not active)", p.desc.Name);
            continue;
        }
        uint32_t level = (p.desc.Flags & CP_FLAG_KERNEL) ? 1u : 2u;
        if (!(level_mask & level)) {
            p.desc.Flags |= CP_FLAG_NOT_LOADED;
            CP_Log(2, "Conf_LoadPlugins: plugin not loaded (not needed) (%s). Status=%d", p.desc.Name, CP_NOT_LOADED2);
            continue;
        }
        std::string name = p.desc.Name;
        rc = loadPlugin(*reg, i, level_mask);
        if (rc != CP_OK) {
            failed++;
            CP_Log(0, "Conf_LoadPlugins: plugin not loaded (%s). Status=%d", name.c_str(), rc);
            continue;
        }
        loaded++;
        if (key && p.SetPlgCryptKey) {
            int krc = p.SetPlgCryptKey(key, key_len);
            if (krc != CP_OK)
                CP_Log(2, "Conf_LoadPlugins: Error %d while set Crypt Key for Plugin %s", krc, p.desc.Name);
        }
    }
    uint32_t enabled = (uint32_t)reg->plugins.size() - disabled;
    char summary[160];
    int n = snprintf(summary, sizeof summary, "all=%d; active=%d; success load=%d", (int)reg->plugins.size(),
                     (int)enabled, (int)loaded);
    if (failed) n += snprintf(summary + n, sizeof summary - n, "; unsuccess load=%d", (int)failed);
    if (disabled) snprintf(summary + n, sizeof summary - n, "; disable=%d", (int)disabled);
    if (failed)
        CP_Log(2, "Conf_LoadPlugins: End. (%s)", summary);
    else
        CP_Log(1, "Conf_LoadPlugins: OK. (%s)", summary);
    g_reg = std::move(reg);
    mapLoadForPlugins(*g_reg);
    g_started = true;
    return CP_OK;
}

int CP_Conf_Finit(void) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (g_started) {
        g_map.clear();
        if (g_reg) unloadAll(*g_reg);
        g_reg.reset();
        _CP_CloseKernelDriver(g_cpm_fd);
        g_cpm_fd = -1;
        FreeAllConf();
        g_started = false;
    }
    CP_FinitLog();
    return CP_OK;
}

int CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out) {
    if (out) *out = nullptr;
    if (!request) return CP_BAD_PARAMS;
    for (const CP_ALG_INFO& b : kBuiltin) {
        if (!matches(b, *request)) continue;
        if (out) {
            *out = newInstance(b, *request, nullptr, false, true);
            return *out ? CP_OK : CP_NO_MEMORY;
        }
        *request = b;
        if (info) memset(info, 0, sizeof *info);
        return CP_OK;
    }
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_NOT_FOUND;
    for (const PLGCFG& p : g_reg->plugins) {
        if ((p.desc.Flags & CP_FLAG_NOT_LOADED) || !(p.desc.Flags & CP_FLAG_ENABLED)) continue;
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            const ALGCFG& a = g_reg->algs[p.FirstAlg + m];
            uint32_t want = CP_FLAG_AVAILABLE | CP_FLAG_ENABLED;
            if ((a.info.Flags & want) != want || !matches(a.info, *request)) continue;
            if (out) {
                bool kernel_plugin = p.desc.Flags & CP_FLAG_KERNEL;
                CP_ALG_INSTANCE* inst = newInstance(a.info, *request, &a.slots, true, kernel_plugin);
                if (!inst) return CP_NO_MEMORY;
                if (!(a.info.Flags & CP_FLAG_KERNEL)) countUse(ownerOf(inst), 1);
                *out = inst;
                return CP_OK;
            }
            *request = a.info;
            if (info) {
                info->VersionMajor = p.desc.VersionMajor;
                info->VersionMinor = p.desc.VersionMinor;
                memcpy(info->Date, p.desc.Date, 8);
                memcpy(info->CompanyName, p.desc.CompanyName, sizeof info->CompanyName);
                info->Flags = p.desc.Flags;
            }
            return CP_OK;
        }
    }
    return CP_NOT_FOUND;
}

void CP_Conf_ReturnAlg(CP_ALG_INSTANCE* inst) {
    if (!inst || (inst->info.Flags & CP_FLAG_KERNEL)) return;
    countUse(ownerOf(inst), -1);
}

void CP_Conf_GetCPMDevHandle(int* fd) { *fd = g_cpm_fd; }

int CP_Conf_GetPluginInfo(uint32_t n, PLGCFG* out) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    if (n >= g_reg->plugins.size()) return CP_NOT_FOUND;
    PLGCFG& p = g_reg->plugins[n];
    bool user_live = !(p.desc.Flags & (CP_FLAG_KERNEL | CP_FLAG_NOT_LOADED)) && (p.desc.Flags & CP_FLAG_ENABLED);
    if (user_live) {
        p.desc.Flags &= ~(uint32_t)CP_FLAG_RNG_NOT_SEEDED;
        if (p.CheckPluginRNG) {
            int rc = p.CheckPluginRNG();
            if (rc == CP_NOT_INITIALIZED)
                p.desc.Flags |= CP_FLAG_RNG_NOT_SEEDED;
            else if (rc != CP_OK && rc != CP_NOT_SUPPORTED)
                CP_Log(2, "CP_Conf_GetPluginInfo: Error %d while check RNG for Plugin %s", rc, p.desc.Name);
        }
    }
    *out = p;
    return CP_OK;
}

int CP_Conf_GetAlgInfo(uint32_t n, uint32_t m, ALGCFG* out) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    if (n >= g_reg->plugins.size() || m >= g_reg->plugins[n].desc.Algs) return CP_NOT_FOUND;
    *out = g_reg->algs[g_reg->plugins[n].FirstAlg + m];
    return CP_OK;
}

int CP_Conf_SetPluginsKey(const void* key, uint32_t len) {
    CP_Log(3, "Conf_SetPluginsKey");
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    int result = CP_OK;
    if (!g_reg) return result;
    for (PLGCFG& p : g_reg->plugins) {
        if ((p.desc.Flags & CP_FLAG_NOT_LOADED) || !(p.desc.Flags & CP_FLAG_ENABLED) || !p.SetPlgCryptKey) continue;
        int rc = p.SetPlgCryptKey(key, len);
        if (rc != CP_OK) {
            CP_Log(2, "CP_Conf_SetPluginsKey: Error %d while set Crypt Key for Plugin %s", rc, p.desc.Name);
            result = rc;
        }
    }
    return result;
}

int CP_Conf_InitPluginRNG(const char* name, const void* seed, uint32_t len, const char* source) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg || !name) return CP_NOT_FOUND;
    for (PLGCFG& p : g_reg->plugins) {
        if (strcmp(p.desc.Name, name) != 0) continue;
        bool live = !(p.desc.Flags & (CP_FLAG_KERNEL | CP_FLAG_NOT_LOADED)) && (p.desc.Flags & CP_FLAG_ENABLED);
        if (!live || !p.InitPluginRNG) return CP_NOT_SUPPORTED;
        int rc = p.InitPluginRNG(seed, len);
        if (rc == CP_OK)
            CP_Log(3, "CP_Conf_InitPluginRNG: RNG for Plugin %s successfully initialized from: %s", name, source);
        else if (rc != CP_NOT_SUPPORTED)
            CP_Log(2, "CP_Conf_InitPluginRNG: Error %d while init RNG for Plugin %s from: %s", rc, name, source);
        return rc;
    }
    return CP_NOT_FOUND;
}

}  // extern "C"

uint32_t cp_registry_level_mask() { return g_level_mask; }

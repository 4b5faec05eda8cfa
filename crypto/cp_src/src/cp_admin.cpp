// Registry administration: install, remove, enable and disable plug-ins and
// single algorithms; every change is written to cpm.cfg at once.
#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "cp_ini.h"
#include "cp_registry.h"

namespace {

using namespace cpreg;

// Matches the suffix in either letter case, so "libx.SO" counts as a library too. The length test
// comes first because the pointer is moved back three characters from the end, which a shorter
// string doesn't have.
bool endsWithSo(const std::string& s) { return s.size() >= 3 && strcasecmp(s.c_str() + s.size() - 3, ".so") == 0; }

// Gives the index of the first match, or -1. Installing compares without regard to case, so "Foo"
// and "foo" can't both be registered, while uninstall, enable and disable pass false and need the
// exact spelling.
int findPlugin(const Registry& reg, const char* name, bool any_case) {
    for (size_t i = 0; i < reg.plugins.size(); i++) {
        const char* n = reg.plugins[i].desc.Name;
        if (any_case ? strcasecmp(n, name) == 0 : strcmp(n, name) == 0) return (int)i;
    }
    return -1;
}

// A plug-in counts as loaded when the not-loaded flag is clear and it holds a library handle or an
// open device. Descriptor 0 is valid for this test, which is why an empty record carries -1 in
// DevFd.
bool loaded(const PLGCFG& p) { return !(p.desc.Flags & CP_FLAG_NOT_LOADED) && (p.Lib || p.DevFd >= 0); }

// Resolves the library of a plug-in described by a file.
void resolveLibrary(PLGCFG& rec, const std::string& source, const char* library) {
    // Path holds 516 bytes, so 515 characters are left beside the terminator.
    const size_t kMax = 515;
    // A library given by the caller wins over the Path from the description file; an overlong one
    // is cut to fit after the log line.
    if (library) {
        std::string lib = library;
        if (lib.size() > kMax) {
            CP_Log(0, "cryptoadm: Error! to long bin path!");
            lib.resize(kMax);
        }
        snprintf(rec.Path, sizeof rec.Path, "%s", lib.c_str());
        return;
    }
    // A Path that has a slash is taken as it stands. A bare file name is looked for beside the
    // description file: source "/opt/p/x.cfg" with Path "liba.so" gives "/opt/p/liba.so". When
    // source has no slash either, the bare name stays, and dlopen then uses its own search order.
    if (strchr(rec.Path, '/')) return;
    size_t slash = source.rfind('/');
    if (slash == std::string::npos) return;
    std::string joined = source.substr(0, slash + 1) + rec.Path;
    // Here the joined path is dropped rather than cut, and Path keeps the bare name.
    if (joined.size() > kMax) {
        CP_Log(0, "cryptoadm: Error! to long cfgPathLen + plgNameLen!");
        return;
    }
    snprintf(rec.Path, sizeof rec.Path, "%s", joined.c_str());
}

// The algorithms of a loaded user plug-in, as it reports them.
int fetchUserAlgs(PLGCFG& rec, std::vector<ALGCFG>& out) {
    // The plug-in is asked twice: with a null array to learn the count, then with room for that
    // many images. Of each image just the descriptor and the slots are kept.
    CP_PLUGIN_DESC d;
    uint32_t count = 0;
    int rc = rec.GetPluginConf(&d, nullptr, &count);
    if (rc != CP_OK) return rc;
    // One element is reserved even for a count of 0, so that data() isn't null: a null array would
    // turn the second call into another count query.
    std::vector<CP_ALG_INSTANCE> images(count ? count : 1);
    memset(images.data(), 0, images.size() * sizeof images[0]);
    uint32_t room = count;
    if ((rc = rec.GetPluginConf(&d, images.data(), &room)) != CP_OK) return rc;
    out.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        out[i].info = images[i].info;
        out[i].slots = images[i].slots;
    }
    return CP_OK;
}

// Adds a loaded plug-in and its algorithms: CP_OK, CP_TWIN_ALGORITHMS, CP_ALREADY_EXISTS or the write's status.
int addPlugin(PLGCFG rec, std::vector<ALGCFG> algs) {
    // The mutex is recursive, and CP_Conf_FlushCfg below takes it again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    if (findPlugin(*g_reg, rec.desc.Name, true) >= 0) return CP_ALREADY_EXISTS;
    // The work is done on a copy that replaces g_reg at the end, so the shared registry doesn't
    // show a half-added plug-in. References into the old registry are dead after the swap.
    auto next = std::make_unique<Registry>(*g_reg);
    int result = CP_OK;
    rec.desc.Flags |= CP_FLAG_ENABLED;
    rec.desc.Flags &= ~(uint32_t)CP_FLAG_NOT_LOADED;
    rec.desc.Algs = (uint32_t)algs.size();
    // The new algorithms are appended as one block. With 7 records present and 3 added, FirstAlg
    // is 7 and the plug-in owns records 7 to 9.
    rec.FirstAlg = (uint32_t)next->algs.size();
    rec.ActiveAlgs = 0;
    for (ALGCFG& a : algs) {
        a.info.Flags |= CP_FLAG_ENABLED;
        // The twin test covers algorithms marked available and compares them with the enabled
        // algorithms of enabled plug-ins already registered. A match doesn't stop the install: the
        // new algorithm goes in switched off, and the caller learns of it through
        // CP_TWIN_ALGORITHMS.
        if (a.info.Flags & CP_FLAG_AVAILABLE) {
            for (const PLGCFG& other : next->plugins) {
                if (!(other.desc.Flags & CP_FLAG_ENABLED)) continue;
                for (uint32_t m = 0; m < other.desc.Algs; m++) {
                    const ALGCFG& o = next->algs[other.FirstAlg + m];
                    if ((o.info.Flags & CP_FLAG_ENABLED) && CP_Conf_AlgInfoCmp(&a.info, &o.info) == CP_OK) {
                        a.info.Flags &= ~(uint32_t)CP_FLAG_ENABLED;
                        result = CP_TWIN_ALGORITHMS;
                    }
                }
            }
        }
        // ActiveAlgs has to equal the number of enabled algorithms, for getAllSize rejects a file
        // where the two differ.
        if (a.info.Flags & CP_FLAG_ENABLED) rec.ActiveAlgs++;
        next->algs.push_back(a);
    }
    next->plugins.push_back(rec);
    (void)recalculate(*next);  // the plug-in and its algorithms were appended together: the ranges fit
    g_reg = std::move(next);
    int rc = CP_Conf_FlushCfg();
    return rc != CP_OK ? rc : result;
}

// The uninstall step runs before the unload because the plug-in's code must still be mapped while
// it is called.
void undoUserLoad(PLGCFG& rec) {
    (void)uninstallUserPlugin(rec);  // undoing a failed install: the library goes next whatever it answers
    unloadUserLibrary(rec);
}

}  // namespace

extern "C" {

// Takes either a library (a name ending in ".so") or a description file with a section "plg". A
// user plug-in is opened, told to install, loaded, asked for its algorithms and added; a kernel
// plug-in has its driver loaded and is asked over its device. CP_TWIN_ALGORITHMS counts as success
// throughout: nothing is rolled back and the status goes on to the caller.
int CP_Conf_InstallPlugin(const char* source, const char* library, void (*callback)(const PLGCFG*)) {
    if (!source) return CP_BAD_PARAMS;
    std::string src = source;
    PLGCFG rec = emptyPlugin();
    bool described = !endsWithSo(src);
    if (!described) {
        rec.desc.Flags = CP_FLAG_USER;
        snprintf(rec.Path, sizeof rec.Path, "%s", source);
    } else {
        (void)ReadConf(source);  // an unreadable file fails the section read below
        // The section is plain "plg" here, while the registry file numbers its sections from
        // "plg1".
        int rc = getPluginSection(rec, "plg", source);
        if (rc != CP_OK) return rc;
        resolveLibrary(rec, src, library);
    }
    std::vector<ALGCFG> algs;
    int rc;
    if (!(rec.desc.Flags & CP_FLAG_KERNEL)) {
        // RTLD_NOW makes unresolved symbols fail at this point instead of at a later call, and
        // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards. The
        // handle stays open through the steps below, so the entry points can still be looked up
        // when a step fails.
        void* lib = dlopen(rec.Path, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            CP_Log(0, "CP_LoadLibrary: %s: %s", rec.Path, dlerror());
            return CP_LOAD_PLUGIN_ERROR;
        }
        // This entry point is optional; a library without it goes straight on to loading.
        if (auto inst = reinterpret_cast<CP_InstallPlugin_t>(dlsym(lib, "CP_InstallPlugin"))) {
            if ((rc = inst(&rec)) != CP_OK) {
                dlclose(lib);
                return rc;
            }
        }
        rc = loadUserPlugin(rec, 3, nullptr, 0, false);
        if (rc == CP_OK) rc = fetchUserAlgs(rec, algs);
        if (rc == CP_OK) rc = addPlugin(rec, algs);
        if (rc != CP_OK && rc != CP_TWIN_ALGORITHMS) {
            // With rec.Lib set, the normal undo path applies. Without it the load didn't get that
            // far, yet the install call may have run, so its counterpart is called through the
            // handle opened here.
            if (rec.Lib)
                undoUserLoad(rec);
            else if (auto un = reinterpret_cast<CP_UninstallPlugin_t>(dlsym(lib, "CP_UninstallPlugin")))
                un();
        }
        // Library handles are counted by dlopen, so this gives back just the reference taken
        // above.
        dlclose(lib);
    } else {
        {
            // The name is tested before the driver is touched, so installing a duplicate doesn't
            // disturb a running driver. The lock is released during loading, and addPlugin
            // therefore tests the name again.
            std::lock_guard<std::recursive_mutex> lock(g_lock);
            if (g_reg && findPlugin(*g_reg, rec.desc.Name, true) >= 0) return CP_ALREADY_EXISTS;
        }
        // Keeps the service name apart from rec, which the loader receives by reference; the same
        // name is needed to unload the driver after a failure.
        std::string service = rec.Service;
        rc = loadKernelPlugin(rec, nullptr, 0, service.c_str());
        if (rc == CP_OK) {
            algs.resize(rec.desc.Algs);
            rc = kernelGetPluginConf(rec, algs.data(), rec.desc.Algs);
        }
        if (rc == CP_OK) rc = addPlugin(rec, algs);
        if (rc != CP_OK && rc != CP_TWIN_ALGORITHMS) {
            // The device is closed before its driver is unloaded, the same order as in
            // CP_Conf_UninstallPlugin.
            if (rec.DevFd >= 0) _CP_CloseKernelDriver(rec.DevFd);
            UnLoadKernelDriver(service.c_str());
        }
    }
    if (rc != CP_OK && rc != CP_TWIN_ALGORITHMS) return rc;
    if (described) {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        // The file's entries arrive under "alg_map" and are renamed after their plug-in, so "Foo"
        // owns "Foo_alg_map". Uninstalling finds them by that name. A map that can't be saved is
        // logged and doesn't fail the install.
        if (mapParseSection("alg_map", nullptr, source) == CP_OK) {
            for (auto& e : g_map)
                if (e.section == "alg_map") e.section = std::string(rec.desc.Name) + "_alg_map";
            if (mapSave() != CP_OK)
                CP_Log(0, "CP_Conf_InstallPlugin: can't save the algorithm map of %s", rec.desc.Name);
        }
    }
    // The callback sees the local record, which lives until this function returns. addPlugin
    // worked on its own copy, so the FirstAlg it assigned doesn't show here.
    if (callback) callback(&rec);
    return rc;
}

// Removes the plug-in from memory and from the file, unless instances are still open: then the
// answer is CP_IN_USE with their number in use_count. The other early errors leave use_count
// untouched.
int CP_Conf_UninstallPlugin(const char* name, uint32_t* use_count) {
    if (!name) return CP_BAD_PARAMS;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    int idx = findPlugin(*g_reg, name, false);
    if (idx < 0) return CP_NOT_FOUND;
    PLGCFG& p = g_reg->plugins[idx];
    if (loaded(p)) {
        uint32_t left = 0;
        (void)finitPlugin(p, &left);  // what decides is the instances left
        if (left != 0) {
            if (use_count) *use_count = left;
            CP_Log(0, "%d algorithms used in plugin %s. Plugin may not be removed", (int)left, p.desc.Name);
            return CP_IN_USE;
        }
    }
    if (p.desc.Flags & CP_FLAG_KERNEL) {
        _CP_CloseKernelDriver(p.DevFd);
        p.DevFd = -1;
        UnLoadKernelDriver(p.Service);
    } else if (p.Lib) {
        undoUserLoad(p);
    }
    // Name, first index and count are copied out now, because p refers to an element of the vector
    // and no longer means this plug-in after the erase.
    std::string removed = p.desc.Name;
    uint32_t first = p.FirstAlg, count = p.desc.Algs;
    g_reg->algs.erase(g_reg->algs.begin() + first, g_reg->algs.begin() + first + count);
    g_reg->plugins.erase(g_reg->plugins.begin() + idx);
    // Blocks behind the removed one move down. With FirstAlg 0, 4 and 6, removing the second
    // plug-in (4, two algorithms) turns 6 into 4; the first keeps 0.
    for (PLGCFG& q : g_reg->plugins)
        if (q.FirstAlg > first) q.FirstAlg -= count;
    if (use_count) *use_count = 0;
    if (mapRemoveSection(removed.c_str()) != CP_OK) CP_Log(0, "CP_Conf_UninstallPlugin: can't save the algorithm map");
    (void)recalculate(*g_reg);  // the plug-in left with its own algorithms: the ranges fit
    return CP_Conf_FlushCfg();
}

// Enabled and loaded: nothing to do. Not loaded: it is loaded first, and a failed load returns
// before the flag changes. Enabled but not loaded: the load is the whole job, with no file write
// from here.
int CP_Conf_EnablePlugin(const char* name) {
    CP_Log(3, "CP_Conf_EnablePlugin");
    if (!name) {
        CP_Log(0, "CP_Conf_EnablePlugin: bad input params. (%s)", "null");
        return CP_BAD_PARAMS;
    }
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    int idx = findPlugin(*g_reg, name, false);
    if (idx < 0) return CP_NOT_FOUND;
    PLGCFG& p = g_reg->plugins[idx];
    bool enabled = p.desc.Flags & CP_FLAG_ENABLED;
    if (enabled && loaded(p)) {
        CP_Log(2, "CP_Conf_EnablePlugin: plugin %s is active.", name);
        return CP_OK;
    }
    if (!loaded(p)) {
        int rc = loadPlugin(*g_reg, (size_t)idx, 3);
        if (rc != CP_OK) return rc;
    }
    if (!enabled) {
        p.desc.Flags |= CP_FLAG_ENABLED;
        (void)recalculate(*g_reg);  // only a flag changed
        int rc = CP_Conf_FlushCfg();
        if (rc != CP_OK) {
            CP_Log(0, "CP_Conf_EnablePlugin: can't flush cfg. Status=%d", rc);
            return rc;
        }
    }
    CP_Log(3, "CP_Conf_EnablePlugin: OK. (%s)", name);
    return CP_OK;
}

// Clears the flag and leaves the library or device open. ActiveAlgs keeps its value, but
// recalculate stops adding it to the enabled total. The file is written even when the flag was
// already clear, so a repeated call can make up for a failed write.
int CP_Conf_DisablePlugin(const char* name) {
    CP_Log(3, "CP_Conf_DisablePlugin: Enter");
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    CP_Log(3, "CP_Conf_DisablePluginUnlocked");
    if (!name) {
        CP_Log(0, "CP_Conf_DisablePluginUnlocked: bad input params. (%s)", "null");
        return CP_BAD_PARAMS;
    }
    if (!g_reg) return CP_INVALID_HANDLE;
    int idx = findPlugin(*g_reg, name, false);
    if (idx < 0) return CP_NOT_FOUND;
    PLGCFG& p = g_reg->plugins[idx];
    if (p.desc.Flags & CP_FLAG_ENABLED) {
        p.desc.Flags &= ~(uint32_t)CP_FLAG_ENABLED;
        (void)recalculate(*g_reg);  // only a flag changed
    }
    CP_Log(3, "CP_Conf_DisablePluginUnlocked: OK. (%s)", name);
    int rc = CP_Conf_FlushCfg();
    if (rc != CP_OK) CP_Log(0, "CP_Conf_DisablePlugin: can't flush cfg. (%s) Status=%d", name, rc);
    CP_Log(3, "CP_Conf_DisablePlugin: Exit. (%s)", name);
    return rc;
}

// Switches on one algorithm. The whole registry is scanned before anything changes: the named
// plug-in must hold exactly one match, and no other loaded, enabled plug-in may have a matching
// algorithm switched on.
int CP_Conf_EnableAlg(const char* name, const CP_ALG_INFO* alg) {
    CP_Log(3, "CP_Conf_EnableAlg");
    if (!name || !alg) {
        CP_Log(0, "CP_Conf_EnableAlg: bad input params.");
        return CP_BAD_PARAMS;
    }
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    int target = -1;
    ALGCFG* chosen = nullptr;
    for (size_t i = 0; i < g_reg->plugins.size(); i++) {
        PLGCFG& p = g_reg->plugins[i];
        if (!loaded(p) || !(p.desc.Flags & CP_FLAG_ENABLED)) continue;
        bool is_target = strcasecmp(p.desc.Name, name) == 0;
        if (is_target) {
            if (target >= 0) {
                CP_Log(0, "CP_Conf_EnableAlg: Found twin active plugin. (%s)", name);
                return CP_BAD_PARAMS;
            }
            target = (int)i;
        }
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            ALGCFG& a = g_reg->algs[p.FirstAlg + m];
            // The registry's record goes first and the request second, since the level test in
            // CP_Conf_AlgInfoCmp depends on the order. A zero Id, Type or Mode in the request
            // matches any value, so a loose request can hit two records and be refused.
            if (CP_Conf_AlgInfoCmp(&a.info, alg) != CP_OK) continue;
            if (is_target) {
                if (chosen) {
                    CP_Log(0, "CP_Conf_EnableAlg: Found twin active algorithm (%s) in the same plugin (%s)", alg->Name,
                           name);
                    return CP_BAD_PARAMS;
                }
                // The pointer stays good because nothing is added to algs under this lock. The
                // scan goes on, as a plug-in further down may hold an enabled twin.
                chosen = &a;
            } else if (a.info.Flags & CP_FLAG_ENABLED) {
                CP_Log(0, "CP_Conf_EnableAlg: Found twin active algorithm (%s) in plugin (%s)", alg->Name, p.desc.Name);
                return CP_TWIN_ALGORITHMS;
            }
        }
    }
    if (!chosen) {
        CP_Log(2, "CP_Conf_EnableAlg: alg (%s) not found in plugin (%s)", alg->Name, name);
        return CP_NOT_FOUND;
    }
    if (!(chosen->info.Flags & CP_FLAG_AVAILABLE)) {
        CP_Log(0, "CP_Conf_EnableAlg: alg (%s) is not available in plugin (%s)", alg->Name, name);
        return CP_NOT_SUPPORTED;
    }
    if (chosen->info.Flags & CP_FLAG_ENABLED) {
        CP_Log(3, "CP_Conf_EnableAlg: OK");
        return CP_OK;
    }
    chosen->info.Flags |= CP_FLAG_ENABLED;
    // The count moves together with the flag; recalculate sums ActiveAlgs and doesn't recount the
    // flags.
    g_reg->plugins[target].ActiveAlgs++;
    int rc = recalculate(*g_reg);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_EnableAlg: bad recalculate cnt. Status=%d", rc);
        return rc;
    }
    rc = CP_Conf_FlushCfg();
    if (rc != CP_OK) CP_Log(0, "CP_Conf_EnableAlg: can't flush cfg. Status=%d", rc);
    return rc;
}

// Unlike enabling, this accepts several matches and switches them all off, so a request with zero
// fields can disable a whole group. A match that is already off still counts as found.
int CP_Conf_DisableAlg(const char* name, const CP_ALG_INFO* alg) {
    CP_Log(3, "CP_Conf_DisableAlg");
    if (!name || !alg) {
        CP_Log(0, "CP_Conf_DisableAlg: bad input params.");
        return CP_BAD_PARAMS;
    }
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_reg) return CP_INVALID_HANDLE;
    bool any = false;
    for (PLGCFG& p : g_reg->plugins) {
        if (!loaded(p) || !(p.desc.Flags & CP_FLAG_ENABLED) || strcasecmp(p.desc.Name, name) != 0) continue;
        for (uint32_t m = 0; m < p.desc.Algs; m++) {
            ALGCFG& a = g_reg->algs[p.FirstAlg + m];
            if (CP_Conf_AlgInfoCmp(&a.info, alg) != CP_OK) continue;
            any = true;
            // The count drops just for an algorithm that was on; otherwise a repeated call would
            // push it below the real number.
            if (a.info.Flags & CP_FLAG_ENABLED) {
                a.info.Flags &= ~(uint32_t)CP_FLAG_ENABLED;
                p.ActiveAlgs--;
            }
        }
    }
    if (!any) {
        CP_Log(2, "CP_Conf_DisableAlg: alg (%s) not found in plugin (%s). ", alg->Name, name);
        return CP_NOT_FOUND;
    }
    int rc = recalculate(*g_reg);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Conf_DisableAlg: bad recalculate cnt. Status=%d", rc);
        return rc;
    }
    rc = CP_Conf_FlushCfg();
    if (rc != CP_OK) CP_Log(0, "CP_Conf_DisableAlg: can't flush cfg. Status=%d", rc);
    CP_Log(3, "CP_Conf_DisableAlg: OK");
    return rc;
}

}  // extern "C"

// The user plug-in as the registry drives it: loaded by name and called
// through its entry points and its table's slots, in a test process that is
// also the module host (the kernel plug-in is loaded into it on request, its
// device served here), so that the kernel instances it opens can be reached
// as the packet module reaches them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "../../../kernel/pktcore/src/cpm_internal.h"
#include "cp/cp_plugin.h"
#include "csp/testbed.h"
#include "gp_bytes.h"
#include "gostplug/gostplug.h"
#include "kdev/kdev.h"
#include "kmod/kmod_host.h"
#include "kt/support.h"
#include "pktcore/cp_template.h"

namespace gptest {

// The plug-in's log, through the host's hook.
struct PluginLog {
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void Hook(const char* task, int set_level, int level, const char* text) {
        (void)task;
        if (level > set_level) return;
        std::lock_guard<std::mutex> g(Lock());
        Lines().push_back(text);
    }
    static void Clear() {
        std::lock_guard<std::mutex> g(Lock());
        Lines().clear();
    }
    static int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock());
        int n = 0;
        for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    static bool Has(const std::string& part) { return Count(part) > 0; }
};

inline CP_ATTRIBUTE KeyAttr(const Bytes& key, uint16_t flags = 0) {
    CP_ATTRIBUTE a{};
    a.type = CP_ATTR_KEY;
    a.flags = flags;
    a.value = const_cast<char*>(key.data());
    a.len = uint16_t(key.size());
    return a;
}

// An instance of one table entry, as the provider makes and frees it.
struct Inst {
    CP_ALG_INSTANCE* p = nullptr;
    Inst() = default;
    explicit Inst(const CP_ALG_INSTANCE& image) {
        p = static_cast<CP_ALG_INSTANCE*>(calloc(1, sizeof *p));
        p->info = image.info;
        p->slots = image.slots;
    }
    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;
    ~Inst() {
        if (p && p->ctx) p->slots.fn.close(p);
        if (p && p->khandle) p->slots.fn.close(p);
        free(p);
    }
    int Open(CP_ATTRIBUTE* tmpl, uint32_t count) { return p->slots.fn.open(p, tmpl, count); }
    int Open(const Bytes& key, uint16_t flags = 0) {
        CP_ATTRIBUTE a = KeyAttr(key, flags);
        return Open(&a, 1);
    }
    int Open() { return p->slots.fn.open(p, nullptr, 0); }
    int Transform(const void* in, uint32_t n, void* out, uint32_t* out_len, void* extra) {
        return p->slots.fn.transform(p, in, n, out, out_len, extra);
    }
    int Inverse(const void* in, uint32_t n, void* out, uint32_t* out_len, void* extra) {
        return p->slots.fn.inverse(p, in, n, out, out_len, extra);
    }
    int Close() { return p->slots.fn.close(p); }
};

// A key object as the provider keeps one: a zero word, the attribute and the key transform.
struct Key {
    CP_KEY k{};
    explicit Key(CP_TRANSFORM_FN transform) { k.transform = transform; }
    ~Key() {
        if (k.attr.value && k.transform) k.transform(&k, nullptr, 0, nullptr, nullptr, nullptr);
    }
};

struct UserPlugin : ::testing::Test {
    void* lib = nullptr;
    CP_InstallPlugin_t install = nullptr;
    CP_UninstallPlugin_t uninstall = nullptr;
    CP_InitPlugin_t init = nullptr;
    CP_FinitPlugin_t finit = nullptr;
    CP_GetPluginConf_t conf = nullptr;
    CP_SetPlgCryptKey_t crypt_key = nullptr;
    CP_InitPluginRNG_t init_rng = nullptr;
    CP_CheckPluginRNG_t check_rng = nullptr;
    std::string plugins;
    std::vector<CP_ALG_INSTANCE> algs;
    bool started = false;
    struct rlimit core {};

    void SetUp() override {
        getrlimit(RLIMIT_CORE, &core);
        csptestbed::Reset();
        PluginLog::Clear();
        ASSERT_EQ(cpm_drv_init(), 1);
        plugins.clear();
        ProvideModule("gostplug-40");
        lib = dlopen(GOSTPLUG_USER_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        install = Sym<CP_InstallPlugin_t>("CP_InstallPlugin");
        uninstall = Sym<CP_UninstallPlugin_t>("CP_UninstallPlugin");
        init = Sym<CP_InitPlugin_t>("CP_InitPlugin");
        finit = Sym<CP_FinitPlugin_t>("CP_FinitPlugin");
        conf = Sym<CP_GetPluginConf_t>("CP_GetPluginConf");
        crypt_key = Sym<CP_SetPlgCryptKey_t>("CP_SetPlgCryptKey");
        init_rng = Sym<CP_InitPluginRNG_t>("CP_InitPluginRNG");
        check_rng = Sym<CP_CheckPluginRNG_t>("CP_CheckPluginRNG");
    }
    void TearDown() override {
        if (HasFailure())  // what the plug-in said is the first clue
            for (const std::string& l : PluginLog::Lines()) std::cerr << "plug-in log: " << l << "\n";
        algs.clear();
        if (started) Stop();
        if (uninstall) uninstall();
        kmod_host_stop();
        cpm_drv_fini();
        if (lib) dlclose(lib);
        setrlimit(RLIMIT_CORE, &core);
    }
    template <class T>
    T Sym(const char* name) {
        T f = reinterpret_cast<T>(dlsym(lib, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // A fresh plug-in directory holds the kernel plug-in under this name
    // only (a library loaded once stays known to the process by its path).
    void ProvideModule(const std::string& name) {
        if (!plugins.empty()) kmod_host_stop();
        plugins = kt::makeTempDir("plugins") + "/";
        ASSERT_EQ(symlink(GOSTPLUG_KERNEL_LIB, (plugins + name + ".so").c_str()), 0);
        char err[256];
        ASSERT_EQ(kmod_host_start(plugins.c_str(), err, sizeof err), 1) << err;
    }
    int TryStart() {
        int rc = init(3, &PluginLog::Hook, 4);
        if (rc == CP_OK) {
            started = true;
            uint32_t n = 0;
            EXPECT_EQ(conf(nullptr, nullptr, &n), CP_OK);
            algs.assign(n, CP_ALG_INSTANCE{});
            EXPECT_EQ(conf(nullptr, algs.data(), &n), CP_OK);
        }
        return rc;
    }
    void Start() { ASSERT_EQ(TryStart(), CP_OK); }
    int Stop(uint32_t* left = nullptr) {
        uint32_t n = 0;
        int rc = finit(left ? left : &n);
        if (rc == CP_OK) started = false;
        return rc;
    }
    std::string DevicePath() {
        char p[4096];
        EXPECT_TRUE(kdev_device_path(GOSTPLUG_MODULE, p, sizeof p));
        return p;
    }
    // The index of the entry with these numbers at this level.
    unsigned Entry(uint32_t id, uint32_t type, uint32_t mode, uint32_t level) {
        for (unsigned i = 0; i < algs.size(); i++) {
            const CP_ALG_INFO& a = algs[i].info;
            if (a.Id == id && a.Type == type && a.Mode == mode && (a.Flags & level)) return i;
        }
        ADD_FAILURE() << "no entry " << id << "/" << type << "/" << mode;
        return 0;
    }
    // The registry counts an open user-level instance on its owner.
    void CountUse(const CP_ALG_INSTANCE& image, int delta) {
        PluginIdentCntr* owner = image.slots.fn.owner;
        pthread_mutex_lock(&owner->lock);
        owner->use_count += uint32_t(delta);
        pthread_mutex_unlock(&owner->lock);
    }
};

}  // namespace gptest

// The CSP loader.
#include "zive_stuff.h"

#include <dlfcn.h>
#include <string.h>
#include <sys/resource.h>

// Loads the CSP library at run time, binds its functions into one table and picks a provider for
// each supported type. zive_stuff_init resolves these names, fills the table that CAPI stands for,
// and then has LoaderProvider enumerate and try out providers through it. Calls through CAPI are
// therefore valid only between a successful zive_stuff_init and zive_stuff_fini, which empties the
// table again.
const char* const zive_stuff_capi_names[28] = {
    "CryptEnumProvidersA", "CryptGetDefaultProvider",
    "CryptGetProviderDll", "CryptAcquireContextA",
    "CryptGetUserKey",     "CryptGenKey",
    "CryptDeriveKey",      "CryptExportKey",
    "CryptImportKey",      "CryptGetKeyParam",
    "CryptSetKeyParam",    "CryptCreateHash",
    "CryptDuplicateHash",  "CryptGetHashParam",
    "CryptSetHashParam",   "CryptDestroyHash",
    "CryptHashData",       "CryptHashSessionKey",
    "CryptSignHashA",      "CryptVerifySignatureA",
    "CryptDestroyKey",     "CryptDuplicateKey",
    "CryptEncrypt",        "CryptDecrypt",
    "CryptGenRandom",      "CryptGetProvParam",
    "CryptSetProvParam",   "CryptReleaseContext",
};

// Binding copies pointers by position, so the names must stand in the order of the struct's
// members: index 3 is CryptAcquireContextA in both. This check catches a wrong count, not a wrong
// order.
static_assert(sizeof(zive_stuff_capi_func_table_t) == 28 * sizeof(void*), "one slot per bound name");

zive_stuff_capi_func_table_t zive_stuff_capi_func_table = {};
// Null means not loaded. It is set only after all 28 names have been found.
void* capi_handle = nullptr;
// This pointer and the next hold a local fallback whenever the library's function is not bound, so
// callers need no null check.
GetLastError_t LGetLastError = zive_stuff_get_last_error_;
FileTimeToSystemTime_t LFileTimeToSystemTime = zive_stuff_file_time_to_system_time_;

DWORD zive_stuff_get_last_error_() { return 0xffffffff; }

// Returns failure and leaves the output unwritten, so a caller must test the result before reading
// the time.
BOOL zive_stuff_file_time_to_system_time_(const FILETIME*, SYSTEMTIME*) { return 0; }

BOOL acquire_keeping_core_limit(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                                DWORD flags) {
    struct rlimit before;
    const bool saved = getrlimit(RLIMIT_CORE, &before) == 0;
    const BOOL ok = CAPI.CryptAcquireContextA(prov, container, provider, type, flags);
    // The CSP lowers the limit while it acquires; setting the saved value back
    // would raise it again (or to unlimited when it could not be read). The
    // lower of the two stays.
    struct rlimit after;
    // Only the soft limit is changed. With 1024 before and 4096 after, 1024 is put back; with 4096
    // before and 0 after, the 0 stays. If the first read failed there is nothing to compare with,
    // and the limit is left alone.
    if (saved && getrlimit(RLIMIT_CORE, &after) == 0 &&
        (after.rlim_cur == RLIM_INFINITY || (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < after.rlim_cur))) {
        after.rlim_cur = before.rlim_cur;
        setrlimit(RLIMIT_CORE, &after);
    }
    return ok;
}

int zive_stuff_init(uint32_t keysetType) {
    if (capi_handle != nullptr) {
        (void)zive_stuff_fini();  // a second start unloads: only the mapping could stay
        return 0;
    }
    void* lib = dlopen("libcapi10.so", RTLD_NOW);
    if (lib == nullptr) return 0;
    void* last = dlsym(lib, "GetLastError");
    void* time = dlsym(lib, "FileTimeToSystemTime");
    void* slots[28];
    // Pointers are gathered in a local array, so a missing name leaves the global table as it was.
    for (size_t i = 0; i < 28; ++i) {
        slots[i] = dlsym(lib, zive_stuff_capi_names[i]);
        if (slots[i] == nullptr) {
            dlclose(lib);
            return 0;
        }
    }
    capi_handle = lib;
    LGetLastError = last != nullptr ? reinterpret_cast<GetLastError_t>(last) : zive_stuff_get_last_error_;
    LFileTimeToSystemTime =
        time != nullptr ? reinterpret_cast<FileTimeToSystemTime_t>(time) : zive_stuff_file_time_to_system_time_;
    memcpy(&zive_stuff_capi_func_table, slots, sizeof slots);
    // The table must be filled before this call, because load works through CAPI. This type is
    // required: without it the start is undone.
    if (!LoaderProvider::Instance().load(PROV_GOST_2001_DH, keysetType)) {
        (void)zive_stuff_fini();  // the start failed already; a failed unload only leaves the library mapped
        return 0;
    }
    // Optional: without it its keys are not offered.
    (void)LoaderProvider::Instance().load(PROV_GOST_2012_256, keysetType);
    // Optional: without it its keys are not offered.
    (void)LoaderProvider::Instance().load(PROV_GOST_2012_512, keysetType);
    return 1;
}

int zive_stuff_fini() {
    // Table and function pointers are reset before the library is unloaded, so none of them is
    // left pointing into unmapped code.
    zive_stuff_capi_func_table = zive_stuff_capi_func_table_t();
    LGetLastError = zive_stuff_get_last_error_;
    LFileTimeToSystemTime = zive_stuff_file_time_to_system_time_;
    if (capi_handle == nullptr) return 0;
    const int rc = dlclose(capi_handle);
    // Cleared even when dlclose fails, so the handle is not closed twice.
    capi_handle = nullptr;
    return rc;
}

LoaderProvider& LoaderProvider::Instance() {
    static LoaderProvider instance;
    return instance;
}

bool LoaderProvider::isLoaded(uint32_t provType) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return map_.count(provType) != 0;
}

ProvDescr LoaderProvider::get(uint32_t provType) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = map_.find(provType);
    // Returned as a copy, which the caller can use after the lock is released.
    return it != map_.end() ? it->second : ProvDescr();
}

int LoaderProvider::load(uint32_t provType, uint32_t keysetType) {
    // isLoaded takes and releases the mutex itself. It is not recursive, so load must not hold it
    // here; it locks only for the final store.
    if (isLoaded(provType)) return 1;
    // The two values differ only in bit 0x20, which is set for keysetType 0.
    const DWORD flags = keysetType == 0 ? 0xf0000060 : 0xf0000040;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, length = 0;
        // The first call asks for type and length only; the name is fetched once the type matches.
        // The loop ends with 0 when enumeration fails, as it does past the last provider.
        if (!CAPI.CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &length)) return 0;
        if (type != provType) continue;
        char name[2048];
        length = sizeof name;
        if (!CAPI.CryptEnumProvidersA(index, nullptr, 0, &type, name, &length)) return 0;
        HCRYPTPROV prov = 0;
        if (!acquire_keeping_core_limit(&prov, nullptr, name, type, flags)) continue;
        // A provider that answers the probe is not one this module works with.
        DWORD probe = 0;
        const BOOL answered = CAPI.CryptGetProvParam(prov, 0x8d, nullptr, &probe, 0);
        // Released before the answer is judged, so neither path leaks the context.
        CAPI.CryptReleaseContext(prov, 0);
        if (answered) continue;
        if (strnlen(name, sizeof name) >= sizeof name) return 0;
        std::lock_guard<std::mutex> guard(mutex_);
        // The entry is created only for an accepted provider, which is why its mere presence can
        // mean loaded.
        ProvDescr& d = map_[provType];
        d.name = name;
        d.type = provType;
        return 1;
    }
}

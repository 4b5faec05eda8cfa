// Shared pieces of the module's tests: the module loaded as its callers load
// it, a fresh CSP world and settings per case, key containers made through
// the CSP stand-in, and the PKCS#11 calls most cases make.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "csp/capi.h"
#include "csp/testbed.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "prodinfo.h"

namespace kstest {

using Bytes = std::string;

typedef void (*LogCallback)(int, int, const char*, const char*);

struct Module {
    void* library = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_RV (*initializeUser)(void*) = nullptr;
    CK_RV (*getRandomSeed)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) = nullptr;
    CK_RV (*setRandomSeed)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) = nullptr;
    CK_RV (*registerLogCallback)(LogCallback) = nullptr;
    CK_RV (*getTokenExtFlags)(CK_SLOT_ID, CK_ULONG_PTR) = nullptr;
    CK_RV (*reloadSlotsRequest)(CK_FLAGS) = nullptr;

    // The module, loaded once per process and kept.
    static Module& Get() {
        static Module m = [] {
            Module x;
            x.library = dlopen(KEYSLOT_MODULE, RTLD_NOW | RTLD_LOCAL);
            if (x.library == nullptr) return x;
            auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(x.library, "C_GetFunctionList"));
            if (getList != nullptr) getList(&x.f);
            x.initializeUser = reinterpret_cast<decltype(x.initializeUser)>(dlsym(x.library, "C_InitializeUser"));
            x.getRandomSeed = reinterpret_cast<decltype(x.getRandomSeed)>(dlsym(x.library, "C_GetRandomSeed"));
            x.setRandomSeed = reinterpret_cast<decltype(x.setRandomSeed)>(dlsym(x.library, "C_SetRandomSeed"));
            x.registerLogCallback =
                reinterpret_cast<decltype(x.registerLogCallback)>(dlsym(x.library, "C_RegisterLogCallback"));
            x.getTokenExtFlags = reinterpret_cast<decltype(x.getTokenExtFlags)>(dlsym(x.library, "C_GetTokenExtFlags"));
            x.reloadSlotsRequest =
                reinterpret_cast<decltype(x.reloadSlotsRequest)>(dlsym(x.library, "C_ReloadSlotsRequest"));
            return x;
        }();
        return m;
    }
};

// Messages the module writes through the host's callback.
class LogRecord {
public:
    static LogRecord& Get() {
        static LogRecord r;
        return r;
    }
    static void Callback(int level, int kind, const char* source, const char* text) {
        Get().add(std::to_string(level) + "/" + std::to_string(kind) + " " + source + ": " + text);
    }
    void add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool has(const std::string& part) {
        for (const std::string& l : lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string EtcDir() {
    const std::string dir = systemEtcDir();
    kt::shell("mkdir -p '" + dir + "'");
    return dir;
}

inline void WriteModuleSettings(const std::string& body) {
    kt::writeFile(EtcDir() + "pkcs11.cfg", "[CryptoPro]\n" + body);
}

// A machine key container on a reader with a key of the provider type. The
// result is the objects' CKA_ID: the fully qualified name as the CSP reports
// it, with its terminating zero.
inline std::string MakeContainer(const std::string& name, DWORD type = PROV_GOST_2001_DH, const std::string& pin = "",
                                 const std::string& reader = "HDIMAGE", DWORD spec = AT_KEYEXCHANGE) {
    HCRYPTPROV h = 0;
    const std::string full = "\\\\.\\" + reader + "\\" + name;
    if (!CryptAcquireContextA(&h, full.c_str(), nullptr, type, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET)) {
        ADD_FAILURE() << "container " << full << ": " << std::hex << GetLastError();
        return {};
    }
    if (!pin.empty()) {
        CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0);
        DWORD n = 4;
        BYTE w[4];
        CryptGetProvParam(h, PP_PIN_CHECK, w, &n, 0);
    }
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGenKey(h, spec, CRYPT_EXPORTABLE, &k)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    return full + '\0';
}

// The names of the machine's key containers as the CSP enumerates them, sorted.
inline std::vector<std::string> MachineContainers() {
    std::vector<std::string> out;
    HCRYPTPROV v = 0;
    if (!CryptAcquireContextA(&v, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET)) {
        ADD_FAILURE() << "verification context: " << std::hex << GetLastError();
        return out;
    }
    char name[1024];
    DWORD flags = CRYPT_FIRST;
    for (DWORD len = sizeof name; CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags);
         len = sizeof name, flags = 0)
        out.emplace_back(name);
    CryptReleaseContext(v, 0);
    std::sort(out.begin(), out.end());
    return out;
}

class KeyslotTest : public ::testing::Test {
protected:
    Module& m = Module::Get();
    CK_FUNCTION_LIST* f = nullptr;

    void SetUp() override {
        ASSERT_NE(m.f, nullptr) << dlerror();
        f = m.f;
        csptestbed::Reset();
        kt::shell("rm -rf '" + EtcDir() + "' '" + std::string(systemLogDir()) + "'");
        LogRecord::Get().clear();
        m.registerLogCallback(&LogRecord::Callback);
        WriteModuleSettings(Settings());
        Prepare();
        if (HasFatalFailure()) return;
        if (AutoInitialize()) {
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        }
    }
    void TearDown() override {
        if (f != nullptr) f->C_Finalize(nullptr);
        m.registerLogCallback(&LogRecord::Callback);
        csptestbed::Reset();
    }
    // The pkcs11.cfg section the case starts with.
    virtual std::string Settings() { return "delayed=0\nenum_slots_on_init=1\ndebug=1\nread_removable=1\n"; }
    // The CSP world before the module is initialised.
    virtual void Prepare() {}
    virtual bool AutoInitialize() { return true; }

    std::vector<CK_SLOT_ID> Slots(bool present = true) {
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        if (n != 0) {
            EXPECT_EQ(f->C_GetSlotList(present, ids.data(), &n), CKR_OK);
        }
        ids.resize(n);
        return ids;
    }
    std::string Label(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return {};
        std::string l(reinterpret_cast<char*>(info.label), sizeof info.label);
        while (!l.empty() && l.back() == ' ') l.pop_back();
        return l;
    }
    // The slot whose token's label contains the text; -1 when there is none.
    long SlotOf(const std::string& part) {
        for (CK_SLOT_ID s : Slots()) {
            if (Label(s).find(part) != std::string::npos) return long(s);
        }
        return -1;
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE s, const std::string& pin) {
        return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(f->C_FindObjectsInit(s, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        for (;;) {
            CK_OBJECT_HANDLE h[8];
            CK_ULONG n = 0;
            EXPECT_EQ(f->C_FindObjects(s, h, 8, &n), CKR_OK);
            if (n == 0) break;
            out.insert(out.end(), h, h + n);
        }
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& id = "") {
        std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls}};
        if (!id.empty()) t.push_back({CKA_ID, const_cast<char*>(id.data()), id.size()});
        return Find(s, t);
    }
    // An attribute by the two-call rule; empty when it fails.
    Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV r = f->C_GetAttributeValue(s, o, &a, 1);
        Bytes out;
        if (r == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            out.assign(a.ulValueLen, '\0');
            a.pValue = out.empty() ? nullptr : &out[0];
            if (a.pValue != nullptr) r = f->C_GetAttributeValue(s, o, &a, 1);
        }
        if (rv != nullptr) *rv = r;
        return r == CKR_OK ? out : Bytes();
    }
    // Asks the poller for a pass and waits for its end.
    void Rescan() { ASSERT_EQ(m.reloadSlotsRequest(0), CKR_OK); }
};

}  // namespace kstest

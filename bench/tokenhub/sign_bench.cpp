// Signatures per second on SoftHSM2: through the token manager's sessions,
// and the same operations called directly on the module's PKCS#11 functions.
// ECDSA runs directly only: the manager's signature mechanisms have no EC key.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "pkcs11session.h"
#include "tokenhub.h"

namespace {

const secret::String kPin("1234");
const std::string kRsaId = "bench-rsa";

struct Bench {
    PKCS11::TokenInfo token;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE rsaKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE ecKey = CK_INVALID_HANDLE;
    bool ready = false;
};

CK_OBJECT_HANDLE FindPrivateKey(const Bench& b, const std::string& id) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    b.f->C_FindObjectsInit(b.session, t, 2);
    b.f->C_FindObjects(b.session, &key, 1, &n);
    b.f->C_FindObjectsFinal(b.session);
    return n == 1 ? key : CK_INVALID_HANDLE;
}

Bench& Setup() {
    static Bench b;
    static bool done = false;
    if (done) return b;
    done = true;
    char tmpl[] = "/tmp/tokenhub-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return b;
    const std::string root = dir;
    // The token directory goes with the process.
    static struct Cleanup {
        std::string path;
        ~Cleanup() {
            if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
        }
    } cleanup;
    cleanup.path = root;
    const std::string conf = root + "/softhsm2.conf";
    FILE* out = fopen(conf.c_str(), "w");
    if (out == nullptr) return b;
    fprintf(out, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", root.c_str());
    fclose(out);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    if (system("softhsm2-util --init-token --free --label Bench --so-pin 5678 --pin 1234 >/dev/null") != 0) return b;

    PKCS11::Manager& m = PKCS11::Manager::Instance();
    PKCS11::ProviderInfo info;
    info.path = SOFTHSM_MODULE;
    info.name = "SoftHSM";
    if (!m.AddProvider(info, false)) return b;
    std::vector<PKCS11::TokenInfo> tokens;
    m.EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
        if (t.label == "Bench") b.token = t;
    }
    {
        PKCS11::TokenSession s(b.token, PKCS11::TokenSession::OpenLogin, &kPin, nullptr);
        if (!s.opened || !s.GenerateKeyPair(1, 2048, kRsaId, false)) return b;
    }
    // The module's own functions: the manager already initialised it in this process.
    void* lib = dlopen(SOFTHSM_MODULE, RTLD_NOW);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr || getList(&b.f) != CKR_OK) return b;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    b.f->C_GetSlotList(CK_TRUE, slots, &count);
    for (CK_ULONG i = 0; i < count && b.session == CK_INVALID_HANDLE; ++i) {
        CK_TOKEN_INFO ti;
        if (b.f->C_GetTokenInfo(slots[i], &ti) == CKR_OK && memcmp(ti.label, "Bench ", 6) == 0) {
            b.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b.session);
        }
    }
    if (b.session == CK_INVALID_HANDLE) return b;
    b.rsaKey = FindPrivateKey(b, kRsaId);

    // P-256: the DER of the curve's OID 1.2.840.10045.3.1.7.
    static const CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256), sizeof p256}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE ecPub;
    b.f->C_GenerateKeyPair(b.session, &gen, pub, 2, priv, 2, &ecPub, &b.ecKey);
    b.ready = b.rsaKey != CK_INVALID_HANDLE && b.ecKey != CK_INVALID_HANDLE;
    return b;
}

const std::string& Digest32() {
    static const std::string digest(32, '\x5A');
    return digest;
}

void DirectSign(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE Bench::*key) {
    Bench& b = Setup();
    if (!b.ready) {
        state.SkipWithError("SoftHSM2 is not available");
        return;
    }
    std::string data = Digest32();
    unsigned char signature[512];
    for (auto _ : state) {
        CK_MECHANISM mech{type, nullptr, 0};
        CK_ULONG length = sizeof signature;
        if (b.f->C_SignInit(b.session, &mech, b.*key) != CKR_OK ||
            b.f->C_Sign(b.session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(), signature, &length) !=
                CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectSignRsa2048(benchmark::State& state) { DirectSign(state, CKM_RSA_PKCS, &Bench::rsaKey); }
void BM_DirectSignEcdsaP256(benchmark::State& state) { DirectSign(state, CKM_ECDSA, &Bench::ecKey); }

void BM_ManagerSignRsa2048(benchmark::State& state) {
    Bench& b = Setup();
    if (!b.ready) {
        state.SkipWithError("SoftHSM2 is not available");
        return;
    }
    PKCS11::TokenSession s(b.token, PKCS11::TokenSession::OpenLogin, &kPin, nullptr);
    std::string signature;
    for (auto _ : state) {
        if (!s.Sign(1, kRsaId, Digest32(), signature)) {
            state.SkipWithError("Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A session per signature, as a short piece of work in the daemon opens one.
void BM_ManagerSessionAndSignRsa2048(benchmark::State& state) {
    Bench& b = Setup();
    if (!b.ready) {
        state.SkipWithError("SoftHSM2 is not available");
        return;
    }
    std::string signature;
    for (auto _ : state) {
        PKCS11::TokenSession s(b.token, PKCS11::TokenSession::OpenLogin, &kPin, nullptr);
        if (!s.opened || !s.Sign(1, kRsaId, Digest32(), signature)) {
            state.SkipWithError("Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectSignRsa2048);
BENCHMARK(BM_ManagerSignRsa2048);
BENCHMARK(BM_ManagerSessionAndSignRsa2048);
BENCHMARK(BM_DirectSignEcdsaP256);

}  // namespace

BENCHMARK_MAIN();

// The crypto binding onto the provider: 0 for success, the provider's
// status otherwise.
#include "ike/ike_crypto.h"

#include <openssl/evp.h>

#include <string>

#include "ike/ike_alg.h"
#include "ike/ike_host.h"
#include "secret_wipe.h"

namespace {

// Success becomes a plain 0, so callers can test the result without knowing the provider's codes.
// A failure code passes through unchanged.
int ret(int status) { return status == CP_OK ? 0 : status; }

// The open flags the provider reads (bits 29, 28, 27).
uint32_t openFlags(uint32_t flags) {
    // The full flags word still goes to ALGID2CP_AlgInfo in each cryptoOpen; only these three bits
    // go on to the provider's open call.
    return flags & (CP_VPN_APP_WRAPPED | CP_VPN_APP_KEYMAT_REUSE | CP_VPN_APP_MULTICORE);
}

// Null stands for both a null handle and a key object, so one test in the callers turns either
// into CP_BAD_PARAMS before a slot is called. A non-null handle must point to at least four
// readable bytes.
CP_ALG_INSTANCE* instance(IkeCryptoHandle h) {
    // A key object's first word is 0; an instance's algorithm id never is.
    if (h == nullptr || *static_cast<const uint32_t*>(h) == 0) return nullptr;
    return static_cast<CP_ALG_INSTANCE*>(h);
}

// A digest context per thread, kept: EVP_Digest made and freed one at every
// hash. A thread's is freed when the thread ends (the main thread's before
// libcrypto's clean-up at exit).
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

int digest(const EVP_MD* md, const uint8_t* data, uint32_t length, uint8_t* out) {
    // Being per thread, the context needs no lock. Each use starts with an init, so state left by
    // a hash that failed halfway doesn't reach the next one.
    thread_local DigestContext t;
    unsigned n = 0;
    // The tests run in order and stop at the first failure: a digest that could not be fetched, a
    // context that could not be made, then the three hashing steps. After an error, out must not
    // be used.
    const bool ok = md != nullptr && t.ctx != nullptr && EVP_DigestInit_ex2(t.ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(t.ctx, data, length) == 1 && EVP_DigestFinal_ex(t.ctx, out, &n) == 1;
    return ok ? 0 : CP_INTERNAL_ERROR;
}

// Fetched once: libcrypto fetches a digest named by its old getter (EVP_sha1)
// again at every use, which cost more than hashing the few bytes these hash
// (NAT detection, cookies) at every setup.
const EVP_MD* sha1() {
    // The static is initialised once even if threads race here. A null from a failed fetch is kept
    // as well, and digest() reports it as CP_INTERNAL_ERROR.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

const EVP_MD* md5() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

}  // namespace

int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, const CRD_HANDLE& credential, IkeCryptoHandle& out) {
    out = nullptr;
    // For a preshared key, credential.object is the key's name as a C string, not the key. A wrong
    // kind, a missing name and a failed lookup all give CP_NOT_FOUND.
    if (credential.kind != IKE_CRD_PSK || credential.object == nullptr) return CP_NOT_FOUND;
    secret::String value;
    if (!ikeHost().GetPresharedKeyByName(static_cast<const char*>(credential.object), value)) return CP_NOT_FOUND;
    CP_ALG_INFO info;
    ALGID2CP_AlgInfo(&info, id, cls, flags);
    return ret(cp_vpn_app_open_s(&info, value.data(), (uint32_t)value.size(), openFlags(flags), &out));
}

// Here the key is another provider object, passed on as a handle, so its bytes don't go through
// this code.
int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, IkeCryptoHandle key, IkeCryptoHandle& out) {
    out = nullptr;
    CP_ALG_INFO info;
    ALGID2CP_AlgInfo(&info, id, cls, flags);
    return ret(cp_vpn_app_open_h(&info, key, openFlags(flags), &out));
}

int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, const uint8_t* key, uint32_t length, IkeCryptoHandle& out) {
    out = nullptr;
    CP_ALG_INFO info;
    ALGID2CP_AlgInfo(&info, id, cls, flags);
    return ret(cp_vpn_app_open_s(&info, key, length, openFlags(flags), &out));
}

// Only the scope whose CP_U2K_Defer() returned non-zero owns the deferral. In any other scope
// finish() returns 0 and the destructor does nothing.
IkeModuleOpens::IkeModuleOpens() : owner_(CP_U2K_Defer() != 0) {}

IkeModuleOpens::~IkeModuleOpens() {
    // Reached when the owner leaves without finish(), for example by an early return after a
    // failed open.
    if (owner_ && !done_) CP_U2K_Abandon();
}

int IkeModuleOpens::finish() {
    if (!owner_ || done_) return 0;
    // Set before the flush, so a failed flush is neither repeated by a second finish() nor
    // followed by an abandon in the destructor.
    done_ = true;
    return ret(CP_U2K_Flush());
}

void cryptoClose(IkeCryptoHandle& handle) {
    if (handle != nullptr) cp_vpn_app_close(handle);
    // Nulling the caller's own variable makes a second close of it do nothing.
    handle = nullptr;
}

int cryptoExportKey(IkeCryptoHandle handle, uint32_t want, uint8_t* buffer, uint32_t& outLength) {
    return ret(cp_vpn_app_export_key(handle, want, buffer, &outLength));
}

int cryptoEncrypt(IkeCryptoHandle handle, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t* iv) {
    CP_ALG_INSTANCE* inst = instance(handle);
    if (inst == nullptr || inst->slots.fn.transform == nullptr) return CP_BAD_PARAMS;
    // The provider gets the length through a local, so a count it writes back isn't seen by the
    // caller.
    uint32_t n = length;
    return ret(inst->slots.fn.transform(inst, in, length, out, &n, iv));
}

int cryptoDecrypt(IkeCryptoHandle handle, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t* iv) {
    CP_ALG_INSTANCE* inst = instance(handle);
    if (inst == nullptr || inst->slots.fn.inverse == nullptr) return CP_BAD_PARAMS;
    uint32_t n = length;
    return ret(inst->slots.fn.inverse(inst, in, length, out, &n, iv));
}

int cryptoSetIV(IkeCryptoHandle handle, uint8_t* iv) {
    CP_ALG_INSTANCE* inst = instance(handle);
    if (inst == nullptr || inst->slots.fn.inverse == nullptr) return CP_BAD_PARAMS;
    // No data and no output, just the IV: the call goes through the inverse slot, and the
    // transform slot isn't touched.
    return ret(inst->slots.fn.inverse(inst, nullptr, 0, nullptr, nullptr, iv));
}

int cryptoHash(IkeCryptoHandle handle, const uint8_t* data, uint32_t length) {
    CP_ALG_INSTANCE* inst = instance(handle);
    if (inst == nullptr) return CP_BAD_PARAMS;
    // Data is only absorbed here, as no output is given. Call it once per piece, then cryptoFini
    // for the value.
    return ret(CP_Transform(inst, data, length, nullptr, nullptr, nullptr));
}

int cryptoAuth(IkeCryptoHandle handle, const uint8_t* data, uint32_t length) {
    return cryptoHash(handle, data, length);
}

int cryptoFini(IkeCryptoHandle handle, uint8_t* out, uint32_t length) {
    CP_ALG_INSTANCE* inst = instance(handle);
    // A handle that is no hash or MAC counts as success, and out is left unwritten.
    if (inst == nullptr || !(inst->info.Type == CP_TYPE_HASH || (inst->info.Type & CP_TYPE_MAC) != 0)) return CP_OK;
    uint32_t n = length;
    const int status = CP_Transform(inst, nullptr, 0, out, &n, nullptr);
    if (status != CP_OK) return status;
    // The restart's status counts too: a MAC that did not restart would give
    // the next message a wrong value.
    return ret(CP_ReOpen(inst, nullptr, 0));
}

int cryptoKdfMixData(IkeCryptoHandle prf, const uint8_t* data, uint32_t length) {
    return ret(cp_vpn_app_transform(prf, data, length, nullptr, nullptr, nullptr));
}

int cryptoKdfMixKey(IkeCryptoHandle prf, IkeCryptoHandle key) {
    // The key's handle takes the place of the data, with length 0, so the key needn't be exported
    // to be mixed in.
    return ret(cp_vpn_app_transform(prf, key, 0, nullptr, nullptr, nullptr));
}

// The PRF is given as its own key source, whereas the keymat round below restarts it with null.
int cryptoKdfFiniAndReplaceKey(IkeCryptoHandle prf) { return ret(cp_vpn_app_reinit(prf, prf)); }

int cryptoKdfFiniAndExpandKeymat(IkeCryptoHandle prf, IkeCryptoHandle& keymat) {
    // The first round must come with a null keymat, which opens one; later rounds pass the same
    // handle to expand it. If the restart after this fails, keymat is still open and the caller
    // has to close it.
    int status = keymat == nullptr ? cp_vpn_app_open_keymat(prf, &keymat) : cp_vpn_app_expand_keymat(keymat, prf);
    if (status != CP_OK) return status;
    return ret(cp_vpn_app_reinit(prf, nullptr));
}

uint32_t cryptoKeymatLen(IkeCryptoHandle keymat) { return keymat == nullptr ? 0 : cp_vpn_app_keymat_len(keymat); }

int cryptoDhOpen(uint32_t group, uint32_t flags, IkeCryptoHandle& out) {
    out = nullptr;
    CP_ALG_INFO info;
    ALGID2CP_AlgInfo(&info, group, IKE_CLASS_DH, flags);
    int status = cp_vpn_app_open_dh(&info, &out);
    if (status != CP_OK) return status;
    status = cp_vpn_app_generate_dh(out);
    // A group without a generated key pair isn't handed out: the close also nulls out, so the
    // caller has nothing to release. The status was taken before and is still returned.
    if (status != CP_OK) cryptoClose(out);
    return ret(status);
}

int cryptoDhImportPubKey(IkeCryptoHandle dh, const uint8_t* value, uint32_t length, IkeCryptoHandle& key) {
    key = nullptr;
    return ret(cp_vpn_app_derive_dh(dh, value, length, &key));
}

int cryptoDhExportPubKey(IkeCryptoHandle dh, uint8_t* buffer, uint32_t& length) {
    return ret(cp_vpn_app_get_public_dh(dh, buffer, &length));
}

int cryptoRandomOpen(uint32_t id, IkeCryptoHandle& out) {
    out = nullptr;
    // Source 0 is the provider's own secure generator: no instance to open.
    if (id == 0) return 0;
    CP_ALG_INFO info;
    ALGID2CP_AlgInfo(&info, id, IKE_CLASS_DH, 0);
    return ret(cp_vpn_app_open_dh(&info, &out));
}

int cryptoGetRandomData(IkeCryptoHandle source, uint8_t* buffer, uint32_t length) {
    // This must come before instance(), which also gives null for a key object; such a handle has
    // to fail instead of drawing from the provider's generator.
    if (source == nullptr) return ret(CP_getRandomValue(buffer, length));
    CP_ALG_INSTANCE* inst = instance(source);
    if (inst == nullptr || inst->slots.fn.transform == nullptr) return CP_BAD_PARAMS;
    uint32_t n = length;
    // The random bytes come back through the last argument, the one that carries the IV in
    // cryptoEncrypt; the data and output pointers stay null.
    return ret(inst->slots.fn.transform(inst, nullptr, 0, nullptr, &n, buffer));
}

int cryptoComputeSHA1(const uint8_t* data, uint32_t length, uint8_t out[20]) {
    return digest(sha1(), data, length, out);
}

int cryptoComputeMD5(const uint8_t* data, uint32_t length, uint8_t out[16]) { return digest(md5(), data, length, out); }

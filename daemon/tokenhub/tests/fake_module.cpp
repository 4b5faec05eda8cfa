// A small scripted PKCS#11 module for failure injection: one slot, a token
// whose description, mechanisms, session limit and slot events the test sets.
// Its DES keys encrypt, wrap and unwrap for real (DES-CBC with PKCS#7 padding),
// and so do its AES keys (AES-CBC with PKCS#7 padding, AES-ECB blocks, AES key
// wrap with padding).
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "basekit/gost3411_94.h"
#include "fake_module.h"

namespace {

FakeControl g_control;
std::mutex g_mutex;
std::condition_variable g_eventCond;
bool g_userLoggedIn = false;
bool g_soLoggedIn = false;
CK_SESSION_HANDLE g_nextSession = 0x1A;

struct Object {
    std::map<CK_ATTRIBUTE_TYPE, std::string> attrs;
    std::string secret;  // key material, never an attribute: a DES key, or a private key's PKCS#8
};
std::map<CK_OBJECT_HANDLE, Object> g_objects;
CK_OBJECT_HANDLE g_nextObject = 1;
std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> g_found;

// An encryption or a decryption in progress; a session can run one of each.
struct Operation {
    CK_MECHANISM_TYPE mechanism;
    std::string key;
    std::string iv;
};
std::map<std::pair<CK_SESSION_HANDLE, bool>, Operation> g_operations;  // (session, encrypt)

const CK_ULONG kAbsent = ~CK_ULONG(0);

Object FromTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    Object object;
    for (CK_ULONG i = 0; i < count; ++i) {
        object.attrs[tmpl[i].type].assign(static_cast<const char*>(tmpl[i].pValue), tmpl[i].ulValueLen);
    }
    return object;
}

CK_ULONG UlongOf(const Object& object, CK_ATTRIBUTE_TYPE type) {
    auto a = object.attrs.find(type);
    if (a == object.attrs.end() || a->second.size() != sizeof(CK_ULONG)) return kAbsent;
    CK_ULONG value;
    memcpy(&value, a->second.data(), sizeof value);
    return value;
}

void SetUlong(Object& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    object.attrs[type].assign(reinterpret_cast<const char*>(&value), sizeof value);
}

bool IsTrue(const Object& object, CK_ATTRIBUTE_TYPE type) {
    auto a = object.attrs.find(type);
    return a != object.attrs.end() && a->second.size() == 1 && a->second[0] != 0;
}

// The result the test has an entry give instead of doing its work, or CKR_OK.
CK_RV Injected(const char* name) {
    auto f = g_control.failAt.find(name);
    return f == g_control.failAt.end() ? CKR_OK : f->second;
}

// Single DES lives in OpenSSL's legacy provider; a library context of the
// module's own keeps the process around it as it was.
const EVP_CIPHER* DesCbc() {
    static EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
            OSSL_PROVIDER_load(ctx, "default") == nullptr) {
            return static_cast<EVP_CIPHER*>(nullptr);
        }
        return EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    }();
    return cipher;
}

// One whole operation of `cipher` over `in` (null cipher: false); PKCS#7
// padding unless `pad` is false. False when OpenSSL refuses the input, a
// decryption's padding included.
bool CipherRun(const EVP_CIPHER* cipher, bool encrypt, bool pad, const std::string& key, const std::string& iv,
               const std::string& in, std::string& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
    bool ok = cipher != nullptr && ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), v, encrypt ? 1 : 0,
                                 nullptr) == 1;
    if (ok && !pad) EVP_CIPHER_CTX_set_padding(ctx, 0);
    out.assign(in.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    int n = 0, tail = 0;
    ok = ok && EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, o + n, &tail) == 1;
    out.resize(ok ? size_t(n + tail) : 0);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// DES-CBC with PKCS#7 padding; false when a decryption does not end in valid padding.
bool DesCbcPad(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, std::string& out) {
    if (key.size() != 8) {
        out.clear();
        return false;
    }
    return CipherRun(DesCbc(), encrypt, true, key, iv, in, out);
}

// AES in OpenSSL's default provider, by the key's size: ECB blocks, CBC, or key wrap with padding.
EVP_CIPHER* Aes(const std::string& key, CK_MECHANISM_TYPE mechanism) {
    const char* names[3][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                               {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                               {"AES-128-WRAP-PAD", "AES-192-WRAP-PAD", "AES-256-WRAP-PAD"}};
    const int mode = mechanism == CKM_AES_ECB ? 0 : mechanism == CKM_AES_CBC_PAD ? 1 : 2;
    if (key.size() % 8 != 0 || key.size() < 16 || key.size() > 32) return nullptr;
    return EVP_CIPHER_fetch(nullptr, names[mode][key.size() / 8 - 2], nullptr);
}

// One whole operation of a key call's mechanism; false when OpenSSL refuses the
// input, a decryption's padding or the key wrap's check included.
bool MechanismRun(CK_MECHANISM_TYPE mechanism, bool encrypt, const std::string& key, const std::string& iv,
                  const std::string& in, std::string& out) {
    if (mechanism == CKM_DES_CBC_PAD) return DesCbcPad(encrypt, key, iv, in, out);
    EVP_CIPHER* cipher = Aes(key, mechanism);
    const bool ok = CipherRun(cipher, encrypt, mechanism != CKM_AES_ECB, key, iv, in, out);
    EVP_CIPHER_free(cipher);
    return ok;
}

// The mechanisms of the key calls: CKM_DES_CBC_PAD with its 8-byte IV,
// CKM_AES_CBC_PAD with its 16-byte one, CKM_AES_KEY_WRAP_PAD without one (for
// `wrapping` entries only), CKM_AES_ECB without one (encryption and decryption
// only). `keyType` is the key they take.
CK_RV KeyMechanism(const char* entry, CK_MECHANISM_PTR mech, bool wrapping, std::string& iv, CK_ULONG& keyType) {
    if (mech == nullptr) return CKR_MECHANISM_INVALID;
    auto refused = g_control.refuseMechanismAt.find(entry);
    if (refused != g_control.refuseMechanismAt.end() && refused->second == mech->mechanism) {
        return CKR_MECHANISM_INVALID;
    }
    if (mech->mechanism == CKM_DES_CBC_PAD && DesCbc() != nullptr) {
        if (mech->pParameter == nullptr || mech->ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
        iv.assign(static_cast<const char*>(mech->pParameter), 8);
        keyType = CKK_DES;
    } else if (mech->mechanism == CKM_AES_CBC_PAD) {
        if (mech->pParameter == nullptr || mech->ulParameterLen != 16) return CKR_MECHANISM_PARAM_INVALID;
        iv.assign(static_cast<const char*>(mech->pParameter), 16);
        keyType = CKK_AES;
    } else if (mech->mechanism == (wrapping ? CKM_AES_KEY_WRAP_PAD : CKM_AES_ECB)) {
        if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
        keyType = CKK_AES;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

// The DES or AES key behind a handle, allowed the use; the codes are the entry's own.
CK_RV KeyOf(CK_OBJECT_HANDLE handle, CK_ULONG keyType, CK_ATTRIBUTE_TYPE use, CK_RV badHandle, CK_RV badType,
            const Object*& key) {
    auto it = g_objects.find(handle);
    if (it == g_objects.end()) return badHandle;
    const size_t size = it->second.secret.size();
    const bool sized = keyType == CKK_DES ? size == 8 : size == 16 || size == 24 || size == 32;
    if (UlongOf(it->second, CKA_KEY_TYPE) != keyType || !sized) return badType;
    if (!IsTrue(it->second, use)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    key = &it->second;
    return CKR_OK;
}

// Hands out `data`: its length for a null buffer, CKR_BUFFER_TOO_SMALL for a short one.
CK_RV Output(const std::string& data, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (out != nullptr && *outLen < data.size()) {
        *outLen = data.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (out != nullptr) memcpy(out, data.data(), data.size());
    *outLen = data.size();
    return CKR_OK;
}

// A private key arrives as its PKCS#8 PrivateKeyInfo, of the template's key type.
CK_RV CheckPrivateKeyInfo(const std::string& der, CK_ULONG keyType) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
    const bool whole = info != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
    CK_RV rv = CKR_WRAPPED_KEY_INVALID;
    if (key != nullptr) {
        const int id = EVP_PKEY_get_base_id(key);
        const CK_ULONG found = id == EVP_PKEY_RSA ? CKK_RSA : id == EVP_PKEY_DSA ? CKK_DSA : kAbsent;
        rv = found == keyType ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    }
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
    return rv;
}

void Pad(unsigned char* field, size_t width, const std::string& text) {
    memset(field, ' ', width);
    memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV Initialize(void* args) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_control.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    g_control.initialized = true;
    g_control.initArgsOsLocking =
        args != nullptr && (static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags & CKF_OS_LOCKING_OK) != 0;
    return CKR_OK;
}

CK_RV Finalize(void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_control.finalizeCalls;
    g_control.initialized = false;
    g_userLoggedIn = g_soLoggedIn = false;
    g_eventCond.notify_all();
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    if (g_control.getInfoResult != CKR_OK) return g_control.getInfoResult;
    memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = g_control.cryptokiMinor;
    Pad(info->manufacturerID, 32, g_control.manufacturer);
    Pad(info->libraryDescription, 32, "");
    info->libraryVersion.major = 1;
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_ULONG n = (!present || g_control.tokenPresent) ? 1 : 0;
    if (list != nullptr) {
        if (*count < n) return CKR_BUFFER_TOO_SMALL;
        if (n) list[0] = 1;
    }
    *count = n;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info) {
    memset(info, 0, sizeof *info);
    info->flags = g_control.tokenPresent ? CKF_TOKEN_PRESENT : 0;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    if (g_control.getTokenInfoResult != CKR_OK) return g_control.getTokenInfoResult;
    memset(info, 0, sizeof *info);
    Pad(info->label, 32, g_control.label);
    Pad(info->manufacturerID, 32, g_control.manufacturer);
    Pad(info->model, 16, "Model");
    Pad(info->serialNumber, 16, g_control.serial);
    info->flags = g_control.tokenFlags;
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    ++g_control.mechanismListCalls;
    if (list != nullptr) {
        for (size_t i = 0; i < g_control.mechanisms.size() && i < *count; ++i) list[i] = g_control.mechanisms[i].type;
    }
    *count = g_control.mechanisms.size();
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    for (const FakeMechanism& m : g_control.mechanisms) {
        if (m.type == type) {
            info->flags = m.flags;
            info->ulMinKeySize = m.minKey;
            info->ulMaxKeySize = m.maxKey;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    if (std::string(reinterpret_cast<char*>(pin), len) != g_control.soPin) return CKR_PIN_INCORRECT;
    g_control.lastLabel.assign(reinterpret_cast<char*>(label), 32);
    g_control.tokenFlags |= CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

CK_RV InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    g_control.userPin.assign(reinterpret_cast<char*>(pin), len);
    return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    if (g_control.setPinResult != CKR_OK) return g_control.setPinResult;
    std::string& pin = g_soLoggedIn ? g_control.soPin : g_control.userPin;
    pin.assign(reinterpret_cast<char*>(newPin), newLen);
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_control.openSessionCalls;
    // As SoftHSM2 answers for the token of its empty slot.
    if (!(g_control.tokenFlags & CKF_TOKEN_INITIALIZED) || g_control.openSessionResult != CKR_OK)
        return g_control.openSessionResult != CKR_OK ? g_control.openSessionResult : CKR_TOKEN_NOT_RECOGNIZED;
    if (g_control.maxSessions != 0 && g_control.openSessions >= g_control.maxSessions) return CKR_SESSION_COUNT;
    ++g_control.openSessions;
    *session = g_nextSession++;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_control.openSessions > 0) --g_control.openSessions;
    g_operations.erase({session, true});
    g_operations.erase({session, false});
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control.openSessions = 0;
    g_userLoggedIn = g_soLoggedIn = false;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    ++g_control.loginCalls;
    const std::string given(reinterpret_cast<char*>(pin), len);
    if (user == CKU_SO) {
        if (given != g_control.soPin) return CKR_PIN_INCORRECT;
        g_soLoggedIn = true;
        return CKR_OK;
    }
    if (given != g_control.userPin) return CKR_PIN_INCORRECT;
    if (g_userLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    g_userLoggedIn = true;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE) {
    ++g_control.logoutCalls;
    if (!g_userLoggedIn && !g_soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    g_userLoggedIn = g_soLoggedIn = false;
    return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Object object = FromTemplate(tmpl, count);
    auto refused = g_control.failCreateOfClass.find(UlongOf(object, CKA_CLASS));
    if (refused != g_control.failCreateOfClass.end()) return refused->second;
    *out = g_nextObject++;
    g_objects[*out] = object;
    return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_control.destroyResult != CKR_OK) return g_control.destroyResult;
    return g_objects.erase(object) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_control.getAttributeResult != CKR_OK) return g_control.getAttributeResult;
    auto it = g_objects.find(object);
    if (it == g_objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto a = it->second.attrs.find(tmpl[i].type);
        if (a == it->second.attrs.end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            const bool keyValue = tmpl[i].type == CKA_VALUE && !it->second.secret.empty();
            rv = keyValue ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (tmpl[i].pValue != nullptr) {
            if (tmpl[i].ulValueLen < a->second.size()) return CKR_BUFFER_TOO_SMALL;
            memcpy(tmpl[i].pValue, a->second.data(), a->second.size());
        }
        tmpl[i].ulValueLen = a->second.size();
    }
    return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_control.findInitResult != CKR_OK) return g_control.findInitResult;
    ++g_control.findInitCalls;
    std::vector<CK_OBJECT_HANDLE>& found = g_found[session];
    found.clear();
    for (const auto& entry : g_objects) {
        bool match = true;
        for (CK_ULONG i = 0; i < count && match; ++i) {
            auto a = entry.second.attrs.find(tmpl[i].type);
            match = a != entry.second.attrs.end() &&
                    a->second == std::string(static_cast<const char*>(tmpl[i].pValue), tmpl[i].ulValueLen);
        }
        if (match) found.push_back(entry.first);
    }
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<CK_OBJECT_HANDLE>& found = g_found[session];
    *count = 0;
    while (*count < max && !found.empty()) {
        out[(*count)++] = found.front();
        found.erase(found.begin());
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_found.erase(session);
    return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void*) {
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_control.waitCalls;
    if (!g_control.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (g_control.slotEvents == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    const bool dontBlock = (flags & CKF_DONT_BLOCK) != 0;
    if (g_control.slotEvents == 2 && !dontBlock) return CKR_FUNCTION_NOT_SUPPORTED;
    if (dontBlock) {
        if (g_control.pendingEvents.empty()) return CKR_NO_EVENT;
    } else {
        g_eventCond.wait(lock, [] { return !g_control.pendingEvents.empty() || !g_control.initialized; });
        if (!g_control.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *slot = g_control.pendingEvents.front();
    g_control.pendingEvents.erase(g_control.pendingEvents.begin());
    return CKR_OK;
}

// Stores both templates as objects; the public key gets a value, and the
// parameter attributes the test names are stored empty.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                      CK_ATTRIBUTE_PTR priv, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pubOut,
                      CK_OBJECT_HANDLE_PTR privOut) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto make = [](CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_CLASS cls) {
        Object object = FromTemplate(t, n);
        SetUlong(object, CKA_CLASS, cls);
        return object;
    };
    Object pubObject = make(pub, pubCount, CKO_PUBLIC_KEY);
    pubObject.attrs[CKA_VALUE] = std::string(64, '\x11');
    for (CK_ATTRIBUTE_TYPE type : g_control.emptyAttributes) pubObject.attrs[type].clear();
    *pubOut = g_nextObject++;
    g_objects[*pubOut] = pubObject;
    *privOut = g_nextObject++;
    g_objects[*privOut] = make(priv, privCount, CKO_PRIVATE_KEY);
    return CKR_OK;
}

// DES keys and AES keys of CKA_VALUE_LEN bytes, session objects unless the template asks for CKA_TOKEN.
CK_RV GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CK_RV rv = Injected("C_GenerateKey")) return rv;
    const bool des = mech != nullptr && mech->mechanism == CKM_DES_KEY_GEN && DesCbc() != nullptr;
    if (!des && (mech == nullptr || mech->mechanism != CKM_AES_KEY_GEN)) return CKR_MECHANISM_INVALID;
    if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    auto refused = g_control.refuseMechanismAt.find("C_GenerateKey");
    if (refused != g_control.refuseMechanismAt.end() && refused->second == mech->mechanism) {
        return CKR_MECHANISM_INVALID;
    }
    Object key = FromTemplate(tmpl, count);
    const CK_ULONG keyType = des ? CKK_DES : CKK_AES;
    const CK_ULONG cls = UlongOf(key, CKA_CLASS), type = UlongOf(key, CKA_KEY_TYPE);
    if ((cls != kAbsent && cls != CKO_SECRET_KEY) || (type != kAbsent && type != keyType)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    const CK_ULONG size = des ? 8 : UlongOf(key, CKA_VALUE_LEN);
    if (size == kAbsent) return CKR_TEMPLATE_INCOMPLETE;
    if (size != 8 && size != 16 && size != 24 && size != 32) return CKR_KEY_SIZE_RANGE;
    SetUlong(key, CKA_CLASS, CKO_SECRET_KEY);
    SetUlong(key, CKA_KEY_TYPE, keyType);
    if (!key.attrs.count(CKA_TOKEN)) key.attrs[CKA_TOKEN] = std::string(1, '\0');
    key.attrs[CKA_LOCAL] = std::string(1, '\1');
    unsigned char value[32];
    if (RAND_bytes(value, int(size)) != 1) return CKR_GENERAL_ERROR;
    for (size_t i = 0; des && i < size; ++i) {  // odd parity in every byte
        value[i] &= 0xFE;
        value[i] |= (__builtin_popcount(value[i]) & 1) ^ 1;
    }
    key.secret.assign(reinterpret_cast<char*>(value), size);
    g_control.keyMechanisms.push_back(mech->mechanism);
    *out = g_nextObject++;
    g_objects[*out] = key;
    return CKR_OK;
}

CK_RV CryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE handle, bool encrypt) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CK_RV rv = Injected(encrypt ? "C_EncryptInit" : "C_DecryptInit")) return rv;
    if (g_operations.count({session, encrypt})) return CKR_OPERATION_ACTIVE;
    Operation op;
    const Object* key = nullptr;
    CK_ULONG keyType = 0;
    CK_RV rv = KeyMechanism(encrypt ? "C_EncryptInit" : "C_DecryptInit", mech, false, op.iv, keyType);
    if (rv == CKR_OK) {
        const CK_ATTRIBUTE_TYPE use = encrypt ? CKA_ENCRYPT : CKA_DECRYPT;
        rv = KeyOf(handle, keyType, use, CKR_KEY_HANDLE_INVALID, CKR_KEY_TYPE_INCONSISTENT, key);
    }
    if (rv != CKR_OK) return rv;
    op.mechanism = mech->mechanism;
    op.key = key->secret;
    g_operations[{session, encrypt}] = op;
    g_control.keyMechanisms.push_back(mech->mechanism);
    return CKR_OK;
}

// A length answer keeps the operation going; any other end closes it.
CK_RV Crypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen,
            bool encrypt) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto op = g_operations.find({session, encrypt});
    if (op == g_operations.end()) return CKR_OPERATION_NOT_INITIALIZED;
    const bool ecb = op->second.mechanism == CKM_AES_ECB;
    const CK_ULONG block = op->second.mechanism == CKM_DES_CBC_PAD ? 8 : 16;
    CK_RV rv = Injected(encrypt ? "C_Encrypt" : "C_Decrypt");
    if (rv == CKR_OK && !encrypt && inLen % block != 0) rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (rv == CKR_OK && ecb && inLen % block != 0) rv = encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (rv == CKR_OK && out == nullptr) {
        // Before decrypting, the input is all a module knows of the result's length.
        *outLen = encrypt && !ecb ? (inLen / block + 1) * block : inLen;
        return CKR_OK;
    }
    std::string result;
    const std::string input = in != nullptr ? std::string(reinterpret_cast<char*>(in), inLen) : std::string();
    const bool done = MechanismRun(op->second.mechanism, encrypt, op->second.key, op->second.iv, input, result);
    if (rv == CKR_OK && !done) rv = CKR_ENCRYPTED_DATA_INVALID;
    if (rv == CKR_OK && (rv = Output(result, out, outLen)) == CKR_BUFFER_TOO_SMALL) return rv;
    g_operations.erase(op);
    return rv;
}

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return CryptInit(session, mech, key, true);
}
CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return Crypt(session, in, inLen, out, outLen, true);
}
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return CryptInit(session, mech, key, false);
}
CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return Crypt(session, in, inLen, out, outLen, false);
}

// Wraps the key material the object holds: a private key's PKCS#8 as it came in.
CK_RV WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE handle,
              CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CK_RV rv = Injected("C_WrapKey")) return rv;
    std::string iv;
    const Object* kek = nullptr;
    CK_ULONG keyType = 0;
    CK_RV rv = KeyMechanism("C_WrapKey", mech, true, iv, keyType);
    if (rv == CKR_OK) {
        rv = KeyOf(wrapping, keyType, CKA_WRAP, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
                   kek);
    }
    if (rv != CKR_OK) return rv;
    auto key = g_objects.find(handle);
    if (key == g_objects.end()) return CKR_KEY_HANDLE_INVALID;
    if (!IsTrue(key->second, CKA_EXTRACTABLE)) return CKR_KEY_UNEXTRACTABLE;
    if (key->second.secret.empty()) return CKR_KEY_NOT_WRAPPABLE;  // a generated pair has no material here
    std::string wrapped;
    const bool done = MechanismRun(mech->mechanism, true, kek->secret, iv, key->second.secret, wrapped);
    if (!done) return CKR_GENERAL_ERROR;
    if (out != nullptr) g_control.keyMechanisms.push_back(mech->mechanism);
    return Output(wrapped, out, outLen);
}

// Private keys only: the clear bytes must be a PKCS#8 of the template's key type.
CK_RV UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CK_RV rv = Injected("C_UnwrapKey")) return rv;
    std::string iv;
    const Object* kek = nullptr;
    CK_ULONG keyType = 0;
    CK_RV rv = KeyMechanism("C_UnwrapKey", mech, true, iv, keyType);
    if (rv == CKR_OK) {
        rv = KeyOf(unwrapping, keyType, CKA_UNWRAP, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                   CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, kek);
    }
    if (rv != CKR_OK) return rv;
    if (wrapped == nullptr || wrappedLen == 0 || wrappedLen % 8 != 0) return CKR_WRAPPED_KEY_LEN_RANGE;
    std::string clear;
    const std::string input(reinterpret_cast<char*>(wrapped), wrappedLen);
    const bool done = MechanismRun(mech->mechanism, false, kek->secret, iv, input, clear);
    if (!done) return CKR_WRAPPED_KEY_INVALID;
    g_control.keyMechanisms.push_back(mech->mechanism);
    Object key = FromTemplate(tmpl, count);
    const CK_ULONG cls = UlongOf(key, CKA_CLASS), type = UlongOf(key, CKA_KEY_TYPE);
    if (cls == kAbsent || type == kAbsent) return CKR_TEMPLATE_INCOMPLETE;
    if (cls != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = CheckPrivateKeyInfo(clear, type)) != CKR_OK) return rv;
    key.attrs[CKA_LOCAL] = std::string(1, '\0');
    key.secret = clear;
    *out = g_nextObject++;
    g_objects[*out] = key;
    return CKR_OK;
}

// GOST R 34.11-94 (CryptoPro parameters) is the one digest, each in one call.
std::map<CK_SESSION_HANDLE, bool> g_digesting;

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (mech == nullptr || mech->mechanism != CKM_GOSTR3411) return CKR_MECHANISM_INVALID;
    g_digesting[session] = true;
    return CKR_OK;
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_digesting[session]) return CKR_OPERATION_NOT_INITIALIZED;
    if (out == nullptr) {
        *outLen = HashGOST3411::Size;
        return CKR_OK;
    }
    g_digesting[session] = false;
    ++g_control.digestCalls;
    if (const CK_RV rv = Injected("C_Digest")) return rv;
    const HashGOST3411 hash(in, static_cast<unsigned>(inLen));
    return Output(std::string(reinterpret_cast<const char*>(hash.bytes()), HashGOST3411::Size), out, outLen);
}

CK_RV SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR seed, CK_ULONG len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CK_RV rv = Injected("C_SeedRandom")) return rv;
    g_control.seeded.emplace_back(reinterpret_cast<const char*>(seed), len);
    return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG len) {
    memset(out, 0xA5, len);
    return CKR_OK;
}

template <class T>
void Stub(T& slot) {
    slot = reinterpret_cast<T>(&NotSupported);
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST f;
    memset(&f, 0, sizeof f);
    f.version.major = 2;
    f.version.minor = 20;
    Stub(f.C_GetFunctionList);
    Stub(f.C_GetMechanismInfo);
    Stub(f.C_GetOperationState);
    Stub(f.C_SetOperationState);
    Stub(f.C_CopyObject);
    Stub(f.C_GetObjectSize);
    Stub(f.C_SetAttributeValue);
    Stub(f.C_EncryptUpdate);
    Stub(f.C_EncryptFinal);
    Stub(f.C_DecryptUpdate);
    Stub(f.C_DecryptFinal);
    Stub(f.C_DigestUpdate);
    Stub(f.C_DigestKey);
    Stub(f.C_DigestFinal);
    Stub(f.C_SignInit);
    Stub(f.C_Sign);
    Stub(f.C_SignUpdate);
    Stub(f.C_SignFinal);
    Stub(f.C_SignRecoverInit);
    Stub(f.C_SignRecover);
    Stub(f.C_VerifyInit);
    Stub(f.C_Verify);
    Stub(f.C_VerifyUpdate);
    Stub(f.C_VerifyFinal);
    Stub(f.C_VerifyRecoverInit);
    Stub(f.C_VerifyRecover);
    Stub(f.C_DigestEncryptUpdate);
    Stub(f.C_DecryptDigestUpdate);
    Stub(f.C_SignEncryptUpdate);
    Stub(f.C_DecryptVerifyUpdate);
    Stub(f.C_DeriveKey);
    Stub(f.C_GetFunctionStatus);
    Stub(f.C_CancelFunction);
    Stub(f.C_GetSessionInfo);
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetInfo = GetInfo;
    f.C_GetSlotList = GetSlotList;
    f.C_GetSlotInfo = GetSlotInfo;
    f.C_GetTokenInfo = GetTokenInfo;
    f.C_GetMechanismList = GetMechanismList;
    f.C_GetMechanismInfo = GetMechanismInfo;
    f.C_InitToken = InitToken;
    f.C_InitPIN = InitPIN;
    f.C_SetPIN = SetPIN;
    f.C_OpenSession = OpenSession;
    f.C_CloseSession = CloseSession;
    f.C_CloseAllSessions = CloseAllSessions;
    f.C_Login = Login;
    f.C_Logout = Logout;
    f.C_CreateObject = CreateObject;
    f.C_DestroyObject = DestroyObject;
    f.C_GetAttributeValue = GetAttributeValue;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_FindObjects = FindObjects;
    f.C_FindObjectsFinal = FindObjectsFinal;
    f.C_WaitForSlotEvent = WaitForSlotEvent;
    f.C_GenerateRandom = GenerateRandom;
    f.C_SeedRandom = SeedRandom;
    f.C_DigestInit = DigestInit;
    f.C_Digest = Digest;
    f.C_GenerateKeyPair = GenerateKeyPair;
    f.C_GenerateKey = GenerateKey;
    f.C_EncryptInit = EncryptInit;
    f.C_Encrypt = Encrypt;
    f.C_DecryptInit = DecryptInit;
    f.C_Decrypt = Decrypt;
    f.C_WrapKey = WrapKey;
    f.C_UnwrapKey = UnwrapKey;
    return f;
}

CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

extern "C" __attribute__((visibility("default"))) FakeControl* fake_pkcs11_control() { return &g_control; }

// Puts the module back as it was loaded: the description, behaviour and
// observations of FakeControl's defaults, no objects, sessions or logins.
extern "C" __attribute__((visibility("default"))) void fake_pkcs11_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control = FakeControl();
    g_userLoggedIn = g_soLoggedIn = false;
    g_nextSession = 0x1A;
    g_objects.clear();
    g_nextObject = 1;
    g_found.clear();
    g_operations.clear();
    g_eventCond.notify_all();
}

// Makes a slot event the module will report next.
extern "C" __attribute__((visibility("default"))) void fake_pkcs11_post_event(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control.pendingEvents.push_back(slot);
    g_eventCond.notify_all();
}

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &g_list;
    return CKR_OK;
}

#ifdef FAKE_VENDOR_EXTENSIONS
// The vendor entries the token manager looks up by name.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetTokenExtFlags(unsigned long, unsigned long* flags) {
    *flags = g_control.extFlags;
    return CKR_OK;
}
extern "C" __attribute__((visibility("default"))) CK_RV C_ReloadSlotsRequest(unsigned long flags) {
    g_control.reloadRequests.push_back(flags);
    return CKR_OK;
}
extern "C" __attribute__((visibility("default"))) CK_RV C_RegisterLogCallback(void (*callback)(int, int, const char*,
                                                                                               const char*)) {
    g_control.logCallback = callback;
    return CKR_OK;
}
extern "C" __attribute__((visibility("default"))) CK_RV C_SetRandomSeed(unsigned long, unsigned char* data,
                                                                        unsigned long length) {
    g_control.seed.assign(reinterpret_cast<char*>(data), length);
    return CKR_OK;
}
extern "C" __attribute__((visibility("default"))) CK_RV C_GetRandomSeed(unsigned long, unsigned char* buffer,
                                                                        unsigned long* length) {
    if (buffer != nullptr) memcpy(buffer, "SEED", *length < 4 ? *length : 4);
    *length = 4;
    return CKR_OK;
}
#endif

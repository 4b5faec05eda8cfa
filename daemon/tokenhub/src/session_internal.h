// Helpers shared by the token session's units: attribute templates, searches
// and the two-call reads of module-sized outputs.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "mechanism_table.h"
#include "pkcs11session.h"
#include "secret_wipe.h"

namespace PKCS11 {

// A template whose attribute values it owns.
class AttrTemplate {
public:
    AttrTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        std::string bytes(reinterpret_cast<const char*>(&value), sizeof value);
        return Bytes(type, bytes);
    }
    AttrTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) { return Bytes(type, std::string(1, value ? 1 : 0)); }
    AttrTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const std::string& value) {
        return Bytes(type, value.data(), value.size());
    }
    AttrTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t len) {
        values_.emplace_back(static_cast<const char*>(data), len);
        std::string& stored = values_.back();
        attrs_.push_back(CK_ATTRIBUTE{type, stored.empty() ? nullptr : &stored[0], stored.size()});
        return *this;
    }
    CK_ATTRIBUTE_PTR data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }
    // Values may be key material (a key-encryption key, a clear private key).
    ~AttrTemplate() {
        for (std::string& value : values_) secret::wipe(value);
    }
    AttrTemplate() = default;
    AttrTemplate(const AttrTemplate&) = delete;
    AttrTemplate& operator=(const AttrTemplate&) = delete;

private:
    std::deque<std::string> values_;  // a deque keeps the values in place as it grows
    std::vector<CK_ATTRIBUTE> attrs_;
};

inline std::string ToBytes(const blob_t& blob) {
    return blob.data != nullptr ? std::string(reinterpret_cast<const char*>(blob.data), blob.length) : std::string();
}

// Holds the token's loginLock shared for one operation.
class SessionOp {
public:
    explicit SessionOp(const TokenSession::PrivateData& d) : lock_(*d.tokenLock) {}

private:
    basekit::ReadWriteLockable::ReadLock lock_;
};

// The log places of one two-call operation.
struct TwoCallSteps {
    const char* init;
    const char* call;
    // An init answering CKR_FUNCTION_NOT_SUPPORTED or CKR_MECHANISM_INVALID is
    // not logged: the caller has another way to try.
    bool quietUnsupported = false;
};

// Runs `init`, then `call` by the two-call rule: a size query with a null
// buffer (CKR_OK, or CKR_BUFFER_TOO_SMALL from some modules), then the call
// that fills `out`, which keeps the length that call reports. A size query
// answering 0 takes `lengthWhenUnknown`. Returns the first failing CK_RV, logged
// under its step's place.
template <class Init, class Call>
[[nodiscard]] CK_RV TwoCall(const TokenSession::PrivateData& d, const TwoCallSteps& steps, std::string& out, Init init,
                            Call call, CK_ULONG lengthWhenUnknown = 0) {
    CK_RV rv = init();
    if (rv != CKR_OK) {
        if (!steps.quietUnsupported || (rv != CKR_FUNCTION_NOT_SUPPORTED && rv != CKR_MECHANISM_INVALID))
            d.LogError(steps.init, rv);
        return rv;
    }
    CK_ULONG length = 0;
    rv = call(nullptr, &length);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
        if (length == 0) length = lengthWhenUnknown;
        out.assign(length, '\0');
        rv = call(out.empty() ? nullptr : reinterpret_cast<CK_BYTE_PTR>(&out[0]), &length);
        if (rv == CKR_OK) out.resize(length);
    }
    if (rv != CKR_OK) d.LogError(steps.call, rv);
    return rv;
}

// One search for at most one handle; failures are logged. CK_INVALID_HANDLE when none.
CK_OBJECT_HANDLE FindOneObject(const TokenSession::PrivateData& d, AttrTemplate& tmpl);
// Every matching handle; `rv` receives the first failure of the search, if any.
std::vector<CK_OBJECT_HANDLE> FindAllObjects(const TokenSession::PrivateData& d, AttrTemplate& tmpl, CK_RV& rv);
// Reads one attribute with the two-call rule; false (and the first failing CK_RV) when a call fails.
[[nodiscard]] bool ReadAttribute(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                 std::string& out, CK_RV* failure = nullptr);

// The key algorithm of a key object (GOST R 34.10-2012 256 told from 2001 by its
// digest parameters); 0 when its type cannot be read or is unknown.
pki_alg_t pkcs11_get_key_alg_from_object_(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object);

extern const uint8_t g_id_GostR3410_2001_CryptoPro_A_ParamSet[9];
extern const uint8_t g_id_GostR3410_2012_512_ParamSetA[11];
extern const uint8_t g_id_GostR3411_94_CryptoProParamSet[9];
extern const uint8_t g_id_GostR3411_2012_256_ParamSet[10];
extern const uint8_t g_id_GostR3411_2012_512_ParamSet[10];

const CK_ATTRIBUTE_TYPE kAttrPrivateKeyNotAfter = 0x80000003;

}  // namespace PKCS11

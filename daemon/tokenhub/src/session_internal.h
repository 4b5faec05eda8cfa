// Helpers shared by the token session's units: attribute templates, searches
// and the two-call reads of module-sized outputs.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "pkcs11session.h"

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
        values_.push_back(value);
        std::string& stored = values_.back();
        attrs_.push_back(CK_ATTRIBUTE{type, stored.empty() ? nullptr : &stored[0], stored.size()});
        return *this;
    }
    AttrTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t len) {
        return Bytes(type, std::string(static_cast<const char*>(data), len));
    }
    CK_ATTRIBUTE_PTR data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }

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

// One search for at most one handle; failures are logged. CK_INVALID_HANDLE when none.
CK_OBJECT_HANDLE FindOneObject(const TokenSession::PrivateData& d, AttrTemplate& tmpl);
// Every matching handle; `rv` receives the first failure of the search, if any.
std::vector<CK_OBJECT_HANDLE> FindAllObjects(const TokenSession::PrivateData& d, AttrTemplate& tmpl, CK_RV& rv);
// Reads one attribute with the two-call rule; false (and the first failing CK_RV) when a call fails.
bool ReadAttribute(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::string& out, CK_RV* failure = nullptr);

pki_alg_t pkcs11_get_key_alg_from_object_(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object);
CK_MECHANISM_TYPE pki_alg_to_mechanism_sign_(pki_alg_t alg);

extern const uint8_t g_id_GostR3410_2001_CryptoPro_A_ParamSet[9];
extern const uint8_t g_id_GostR3410_2012_512_ParamSetA[11];
extern const uint8_t g_id_GostR3411_94_CryptoProParamSet[9];
extern const uint8_t g_id_GostR3411_2012_256_ParamSet[10];
extern const uint8_t g_id_GostR3411_2012_512_ParamSet[10];

const CK_KEY_TYPE kKeyTypeGost2012_512 = 0xD4321003;
const CK_MECHANISM_TYPE kMechGost2012_512_KeyGen = 0xD4321005;
const CK_MECHANISM_TYPE kMechGost2012_512_Sign = 0xD4321006;
const CK_MECHANISM_TYPE kMechGost3411_2012_256 = 0xD4321012;
const CK_MECHANISM_TYPE kMechGost3411_2012_512 = 0xD4321013;
const CK_ATTRIBUTE_TYPE kAttrPrivateKeyNotAfter = 0x80000003;

}  // namespace PKCS11

// The cryptographic entry points: digests, signatures over a hash value the
// caller computed, key pairs made in new containers, unwrapped private keys,
// objects created and destroyed, random numbers and the CSP's seed.
#include <string.h>

#include <algorithm>

#include "pkcs8_helper.h"
#include "zive_pkcs11.h"
#include "zive_stuff.h"

namespace {

// One row ties together the different names of a single hash algorithm: the parameter bytes a
// template carries, the PKCS#11 mechanism, the CSP's algorithm id, and the provider and public key
// types used with it. Code that starts from one of these names finds the row and reads the others
// from it.
struct GostRow {
    const char* hashOid;
    // Sized for the longest encoding in the table; derLen says how many bytes count. The first row
    // fills 9 bytes, so its tenth is zero and must not be compared.
    uint8_t der[10];
    size_t derLen;
    CK_MECHANISM_TYPE mechanism;
    ALG_ID hashAlg;
    // In bytes. C_Digest gives it as the answer to a size query, and C_Verify demands exactly this
    // much data.
    DWORD hashLen;
    // The provider type under which C_GenerateKeyPair makes the container when a template names
    // this row's parameter set.
    DWORD provType;
    // Written as the first algorithm word of the public key blob that C_CreateObject builds.
    ALG_ID publicKeyAlg;
};

// The rows differ in mechanism and in DER, so a lookup has at most one match and their order does
// not matter. C_Sign picks its algorithm and length with its own conditions instead of this table,
// so a new row needs a matching change there.
const GostRow kGost[] = {
    {"1.2.643.2.2.30.1",
     {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01},
     9,
     CKM_GOSTR3411,
     0x801e,
     32,
     75,
     0x2e23},
    {"1.2.643.7.1.1.2.2",
     {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02},
     10,
     CKM_GOSTR3411_12_256,
     0x8021,
     32,
     80,
     0x2e49},
    {"1.2.643.7.1.1.2.3",
     {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03},
     10,
     CKM_GOSTR3411_12_512,
     0x8022,
     64,
     81,
     0x2e3d},
};

// The pointer leads into a constant table, so it stays valid after the module lock is gone. Null
// means the mechanism is not one of the hashes in the table, and callers turn that into their own
// error code.
const GostRow* rowOfMechanism(CK_MECHANISM_TYPE m) {
    for (const GostRow& r : kGost) {
        if (r.mechanism == m) return &r;
    }
    return nullptr;
}

// The row of a CKA_GOSTR3411_PARAMS value (its whole DER), or null.
const GostRow* gost3411_oid2mechanism(const void* value, CK_ULONG length) {
    // The length is compared before memcmp, so a short value from the caller is not read past its
    // end. A 10-byte value, for instance, skips the first row (derLen 9) on length alone and is
    // compared with the other two.
    for (const GostRow& r : kGost) {
        if (value != nullptr && length == r.derLen && memcmp(value, r.der, r.derLen) == 0) return &r;
    }
    return nullptr;
}

// Given to the CSP as text, as KP_OID for the secret keys of C_CreateObject and as KP_CIPHEROID
// for the key that wraps a seed.
const char* const kCipherParamSet = "1.2.643.2.2.31.1";
// The encoded form that C_SeedRandom copies into the seed blob at offset 60; its 11 bytes end at
// offset 70.
const uint8_t kCipherParamSetDer[11] = {0x30, 0x09, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
// The start vector of the seed blobs this module builds: a fixed value,
// carried in the blob itself.
const uint8_t kSeedStartVector[8] = {0x4b, 0x53, 0x4c, 0x54, 0x53, 0x45, 0x45, 0x44};

// Hash objects and keys made in one call, released on every way out.
struct HashGuard {
    // Zero means that nothing is held. CryptCreateHash fills the handle in through its address, so
    // a guard whose creation failed has nothing to destroy. Pass the guard by reference: a copy
    // would destroy the same handle a second time.
    HCRYPTHASH h = 0;
    ~HashGuard() {
        if (h != 0) CAPI.CryptDestroyHash(h);
    }
};
// The counterpart of HashGuard for key handles, with a way to give the handle up once an object
// takes it over.
struct KeyGuard {
    HCRYPTKEY h = 0;
    ~KeyGuard() {
        if (h != 0) CAPI.CryptDestroyKey(h);
    }
    // Hands the handle to a new owner and clears h, so the destructor leaves it alone. Without the
    // clearing, the Key built from the result would be left with a destroyed handle.
    HCRYPTKEY release() {
        const HCRYPTKEY k = h;
        h = 0;
        return k;
    }
};

// The hash mechanism of a key's hash parameter set, for the signature and
// verification that the key is set up for; fn names the caller in the log.
CK_RV keyHashMechanism(const char* fn, const Key& key, CK_MECHANISM_TYPE* mech) {
    // The length offered to the CSP is one less than the buffer, 259 of 260 bytes. The buffer
    // starts zeroed, so the text stays terminated even if the CSP fills all it was offered.
    char hashOid[260] = {0};
    DWORD len = sizeof hashOid - 1;
    if (!CAPI.CryptGetKeyParam(key.handle(), KP_HASHOID, reinterpret_cast<BYTE*>(hashOid), &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "%s(): failed to get hash OID (error 0x%x)", fn, LGetLastError());
        return CKR_MECHANISM_INVALID;
    }
    *mech = hashOID2mechanism(hashOid);
    // The two failures have different answers: a parameter that cannot be read gives
    // CKR_MECHANISM_INVALID, one that was read but maps to no mechanism gives
    // CKR_MECHANISM_PARAM_INVALID. In the second case *mech has already been overwritten with 0.
    if (*mech == 0) {
        pkcs11_log(2, LOG_WARNING, "%s(): unsupported hash", fn);
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// A hash object of the algorithm that holds the given hash value.
CK_RV hashOfValue(const char* fn, const Provider& p, ALG_ID alg, const BYTE* value, HashGuard& hash) {
    // The handle goes straight into the caller's guard, so it is released there even when the next
    // step fails.
    if (!CAPI.CryptCreateHash(p.handle(), alg, 0, 0, &hash.h)) {
        pkcs11_log(1, LOG_ERROR, "%s(): failed to create ZIVE hash (CPCreateHash returns 0x%x)", fn, LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    // The value is installed as the finished hash; nothing is hashed here. No length is passed,
    // and the CSP reads as many bytes as the algorithm's hash has, so callers must compare the
    // data length with the hash length first, as C_Sign and C_Verify do.
    if (!CAPI.CryptSetHashParam(hash.h, HP_HASHVAL, value, 0)) {
        pkcs11_log(1, LOG_ERROR, "%s(): failed to set ZIVE hash parameter (CPSetHashParam returns 0x%x)", fn,
                   LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// A missing or empty value counts as false, not as an error. Just the first byte is read and it
// must be exactly 1, so a value of 0xFF is false too.
bool boolAttr(const CK_ATTRIBUTE& a) {
    return a.pValue != nullptr && a.ulValueLen > 0 && *static_cast<const CK_BYTE*>(a.pValue) == 1;
}

// Takes a value of exactly the size of CK_ULONG. Where that is 8 bytes, a 4-byte value is refused,
// and out keeps what it held before.
bool ulongAttr(const CK_ATTRIBUTE& a, CK_ULONG& out) {
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
    // Copied bytewise because the caller's pointer need not be aligned for a CK_ULONG.
    memcpy(&out, a.pValue, sizeof out);
    return true;
}

// The public and private objects of a container just given its key.
void addKeyObjects(size_t slot, int index, const Provider& p, HCRYPTKEY key, const CK_ATTRIBUTE* pubId,
                   const CK_ATTRIBUTE* privId, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    // Both objects carry the same container index, which is why destroying either one through
    // C_DestroyObject removes the container and the pair with it.
    st_object* po = add_st_object(st_object::PUBKEY, slot, index);
    // Without a CKA_ID in the template, set_id_attr gets a null pointer and length 0.
    set_id_attr(po, p, pubId != nullptr ? static_cast<const uint8_t*>(pubId->pValue) : nullptr,
                pubId != nullptr ? pubId->ulValueLen : 0);
    st_object* ko = add_st_object(st_object::PRIVKEY, slot, index);
    set_id_attr(ko, p, privId != nullptr ? static_cast<const uint8_t*>(privId->pValue) : nullptr,
                privId != nullptr ? privId->ulValueLen : 0);
    // The raw handle goes into a Key here; neither caller destroys it after this call.
    add_pubkey_to_prov_extension(p, Key(p, key));
    // Each handle is written just when it is wanted: C_UnwrapKey passes null for the public one.
    if (pub != nullptr) *pub = po->handle;
    if (priv != nullptr) *priv = ko->handle;
}

}  // namespace

namespace ks {

// ---- Digest ----

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // Comes before the argument check, so a null mechanism on an uninitialised module is answered
    // with CKR_CRYPTOKI_NOT_INITIALIZED. The check that counts is the one inside call.session,
    // made under the lock.
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_DigestInit()", hSession, &slot, &s)) return rv;
    if (rowOfMechanism(pMechanism->mechanism) == nullptr) {
        pkcs11_log(2, LOG_WARNING, "C_DigestInit(): unsupported mechanism %lu", pMechanism->mechanism);
        return CKR_MECHANISM_INVALID;
    }
    // The session remembers the mechanism and nothing else. The CSP's hash object is made, used
    // and destroyed within C_Digest, so an init that is never followed up leaves nothing to
    // release.
    s->hashMech = pMechanism->mechanism;
    return CKR_OK;
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
    // Held to the end of the call, because the session's mechanism and the module's provider are
    // both used below.
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_Digest()", hSession, &slot, &s)) return rv;
    // The upper bound is there because CryptHashData takes a 32-bit length, and a larger CK_ULONG
    // would be cut off silently. This check precedes the size query, so even a query needs
    // non-empty data.
    if (pData == nullptr || ulDataLen == 0 || ulDataLen > 0xFFFFFFFFUL) {
        pkcs11_log(3, LOG_WARNING, "C_Digest(): empty data to digest");
        return CKR_ARGUMENTS_BAD;
    }
    const GostRow* row = rowOfMechanism(s->hashMech);
    if (row == nullptr) {
        pkcs11_log(2, LOG_WARNING, "C_Digest(): unsupported mechanism %lu", s->hashMech);
        return CKR_ARGUMENTS_BAD;
    }
    // A null pDigest with a length pointer is a size query: after C_DigestInit with
    // CKM_GOSTR3411_12_512 it stores 64 and returns CKR_OK without hashing. With no length pointer
    // there is nowhere to answer, so the call fails.
    if (pDigest == nullptr || pulDigestLen == nullptr) {
        if (pulDigestLen != nullptr) {
            *pulDigestLen = row->hashLen;
            return CKR_OK;
        }
        pkcs11_log(3, LOG_WARNING, "C_Digest(): empty output buffer");
        return CKR_ARGUMENTS_BAD;
    }
    // The needed size is reported with the error so that the caller can retry. For a 64-byte hash
    // and a 40-byte buffer, *pulDigestLen becomes 64 and the output is not touched; the session's
    // mechanism stays set for the second try.
    if (*pulDigestLen < row->hashLen) {
        *pulDigestLen = row->hashLen;
        pkcs11_log(2, LOG_WARNING, "C_Digest(): unsufficient buffer space to hold digest");
        return CKR_BUFFER_TOO_SMALL;
    }
    HashGuard hash;
    // A digest needs no key, so it runs on the module's own provider and not on one for the token.
    if (!CAPI.CryptCreateHash(pkcs11.moduleProvider.handle(), row->hashAlg, 0, 0, &hash.h)) {
        pkcs11_log(1, LOG_ERROR, "C_Digest(): failed to create hash (CPCreateHash returns 0x%x)", LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    if (!CAPI.CryptHashData(hash.h, pData, DWORD(ulDataLen), 0)) {
        pkcs11_log(1, LOG_ERROR, "C_Digest(): failed to hash data (CPHashData returns 0x%x)", LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    // Clamped before the cast: where CK_ULONG has 64 bits, a capacity of 0x100000000 would
    // otherwise become 0 and the CSP would see no room at all.
    DWORD len = DWORD(std::min<CK_ULONG>(*pulDigestLen, 0xFFFFFFFFUL));
    if (!CAPI.CryptGetHashParam(hash.h, HP_HASHVAL, pDigest, &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "C_Digest(): failed to get hash (CPGetHashParam returns 0x%x)", LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    *pulDigestLen = len;
    return CKR_OK;
}

// ---- Signature ----

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    pkcs11_log(3, LOG_INFO, "C_SignInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_SignInit()", hSession, &slot, &s)) return rv;
    st_object* o = nullptr;
    if (CK_RV rv = object_handle_to_object(slot, hKey, &o)) {
        pkcs11_log(3, LOG_WARNING, "C_SignInit(): invalid key 0x%08lx", hKey);
        return rv;
    }
    // A certificate handle is accepted as well as a private key; public and secret key objects are
    // refused.
    if (o->type != st_object::CERT && o->type != st_object::PRIVKEY) {
        pkcs11_log(3, LOG_WARNING, "C_SignInit(): invalid key type");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // The mechanism has to be one of these two, but it does not choose the hash. That comes from
    // the key's own parameter set, read further down.
    if (pMechanism == nullptr ||
        (pMechanism->mechanism != CKM_GOSTR3410 && pMechanism->mechanism != CKM_GOSTR3410_512)) {
        pkcs11_log(2, LOG_WARNING, "C_SignInit(): unsupported mechanism %lu",
                   pMechanism != nullptr ? pMechanism->mechanism : 0UL);
        return CKR_MECHANISM_INVALID;
    }
    // The provider and key serve to read the key's parameters and go at the end of this call.
    // C_Sign acquires its own pair from the stored handle.
    const Provider p = obj_provider(slot, o);
    if (!p.isValid()) {
        pkcs11_log(1, LOG_ERROR, "C_SignInit(): failed to acquire ZIVE key");
        return CKR_GENERAL_ERROR;
    }
    const Key key = AcquireKey(p, o);
    if (!key.isValid()) {
        pkcs11_log(1, LOG_ERROR, "C_SignInit(): failed to acquire ZIVE key (error 0x%x)", LGetLastError());
        return CKR_GENERAL_ERROR;
    }
    char oid[260] = {0};
    CK_MECHANISM_TYPE hashMech = 0;
    {
        // Covers the run of parameter reads on this key; the inner block ends it before the
        // session is updated.
        basekit::ObjectLevelLockable::Lock keyGuard(key.mutex());
        DWORD len = sizeof oid - 1;
        if (!CAPI.CryptGetKeyParam(key.handle(), KP_CIPHEROID, reinterpret_cast<BYTE*>(oid), &len, 0)) {
            // The CSP uses len both as input and output, so the failed first call may have changed
            // it. It is set again before the fallback to KP_SIGNATUREOID.
            len = sizeof oid - 1;
            if (!CAPI.CryptGetKeyParam(key.handle(), KP_SIGNATUREOID, reinterpret_cast<BYTE*>(oid), &len, 0)) {
                pkcs11_log(1, LOG_ERROR, "C_SignInit(): failed to get signature OID (error 0x%x)", LGetLastError());
                return CKR_MECHANISM_INVALID;
            }
        }
        // Parameter sets of GOST R 34.10-94 and the TC26 sets are not signed with here.
        for (const char* prefix : {"1.2.643.2.2.32.", "1.2.643.2.2.33.", "1.2.643.7.1.2.1."}) {
            // The closing dot in each prefix keeps longer numbers apart: "1.2.643.2.2.32.1" is
            // refused while "1.2.643.2.2.320.1" would not match. The length test means that
            // something must follow the prefix.
            if (strncmp(oid, prefix, strlen(prefix)) == 0 && strlen(oid) > strlen(prefix)) {
                pkcs11_log(2, LOG_WARNING, "C_SignInit(): unsupported ZIVE oid");
                return CKR_MECHANISM_PARAM_INVALID;
            }
        }
        if (CK_RV rv = keyHashMechanism("C_SignInit", key, &hashMech)) return rv;
    }
    // Written after the last check, so a refused C_SignInit leaves the session's earlier key and
    // mechanism as they were.
    s->hashMech = hashMech;
    s->signKey = hKey;
    return CKR_OK;
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
    pkcs11_log(3, LOG_INFO, "C_Sign(session = 0x%08lx)", hSession);
    // These three outlive the locked block below. The block resolves the session's handles into
    // them, then lets the module lock go, so that a slow signature does not hold up callers
    // wanting it exclusively. Past the block, the session, object and token pointers must not be
    // used: the slot table may have changed.
    Provider p;
    Key key;
    CK_MECHANISM_TYPE mech;
    {
        ModuleEntry call(ModuleEntry::SHARED);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_Sign()", hSession, &slot, &s)) return rv;
        const token_info& t = pkcs11.slots[slot]->token;
        // Login is required here and not in C_SignInit, so a session may choose its key first and
        // log in afterwards.
        if (!t.loggedIn) {
            pkcs11_log(1, LOG_WARNING, "C_Sign(): not logged on token %s in slot %lu", t.tokenName.c_str(), slot);
            return CKR_USER_NOT_LOGGED_IN;
        }
        st_object* o = nullptr;
        // The session keeps a handle, not a pointer, so the object is looked up afresh in case it
        // was destroyed after C_SignInit.
        if (CK_RV rv = object_handle_to_object(slot, s->signKey, &o)) {
            pkcs11_log(3, LOG_WARNING, "C_Sign(): invalid sign handle 0x%08lx", s->signKey);
            return rv;
        }
        p = obj_provider(slot, o);
        if (!p.isValid()) {
            pkcs11_log(1, LOG_ERROR, "C_Sign(): failed to acquire ZIVE provider");
            return CKR_GENERAL_ERROR;
        }
        // The provider is logged in with the token's stored PIN before the key is taken from it.
        if (!login(p, t.pin)) {
            pkcs11_log(1, LOG_ERROR, "C_Sign(): failed to login on token %s", t.tokenName.c_str());
            return CKR_GENERAL_ERROR;
        }
        key = AcquireKey(p, o);
        if (!key.isValid()) {
            pkcs11_log(1, LOG_ERROR, "C_Sign(): failed to acquire ZIVE key");
            return CKR_GENERAL_ERROR;
        }
        mech = s->hashMech;
    }
    // Has to agree with the length on the next line: the 512-bit mechanism gives 0x8022 with 64
    // bytes, the 256-bit one 0x8021 with 32, and any other value falls through to 0x801e with 32.
    const ALG_ID alg = mech == CKM_GOSTR3411_12_256 ? 0x8021 : mech == CKM_GOSTR3411_12_512 ? 0x8022 : 0x801e;
    const CK_ULONG length = mech == CKM_GOSTR3411_12_512 ? 64 : 32;
    // This check bounds the read of pData, because hashOfValue passes the pointer to the CSP
    // without a length.
    if (ulDataLen != length) {
        pkcs11_log(3, LOG_WARNING, "C_Sign(): invalid argument ulDataLen (%lu)", ulDataLen);
        return CKR_ARGUMENTS_BAD;
    }
    if (pulSignatureLen == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_Sign(): argument pulSignatureLen is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    if (pData == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_Sign(): argument pData is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    // Declared after the provider, so it is destroyed before the provider goes.
    HashGuard hash;
    if (CK_RV rv = hashOfValue("C_Sign", p, alg, pData, hash)) return rv;
    // Held from the parameter read until the signature is made, so other users of this key that
    // take the same mutex cannot come in between.
    basekit::ObjectLevelLockable::Lock keyGuard(key.mutex());
    ALG_ID keyAlg = 0;
    DWORD len = sizeof keyAlg;
    if (!CAPI.CryptGetKeyParam(key.handle(), KP_ALGID, reinterpret_cast<BYTE*>(&keyAlg), &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "C_Sign(): failed to get ZIVE key parameter (CPGetKeyParam returns 0x%x)",
                   LGetLastError());
        // Not an immediate return: with 0 the class below matches neither branch, and the call
        // ends with CKR_FUNCTION_FAILED.
        keyAlg = 0;
    }
    // CryptSignHashA takes a key spec and not a key handle, so the spec is worked out from the
    // class bits of the key's algorithm. An algorithm such as 0x2e23 has class 0x2000,
    // ALG_CLASS_SIGNATURE, and gives AT_SIGNATURE.
    const DWORD klass = keyAlg & ALG_CLASS_MASK;
    DWORD spec;
    if (klass == ALG_CLASS_SIGNATURE) {
        spec = AT_SIGNATURE;
    } else if (klass == ALG_CLASS_KEY_EXCHANGE) {
        spec = AT_KEYEXCHANGE;
    } else {
        pkcs11_log(2, LOG_WARNING, "C_Sign(): unknown ZIVE keyspec %d", int(klass));
        return CKR_FUNCTION_FAILED;
    }
    // Goes in as the buffer's capacity and comes back as the signature's length. With a null
    // pSignature the CSP reports the length without writing a signature, which is how a size query
    // is answered.
    DWORD sigLen = DWORD(std::min<CK_ULONG>(*pulSignatureLen, 0xFFFFFFFFUL));
    if (!CAPI.CryptSignHashA(hash.h, spec, nullptr, 0, pSignature, &sigLen)) {
        pkcs11_log(1, LOG_ERROR, "C_Sign(): failed to sign ZIVE hash (CPSignHash returns 0x%x)", LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    *pulSignatureLen = sigLen;
    // The CSP's byte order is the reverse of what callers of this module get, so 01 02 03 04 goes
    // out as 04 03 02 01. C_Verify turns it back; the two must change together. A size query has
    // no bytes to turn.
    if (pSignature != nullptr) std::reverse(pSignature, pSignature + sigLen);
    return CKR_OK;
}

// ---- Verification ----

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    pkcs11_log(3, LOG_INFO, "C_VerifyInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Unlike C_SignInit, the mechanism is judged before the session and key, so when several
    // arguments are bad this is the error reported.
    if (pMechanism == nullptr ||
        (pMechanism->mechanism != CKM_GOSTR3410 && pMechanism->mechanism != CKM_GOSTR3410_512)) {
        pkcs11_log(2, LOG_WARNING, "C_VerifyInit(): unsupported mechanism %lu",
                   pMechanism != nullptr ? pMechanism->mechanism : 0UL);
        return CKR_MECHANISM_INVALID;
    }
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_VerifyInit()", hSession, &slot, &s)) return rv;
    st_object* o = nullptr;
    if (CK_RV rv = object_handle_to_object(slot, hKey, &o)) {
        pkcs11_log(3, LOG_WARNING, "C_VerifyInit(): invalid key 0x%08lx", hKey);
        return rv;
    }
    // Certificates are not accepted here, although C_SignInit takes them.
    if (o->type != st_object::PUBKEY) {
        pkcs11_log(1, LOG_WARNING, "C_VerifyInit(): key is not public");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    const Provider p = obj_provider(slot, o);
    const Key key = AcquireKey(p, o);
    if (!key.isValid()) {
        pkcs11_log(1, LOG_ERROR, "C_VerifyInit(): failed to acquire ZIVE key");
        return CKR_GENERAL_ERROR;
    }
    if (CK_RV rv = keyHashMechanism("C_VerifyInit", key, &s->hashMech)) return rv;
    // A value other than 0 is what tells C_Verify that a key has been chosen.
    s->verifyKey = hKey;
    return CKR_OK;
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
    pkcs11_log(3, LOG_INFO, "C_Verify(session = 0x%08lx)", hSession);
    // The same two stages as in C_Sign: resolve the handles under the shared lock, then work on
    // these copies without it. No login is asked for, since just the public key is needed.
    Provider p;
    Key key;
    CK_MECHANISM_TYPE mech;
    {
        ModuleEntry call(ModuleEntry::SHARED);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_Verify()", hSession, &slot, &s)) return rv;
        // Zero stands for no key chosen, which is reported as a bad state before any lookup is
        // tried.
        if (s->verifyKey == 0) {
            pkcs11_log(3, LOG_WARNING, "C_Verify(): invalid state");
            return CKR_ARGUMENTS_BAD;
        }
        st_object* o = nullptr;
        if (CK_RV rv = object_handle_to_object(slot, s->verifyKey, &o)) {
            pkcs11_log(3, LOG_WARNING, "C_Verify(): invalid verify handle");
            return rv;
        }
        p = obj_provider(slot, o);
        if (!p.isValid()) {
            pkcs11_log(1, LOG_ERROR, "C_Verify(): failed to acquire ZIVE provider");
            return CKR_GENERAL_ERROR;
        }
        key = AcquireKey(p, o);
        if (!key.isValid()) {
            pkcs11_log(1, LOG_ERROR, "C_Verify(): failed to acquire ZIVE key");
            return CKR_GENERAL_ERROR;
        }
        mech = s->hashMech;
    }
    const GostRow* row = rowOfMechanism(mech);
    if (row == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_Verify(): unsupported mechanism %lu", mech);
        return CKR_ARGUMENTS_BAD;
    }
    // Also guards the read of pData, whose length is not passed on to the CSP.
    if (ulDataLen != row->hashLen) {
        pkcs11_log(3, LOG_WARNING, "C_Verify(): invalid argument ulDataLen (%lu)", ulDataLen);
        return CKR_ARGUMENTS_BAD;
    }
    // The size limit comes from the CSP's 32-bit signature length.
    if (pSignature == nullptr || ulSignatureLen > 0xFFFFFFFFUL) {
        pkcs11_log(3, LOG_WARNING, "C_Verify(): argument pulSignature is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    if (pData == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_Verify(): argument pData is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    HashGuard hash;
    if (CK_RV rv = hashOfValue("C_Verify", p, row->hashAlg, pData, hash)) return rv;
    // Reversed in a copy, because the signature belongs to the caller and is an input. This undoes
    // the reversal done at the end of C_Sign.
    std::vector<BYTE> reversed(pSignature, pSignature + ulSignatureLen);
    std::reverse(reversed.begin(), reversed.end());
    basekit::ObjectLevelLockable::Lock keyGuard(key.mutex());
    // Every failure of this call gives CKR_SIGNATURE_INVALID, whatever the CSP's reason; the log
    // holds the actual error code.
    if (!CAPI.CryptVerifySignatureA(hash.h, reversed.data(), DWORD(reversed.size()), key.handle(), nullptr, 0)) {
        pkcs11_log(1, LOG_ERROR, "C_Verify(): failed to verify ZIVE signature (CPVerifySignature returns 0x%x)",
                   LGetLastError());
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

// ---- Key pairs and unwrapped keys ----

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Either mechanism gets through; the provider type is decided by the hash parameter set in the
    // templates.
    if (pMechanism == nullptr || (pMechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN &&
                                  pMechanism->mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN)) {
        pkcs11_log(3, LOG_WARNING, "C_GenerateKeyPair(): unsupported mechanism %lu",
                   pMechanism != nullptr ? pMechanism->mechanism : 0UL);
        return CKR_MECHANISM_INVALID;
    }
    // The loops below index the templates by count, so a null template is allowed just with a
    // count of 0.
    if ((pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
        (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0))
        return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE *pubId = nullptr, *privId = nullptr, *params3411 = nullptr;
    // The public template up to and including its first CKA_ID.
    for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i) {
        // Because the walk stops at CKA_ID, a CKA_GOSTR3411_PARAMS placed after it is not seen,
        // and the private template's value is used in its place.
        const CK_ATTRIBUTE& a = pPublicKeyTemplate[i];
        if (a.type == CKA_GOSTR3411_PARAMS) params3411 = &a;
        if (a.type == CKA_ID) {
            pubId = &a;
            break;
        }
    }
    bool exportable = false;
    const CK_ATTRIBUTE* privParams = nullptr;
    // The private template is read to the end. For a repeated CKA_ID or CKA_EXTRACTABLE the last
    // one counts, for CKA_GOSTR3411_PARAMS the first.
    for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i) {
        const CK_ATTRIBUTE& a = pPrivateKeyTemplate[i];
        if (a.type == CKA_ID) privId = &a;
        if (a.type == CKA_EXTRACTABLE) exportable = boolAttr(a);
        if (a.type == CKA_GOSTR3411_PARAMS && privParams == nullptr) privParams = &a;
    }
    // The public template's parameters win; the private ones serve when it gave none.
    if (params3411 == nullptr) params3411 = privParams;
    const GostRow* row =
        params3411 != nullptr ? gost3411_oid2mechanism(params3411->pValue, params3411->ulValueLen) : nullptr;
    // Covers both cases: no parameters in either template, and parameters that match no row.
    if (row == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_GenerateKeyPair(): invalid CKA_GOSTR3411_PARAMS");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // Checked before a container exists, so this refusal has nothing to undo.
    if (!LoaderProvider::Instance().isLoaded(row->provType)) {
        pkcs11_log(10, LOG_ERROR, "C_GenerateKeyPair(): there is no appropriate provider of type %lu",
                   CK_ULONG(row->provType));
        return CKR_FUNCTION_FAILED;
    }
    // Exclusive, since a container and two objects are about to be added to the slot. It is taken
    // after the templates are parsed, which keeps bad arguments from blocking other calls.
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_GenerateKeyPair()", hSession, &slot, &s)) return rv;
    // From here on a container exists, and every failure below has to remove it again; otherwise
    // an empty one would stay on the token.
    const int index = create_empty_container(slot, row->provType);
    if (index < 0) {
        pkcs11_log(3, LOG_ERROR, "C_GenerateKeyPair(): failed to create container");
        return CKR_FUNCTION_FAILED;
    }
    const Provider p = AcquireProvider(slot, size_t(index), 0);
    if (!p.isValid()) {
        remove_container(slot, size_t(index), true);
        pkcs11_log(3, LOG_ERROR, "C_GenerateKeyPair(): failed to acquire ZIVE provider");
        return CKR_GENERAL_ERROR;
    }
    HCRYPTKEY key = 0;
    // The key is not exportable unless the private template asks for it with CKA_EXTRACTABLE set
    // to 1.
    if (!CAPI.CryptGenKey(p.handle(), AT_KEYEXCHANGE, exportable ? CRYPT_EXPORTABLE : 0, &key)) {
        // Saved at once: the logging and the container's removal that follow could replace the
        // last error before it is examined.
        const DWORD error = LGetLastError();
        pkcs11_log(1, LOG_ERROR, "C_GenerateKeyPair(): failed to generate ZIVE key (CPGenKey returns 0x%x)", error);
        remove_container(slot, size_t(index), true);
        // NTE_SILENT_CONTEXT means that the CSP needed to show a user interface in a context
        // opened without one, so it is reported as unsupported and not as a general fault.
        return error == NTE_SILENT_CONTEXT ? CKR_FUNCTION_NOT_SUPPORTED : CKR_GENERAL_ERROR;
    }
    addKeyObjects(slot, index, p, key, pubId, privId, phPublicKey, phPrivateKey);
    return CKR_OK;
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (pMechanism == nullptr || pMechanism->mechanism != CKM_GOST28147_KEY_WRAP) {
        pkcs11_log(3, LOG_WARNING, "C_UnwrapKey(): unsupported mechanism %lu",
                   pMechanism != nullptr ? pMechanism->mechanism : 0UL);
        return CKR_MECHANISM_INVALID;
    }
    if (!LoaderProvider::Instance().isLoaded(PROV_GOST_2001_DH)) {
        pkcs11_log(10, LOG_ERROR, "C_UnwrapKey(): there is no appropriate provider for mechanism %lu",
                   pMechanism->mechanism);
        return CKR_FUNCTION_FAILED;
    }
    // The IV travels as the mechanism's parameter: eight bytes, no fewer.
    if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
    // The length must fit the CSP's 32-bit count, and a null template is allowed just with a count
    // of 0 because the loop below indexes it.
    if ((pTemplate == nullptr && ulAttributeCount != 0) || pWrappedKey == nullptr || ulWrappedKeyLen == 0 ||
        ulWrappedKeyLen > 0xFFFFFFFFUL)
        return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE* id = nullptr;
    bool exportable = false;
    for (CK_ULONG i = 0; i < ulAttributeCount; ++i) {
        if (pTemplate[i].type == CKA_ID) id = &pTemplate[i];
        if (pTemplate[i].type == CKA_EXTRACTABLE) exportable = boolAttr(pTemplate[i]);
    }
    // No initialised check of its own: before initialisation the mechanism's
    // provider or the session lookup fails.
    basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
    size_t slot;
    session_state* s;
    if (CK_RV rv = verify_session_handle("C_UnwrapKey()", hSession, &slot, &s)) return rv;
    st_object* o = nullptr;
    if (CK_RV rv = object_handle_to_object(slot, hUnwrappingKey, &o)) {
        pkcs11_log(3, LOG_WARNING, "C_UnwrapKey(): invalid object 0x%08lx", hUnwrappingKey);
        return rv;
    }
    // The unwrapping key must be a secret key object that holds its own CSP key, which is the kind
    // that C_CreateObject makes for CKO_SECRET_KEY.
    if (o->type != st_object::SECRETKEY || !o->ownKey.isValid()) {
        pkcs11_log(3, LOG_WARNING, "C_UnwrapKey(): invalid object type 0x%08lx", hUnwrappingKey);
        return CKR_GENERAL_ERROR;
    }
    const Key kek = o->ownKey;
    // The IV is state of the key itself. The mutex keeps another user of the same key from
    // changing it between KP_IV and the decryption, and it stays held through the import below.
    basekit::ObjectLevelLockable::Lock keyGuard(kek.mutex());
    if (!CAPI.CryptSetKeyParam(kek.handle(), KP_IV, static_cast<const BYTE*>(pMechanism->pParameter), 0)) {
        pkcs11_log(1, LOG_ERROR, "CPSetKeyParam(): error 0x%x", LGetLastError());
        return CKR_GENERAL_ERROR;
    }
    // The private key in the clear: zeroed on every way out, failures included.
    std::vector<BYTE, secret::WipingAllocator<BYTE>> plain(pWrappedKey, pWrappedKey + ulWrappedKeyLen);
    // Goes in as the ciphertext's size and comes back as the plaintext's, which may be smaller.
    // The parser is therefore given len and not the vector's size.
    DWORD len = DWORD(plain.size());
    if (!CAPI.CryptDecrypt(kek.handle(), 0, 1, 0, plain.data(), &len)) {
        pkcs11_log(1, LOG_ERROR, "CPDecrypt(): error 0x%x", LGetLastError());
        return CKR_GENERAL_ERROR;
    }
    asn_pkcs8_priv_key_info_t info;
    // Parsed before a container is made, so malformed input leaves the token as it was.
    if (!asn_read_pkcs8_priv_key_info(plain.data(), len, info)) {
        pkcs11_log(1, LOG_ERROR, "asn_read_pkcs8_priv_key_info() error");
        return CKR_GENERAL_ERROR;
    }
    // As with key pair generation, each failure after this point has to remove the container.
    const int index = create_empty_container(slot, PROV_GOST_2001_DH);
    if (index < 0) {
        pkcs11_log(1, LOG_ERROR, "C_UnwrapKey(): failed to create container");
        return CKR_FUNCTION_FAILED;
    }
    const Provider p = AcquireProvider(slot, size_t(index), 0);
    if (!p.isValid()) {
        pkcs11_log(1, LOG_ERROR, "C_UnwrapKey(): failed to acquire ZIVE provider");
        remove_container(slot, size_t(index), true);
        return CKR_GENERAL_ERROR;
    }
    HCRYPTKEY key = 0;
    // The unwrapping key is used a second time: the CSP gets it as the key to open the private key
    // blob with.
    if (!CAPI.CryptImportKey(p.handle(), info.private_key.data, info.private_key.length, kek.handle(),
                             exportable ? CRYPT_EXPORTABLE : 0, &key)) {
        pkcs11_log(1, LOG_ERROR, "CPImportKey(): error 0x%x", LGetLastError());
        remove_container(slot, size_t(index), true);
        return CKR_GENERAL_ERROR;
    }
    // The template's one CKA_ID goes to both objects. The public object is created too, but just
    // the private key's handle is returned.
    addKeyObjects(slot, index, p, key, id, id, nullptr, phKey);
    return CKR_OK;
}

// ---- Objects ----

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    // The template is gathered first and acted on afterwards, so attributes may come in any order;
    // for a repeated one the last counts. The have flags tell a missing attribute from one whose
    // value is 0.
    const CK_ATTRIBUTE *value = nullptr, *id = nullptr, *p3410 = nullptr, *p3411 = nullptr;
    bool haveClass = false, haveType = false, onToken = false;
    CK_ULONG cls = 0, keyType = 0, category = 0;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        switch (a.type) {
            case CKA_CLASS:
                if (!ulongAttr(a, cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
                haveClass = true;
                break;
            case CKA_TOKEN: onToken = boolAttr(a); break;
            case CKA_VALUE: value = &a; break;
            case CKA_CERTIFICATE_CATEGORY:
                if (!ulongAttr(a, category)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_KEY_TYPE:
                if (!ulongAttr(a, keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
                haveType = true;
                break;
            case CKA_ID: id = &a; break;
            case CKA_GOSTR3410_PARAMS: p3410 = &a; break;
            case CKA_GOSTR3411_PARAMS: p3411 = &a; break;
            default: break;
        }
    }
    const uint8_t* idBytes = id != nullptr ? static_cast<const uint8_t*>(id->pValue) : nullptr;
    const CK_ULONG idLen = id != nullptr ? id->ulValueLen : 0;
    if (haveClass && cls == CKO_CERTIFICATE) {
        // A certificate has to be a token object. A template without CKA_CERTIFICATE_CATEGORY
        // leaves category at 0, which passes.
        if (category > 1 || !onToken) return CKR_ATTRIBUTE_VALUE_INVALID;
        ModuleEntry call(ModuleEntry::EXCLUSIVE);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_CreateObject()", hSession, &slot, &s)) return rv;
        return put_cert_on_token(slot, value != nullptr ? static_cast<const uint8_t*>(value->pValue) : nullptr,
                                 value != nullptr ? value->ulValueLen : 0, idBytes, idLen);
    }
    if (haveClass && cls == CKO_SECRET_KEY) {
        // The reverse of the certificate rule: a secret key lives in the module alone, so
        // CKA_TOKEN set to 1 is refused.
        if (category != 0 || value == nullptr || value->pValue == nullptr || onToken)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        ModuleEntry call(ModuleEntry::EXCLUSIVE);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_CreateObject()", hSession, &slot, &s)) return rv;
        if (keyType != CKK_GOST28147) {
            pkcs11_log(1, LOG_ERROR, "zive_pkcs11_create_cipher_key_(): unsupported key alg: 0x%x", unsigned(keyType));
            return CKR_GENERAL_ERROR;
        }
        // The 32 bytes are about to be read as a hash value of algorithm 0x801e, whose length is
        // 32, and the CSP is not told the caller's length.
        if (value->ulValueLen != 32) {
            pkcs11_log(1, LOG_ERROR, "zive_pkcs11_create_cipher_key_(): unsupported key len: %u",
                       unsigned(value->ulValueLen));
            return CKR_GENERAL_ERROR;
        }
        const HCRYPTPROV mp = pkcs11.moduleProvider.handle();
        KeyGuard key;
        {
            // The key goes in by way of a hash object: the caller's bytes are set as its value,
            // and CryptDeriveKey makes the cipher key from that. The block destroys the hash as
            // soon as the key exists.
            HashGuard hash;
            if (!CAPI.CryptCreateHash(mp, 0x801e, 0, 0, &hash.h)) {
                pkcs11_log(1, LOG_ERROR, "CPCreateHash(): error 0x%x", LGetLastError());
                return CKR_GENERAL_ERROR;
            }
            if (!CAPI.CryptSetHashParam(hash.h, HP_HASHVAL, static_cast<const BYTE*>(value->pValue), 0)) {
                pkcs11_log(1, LOG_ERROR, "CPSetHashParam(): error 0x%x", LGetLastError());
                return CKR_GENERAL_ERROR;
            }
            if (!CAPI.CryptDeriveKey(mp, 0x661e, hash.h, 0, &key.h)) {
                pkcs11_log(1, LOG_ERROR, "LCPDeriveKey(): error 0x%x", LGetLastError());
                return CKR_GENERAL_ERROR;
            }
        }
        const DWORD cfb = CRYPT_MODE_CFB;
        if (!CAPI.CryptSetKeyParam(key.h, KP_MODE, reinterpret_cast<const BYTE*>(&cfb), 0)) {
            pkcs11_log(1, LOG_ERROR, "CPSetKeyParam(): KP_MODE error 0x%x", LGetLastError());
            return CKR_GENERAL_ERROR;
        }
        if (!CAPI.CryptSetKeyParam(key.h, KP_OID, reinterpret_cast<const BYTE*>(kCipherParamSet), 0)) {
            pkcs11_log(1, LOG_ERROR, "CPSetKeyParam(): KP_OID error 0x%x", LGetLastError());
            return CKR_GENERAL_ERROR;
        }
        // Added after the last step that can fail, so no half-made object shows up in the slot.
        // The container index -1 marks an object outside any container, which C_DestroyObject
        // relies on.
        st_object* o = add_st_object(st_object::SECRETKEY, slot, -1);
        // The guard gives the handle up here, and the object's Key takes it over together with its
        // provider.
        o->ownKey = Key(pkcs11.moduleProvider, key.release());
        if (phObject != nullptr) *phObject = o->handle;
        return CKR_OK;
    }
    if (haveClass && cls == CKO_PUBLIC_KEY && haveType && (keyType == CKK_GOSTR3410 || keyType == CKK_GOSTR3410_512)) {
        if (category != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (onToken) {
            ModuleEntry call(ModuleEntry::EXCLUSIVE);
            size_t slot;
            session_state* s;
            if (CK_RV rv = call.session("C_CreateObject()", hSession, &slot, &s)) return rv;
            return put_pubkey_on_token(slot, idBytes, idLen);
        }
        if (p3410 == nullptr || value == nullptr || p3411 == nullptr || value->pValue == nullptr) {
            pkcs11_log(3, LOG_WARNING, "C_CreateObject(): invalid CKA_VALUE or CKA_GOST_PARAMS");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // The upper limit of 62 bytes keeps the sum of both values at 124 or less, which fits the
        // single length byte written into the blob below; DER needs a longer form from 128 on.
        for (const CK_ATTRIBUTE* p : {p3410, p3411}) {
            if (p->pValue == nullptr || p->ulValueLen < 2 || p->ulValueLen > 62 ||
                *static_cast<const CK_BYTE*>(p->pValue) != 0x06) {
                pkcs11_log(3, LOG_WARNING, "C_CreateObject(): invalid CKA_GOST_PARAMS");
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
        const GostRow* row = gost3411_oid2mechanism(p3411->pValue, p3411->ulValueLen);
        if (row == nullptr) return CKR_TEMPLATE_INCONSISTENT;
        if (value->ulValueLen == 0 || value->ulValueLen > 128) return CKR_ATTRIBUTE_VALUE_INVALID;
        // The CSP's public-key blob of the value and parameters.
        std::vector<BYTE> blob{PUBLICKEYBLOB, BLOB_VERSION, 0, 0};
        // Appends a 32-bit value with the lowest byte first, whatever the machine's own order:
        // 0x2e23 becomes 23 2e 00 00.
        auto word = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) blob.push_back(BYTE(v >> (8 * i)));
        };
        word(row->publicKeyAlg);
        word(0x3147414d);
        // The key's length in bits: a 64-byte value gives 512, and the 128-byte limit gives 1024.
        word(uint32_t(8 * value->ulValueLen));
        // A DER sequence that holds both parameter values, the GOST R 34.10 one first. Two 9-byte
        // values give the length byte 18. The public key bytes follow the sequence directly.
        blob.push_back(0x30);
        blob.push_back(BYTE(p3410->ulValueLen + p3411->ulValueLen));
        const BYTE* a = static_cast<const BYTE*>(p3410->pValue);
        const BYTE* b = static_cast<const BYTE*>(p3411->pValue);
        const BYTE* v = static_cast<const BYTE*>(value->pValue);
        blob.insert(blob.end(), a, a + p3410->ulValueLen);
        blob.insert(blob.end(), b, b + p3411->ulValueLen);
        blob.insert(blob.end(), v, v + value->ulValueLen);
        KeyGuard key;
        const Provider mp = pkcs11.moduleProvider;
        // Imported before the module lock is taken, so the CSP's work does not block other calls.
        // The extra flag is passed from major version 4 on.
        if (!CAPI.CryptImportKey(mp.handle(), blob.data(), DWORD(blob.size()), 0,
                                 gVersion.major >= 4 ? CRYPT_PUBLICCOMPRESS : 0, &key.h)) {
            pkcs11_log(1, LOG_ERROR, "C_CreateObject(): failed to import ZIVE key (error 0x%x)", LGetLastError());
            return CKR_GENERAL_ERROR;
        }
        // The lock covers just the session check and the new table entry. If the session is bad,
        // the guard destroys the imported key on return.
        ModuleEntry call(ModuleEntry::EXCLUSIVE);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_CreateObject()", hSession, &slot, &s)) return rv;
        st_object* o = add_st_object(st_object::PUBKEY, slot, -1);
        o->ownKey = Key(mp, key.release());
        set_id_attr(o, mp, idBytes, idLen);
        if (phObject != nullptr) *phObject = o->handle;
        return CKR_OK;
    }
    // CK_UNAVAILABLE_INFORMATION in the log stands for an attribute that the template did not
    // have. A public key without CKA_KEY_TYPE ends up here too.
    pkcs11_log(3, LOG_WARNING, "C_CreateObject(): invalid CKA_CLASS (0x%08lx) or CKA_KEY_TYPE (0x%08lx)",
               haveClass ? cls : CK_UNAVAILABLE_INFORMATION, haveType ? keyType : CK_UNAVAILABLE_INFORMATION);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    std::unique_ptr<st_object> outside;  // its CSP key goes once the lock is released
    // Must stay declared after outside: locals are destroyed in reverse order, so the lock goes
    // first and the object after it.
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_DestroyObject()", hSession, &slot, &s)) return rv;
    st_object* o = nullptr;
    if (CK_RV rv = object_handle_to_object(slot, hObject, &o)) {
        pkcs11_log(3, LOG_WARNING, "C_DestroyObject(): invalid object 0x%08lx", hObject);
        return rv;
    }
    // A negative index means an object with no container, made by C_CreateObject; it can go alone
    // and nothing on the token changes.
    if (o->container < 0) {
        for (st_object*& entry : pkcs11.slots[slot]->token.objects) {
            // The entry is emptied and not erased, so the other objects keep their positions. Code
            // that walks this list has to expect null entries.
            if (entry == o) entry = nullptr;
        }
        outside.reset(o);
        return CKR_OK;
    }
    // Any object of a container takes the whole container with it, from the medium too.
    remove_container(slot, size_t(o->container), true);
    return CKR_OK;
}

// ---- Random numbers ----

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    Provider mp;
    {
        ModuleEntry call(ModuleEntry::SHARED);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_GenerateRandom()", hSession, &slot, &s)) return rv;
        // The copy lets the random numbers be made after the module lock is released.
        mp = pkcs11.moduleProvider;
    }
    // Zero bytes with a null buffer is allowed. The upper bound is what fits the CSP's 32-bit
    // length.
    if ((pRandomData == nullptr && ulRandomLen != 0) || ulRandomLen > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
    if (!CAPI.CryptGenRandom(mp.handle(), DWORD(ulRandomLen), pRandomData)) {
        pkcs11_log(1, LOG_ERROR, "C_GenerateRandom(): failed to get ZIVE parameter (CPGenRandom returns 0x%x)",
                   LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    // The first 32 bytes are the ones used: a 48-byte seed is accepted and its last 16 bytes are
    // ignored, while a 31-byte one is refused.
    if (ulSeedLen < 32 || pSeed == nullptr) return CKR_ARGUMENTS_BAD;
    // A local copy of the secret that wraps the seed, so the CSP work can run without the module
    // lock. It has to be wiped on each path after it is filled.
    uint8_t wrap[32];
    {
        ModuleEntry call(ModuleEntry::SHARED);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_SeedRandom()", hSession, &slot, &s)) return rv;
        memcpy(wrap, pkcs11.settings.seed_wrap, sizeof wrap);
    }
    // A provider opened for this call and closed with it; the steps below use it and not the
    // module's shared one.
    const Provider p(nullptr, 0xf0000000, PROV_GOST_2001_DH, 0);
    if (!p.isValid()) {
        pkcs11_log(1, LOG_ERROR, "C_SeedRandom(): failed to acquire provider (error 0x%x)", p.error());
        secret::wipe(wrap, sizeof wrap);
        return CKR_FUNCTION_FAILED;
    }
    // The text is used as the format string and must hold exactly one conversion, for the error
    // code. Call it before anything else that may change the last error.
    auto fail = [](const char* text) {
        pkcs11_log(1, LOG_ERROR, text, LGetLastError());
        return CKR_FUNCTION_FAILED;
    };
    // The MAC is created over this key, so it is declared after it and destroyed before it.
    KeyGuard key;
    HashGuard mac;
    {
        HashGuard hash;
        if (!CAPI.CryptCreateHash(p.handle(), 0x801e, 0, 0, &hash.h))
            return fail("C_SeedRandom(): failed to create hash CALG_GR3411 (CPCreateHash returns 0x%x)");
        // The result is kept and tested after the wipe, so the secret is cleared whether or not
        // the call succeeded.
        const BOOL set = CAPI.CryptSetHashParam(hash.h, HP_HASHVAL, wrap, 0);
        secret::wipe(wrap, sizeof wrap);
        if (!set) return fail("C_SeedRandom(): failed to set hash param HP_HASHVAL (CPSetHashParam returns 0x%x)");
        if (!CAPI.CryptDeriveKey(p.handle(), 0x661e, hash.h, 0, &key.h))
            return fail("C_SeedRandom(): failed to derive key (CPDeriveKey returns 0x%x)");
        // Taken out of the guard before the explicit call, which is made here to check its result;
        // otherwise the guard would destroy the same handle again.
        const HCRYPTHASH h = hash.h;
        hash.h = 0;
        if (!CAPI.CryptDestroyHash(h))
            return fail("C_SeedRandom(): failed to destroy hash (CPDestroyHash returns 0x%x)");
    }
    // The parameter set goes on the key before the MAC object is created over it.
    if (!CAPI.CryptSetKeyParam(key.h, KP_CIPHEROID, reinterpret_cast<const BYTE*>(kCipherParamSet), 0))
        return fail("C_SeedRandom(): failed to set key param KP_CIPHEROID (CPSetKeyParam returns 0x%x)");
    if (!CAPI.CryptCreateHash(p.handle(), 0x801f, key.h, 0, &mac.h))
        return fail("C_SeedRandom(): failed to create hash CALG_G28147_IMIT (CPCreateHash returns 0x%x)");
    // The seed's 32 bytes are four whole cipher blocks of 8, so the encryption adds nothing and
    // the result fills its 32-byte place in the blob exactly.
    const DWORD ecb = CRYPT_MODE_ECB, zero = ZERO_PADDING;
    if (!CAPI.CryptSetKeyParam(key.h, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0))
        return fail("C_SeedRandom(): failed to set key param KP_MODE (CPSetKeyParam returns 0x%x)");
    if (!CAPI.CryptSetKeyParam(key.h, KP_PADDING, reinterpret_cast<const BYTE*>(&zero), 0))
        return fail("C_SeedRandom(): failed to set key param KP_PADDING (CPSetKeyParam returns 0x%x)");
    // The same vector is written into the blob, so whoever opens the blob can compute the MAC
    // again.
    if (!CAPI.CryptSetHashParam(mac.h, HP_HASHSTARTVECT, kSeedStartVector, 0))
        return fail("C_SeedRandom(): failed to set hash param HP_HASHSTARTVECT (CPSetHashParam returns 0x%x)");
    // The CSP's simple key blob with the seed as the key, 115 bytes.
    BYTE blob[115] = {0};
    // Layout by offset: header 0 to 3, three words 4 to 15, start vector 16 to 23, encrypted seed
    // 24 to 55, MAC 56 to 59, parameter set 60 to 70. The rest stays zero from the initialiser.
    blob[0] = SIMPLEBLOB;
    blob[1] = BLOB_VERSION;
    const uint32_t words[3] = {0x661e, 0x374a51fd, 0x661e};
    for (int w = 0; w < 3; ++w) {
        // Lowest byte first: the first word, 0x661e, fills offsets 4 to 7 as 1e 66 00 00, and the
        // third starts at offset 12.
        for (int i = 0; i < 4; ++i) blob[4 + 4 * w + i] = BYTE(words[w] >> (8 * i));
    }
    memcpy(blob + 16, kSeedStartVector, 8);
    // The seed lies here in the clear until CryptEncrypt overwrites it in place, which is why the
    // failure path below wipes the blob.
    memcpy(blob + 24, pSeed, 32);
    DWORD len = 32;
    // With the MAC object passed in, one call both feeds the plain seed to the MAC and encrypts
    // it. A separate MAC pass afterwards would find just the encrypted bytes.
    if (!CAPI.CryptEncrypt(key.h, mac.h, 1, 0, blob + 24, &len, 32)) {
        secret::wipe(blob, sizeof blob);
        return fail("C_SeedRandom(): failed to encrypt seed (CPEncrypt returns 0x%x)");
    }
    // The room for the MAC: 4 bytes at offset 56, right before the parameter set at 60.
    len = 4;
    if (!CAPI.CryptGetHashParam(mac.h, HP_HASHVAL, blob + 56, &len, 0))
        return fail("C_SeedRandom(): failed to get hash param (CPGetHashParam returns 0x%x)");
    memcpy(blob + 60, kCipherParamSetDer, sizeof kCipherParamSetDer);
    // PP_RANDOM is given the address of this size and pointer pair, not that of the blob's bytes.
    CRYPT_DATA_BLOB data{sizeof blob, blob};
    if (!CAPI.CryptSetProvParam(p.handle(), PP_RANDOM, reinterpret_cast<const BYTE*>(&data), 0))
        return fail("C_SeedRandom(): failed to set prov param PP_RANDOM (CPSetProvParam returns 0x%x)");
    return CKR_OK;
}

}  // namespace ks

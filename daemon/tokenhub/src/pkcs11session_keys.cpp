// Key pairs, private-key import and export, and public keys rebuilt as DER.
#include <string.h>

#include "pkcs11session.h"
#include "pkcs11token.h"
#include "session_internal.h"

namespace PKCS11 {

// These arrays go unchanged into the GOST parameter attributes and, as defaults, straight into the
// parameters SEQUENCE of a rebuilt public key. Each must therefore stay a complete encoded
// element, header bytes included.
const uint8_t g_id_GostR3410_2001_CryptoPro_A_ParamSet[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const uint8_t g_id_GostR3410_2012_512_ParamSetA[11] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                                                       0x01, 0x02, 0x01, 0x02, 0x01};
const uint8_t g_id_GostR3411_94_CryptoProParamSet[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const uint8_t g_id_GostR3411_2012_256_ParamSet[10] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const uint8_t g_id_GostR3411_2012_512_ParamSet[10] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

namespace {

// Imported keys share this fixed label, so the label can't tell two of them apart; lookups in this
// code go by CKA_ID.
const char kPrivateKeyLabel[] = "private key";
// Big-endian, as PKCS#11 big integers are: 0x010001 = 65537.
const uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// One row serves two purposes: it supplies the mechanism and attributes for generating a pair, and
// the default parameter sets when a public key is exported from a module that reports none. The
// pointers refer to static arrays, and the lengths are written by hand, so a changed array needs
// its length changed here too.
struct GostKeyGen {
    pki_alg_t alg;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    const uint8_t* keyParams;
    size_t keyParamsLen;
    const uint8_t* digestParams;
    size_t digestParamsLen;
};

// The first two rows share mechanism, key type and key parameters; the digest parameters are what
// sets a 2012 256-bit key apart from a 2001 key on the token.
const GostKeyGen kGostKeyGen[] = {
    {PKI_ALG_GOST3410_2001, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, g_id_GostR3410_2001_CryptoPro_A_ParamSet, 9,
     g_id_GostR3411_94_CryptoProParamSet, 9},
    {PKI_ALG_GOST3410_2012_256, CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, g_id_GostR3410_2001_CryptoPro_A_ParamSet, 9,
     g_id_GostR3411_2012_256_ParamSet, 10},
    {PKI_ALG_GOST3410_2012_512, kMechGost2012_512_KeyGen, kKeyTypeGost2012_512, g_id_GostR3410_2012_512_ParamSetA, 11,
     g_id_GostR3411_2012_512_ParamSet, 10},
};

// Returns a pointer into the static table, or nullptr for an algorithm without a row.
// GenerateKeyPair uses the null result as its test for an unsupported algorithm.
const GostKeyGen* FindGost(pki_alg_t alg) {
    for (const GostKeyGen& g : kGostKeyGen) {
        if (g.alg == alg) return &g;
    }
    return nullptr;
}

// Both halves get the same CKA_ID and the same parameter sets; the ID is how later calls find
// either half, since the handles returned here are dropped. The error code is returned unlogged
// because GenerateKeyPair logs it for each algorithm family.
CK_RV GOST3410_GenerateKeyPair__(const TokenSession::PrivateData& d, const std::string& id, bool extractable,
                                 const GostKeyGen& g) {
    AttrTemplate pub;
    // CKA_PRIVATE false makes the public half readable without a login, unlike the private half
    // below.
    pub.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Ulong(CKA_KEY_TYPE, g.keyType).Bool(CKA_VERIFY, true);
    pub.Bytes(CKA_ID, id).Bytes(CKA_GOSTR3410_PARAMS, g.keyParams, g.keyParamsLen);
    pub.Bytes(CKA_GOSTR3411_PARAMS, g.digestParams, g.digestParamsLen);
    AttrTemplate priv;
    priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Ulong(CKA_KEY_TYPE, g.keyType).Bool(CKA_SIGN, true);
    priv.Bytes(CKA_ID, id).Bytes(CKA_GOSTR3410_PARAMS, g.keyParams, g.keyParamsLen);
    priv.Bytes(CKA_GOSTR3411_PARAMS, g.digestParams, g.digestParamsLen).Bool(CKA_EXTRACTABLE, extractable);
    CK_MECHANISM mech{g.mechanism, nullptr, 0};
    CK_OBJECT_HANDLE pubKey, privKey;
    return d.functions->C_GenerateKeyPair(d.session, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &pubKey,
                                          &privKey);
}

// Attributes for a private key that arrives through C_UnwrapKey. No key value is set, because the
// unwrapped data supplies it. CKA_SENSITIVE bars reading the value in clear, so wrapping is the
// one way out, and `extractable` decides whether ExportPrivateKey can later succeed for this key.
void PrivateKeyTemplate(AttrTemplate& t, CK_KEY_TYPE type, const std::string& id, bool extractable) {
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    t.Bytes(CKA_LABEL, std::string(kPrivateKeyLabel)).Bytes(CKA_ID, id);
    t.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true).Bool(CKA_UNWRAP, true).Bool(CKA_SENSITIVE, true);
    t.Bool(CKA_EXTRACTABLE, extractable);
    // Last: some modules apply a template in order and refuse every attribute
    // after CKA_MODIFIABLE false (SoftHSM2 answers CKR_ARGUMENTS_BAD).
    t.Bool(CKA_MODIFIABLE, false);
}

// A clear private key crosses to and from the token under a session key of the
// transport the token's plan names for the direction (pkcs11token.h): single
// DES or AES in CBC mode with padding, whose encryption the token does, or AES
// key wrap with padding, whose wrapping the session computes from the token's
// own AES block operations (tokens that unwrap with it seldom encrypt with it).
const CK_ULONG kAesTransportKeyBytes = 32;
// The cipher's block is two semiblocks: key wrap encrypts the 8-byte register A together with one
// 8-byte piece of the key.
const size_t kAesBlock = 16;
const size_t kSemiblock = 8;
// Sized for AES; the DES mechanism points at the same array and passes a length of 8. Both sides
// of a transfer use this constant, so no IV has to travel with the data.
const uint8_t kZeroIv[kAesBlock] = {};
const uint8_t kKeyWrapPadIv[4] = {0xA6, 0x59, 0x59, 0xA6};  // the alternative initial value's constant half
const unsigned kKeyWrapRounds = 6;

// One attempt of a transfer under one transport.
struct TransportRun {
    const TokenSession::PrivateData& d;
    KeyTransport transport;
    // A refused mechanism is then not logged as a failure: the next transport
    // follows, and the switch to it is said once.
    bool nextOnRefusal;

    // Logs the failure and hands `rv` back unchanged, so calls can be wrapped in it. With
    // nextOnRefusal set, CKR_MECHANISM_INVALID passes silently while, say, CKR_DEVICE_ERROR is
    // logged; on the last transport a refusal is logged as well.
    CK_RV Check(const char* place, CK_RV rv) const {
        if (rv != CKR_OK && (rv != CKR_MECHANISM_INVALID || !nextOnRefusal)) d.LogError(place, rv);
        return rv;
    }
    bool KeyWrap() const { return transport == KeyTransport::kAesKeyWrapPad; }
    // The mechanism of the token's side: the padded cipher with its zero IV, or the key wrap.
    CK_MECHANISM Mechanism() const {
        switch (transport) {
            case KeyTransport::kDesCbcPad: return CK_MECHANISM{CKM_DES_CBC_PAD, const_cast<uint8_t*>(kZeroIv), 8};
            case KeyTransport::kAesCbcPad:
                return CK_MECHANISM{CKM_AES_CBC_PAD, const_cast<uint8_t*>(kZeroIv), kAesBlock};
            case KeyTransport::kAesKeyWrapPad: break;
        }
        return CK_MECHANISM{CKM_AES_KEY_WRAP_PAD, nullptr, 0};
    }
};

// A session key of the transport, usable only for the transfer.
CK_RV GenerateTransportKey(const TransportRun& run, CK_OBJECT_HANDLE& key) {
    AttrTemplate t;
    CK_MECHANISM mech{CKM_DES_KEY_GEN, nullptr, 0};
    // AES key generation needs CKA_VALUE_LEN because the mechanism covers several key sizes. A DES
    // key has a fixed size, so the mechanism alone is enough there.
    if (run.transport != KeyTransport::kDesCbcPad) {
        mech.mechanism = CKM_AES_KEY_GEN;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, kAesTransportKeyBytes);
        t.Bool(CKA_TOKEN, false).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
    }
    t.Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
    return run.Check("C_GenerateKey", run.d.functions->C_GenerateKey(run.d.session, &mech, t.data(), t.size(), &key));
}

// A failed destroy is logged but not returned, so it can't turn a finished transfer into a
// failure.
void DestroyTransportKey(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE key) {
    const CK_RV destroyed = d.functions->C_DestroyObject(d.session, key);
    if (destroyed != CKR_OK) d.LogError("C_DestroyObject", destroyed);
}

// One AES block through the token's CKM_AES_ECB under the transport key, in place.
CK_RV AesBlock(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE key, bool encrypt, uint8_t* block) {
    CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
    CK_RV rv =
        encrypt ? d.functions->C_EncryptInit(d.session, &mech, key) : d.functions->C_DecryptInit(d.session, &mech, key);
    if (rv != CKR_OK) {
        d.LogError(encrypt ? "C_EncryptInit" : "C_DecryptInit", rv);
        return rv;
    }
    uint8_t out[kAesBlock];
    CK_ULONG length = sizeof out;
    rv = encrypt ? d.functions->C_Encrypt(d.session, block, kAesBlock, out, &length)
                 : d.functions->C_Decrypt(d.session, block, kAesBlock, out, &length);
    if (rv == CKR_OK && length != kAesBlock) rv = CKR_FUNCTION_FAILED;  // ECB keeps the block's size
    if (rv != CKR_OK) {
        d.LogError(encrypt ? "C_Encrypt" : "C_Decrypt", rv);
    } else {
        memcpy(block, out, kAesBlock);
    }
    // When unwrapping, this buffer holds clear key bytes, so it is wiped on success and failure
    // alike.
    secret::wipe(out, sizeof out);
    return rv;
}

// XORs `t` into the 8 bytes as a big-endian number, lowest byte last. For t = 0x0102, a[7] is
// XORed with 0x02, a[6] with 0x01, and the other bytes stay as they are.
void XorCounter(uint8_t* a, uint64_t t) {
    for (size_t i = 0; i < kSemiblock; ++i) a[kSemiblock - 1 - i] ^= static_cast<uint8_t>(t >> (8 * i));
}

// AES key wrap with padding (RFC 5649) of `clear` into `wrapped`.
CK_RV AesKeyWrapPad(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE key, const std::string& clear,
                    std::string& wrapped) {
    if (clear.empty()) {  // the wrapping needs one byte at least
        d.LogError("AES key wrap: empty key", CKR_DATA_LEN_RANGE);
        return CKR_DATA_LEN_RANGE;
    }
    const uint32_t mli = static_cast<uint32_t>(clear.size());
    // Rounds up to whole semiblocks: 20 bytes give (20 + 7) / 8 = 3. The zero-filled buffer
    // already supplies the 4 padding bytes after the key.
    const size_t n = (clear.size() + kSemiblock - 1) / kSemiblock;
    std::string out((n + 1) * kSemiblock, '\0');  // A, then R[1..n]
    uint8_t* r = reinterpret_cast<uint8_t*>(&out[0]);
    memcpy(r, kKeyWrapPadIv, sizeof kKeyWrapPadIv);
    // The true key length goes big-endian into the second half of A. It is what lets the
    // unwrapping side tell padding from key bytes.
    for (size_t i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(mli >> (24 - 8 * i));
    memcpy(r + kSemiblock, clear.data(), clear.size());
    CK_RV rv = CKR_OK;
    uint8_t b[kAesBlock];
    // With one semiblock, A and R[1] fill exactly one AES block, and the standard defines a single
    // encryption with no rounds and no counter. AesKeyUnwrapPad must branch on the same condition.
    if (n == 1) {
        rv = AesBlock(d, key, true, r);
    } else {
        for (unsigned j = 0; j < kKeyWrapRounds && rv == CKR_OK; ++j) {
            for (size_t i = 1; i <= n && rv == CKR_OK; ++i) {
                memcpy(b, r, kSemiblock);
                memcpy(b + kSemiblock, r + i * kSemiblock, kSemiblock);
                rv = AesBlock(d, key, true, b);
                memcpy(r, b, kSemiblock);
                // The step number runs from 1 to 6 * n without gaps: with n = 3, round j = 2 and i
                // = 1 give 3 * 2 + 1 = 7. The XOR comes after the encryption and touches A alone.
                XorCounter(r, uint64_t(n) * j + i);
                memcpy(r + i * kSemiblock, b + kSemiblock, kSemiblock);
            }
        }
    }
    secret::wipe(b, sizeof b);
    if (rv == CKR_OK) wrapped.swap(out);
    // After the swap this wipes whatever `wrapped` held before; after a failure it wipes the
    // half-processed key.
    secret::wipe(out);
    return rv;
}

// The reverse of AesKeyWrapPad; bytes whose integrity check fails are CKR_WRAPPED_KEY_INVALID.
CK_RV AesKeyUnwrapPad(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE key, const std::string& wrapped,
                      std::string& clear) {
    // The shortest valid input is A plus one semiblock, 16 bytes. This check also keeps `n` at 1
    // or more, which the subtraction below relies on.
    if (wrapped.size() < 2 * kSemiblock || wrapped.size() % kSemiblock != 0) {
        d.LogError("AES key unwrap: wrapped key length", CKR_WRAPPED_KEY_LEN_RANGE);
        return CKR_WRAPPED_KEY_LEN_RANGE;
    }
    const size_t n = wrapped.size() / kSemiblock - 1;
    std::string work = wrapped;
    uint8_t* r = reinterpret_cast<uint8_t*>(&work[0]);
    CK_RV rv = CKR_OK;
    uint8_t b[kAesBlock];
    if (n == 1) {
        rv = AesBlock(d, key, false, r);
    } else {
        // The decrement inside the condition makes j run 5, 4, ... 0 in the body without an
        // unsigned wrap ending up in use.
        for (unsigned j = kKeyWrapRounds; j-- > 0 && rv == CKR_OK;) {
            for (size_t i = n; i >= 1 && rv == CKR_OK; --i) {
                memcpy(b, r, kSemiblock);
                // The counter is removed before decrypting, because wrapping applied it after
                // encrypting. Swapping the two would break the integrity check.
                XorCounter(b, uint64_t(n) * j + i);
                memcpy(b + kSemiblock, r + i * kSemiblock, kSemiblock);
                rv = AesBlock(d, key, false, b);
                memcpy(r, b, kSemiblock);
                memcpy(r + i * kSemiblock, b + kSemiblock, kSemiblock);
            }
        }
    }
    secret::wipe(b, sizeof b);
    if (rv == CKR_OK) {
        uint32_t mli = 0;
        for (size_t i = 0; i < 4; ++i) mli = (mli << 8) | r[4 + i];
        bool valid =
            memcmp(r, kKeyWrapPadIv, sizeof kKeyWrapPadIv) == 0 && mli > (n - 1) * kSemiblock && mli <= n * kSemiblock;
        // The padding must be zero: for mli = 20 and n = 3 this checks bytes 28 to 31 of the 32.
        // The range test above has to come first, since it bounds mli.
        for (size_t i = kSemiblock + mli; valid && i < work.size(); ++i) valid = r[i] == 0;
        if (valid) {
            clear.assign(work, kSemiblock, mli);
        } else {
            rv = CKR_WRAPPED_KEY_INVALID;
            d.LogError("AES key unwrap: integrity check", rv);
        }
    }
    secret::wipe(work);
    return rv;
}

// Some modules (SoftHSM2) zero-pad the PrivateKeyInfo to whole semiblocks before
// wrapping it with padding, counting the zeros in its length: the key is the DER
// SEQUENCE alone, and only zero bytes after it are dropped.
void TrimToPrivateKeyInfo(std::string& der) {
    const auto* p = reinterpret_cast<const uint8_t*>(der.data());
    if (der.size() < 2 || p[0] != 0x30) return;
    size_t header = 2, length = p[1];
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        // Zero octets is the indefinite form, which gives no length to cut at; more than four is
        // not handled. Both leave the buffer alone.
        if (octets == 0 || octets > 4 || der.size() < 2 + octets) return;
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
        header += octets;
    }
    const size_t total = header + length;
    if (total >= der.size()) return;
    for (size_t i = total; i < der.size(); ++i) {
        if (p[i] != 0) return;
    }
    // Shrinking a string doesn't clear the bytes beyond its new end, so they are wiped while still
    // in range.
    secret::wipe(&der[total], der.size() - total);
    der.resize(total);
}

// Encrypts the clear key under the transport key and unwraps it on the token.
CK_RV ImportUnder(const TransportRun& run, CK_OBJECT_HANDLE key, AttrTemplate& t, const std::string& clear) {
    const TokenSession::PrivateData& d = run.d;
    std::string encrypted;
    CK_MECHANISM mech = run.Mechanism();
    CK_RV rv;
    if (run.KeyWrap()) {
        rv = AesKeyWrapPad(d, key, clear, encrypted);
    } else {
        // Init runs here rather than inside TwoCall so that run.Check can keep a refused mechanism
        // quiet. The start step handed to TwoCall below therefore has nothing left to do.
        rv = run.Check("C_EncryptInit", d.functions->C_EncryptInit(d.session, &mech, key));
        if (rv != CKR_OK) return rv;
        CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(clear.data()));
        rv = TwoCall(
            d, {"C_EncryptInit", "C_Encrypt"}, encrypted, [] { return CKR_OK; },
            [&](CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
                return d.functions->C_Encrypt(d.session, in, clear.size(), buffer, length);
            });
    }
    if (rv == CKR_OK) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        rv = run.Check("C_UnwrapKey",
                       d.functions->C_UnwrapKey(d.session, &mech, key, reinterpret_cast<CK_BYTE_PTR>(&encrypted[0]),
                                                encrypted.size(), t.data(), t.size(), &object));
    }
    secret::wipe(encrypted);
    return rv;
}

// Wraps the private key under the transport key and decrypts it here.
CK_RV ExportUnder(const TransportRun& run, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE privKey, std::string& clear) {
    const TokenSession::PrivateData& d = run.d;
    CK_MECHANISM mech = run.Mechanism();
    CK_ULONG length = 0;
    CK_RV rv = d.functions->C_WrapKey(d.session, &mech, key, privKey, nullptr, &length);
    std::string wrapped;
    if (rv == CKR_OK) {
        wrapped.assign(length, '\0');
        rv =
            d.functions->C_WrapKey(d.session, &mech, key, privKey, reinterpret_cast<CK_BYTE_PTR>(&wrapped[0]), &length);
        // The first call may report more than is finally written, and the surplus zeros would
        // spoil the decryption or the length check that follows.
        wrapped.resize(length);
    }
    run.Check("C_WrapKey", rv);
    if (rv == CKR_OK && run.KeyWrap()) {
        rv = AesKeyUnwrapPad(d, key, wrapped, clear);
        if (rv == CKR_OK) TrimToPrivateKeyInfo(clear);
    } else if (rv == CKR_OK) {
        rv = run.Check("C_DecryptInit", d.functions->C_DecryptInit(d.session, &mech, key));
        // The size query may only bound the result (the padding is not known
        // before decrypting); the second call gives the real length.
        CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(&wrapped[0]);
        if (rv == CKR_OK) {
            rv = TwoCall(
                d, {"C_DecryptInit", "C_Decrypt"}, clear, [] { return CKR_OK; },
                [&](CK_BYTE_PTR buffer, CK_ULONG_PTR size) {
                    return d.functions->C_Decrypt(d.session, in, wrapped.size(), buffer, size);
                });
        }
    }
    if (rv != CKR_OK) {
        // Wiping comes before clear(), which drops the length but not the bytes. It also means
        // that a retry under the next transport starts from an empty string.
        secret::wipe(clear);
        clear.clear();  // a failed export hands out nothing
    }
    secret::wipe(wrapped);
    return rv;
}

// Runs one transfer under the transport the plan holds; a transport the token
// refuses is left behind for the token's next one, said once, and the transfer
// goes on under it. The transport key is destroyed on every path.
template <class Step>
CK_RV Transfer(const TokenSession::PrivateData& d, KeyTransportPlan& plan, const char* direction, Step transfer) {
    for (;;) {
        // The position is read once per round, so that the transport used, the HasAfter test and
        // the Advance call all refer to the same entry.
        const size_t position = plan.Position();
        const TransportRun run{d, plan.At(position), plan.HasAfter(position)};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CK_RV rv = GenerateTransportKey(run, key);
        if (rv == CKR_OK) {
            rv = transfer(run, key);
            DestroyTransportKey(d, key);
        }
        if (rv != CKR_MECHANISM_INVALID || !run.nextOnRefusal) return rv;
        // The message depends on Advance returning true, but the loop repeats either way and reads
        // the plan's position afresh.
        if (plan.Advance(position)) {
            const std::string text = std::string("Private key transport: the token refused ") +
                                     KeyTransportName(run.transport) + " for the " + direction + "; " +
                                     KeyTransportName(plan.At(position + 1)) + " from now on";
            d.LogInfo(1, text.c_str());
        }
    }
}

// The template is built once and reused for each attempt. The plan belongs to the token object, so
// a switch made here outlasts this call; import and export keep separate plans.
CK_RV _pkcs11h_token_import_private_key(const TokenSession::PrivateData& d, const std::string& id, CK_KEY_TYPE type,
                                        const std::string& key, bool extractable) {
    AttrTemplate t;
    PrivateKeyTemplate(t, type, id, extractable);
    return Transfer(d, d.token->keyImport, "import", [&](const TransportRun& run, CK_OBJECT_HANDLE transportKey) {
        return ImportUnder(run, transportKey, t, key);
    });
}

// INTEGER content: a zero byte in front when the top bit is set.
void AppendInteger(asn_tag_t_<512>& parent, const std::string& bytes) {
    asn_tag_t_<512> integer(asn_tag_t::INTEGER);
    if (bytes.empty() || (static_cast<uint8_t>(bytes[0]) & 0x80) != 0) integer.append("\0", 1);
    integer.append(bytes);
    parent.append(integer);
}

void AppendOid(asn_tag_t_<512>& parent, asn_const_bytes_t oid) {
    asn_tag_t_<64> tlv(asn_tag_t::OBJECT_IDENTIFIER);
    tlv.append(oid.data, oid.size);
    parent.append(tlv);
}

// SubjectPublicKeyInfo of an algorithm, its parameters (a complete TLV) and its key bits.
void BuildSpki(pki_alg_t alg, const std::string& params, const std::string& keyBits, std::string& der) {
    asn_tag_t_<512> algorithm(asn_tag_t::SEQUENCE);
    AppendOid(algorithm, PKI_KEY_ALG_TO_OID(alg));
    algorithm.append(params);
    asn_tag_t_<512> bits(asn_tag_t::BIT_STRING);
    // The first content byte of a BIT STRING counts the unused bits at its end; the key is whole
    // bytes, so it is zero.
    bits.append("\0", 1);
    bits.append(keyBits);
    asn_tag_t_<512> spki(asn_tag_t::SEQUENCE);
    spki.append(algorithm);
    spki.append(bits);
    spki.assign_to(der);
}

// Reads several attributes with the two-call rule in one go.
CK_RV ReadAttributes(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<std::string>& values) {
    std::vector<CK_ATTRIBUTE> attrs;
    for (CK_ATTRIBUTE_TYPE type : types) attrs.push_back(CK_ATTRIBUTE{type, nullptr, 0});
    CK_RV rv = d.functions->C_GetAttributeValue(d.session, object, attrs.data(), attrs.size());
    if (rv != CKR_OK) {
        d.LogError("C_GetAttributeValue", rv);
        return rv;
    }
    // The vector gets its full size before any address is taken; growing it afterwards could leave
    // the pValue pointers dangling.
    values.assign(types.size(), std::string());
    for (size_t i = 0; i < attrs.size(); ++i) {
        values[i].assign(attrs[i].ulValueLen, '\0');
        attrs[i].pValue = values[i].empty() ? nullptr : &values[i][0];
    }
    rv = d.functions->C_GetAttributeValue(d.session, object, attrs.data(), attrs.size());
    for (size_t i = 0; i < attrs.size() && rv == CKR_OK; ++i) values[i].resize(attrs[i].ulValueLen);
    return rv;
}

// The key bits are themselves a SEQUENCE of modulus and then exponent, and that order is fixed by
// the format. `der` is written only after both attributes have been read.
CK_RV RSA_GetRawPubKeyObjectData(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, std::string& der) {
    std::vector<std::string> v;
    const CK_RV rv = ReadAttributes(d, object, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, v);
    if (rv != CKR_OK) return rv;
    asn_tag_t_<512> key(asn_tag_t::SEQUENCE);
    AppendInteger(key, v[0]);
    AppendInteger(key, v[1]);
    std::string keyBits;
    key.assign_to(keyBits);
    // The algorithm's parameters are an ASN.1 NULL. The explicit length of 2 is needed because the
    // string holds a zero byte, where a plain C string would end.
    BuildSpki(PKI_ALG_RSA, std::string("\x05\x00", 2), keyBits, der);
    return CKR_OK;
}

// Unlike RSA, the domain values p, q and g go into the algorithm parameters, and the key bits hold
// the public value alone.
CK_RV DSA_GetRawPubKeyObjectData(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, std::string& der) {
    std::vector<std::string> v;
    const CK_RV rv = ReadAttributes(d, object, {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE}, v);
    if (rv != CKR_OK) return rv;
    asn_tag_t_<512> params(asn_tag_t::SEQUENCE);
    AppendInteger(params, v[0]);
    AppendInteger(params, v[1]);
    AppendInteger(params, v[2]);
    asn_tag_t_<512> value(asn_tag_t::SEQUENCE);  // only a holder for the INTEGER
    AppendInteger(value, v[3]);
    // Takes the holder's content without its SEQUENCE header, so the key bits are a bare INTEGER.
    std::string paramsDer, keyBits(reinterpret_cast<const char*>(value.content()), value.content_size());
    params.assign_to(paramsDer);
    BuildSpki(PKI_ALG_DSA, paramsDer, keyBits, der);
    return CKR_OK;
}

// Reads the point and its parameter sets, filling in the algorithm's defaults where the module
// gives none, so that the rebuilt key names its parameters either way.
CK_RV GOST3410_GetRawPubKeyObjectData_(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, pki_alg_t alg,
                                       std::string& der) {
    CK_ATTRIBUTE attrs[3] = {
        {CKA_VALUE, nullptr, 0}, {CKA_GOSTR3410_PARAMS, nullptr, 0}, {CKA_GOSTR3411_PARAMS, nullptr, 0}};
    CK_RV rv = d.functions->C_GetAttributeValue(d.session, object, attrs, 3);
    if (rv != CKR_OK) {
        d.LogError("C_GetAttributeValue", rv);
        return rv;
    }
    std::string value(attrs[0].ulValueLen, '\0'), keyParams, digestParams;
    // The result is used without a null test: the caller admits just the three GOST algorithms,
    // and each has a row. A new algorithm in that condition needs a row in kGostKeyGen.
    const GostKeyGen* defaults = FindGost(alg);
    // A parameter the module reports empty is preset with the algorithm's default set.
    auto prepare = [](std::string& buffer, CK_ATTRIBUTE& attr, const uint8_t* def, size_t defLen) {
        if (attr.ulValueLen != 0) {
            buffer.assign(attr.ulValueLen, '\0');
        } else {
            buffer.assign(reinterpret_cast<const char*>(def), defLen);
        }
        attr.pValue = &buffer[0];
        attr.ulValueLen = buffer.size();
    };
    attrs[0].pValue = value.empty() ? nullptr : &value[0];
    prepare(keyParams, attrs[1], defaults->keyParams, defaults->keyParamsLen);
    prepare(digestParams, attrs[2], defaults->digestParams, defaults->digestParamsLen);
    rv = d.functions->C_GetAttributeValue(d.session, object, attrs, 3);
    if (rv != CKR_OK) {
        d.LogError("C_GetAttributeValue(2)", rv);
        return rv;
    }
    value.resize(attrs[0].ulValueLen);
    // A module that still gives no parameter set leaves the preset default in force.
    if (attrs[1].ulValueLen != 0) keyParams.resize(attrs[1].ulValueLen);
    if (attrs[2].ulValueLen != 0) digestParams.resize(attrs[2].ulValueLen);
    std::string cipherParams;
    CK_ATTRIBUTE cipher{CKA_GOST28147_PARAMS, nullptr, 0};
    // The cipher parameters are optional: a module without the attribute leaves the string empty,
    // and appending it adds nothing. CK_UNAVAILABLE_INFORMATION has to be ruled out because it is
    // a marker with all bits set, not a size to allocate.
    if (d.functions->C_GetAttributeValue(d.session, object, &cipher, 1) == CKR_OK && cipher.ulValueLen > 0 &&
        cipher.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        cipherParams.assign(cipher.ulValueLen, '\0');
        cipher.pValue = &cipherParams[0];
        d.functions->C_GetAttributeValue(d.session, object, &cipher, 1);
    }
    asn_tag_t_<512> params(asn_tag_t::SEQUENCE);
    params.append(keyParams);
    params.append(digestParams);
    params.append(cipherParams);
    std::string paramsDer;
    params.assign_to(paramsDer);
    // GOST keys carry the point as an OCTET STRING inside the BIT STRING, hence this extra layer.
    asn_tag_t_<512> octets(asn_tag_t::OCTET_STRING);
    octets.append(value);
    std::string keyBits;
    octets.assign_to(keyBits);
    BuildSpki(alg, paramsDer, keyBits, der);
    return CKR_OK;
}

}  // namespace

// `bits` matters for RSA and DSA; for GOST it is ignored, as the parameter set fixes the key size.
// The new keys are reachable afterwards through `id`, because their handles are not kept.
bool TokenSession::GenerateKeyPair(pki_alg_t alg, unsigned long bits, const std::string& id, bool extractable) {
    SessionOp op(d);
    CK_RV rv;
    if (alg == PKI_ALG_RSA || alg == PKI_ALG_DSA) {
        AttrTemplate pub;
        pub.Bool(CKA_TOKEN, true).Bytes(CKA_ID, id).Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true);
        pub.Bool(CKA_WRAP, true).Ulong(CKA_MODULUS_BITS, bits);
        if (alg == PKI_ALG_RSA) pub.Bytes(CKA_PUBLIC_EXPONENT, kExponent65537, sizeof kExponent65537);
        AttrTemplate priv;
        priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bytes(CKA_ID, id).Bool(CKA_SENSITIVE, true);
        if (alg == PKI_ALG_RSA) priv.Bool(CKA_DECRYPT, true);
        priv.Bool(CKA_SIGN, true).Bool(CKA_UNWRAP, true).Bool(CKA_EXTRACTABLE, extractable);
        CK_MECHANISM mech{alg == PKI_ALG_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey, privKey;
        rv = d.functions->C_GenerateKeyPair(d.session, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &pubKey,
                                            &privKey);
    } else if (const GostKeyGen* g = FindGost(alg)) {
        rv = GOST3410_GenerateKeyPair__(d, id, extractable, *g);
    } else {
        d.LogError("GenerateKeyPair: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    if (rv != CKR_OK) d.LogError("C_GenerateKeyPair", rv);
    return rv == CKR_OK;
}

// Takes a clear RSA or DSA key, which C_UnwrapKey expects as a PKCS#8 PrivateKeyInfo in DER. GOST
// keys are turned away here and come in already wrapped through ImportPrivKeyObject.
bool TokenSession::CreatePrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& key, bool extractable) {
    SessionOp op(d);
    CK_KEY_TYPE type = 0;
    // The order of the tests matters: AlgToKeyType is reached for RSA and DSA alone, and on
    // success `type` has been set for the import below.
    if ((alg != PKI_ALG_RSA && alg != PKI_ALG_DSA) || !AlgToKeyType(alg, type)) {
        d.LogError("CreatePrivKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    return _pkcs11h_token_import_private_key(d, id, type, key, extractable) == CKR_OK;
}

// The key arrives wrapped under `kek`, which is made an object on the token so that the token does
// the unwrapping; this process doesn't see the clear private key. No transport plan is involved.
bool TokenSession::ImportPrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& wrapped,
                                       std::string kek, const std::string& parameter, bool extractable) {
    SessionOp op(d);
    if (alg != PKI_ALG_GOST3410_2001) {
        d.LogError("ImportPrivKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    AttrTemplate kekTemplate;
    kekTemplate.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GOST28147).Bytes(CKA_VALUE, kek);
    kekTemplate.Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
    CK_OBJECT_HANDLE kekObject = CK_INVALID_HANDLE;
    CK_RV rv = d.functions->C_CreateObject(d.session, kekTemplate.data(), kekTemplate.size(), &kekObject);
    // This must follow C_CreateObject, whose template was built from `kek`, and precede the error
    // return, so that a failed call wipes it too.
    secret::wipe(kek);  // the caller's copy is its own; ours goes now
    if (rv != CKR_OK) {
        d.LogError("C_CreateObject", rv);
        return false;
    }
    // A local copy, because the mechanism takes a non-const pointer; it has to live until
    // C_UnwrapKey returns.
    std::string param = parameter;
    CK_MECHANISM mech{CKM_GOST28147_KEY_WRAP, param.empty() ? nullptr : &param[0], param.size()};
    AttrTemplate t;
    PrivateKeyTemplate(t, CKK_GOSTR3410, id, extractable);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = d.functions->C_UnwrapKey(d.session, &mech, kekObject,
                                  reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(wrapped.data())), wrapped.size(),
                                  t.data(), t.size(), &object);
    if (rv != CKR_OK) d.LogError("C_UnwrapKey", rv);
    // The key-encryption key is removed whether or not the unwrap worked. A failed removal is
    // logged and leaves the result unchanged.
    const CK_RV destroyed = d.functions->C_DestroyObject(d.session, kekObject);
    if (destroyed != CKR_OK) d.LogError("C_DestroyObject", destroyed);
    return rv == CKR_OK;
}

// Use `key` only when the result is true. If the private key isn't found or no transport key can
// be made, the string is left as the caller passed it, whereas a failure inside ExportUnder
// empties it.
bool TokenSession::ExportPrivateKey(const std::string& id, std::string& key) {
    SessionOp op(d);
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, id);
    const CK_OBJECT_HANDLE privKey = FindOneObject(d, t);
    if (privKey == CK_INVALID_HANDLE) return false;
    const CK_RV rv =
        Transfer(d, d.token->keyExport, "export", [&](const TransportRun& run, CK_OBJECT_HANDLE transportKey) {
            return ExportUnder(run, transportKey, privKey, key);
        });
    return rv == CKR_OK;
}

// Returns the public key as a SubjectPublicKeyInfo. `der` is assigned as the last step of each
// builder, so a failure leaves the caller's string unchanged.
bool TokenSession::GetRawPubKeyObjectData(pki_alg_t alg, const std::string& id, std::string& der) {
    SessionOp op(d);
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bytes(CKA_ID, id);
    const CK_OBJECT_HANDLE object = FindOneObject(d, t);
    if (object == CK_INVALID_HANDLE) {
        d.LogError("C_FindObjects: Can't find public key", CKR_KEY_HANDLE_INVALID);
        return false;
    }
    // Zero means the caller doesn't know the algorithm, so it is derived from the object. The mask
    // then drops the variant bits, without which the equality tests below could miss a supported
    // key.
    if (alg == 0) alg = pkcs11_get_key_alg_from_object_(d, object);
    alg &= PKI_ALG_NO_VARIANT_MASK;
    CK_RV rv;
    if (alg == PKI_ALG_DSA) {
        rv = DSA_GetRawPubKeyObjectData(d, object, der);
    } else if (alg == PKI_ALG_RSA) {
        rv = RSA_GetRawPubKeyObjectData(d, object, der);
    } else if (alg == PKI_ALG_GOST3410_2001 || alg == PKI_ALG_GOST3410_2012_256 || alg == PKI_ALG_GOST3410_2012_512) {
        rv = GOST3410_GetRawPubKeyObjectData_(d, object, alg, der);
    } else {
        d.LogError("GetRawPubKeyObjectData: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    return rv == CKR_OK;
}

}  // namespace PKCS11

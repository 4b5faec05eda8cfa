// The engine's algorithm table and the request every open is built from.
#include "ike/ike_alg.h"

#include <stdio.h>
#include <string.h>

#include "settingstore/server.h"

namespace {

// Answers the engine's questions about algorithm ids from one constant table: class membership,
// names, key, IV, block and output lengths, and the CP_ALG_INFO form. Lookups go through find,
// when the class is known, or findAny, when only the id is; both return a row or null, and the
// callers turn null into 0, false or a fallback text. A cipher id carries its key length as a code
// that its row leaves out, so the length comes from the id and everything else from the row. No
// function changes the table, so calls may come in any order.
constexpr uint32_t C = IKE_CLASS_CIPHER, I = IKE_CLASS_INTEGRITY, Z = IKE_CLASS_COMPRESSION, H = IKE_CLASS_HASH,
                   P = IKE_CLASS_PRF, D = IKE_CLASS_DH;
// The key attribute column works together with wireKey. For a KN cipher wireKey is the one key
// size in bytes (3DES 24), for KO the size that goes with a missing attribute (Camellia 16), and
// for KR it is 0 because the id has to bring the length.
constexpr uint8_t KN = IKE_KEYATTR_NONE, KR = IKE_KEYATTR_REQUIRED, KO = IKE_KEYATTR_OPTIONAL;
// Several private IKEv1 numbers recur in different rows, such as 65535 for GOST ciphers, hashes
// and MACs, so the peers column ties them to the kind of peer that gives them this meaning.
constexpr uint8_t ANY = IKE_V1_ANY_PEER, MRV = IKE_V1_MRV_PEER, OWN = IKE_V1_OWN_PEER;
// The two flags are independent and can be combined: GOST28147.89DIVER-CBC has both, while NULL
// has an ordinary IKEv2 number and only NI.
constexpr uint8_t PV = IKE_V2_PRIVATE, NI = IKE_V2_NOT_IKE;

// Ciphers without their key length code; keyLen of a cipher is its salt.
// Columns: class, id, name, keyLen, ivLen, blockLen, outLen, combined;
// wireKey, keyAttr; IKEv1 phase 1, phase 2, AH, AH to MRV peers, peers;
// IKEv2 id, flags.
const IkeAlgRow kTable[] = {
    {C, 0x1001A00, "NULL", 0, 0, 1, 0, false, 0, KN, 0, 11, 0, 0, ANY, 11, NI},
    {C, 0x2000100, "DES-CBC", 0, 8, 8, 0, false, 8, KN, 1, 2, 0, 0, ANY, 2, 0},
    {C, 0x2000300, "3DES-CBC", 0, 8, 8, 0, false, 24, KN, 5, 3, 0, 0, ANY, 3, 0},
    {C, 0x2002F00, "AES-CBC", 0, 16, 16, 0, false, 0, KR, 7, 12, 0, 0, ANY, 12, 0},
    // MRV peers send GOST in phase 1 as any value of the private range
    // 0xFF00-0xFFFF; 65535 is the one sent.
    {C, 0x2004000, "GOST28147.89-CBC", 0, 8, 8, 0, false, 32, KN, 65535, 255, 0, 0, MRV, 65535, PV},
    {C, 0x2004100, "GOST28147.89DIVER-CBC", 0, 16, 8, 0, false, 32, KN, 0, 250, 0, 0, MRV, 65530, PV | NI},
    {C, 0x2004F00, "Camellia-CBC", 0, 16, 16, 0, false, 16, KO, 8, 22, 0, 0, ANY, 23, 0},
    {C, 0xB002F00, "AES-CTR", 4, 8, 1, 0, false, 0, KR, 0, 13, 0, 0, ANY, 13, 0},
    {C, 0xB004000, "GOST28147.89-CTR", 0, 8, 1, 0, false, 32, KN, 0, 251, 0, 0, OWN, 65531, PV},
    {C, 0xB004100, "GOST28147.89DIVER-CTR", 0, 16, 1, 0, false, 32, KN, 0, 252, 0, 0, OWN, 65532, PV | NI},
    // RFC 5529: like AES-CTR, Camellia-CTR takes a 4-byte nonce behind its key.
    {C, 0xB004F00, "Camellia-CTR", 4, 8, 1, 0, false, 16, KO, 0, 0, 0, 0, ANY, 24, 0},
    {C, 0xB040000, "GOST28147.89-DUMMY-CTR", 0, 8, 1, 0, false, 32, KN, 0, 0, 0, 0, ANY, 65500, PV | NI},
    {C, 0x29002F00, "AES-CCM64", 3, 8, 1, 8, true, 0, KR, 0, 14, 0, 0, ANY, 14, 0},
    {C, 0x29004F00, "Camellia-CCM64", 3, 8, 1, 8, true, 16, KO, 0, 0, 0, 0, ANY, 25, 0},
    {C, 0x2A002F00, "AES-GCM64", 4, 8, 1, 8, true, 0, KR, 0, 18, 0, 0, ANY, 18, 0},
    {C, 0x49002F00, "AES-CCM96", 3, 8, 1, 12, true, 0, KR, 0, 15, 0, 0, ANY, 15, 0},
    {C, 0x49004F00, "Camellia-CCM96", 3, 8, 1, 12, true, 16, KO, 0, 0, 0, 0, ANY, 26, 0},
    {C, 0x4A002F00, "AES-GCM96", 4, 8, 1, 12, true, 0, KR, 0, 19, 0, 0, ANY, 19, 0},
    {C, 0x69002F00, "AES-CCM128", 3, 8, 1, 16, true, 0, KR, 0, 16, 0, 0, ANY, 16, 0},
    {C, 0x69004F00, "Camellia-CCM128", 3, 8, 1, 16, true, 16, KO, 0, 0, 0, 0, ANY, 27, 0},
    {C, 0x6A002F00, "AES-GCM128", 4, 8, 1, 16, true, 0, KR, 0, 20, 0, 0, ANY, 20, 0},
    {C, 0x6C002F00, "NULL/AES-GMAC", 4, 8, 1, 16, true, 0, KR, 0, 23, 0, 0, ANY, 21, NI},
    {I, 0x14004000, "GOST28147.89-IMIT", 32, 0, 0, 4, false, 0, KN, 0, 65530, 250, 250, MRV, 65530, PV},
    {I, 0x14020000, "EP-FAST-MAC", 32, 0, 0, 4, false, 0, KN, 0, 0, 0, 0, ANY, 65400, PV},
    {I, 0x14040000, "GOST28147.89-DUMMY-IMIT", 32, 0, 0, 4, false, 0, KN, 0, 0, 0, 0, ANY, 65500, PV},
    {I, 0x46001200, "MD5-HMAC96", 16, 0, 0, 12, false, 0, KN, 0, 1, 0, 0, ANY, 1, 0},
    {I, 0x46001400, "SHA1-HMAC96", 20, 0, 0, 12, false, 0, KN, 0, 2, 0, 0, ANY, 2, 0},
    {I, 0x46003200, "GOST3411.94-HMAC96", 32, 0, 0, 12, false, 0, KN, 0, 65535, 0, 255, MRV, 65535, PV},
    {I, 0x47002F00, "AES-XCBC96", 16, 0, 0, 12, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {I, 0x4D002F00, "AES-CMAC96", 16, 0, 0, 12, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {I, 0x66001200, "MD5-HMAC128", 16, 0, 0, 16, false, 0, KN, 0, 0, 0, 0, ANY, 6, 0},
    {I, 0x66005000, "SHA2.256-HMAC128", 32, 0, 0, 16, false, 0, KN, 0, 5, 0, 0, ANY, 12, 0},
    {I, 0x66005400, "SHA3.256-HMAC128", 32, 0, 0, 16, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {I, 0x66013200, "GOST3411.12.256-HMAC128", 32, 0, 0, 16, false, 0, KN, 0, 65342, 0, 0, OWN, 65342, PV},
    {I, 0x6C002F10, "AES128-GMAC", 20, 8, 0, 16, true, 0, KN, 0, 11, 11, 0, ANY, 0, 0},
    {I, 0x6C002F18, "AES192-GMAC", 28, 8, 0, 16, true, 0, KN, 0, 12, 12, 0, ANY, 0, 0},
    {I, 0x6C002F20, "AES256-GMAC", 36, 8, 0, 16, true, 0, KN, 0, 13, 13, 0, ANY, 0, 0},
    {I, 0x86001400, "SHA1-HMAC160", 20, 0, 0, 20, false, 0, KN, 0, 0, 0, 0, ANY, 7, 0},
    {I, 0xA6005100, "SHA2.384-HMAC192", 48, 0, 0, 24, false, 0, KN, 0, 6, 0, 0, ANY, 13, 0},
    {I, 0xA6005500, "SHA3.384-HMAC192", 48, 0, 0, 24, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {I, 0xC6005200, "SHA2.512-HMAC256", 64, 0, 0, 32, false, 0, KN, 0, 7, 0, 0, ANY, 14, 0},
    {I, 0xC6005600, "SHA3.512-HMAC256", 64, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {I, 0xC6013300, "GOST3411.12.512-HMAC256", 64, 0, 0, 32, false, 0, KN, 0, 65345, 0, 0, OWN, 65345, PV},
    {Z, 0x1100100, "DEFLATE", 0, 0, 0, 0, false, 0, KN, 0, 2, 0, 0, ANY, 0, 0},
    {Z, 0x1100200, "LZS", 0, 0, 0, 0, false, 0, KN, 0, 3, 0, 0, ANY, 0, 0},
    {H, 0x1001200, "MD5", 0, 0, 0, 16, false, 0, KN, 1, 0, 2, 0, ANY, 0, 0},
    {H, 0x1001400, "SHA1", 0, 0, 0, 20, false, 0, KN, 2, 0, 3, 0, ANY, 0, 0},
    {H, 0x1003200, "GOST3411.94", 0, 0, 0, 32, false, 0, KN, 65535, 0, 255, 0, MRV, 0, 0},
    {H, 0x1005000, "SHA2.256", 0, 0, 0, 32, false, 0, KN, 4, 0, 5, 0, ANY, 0, 0},
    {H, 0x1005100, "SHA2.384", 0, 0, 0, 48, false, 0, KN, 5, 0, 6, 0, ANY, 0, 0},
    {H, 0x1005200, "SHA2.512", 0, 0, 0, 64, false, 0, KN, 6, 0, 7, 0, ANY, 0, 0},
    {H, 0x1005300, "SHA3.224", 0, 0, 0, 28, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {H, 0x1005400, "SHA3.256", 0, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {H, 0x1005500, "SHA3.384", 0, 0, 0, 48, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {H, 0x1005600, "SHA3.512", 0, 0, 0, 64, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {H, 0x1013200, "GOST3411.2012.256", 0, 0, 0, 32, false, 0, KN, 65342, 0, 0, 0, OWN, 0, 0},
    {H, 0x1013300, "GOST3411.2012.512", 0, 0, 0, 64, false, 0, KN, 65345, 0, 0, 0, OWN, 0, 0},
    {P, 0x6001200, "MD5-HMAC", 16, 0, 0, 16, false, 0, KN, 0, 0, 0, 0, ANY, 1, 0},
    {P, 0x6001400, "SHA1-HMAC", 20, 0, 0, 20, false, 0, KN, 0, 0, 0, 0, ANY, 2, 0},
    {P, 0x6003200, "GOST3411.94-HMAC", 32, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 65535, PV},
    {P, 0x6005000, "SHA2.256-HMAC", 32, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 5, 0},
    {P, 0x6005100, "SHA2.384-HMAC", 48, 0, 0, 48, false, 0, KN, 0, 0, 0, 0, ANY, 6, 0},
    {P, 0x6005200, "SHA2.512-HMAC", 64, 0, 0, 64, false, 0, KN, 0, 0, 0, 0, ANY, 7, 0},
    {P, 0x6005300, "SHA3.224-HMAC", 28, 0, 0, 28, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {P, 0x6005400, "SHA3.256-HMAC", 32, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {P, 0x6005500, "SHA3.384-HMAC", 48, 0, 0, 48, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {P, 0x6005600, "SHA3.512-HMAC", 64, 0, 0, 64, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {P, 0x6013200, "GOST3411.2012.256-HMAC", 32, 0, 0, 32, false, 0, KN, 0, 0, 0, 0, ANY, 65342, PV},
    {P, 0x6013300, "GOST3411.2012.512-HMAC", 64, 0, 0, 64, false, 0, KN, 0, 0, 0, 0, ANY, 65345, PV},
    {P, 0x7002F10, "AES128-XCBC", 16, 0, 0, 16, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {P, 0xD002F10, "AES128-CMAC", 16, 0, 0, 16, false, 0, KN, 0, 0, 0, 0, ANY, 0, 0},
    {D, 0x1004200, "GOST3410.2001VKO", 0, 0, 0, 0, false, 0, KN, 65295, 0, 0, 0, MRV, 65295, PV},
    {D, 0x1006000, "MODP-768", 0, 0, 0, 0, false, 0, KN, 1, 0, 0, 0, ANY, 1, 0},
    {D, 0x1006100, "MODP-1024", 0, 0, 0, 0, false, 0, KN, 2, 0, 0, 0, ANY, 2, 0},
    {D, 0x1006200, "MODP-1536", 0, 0, 0, 0, false, 0, KN, 5, 0, 0, 0, ANY, 5, 0},
    {D, 0x1006300, "MODP-2048", 0, 0, 0, 0, false, 0, KN, 14, 0, 0, 0, ANY, 14, 0},
    {D, 0x1006400, "MODP-3072", 0, 0, 0, 0, false, 0, KN, 15, 0, 0, 0, ANY, 15, 0},
    {D, 0x1006500, "MODP-4096", 0, 0, 0, 0, false, 0, KN, 16, 0, 0, 0, ANY, 16, 0},
    {D, 0x1006600, "MODP-6144", 0, 0, 0, 0, false, 0, KN, 17, 0, 0, 0, ANY, 17, 0},
    {D, 0x1006700, "MODP-8192", 0, 0, 0, 0, false, 0, KN, 18, 0, 0, 0, ANY, 18, 0},
    {D, 0x1007200, "ECP-192", 0, 0, 0, 0, false, 0, KN, 25, 0, 0, 0, ANY, 25, 0},
    {D, 0x1007300, "ECP-224", 0, 0, 0, 0, false, 0, KN, 26, 0, 0, 0, ANY, 26, 0},
    {D, 0x1007400, "ECP-256", 0, 0, 0, 0, false, 0, KN, 19, 0, 0, 0, ANY, 19, 0},
    {D, 0x1007500, "ECP-384", 0, 0, 0, 0, false, 0, KN, 20, 0, 0, 0, ANY, 20, 0},
    {D, 0x1007600, "ECP-521", 0, 0, 0, 0, false, 0, KN, 21, 0, 0, 0, ANY, 21, 0},
    {D, 0x1014200, "GOST3410.2012.256VKO", 0, 0, 0, 0, false, 0, KN, 65342, 0, 0, 0, OWN, 65342, PV},
    {D, 0x1014300, "GOST3410.2012.512VKO", 0, 0, 0, 0, false, 0, KN, 65345, 0, 0, 0, OWN, 65345, PV},
};

// The row of an id in a class (ciphers compared without their code).
const IkeAlgRow* find(uint32_t id, uint32_t cls) {
    // Only cipher ids lose their code here: 0x2002F20, AES-CBC with a 32-byte key, finds row
    // 0x2002F00. In the other classes the code is part of the identity, so AES128-XCBC matches
    // only as 0x7002F10.
    const uint32_t key = cls == C ? ikeAlgNoKey(id) : id;
    for (const IkeAlgRow& r : kTable)
        if (r.cls == cls && r.id == key) return &r;
    // An id that exists only in another class also ends here, which is what lets the validity
    // checks below be a plain null test.
    return nullptr;
}

// Exact id first, then without its code; any class.
const IkeAlgRow* findAny(uint32_t id) {
    // The exact pass has to come first, because 0x6C002F10 is both the integrity row AES128-GMAC
    // and the cipher NULL/AES-GMAC with a 16-byte key. This order makes the integrity row win;
    // callers that want the cipher use find with its class.
    for (const IkeAlgRow& r : kTable)
        if (r.id == id) return &r;
    // Reached by cipher ids with a key code, such as AES-GCM128 as 0x6A002F20, since cipher rows
    // are stored without one.
    for (const IkeAlgRow& r : kTable)
        if (r.cls == C && r.id == ikeAlgNoKey(id)) return &r;
    return nullptr;
}

// Key length in bytes that the id's code stands for, 0 when it has none.
uint32_t codeLength(uint32_t id) {
    const uint32_t code = ikeAlgKeyCode(id);
    // The low seven bits count bytes, or units of 32 bytes when the top bit is set: code 0x18
    // gives 24, code 0x82 gives 2 * 32 = 64.
    return (code & 0x7F) * ((code & 0x80) ? 32u : 1u);
}

}  // namespace

// The table has static storage, so the returned pointer and its rows stay valid for the whole run.
// count is written unconditionally and must not be null.
const IkeAlgRow* ikeAlgTable(unsigned* count) {
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

// Ignores a cipher's key code, so a returned row does not mean that the key length is acceptable;
// isKeyLenValid decides that.
const IkeAlgRow* ikeAlgRow(uint32_t id, uint32_t cls) { return find(id, cls); }

// Gives 1 when the row does encryption and integrity in one algorithm or is a GMAC, and 0 for an
// unknown id. Stripping the code first leads a GMAC id to its cipher row; the integrity rows are
// marked combined too, so both readings agree.
unsigned isCombined(uint32_t id) {
    const IkeAlgRow* r = findAny(ikeAlgNoKey(id));
    // Needed for ids whose row keeps the code: 0x7002F10 has no row once stripped and is found
    // only in full.
    if (r == nullptr) r = findAny(id);
    return r != nullptr && r->combined ? 1 : 0;
}

// Checks the key length in a cipher id; ids that are no cipher give 0.
unsigned isKeyLenValid(uint32_t id) {
    const uint32_t base = ikeAlgNoKey(id);
    const IkeAlgRow* r = find(id, C);
    if (r == nullptr) return 0;
    const uint32_t k = codeLength(id);
    // NULL is valid only without a key code. This must precede the next test, which rejects a
    // missing code for every other cipher.
    if (base == IKE_ALG_NULL_CIPHER) return ikeAlgKeyCode(id) == 0 ? 1 : 0;
    if (ikeAlgKeyCode(id) == 0) return 0;
    const uint32_t alg = ikeAlgProviderId(id);
    // The rule depends on the algorithm and not on its mode, so AES-CBC, AES-CTR and AES-GCM share
    // one case. Lengths are in bytes. A cipher added to the table also needs a case here, or the
    // default rejects it at any length.
    switch (alg) {
        case 0x01: return k == 8;
        case 0x03: return k == 24;
        case 0x2F:
        case 0x4F: return k == 16 || k == 24 || k == 32;
        case 0x40:
        case 0x41:
        case 0x400: return k == 32;
        default: return 0;
    }
}

// The key length the name carries: a cipher sent without a Key Length, at
// the key its code implies, and the PRFs named with their key (AES128-XCBC,
// AES128-CMAC).
unsigned isKeyLenFixed(uint32_t id) {
    // A cipher is decided here and never reaches the PRF lookup. 3DES-CBC at 24 bytes is fixed; at
    // another length it is not, so that the unusual length still shows up in algKeyLen.
    if (const IkeAlgRow* r = find(id, C)) return r->keyAttr == KN && id == ikeAlgWireId(*r) ? 1 : 0;
    const IkeAlgRow* r = find(id, P);
    return r != nullptr && ikeAlgKeyCode(r->id) != 0 ? 1 : 0;
}

// Gives 0 where the name already settles the length, otherwise the bytes from the code: 0 for
// DES-CBC at 8 bytes, 32 for AES-CBC with code 0x20.
uint32_t algKeyLen(uint32_t id) { return isKeyLenFixed(id) ? 0 : codeLength(id); }

// Bytes of key material the algorithm takes, including any salt, and 0 for unknown ids and for
// classes without a key.
uint32_t ikeCryptoKeyLen(uint32_t id) {
    const IkeAlgRow* r = findAny(id);
    if (r == nullptr) return 0;
    // AES-GCM128 with a 32-byte key needs 32 + 4 = 36 bytes. The GMAC integrity rows already
    // include the salt in keyLen (AES256-GMAC has 36), so both readings of a GMAC id give the same
    // sum.
    if (r->cls == C) return codeLength(id) + r->keyLen;
    return (r->cls == I || r->cls == P) ? r->keyLen : 0;
}

// The IV length is a column of its own and cannot be taken from the block length:
// GOST28147.89DIVER-CBC has a 16-byte IV with 8-byte blocks, and the counter modes have an IV with
// a block length of 1.
uint32_t ikeCryptoIVLen(uint32_t id) {
    const IkeAlgRow* r = find(id, C);
    if (r == nullptr) r = findAny(ikeAlgNoKey(id));
    if (r == nullptr) r = findAny(id);
    return r != nullptr ? r->ivLen : 0;
}

// Gives 0 for anything that is not a cipher, and 1 for the NULL cipher and the counter and
// combined modes, so a caller that divides or aligns by it must exclude 0.
uint32_t ikeCryptoBlockLen(uint32_t id) {
    const IkeAlgRow* r = find(id, C);
    return r != nullptr ? r->blockLen : 0;
}

// The meaning follows the class: the truncated check value of an integrity algorithm (SHA1-HMAC96
// 12), the full output of a PRF or hash (SHA1-HMAC 20), the tag of a combined cipher, and 0 for a
// plain cipher.
uint32_t ikeCryptoOutLen(uint32_t id) {
    const IkeAlgRow* r = findAny(id);
    return r != nullptr ? r->outLen : 0;
}

// Tests only that the cipher is known: AES-CBC with a 5-byte key code passes here and fails
// isKeyLenValid.
unsigned algCipherValid(uint32_t id) { return find(id, C) != nullptr; }
unsigned algIntegrityValid(uint32_t id) { return find(id, I) != nullptr; }
unsigned algCompressionValid(uint32_t id) { return find(id, Z) != nullptr; }
unsigned algHashValid(uint32_t id) { return find(id, H) != nullptr; }
unsigned algPrfValid(uint32_t id) { return find(id, P) != nullptr; }
unsigned algDhValid(uint32_t id) { return find(id, D) != nullptr; }

namespace {
// Hands back the caller's own unknown text, which may be null, when the id has no row in the
// class. A cipher's name does not show its key length.
const char* nameIn(uint32_t id, uint32_t cls, const char* unknown) {
    const IkeAlgRow* r = find(id, cls);
    return r != nullptr ? r->name : unknown;
}
}  // namespace

const char* algnameCipher(uint32_t id, const char* unknown) { return nameIn(id, C, unknown); }
const char* algnameIntegrity(uint32_t id, const char* unknown) { return nameIn(id, I, unknown); }
const char* algnameCompression(uint32_t id, const char* unknown) { return nameIn(id, Z, unknown); }
const char* algnameHash(uint32_t id, const char* unknown) { return nameIn(id, H, unknown); }
const char* algnamePrf(uint32_t id, const char* unknown) { return nameIn(id, P, unknown); }
const char* algnameDh(uint32_t id, const char* unknown) { return nameIn(id, D, unknown); }

// Fills info for an algorithm that is to be used in the kernel or in user space; bit 31 of flags
// selects the kernel, and the other bits are not looked at.
void ALGID2CP_AlgInfo(CP_ALG_INFO* info, uint32_t id, uint32_t cls, uint32_t flags) {
    // Clears what is not assigned below, among it BlocklenMin when the setting does not apply.
    memset(info, 0, sizeof *info);
    info->Id = ikeAlgProviderId(id);
    // A PRF is passed on under the integrity class; the other classes go through unchanged.
    info->Type = cls == IKE_CLASS_PRF ? (uint32_t)IKE_CLASS_INTEGRITY : cls;
    info->Mode = ikeAlgMode(id);
    // Minimum, maximum and actual length are equal, which leaves no choice of key size. The salt
    // is not counted here.
    info->KeylenMin = info->KeylenMax = info->Keylen = codeLength(id);
    const bool kernel = (flags & 0x80000000u) != 0;
    // For kernel ciphers BlocklenMin carries the limit from the setting instead of a block length.
    if (kernel && (cls == IKE_CLASS_CIPHER || cls == IKE_CLASS_COMBINED))
        info->BlocklenMin = LPARAMS::server.IKE.IPSEC_MAX_ICV_CHECK_FAILS.getValue();
    info->Blocklen = ikeCryptoBlockLen(id);
    info->Outlen = ikeCryptoOutLen(id);
    const uint32_t keyLen = ikeCryptoKeyLen(id);
    // For a cipher this is the salt: AES-GCM128 with a 32-byte key gives 36 - 32 = 4. The
    // comparison keeps the unsigned difference from wrapping when an unknown id has a key code but
    // ikeCryptoKeyLen gives 0.
    info->Noncelen = keyLen > info->Keylen ? keyLen - info->Keylen : 0;
    info->Flags = kernel ? CP_FLAG_KERNEL : CP_FLAG_USER;
}

// Puts a printable name into out, replacing its contents; name is one of the algname functions
// above.
void algnameWrap(std::string& out, const char* (*name)(uint32_t, const char*), uint32_t id) {
    out.clear();
    // Id 0 leaves out empty, so an unset algorithm does not appear as an unknown one.
    if (id == 0) return;
    // Passing null as the unknown text is what makes a missing row detectable here.
    const char* text = name(id, nullptr);
    if (text != nullptr) {
        out = text;
        return;
    }
    // The longest text is 8 + 8 + 1 characters and the terminator, 18 bytes, so it is never cut.
    char unknown[24];
    snprintf(unknown, sizeof unknown, "Unknown(%08X)", id);
    out = unknown;
}

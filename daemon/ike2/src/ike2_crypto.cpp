// The IKEv2 key set: derivations on provider instances, the AUTH MAC, and
// the protection of messages.
#include "ike2/ike2_crypto.h"

#include <openssl/crypto.h>
#include <string.h>

#include "cp/cryptofront.h"
#include "ike/ike_alg.h"
#include "ike/ike_host.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_keyfile.h"
#include "policy/lp_cfg_ids.h"
#include "secret_wipe.h"

namespace {

// Turns the negotiated algorithms, the Diffie-Hellman secret and the nonces into the keys of an
// IKE SA, then uses them to protect messages, key child SAs and compute AUTH values. setAlgs has
// to run first, because the later steps read the algorithm words it stores. computeSKEYSEED, or
// computeNewSKEYSEED on an existing SA's skD, yields the instance that computeSKs expands into
// skD, skA, skE and the AUTH keys; importKey fills skD, skA and skE from ready keys instead. In
// the key pairs, index 0 serves what this side sends and index 1 what it receives, so encrypt uses
// 0 and decrypt uses 1.
constexpr char kKeyPad[] = "Key Pad for IKEv2";
constexpr uint32_t kChildOpen = 0x80000000u;
constexpr uint32_t kChildMulticore = 0x88000000u;

// A provider step's status, stopping at the first failure.
#define TRY(expr)                         \
    do {                                  \
        const int status_ = (expr);       \
        if (status_ != 0) return status_; \
    } while (0)

// The combined-mode steps of a cipher instance: begin with the explicit IV
// and the associated data, the data, and the end with the tag (written on
// encryption, compared on decryption).
CP_ALG_INSTANCE* inst(IkeCryptoHandle h) { return static_cast<CP_ALG_INSTANCE*>(h); }
int status(int s) { return s == CP_OK ? 0 : s; }

// Runs one message through a combined-mode instance in up to three calls of the same step
// function. When opening, out is filled before the tag is compared, so its contents count only if
// the result is 0.
int aeadRun(IkeCryptoHandle h, bool seal, const uint8_t* iv, const uint8_t* aad, uint32_t aadLen, const uint8_t* in,
            uint8_t* out, uint32_t length, uint8_t* tag, uint32_t tagLen) {
    CP_ALG_INSTANCE* i = inst(h);
    if (i == nullptr) return CP_BAD_PARAMS;
    auto step = seal ? i->slots.fn.transform : i->slots.fn.inverse;
    if (step == nullptr) return CP_BAD_PARAMS;
    uint32_t n = tagLen;
    TRY(status(step(i, aad, aadLen, nullptr, &n, const_cast<uint8_t*>(iv))));
    // With no data the middle call is skipped, and the tag then covers the associated data alone.
    if (length != 0) {
        n = length;
        const int s = step(i, in, length, out, &n, nullptr);
        if (s != CP_OK) {
            // The end step is not reached after a data step fails, so the instance is reopened
            // here, without new key bytes, before the error goes back.
            i->slots.fn.reopen(i, nullptr, 0);
            return s;
        }
    }
    n = tagLen;
    const int s = step(i, nullptr, 0, tag, &n, seal ? nullptr : tag);
    // A tag mismatch gets the same code that decrypt returns for a wrong integrity MAC, so callers
    // test one value in both modes.
    if (s == CP_NOT_EQUAL) return IKE2_TAMPERED;
    return status(s);
}

// The cluster's copy of the key at the front of the key material: its need
// bytes, or the plug-in's own form of a key it holds (wrapped under its
// cluster key, and longer than the key: a GOST key leaves as a 75-byte
// SIMPLEBLOB), asked for by its size first. The attribute word tells the
// importing node which of the two it opens.
int exportCopy(IkeCryptoHandle keymat, uint32_t need, Ike2KeyCopy& copy) {
    uint32_t n = 0;
    int s = cryptoExportKey(keymat, need, nullptr, n);
    if (s != 0) return s;
    if (n == 0 || n > 0xFFFF) return CP_BAD_PARAMS;  // a record field holds at most 65535 bytes
    std::vector<uint8_t> bytes(n);
    uint32_t written = n;
    s = cryptoExportKey(keymat, need, bytes.data(), written);
    // The second call must fill exactly the size the first one announced; a different count would
    // leave a copy with a wrong length.
    if (s == 0 && written != n) s = CP_BAD_PARAMS;
    if (s == 0) {
        copy.assign(bytes.data(), n);
        // The length alone tells the forms apart: with need 32, an export of 32 bytes is marked as
        // the plain key, one of 75 bytes as wrapped.
        copy.attribute = n == need ? CP_ATTR_KEY : CP_ATTR_WRAPPED_KEY;
    }
    secret::wipe(bytes.data(), bytes.size());
    return s;
}

// Key copies are made only for an SA with the HA flag whose rule is not the PMP one. Both fields
// are read under the SA's lock, so the caller must not count on the answer after it returns.
bool exportsKeys(IkeSa* sa) {
    basekit::ObjectLevelLockable::Lock lock(*sa);
    return (sa->constFlags & IKE_SA_HA_ACTIVE) != 0 && sa->ikeRule != IKE_RULE_ID_PMP;
}

}  // namespace

// Takes the handle by reference and nulls it, so a second close, or a close after a failed
// derivation, does nothing.
void ike2CloseKeymat(IkeCryptoHandle& keymat) {
    if (keymat != nullptr) cp_vpn_app_close_keymat(keymat);
    keymat = nullptr;
}

void Ike2KeyCopy::wipe() {
    if (!bytes.empty()) secret::wipe(bytes.data(), bytes.size());
    bytes.clear();
}

// The old bytes are wiped before the new ones are copied, so p must not point into this object's
// own buffer.
void Ike2KeyCopy::assign(const uint8_t* p, size_t n) {
    wipe();
    bytes.assign(p, p + n);
}

// ---- the key set ----

Ike2Crypto::Ike2Crypto() {
    // Explicit IVs count up from a random start.
    if (!ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&ivCounter_), sizeof ivCounter_)) ivCounter_ = 0;
}

Ike2Crypto::~Ike2Crypto() { closeAll(); }

// Drops keys and their copies but keeps the algorithm words and lengths. computeSKs depends on
// that: it calls this first and then derives with the same prf, integrity and cipher.
void Ike2Crypto::closeAll() {
    cryptoClose(skD);
    for (int i = 0; i < 2; ++i) {
        cryptoClose(skA[i]);
        cryptoClose(skE[i]);
        rawA[i].wipe();
        rawE[i].wipe();
    }
    rawD.wipe();
}

int Ike2Crypto::setAlgs(const uint32_t* words) {
    integrity = words[1];
    cipher = words[2];
    prf = words[4];
    dhGroup = words[5];
    // A combined cipher comes with integrity 0 and makes its own tag, so the length is then taken
    // from the cipher.
    icvLen = (uint8_t)ikeCryptoOutLen(integrity != 0 ? integrity : cipher);
    ivLen = (uint8_t)ikeCryptoIVLen(cipher);
    return 0;
}

// Leaves in out a PRF instance keyed with SKEYSEED, which the caller owns; on failure out is null.
// The PRF is first keyed with the nonces, the shared secret is mixed in, and the result replaces
// the key inside the same instance, so SKEYSEED itself does not pass through a buffer here.
int Ike2Crypto::computeSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out) {
    out = nullptr;
    std::vector<uint8_t> key(nonces.initiator(), nonces.initiator() + nonces.total());
    if (isKeyLenFixed(prf)) {
        // A fixed-length PRF key: half from each nonce.
        const uint32_t half = ikeCryptoKeyLen(prf) / 2;
        // For a 32-byte PRF key, half is 16: nonces of 20 and 32 bytes give their first 16 bytes
        // each, while a nonce of 12 bytes ends in IKE2_SHORT_NONCE.
        const uint32_t ni = nonces.length(0), nr = nonces.length(1);
        if (ni < half || nr < half) return IKE2_SHORT_NONCE;
        key.assign(nonces.initiator(), nonces.initiator() + half);
        key.insert(key.end(), nonces.responder(), nonces.responder() + half);
    }
    IkeCryptoHandle h = nullptr;
    int s = cryptoOpen(prf, IKE_CLASS_PRF, 0, key.data(), (uint32_t)key.size(), h);
    secret::wipe(key.data(), key.size());
    if (s == 0) s = cryptoKdfMixKey(h, dhSecret);
    if (s == 0) s = cryptoKdfFiniAndReplaceKey(h);
    if (s != 0) {
        cryptoClose(h);
        return s;
    }
    out = h;
    return 0;
}

int Ike2Crypto::computeNewSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out) {
    // A heirPrf of 0 means that the new SA keeps this key set's PRF.
    return computeNewSKEYSEED(dhSecret, nonces, out, 0);
}

int Ike2Crypto::computeNewSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out,
                                   uint32_t heirPrf) {
    out = nullptr;
    if (skD == nullptr) return CP_BAD_PARAMS;
    IkeCryptoHandle keymat = nullptr;
    // SKEYSEED of a rekeyed SA is prf(SK_d of the old SA, new shared secret | Ni | Nr). The secret
    // has to be mixed before the nonces, or the two peers would derive different keys.
    int s = cryptoKdfMixKey(skD, dhSecret);
    if (s == 0) s = cryptoKdfMixData(skD, nonces.initiator(), nonces.total());
    if (s == 0) s = cryptoKdfFiniAndExpandKeymat(skD, keymat);
    if (s == 0) {
        if (heirPrf == 0 || heirPrf == prf) {
            s = cryptoOpen(prf, IKE_CLASS_PRF, 0, keymat, out);
        } else {
            // The heir expands with its own PRF, keyed with SKEYSEED's bytes
            // (their length is the old PRF's output, not the heir's key length).
            uint32_t n = 0;
            // The first call only asks for the size; the second writes the bytes and updates n,
            // which then serves as the key length for the heir's PRF.
            s = cryptoExportKey(keymat, 0, nullptr, n);
            std::vector<uint8_t> seed(n);
            if (s == 0) s = cryptoExportKey(keymat, 0, seed.data(), n);
            if (s == 0) s = cryptoOpen(heirPrf, IKE_CLASS_PRF, 0, seed.data(), n, out);
            secret::wipe(seed.data(), seed.size());
        }
    }
    ike2CloseKeymat(keymat);
    return s;
}

// Expands SKEYSEED with prf+ over Ni | Nr | SPIi | SPIr and cuts the stream in a fixed order:
// SK_d, SK_ai, SK_ar, SK_ei, SK_er, SK_pi, SK_pr. Both peers must cut it identically, so the order
// and the lengths cannot change. A non-null parts must point to two elements; with null the
// derivation stops after SK_er. On failure, keys already opened stay in place until the next
// closeAll.
int Ike2Crypto::computeSKs(IkeCryptoHandle skeyseed, IkeSa* sa, bool responder, Ike2CryptoAuth* parts,
                           const IkeNonces& nonces) {
    const unsigned r = responder ? 1 : 0;
    uint8_t block[17];
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        // The initiator's SPI goes first whichever side runs this: an initiator writes its own SPI
        // at offset 0, a responder at offset 8. Byte 16 is the round counter.
        memcpy(block + (r == 0 ? 0 : 8), &sa->mySpi, 8);
        memcpy(block + (r == 0 ? 8 : 0), &sa->peerSpi, 8);
    }
    block[16] = 0;
    // A fresh derivation replaces every key of an earlier one.
    closeAll();
    const bool exporting = exportsKeys(sa);
    const uint32_t prfKey = ikeCryptoKeyLen(prf);
    const uint32_t integKey = integrity != 0 ? ikeCryptoKeyLen(integrity) : 0;
    const uint32_t encKey = ikeCryptoKeyLen(cipher);
    // Indexed by k, the position in the key stream; entry 0 is unused because k starts at 1.
    const uint32_t lengths[8] = {0, prfKey, integKey, integKey, encKey, encKey, prfKey, prfKey};
    const unsigned last = parts != nullptr ? 7 : 5;
    const uint32_t cipherType = isCombined(cipher) ? IKE_CLASS_COMBINED : IKE_CLASS_CIPHER;

    IkeCryptoHandle keymat = nullptr;
    int s = 0;
#ifdef KORMINE_KEYFILE
    static const char* const kNames[8] = {"", "SK_d", "SK_ai", "SK_ar", "SK_ei", "SK_er", "SK_pi", "SK_pr"};
    ike_keyfile::Note note(2, block, block + 8, cipher, integrity, prf);
#endif
    for (unsigned k = 1; k <= last && s == 0; ++k) {
        const uint32_t need = lengths[k];
        // Tops up the key material only when the next key does not fit in what is left. With a
        // 32-byte PRF output and keys of 32, 32, 32, 16, 16, 32 and 32 bytes, SK_er uses the 16
        // bytes left by SK_ei, and the seven keys take six rounds.
        while (s == 0 && cryptoKeymatLen(keymat) < need) {
            ++block[16];
            // From round two on, prf+ puts the previous output block in front of the nonces; the
            // first round has none.
            if (block[16] > 1) s = cryptoKdfMixKey(skeyseed, skeyseed);
            if (s == 0) s = cryptoKdfMixData(skeyseed, nonces.initiator(), nonces.total());
            if (s == 0) s = cryptoKdfMixData(skeyseed, block, sizeof block);
            if (s == 0) s = cryptoKdfFiniAndExpandKeymat(skeyseed, keymat);
        }
        if (s != 0 || need == 0) continue;  // a combined cipher has no integrity keys
#ifdef KORMINE_KEYFILE
        note.add(kNames[k], keymat, need);
#endif
        // Maps initiator and responder keys to own and peer. For the initiator (r = 0), SK_ei with
        // k = 4 gives index 0 and SK_er with k = 5 gives 1; for the responder the two swap.
        const unsigned index = (r ^ k) & 1;
        Ike2KeyCopy* copy = k == 1 ? &rawD : (k <= 3 ? &rawA[index] : (k <= 5 ? &rawE[index] : nullptr));
        if (exporting && copy != nullptr) {
            // The copy is taken before the key is opened, because opening uses up the front of the
            // key material and the next key would be there afterwards.
            s = exportCopy(keymat, need, *copy);
            if (s != 0) break;
        }
        switch (k) {
            case 1:
                cryptoClose(skD);
                s = cryptoOpen(prf, IKE_CLASS_PRF, 0, keymat, skD);
                break;
            case 2:
            case 3:
                cryptoClose(skA[index]);
                s = cryptoOpen(integrity, IKE_CLASS_INTEGRITY, 0, keymat, skA[index]);
                break;
            case 4:
            case 5:
                cryptoClose(skE[index]);
                s = cryptoOpen(cipher, cipherType, 0, keymat, skE[index]);
                break;
            default:
                cryptoClose(parts[index].skP);
                // Opened as a MAC rather than as a PRF class instance, since macId feeds it with
                // cryptoAuth and ends it with cryptoFini.
                s = cryptoOpen(prf, IKE_CLASS_INTEGRITY, 0, keymat, parts[index].skP);
                break;
        }
    }
    ike2CloseKeymat(keymat);
    secret::wipe(block, sizeof block);
    if (s != 0) return s;
    ivLen = (uint8_t)ikeCryptoIVLen(cipher);
    blockLen = (uint8_t)ikeCryptoBlockLen(cipher);
#ifdef KORMINE_KEYFILE
    note.setLengths(ivLen, icvLen);
    if (blockLen != 0) note.write();
#endif
    // A cipher without a block length fails the derivation even though its keys opened.
    return blockLen == 0 ? -1 : 0;
}

// Derives the keys of a child SA bundle from SK_d and opens its instances for both directions. The
// material is prf+ over the optional fresh shared secret and the nonces. A null dhSecret means no
// new Diffie-Hellman exchange. On failure the bundle's instances are closed before returning.
int Ike2Crypto::openIPsecCrypto(IkeIPsecSa* entries, IkeCryptoHandle dhSecret, const IkeNonces& nonces, int role,
                                bool (*multicore)(unsigned protocol)) {
    IkeCryptoHandle keymat = nullptr;
    uint8_t counter = 1;
    int s = 0;
    auto fill = [&](uint32_t need) {
        while (s == 0 && cryptoKeymatLen(keymat) < need) {
            if (counter > 1) s = cryptoKdfMixKey(skD, skD);
            // The shared secret goes into each round, after the previous block and before the
            // nonces, as prf+ repeats its whole seed.
            if (s == 0 && dhSecret != nullptr) s = cryptoKdfMixKey(skD, dhSecret);
            if (s == 0) s = cryptoKdfMixData(skD, nonces.initiator(), nonces.total());
            if (s == 0) s = cryptoKdfMixData(skD, &counter, 1);
            if (s == 0) s = cryptoKdfFiniAndExpandKeymat(skD, keymat);
            ++counter;
        }
    };
    auto open = [&](uint32_t alg, int cls, unsigned protocol, IkeCryptoHandle& out) {
        // Sets the captured s on failure, which the next line, the slot loop and the pass loop all
        // test, so no further key is cut after an error.
        fill(ikeCryptoKeyLen(alg));
        if (s != 0) return;
        const uint32_t flags = multicore != nullptr && multicore(protocol) ? kChildMulticore : kChildOpen;
        cryptoClose(out);
        s = cryptoOpen(alg, algToType(cls, alg), flags & childFlagMask, keymat, out);
    };
    if (skD == nullptr) s = CP_BAD_PARAMS;
    IkeModuleOpens together;  // the instances of both directions: one round trip to the module
    for (int pass = 0; pass < 2 && s == 0; ++pass) {
        // Keys for traffic from initiator to responder are cut first. The initiator (role 0)
        // therefore fills its sending index 0 in the first pass, and the responder its receiving
        // index 1.
        const int index = (role ^ pass) & 1;
        int slot = 3, cls = 0;
        while (s == 0 && nextIPsecSa(entries, slot, cls)) {
            IkeIPsecSa::Slot& e = entries->slots[slot];
            if (cls == 1) {
                open(e.words[1], 1, (unsigned)slot, e.crypto[index]);
            } else if (cls == 2) {
                open(e.words[2], 2, (unsigned)slot, e.crypto[index]);
                // The encryption key must be cut before the integrity key of the same direction.
                // The integrity instance sits two places further on: crypto[2] for sending,
                // crypto[3] for receiving.
                if (s == 0 && e.words[1] != 0) open(e.words[1], 1, (unsigned)slot, e.crypto[2 + index]);
            } else {
                open(e.words[3], 3, (unsigned)slot, e.crypto[index]);
            }
        }
    }
    ike2CloseKeymat(keymat);
    // The opens were collected, so a status of 0 so far is not final; finish can still report a
    // failure, and the bundle is then closed as well.
    if (s == 0) s = together.finish();
    if (s != 0) closeIPsecCrypto(entries);
    return s;
}

int Ike2Crypto::encrypt(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset) {
    (void)in;  // protection is in place: in and out are the same message
    // Message layout: associated data up to ivOffset, the IV, the padded plaintext up to
    // icvOffset, then icvLen bytes that the caller must have reserved. With ivOffset 32, a 16-byte
    // IV and icvOffset 112, 64 bytes are encrypted.
    uint8_t* iv = out + ivOffset;
    uint8_t* plain = iv + ivLen;
    if (icvOffset < ivOffset + ivLen) return CP_BAD_PARAMS;
    const uint32_t length = icvOffset - ivOffset - ivLen;
    if (integrity != 0) {
        // A fresh unpredictable IV for every message (the cipher's own
        // chaining would make the next IV the last ciphertext block).
        if (!ikeHost().getRandomData(iv, ivLen)) return CP_INTERNAL_ERROR;
        TRY(cryptoSetIV(skE[0], iv));
        TRY(cryptoEncrypt(skE[0], plain, plain, length, iv));
        // The MAC covers everything from the header through the ciphertext, so it has to run after
        // the encryption.
        TRY(cryptoAuth(skA[0], out, icvOffset));
        uint8_t mac[64];
        const uint32_t full = ikeCryptoOutLen(integrity) > icvLen ? ikeCryptoOutLen(integrity) : icvLen;
        if (full > sizeof mac) return CP_BAD_PARAMS;
        TRY(cryptoFini(skA[0], mac, icvLen));
        memcpy(out + icvOffset, mac, icvLen);
        return 0;
    }
    // Combined mode: a counter IV never repeats under the key.
    const uint64_t n = ivCounter_++;
    // Writes the counter with its highest byte first: for an 8-byte IV the shifts run from 56 down
    // to 0, and 0x0102 ends in the bytes 01 02.
    for (unsigned i = 0; i < ivLen; ++i) iv[i] = (uint8_t)(n >> (8 * (ivLen - 1 - i)));
    return aeadRun(skE[0], true, iv, out, ivOffset, plain, plain, length, out + icvOffset, icvLen);
}

int Ike2Crypto::decrypt(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset) {
    if (icvOffset < ivOffset + ivLen) return CP_BAD_PARAMS;
    const uint8_t* iv = in + ivOffset;
    const uint8_t* cipherText = iv + ivLen;
    const uint32_t length = icvOffset - ivOffset - ivLen;
    if (integrity != 0) {
        uint8_t mac[64];
        if (icvLen > sizeof mac) return CP_BAD_PARAMS;
        // The MAC is checked before any decryption, so a changed message returns without touching
        // out.
        TRY(cryptoAuth(skA[1], in, icvOffset));
        TRY(cryptoFini(skA[1], mac, icvLen));
        if (CRYPTO_memcmp(mac, in + icvOffset, icvLen) != 0) return IKE2_TAMPERED;
        uint8_t ivCopy[16];
        // The cipher gets its own copy of the IV, as in is const and the received message must
        // stay as it arrived.
        memcpy(ivCopy, iv, ivLen < sizeof ivCopy ? ivLen : sizeof ivCopy);
        return cryptoDecrypt(skE[1], cipherText, out, length, ivCopy);
    }
    uint8_t tag[16];
    if (icvLen > sizeof tag) return CP_BAD_PARAMS;
    memcpy(tag, in + icvOffset, icvLen);
    return aeadRun(skE[1], false, iv, in, ivOffset, cipherText, out, length, tag, icvLen);
}

// Opens one key of a ready set: kind 0 is skD, 1 and 2 are skA for sending and receiving, 3 and 4
// the same for skE. Thus kind 4 fills skE[1], which decrypt uses. setAlgs must have run, since the
// algorithm comes from this object. The copy is stored before the open and stays even if that
// fails.
int Ike2Crypto::importKey(unsigned kind, const uint8_t* key, uint32_t length, bool wrapped) {
    const uint32_t flags = wrapped ? CP_VPN_APP_WRAPPED : 0;
    switch (kind) {
        case 0:
            rawD.assign(key, length);
            cryptoClose(skD);
            return cryptoOpen(prf, IKE_CLASS_PRF, flags, key, length, skD);
        case 1:
        case 2:
            rawA[kind - 1].assign(key, length);
            cryptoClose(skA[kind - 1]);
            return cryptoOpen(integrity, IKE_CLASS_INTEGRITY, flags, key, length, skA[kind - 1]);
        case 3:
        case 4:
            // An imported key set was never derived: its cipher's lengths come here.
            ivLen = (uint8_t)ikeCryptoIVLen(cipher);
            blockLen = (uint8_t)ikeCryptoBlockLen(cipher);
            rawE[kind - 3].assign(key, length);
            cryptoClose(skE[kind - 3]);
            return cryptoOpen(cipher, isCombined(cipher) ? IKE_CLASS_COMBINED : IKE_CLASS_CIPHER, flags, key, length,
                              skE[kind - 3]);
        default: return CP_BAD_PARAMS;
    }
}

// ---- the AUTH part ----

Ike2CryptoAuth::~Ike2CryptoAuth() {
    cryptoClose(skP);
    if (!macedId.empty()) secret::wipe(macedId.data(), macedId.size());
}

void Ike2CryptoAuth::macId(const Ike2Crypto& keys, uint32_t idHeader, const uint8_t* identity, uint32_t length) {
    // Sized to the full PRF output, because createAuthSK feeds the whole of it into the AUTH MAC.
    macedId.assign(ikeCryptoOutLen(keys.prf), 0);
    // The ID payload's first four body bytes in network order: 0x02000000 becomes 02 00 00 00. The
    // identity follows, so the MAC covers the payload without its generic header.
    uint8_t head[4] = {(uint8_t)(idHeader >> 24), (uint8_t)(idHeader >> 16), (uint8_t)(idHeader >> 8),
                       (uint8_t)idHeader};
    if (skP == nullptr) return;
    if (cryptoAuth(skP, head, 4) != 0) return;
    if (length != 0 && cryptoAuth(skP, identity, length) != 0) return;
    // As the steps above: a failure is not reported here.
    (void)cryptoFini(skP, macedId.data(), (uint32_t)macedId.size());
}

void Ike2PadKey::drop() {
    cryptoClose(mac);
    name.clear();
    prf = 0;
}

namespace {

// A MAC instance keyed with prf(key, "Key Pad for IKEv2").
int openPadded(const Ike2Crypto& keys, IkeCryptoHandle key, IkeCryptoHandle& mac) {
    IkeCryptoHandle keymat = nullptr;
    int s = key == nullptr ? CP_BAD_PARAMS : 0;
    // The length leaves out the string's terminating zero: 17 bytes are mixed, as the standard
    // defines the pad.
    if (s == 0) s = cryptoKdfMixData(key, reinterpret_cast<const uint8_t*>(kKeyPad), sizeof kKeyPad - 1);
    if (s == 0) s = cryptoKdfFiniAndExpandKeymat(key, keymat);
    if (s == 0) s = cryptoOpen(keys.prf, IKE_CLASS_INTEGRITY, 0, keymat, mac);
    ike2CloseKeymat(keymat);
    return s;
}

}  // namespace

int Ike2CryptoAuth::createAuthSK(const Ike2Crypto& keys, uint8_t* out, unsigned length, unsigned methodCode) {
    // The class sits in bits 24 to 28 of the code: 0x02000000 gives class 2, the pre-shared key,
    // and class 1 uses this side's or the peer's skP instead.
    const unsigned cls = methodCode >> 24 & 0x1F;
    IkeCryptoHandle mac = nullptr;
    bool kept = false;  // mac is padKey's
    int s;
    if (cls == 1) {
        s = openPadded(keys, skP, mac);
    } else if (cls == 2) {
        const char* name = credential.kind == IKE_CRD_PSK ? static_cast<const char*>(credential.object) : nullptr;
        // The kept MAC fits only the same key name under the same PRF; a change of either derives
        // it anew.
        if (padKey != nullptr && padKey->mac != nullptr && name != nullptr && padKey->prf == keys.prf &&
            padKey->name == name) {
            mac = padKey->mac;
            kept = true;
            s = 0;
        } else {
            IkeCryptoHandle psk = nullptr;
            // Returning at once is possible here because neither mac nor psk is held yet.
            TRY(cryptoOpen(keys.prf, IKE_CLASS_PRF, 0, credential, psk));
            s = openPadded(keys, psk, mac);
            cryptoClose(psk);
            if (s == 0 && padKey != nullptr && name != nullptr) {
                // From here padKey owns the MAC: the previous one is closed first, and kept stops
                // the end of this method from closing the new one.
                padKey->drop();
                padKey->mac = mac;
                padKey->name = name;
                padKey->prf = keys.prf;
                kept = true;
            }
        }
    } else {
        return IKE2_AUTH_UNSUPPORTED;
    }
    // The signed octets are the first message, the other side's nonce and the MACed identity, in
    // this order.
    if (s == 0) s = cryptoAuth(mac, firstMessage.data(), (uint32_t)firstMessage.size());
    if (s == 0 && nonceLength != 0) s = cryptoAuth(mac, nonce, nonceLength);
    if (s == 0) s = cryptoAuth(mac, macedId.data(), (uint32_t)macedId.size());
    if (s == 0) {
        // The end restarts the MAC under its key, ready for the other AUTH.
        std::vector<uint8_t> full(ikeCryptoOutLen(keys.prf) > length ? ikeCryptoOutLen(keys.prf) : length);
        s = cryptoFini(mac, full.data(), length);
        if (s == 0) memcpy(out, full.data(), length);
    }
    if (!kept)
        cryptoClose(mac);
    else if (s != 0)
        padKey->drop();  // a MAC left midway serves no other AUTH
    return s;
}

// The status says only whether the MAC could be computed; a wrong AUTH value still returns 0.
// Callers must look at verified, which becomes true only for a match of non-zero length.
int Ike2CryptoAuth::verifyAuthSK(const Ike2Crypto& keys, const uint8_t* received, unsigned length, unsigned methodCode,
                                 bool* verified) {
    *verified = false;
    std::vector<uint8_t> mine(length);
    const int s = createAuthSK(keys, mine.data(), length, methodCode);
    if (s == 0 && length != 0 && CRYPTO_memcmp(mine.data(), received, length) == 0) *verified = true;
    return s;
}

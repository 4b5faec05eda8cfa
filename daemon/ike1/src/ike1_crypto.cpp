// The IKEv1 key schedule (RFC 2409 section 5 and appendix B) over the
// engine's crypto binding.
//
// How the provider holds derived keys matters for the order of steps: an
// instance opened from another one is keyed with that instance's cached
// output, and feeding an instance drops its cache. So a SKEYID value is
// read (as key of the next instance, or exported) while its instance is
// still unfinished, and only then is the instance re-keyed with it.
#include "ike/ike1_crypto.h"

#include <string.h>

#include "ike/ike_alg.h"
#include "ike/ike_keyfile.h"

namespace {

constexpr uint32_t kHmacSha1 = 0x6001400;

void putMid(uint8_t out[4], uint32_t midNetworkOrder) { memcpy(out, &midNetworkOrder, 4); }

// hash(a | b) into out (out room: the hash's length).
int hashTwo(uint32_t alg, const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen, uint8_t* out,
            uint32_t outLen) {
    IkeCryptoHandle h = nullptr;
    int status = cryptoOpen(alg, IKE_CLASS_HASH, 0, IkeCryptoHandle(nullptr), h);
    if (status == 0) status = cryptoHash(h, a, alen);
    if (status == 0) status = cryptoHash(h, b, blen);
    if (status == 0) status = cryptoFini(h, out, outLen);
    cryptoClose(h);
    return status;
}

}  // namespace

Ike1Crypto::~Ike1Crypto() {
    cryptoClose(skeyidD);
    cryptoClose(skeyidA);
    cryptoClose(cipherKey);
    for (IkeData<32u>& e : exported) {
        if (e.size() != 0) memset(e.data(), 0, e.size());
        e.clear();
    }
}

unsigned Ike1Crypto::setAlgs(unsigned int* words) {
    cipher = words[2];
    integrity = words[1];
    prf = words[4] != 0 ? words[4] : ((integrity & 0xFFFF00u) | 0x6000000u);
    dhGroup = words[5];
    hashLen = (uint8_t)ikeCryptoOutLen(integrity);
    return hashLen;
}

int Ike1Crypto::computeSKEYIDs(const Ike1KeyContext& x, Ike1CryptoAuth& auth, void* secret, const IkeNonces& nonces) {
    // CKY-I | CKY-R | counter.
    uint8_t cookies[17];
    memcpy(cookies + (x.responder ? 8 : 0), x.ownSpi, 8);
    memcpy(cookies + (x.responder ? 0 : 8), x.peerSpi, 8);

    IkeCryptoHandle skeyid = nullptr;
    int status = 0;
    if (x.authClass == 2) {
        // SKEYID = prf(pre-shared-key, Ni_b | Nr_b)
        status = cryptoOpen(prf, IKE_CLASS_PRF, 0, auth.own, skeyid);
        if (status == 0) status = cryptoKdfMixData(skeyid, nonces.initiator(), nonces.total());
    } else if (x.authClass == 3) {
        // SKEYID = prf(Ni_b | Nr_b, g^xy)
        status = cryptoOpen(prf, IKE_CLASS_PRF, 0, nonces.initiator(), nonces.total(), skeyid);
        if (status == 0) status = cryptoKdfMixKey(skeyid, secret);
    } else {
        status = 404;
    }

#ifdef KORMINE_KEYFILE
    static const char* const kNames[3] = {"SKEYID_d", "SKEYID_a", "SKEYID_e"};
    ike_keyfile::Note note(1, cookies, cookies + 8, cipher, integrity, prf);
#endif
    IkeCryptoHandle* slot[3] = {&skeyidD, &skeyidA, &cipherKey};
    for (int i = 0; i < 3 && status == 0; ++i) {
        cryptoClose(*slot[i]);
        status = cryptoOpen(prf, IKE_CLASS_PRF, 0, skeyid, *slot[i]);
        if (status != 0) break;
        if (i > 0) {
            // The previous value is read before its instance is re-keyed with it.
            status = cryptoKdfMixKey(*slot[i], *slot[i - 1]);
            // SKEYID_d goes on as a PRF keyed with itself; SKEYID_a keeps
            // its value cached for the MAC opened from it below.
            if (status == 0 && i == 1) status = cryptoKdfFiniAndReplaceKey(*slot[0]);
            if (status != 0) break;
        }
        if (status == 0) status = cryptoKdfMixKey(*slot[i], secret);
        cookies[16] = (uint8_t)i;
        if (status == 0) status = cryptoKdfMixData(*slot[i], cookies, 17);
        if (status == 0 && x.exportKeys) {
            uint32_t n = 0;
            if (cryptoExportKey(*slot[i], 0, nullptr, n) != 0 || n > 0xFFFF) {
                status = 1;
                break;
            }
            exported[i].assign(nullptr, (uint16_t)n);
            if (cryptoExportKey(*slot[i], 0, exported[i].data(), n) != 0) status = 1;
        }
#ifdef KORMINE_KEYFILE
        // Read where the cluster copy is read: the value, not yet re-keyed.
        if (status == 0) note.add(kNames[i], *slot[i], ikeCryptoOutLen(prf));
#endif
    }
#ifdef KORMINE_KEYFILE
    if (status == 0) note.add("SKEYID", skeyid, ikeCryptoOutLen(prf));
#endif

    if (status == 0) {
        // SKEYID_e stays unfinished: the cipher key is expanded from it.
        IkeCryptoHandle keymat = nullptr;
        status = expandIkeKeymat(ikeCryptoKeyLen(cipher), cipherKey, keymat);
#ifdef KORMINE_KEYFILE
        if (status == 0) note.add("cipher_key", keymat, ikeCryptoKeyLen(cipher));
#endif
        if (status == 0) status = cryptoOpen(cipher, IKE_CLASS_CIPHER, 0, keymat, cipherKey);
        if (keymat != nullptr) cp_vpn_app_close_keymat(keymat);
    }
    if (status == 0) {
        IkeCryptoHandle mac = nullptr;
        status = cryptoOpen(prf, IKE_CLASS_INTEGRITY, 0, skeyidA, mac);
        cryptoClose(skeyidA);
        skeyidA = mac;
    }
    if (status != 0) cryptoClose(skeyidA);

    blockLen = (uint8_t)ikeCryptoBlockLen(cipher);
    if (status == 0 && blockLen == 0) status = -1;
    if (status == 0) {
#ifdef KORMINE_KEYFILE
        note.write();
#endif
        phase1Block.assign(nullptr, blockLen);
        cryptoClose(auth.skeyid);
        auth.skeyid = skeyid;
    } else {
        cryptoClose(skeyid);
    }
    return status;
}

int Ike1Crypto::expandIkeKeymat(unsigned int length, void*& s, void*& keymat) {
    int status = 0;
    if (ikeCryptoOutLen(prf) >= length) {
        // SKEYID_e itself: the cipher takes its key from the front.
        status = cryptoKdfFiniAndExpandKeymat(s, keymat);
    } else {
        status = cryptoKdfFiniAndReplaceKey(s);
        if (status == 0) return expandKeyedKeymat(length, s, keymat);
    }
    cryptoClose(s);
    return status;
}

int Ike1Crypto::expandKeyedKeymat(unsigned int length, void*& s, void*& keymat) {
    // K1 = prf(SKEYID_e, 0), Kn+1 = prf(SKEYID_e, Kn)
    const uint8_t zero = 0;
    int status = cryptoKdfMixData(s, &zero, 1);
    while (status == 0) {
        status = cryptoKdfFiniAndExpandKeymat(s, keymat);
        if (status != 0 || cryptoKeymatLen(keymat) >= length) break;
        status = cryptoKdfMixKey(s, s);
    }
    cryptoClose(s);
    return status;
}

int Ike1Crypto::ipsecKeymat(uint8_t protocol, uint32_t spi, void* secret, const IkeNonces& nonces, uint32_t length,
                            void*& keymat) {
    // No phase-1 keys (the SA never got SKEYID_d): nothing to derive from.
    if (skeyidD == nullptr) return -1;
    uint8_t protoSpi[5];
    protoSpi[0] = protocol;
    memcpy(protoSpi + 1, &spi, 4);
    int status = 0;
    // K1 = prf(SKEYID_d, [g^xy |] protocol | SPI | Ni_b | Nr_b), Kn+1 = prf(SKEYID_d, Kn | ...)
    for (bool first = keymat == nullptr; status == 0 && cryptoKeymatLen(keymat) < length; first = false) {
        if (!first) status = cryptoKdfMixKey(skeyidD, skeyidD);
        if (status == 0 && secret != nullptr) status = cryptoKdfMixKey(skeyidD, secret);
        if (status == 0) status = cryptoKdfMixData(skeyidD, protoSpi, 5);
        if (status == 0) status = cryptoKdfMixData(skeyidD, nonces.initiator(), nonces.total());
        if (status == 0) status = cryptoKdfFiniAndExpandKeymat(skeyidD, keymat);
    }
    return status;
}

int Ike1Crypto::openIPsecCrypto(IkeIPsecSa* sa, void* secret, const IkeNonces& nonces, const IPSEC_RULE_ID& rule) {
    unsigned mask = 0;
    for (int s = 0; s < 3; ++s)
        if (sa->slots[s].spi[0] != 0 && sa->slots[s].spi[1] != 0) mask |= 1u << s;
    int status = 0;
    IkeModuleOpens together;  // the instances of both directions: one round trip to the module
    for (int pass = 0; pass < 2 && status == 0; ++pass) {
        int index = 3, cls = 0;
        while (status == 0 && nextIPsecSa(sa, index, cls)) {
            if ((mask & (1u << index)) == 0) continue;
            IkeIPsecSa::Slot& slot = sa->slots[index];
            const uint32_t alg = slot.words[cls];
            const uint32_t flags =
                ikeHost().lpIPsecRuleProtoMulticore(rule, mask, (IkeProtocol)(1u << index)) ? 0x88000000u : 0x80000000u;
            const uint32_t open = flags & childFlagMask;
            IkeCryptoHandle keymat = nullptr;
            status = ipsecKeymat((uint8_t)(index + 2), slot.spi[pass], secret, nonces, ikeCryptoKeyLen(alg), keymat);
            if (status == 0 && keymat == nullptr && cls == 3) {
                // A compressor takes no key: an empty one still carries the
                // several-cores request to the instance.
                status = cryptoOpen(alg, algToType(cls, alg), open, static_cast<const uint8_t*>(nullptr), 0,
                                    slot.crypto[pass]);
            } else if (status == 0) {
                status = cryptoOpen(alg, algToType(cls, alg), open, keymat, slot.crypto[pass]);
            }
            // ESP's integrity key follows its cipher key in the same material.
            const uint32_t integ = slot.words[1];
            if (status == 0 && index == IKE_PROTO_ESP && integ != 0) {
                const uint32_t need = ikeCryptoKeyLen(integ);
                // More blocks continue the chain when what is left is short.
                if (cryptoKeymatLen(keymat) < need)
                    status = ipsecKeymat((uint8_t)(index + 2), slot.spi[pass], secret, nonces, need, keymat);
                if (status == 0) status = cryptoOpen(integ, algToType(1, integ), open, keymat, slot.crypto[2 + pass]);
            }
            if (keymat != nullptr) cp_vpn_app_close_keymat(keymat);
        }
    }
    if (status == 0) status = together.finish();
    if (status != 0) closeIPsecCrypto(sa);
    return status;
}

int Ike1Crypto::computePh2Hash(unsigned short mode, unsigned int mid, IkeNonces* nonces, unsigned char* data,
                               unsigned int length, unsigned char* out) {
    uint8_t m[4];
    putMid(m, mid);
    int status = 0;
    if (mode == 3) {
        const uint8_t zero = 0;
        status = cryptoAuth(skeyidA, &zero, 1);
        if (status == 0) status = cryptoAuth(skeyidA, m, 4);
        if (status == 0) status = cryptoAuth(skeyidA, nonces->initiator(), nonces->total());
    } else {
        status = cryptoAuth(skeyidA, m, 4);
        if (status == 0 && mode != 1) status = cryptoAuth(skeyidA, nonces->initiator(), nonces->initiatorLength());
        if (status == 0 && length != 0) status = cryptoAuth(skeyidA, data, length);
    }
    if (status == 0) status = cryptoFini(skeyidA, out, hashLen);
    return status;
}

void Ike1Crypto::saveLastBlock(const Ike1CryptoProtect& protect) {
    phase1Block.assign(protect.lastBlock.data(),
                       blockLen <= protect.lastBlock.size() ? blockLen : protect.lastBlock.size());
}

int Ike1CryptoProtect::initIV(Ike1Crypto& keys, const IkeDataPtr* ke) {
    if (keys.blockLen > keys.hashLen) return -1;
    crypto = &keys;
    uint8_t out[64] = {0};
    const int status = hashTwo(keys.integrity, ke[0].data, ke[0].length, ke[1].data, ke[1].length, out, keys.hashLen);
    iv.assign(out, keys.blockLen);
    lastBlock.assign(out, keys.blockLen);
    return status;
}

int Ike1CryptoProtect::initIV(Ike1Crypto& keys, unsigned int mid, const IkeData<16u>& base) {
    crypto = &keys;
    uint8_t m[4];
    putMid(m, mid);
    uint8_t out[64] = {0};
    const int status = hashTwo(keys.integrity, base.data(), base.size(), m, 4, out, keys.hashLen);
    iv.assign(out, keys.blockLen <= keys.hashLen ? keys.blockLen : keys.hashLen);
    return status;
}

int Ike1CryptoProtect::encrypt(unsigned char* data, unsigned int length) {
    if (length == 0 || crypto == nullptr) return 1;
    const unsigned b = crypto->blockLen;
    if (b == 0 || length % b != 0 || iv.size() != b) return 1;
    uint8_t chain[16];
    memcpy(chain, iv.data(), b);
    int status = cryptoSetIV(crypto->cipherKey, chain);
    uint8_t used[16];
    if (status == 0) status = cryptoEncrypt(crypto->cipherKey, data, data, length, used);
    if (status != 0) return status;
    lastBlock.assign(data + length - b, (uint16_t)b);
    iv = lastBlock;
    return 0;
}

int Ike1CryptoProtect::decrypt(unsigned char* in, unsigned char* out, unsigned int length) {
    if (length == 0 || crypto == nullptr) return 1;
    const unsigned b = crypto->blockLen;
    if (b == 0 || length % b != 0 || iv.size() != b) return 1;
    // Kept aside before decrypting: in and out may be the same buffer.
    lastBlock.assign(in + length - b, (uint16_t)b);
    uint8_t chain[16];
    memcpy(chain, iv.data(), b);
    return cryptoDecrypt(crypto->cipherKey, in, out, length, chain);
}

Ike1CryptoAuth::~Ike1CryptoAuth() { cryptoClose(skeyid); }

void Ike1CryptoAuth::setAlgs(unsigned int* words, Ike1Crypto& crypto) {
    prf = crypto.prf;
    const uint32_t method = words[0];
    if (((method >> 24) & 0x1F) == 3) {
        switch ((method >> 8) & 0xFFFF) {
            case 3: prf = kHmacSha1; break;
            case 5:
            case 6: prf = 0x6003200; break;
            case 7: prf = 0x6013200; break;
            case 8: prf = 0x6013300; break;
            default: break;
        }
    }
    outLen = (uint8_t)ikeCryptoOutLen(prf);
}

int Ike1CryptoAuth::computePh1Hash(const Ike1KeyContext& x, int side, const IkeDataPtr* ke, const IkeDataPtr& saBody,
                                   uint32_t idHeader, const IkeIdPtr& id, unsigned char* out) {
    // s = 0: CKY-I | CKY-R; s = 1: CKY-R | CKY-I.
    uint8_t cookies[16];
    const int own = (x.responder ? 1 : 0) ^ (side ? 1 : 0);
    memcpy(cookies + own * 8, x.ownSpi, 8);
    memcpy(cookies + (1 - own) * 8, x.peerSpi, 8);
    IkeCryptoHandle mac = nullptr;
    int status = cryptoOpen(prf, IKE_CLASS_INTEGRITY, 0, skeyid, mac);
    const int s = side ? 1 : 0;
    if (status == 0) status = cryptoAuth(mac, ke[s].data, ke[s].length);
    if (status == 0) status = cryptoAuth(mac, ke[1 - s].data, ke[1 - s].length);
    if (status == 0) status = cryptoAuth(mac, cookies, 16);
    if (status == 0) status = cryptoAuth(mac, saBody.data, saBody.length);
    if (status == 0) status = cryptoAuth(mac, reinterpret_cast<const uint8_t*>(&idHeader), 4);
    if (status == 0 && id.length != 0) status = cryptoAuth(mac, id.data, id.length);
    if (status == 0) status = cryptoFini(mac, out, outLen);
    cryptoClose(mac);
    return status;
}

int Ike1CryptoAuth::computePh1Hash(const Ike1KeyContext& x, int side, const IkeDataPtr* ke, const IkeDataPtr& saBody,
                                   uint32_t idHeader, const IkeIdPtr& id, IkeData<32u>& out) {
    IkeData<32u> sized;
    sized.assign(nullptr, outLen);
    memcpy(sized.data(), out.data(), out.size() < outLen ? out.size() : outLen);
    out = sized;
    return computePh1Hash(x, side, ke, saBody, idHeader, id, out.data());
}

uint32_t IkeGetAssociatedHash(IkeAuthMethod method, IkeCredentialType type) {
    const uint32_t cls = method > 0xFFFFFF ? (method >> 24) & 0x1F : method;
    if (cls != 3) return 0;
    switch (type) {
        case 3: return 0x1001400;
        case 5:
        case 6: return 0x1003200;
        case 7: return 0x1013200;
        case 8: return 0x1013300;
        default: return 0;
    }
}

// A response as the peer would send it, formed by the test under the IKE
// SA's keys of the peer's side (the copies an active cluster node keeps):
// AES-CBC-128 and HMAC-SHA2-256-128, as the IKEv2 exchange tests negotiate.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "ike/ike_wire.h"
#include "ike2/ike2_sa.h"

namespace ikt {

// The model's header (after `marker` bytes of non-ESP marker: its SPIs,
// message ID and flags) over an Encrypted payload holding these inner
// payloads (the first of type next).
inline std::vector<uint8_t> forgedAnswer(IkeSa* sa, const std::vector<uint8_t>& model, uint8_t next,
                                         const std::vector<uint8_t>& inner, size_t marker = 4) {
    auto* sa2 = static_cast<Ike2Sa*>(sa);
    const std::vector<uint8_t>& enc = sa2->keys.rawE[1].bytes;  // our copies: own side first
    const std::vector<uint8_t>& integ = sa2->keys.rawA[1].bytes;
    std::vector<uint8_t> plain = inner;
    const size_t pad = 15 - plain.size() % 16;
    plain.insert(plain.end(), pad, 0);
    plain.push_back((uint8_t)pad);
    const size_t skLength = 4 + 16 + plain.size() + 16;
    const std::vector<uint8_t> iv(16, 0x5a);
    std::vector<uint8_t> out(model.begin(), model.begin() + (long)(marker + 28));
    out[marker + 16] = 46;  // Encrypted
    for (uint8_t b : {next, uint8_t(0), (uint8_t)(skLength >> 8), (uint8_t)skLength}) out.push_back(b);
    out.insert(out.end(), iv.begin(), iv.end());
    std::vector<uint8_t> cipher(plain.size());
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, enc.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), (int)plain.size());
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), cipher.begin(), cipher.end());
    ikePut32(out.data() + marker + 24, (uint32_t)(out.size() - marker + 16));
    uint8_t icv[32];
    unsigned m = 0;
    HMAC(EVP_sha256(), integ.data(), (int)integ.size(), out.data() + marker, out.size() - marker, icv, &m);
    out.insert(out.end(), icv, icv + 16);
    return out;
}

}  // namespace ikt

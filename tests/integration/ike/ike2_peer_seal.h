// Messages as charon would send them on an IKE SA that it made with our
// responder (proposal AES-CBC-128 with HMAC-SHA2-256-128), sealed and
// opened with charon's keys of its direction: for requests that charon
// itself does not send.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <utility>
#include <vector>

#include "ike2_charon_fixture.h"

namespace {

// charon's keys of its own direction: encryption and integrity.
struct PeerKeys {
    Bytes e, a;
};

// Our peer-side copies of them on the SA.
inline PeerKeys peerKeys(IkeSa* sa) {
    auto* sa2 = static_cast<Ike2Sa*>(sa);
    return {sa2->keys.rawE[1].bytes, sa2->keys.rawA[1].bytes};
}

// As charon logged them (for an SA whose keys we have not derived yet).
inline PeerKeys loggedPeerKeys(const std::string& logFile) {
    const auto logged = charonKeys(logFile);
    const auto bytes = [&](const char* name) {
        Bytes b;
        const auto it = logged.find(name);
        if (it == logged.end()) return b;
        for (size_t i = 0; i + 1 < it->second.size(); i += 2)
            b.push_back((uint8_t)std::stoul(it->second.substr(i, 2), nullptr, 16));
        return b;
    };
    return {bytes("Sk_ei"), bytes("Sk_ai")};
}

// A request (by default INFORMATIONAL) as charon would send it with those
// keys, with that inner payload chain (first payload type, bytes), behind
// the non-ESP marker.
inline Bytes sealAsPeer(const PeerKeys& keys, const uint8_t spis[16], uint32_t mid, uint8_t first, const Bytes& inner,
                        uint8_t exchange = 37) {
    const Bytes& ek = keys.e;
    const Bytes& ak = keys.a;
    Bytes plain = inner;
    const size_t pad = 15 - plain.size() % 16;
    plain.insert(plain.end(), pad, 0);
    plain.push_back((uint8_t)pad);
    Bytes iv(16);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = (uint8_t)(0xA0 + i + mid);
    Bytes cipher(plain.size());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, ek.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, cipher.data(), &n, plain.data(), (int)plain.size());
    EVP_CIPHER_CTX_free(c);
    const size_t skLength = 4 + iv.size() + cipher.size() + 16;
    Bytes m(spis, spis + 16);
    m.insert(m.end(), {46, 0x20, exchange, 0x08});
    for (int s = 24; s >= 0; s -= 8) m.push_back((uint8_t)(mid >> s));
    const uint32_t total = (uint32_t)(IKE_HEADER_SIZE + skLength);
    for (int s = 24; s >= 0; s -= 8) m.push_back((uint8_t)(total >> s));
    m.insert(m.end(), {first, 0, (uint8_t)(skLength >> 8), (uint8_t)skLength});
    m.insert(m.end(), iv.begin(), iv.end());
    m.insert(m.end(), cipher.begin(), cipher.end());
    uint8_t icv[32];
    unsigned icvLength = 0;
    HMAC(EVP_sha256(), ak.data(), (int)ak.size(), m.data(), m.size(), icv, &icvLength);
    m.insert(m.end(), icv, icv + 16);
    m.insert(m.begin(), 4, 0);
    return m;
}

// The same with our peer-side copies of the SA's keys.
inline Bytes sealAsPeer(IkeSa* sa, const uint8_t spis[16], uint32_t mid, uint8_t first, const Bytes& inner,
                        uint8_t exchange = 37) {
    return sealAsPeer(peerKeys(sa), spis, mid, first, inner, exchange);
}

// Payloads (type, body) chained in order, headers and lengths filled in.
inline Bytes chain(const std::vector<std::pair<uint8_t, Bytes>>& payloads) {
    Bytes out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& body = payloads[i].second;
        const size_t length = 4 + body.size();
        out.insert(out.end(), {(uint8_t)(i + 1 < payloads.size() ? payloads[i + 1].first : 0), 0,
                               (uint8_t)(length >> 8), (uint8_t)length});
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The inner payloads (type, body) of charon's Encrypted message (behind
// the non-ESP marker) opened with its keys; empty when it does not open.
inline std::vector<std::pair<uint8_t, Bytes>> openFromPeer(const PeerKeys& keys, const Bytes& gram) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    const size_t at = 4 + IKE_HEADER_SIZE;  // the Encrypted payload
    if (gram.size() < at + 4 + 16 + 16 + 16 || gram[4 + 16] != 46) return out;
    const Bytes& ek = keys.e;
    if (ek.size() != 16) return out;
    const uint8_t* iv = &gram[at + 4];
    const size_t cipherLength = gram.size() - (at + 4 + 16) - 16;
    if (cipherLength % 16 != 0) return out;
    Bytes plain(cipherLength);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, ek.data(), iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, plain.data(), &n, &gram[at + 4 + 16], (int)cipherLength);
    EVP_CIPHER_CTX_free(c);
    const size_t end = plain.size() - 1 - plain.back();
    uint8_t type = gram[at];
    for (size_t p = 0; type != 0 && p + 4 <= end;) {
        const size_t length = (size_t)(plain[p + 2] << 8 | plain[p + 3]);
        if (length < 4 || p + length > end) return {};
        out.push_back({type, Bytes(plain.begin() + (long)p + 4, plain.begin() + (long)(p + length))});
        type = plain[p];
        p += length;
    }
    return out;
}

}  // namespace

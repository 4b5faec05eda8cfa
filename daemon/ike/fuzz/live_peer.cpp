#include "live_peer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>

namespace livefuzz {

namespace {

// The MODP-2048 group's prime (generator 2).
const char kModp2048[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

struct Group {
    BIGNUM *p = nullptr, *g = nullptr, *x = nullptr;
    BN_CTX* ctx = BN_CTX_new();
    Bytes pub;
    Group() {
        BN_hex2bn(&p, kModp2048);
        BN_dec2bn(&g, "2");
        BN_hex2bn(&x, "6B6F726D696E652066757A7A20696E69746961746F722073656372657420303031");
        BIGNUM* y = BN_new();
        BN_mod_exp(y, g, x, p, ctx);
        pub.resize(kModpLength);
        BN_bn2binpad(y, pub.data(), (int)pub.size());
        BN_free(y);
    }
};

Group& group() {
    static Group g;
    return g;
}

}  // namespace

const Bytes& modpPublic() { return group().pub; }

Bytes modpShared(const Bytes& other) {
    Group& gr = group();
    Bytes out;
    BIGNUM* y = BN_bin2bn(other.data(), (int)other.size(), nullptr);
    BIGNUM* z = BN_new();
    if (BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, gr.p) < 0 && BN_mod_exp(z, y, gr.x, gr.p, gr.ctx)) {
        out.resize(kModpLength);
        BN_bn2binpad(z, out.data(), (int)out.size());
    }
    BN_free(y);
    BN_free(z);
    return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    uint8_t out[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

bool split(uint8_t first, const uint8_t* p, size_t n, bool exact, std::vector<Payload>& out) {
    uint8_t type = first;
    size_t at = 0;
    while (type != 0) {
        if (at + 4 > n) return false;
        const size_t length = (size_t)(p[at + 2] << 8 | p[at + 3]);
        if (length < 4 || at + length > n) return false;
        out.push_back({type, p[at + 1], Bytes(p + at + 4, p + at + length)});
        type = p[at];
        at += length;
    }
    return !exact || at == n;
}

Bytes join(const std::vector<Payload>& payloads, size_t from) {
    Bytes out;
    for (size_t i = from; i < payloads.size(); ++i) {
        const size_t at = out.size();
        out.resize(at + 4);
        out[at] = i + 1 < payloads.size() ? payloads[i + 1].type : 0;
        out[at + 1] = payloads[i].flags;
        put16(out, at + 2, 4 + payloads[i].body.size());
        out.insert(out.end(), payloads[i].body.begin(), payloads[i].body.end());
    }
    return out;
}

const Payload* find(const std::vector<Payload>& payloads, uint8_t type) {
    for (const Payload& p : payloads)
        if (p.type == type) return &p;
    return nullptr;
}

void put16(Bytes& b, size_t at, size_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void forEachRecord(const uint8_t* data, size_t size, const std::function<void(uint8_t, const Bytes&)>& take) {
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t tag = data[at];
        size_t length = (size_t)(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        if (length > size - at) length = size - at;
        const Bytes body(data + at, data + at + length);
        at += length;
        take(tag, body);
    }
}

Bytes readSeed(const char* path) {
    Bytes out;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return out;
    uint8_t buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

void sendRaw(const Bytes& body, uint16_t port, bool marker) {
    if (body.empty()) {
        advance(30);
        return;
    }
    Bytes m = body;
    if (port == 4500 && marker) m.insert(m.begin(), 4, 0);
    trace(m, deliver(m, port));
}

}  // namespace livefuzz

// libFuzzer target through live IKEv2 exchanges with our responder (the
// real engine, exchanges and provider, see live_engine.h). The harness
// plays the initiator with its own computation over OpenSSL: its MODP-2048
// key, the SKEYSEED and SK_* of the responder's IKE_SA_INIT answer, the
// preshared-key AUTH, and SK or SKF protection of the input's payload
// chains, so that mangled payloads inside them reach the handlers of
// IKE_AUTH, CREATE_CHILD_SA and INFORMATIONAL.
//
// Input: one byte of choices, then records of tag (1), length (2, big
// endian) and that many bytes (fewer at the end). The tag's low 2 bits:
//   0  raw datagram, sent as it is (at 4500 behind the marker unless
//      choice bit 1); an empty one moves the clock 30 s on instead
//   1  IKE_SA_INIT request: first payload type (1), payload chain; the
//      harness's header (own SPI, message ID 0), a MODP-2048 KE body
//      carries the harness's public value; the answer gives the keys.
//      With tag bit 5 an exchange type (1) comes first and replaces
//      IKE_SA_INIT's (a first request of another type); tag bits 2-4 vary
//      the own SPI (another initiator's SA)
//   2  protected request: exchange type (1), first inner payload type (1),
//      inner payload chain, sealed in SK with the next message ID
//   3  the same split into (tag >> 2 & 7) + 1 SKF fragments
// Tag bit 5 on 2 and 3: the message ID is not advanced afterwards (a
// retransmission or a replay comes next). Choices: bit 0 the responder is
// reached at 4500 (non-ESP marker), bit 1 no marker on raw datagrams,
// bit 2 AUTH payloads of the preshared-key method are left as given
// (otherwise the harness computes them for the IDi of the chain), bit 3
// the responder has an address pool (and requires a configuration
// request in IKE_AUTH).
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "host_services.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike_fakes.h"
#include "live_engine.h"

using livefuzz::Bytes;

// No IKEv1 in this target.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }

namespace {

// The IKEv2 side of the fixed services: the IKE tests' policy with the
// preshared key, their SA database and address pool (host_services.h).
void startServices() {
    ike2SetPayloadHandlers();
    ike2SetFragmentHandlers();
    ike2SetSaPolicy(khost::ike2Policy());
}

void resetServices() {
    using ikt::host;
    host().ownPsk = host().peerPsk = "live";
    host().psks = {{"live", livefuzz::kSecret}};
    host().ownEmail = "responder@kormine.test";
    host().responderRules[2] = IKE_RULE_ID{1};
    host().addresses[2] = {{IkeIpPort(livefuzz::kOwn, 500), IkeIpPort(livefuzz::kPeer, 500)}};
    // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048 and ECP-256.
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}, {5, 0x1007400}};
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
    khost::policy().psks = {{"live", livefuzz::kSecret}};
    khost::policy().refuseSelectors = false;
    // The fake SA database keeps a record of every deletion: a fresh one per input.
    khost::sadb().~FakeSadb();
    new (&khost::sadb()) khost::FakeSadb([] {
        static uint32_t spi = 0x1000;
        return ++spi;
    });
    // No address pool unless the input asks for one (a responder with a
    // pool requires the peer's configuration request).
    khost::pool().serve(false);
    ikeCookie.reset();
}

// No kernel-level provider here: child keys open at user level.
void prepareSa(IkeSa* sa) {
    if (sa->version == IKE_VERSION_2) static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
}

// The MODP-2048 group's prime (generator 2).
const char kModp2048[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr size_t kModpLength = 256;

struct Group {
    BIGNUM *p = nullptr, *g = nullptr, *x = nullptr;
    BN_CTX* ctx = nullptr;
    Bytes pub;
    Group() {
        ctx = BN_CTX_new();
        BN_hex2bn(&p, kModp2048);
        BN_dec2bn(&g, "2");
        // A fixed private value: the runs stay deterministic, and the
        // public value is computed once.
        BN_hex2bn(&x, "6B6F726D696E652066757A7A20696E69746961746F722073656372657420303031");
        BIGNUM* y = BN_new();
        BN_mod_exp(y, g, x, p, ctx);
        pub.resize(kModpLength);
        BN_bn2binpad(y, pub.data(), (int)pub.size());
        BN_free(y);
    }
    // The shared secret with the peer's public value, empty when it is not
    // one (out of range).
    Bytes shared(const uint8_t* peer, size_t n) {
        Bytes out;
        BIGNUM* y = BN_bin2bn(peer, (int)n, nullptr);
        BIGNUM* z = BN_new();
        if (BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, p) < 0 && BN_mod_exp(z, y, x, p, ctx)) {
            out.resize(kModpLength);
            BN_bn2binpad(z, out.data(), (int)out.size());
        }
        BN_free(y);
        BN_free(z);
        return out;
    }
};

Group& group() {
    static Group g;
    return g;
}

Bytes prf(const Bytes& key, const Bytes& data) {
    uint8_t out[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

Bytes prfPlus(const Bytes& key, const Bytes& seed, size_t length) {
    Bytes out, t;
    for (uint8_t i = 1; out.size() < length; ++i) {
        Bytes in = t;
        in.insert(in.end(), seed.begin(), seed.end());
        in.push_back(i);
        t = prf(key, in);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

void put16(Bytes& b, size_t at, size_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

struct Payload {
    uint8_t type, flags;
    Bytes body;
};

// The chain as payloads; false when a length does not fit.
bool split(uint8_t first, const uint8_t* p, size_t n, std::vector<Payload>& out) {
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
    return at == n;
}

Bytes join(const std::vector<Payload>& payloads) {
    Bytes out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const size_t at = out.size();
        out.resize(at + 4);
        out[at] = i + 1 < payloads.size() ? payloads[i + 1].type : 0;
        out[at + 1] = payloads[i].flags;
        put16(out, at + 2, 4 + payloads[i].body.size());
        out.insert(out.end(), payloads[i].body.begin(), payloads[i].body.end());
    }
    return out;
}

// The initiator's side of one IKE SA.
struct Initiator {
    bool marker = false, rawMarker = true, fixAuth = true;
    uint16_t port = 500;
    uint8_t spis[16] = {0x49, 0x4E, 0x49, 0x54, 0x53, 0x50, 0x49, 0x31};
    bool keyed = false;
    Bytes request1, ni, nr;
    Bytes skAi, skEi, skEr, skPi;
    uint32_t mid = 1;

    std::vector<Bytes> send(Bytes m) {
        if (port == 4500 && marker) m.insert(m.begin(), 4, 0);
        std::vector<Bytes> answers = livefuzz::deliver(m, port);
        livefuzz::trace(m, answers);
        if (livefuzz::tracing() && keyed)
            for (const Bytes& a : answers) open(a);
        return answers;
    }

    // A line of the inner payloads of an answer in SK (types, notify types).
    void open(const Bytes& gram) const {
        const size_t at = 0, sk = at + 28;
        if (gram.size() < sk + 4 + 16 + 16 + 16 || gram[at + 16] != 46) return;
        const size_t cipherLength = gram.size() - (sk + 4 + 16) - 16;
        if (cipherLength % 16 != 0) return;
        Bytes plain(cipherLength);
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, skEr.data(), &gram[sk + 4]);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_DecryptUpdate(c, plain.data(), &n, &gram[sk + 4 + 16], (int)cipherLength);
        EVP_CIPHER_CTX_free(c);
        std::vector<Payload> payloads;
        const size_t end = plain.size() - 1 - plain.back();
        if (plain.back() >= plain.size() || !split(gram[sk], plain.data(), end, payloads)) {
            fprintf(stderr, "  (does not open)\n");
            return;
        }
        fprintf(stderr, "  inner:");
        for (const Payload& pl : payloads) {
            fprintf(stderr, " %u", pl.type);
            if (pl.type == 41 && pl.body.size() >= 4) fprintf(stderr, "(%u)", (unsigned)(pl.body[2] << 8 | pl.body[3]));
        }
        fprintf(stderr, "\n");
    }

    Bytes header(uint8_t next, uint8_t exchange, uint32_t id, size_t total) const {
        Bytes h(spis, spis + 16);
        h.insert(h.end(), {next, 0x20, exchange, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});
        put32(h, 20, id);
        put32(h, 24, (uint32_t)total);
        return h;
    }

    void init(uint8_t exchange, uint8_t first, const uint8_t* p, size_t n) {
        std::vector<Payload> payloads;
        Bytes chain(p, p + n);
        if (split(first, p, n, payloads)) {
            for (Payload& pl : payloads) {
                if (pl.type == 34 && pl.body.size() == 4 + kModpLength) {
                    pl.body[0] = 0;
                    pl.body[1] = 14;
                    memcpy(&pl.body[4], group().pub.data(), kModpLength);
                }
                if (pl.type == 40) ni = pl.body;
            }
            chain = join(payloads);
        }
        memset(spis + 8, 0, 8);
        Bytes m = header(first, exchange, 0, 28 + chain.size());
        m.insert(m.end(), chain.begin(), chain.end());
        if (exchange == 34) request1 = m;
        for (const Bytes& answer : send(m)) takeAnswer(answer);
    }

    // The responder's IKE_SA_INIT answer: its SPI, nonce and KE give the keys.
    void takeAnswer(const Bytes& gram) {
        const size_t at = 0;
        if (gram.size() < at + 28 || gram[at + 18] != 34 || memcmp(&gram[at], spis, 8) != 0) return;
        std::vector<Payload> payloads;
        if (!split(gram[at + 16], &gram[at + 28], gram.size() - at - 28, payloads)) return;
        Bytes ke;
        for (const Payload& pl : payloads) {
            if (pl.type == 34 && pl.body.size() == 4 + kModpLength && pl.body[1] == 14) ke.assign(pl.body.begin() + 4, pl.body.end());
            if (pl.type == 40) nr = pl.body;
        }
        if (ke.empty() || nr.empty() || ni.empty()) return;
        const Bytes secret = group().shared(ke.data(), ke.size());
        if (secret.empty()) return;
        memcpy(spis + 8, &gram[at + 8], 8);
        Bytes nonces = ni;
        nonces.insert(nonces.end(), nr.begin(), nr.end());
        const Bytes skeyseed = prf(nonces, secret);
        Bytes seed = nonces;
        seed.insert(seed.end(), spis, spis + 16);
        // SK_d, SK_ai, SK_ar, SK_ei, SK_er, SK_pi, SK_pr.
        const Bytes keys = prfPlus(skeyseed, seed, 32 * 3 + 16 * 2 + 32 * 2);
        skAi.assign(keys.begin() + 32, keys.begin() + 64);
        skEi.assign(keys.begin() + 96, keys.begin() + 112);
        skEr.assign(keys.begin() + 112, keys.begin() + 128);
        skPi.assign(keys.begin() + 128, keys.begin() + 160);
        keyed = true;
        mid = 1;
    }

    // A preshared-key AUTH of the chain computed for its IDi.
    void authenticate(uint8_t first, Bytes& chain) {
        std::vector<Payload> payloads;
        if (!split(first, chain.data(), chain.size(), payloads)) return;
        const Payload* id = nullptr;
        for (const Payload& pl : payloads)
            if (pl.type == 35) id = &pl;
        if (id == nullptr) return;
        for (Payload& pl : payloads) {
            if (pl.type != 39 || pl.body.size() < 4 || pl.body[0] != 2) continue;
            Bytes octets = request1;
            octets.insert(octets.end(), nr.begin(), nr.end());
            const Bytes macedId = prf(skPi, id->body);
            octets.insert(octets.end(), macedId.begin(), macedId.end());
            const std::string pad = "Key Pad for IKEv2";
            const Bytes padKey = prf(Bytes(livefuzz::kSecret, livefuzz::kSecret + strlen(livefuzz::kSecret)),
                                     Bytes(pad.begin(), pad.end()));
            const Bytes auth = prf(padKey, octets);
            pl.body.resize(4);
            pl.body.insert(pl.body.end(), auth.begin(), auth.end());
        }
        chain = join(payloads);
    }

    // One SK (fragments 0) or SKF payload's message around plain.
    Bytes seal(uint8_t exchange, uint8_t next, const Bytes& inner, unsigned number, unsigned total) const {
        Bytes plain = inner;
        const size_t pad = 15 - plain.size() % 16;
        plain.insert(plain.end(), pad, 0);
        plain.push_back((uint8_t)pad);
        uint8_t iv[16];
        for (unsigned i = 0; i < 16; ++i) iv[i] = (uint8_t)(0xA0 + i + mid + number);
        Bytes cipher(plain.size());
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        const uint8_t zero[16] = {0};
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, keyed ? skEi.data() : zero, iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, cipher.data(), &n, plain.data(), (int)plain.size());
        EVP_CIPHER_CTX_free(c);
        const size_t head = total ? 8 : 4;
        const size_t length = head + 16 + cipher.size() + 16;
        Bytes m = header(total ? 53 : 46, exchange, mid, 28 + length);
        const size_t at = m.size();
        m.resize(at + head);
        m[at] = next;
        put16(m, at + 2, length);
        if (total) {
            put16(m, at + 4, number);
            put16(m, at + 6, total);
        }
        m.insert(m.end(), iv, iv + 16);
        m.insert(m.end(), cipher.begin(), cipher.end());
        uint8_t icv[32];
        unsigned icvLength = 0;
        const Bytes zeroKey(32, 0);
        const Bytes& ak = keyed ? skAi : zeroKey;
        HMAC(EVP_sha256(), ak.data(), (int)ak.size(), m.data(), m.size(), icv, &icvLength);
        m.insert(m.end(), icv, icv + 16);
        return m;
    }

    void request(uint8_t tag, const uint8_t* p, size_t n) {
        if (n < 2) return;
        const uint8_t exchange = p[0], first = p[1];
        Bytes chain(p + 2, p + n);
        if (fixAuth && keyed) authenticate(first, chain);
        if ((tag & 3) == 2) {
            send(seal(exchange, first, chain, 0, 0));
        } else {
            const unsigned total = (tag >> 2 & 7) + 1;
            const size_t piece = (chain.size() + total - 1) / total;
            for (unsigned i = 0; i < total; ++i) {
                const size_t from = std::min(chain.size(), i * piece), to = std::min(chain.size(), from + piece);
                send(seal(exchange, i == 0 ? first : 0, Bytes(chain.begin() + from, chain.begin() + to), i + 1, total));
            }
        }
        if (!(tag & 0x20)) ++mid;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    livefuzz::Services services;
    services.start = startServices;
    services.reset = resetServices;
    services.prepare = prepareSa;
    livefuzz::start(*argv, services);
    if (getenv("LIVE_FUZZ_SERVE") != nullptr) livefuzz::serve(30);
    group();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    livefuzz::reset();
    Initiator peer;
    peer.port = data[0] & 1 ? 4500 : 500;
    peer.marker = true;
    peer.rawMarker = !(data[0] & 2);
    peer.fixAuth = !(data[0] & 4);
    if (data[0] & 8) khost::pool().serve(true);
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t tag = data[at];
        size_t length = (size_t)(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        if (length > size - at) length = size - at;
        // An exact-size copy, so reading past a record is caught.
        const Bytes body(data + at, data + at + length);
        at += length;
        switch (tag & 3) {
        case 0:
            if (body.empty()) {
                livefuzz::advance(30);
            } else {
                Bytes m = body;
                if (peer.port == 4500 && peer.rawMarker) m.insert(m.begin(), 4, 0);
                livefuzz::trace(m, livefuzz::deliver(m, peer.port));
            }
            break;
        case 1:
            peer.spis[7] = (uint8_t)(0x31 + (tag >> 2 & 7));
            if (!(tag & 0x20)) {
                if (!body.empty()) peer.init(34, body[0], body.data() + 1, body.size() - 1);
            } else if (body.size() >= 2) {
                peer.init(body[0], body[1], body.data() + 2, body.size() - 2);
            }
            break;
        default:
            peer.request(tag, body.data(), body.size());
            break;
        }
    }
    livefuzz::finish();
    return 0;
}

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
// retransmission or a replay comes next); bit 6: a response to the
// responder's latest request (its message ID, the response flag). Choices: bit 0 the responder is
// reached at 4500 (non-ESP marker), bit 1 no marker on raw datagrams,
// bit 2 AUTH payloads of the preshared-key method are left as given
// (otherwise the harness computes them for the IDi of the chain), bit 3
// the responder has an address pool (and requires a configuration
// request in IKE_AUTH), bit 4 the responder is at its half-open limit
// (it asks for a cookie, the harness sends IKE_SA_INIT again with it).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_services.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike_fakes.h"
#include "live_engine.h"
#include "live_peer.h"
#include "settingstore/server.h"

using namespace livefuzz;

namespace {

// The IKEv2 side of the fixed services: the IKE tests' policy with the
// preshared key, their SA database and address pool (host_services.h).
void startServices() {
    ike2SetPayloadHandlers();
    ike2SetExchangeUnit();
    ike2SetFragmentUnit();
    ike2SetSaPolicy(khost::ike2Policy());
}

void resetServices() {
    using ikt::host;
    host().ownPsk = host().peerPsk = "live";
    host().psks = {{"live", kSecret}};
    host().ownEmail = "responder@kormine.test";
    host().responderRules[2] = IKE_RULE_ID{1};
    host().addresses[2] = {{IkeIpPort(kOwn, 500), IkeIpPort(kPeer, 500)}};
    // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048 and ECP-256.
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}, {5, 0x1007400}};
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
    khost::policy().psks = {{"live", kSecret}};
    khost::policy().refuseSelectors = false;
    // The fake SA database keeps a record of every deletion: a fresh one per
    // input, its SPIs from the same start each time.
    static uint32_t spi;
    spi = 0x1000;
    khost::sadb().~FakeSadb();
    new (&khost::sadb()) khost::FakeSadb([] { return ++spi; });
    // No address pool unless the input asks for one (a responder with a
    // pool requires the peer's configuration request), or the seeds'
    // script serving a peer that asks for a virtual address.
    static const bool pool = getenv("LIVE_FUZZ_POOL") != nullptr;
    khost::pool().serve(pool);
    LPARAMS::server.IKE.MAX_HALFOPEN.setValue(2048);
    ikeCookie.reset();
}

// No kernel-level provider here: child keys open at user level.
void prepareSa(IkeSa* sa) {
    if (sa->version == IKE_VERSION_2) static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
}

enum : uint8_t { kSaInit = 34, kAuthExchange = 35 };
enum : uint8_t { kSa = 33, kKe = 34, kIdi = 35, kAuth = 39, kNonce = 40, kNotify = 41, kSk = 46, kSkf = 53 };
constexpr uint8_t kPskMethod = 2, kModp2048Group = 14;
constexpr unsigned kCookie = 16390;

Bytes prfPlus(const Bytes& key, const Bytes& seed, size_t length) {
    Bytes out, t;
    for (uint8_t i = 1; out.size() < length; ++i) {
        Bytes in = t;
        in.insert(in.end(), seed.begin(), seed.end());
        in.push_back(i);
        t = hmacSha256(key, in);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

// The initiator's side of one IKE SA.
struct Initiator {
    bool rawMarker = true, fixAuth = true;
    uint16_t port = 500;
    uint8_t spis[16] = {0x49, 0x4E, 0x49, 0x54, 0x53, 0x50, 0x49, 0x31};
    bool keyed = false;
    Bytes request1, ni, nr;
    Bytes skAi, skEi, skEr, skPi;
    uint32_t mid = 1;
    uint32_t theirMid = 0;  // of the responder's latest request
    bool authenticated = false;

    std::vector<Bytes> send(Bytes m) {
        if (port == 4500) m.insert(m.begin(), 4, 0);
        std::vector<Bytes> answers = deliver(m, port);
        trace(m, answers);
        note(answers);
        return answers;
    }

    // The inner payloads of an answer in SK; false when it does not open.
    bool opened(const Bytes& gram, std::vector<Payload>& payloads) const {
        const size_t sk = 28;
        if (!keyed || gram.size() < sk + 4 + 16 + 16 + 16 || gram[16] != kSk) return false;
        const size_t cipherLength = gram.size() - (sk + 4 + 16) - 16;
        if (cipherLength % 16 != 0) return false;
        Bytes plain(cipherLength);
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, skEr.data(), &gram[sk + 4]);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_DecryptUpdate(c, plain.data(), &n, &gram[sk + 4 + 16], (int)cipherLength);
        EVP_CIPHER_CTX_free(c);
        return !plain.empty() && plain.back() < plain.size() &&
               split(gram[sk], plain.data(), plain.size() - 1 - plain.back(), true, payloads);
    }

    // What the responder sent: the message ID of a request of its own, and
    // whether an IKE_AUTH answer carries its AUTH (it took ours).
    void note(const std::vector<Bytes>& grams) {
        for (const Bytes& g : grams) {
            if (g.size() < 28 || memcmp(g.data(), spis, 16) != 0) continue;
            if (!(g[19] & 0x20)) theirMid = (uint32_t)(g[20] << 24 | g[21] << 16 | g[22] << 8 | g[23]);
            std::vector<Payload> payloads;
            if ((g[18] != kAuthExchange && !tracing()) || !opened(g, payloads)) continue;
            if (g[18] == kAuthExchange && find(payloads, kAuth) != nullptr) authenticated = true;
            if (!tracing()) continue;
            fprintf(stderr, "  inner:");
            for (const Payload& pl : payloads) {
                fprintf(stderr, " %u", pl.type);
                if (pl.type == kNotify && pl.body.size() >= 4)
                    fprintf(stderr, "(%u)", (unsigned)(pl.body[2] << 8 | pl.body[3]));
            }
            fprintf(stderr, "\n");
        }
    }

    Bytes header(uint8_t next, uint8_t exchange, uint32_t id, size_t total, bool response = false) const {
        Bytes h(spis, spis + 16);
        h.insert(h.end(), {next, 0x20, exchange, (uint8_t)(response ? 0x28 : 0x08), 0, 0, 0, 0, 0, 0, 0, 0});
        put32(h, 20, id);
        put32(h, 24, (uint32_t)total);
        return h;
    }

    void init(uint8_t exchange, uint8_t first, const uint8_t* p, size_t n) {
        std::vector<Payload> payloads;
        Bytes chain(p, p + n);
        if (split(first, p, n, true, payloads)) {
            for (Payload& pl : payloads) {
                if (pl.type == kKe && pl.body.size() == 4 + kModpLength) {
                    pl.body[0] = 0;
                    pl.body[1] = kModp2048Group;
                    memcpy(&pl.body[4], modpPublic().data(), kModpLength);
                }
                if (pl.type == kNonce) ni = pl.body;
            }
            chain = join(payloads);
        }
        memset(spis + 8, 0, 8);
        Bytes m = header(first, exchange, 0, 28 + chain.size());
        m.insert(m.end(), chain.begin(), chain.end());
        if (exchange == kSaInit) request1 = m;
        const std::vector<Bytes> answers = send(m);
        for (const Bytes& answer : answers) takeAnswer(answer);
        // Asked for a cookie: the same request again with it in front, as an
        // initiator sends it.
        const Payload* cookie = answers.size() == 1 ? cookieOf(answers[0]) : nullptr;
        if (cookie == nullptr || exchange != kSaInit) return;
        std::vector<Payload> again{*cookie};
        Bytes retry = join(again);
        retry[0] = first;
        retry.insert(retry.end(), chain.begin(), chain.end());
        m = header(kNotify, exchange, 0, 28 + retry.size());
        m.insert(m.end(), retry.begin(), retry.end());
        request1 = m;
        for (const Bytes& answer : send(m)) takeAnswer(answer);
    }

    // The COOKIE notify of an answer, null when it asks for none.
    const Payload* cookieOf(const Bytes& gram) {
        answerPayloads.clear();
        if (gram.size() < 28 || gram[18] != kSaInit || memcmp(gram.data(), spis, 8) != 0 ||
            !split(gram[16], &gram[28], gram.size() - 28, true, answerPayloads))
            return nullptr;
        for (const Payload& pl : answerPayloads)
            if (pl.type == kNotify && pl.body.size() >= 4 && (pl.body[2] << 8 | pl.body[3]) == kCookie) return &pl;
        return nullptr;
    }
    std::vector<Payload> answerPayloads;

    // The responder's IKE_SA_INIT answer: its SPI, nonce and KE give the keys.
    void takeAnswer(const Bytes& gram) {
        if (gram.size() < 28 || gram[18] != kSaInit || memcmp(gram.data(), spis, 8) != 0) return;
        std::vector<Payload> payloads;
        if (!split(gram[16], &gram[28], gram.size() - 28, true, payloads)) return;
        Bytes ke;
        for (const Payload& pl : payloads) {
            if (pl.type == kKe && pl.body.size() == 4 + kModpLength && pl.body[1] == kModp2048Group)
                ke.assign(pl.body.begin() + 4, pl.body.end());
            if (pl.type == kNonce) nr = pl.body;
        }
        if (ke.empty() || nr.empty() || ni.empty()) return;
        const Bytes secret = modpShared(ke);
        if (secret.empty()) return;
        memcpy(spis + 8, &gram[8], 8);
        const Bytes nonces = cat({&ni, &nr}), spiPair(spis, spis + 16);
        const Bytes skeyseed = hmacSha256(nonces, secret);
        const Bytes seed = cat({&nonces, &spiPair});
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
        if (!split(first, chain.data(), chain.size(), true, payloads)) return;
        const Payload* id = find(payloads, kIdi);
        if (id == nullptr) return;
        for (Payload& pl : payloads) {
            if (pl.type != kAuth || pl.body.size() < 4 || pl.body[0] != kPskMethod) continue;
            // prf(prf(secret, pad), first message | Nr | prf(SK_pi, IDi body))
            const Bytes macedId = hmacSha256(skPi, id->body);
            const Bytes octets = cat({&request1, &nr, &macedId});
            const std::string pad = "Key Pad for IKEv2";
            const Bytes padKey = hmacSha256(Bytes(kSecret, kSecret + strlen(kSecret)), Bytes(pad.begin(), pad.end()));
            const Bytes auth = hmacSha256(padKey, octets);
            pl.body.resize(4);
            pl.body.insert(pl.body.end(), auth.begin(), auth.end());
        }
        chain = join(payloads);
    }

    // One SK (fragments 0) or SKF payload's message around plain.
    Bytes seal(uint8_t exchange, uint8_t next, const Bytes& inner, unsigned number, unsigned total,
               bool response) const {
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
        Bytes m = header(total ? kSkf : kSk, exchange, response ? theirMid : mid, 28 + length, response);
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
        const bool response = (tag & 0x40) != 0;
        if ((tag & 3) == 2) {
            send(seal(exchange, first, chain, 0, 0, response));
        } else {
            const unsigned total = (tag >> 2 & 7) + 1;
            const size_t piece = (chain.size() + total - 1) / total;
            for (unsigned i = 0; i < total; ++i) {
                const size_t from = std::min(chain.size(), i * piece), to = std::min(chain.size(), from + piece);
                send(seal(exchange, i == 0 ? first : 0, Bytes(chain.begin() + from, chain.begin() + to), i + 1, total,
                          response));
            }
        }
        if (!(tag & 0x20) && !response) ++mid;
    }
};

// One input; true when the responder took an IKE_AUTH of the harness.
bool run(const uint8_t* data, size_t size) {
    reset();
    Initiator peer;
    peer.port = data[0] & 1 ? 4500 : 500;
    peer.rawMarker = !(data[0] & 2);
    peer.fixAuth = !(data[0] & 4);
    if (data[0] & 8) khost::pool().serve(true);
    // At the half-open limit from the start: every IKE_SA_INIT is asked for a cookie.
    if (data[0] & 16) LPARAMS::server.IKE.MAX_HALFOPEN.setValue(0);
    forEachRecord(data, size, [&](uint8_t tag, const Bytes& body) {
        switch (tag & 3) {
            case 0:
                if (body.empty()) {
                    const std::vector<Bytes> sent = advance(30);
                    trace({}, sent);
                    peer.note(sent);
                } else {
                    sendRaw(body, peer.port, peer.rawMarker);
                }
                break;
            case 1:
                peer.spis[7] = (uint8_t)(0x31 + (tag >> 2 & 7));
                if (!(tag & 0x20)) {
                    if (!body.empty()) peer.init(kSaInit, body[0], body.data() + 1, body.size() - 1);
                } else if (body.size() >= 2) {
                    peer.init(body[0], body[1], body.data() + 2, body.size() - 2);
                }
                break;
            default: peer.request(tag, body.data(), body.size()); break;
        }
    });
    finish();
    return peer.authenticated;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Services services;
    services.start = startServices;
    services.reset = resetServices;
    services.prepare = prepareSa;
    // The harness still gets through: charon's IKE_SA_INIT and IKE_AUTH of
    // the seeds authenticate.
    startChecked(
        *argv, services, "ike2_responder_fuzz", SELF_CHECK_SEED,
        [](const Bytes& seed) { return run(seed.data(), seed.size()); },
        "the responder does not take the harness's IKE_AUTH of");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1) run(data, size);
    return 0;
}

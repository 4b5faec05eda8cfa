// libFuzzer target through live IKEv1 exchanges with our responder (the
// real engine, the real Main Mode, Aggressive Mode, Quick Mode,
// informational and transaction exchanges and the real provider, see
// live_engine.h). The harness plays the initiator with its own computation
// over OpenSSL for AES-CBC-128, SHA2-256 and MODP-2048 with the preshared
// key: its KE value, SKEYID and its derivatives from the responder's
// answer, HASH_I, the Quick Mode and informational HASHes, and the
// encryption with the IV chain of phase 1 and of each message ID, so that
// mangled payloads of the encrypted messages reach the handlers.
//
// Input: one byte of choices, then records of tag (1), length (2, big
// endian) and that many bytes (fewer at the end). The tag's low 2 bits:
//   0  raw datagram, sent as it is (at 4500 behind the marker unless
//      choice bit 1); an empty one moves the clock 30 s on instead
//   1  plain message: exchange type (1), first payload type (1), payload
//      chain; the harness's header (its cookie, the responder's once
//      known); a MODP-2048 KE body carries the harness's public value
//   2  encrypted message, the same fields: phase 1 (Main, Aggressive Mode)
//      under message ID 0, others under a new message ID, or the last one
//      when tag bit 5 is set (Quick Mode's third message)
//   3  the same sent as (tag >> 2 & 7) + 1 fragments
// The harness moves to 4500 when the responder does (it saw a NAT: the
// NAT-D hashes of a captured peer name other cookies). Choices: bit 0 the
// responder is reached at 4500 (non-ESP marker) from the start, bit 1
// no marker on raw datagrams, bit 2 HASH payloads are left as given
// (otherwise the harness computes HASH_I and the HASHes of Quick Mode,
// informational and transaction messages).
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ike/ike1_fragment.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "live_engine.h"
#include "live_peer.h"

using namespace livefuzz;

namespace {

// The policy of the IKEv1 tests over charon: one rule admitting every
// peer, every protocol set and transform rated best, one filter and IPsec
// rule for every selector pair.
struct LivePolicy : Ike1Policy {
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) override { return 0; }
    int rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t, const TLogIdent&) override { return 0; }
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams&, uint32_t& value,
                            const TLogIdent&) override {
        value = 7;
        return 0;
    }
    int rateIPsecSaTransform(const IPSEC_RULE_ID&, uint32_t, uint32_t, IkeSaParams&, bool, uint32_t,
                             const TLogIdent&) override {
        return 0;
    }
    bool getIke1Proposal(const IKE_RULE_ID&, IkeExchangeType, uint32_t index, IkeSaSingleProposal& p,
                         const TLogIdent&) override {
        if (index != 0) return true;
        (void)p.addParam(IKE1_PB_ISAKMP, 0, 0x2000100, false);  // only a crash counts here
        (void)p.addParam(IKE1_PB_ISAKMP, 1, 0x1005000, false);  // only a crash counts here
        (void)p.addParam(IKE1_PB_ISAKMP, 2, 0x2002F10, false);  // only a crash counts here
        (void)p.addParam(IKE1_PB_ISAKMP, 5, 0x1006300, false);  // only a crash counts here
        (void)p.addParam(IKE1_PB_ISAKMP, 6, 28800, false);      // only a crash counts here
        return true;
    }
    bool getIPsecProposal(const IPSEC_RULE_ID&, uint32_t index, IkeSaSingleProposal& p, uint32_t,
                          const TLogIdent&) override {
        if (index != 0) return true;
        (void)p.addParam(IKE1_PB_ESP, 0, 1, false);           // only a crash counts here
        (void)p.addParam(IKE1_PB_ESP, 1, 0x66005000, false);  // only a crash counts here
        (void)p.addParam(IKE1_PB_ESP, 2, 0x2002F10, false);   // only a crash counts here
        return true;
    }
    bool getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, IKE_RULE_ID& rule,
                               const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
    bool clarifyIke1RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, const IkeSaParams&,
                                    IKE_RULE_ID& rule, const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
    bool getIke1IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const IkeSimpleTrSel& requested,
                           IkeSimpleTrSel& proposed, bool, const TLogIdent&) override {
        proposed = requested;
        return true;
    }
    bool getIke1FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t, const IkeSimpleTrSel&, FILTER_ID& filter,
                                   IPSEC_RULE_ID& rule, const TLogIdent&) override {
        filter = FILTER_ID(3);
        rule = IPSEC_RULE_ID(4);
        return true;
    }
};

LivePolicy g_policy;

// No kernel-level provider here: child keys open at user level.
void prepareSa(IkeSa* sa) {
    if (sa->version == IKE_VERSION_1) static_cast<Ike1Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
}

void startServices() {
    ike1SetPayloadHandlers();
    ike1SetFragmentHandlers();
    ike1SetPolicy(&g_policy);
}

void resetServices() {
    // The IKEv1 doubles afresh; the engine's host stays as the engine set it.
    ike1Host() = Ike1Host();
    ike1Host().realPhase1 = ike1Host().realQuickMode = true;
    ike1Host().realInformational = ike1Host().realTransaction = true;
    const std::string own = "kormine.test";
    ike1Host().ownIdentity.assign(own.begin(), own.end());
    ikt::host().psks = {{"psk", kSecret}};
    ikt::host().responderRules[1] = IKE_RULE_ID{1};
    ikt::host().addresses[1] = {{IkeIpPort(kOwn, 500), IkeIpPort(kPeer, 500)}};
}

Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// The first block of the hash: an IV of phase 1 or of a message ID.
Bytes hashIv(const Bytes& data) {
    uint8_t h[32];
    SHA256(data.data(), data.size(), h);
    return Bytes(h, h + 16);
}

Bytes aesCbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    Bytes out(in.size());
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

enum : uint8_t { kMain = 2, kAggressive = 4, kInfo = 5, kTransaction = 6, kQuick = 32 };
enum : uint8_t { kSa = 1, kKe = 4, kId = 5, kHash = 8, kNonce = 10 };

// The initiator's side of one ISAKMP SA.
struct Initiator {
    bool rawMarker = true, fixHash = true;
    uint16_t port = 500;
    uint8_t cookies[16] = {0x49, 0x4E, 0x49, 0x54, 0x43, 0x4B, 0x59, 0x31};
    bool keyed = false;
    Bytes sai, idii, ni, nr, gxr;
    Bytes skeyid, skeyidA, key;  // key: SKEYID_e's first 16 bytes
    Bytes iv1;                   // phase 1's IV (last block so far)
    std::map<uint32_t, Bytes> ivs, qmNi, qmNr;
    uint32_t lastMid = 0, nextMid = 0x4D490001;
    uint16_t fragmentId = 1;

    bool phase1(uint8_t exchange) const { return exchange == kMain || exchange == kAggressive; }
    Bytes gxi() const { return modpPublic(); }

    Bytes header(uint8_t next, uint8_t exchange, uint8_t flags, uint32_t mid, size_t total) const {
        Bytes h(cookies, cookies + 16);
        h.insert(h.end(), {next, 0x10, exchange, flags});
        const Bytes m = be32(mid), t = be32((uint32_t)total);
        h.insert(h.end(), m.begin(), m.end());
        h.insert(h.end(), t.begin(), t.end());
        return h;
    }

    void send(const Bytes& m) {
        Bytes gram = m;
        if (port == 4500) gram.insert(gram.begin(), 4, 0);
        const std::vector<Bytes> answers = deliver(gram, port);
        trace(gram, answers);
        for (const Bytes& a : answers) take(a);
        // The responder moved to 4500 (it saw a NAT): so does an initiator.
        if (answerPort() == 4500) port = 4500;
    }

    Bytes ivOf(uint32_t mid) const {
        if (mid == 0) return iv1;
        const auto it = ivs.find(mid);
        if (it != ivs.end()) return it->second;
        Bytes seed = iv1;
        const Bytes m = be32(mid);
        seed.insert(seed.end(), m.begin(), m.end());
        return hashIv(seed);
    }
    void chain(uint32_t mid, const Bytes& cipher) {
        const Bytes last(cipher.end() - 16, cipher.end());
        if (mid == 0)
            iv1 = last;
        else
            ivs[mid] = last;
    }

    // SKEYID and its derivatives once both nonces and KE values are known.
    void derive() {
        if (keyed || gxr.empty() || ni.empty() || nr.empty()) return;
        const Bytes shared = modpShared(gxr);
        if (shared.empty()) return;
        const Bytes psk(kSecret, kSecret + strlen(kSecret));
        const Bytes nonces = cat({&ni, &nr}), cky(cookies, cookies + 16);
        skeyid = hmacSha256(psk, nonces);
        const Bytes zero{0}, one{1}, two{2};
        const Bytes d = hmacSha256(skeyid, cat({&shared, &cky, &zero}));
        skeyidA = hmacSha256(skeyid, cat({&d, &shared, &cky, &one}));
        const Bytes e = hmacSha256(skeyid, cat({&skeyidA, &shared, &cky, &two}));
        key.assign(e.begin(), e.begin() + 16);
        const Bytes g = gxi();
        iv1 = hashIv(cat({&g, &gxr}));
        keyed = true;
    }

    // A datagram of the responder: its cookie, its KE value and nonce, and
    // the IV chain through its encrypted messages (Quick Mode's nonce).
    void take(const Bytes& gram) {
        const size_t at = 0;
        if (gram.size() < at + 28 || memcmp(&gram[at], cookies, 8) != 0) return;
        const uint8_t* h = &gram[at];
        const uint32_t mid = (uint32_t)(h[20] << 24 | h[21] << 16 | h[22] << 8 | h[23]);
        if (!(cookies[8] | cookies[9] | cookies[10] | cookies[11] | cookies[12] | cookies[13] | cookies[14] |
              cookies[15]))
            memcpy(cookies + 8, h + 8, 8);
        Bytes body(gram.begin() + (long)at + 28, gram.end());
        if (h[19] & 1) {
            if (!keyed || body.empty() || body.size() % 16 != 0) return;
            const Bytes plain = aesCbc(key, ivOf(mid), body, false);
            chain(mid, body);
            body = plain;
        }
        std::vector<Payload> payloads;
        split(h[16], body.data(), body.size(), false, payloads);
        if (phase1(h[18]) && mid == 0) {
            const Payload* k = find(payloads, kKe);
            const Payload* n = find(payloads, kNonce);
            if (k != nullptr && k->body.size() == kModpLength) gxr = k->body;
            if (n != nullptr && nr.empty()) nr = n->body;
            derive();
        } else if (h[18] == kQuick) {
            const Payload* n = find(payloads, kNonce);
            if (n != nullptr) qmNr[mid] = n->body;
        }
    }

    // HASH_I for the identity.
    Bytes hashI(const Bytes& id) const {
        const Bytes g = gxi(), cky(cookies, cookies + 16);
        return hmacSha256(skeyid, cat({&g, &gxr, &cky, &sai, &id}));
    }

    // The HASH payloads of the chain computed as an initiator computes them.
    void authenticate(uint8_t exchange, uint32_t mid, bool continued, std::vector<Payload>& payloads) {
        if (payloads.empty()) return;
        if (phase1(exchange)) {
            const Payload* id = find(payloads, kId);
            const Bytes& idBody = id != nullptr ? id->body : idii;
            for (Payload& p : payloads)
                if (p.type == kHash) p.body = hashI(idBody);
            return;
        }
        if (payloads[0].type != kHash) return;
        const Bytes m = be32(mid);
        if (exchange == kQuick && continued) {
            const Bytes zero{0};
            const Bytes& i = qmNi[mid];
            const Bytes& r = qmNr[mid];
            payloads[0].body = hmacSha256(skeyidA, cat({&zero, &m, &i, &r}));
            return;
        }
        const Bytes rest = join(payloads, 1);
        payloads[0].body = hmacSha256(skeyidA, cat({&m, &rest}));
    }

    void plain(const uint8_t* p, size_t n) {
        if (n < 2) return;
        const uint8_t exchange = p[0], first = p[1];
        Bytes body(p + 2, p + n);
        std::vector<Payload> payloads;
        if (split(first, body.data(), body.size(), false, payloads)) {
            for (Payload& pl : payloads) {
                if (pl.type == kKe && pl.body.size() == kModpLength) pl.body = gxi();
                if (phase1(exchange) && !keyed) {
                    if (pl.type == kNonce) ni = pl.body;
                    if (pl.type == kSa && sai.empty()) sai = pl.body;
                    if (pl.type == kId) idii = pl.body;
                }
            }
            if (fixHash && keyed) authenticate(exchange, 0, false, payloads);
            body = join(payloads);
        }
        const uint32_t mid = phase1(exchange) ? 0 : nextMid++;
        Bytes m = header(first, exchange, 0, mid, 28 + body.size());
        m.insert(m.end(), body.begin(), body.end());
        send(m);
    }

    void encrypted(uint8_t tag, const uint8_t* p, size_t n) {
        if (n < 2) return;
        const uint8_t exchange = p[0], first = p[1];
        const bool continued = (tag & 0x20) && lastMid != 0;
        const uint32_t mid = phase1(exchange) ? 0 : continued ? lastMid : (lastMid = nextMid++);
        Bytes body(p + 2, p + n);
        std::vector<Payload> payloads;
        if (split(first, body.data(), body.size(), false, payloads)) {
            if (exchange == kQuick && !continued) {
                const Payload* nonce = find(payloads, kNonce);
                if (nonce != nullptr) qmNi[mid] = nonce->body;
            }
            if (fixHash && keyed) authenticate(exchange, mid, continued, payloads);
            body = join(payloads);
        }
        body.resize((body.size() + 15) / 16 * 16, 0);
        const Bytes zeroKey(16, 0), zeroIv(16, 0);
        const Bytes cipher = aesCbc(keyed ? key : zeroKey, keyed ? ivOf(mid) : zeroIv, body, true);
        if (keyed && !cipher.empty()) chain(mid, cipher);
        Bytes m = header(first, exchange, 1, mid, 28 + cipher.size());
        m.insert(m.end(), cipher.begin(), cipher.end());
        if ((tag & 3) == 2) {
            send(m);
            return;
        }
        // Fragments: each a whole datagram with a slice of the message.
        const unsigned total = (tag >> 2 & 7) + 1;
        const size_t piece = (m.size() + total - 1) / total;
        const uint16_t id = fragmentId++;
        for (unsigned k = 1; k <= total; ++k) {
            const size_t from = std::min(m.size(), (k - 1) * piece), to = std::min(m.size(), from + piece);
            Bytes f = header(132, exchange, 0, mid, 28 + 8 + (to - from));
            f.insert(f.end(), {0, 0, 0, 0, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)k, (uint8_t)(k == total)});
            put16(f, 28 + 2, 8 + (to - from));
            f.insert(f.end(), m.begin() + (long)from, m.begin() + (long)to);
            send(f);
        }
    }
};

// One input; the number of bundles the responder installed.
size_t run(const uint8_t* data, size_t size) {
    reset();
    Initiator peer;
    peer.port = data[0] & 1 ? 4500 : 500;
    peer.rawMarker = !(data[0] & 2);
    peer.fixHash = !(data[0] & 4);
    forEachRecord(data, size, [&](uint8_t tag, const Bytes& body) {
        switch (tag & 3) {
            case 0: sendRaw(body, peer.port, peer.rawMarker); break;
            case 1: peer.plain(body.data(), body.size()); break;
            default: peer.encrypted(tag, body.data(), body.size()); break;
        }
    });
    const size_t bundles = ike1Host().bundles.size();
    if (tracing())
        fprintf(stderr, "keys %s, bundles installed %zu, inbound SAs deleted %zu\n", peer.keyed ? "derived" : "none",
                bundles, ike1Host().deletedIn.size());
    finish();
    return bundles;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Services services;
    services.start = startServices;
    services.reset = resetServices;
    services.prepare = prepareSa;
    // The harness still gets through: charon's Main Mode of the seeds (in
    // fragments) and its two Quick Modes install both bundles.
    startChecked(
        *argv, services, "ike1_responder_fuzz", SELF_CHECK_SEED,
        [](const Bytes& seed) { return run(seed.data(), seed.size()) == 2; },
        "the responder does not install the Quick Modes of");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1) run(data, size);
    return 0;
}

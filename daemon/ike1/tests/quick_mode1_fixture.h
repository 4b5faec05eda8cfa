// Quick Mode against charon after a Main Mode with a preshared key: the
// IPsec side of the policy and the loop that carries Quick Mode's datagrams,
// shared by the Quick Mode and informational tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ike/ike1_sa.h"
#include "ike/ike_requests.h"
#include "ike1_fakes.h"
#include "main_mode1_fixture.h"

namespace {

// The IPsec side of the policy: every protocol set and transform rated
// best, one filter and IPsec rule for every selector pair.
struct QmPolicy : OnePolicy {
    int rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t, const TLogIdent&) override { return 0; }
    // The responder's lifetime in seconds (0: none) the rating leaves.
    uint32_t respLifeSeconds = 0;
    int rateIPsecSaTransform(const IPSEC_RULE_ID&, uint32_t, uint32_t, IkeSaParams& params, bool, uint32_t,
                             const TLogIdent&) override {
        params.respLifeSeconds = respLifeSeconds;
        return 0;
    }
    // ESP in the encapsulation (1 tunnel, 2 transport) with the cipher and
    // integrity words, the lifetime in seconds (0: none proposed); AH
    // before it in the same set when ahInteg is not 0.
    uint32_t espCipher = 0x2002F10, espInteg = 0x66005000, espGroup = 0, espSeconds = 0;
    uint32_t encap = 1, ahInteg = 0;
    bool getIPsecProposal(const IPSEC_RULE_ID&, uint32_t index, IkeSaSingleProposal& p, uint32_t,
                          const TLogIdent&) override {
        if (index != 0) return true;
        if (ahInteg != 0) {
            p.addParam(IKE1_PB_AH, 0, encap, false);
            p.addParam(IKE1_PB_AH, 1, ahInteg, false);
            if (espGroup != 0) p.addParam(IKE1_PB_AH, 5, espGroup, false);
        }
        p.addParam(IKE1_PB_ESP, 0, encap, false);
        if (espInteg != 0) p.addParam(IKE1_PB_ESP, 1, espInteg, false);
        p.addParam(IKE1_PB_ESP, 2, espCipher, false);
        if (espGroup != 0) p.addParam(IKE1_PB_ESP, 5, espGroup, false);
        if (espSeconds != 0) p.addParam(IKE1_PB_ESP, 6, espSeconds, false);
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

struct QuickMode1Charon : MainMode1Natt {
    void SetUp() override {
        MainMode1Natt::SetUp();
        ike1SetPolicy(&qmPolicy);
        ike1Host().realQuickMode = true;
        // What the installed ESP instances make of a known block and text.
        ike1Host().onBundle = [this](const IkeIPsecSa& sa) {
            const IkeIPsecSa::Slot& e = sa.slots[IKE_PROTO_ESP];
            for (int i = 0; i < 2; ++i) {
                cipherOut[i] = block != 0 ? cbcBlock(e.crypto[i], block) : "";
                macOut[i] = mac != 0 ? macOf(e.crypto[2 + i], mac) : "";
            }
        };
    }
    // Our initiator's request for a bundle between the two loopback
    // addresses (the only traffic charon's connection covers).
    void requestBundle() {
        auto* r = new IkeRequestCreateIPsecSa();
        r->exchangeType = IKE_XCHG_QUICK;
        r->ipsecRule = IPSEC_RULE_ID(4);
        r->filter = FILTER_ID(3);
        for (IkeSingleTrSel& side : r->trsel.first) {
            side.kind = IkeSingleTrSel::SINGLE;
            side.first = side.second = kLo;
        }
        request.reset(r);
        ours->processEventNR(r, false);
    }
    std::unique_ptr<IkeRequestCreateIPsecSa> request;
    // Moves datagrams both ways after phase 1 until our bundle is installed
    // (and our last message out) or charon falls silent; qm gets every
    // distinct Quick Mode message in order.
    void runQuickMode() {
        size_t sent = 0;
        for (int round = 0; round < 20; ++round) {
            for (; sent < host().sent.size(); ++sent) {
                const Datagram& g = host().sent[sent];
                const bool natt = g.local.port != local.port;
                keep(g.bytes, natt);
                charon.send(g.bytes, natt, g.remote.port);
            }
            // Installed and every message of ours out: nothing more comes.
            if (!ike1Host().bundles.empty()) return;
            bool natt = false;
            uint16_t from = 0;
            Bytes d = charon.next(2000, natt, from);
            if (d.empty()) return;
            keep(d, natt);
            // A changed message is the last one the exchange is given.
            const bool changed = qmTamper && qmTamper(d);
            const IkeIpPort to(kLo, natt ? (uint16_t)charon.nattPort() : local.port);
            IkeProcessInMessage(to, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
            if (changed) return;
        }
    }
    // Changes a datagram of charon's before our end reads it; true when it did.
    std::function<bool(Bytes&)> qmTamper;
    // After phase 1: moves datagrams both ways, at most pumpRounds rounds,
    // until done holds or charon falls silent (silent: wait ms for it). Each
    // datagram passes note (ours: mine), charon's after change may rewrite it.
    void pump(const std::function<bool()>& done, int ms = 3000) {
        for (int round = 0; round < pumpRounds; ++round) {
            forward();
            if (done()) return;
            bool natt = false;
            uint16_t from = 0;
            Bytes d = charon.next(ms, natt, from);
            if (d.empty()) return;
            if (change) change(d, natt);
            note(d, natt, false);
            const IkeIpPort to(kLo, natt ? (uint16_t)charon.nattPort() : local.port);
            IkeProcessInMessage(to, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
        }
    }
    // Our datagrams not yet given to charon, given.
    void forward() {
        for (; sent < host().sent.size(); ++sent) {
            const Datagram& g = host().sent[sent];
            const bool natt = g.local.port != local.port;
            note(g.bytes, natt, true);
            charon.send(g.bytes, natt, g.remote.port);
        }
    }
    virtual void note(Bytes, bool /*natt*/, bool /*mine*/) {}
    std::function<void(Bytes&, bool)> change;
    int pumpRounds = 30;
    size_t sent = 0;  // our datagrams given to charon by pump
    void keep(Bytes d, bool natt) {
        if (natt) d.erase(d.begin(), d.begin() + std::min<size_t>(4, d.size()));
        if (d.size() < 28 || d[18] != 32) return;
        for (const Bytes& w : qm)
            if (w == d) return;
        qm.push_back(d);
    }
    // Our log lines from the first Quick Mode message on.
    static std::string quickModeLines(LogCapture& logs) {
        std::string out;
        bool on = false;
        for (const std::string& l : logs.lines()) {
            if (l.find("Quick Mode") != std::string::npos) on = true;
            if (on) out += l + "\n";
        }
        return out;
    }
    // A block of zeros under a zero IV, and the HMAC of "abc" cut to the
    // MAC's length: by our instances, and by OpenSSL from a key.
    static std::string cbcBlock(IkeCryptoHandle h, unsigned n) {
        uint8_t iv[16] = {0}, in[16] = {0}, out[16];
        if (h == nullptr || cryptoSetIV(h, iv) != 0 || cryptoEncrypt(h, in, out, n, iv) != 0) return "failed";
        return toHex(out, n);
    }
    static std::string macOf(IkeCryptoHandle h, unsigned n) {
        uint8_t out[32];
        if (h == nullptr || cryptoAuth(h, (const uint8_t*)"abc", 3) != 0 || cryptoFini(h, out, n) != 0) return "failed";
        return toHex(out, n);
    }
    static std::string cbcRef(const std::string& keyHex, const EVP_CIPHER* cipher, unsigned n) {
        const Bytes key = hex(keyHex);
        if ((int)key.size() != EVP_CIPHER_key_length(cipher)) return "key of " + std::to_string(key.size());
        uint8_t iv[16] = {0}, block[16] = {0};
        int len = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, block, &len, block, (int)n);
        EVP_CIPHER_CTX_free(c);
        return toHex(block, n);
    }
    static std::string macRef(const std::string& keyHex, const EVP_MD* md, unsigned n) {
        const Bytes key = hex(keyHex);
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        HMAC(md, key.data(), (int)key.size(), (const uint8_t*)"abc", 3, out, &len);
        return toHex(out, n);
    }
    unsigned block = 16, mac = 16;        // the row's, for onBundle
    std::string cipherOut[2], macOut[2];  // outbound, inbound
    QmPolicy qmPolicy;
    std::vector<Bytes> qm;
};

}  // namespace

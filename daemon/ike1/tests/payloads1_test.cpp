// The KE, ID, HASH, SIG, Notification, NAT-D and NAT-OA payloads: their checks and dumps, the
// own Diffie-Hellman value, HASH_I/HASH_R, the phase-2 hashes and the NAT-D
// hashes formed and checked over the real provider, against HMACs and
// digests computed here with OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "std_provider_case.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_id.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_policy.h"
#include "ike/ike_alg.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike1_fakes.h"
#include "ike_pcap.h"
#include "ike_fakes.h"
#include "kt/support.h"

using namespace ikt;

namespace {

constexpr uint32_t kModp2048 = 0x1006300;

Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(md, key.data(), (int)key.size(), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

// An SPI's bytes as the header carries them.
Bytes spiBytes(uint64_t v) {
    Bytes b(8);
    memcpy(b.data(), &v, 8);
    return b;
}

struct V1Sa : FakeSa {
    V1Sa() : FakeSa(IKE_VERSION_1) {}
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override {}
    Ike1Crypto keys;
};

const IkeScript kRows[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN | IKE_ROW_PROT_ENCRYPTED, init_, resp_),
                           ikeStepRow(0xF000, init_, resp_), ikeEndRow()};

struct X1 : Ike1Exchange {
    X1(IkeSa* sa, IkeRequest* request) : Ike1Exchange(sa, 0, request) { script = kRows; }
    ~X1() override { completed(); }
    uint8_t exchange() const override { return 5; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO1; }
};

// One end: an exchange of its role bound to its slot, cookies by role.
struct End {
    explicit End(bool responder) : x(&sa, responder ? nullptr : &request) {
        stub.sa = &sa;
        stub.exchange = &x;
        stub.mid = htonl(0x0A0B0C0D);
        x.stub = &stub;
        sa.local = IkeIpPort(0x7F000001, 500);
        sa.remote = IkeIpPort(0x7F000002, 500);
        sa.mySpi = responder ? kCkyR : kCkyI;
        sa.peerSpi = responder ? kCkyI : kCkyR;
        x.condBytes[1] = 2;  // preshared key
    }
    ~End() {
        stub.exchange = nullptr;
        x.stub = nullptr;
    }
    static constexpr uint64_t kCkyI = 0x1122334455667788ull, kCkyR = 0x99AABBCCDDEEFF00ull;
    V1Sa sa;
    FakeStub stub;
    IkeRequestNotifyPeer request{11, 0, IKE_PROTO_IKE};
    X1 x;
    Ike1CryptoAuth auth;
    IkeKe1 k;
};

struct KeHash1 : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        ike1Host().reset();
    }
    // The key set of a preshared-key SA from a shared secret and nonces
    // (equal on both ends), its raw values exported; the phase-1 IV from pub.
    static void key(End& e, const Bytes& secretBytes, const IkeNonces& n, uint32_t hash, const IkeDataPtr* pub) {
        host().psks = {{"k", "secret"}};
        unsigned words[10] = {0x2000100, hash, 0x2002F10, 0, 0, kModp2048, 0, 0, 0, 0};
        e.sa.keys.setAlgs(words);
        e.auth.setAlgs(words, e.sa.keys);
        static std::string name = "k";
        e.auth.own.kind = IKE_CRD_PSK;
        e.auth.own.object = &name[0];
        Ike1KeyContext c = ike1KeyContext(&e.x);
        c.exportKeys = true;
        IkeCryptoHandle secret = nullptr;
        ASSERT_EQ(cryptoOpen(0x6001400, IKE_CLASS_PRF, 0, secretBytes.data(), (uint32_t)secretBytes.size(), secret), 0);
        ASSERT_EQ(e.sa.keys.computeSKEYIDs(c, e.auth, secret, n), 0);
        cryptoClose(secret);
        ASSERT_EQ(e.x.protect.initIV(e.sa.keys, pub), 0);
    }
};

Bytes body(IkeOutMessage& out, uint32_t at) {
    IkePayload p(out.data() + at);
    return Bytes(p.body(), p.body() + p.bodyLength());
}

// Appends a generic payload with that body; its offset.
uint32_t append(IkeOutMessage& out, const Bytes& b) {
    const uint32_t at = out.size();
    uint8_t* p = out.allocate(4 + (uint32_t)b.size());
    p[0] = p[1] = 0;
    ikePut16(p + 2, (uint16_t)(4 + b.size()));
    memcpy(p + 4, b.data(), b.size());
    return at;
}

}  // namespace

// The checks refuse only an empty body; the dumps show the body in hex at
// a level above 2 and nothing below; the installer fills their slots and
// those of NAT-D and NAT-OA.
TEST_F(KeHash1, ChecksAndDumps) {
    for (uint8_t len : {4, 5, 200}) {
        Bytes pld(len, 0xAB);
        ikePut16(&pld[0] + 2, len);
        IkePayload p(pld.data());
        EXPECT_EQ(checkPldKE1(nullptr, p), len > 4);
        EXPECT_EQ(checkPldHASH(nullptr, p), len > 4);
        EXPECT_EQ(checkPldSIGN(nullptr, p), len > 4);
    }
    Bytes pld = {0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8};
    IkeLogBuffer high(3), low(2);
    printPldHASH(IkePayload(pld.data()), high, 0, nullptr);
    printPldKE1(IkePayload(pld.data()), low, 0, nullptr);
    EXPECT_EQ(high.text(), "{010203...060708}");
    EXPECT_EQ(low.text(), "");
    ike1SetPayloadHandlers();
    for (uint8_t t : {IKE1_PLD_KE, IKE1_PLD_ID, IKE1_PLD_N, IKE1_PLD_HASH, IKE1_PLD_SIG, IKE1_PLD_NATD,
                      IKE1_PLD_NATD_DRAFT, IKE1_PLD_NATOA, IKE1_PLD_NATOA_DRAFT}) {
        const IkePayloadHandlers* h = ikePayloadHandlers(1, t);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h->check, nullptr) << (int)t;
        EXPECT_NE(h->print, nullptr) << (int)t;
    }
    ikeResetPayloadHandlers();
}

// The own value goes into the slot of the role, is opened once and sent
// again unchanged; the two ends agree on one secret through their KE
// payloads. An unknown group fails the exchange with 86/205, no payload.
TEST_F(KeHash1, KeFormedOnceAndAgreedByBothEnds) {
    End i(false), r(true);
    uint32_t at[2][2];
    for (End* e : {&i, &r}) {
        for (int twice = 0; twice < 2; ++twice) {
            IkeOutMessage& out = e->stub.lastMessage;
            if (twice == 0) out.newMessage(&e->x, e->x.formState);
            at[e == &r][twice] = out.size();
            ASSERT_TRUE(formPld_KE1(&e->x, &out, e->k, kModp2048));
        }
    }
    EXPECT_EQ(i.k.ke[0].size(), 256u);
    EXPECT_EQ(i.k.ke[1].size(), 0u) << "the peer's slot waits for its payload";
    EXPECT_EQ(r.k.ke[1].size(), 256u);
    IkeCryptoHandle pair = i.k.dhContext;
    ASSERT_TRUE(formPld_KE1(&i.x, &i.stub.lastMessage, i.k, kModp2048));
    EXPECT_EQ(i.k.dhContext, pair) << "no second key pair";
    const Bytes ki1 = body(i.stub.lastMessage, at[0][0]), ki2 = body(i.stub.lastMessage, at[0][1]);
    EXPECT_EQ(ki1, ki2);
    EXPECT_EQ(ki1, Bytes(i.k.ke[0].data(), i.k.ke[0].data() + 256));
    const Bytes kr = body(r.stub.lastMessage, at[1][0]);
    // Each end takes the other's value: one shared secret.
    IkeCryptoHandle si = nullptr, sr = nullptr;
    ASSERT_EQ(cryptoDhImportPubKey(i.k.dhContext, kr.data(), (uint32_t)kr.size(), si), 0);
    ASSERT_EQ(cryptoDhImportPubKey(r.k.dhContext, ki1.data(), (uint32_t)ki1.size(), sr), 0);
    auto raw = [](IkeCryptoHandle h) {
        uint32_t n = 0;
        EXPECT_EQ(cryptoExportKey(h, 0, nullptr, n), 0);
        Bytes b(n);
        EXPECT_EQ(cryptoExportKey(h, 0, b.data(), n), 0);
        return b;
    };
    EXPECT_EQ(raw(si), raw(sr));
    cryptoClose(si);
    cryptoClose(sr);

    End bad(false);
    IkeOutMessage& out = bad.stub.lastMessage;
    out.newMessage(&bad.x, bad.x.formState);
    const uint32_t before = out.size();
    EXPECT_TRUE(formPld_KE1(&bad.x, &out, bad.k, 0x1009999));
    EXPECT_EQ(bad.x.result, 86u << 16 | 205u);
    EXPECT_NE(bad.x.resultValue, 0u);
    EXPECT_EQ(out.size(), before);
    EXPECT_EQ(bad.k.ke[0].size(), 0u);
}

// HASH_I of the initiator and HASH_R of the responder equal
// prf(SKEYID, g^x | g^y | CKY | CKY | SAi_b | IDx_b) computed here, with
// SKEYID = prf(psk, Ni | Nr) and each end's own ID payload body.
TEST_F(KeHash1, PhaseOneHashesOfBothRoles) {
    const Bytes gxi = rnd(128), gxr = rnd(128), ni = rnd(32), nr = rnd(24), sab = rnd(52),
                psk = {'s', 'e', 'c', 'r', 'e', 't'};
    IkeNonces n;
    n.set(0, ni.data(), (uint16_t)ni.size());
    n.set(1, nr.data(), (uint16_t)nr.size());
    IkeDataPtr pub[2] = {{(uint16_t)gxi.size(), 0, gxi.data()}, {(uint16_t)gxr.size(), 0, gxr.data()}};
    const Bytes skeyid = hmac(EVP_sha1(), psk, cat({ni, nr}));
    const Bytes address = {10, 0, 0, 1}, fqdn = {'g', 'w', '.', 'e', 'x'};
    for (bool responder : {false, true}) {
        SCOPED_TRACE(responder ? "responder" : "initiator");
        End e(responder);
        key(e, rnd(32), n, 0x1001400, pub);
        e.k.ke[0].assign(gxi.data(), (uint16_t)gxi.size());
        e.k.ke[1].assign(gxr.data(), (uint16_t)gxr.size());
        Ike1SaInfo info;
        info.saBody.assign(sab.data(), (uint16_t)sab.size());
        const Bytes& id = responder ? fqdn : address;
        e.sa.myIdent.set(responder ? IKE_ID_FQDN : IKE_ID_IPV4, id.data(), (uint16_t)id.size());
        const Bytes head = {(uint8_t)(responder ? 2 : 1), 0, 0, 0};
        Ike1IdBody ids;
        memcpy(&ids.localHeader, head.data(), 4);
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        ASSERT_TRUE(formHashPayloadPh1(&e.x, &out, 0, e.auth, e.k, info, ids));
        EXPECT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
        const Bytes expected =
            responder
                ? hmac(EVP_sha1(), skeyid, cat({gxr, gxi, spiBytes(End::kCkyR), spiBytes(End::kCkyI), sab, head, id}))
                : hmac(EVP_sha1(), skeyid, cat({gxi, gxr, spiBytes(End::kCkyI), spiBytes(End::kCkyR), sab, head, id}));
        EXPECT_EQ(toHex(body(out, at).data(), body(out, at).size()), toHex(expected.data(), expected.size()));
        EXPECT_EQ(IkePayload(out.data() + at).length(), 24u);
    }
}

// HASH(1) placed first and filled last covers every payload formed after
// it; HASH(2) adds Ni_b; HASH(3) covers no payload data. Values from
// SKEYID_a computed here; a changed later payload changes the hash.
TEST_F(KeHash1, PhaseTwoHashesFormedInTwoPasses) {
    const Bytes ke = rnd(32), ni = rnd(16), nr = rnd(20), p1 = rnd(36), p2 = rnd(9);
    IkeNonces n;
    n.set(0, ni.data(), (uint16_t)ni.size());
    n.set(1, nr.data(), (uint16_t)nr.size());
    IkeDataPtr pub[2] = {{16, 0, ke.data()}, {16, 0, ke.data() + 16}};
    End e(false);
    key(e, ke, n, 0x1001400, pub);
    const Bytes skeyidA(e.sa.keys.exported[1].data(), e.sa.keys.exported[1].data() + e.sa.keys.exported[1].size());
    ASSERT_EQ(skeyidA.size(), 20u);
    const Bytes mid = {0x0A, 0x0B, 0x0C, 0x0D};
    auto formed = [&](uint16_t variant, const Bytes& later) {
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        EXPECT_FALSE(formPldHASH(&e.x, &out, 0, &n, variant)) << "deferred";
        EXPECT_EQ(IkePayload(out.data() + at).length(), 24u);
        const uint32_t q = append(out, later);
        append(out, p2);
        EXPECT_TRUE(formPldHASH(&e.x, &out, at, &n, variant));
        EXPECT_EQ(out.size(), q + 4 + later.size() + 4 + p2.size()) << "nothing added by the second pass";
        return body(out, at);
    };
    auto wire = [&](const Bytes& later) {
        Bytes d = {0, 0, (uint8_t)((4 + later.size()) >> 8), (uint8_t)(4 + later.size())};
        d.insert(d.end(), later.begin(), later.end());
        Bytes t = {0, 0, 0, (uint8_t)(4 + p2.size())};
        t.insert(t.end(), p2.begin(), p2.end());
        return cat({d, t});
    };
    EXPECT_EQ(formed(1, p1), hmac(EVP_sha1(), skeyidA, cat({mid, wire(p1)})));
    EXPECT_EQ(formed(2, p1), hmac(EVP_sha1(), skeyidA, cat({mid, ni, wire(p1)})));
    Bytes changed = p1;
    changed[35] ^= 1;
    EXPECT_NE(formed(1, changed), formed(1, p1));
    const Bytes h3 = hmac(EVP_sha1(), skeyidA, cat({Bytes{0}, mid, ni, nr}));
    EXPECT_EQ(formed(3, p1), h3);
    EXPECT_EQ(formed(3, changed), h3);
    EXPECT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
}

// A received HASH(1) as a table over encrypted messages with padding and
// over SHA-1 (20 bytes, on the stack) and SHA2-512 (64, on the heap): the
// right one authenticates the message, moves the IV, marks the SA and
// follows the peer's new address; one wrong byte is 111/23 and a wrong
// length 127/16, each leaving IV, SA and address as they were.
TEST_F(KeHash1, ReceivedPhaseTwoHash) {
    struct Case {
        const char* name;
        uint32_t hash;
        int damage;  // 0 none, 1 a wrong byte, 2 one byte short
        uint32_t reason;
        uint16_t notify;
    } cases[] = {
        {"SHA-1 verified", 0x1001400, 0, 0, 0},          {"SHA2-512 verified", 0x1005200, 0, 0, 0},
        {"SHA-1 one wrong byte", 0x1001400, 1, 111, 23}, {"SHA2-512 one wrong byte", 0x1005200, 1, 111, 23},
        {"SHA-1 too short", 0x1001400, 2, 127, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ke = rnd(32), ni = rnd(16);
        IkeNonces n;
        n.set(0, ni.data(), 16);
        IkeDataPtr pub[2] = {{16, 0, ke.data()}, {16, 0, ke.data() + 16}};
        End a(false), b(true);
        // Both ends from one secret: the same SKEYID_a and IV.
        key(a, ke, n, c.hash, pub);
        key(b, ke, n, c.hash, pub);
        a.x.flags |= 1;             // encrypt
        b.sa.conditions[3] = 0x82;  // NAT traversal: the address may move
        const unsigned L = a.sa.keys.hashLen;
        IkeOutMessage& out = a.stub.lastMessage;
        out.newMessage(&a.x, a.x.formState);
        out.header().setNextPayload(IKE1_PLD_HASH);
        const uint32_t at = out.size();
        (void)formPldHASH(&a.x, &out, 0, nullptr, 1);  // the first pass only places it
        out.payloadAt(at).setNext(IKE1_PLD_N);
        append(out, rnd(13));  // pads to the block
        EXPECT_TRUE(formPldHASH(&a.x, &out, at, nullptr, 1));
        if (c.damage == 1) out.data()[at + 4 + L - 1] ^= 0x40;
        if (c.damage == 2) {
            // The payload one byte shorter: the body's last byte joins the next header.
            out.payloadAt(at).setLength((uint16_t)(3 + L));
        }
        ASSERT_TRUE(a.x.postform(&out));
        const Bytes gram(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
        Message m(gram);
        ASSERT_TRUE(m.checkHeader()) << m.error();
        ASSERT_TRUE(b.x.preprocess(&m)) << m.error();
        ASSERT_NE(m.msgFlags & IKE_MF_DECRYPT_COPY, 0u);
        m.trailing = (uint16_t)(out.size() - (at + 4 + L + 4 + 13));
        ASSERT_GT(m.trailing, 0u);
        const Bytes ivBefore(b.x.protect.iv.data(), b.x.protect.iv.data() + b.x.protect.iv.size());
        const IkePayload h(m.bytes() + 28);
        EXPECT_TRUE(processPldHASH(&b.x, &m, h, nullptr, 1));
        EXPECT_EQ(m.errorReason(), c.reason);
        EXPECT_EQ(m.errorNotify(), c.notify);
        const Bytes ivAfter(b.x.protect.iv.data(), b.x.protect.iv.data() + b.x.protect.iv.size());
        const bool ok = c.reason == 0;
        EXPECT_EQ(m.state() == IKE1_MSG_AUTHENTICATED, ok);
        EXPECT_EQ((b.sa.flags & IKE1_SA_PEER_VERIFIED) != 0, ok);
        EXPECT_EQ(b.sa.remote == m.remote, ok) << "the address follows only an authenticated message";
        if (ok) {
            EXPECT_EQ(ivAfter, Bytes(gram.end() - 16, gram.end())) << "the chain moves to the last cipher block";
        } else {
            EXPECT_EQ(ivAfter, ivBefore);
        }
        EXPECT_EQ(b.x.result, IKE_RESULT_NOT_STARTED);
    }
}

namespace {

// The NAT-D hash as RFC 3947 defines it, with SHA-1.
Bytes natd(const uint8_t* cookies, uint32_t address, uint16_t port) {
    Bytes in(cookies, cookies + 16);
    Bytes ap(6);
    ikePut32(ap.data(), address);
    ikePut16(ap.data() + 4, port);
    in.insert(in.end(), ap.begin(), ap.end());
    Bytes out(20);
    unsigned n = 20;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// SHA-1 keys on one end (the NAT-D hash is the transform's hash).
void sha1Keys(End& e) {
    unsigned words[10] = {0x2000100, 0x1001400, 0x2002F10, 0, 0, kModp2048, 0, 0, 0, 0};
    e.sa.keys.setAlgs(words);
}

}  // namespace

// Message 3 of one end with the remote pair's hash first, then the local
// pair's (forced: zeros), read by the other end. The responder may sit at
// another address than the initiator sends to (it is behind NAT: R fails,
// event 65) or see the initiator from another address or port (the
// initiator is behind NAT: L fails, event 64); forced, the local hash
// cannot match whatever the path.
TEST_F(KeHash1, NatDiscoveryAsATable) {
    struct Case {
        const char* name;
        bool forced;
        IkeIpPort rLocal;   // the responder's own address
        IkeIpPort rRemote;  // the initiator as the responder sees it
        bool rMismatch, lMismatch;
    } cases[] = {
        {"no NAT", false, {0x7F000002, 500}, {0x7F000001, 500}, false, false},
        {"initiator behind NAT: another address", false, {0x7F000002, 500}, {0xC0A80101, 500}, false, true},
        {"initiator behind NAT: another port", false, {0x7F000002, 500}, {0x7F000001, 1500}, false, true},
        {"responder behind NAT", false, {0x0A000005, 500}, {0x7F000001, 500}, true, false},
        {"forced", true, {0x7F000002, 500}, {0x7F000001, 500}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        End i(false), r(true);
        sha1Keys(i);
        sha1Keys(r);
        r.sa.logger.level = 1;
        r.sa.local = c.rLocal;
        r.sa.remote = c.rRemote;
        if (c.forced) i.sa.flags |= IKE_SA_FORCED_NATT;
        IkeOutMessage& out = i.stub.lastMessage;
        out.newMessage(&i.x, i.x.formState);
        out.header().setNextPayload(IKE1_PLD_NATD);
        const uint32_t atR = out.size();
        ASSERT_TRUE(formNATDR(&i.x, &out, 0, nullptr, 0x83, 0));
        out.payloadAt(atR).setNext(IKE1_PLD_NATD);
        const uint32_t atL = out.size();
        ASSERT_TRUE(formNATDL(&i.x, &out, 0, nullptr, 0x83, 0));
        out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
        const uint8_t* cookies = out.data() + IKE_NON_ESP_MARKER_SIZE;
        EXPECT_EQ(body(out, atR), natd(cookies, 0x7F000002, 500));
        EXPECT_EQ(body(out, atL), c.forced ? Bytes(20, 0) : natd(cookies, 0x7F000001, 500));
        EXPECT_EQ(i.x.condBytes[3], c.forced ? 0x83 : 0);
        EXPECT_EQ(i.x.result, IKE_RESULT_NOT_STARTED);

        Message m(Bytes(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size()));
        ASSERT_TRUE(m.checkHeader());
        const IkePayload pr(m.bytes() + 28), pl(m.bytes() + 28 + 24);
        EXPECT_TRUE(procNATDR(&r.x, &m, pr, 0x83));
        EXPECT_EQ((m.msgFlags & IKE1_MF_BEHIND_NAT) != 0, c.rMismatch) << "the responder itself behind NAT";
        EXPECT_TRUE(procNATDL(&r.x, &m, pl, 0x83));
        EXPECT_EQ(m.condBytes[3], c.rMismatch || c.lMismatch ? 0x83 : 0);
        EXPECT_FALSE(m.hasError());
        const std::vector<unsigned> ids = log.ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 65u), c.rMismatch ? 1 : 0);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 64u), c.lMismatch ? 1 : 0);
    }
}

// Wrong NAT-D lengths: the structure check refuses an empty one; one not
// of the hash's length is PAYLOAD-MALFORMED and marks nothing. The
// Huttunen hash is MD5 over both pairs placed by role: equal on both ends
// without NAT; a mismatch is kind 0x81 with the behind-NAT mark; forced
// zeros set 0x81 on the sender.
TEST_F(KeHash1, NatDiscoveryLengthsAndTheHuttunenVariant) {
    End i(false), r(true);
    sha1Keys(i);
    sha1Keys(r);
    Bytes empty = {0, 0, 0, 4};
    EXPECT_FALSE(checkPldNATD(nullptr, IkePayload(empty.data())));
    for (size_t n : {16u, 21u}) {
        Bytes d = Builder(0x10, 2, 0, 0).payload(IKE1_PLD_NATD, rnd(n)).done();
        Message m(d);
        ASSERT_TRUE(m.checkHeader());
        EXPECT_TRUE(checkPldNATD(&m, IkePayload(m.bytes() + 28)));
        EXPECT_TRUE(procNATDR(&r.x, &m, IkePayload(m.bytes() + 28), 0x83));
        EXPECT_EQ(m.errorReason(), 127u) << n;
        EXPECT_EQ(m.errorNotify(), 16);
        EXPECT_EQ(m.condBytes[3], 0);
        EXPECT_EQ(m.msgFlags & IKE1_MF_BEHIND_NAT, 0u);
    }

    r.sa.local = i.sa.remote;
    r.sa.remote = i.sa.local;
    auto md5pairs = [](uint32_t ia, uint16_t ip, uint32_t ra, uint16_t rp) {
        uint8_t in[12];
        ikePut32(in, ia);
        ikePut16(in + 4, ip);
        ikePut32(in + 6, ra);
        ikePut16(in + 10, rp);
        Bytes out(16);
        unsigned n = 16;
        EVP_Digest(in, 12, out.data(), &n, EVP_md5(), nullptr);
        return out;
    };
    auto sent = [](End& e) {
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        out.header().setNextPayload(IKE1_PLD_NATD_DRAFT);
        const uint32_t at = out.size();
        EXPECT_TRUE(formNATDH(&e.x, &out, 0, nullptr, 0, 0));
        out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
        EXPECT_EQ(IkePayload(out.data() + at).length(), 20u);
        return Bytes(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
    };
    const Bytes fromI = sent(i);
    EXPECT_EQ(Bytes(fromI.begin() + 32, fromI.end()), md5pairs(0x7F000001, 500, 0x7F000002, 500));
    const Bytes fromR = sent(r);
    EXPECT_EQ(Bytes(fromR.begin() + 28, fromR.end()), Bytes(fromI.begin() + 28, fromI.end()))
        << "both ends hash the same pairs";
    Message same(fromI);
    ASSERT_TRUE(same.checkHeader());
    EXPECT_TRUE(procNATDH(&r.x, &same, IkePayload(same.bytes() + 28), 0));
    EXPECT_EQ(same.condBytes[3], 0);
    // The responder sees another source: NAT.
    {
        LogCapture log;
        r.sa.logger.level = 1;
        r.sa.remote = IkeIpPort(0xC0A80101, 500);
        Message m(fromI);
        ASSERT_TRUE(m.checkHeader());
        EXPECT_TRUE(procNATDH(&r.x, &m, IkePayload(m.bytes() + 28), 0));
        EXPECT_EQ(m.condBytes[3], IKE1_NATT_HUTTUNEN_DETECTED);
        EXPECT_NE(m.msgFlags & IKE1_MF_BEHIND_NAT, 0u);
        const std::vector<unsigned> ids = log.ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 64u), 1);
    }
    Bytes bad = Builder(0x10, 2, 0, 0).payload(IKE1_PLD_NATD_DRAFT, rnd(20)).done();
    Message wrong(bad);
    ASSERT_TRUE(wrong.checkHeader());
    EXPECT_TRUE(procNATDH(&r.x, &wrong, IkePayload(wrong.bytes() + 28), 0));
    EXPECT_EQ(wrong.errorReason(), 127u);
    End f(false);
    f.sa.flags |= IKE_SA_FORCED_NATT;
    const Bytes forced = sent(f);
    EXPECT_EQ(Bytes(forced.begin() + 32, forced.end()), Bytes(16, 0));
    EXPECT_EQ(f.x.condBytes[3], IKE1_NATT_HUTTUNEN_DETECTED);
}

// NAT-OA: the checks and dumps of both ID types; the addresses each role
// sends (RFC: NAT-OAi the initiator's, NAT-OAr the responder's; the draft's
// single payload the sender's own) and where a received one goes; an IPv6
// one passes the check and is then refused with 136.
TEST_F(KeHash1, NatOriginalAddresses) {
    struct Check {
        Bytes body;
        bool ok;
        const char* dump;
    } checks[] = {
        {{1, 0, 0, 0, 10, 0, 0, 1}, true, "(IP4){10.0.0.1}"},
        {{1, 0, 0, 0, 10, 0, 0, 1, 0}, false, nullptr},
        {[] {
             Bytes b(20, 0);
             b[0] = 5;
             b[19] = 1;
             return b;
         }(),
         true, nullptr},
        {{5, 0, 0, 0, 10, 0, 0, 1}, false, nullptr},
        {{7, 0, 0, 0, 10, 0, 0, 1}, false, "(7)"},
    };
    for (const Check& c : checks) {
        Bytes pld = {0, 0, 0, (uint8_t)(4 + c.body.size())};
        pld.insert(pld.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(checkPldOA(nullptr, IkePayload(pld.data())), c.ok) << toHex(pld.data(), pld.size());
        if (c.dump != nullptr) {
            IkeLogBuffer out(3);
            printPldOA(IkePayload(pld.data()), out, 0, nullptr);
            EXPECT_EQ(out.text(), c.dump);
        }
    }
    End i(false), r(true);
    r.sa.local = IkeIpPort(0x0A000005, 500);
    r.sa.remote = IkeIpPort(0xC0A80101, 4500);  // the initiator as the responder sees it
    struct Sent {
        End* e;
        uint16_t param;
        uint32_t address;
    } sent[] = {
        {&i, 0, 0x7F000001}, {&i, 1, 0x7F000002}, {&i, 2, 0x7F000001},
        {&r, 0, 0xC0A80101}, {&r, 1, 0x0A000005}, {&r, 2, 0x0A000005},
    };
    for (const Sent& s : sent) {
        IkeOutMessage& out = s.e->stub.lastMessage;
        out.newMessage(&s.e->x, s.e->x.formState);
        const uint32_t at = out.size();
        ASSERT_TRUE(formOA(&s.e->x, &out, 0, nullptr, s.param, 0));
        Bytes expect = {1, 0, 0, 0, 0, 0, 0, 0};
        ikePut32(&expect[4], s.address);
        EXPECT_EQ(body(out, at), expect) << (s.e == &r ? "responder " : "initiator ") << s.param;
        // The other end stores it by the row and its own role.
        End& peer = s.e == &r ? i : r;
        Bytes d = Builder(0x10, 32, 0, 1).payload(IKE1_PLD_NATOA, expect).done();
        Message m(d);
        ASSERT_TRUE(m.checkHeader());
        IkeIPsecEncap encap;
        EXPECT_TRUE(procPldOA(&peer.x, &m, IkePayload(m.bytes() + 28), s.param, encap));
        const bool local = s.param == (peer.x.isResponder() ? 1u : 0u);
        EXPECT_EQ(encap.localAddr, local ? s.address : 0u);
        EXPECT_EQ(encap.remote.address, local ? 0u : s.address);
    }
    Bytes v6(20, 0);
    v6[0] = 5;
    Message m(Builder(0x10, 32, 0, 1).payload(IKE1_PLD_NATOA, v6).done());
    ASSERT_TRUE(m.checkHeader());
    IkeIPsecEncap encap;
    EXPECT_TRUE(procPldOA(&r.x, &m, IkePayload(m.bytes() + 28), 0, encap));
    EXPECT_EQ(m.errorReason(), 136u);
    EXPECT_EQ(m.errorNotify(), 16);
    EXPECT_EQ(encap.remote.address, 0u);
}

namespace {

Bytes idPayload(uint8_t type, uint8_t protocol, uint16_t port, const Bytes& data) {
    Bytes p = {0, 0, 0, 0, type, protocol, (uint8_t)(port >> 8), (uint8_t)port};
    p.insert(p.end(), data.begin(), data.end());
    ikePut16(&p[2], (uint16_t)p.size());
    return p;
}

// The policy's rule questions, recorded; answers set by the case.
struct RulePolicy : Ike1Policy {
    bool getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr& peer, IKE_RULE_ID& rule,
                               const TLogIdent&) override {
        asked.push_back("get " + std::string((const char*)peer.data, peer.length));
        if (found) rule = answer;
        return found;
    }
    bool clarifyIke1RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr& peer,
                                    const IkeSaParams& chosen, IKE_RULE_ID& rule, const TLogIdent&) override {
        asked.push_back("clarify " + std::string((const char*)peer.data, peer.length) + " " +
                        std::to_string(chosen.transform[2]) + " from " + std::to_string((uint32_t)rule));
        if (found) rule = answer;
        return found;
    }
    std::vector<std::string> asked;
    bool found = true;
    IKE_RULE_ID answer{7};
};

struct AmX1 : X1 {
    using X1::X1;
    uint8_t exchange() const override { return 4; }
};

}  // namespace

// The ID payload's check (at least one data byte) and dump by type,
// protocol and port.
TEST_F(KeHash1, IdChecksAndDumps) {
    const Bytes eight = idPayload(1, 0, 0, {}), nine = idPayload(2, 0, 0, {'a'});
    EXPECT_FALSE(checkPldID1(nullptr, IkePayload(eight.data())));
    EXPECT_TRUE(checkPldID1(nullptr, IkePayload(nine.data())));
    struct Dump {
        Bytes pld;
        const char* text;
    } dumps[] = {
        {idPayload(1, 17, 500, {10, 0, 0, 1}), "(IP4:udp:500){10.0.0.1}"},
        {idPayload(2, 0, 0, {'g', 'w', '.', 'e', 'x'}), "(FQDN::){\"gw.ex\"}"},
        {idPayload(3, 6, 0, {'a', '@', 'b'}), "(E-Mail:tcp:){\"a@b\"}"},
        {idPayload(4, 0, 0, {10, 0, 0, 0, 255, 255, 255, 0}), "(IP4 Subnet::){10.0.0.0:255.255.255.0}"},
        {idPayload(7, 50, 0, {10, 0, 0, 1, 10, 0, 0, 9}), "(IP4 Range:50:){10.0.0.1-10.0.0.9}"},
        {idPayload(11, 0, 0, {0xAB, 0xCD}), "(KeyID::){ABCD}"},
        {idPayload(12, 0, 0, {1, 2}), "(12::)"},
    };
    for (const Dump& d : dumps) {
        IkeLogBuffer out(3);
        printPldID1(IkePayload(d.pld.data()), out, 0, nullptr);
        EXPECT_EQ(out.text(), d.text);
    }
}

// This side's ID payload from the SA's own identity (protocol and port 0,
// bytes 4-7 kept), and the identities phase 1 cannot send.
TEST_F(KeHash1, OwnIdentityFormed) {
    struct Case {
        IkeIdentityType type;
        Bytes data;
        uint8_t idType;  // 0: refused
        uint32_t result, value;
    } cases[] = {
        {IKE_ID_IPV4, {10, 0, 0, 1}, 1, 0, 0},
        {IKE_ID_FQDN, {'g', 'w'}, 2, 0, 0},
        {IKE_ID_EMAIL, {'a', '@', 'b'}, 3, 0, 0},
        {IKE_ID_KEY_ID, {1, 2, 3}, 11, 0, 0},
        {IKE_ID_IPV6, Bytes(16, 0xFE), 5, 0, 0},
        {IKE_ID_NAME, {'x'}, 0, 82u << 16 | 601u, IKE_ID_NAME},
        {IKE_ID_ANONYMOUS, {}, 0, 82u << 16 | 601u, IKE_ID_ANONYMOUS},
        {IKE_ID_IPV4, {10, 0, 0, 1, 2}, 0, 82u << 16 | 602u, 5},
        {IKE_ID_IPV6, Bytes(4, 1), 0, 82u << 16 | 602u, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.data.size()));
        End e(false);
        e.sa.myIdent.set(c.type, c.data.data(), (uint16_t)c.data.size());
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        Ike1IdBody ids;
        EXPECT_TRUE(formPldID1(&e.x, &out, 0, ids));
        if (c.idType == 0) {
            EXPECT_EQ(e.x.result, c.result);
            EXPECT_EQ(e.x.resultValue, c.value);
            EXPECT_EQ(out.size(), at) << "nothing added";
            continue;
        }
        EXPECT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
        const Bytes sent(out.data() + at, out.data() + out.size());
        EXPECT_EQ(sent, idPayload(c.idType, 0, 0, c.data));
        EXPECT_EQ(memcmp(&ids.localHeader, sent.data() + 4, 4), 0);
    }
}

// The peer's ID: accepted types fill the body (an initiator asks nothing
// more); a type phase 1 does not take is INVALID-ID-INFORMATION with the
// type, an address of the wrong length PAYLOAD-MALFORMED.
TEST_F(KeHash1, PeerIdentityTaken) {
    RulePolicy policy;
    ike1SetPolicy(&policy);
    struct Case {
        Bytes pld;
        uint32_t reason;
        uint16_t notify;
        uint32_t detail;
        uint16_t type;
    } cases[] = {
        {idPayload(1, 17, 500, {10, 0, 0, 1}), 0, 0, 0, IKE_ID_IPV4},
        {idPayload(2, 0, 0, {'g', 'w'}), 0, 0, 0, IKE_ID_FQDN},
        {idPayload(9, 0, 0, {0x30, 0}), 0, 0, 0, IKE_ID_DN},
        {idPayload(1, 0, 0, {10, 0, 0, 1, 2}), 127, 16, 0, 0},
        {idPayload(5, 0, 0, Bytes(4, 1)), 127, 16, 0, 0},
        {idPayload(4, 0, 0, Bytes(8, 1)), 145, 18, 4, 0},
        {idPayload(0, 0, 0, Bytes(4, 1)), 145, 18, 0, 0},
        {idPayload(12, 0, 0, Bytes(4, 1)), 145, 18, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.pld.data(), c.pld.size()));
        End e(false);
        Message m(Builder(0x10, 2, 1, 0).payload(IKE1_PLD_ID, Bytes(c.pld.begin() + 4, c.pld.end())).done());
        ASSERT_TRUE(m.checkHeader());
        Ike1IdBody ids;
        IkeSaParams chosen;
        EXPECT_TRUE(procPldID1(&e.x, &m, IkePayload(m.bytes() + 28), ids, chosen));
        EXPECT_EQ(m.errorReason(), c.reason);
        EXPECT_EQ(m.errorNotify(), c.notify);
        EXPECT_EQ(m.errorDetail, c.detail);
        EXPECT_EQ(ids.peer.type, c.type);
        if (c.reason == 0) {
            EXPECT_EQ(Bytes(ids.peer.data, ids.peer.data + ids.peer.length), Bytes(c.pld.begin() + 8, c.pld.end()));
            EXPECT_EQ(memcmp(&ids.peerHeader, c.pld.data() + 4, 4), 0);
        }
    }
    EXPECT_TRUE(policy.asked.empty()) << "the initiator checks the peer in the exchange";
    ike1SetPolicy(nullptr);
}

// A responder's rule by the peer's identity: Main Mode refines the rule of
// message 1 with the chosen transform, Aggressive Mode looks it up. A
// failed lookup is 82/310; a rule sets the SA's rule and log level; no rule
// answers AUTHENTICATION-FAILED and logs event 100 once instead of the
// message.
TEST_F(KeHash1, ResponderRuleByThePeersIdentity) {
    struct Case {
        const char* name;
        bool aggressive, found;
        uint32_t answer;
        const char* asked;
        uint32_t result, reason;
    } cases[] = {
        {"Main Mode refines", false, true, 7, "clarify gw.ex 12 from 3", 0, 0},
        {"Aggressive Mode looks up", true, true, 7, "get gw.ex", 0, 0},
        {"lookup fails", false, false, 7, "clarify gw.ex 12 from 3", 82u << 16 | 310u, 0},
        {"no rule admits the peer", false, true, 0, "clarify gw.ex 12 from 3", IKE_RESULT_NOT_STARTED, 101},
        {"no rule, Aggressive Mode", true, true, 0, "get gw.ex", IKE_RESULT_NOT_STARTED, 101},
    };
    host().ruleLogLevel = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RulePolicy policy;
        policy.found = c.found;
        policy.answer = IKE_RULE_ID{c.answer};
        ike1SetPolicy(&policy);
        V1Sa sa;
        sa.logger.level = 1;
        sa.ikeRule = IKE_RULE_ID{3};
        FakeStub stub;
        std::unique_ptr<X1> x(c.aggressive ? new AmX1(&sa, nullptr) : new X1(&sa, nullptr));
        stub.sa = &sa;
        stub.exchange = x.get();
        x->stub = &stub;
        Message m(Builder(0x10, c.aggressive ? 4 : 2, 1, 0)
                      .payload(IKE1_PLD_ID, Bytes{2, 0, 0, 0, 'g', 'w', '.', 'e', 'x'})
                      .done());
        ASSERT_TRUE(m.checkHeader());
        m.log << "received";
        Ike1IdBody ids;
        IkeSaParams chosen;
        chosen.transform[2] = 12;
        EXPECT_TRUE(procPldID1(x.get(), &m, IkePayload(m.bytes() + 28), ids, chosen));
        ASSERT_EQ(policy.asked.size(), 1u);
        EXPECT_EQ(policy.asked[0], c.asked);
        EXPECT_EQ(x->result, c.result == 0 ? IKE_RESULT_NOT_STARTED : c.result);
        EXPECT_EQ(m.errorReason(), c.reason);
        const std::vector<unsigned> ids100 = log.ids();
        EXPECT_EQ(std::count(ids100.begin(), ids100.end(), 100u), c.reason == 101 ? 1 : 0);
        if (c.reason == 101) {
            EXPECT_EQ(m.errorNotify(), 24);
            EXPECT_TRUE(m.log.text().empty()) << "the message is not logged on its own";
            EXPECT_TRUE(log.has("not authorized")) << ::testing::PrintToString(log.lines());
        }
        if (c.found && c.answer != 0) {
            EXPECT_EQ((uint32_t)sa.ikeRule, 7u);
            EXPECT_EQ(sa.logLevel(), 2);
            EXPECT_EQ(m.log.level(), 2u);
        }
        stub.exchange = nullptr;
        x->stub = nullptr;
        ike1SetPolicy(nullptr);
    }
}

namespace {

// A notify payload: DOI, protocol id, SPI, type, data.
Bytes ntf(uint32_t doi, uint8_t protocol, const Bytes& spi, uint16_t type, const Bytes& data = {}) {
    Bytes p(12);
    ikePut32(&p[4], doi);
    p[8] = protocol;
    p[9] = (uint8_t)spi.size();
    ikePut16(&p[10], type);
    p.insert(p.end(), spi.begin(), spi.end());
    p.insert(p.end(), data.begin(), data.end());
    ikePut16(&p[2], (uint16_t)p.size());
    return p;
}

}  // namespace

// The notify's check, its names (the DPD pair only with the DPD vendor ID)
// and its dump by type.
TEST_F(KeHash1, NotifyChecksNamesAndDumps) {
    Bytes cookies(16);
    for (int i = 0; i < 16; ++i) cookies[i] = (uint8_t)(i + 1);
    struct Check {
        Bytes pld;
        bool ok;
    } checks[] = {
        {Bytes{0, 0, 0, 11, 0, 0, 0, 0, 1, 0, 0}, false},
        {ntf(0, 1, {}, 14), true},
        {ntf(0, 1, cookies, 24), true},
        {[&] {
             Bytes b = ntf(0, 1, cookies, 24);
             b[9] = 17;
             return b;
         }(),
         false},
        {[&] {
             Bytes b = ntf(0, 1, cookies, 24);
             ikePut16(&b[2], 27);
             return b;
         }(),
         false},
    };
    for (const Check& c : checks) EXPECT_EQ(checkPldNTF1(nullptr, IkePayload(c.pld.data())), c.ok);

    EXPECT_STREQ(Ike1Ntf2Name(14, 0), "NO-PROPOSAL-CHOSEN");
    EXPECT_STREQ(Ike1Ntf2Name(30, 0), "UNEQUAL-PAYLOAD-LENGTHS");
    EXPECT_STREQ(Ike1Ntf2Name(0x6002, 0), "INITIAL-CONTACT");
    EXPECT_EQ(Ike1Ntf2Name(0, 0), nullptr);
    EXPECT_EQ(Ike1Ntf2Name(31, 0), nullptr);
    EXPECT_EQ(Ike1Ntf2Name(0x8D28, 0), nullptr) << "without the DPD vendor ID";
    EXPECT_STREQ(Ike1Ntf2Name(0x8D28, IKE1_VB_DPD), "R-U-THERE");
    EXPECT_STREQ(Ike1Ntf2Name(0x8D29, IKE1_VB_DPD), "R-U-THERE-ACK");

    const Bytes lifetime = {0x80, 11, 0, 1, 0, 12, 0, 4, 0, 0, 0x0E, 0x10};
    struct Dump {
        Bytes pld;
        uint32_t vids;
        const char* text;
    } dumps[] = {
        {ntf(0, 1, cookies, 0x6002), 0, "(ISAKMP:0102030405060708.090A0B0C0D0E0F10:INITIAL-CONTACT)"},
        {ntf(1, 3, {0x11, 0x22, 0x33, 0x44}, 11), 0, "(ESP:11223344:INVALID-SPI){}"},
        {ntf(0, 1, {}, 0x8D28, {0, 0, 1, 0x31}), IKE1_VB_DPD, "(ISAKMP::R-U-THERE){305}"},
        {ntf(0, 1, {}, 0x8D28, {0, 0, 1, 0x31}), 0, "(ISAKMP::36136)"},
        {ntf(0, 1, {}, 0x6001, {0, 0, 0, 1}), 0, "(ISAKMP::REPLAY-STATUS){Enabled}"},
        {ntf(0, 1, {}, 0x6001, {0, 0, 0, 7}), 0, "(ISAKMP::REPLAY-STATUS){7}"},
        {ntf(0, 1, cookies, 0x6000, lifetime), 0,
         "(ISAKMP:0102030405060708.090A0B0C0D0E0F10:RESPONDER-LIFETIME){Life.Type=Sec, Life.Duration=3600}"},
        {ntf(0, 9, {}, 40000), 0, "(9::40000)"},
    };
    for (const Dump& d : dumps) {
        IkeLogBuffer out(3);
        printPldNTF1(IkePayload(d.pld.data()), out, d.vids, nullptr);
        EXPECT_EQ(out.text(), d.text);
    }
}

// What each row type or driving request forms: errors in the ISAKMP form
// (cookie pair as SPI, DOI 1 only for a Cisco Unity peer) or, for an IPsec
// SA, the protocol form; INVALID-SPI with the SA's SPI (a CPI in 2 bytes);
// INITIAL-CONTACT once; the DPD pair with data only when DPD is agreed;
// RESPONDER-LIFETIME with its attributes.
TEST_F(KeHash1, NotifiesFormed) {
    // SPIs and CPIs as the SA database holds them: the wire bytes as they lie.
    IkeRequestNotifyPeer esp{14, htonl(0x11223344), IKE_PROTO_ESP}, invSpi{11, htonl(0x11223344), IKE_PROTO_ESP},
        invCpi{11, htons(0x4455), IKE_PROTO_IPCOMP}, ike{14, 0, IKE_PROTO_IKE};
    IkeRequestCheckLiveness ack{0, 77};
    struct Case {
        const char* name;
        uint16_t row;
        IkeEvent* event;
        uint32_t peerVendors, vids, saFlags;
        Bytes (*expect)(const Bytes& cookies);
    } cases[] = {
        {"row error", 14, nullptr, 0, 0, 0, [](const Bytes& c) { return ntf(0, 1, c, 14); }},
        {"row error, Cisco Unity peer", 14, nullptr, IKE1_VB_CISCO_UNITY, 0, 0,
         [](const Bytes& c) { return ntf(1, 1, c, 14); }},
        {"requested error about the IKE SA", 0, &ike, 0, 0, 0, [](const Bytes& c) { return ntf(0, 1, c, 14); }},
        {"requested error about an ESP SA", 0x3FFF, &esp, 0, 0, 0,
         [](const Bytes&) {
             return ntf(1, 3, {0x11, 0x22, 0x33, 0x44}, 14);
         }},
        {"INVALID-SPI", 0, &invSpi, 0, 0, 0,
         [](const Bytes&) {
             return ntf(1, 3, {0x11, 0x22, 0x33, 0x44}, 11);
         }},
        {"INVALID-SPI of a CPI", 0, &invCpi, 0, 0, 0,
         [](const Bytes&) {
             return ntf(1, 4, {0x44, 0x55}, 11);
         }},
        {"INITIAL-CONTACT asked", 0x6002, nullptr, IKE1_VB_MICROSOFT, 0, IKE1_SA_SEND_INITIAL_CONTACT,
         [](const Bytes& c) { return ntf(1, 1, c, 0x6002); }},
        {"INITIAL-CONTACT not asked", 0x6002, nullptr, 0, 0, 0, [](const Bytes&) { return Bytes(); }},
        {"R-U-THERE-ACK", 0, &ack, 0, IKE1_VB_DPD, 0,
         [](const Bytes& c) {
             return ntf(0, 1, c, 0x8D29, {0, 0, 0, 77});
         }},
        {"R-U-THERE-ACK without DPD", 0, &ack, 0, 0, 0, [](const Bytes& c) { return ntf(0, 1, c, 0x8D29); }},
        {"REPLAY-STATUS", 0x6001, nullptr, 0, 0, 0, [](const Bytes& c) { return ntf(0, 1, c, 0x6001); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        End e(false);
        e.sa.peerVendors = c.peerVendors;
        e.x.approvedVids = c.vids;
        e.sa.flags = c.saFlags;
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        EXPECT_TRUE(formNTF1(&e.x, &out, 0, c.event, c.row, 0));
        const Bytes cookies(out.data() + 4, out.data() + 20);
        EXPECT_EQ(toHex(out.data() + at, out.size() - at), [&] {
            Bytes b = c.expect(cookies);
            return toHex(b.data(), b.size());
        }());
        EXPECT_EQ(e.sa.flags & IKE1_SA_SEND_INITIAL_CONTACT, 0u) << "consumed";
        EXPECT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
    }

    // RESPONDER-LIFETIME: seconds, kilobytes in 4 or 8 bytes, MRV's extra attribute.
    End e(false);
    IkeOutMessage& out = e.stub.lastMessage;
    out.newMessage(&e.x, e.x.formState);
    uint32_t at = out.size();
    EXPECT_TRUE(formNtf1_RESP_LIFETIME(&e.x, &out, 3600, 0x100000000ull));
    const Bytes cookies(out.data() + 4, out.data() + 20);
    EXPECT_EQ(Bytes(out.data() + at, out.data() + out.size()),
              ntf(0, 1, cookies, 0x6000, {0x80, 11, 0, 1,  0, 12, 0, 4, 0, 0, 0x0E, 0x10, 0x80, 11,
                                          0,    2,  0, 12, 0, 8,  0, 0, 0, 1, 0,    0,    0,    0}));
    e.sa.peerVendors = IKE1_VB_MRV_PEER;
    at = out.size();
    EXPECT_TRUE(formNtf1_RESP_LIFETIME(&e.x, &out, 0, 5000));
    EXPECT_EQ(Bytes(out.data() + at, out.data() + out.size()),
              ntf(0, 1, cookies, 0x6000, {0x80, 10, 0, 1, 0x80, 11, 0, 2, 0, 12, 0, 4, 0, 0, 0x13, 0x88}));

    // R-U-THERE carries the SA's sequence and arms its DPD timer.
    Ike1Sa sa(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, IKE_RULE_ID{7}, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500));
    sa.vids = IKE1_VB_DPD;
    sa.dpd.sequence = 0x01020304;
    FakeStub stub;
    X1 x(&sa, &e.request);
    stub.sa = &sa;
    stub.exchange = &x;
    x.stub = &stub;
    IkeRequestCheckLiveness ask;
    stub.lastMessage.newMessage(&x, x.formState);
    at = stub.lastMessage.size();
    EXPECT_TRUE(formNTF1(&x, &stub.lastMessage, 0, &ask, 0, 0));
    const Bytes c2(stub.lastMessage.data() + 4, stub.lastMessage.data() + 20);
    EXPECT_EQ(Bytes(stub.lastMessage.data() + at, stub.lastMessage.data() + stub.lastMessage.size()),
              ntf(0, 1, c2, 0x8D28, {1, 2, 3, 4}));
    EXPECT_TRUE(sa.checkLivenessInProgress());
    sa.delDpdTimer();
    stub.exchange = nullptr;
    x.stub = nullptr;
}

// tshark decodes what the handlers form, chained by the engine's form walk
// as a script would: a Main Mode message 3 (KE, NONCE, both NAT-D), a
// message 5 left plain (ID, HASH_I, INITIAL-CONTACT) and informational
// messages (an error for an ESP SA, R-U-THERE-ACK, RESPONDER-LIFETIME), without
// a malformed or expert mark.
TEST_F(KeHash1, TsharkDecodesFormedPayloads) {
    KT_REQUIRE_PROGRAM("tshark");
    static IkeKe1* ke;
    static Ike1CryptoAuth* auth;
    static Ike1SaInfo* info;
    static Ike1IdBody* ids;
    static IkeNonces* nonces;
    End e(false);
    sha1Keys(e);
    const Bytes ni = rnd(32), nr = rnd(32), sab = rnd(40);
    IkeNonces n;
    n.set(0, ni.data(), 32);
    n.set(1, nr.data(), 32);
    IkeDataPtr pub[2] = {{16, 0, ni.data()}, {16, 0, nr.data()}};
    key(e, rnd(32), n, 0x1001400, pub);
    IkeNonces own;
    Ike1SaInfo sa;
    sa.saBody.assign(sab.data(), (uint16_t)sab.size());
    Ike1IdBody body;
    ke = &e.k;
    auth = &e.auth;
    info = &sa;
    ids = &body;
    nonces = &own;
    e.sa.myIdent.set(IKE_ID_IPV4, "\x0A\x00\x00\x01", 4);
    e.sa.flags |= IKE1_SA_SEND_INITIAL_CONTACT;
    e.x.approvedVids = IKE1_VB_DPD;
    IkeRequestNotifyPeer esp{14, 0x11223344, IKE_PROTO_ESP};
    IkeRequestCheckLiveness ask, ack{0, 77};
    static const IkeScript kMsg3[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN, init_, resp_),
                                      ikePldRow(
                                          IKE1_PLD_KE, 0, 0x1000, 0, 0,
                                          [](IkeExchange* x, IkeOutMessage* o, uint32_t, IkeEvent*, uint16_t,
                                             uint16_t) { return formPld_KE1(x, o, *ke, kModp2048); },
                                          proc_),
                                      ikePldRow(
                                          IKE1_PLD_NONCE, 0, 0x1000, 0, 0,
                                          [](IkeExchange* x, IkeOutMessage* o, uint32_t, IkeEvent*, uint16_t,
                                             uint16_t) { return formPld_NONCE(x, o, *nonces, 0); },
                                          proc_),
                                      ikePldRow(IKE1_PLD_NATD, 0, 0x1000, 0, 0x83, formNATDR, proc_),
                                      ikePldRow(IKE1_PLD_NATD, 0, 0x1000, 0, 0x83, formNATDL, proc_),
                                      ikeEndRow()};
    static const IkeScript kMsg5[] = {
        ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN, init_, resp_),
        ikePldRow(
            IKE1_PLD_ID, 0, 0x1000, 0, 0,
            [](IkeExchange* x, IkeOutMessage* o, uint32_t at, IkeEvent*, uint16_t, uint16_t) {
                return formPldID1(x, o, at, *ids);
            },
            proc_),
        ikePldRow(
            IKE1_PLD_HASH, 0, 0x1000, 0, 0,
            [](IkeExchange* x, IkeOutMessage* o, uint32_t at, IkeEvent*, uint16_t, uint16_t) {
                return formHashPayloadPh1(x, o, at, *auth, *ke, *info, *ids);
            },
            proc_),
        ikePldRow(IKE1_PLD_N, 0, 0x1000, 0, 0x6002, formNTF1, proc_), ikeEndRow()};
    static const IkeScript kInfo[] = {
        ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN, init_, resp_),
        ikePldRow(
            IKE1_PLD_HASH, 0, 0x1000 | 6, 0, 1,
            [](IkeExchange* x, IkeOutMessage* o, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
                return formPldHASH(static_cast<Ike1Exchange*>(x), o, at, nullptr, param);
            },
            proc_),
        ikePldRow(IKE1_PLD_N, 0, 0x1000, 0, 0, formNTF1, proc_), ikeEndRow()};
    struct Msg {
        const IkeScript* rows;
        IkeEvent* event;
    } msgs[] = {{kMsg3, nullptr}, {kMsg5, nullptr}, {kInfo, &esp}, {kInfo, &ack}};
    std::vector<Bytes> grams;
    for (const Msg& m : msgs) {
        if (m.rows == kMsg5) e.k.ke[1].assign(nr.data(), 32);  // the peer's value of message 4
        e.x.script = m.rows;
        IkeOutMessage& out = e.stub.lastMessage;
        out.clear();
        out.newMessage(&e.x, e.x.formState);
        ASSERT_TRUE(out.form(&e.x, m.event != nullptr ? m.event : &ask, 0, e.x.formState)) << e.x.result;
        out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
        grams.emplace_back(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
    }
    // RESPONDER-LIFETIME, formed on its own.
    {
        IkeOutMessage& out = e.stub.lastMessage;
        out.clear();
        out.newMessage(&e.x, e.x.formState);
        out.header().setNextPayload(IKE1_PLD_N);
        EXPECT_TRUE(formNtf1_RESP_LIFETIME(&e.x, &out, 3600, 0));
        out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
        grams.emplace_back(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());
    }
    const std::string path = kt::makeTempDir("ike1pld") + "/p.pcap";
    writePcap(path, grams);
    const auto rows = tsharkColumns({"tshark", "-r", path, "-d", "udp.port==500,isakmp", "-T", "fields", "-E",
                                     "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"},
                                    {"_ws.malformed", "_ws.expert.severity", "isakmp.typepayload", "isakmp.id.type",
                                     "isakmp.notify.msgtype", "isakmp.spisize"});
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "") << "malformed: " << ::testing::PrintToString(r);
        EXPECT_EQ(r[1], "") << "expert";
    }
    EXPECT_EQ(rows[0][2], "4,10,20,20");
    EXPECT_EQ(rows[1][2], "5,8,11");
    EXPECT_EQ(rows[1][3], "1");
    EXPECT_EQ(rows[1][4], "24578");
    EXPECT_EQ(rows[2][2], "8,11");
    EXPECT_EQ(rows[2][4], "14");
    EXPECT_EQ(rows[2][5], "4");
    EXPECT_EQ(rows[3][4], "36137");
    EXPECT_EQ(rows[4][4], "24576");
}

namespace {

IkeSingleTrSel trSel(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t from = 0,
                     uint16_t to = 0) {
    IkeSingleTrSel s;
    s.kind = kind;
    s.protocol = protocol;
    s.first = first;
    s.second = second;
    s.portFrom = from;
    s.portTo = to;
    return s;
}

// The policy's Quick Mode questions, recorded; answers set by the case.
struct QmPolicy : Ike1Policy {
    bool getIke1IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const IkeSimpleTrSel&,
                           IkeSimpleTrSel& proposed, bool, const TLogIdent&) override {
        ++proposals;
        if (propose) proposed = give;
        return propose;
    }
    bool getIke1FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t local, const IkeSimpleTrSel& sel,
                                   FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule, const TLogIdent&) override {
        ++lookups;
        seen = sel;
        seenLocal = local;
        if (found) {
            filter = FILTER_ID(3);
            ipsecRule = answer;
        }
        return found;
    }
    IkeSimpleTrSel give, seen;
    uint32_t seenLocal = 0;
    bool propose = true, found = true;
    IPSEC_RULE_ID answer{5};
    int proposals = 0, lookups = 0;
};

constexpr uint32_t kNetA = 0x0A000001, kNetB = 0xC0A80001, kMask24 = 0xFFFFFF00;

}  // namespace

// IDci and IDcr formed from the policy's selectors: the selector forms an ID
// can carry, ports only as one port or all of them, and each refusal with
// its result for the index.
TEST_F(KeHash1, QuickModeIdsFormed) {
    QmPolicy policy;
    ike1SetPolicy(&policy);
    struct Case {
        const char* name;
        IkeSingleTrSel sel;
        uint16_t index;
        Bytes sent;  // empty: refused
        uint32_t result, value;
    } cases[] = {
        {"udp single port", trSel(1, 17, kNetA, kNetA, 500, 500), 0, idPayload(1, 17, 500, {10, 0, 0, 1}), 0, 0},
        {"tcp all ports", trSel(1, 6, kNetA, kNetA, 0, 65535), 0, idPayload(1, 6, 0, {10, 0, 0, 1}), 0, 0},
        {"range", trSel(2, 0, kNetA, kNetA + 8), 1, idPayload(7, 0, 0, {10, 0, 0, 1, 10, 0, 0, 9}), 0, 0},
        {"subnet icmp", trSel(3, 1, kNetB & kMask24, kMask24, 0, 0xFFFF), 1,
         idPayload(4, 1, 0, {192, 168, 0, 0, 255, 255, 255, 0}), 0, 0},
        {"tcp 1000-2000", trSel(1, 6, kNetA, kNetA, 1000, 2000), 0, {}, 82u << 16 | 704u, 2000u << 16 | 1000u},
        {"tcp 1000-2000 IDcr", trSel(1, 6, kNetA, kNetA, 1000, 2000), 1, {}, 82u << 16 | 705u, 2000u << 16 | 1000u},
        {"icmp echo only", trSel(1, 1, kNetA, kNetA, 0x0800, 0x0800), 0, {}, 82u << 16 | 706u, 0x0800u << 16 | 0x0800u},
        {"gre with ports", trSel(1, 47, kNetA, kNetA, 1, 1), 1, {}, 82u << 16 | 708u, 0},
        {"single with two addresses", trSel(1, 6, kNetA, kNetB), 1, {}, 82u << 16 | 701u, 0},
        {"ports without protocol", trSel(1, 0, kNetA, kNetA, 80, 80), 0, {}, 82u << 16 | 700u, 0},
        {"unknown kind", trSel(5, 0, kNetA, kNetA), 0, {}, 82u << 16 | 702u, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        End e(false);
        Ike1IdQM ids;
        policy.give.side[0] = policy.give.side[1] = trSel(1, 0, kNetA, kNetA);
        policy.give.side[c.index] = c.sel;
        if (c.index == 1) ids.negotiated = policy.give;  // IDci asked the policy already
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        EXPECT_TRUE(formPldIDQM(&e.x, &out, 0, c.index, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
        EXPECT_EQ(e.x.result, c.sent.empty() ? c.result : IKE_RESULT_NOT_STARTED);
        if (c.sent.empty()) {
            EXPECT_EQ(e.x.resultValue, c.value);
            continue;
        }
        EXPECT_EQ(Bytes(out.data() + at, out.data() + out.size()), c.sent);
    }
    // The policy is asked once, at IDci; no selectors is 82/604.
    policy.proposals = 0;
    policy.propose = false;
    {
        End e(false);
        Ike1IdQM ids;
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        EXPECT_TRUE(formPldIDQM(&e.x, &out, 0, 0, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
        EXPECT_EQ(e.x.result, 82u << 16 | 604u);
        EXPECT_EQ(out.size(), at);
        EXPECT_EQ(policy.proposals, 1);
    }
    ike1SetPolicy(nullptr);
}

// Transport mode between the two IKE peers for all protocols sends no IDs
// and clears the exchange's ID condition; with a protocol both are sent. A
// responder echoes what it received, byte for byte.
TEST_F(KeHash1, QuickModeTransportAndEcho) {
    QmPolicy policy;
    ike1SetPolicy(&policy);
    for (uint8_t protocol : {0, 6}) {
        SCOPED_TRACE(protocol);
        End e(false);
        e.x.flags |= IKE1_XF_QM_IDS;
        Ike1IdQM ids;
        ids.transport = true;
        policy.give.side[0] = trSel(1, protocol, e.sa.local.address, e.sa.local.address, 0, protocol ? 65535 : 0);
        policy.give.side[1] = trSel(1, protocol, e.sa.remote.address, e.sa.remote.address, 0, protocol ? 65535 : 0);
        IkeOutMessage& out = e.stub.lastMessage;
        out.newMessage(&e.x, e.x.formState);
        const uint32_t at = out.size();
        EXPECT_TRUE(formPldIDQM(&e.x, &out, 0, 0, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
        EXPECT_TRUE(formPldIDQM(&e.x, &out, 0, 1, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
        EXPECT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
        if (protocol == 0) {
            EXPECT_EQ(e.x.flags & IKE1_XF_QM_IDS, 0u);
            EXPECT_EQ(out.size(), at);
        } else {
            EXPECT_NE(e.x.flags & IKE1_XF_QM_IDS, 0u);
            EXPECT_EQ(Bytes(out.data() + at, out.data() + out.size()),
                      cat({idPayload(1, 6, 0, {127, 0, 0, 1}), idPayload(1, 6, 0, {127, 0, 0, 2})}));
        }
    }
    End r(true);
    Ike1IdQM ids;
    const Bytes ci = idPayload(4, 17, 0, {10, 0, 0, 0, 255, 0, 0, 0}), cr = idPayload(1, 17, 4500, {10, 9, 9, 9});
    ids.received[0] = ci;
    ids.received[1] = cr;
    IkeOutMessage& out = r.stub.lastMessage;
    out.newMessage(&r.x, r.x.formState);
    const uint32_t at = out.size();
    EXPECT_TRUE(formPldIDQM(&r.x, &out, 0, 0, ids, FILTER_ID_INVALID, IPSEC_RULE_ID_INVALID));
    EXPECT_TRUE(formPldIDQM(&r.x, &out, 0, 1, ids, FILTER_ID_INVALID, IPSEC_RULE_ID_INVALID));
    EXPECT_EQ(Bytes(out.data() + at, out.data() + out.size()), cat({ci, cr}));
    EXPECT_EQ(policy.proposals, 2) << "the responder asks nothing";
    ike1SetPolicy(nullptr);
}

// Received IDci and IDcr: the selector each becomes, the refusals as
// message verdicts, the responder's protocol check between the two and its
// filter and IPsec rule lookup (without IDs: the two IKE peers).
TEST_F(KeHash1, QuickModeIdsTaken) {
    QmPolicy policy;
    ike1SetPolicy(&policy);
    struct Case {
        const char* name;
        Bytes ci, cr;  // empty: the message has none
        uint32_t reason;
        uint16_t notify;
        uint32_t detail, warnings;
        IkeSingleTrSel own, peer;  // what the lookup sees (reason 0)
    } cases[] = {
        {"udp port 0 is all ports", idPayload(1, 17, 0, {10, 0, 0, 1}), idPayload(1, 17, 53, {10, 0, 0, 2}), 0, 0, 0, 0,
         trSel(1, 17, kNetA + 1, kNetA + 1, 53, 53), trSel(1, 17, kNetA, kNetA, 0, 65535)},
        {"subnet and range (any against icmp: warning)", idPayload(4, 0, 0, {10, 0, 0, 0, 255, 255, 255, 0}),
         idPayload(7, 1, 0, {10, 0, 0, 1, 10, 0, 0, 9}), 0, 0, 0, 0x400, trSel(2, 1, kNetA, kNetA + 8, 0, 0xFFFF),
         trSel(3, 0, kNetA - 1, kMask24)},
        {"tcp against any: warning", idPayload(1, 0, 0, {10, 0, 0, 1}), idPayload(1, 6, 0, {10, 0, 0, 2}), 0, 0, 0,
         0x400, trSel(1, 6, kNetA + 1, kNetA + 1, 0, 65535), trSel(1, 0, kNetA, kNetA)},
        {"tcp against udp",
         idPayload(1, 17, 0, {10, 0, 0, 1}),
         idPayload(1, 6, 0, {10, 0, 0, 2}),
         152,
         38,
         0,
         0,
         {},
         {}},
        {"icmp with port 8", idPayload(1, 1, 8, {10, 0, 0, 1}), {}, 153, 38, 1, 0, {}, {}},
        {"port without protocol", idPayload(1, 0, 80, {10, 0, 0, 1}), {}, 153, 38, 0, 0, {}, {}},
        {"gre with port", idPayload(1, 47, 80, {10, 0, 0, 1}), {}, 153, 38, 47, 0, {}, {}},
        {"fqdn", idPayload(2, 0, 0, {'g', 'w'}), {}, 145, 18, 2, 0, {}, {}},
        {"short subnet", idPayload(4, 0, 0, {10, 0, 0, 0, 255, 255, 255}), {}, 127, 16, 0, 0, {}, {}},
        {"ipv6 address", idPayload(5, 0, 0, Bytes(16, 0xFE)), {}, 150, 38, 0, 0, {}, {}},
        {"ipv6 range", idPayload(8, 0, 0, Bytes(32, 0xFE)), {}, 150, 38, 0, 0, {}, {}},
        {"no ids: the peers",
         {},
         {},
         0,
         0,
         0,
         0,
         trSel(1, 0, 0x7F000001, 0x7F000001),
         trSel(1, 0, 0x7F000002, 0x7F000002)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        End e(true);
        policy.lookups = 0;
        Builder b(0x10, 2, 1, 0);
        if (!c.ci.empty()) b.payload(IKE1_PLD_ID, Bytes(c.ci.begin() + 4, c.ci.end()));
        if (!c.cr.empty()) b.payload(IKE1_PLD_ID, Bytes(c.cr.begin() + 4, c.cr.end()));
        Message m(b.done());
        ASSERT_TRUE(m.checkHeader());
        const uint8_t* ci = c.ci.empty() ? nullptr : m.bytes() + 28;
        const uint8_t* cr = c.cr.empty() ? nullptr : m.bytes() + 28 + c.ci.size();
        Ike1IdQM ids;
        FILTER_ID filter = FILTER_ID_INVALID;
        IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
        EXPECT_TRUE(procPldIDQM(&e.x, &m, ci, 0, ids, filter, rule));
        if (m.errorReason() == 0) {
            EXPECT_TRUE(procPldIDQM(&e.x, &m, cr, 1, ids, filter, rule));
        }
        EXPECT_EQ(m.errorReason(), c.reason);
        EXPECT_EQ(m.errorNotify(), c.notify);
        EXPECT_EQ(m.errorDetail, c.detail);
        EXPECT_EQ(m.warnings & 0x400, c.warnings);
        if (c.reason != 0) {
            EXPECT_EQ(policy.lookups, 0);
            continue;
        }
        // Without IDs both calls fall back to the peers; the result is the same.
        EXPECT_EQ(policy.lookups, c.ci.empty() ? 2 : 1);
        EXPECT_EQ(filter, FILTER_ID(3));
        EXPECT_EQ(rule, IPSEC_RULE_ID(5));
        EXPECT_EQ(policy.seenLocal, 0x7F000001u);
        EXPECT_EQ(memcmp(&policy.seen.side[0], &c.own, sizeof c.own), 0) << "own element";
        EXPECT_EQ(memcmp(&policy.seen.side[1], &c.peer, sizeof c.peer), 0) << "peer element";
        // Kept as received (the echo sets its own next-payload byte).
        const auto tail = [](const Bytes& b) { return b.empty() ? b : Bytes(b.begin() + 1, b.end()); };
        EXPECT_EQ(tail(ids.received[0]), tail(c.ci));
        EXPECT_EQ(tail(ids.received[1]), tail(c.cr));
    }

    // The lookup's own outcomes: a failure is 82/313, no rule 144/18.
    const Bytes ci = idPayload(1, 0, 0, {10, 0, 0, 1}), cr = idPayload(1, 0, 0, {10, 0, 0, 2});
    for (int found : {0, 1}) {
        End e(true);
        policy.found = found != 0;
        policy.answer = IPSEC_RULE_ID_INVALID;
        Message m(Builder(0x10, 2, 1, 0)
                      .payload(IKE1_PLD_ID, Bytes(ci.begin() + 4, ci.end()))
                      .payload(IKE1_PLD_ID, Bytes(cr.begin() + 4, cr.end()))
                      .done());
        ASSERT_TRUE(m.checkHeader());
        Ike1IdQM ids;
        FILTER_ID filter = FILTER_ID_INVALID;
        IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
        procPldIDQM(&e.x, &m, m.bytes() + 28, 0, ids, filter, rule);
        procPldIDQM(&e.x, &m, m.bytes() + 40, 1, ids, filter, rule);
        EXPECT_EQ(e.x.result, found ? IKE_RESULT_NOT_STARTED : 82u << 16 | 313u);
        EXPECT_EQ(m.errorReason(), found ? 144u : 0u);
        EXPECT_EQ(m.errorNotify(), found ? 18u : 0u);
    }
    policy.found = true;
    policy.answer = IPSEC_RULE_ID(5);

    // An initiator takes back only what it sent: an echo passes and asks
    // nothing, a changed port is 147/18.
    for (uint16_t port : {500, 501}) {
        End e(false);
        policy.lookups = 0;
        Ike1IdQM ids;
        ids.negotiated.side[1] = trSel(1, 17, kNetA, kNetA, 500, 500);
        const Bytes cr1 = idPayload(1, 17, port, {10, 0, 0, 1});
        Message m(Builder(0x10, 2, 1, 0).payload(IKE1_PLD_ID, Bytes(cr1.begin() + 4, cr1.end())).done());
        ASSERT_TRUE(m.checkHeader());
        FILTER_ID filter = FILTER_ID_INVALID;
        IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
        EXPECT_TRUE(procPldIDQM(&e.x, &m, m.bytes() + 28, 1, ids, filter, rule));
        EXPECT_EQ(m.errorReason(), port == 500 ? 0u : 147u);
        EXPECT_EQ(m.errorNotify(), port == 500 ? 0u : 18u);
        EXPECT_EQ(policy.lookups, 0);
    }
    ike1SetPolicy(nullptr);
}

// tshark decodes the IDci and IDcr we form: a TCP host on one port and an
// address range, with no malformed or expert mark.
TEST_F(KeHash1, TsharkDecodesQuickModeIds) {
    KT_REQUIRE_PROGRAM("tshark");
    QmPolicy policy;
    ike1SetPolicy(&policy);
    policy.give.side[0] = trSel(1, 6, kNetA, kNetA, 443, 443);
    policy.give.side[1] = trSel(2, 17, kNetB, kNetB + 15, 0, 65535);
    End e(false);
    Ike1IdQM ids;
    IkeOutMessage& out = e.stub.lastMessage;
    out.newMessage(&e.x, e.x.formState);
    out.header().setNextPayload(IKE1_PLD_ID);
    ASSERT_TRUE(formPldIDQM(&e.x, &out, 0, 0, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
    const uint32_t second = out.size();
    ASSERT_TRUE(formPldIDQM(&e.x, &out, 0, 1, ids, FILTER_ID(2), IPSEC_RULE_ID(4)));
    ASSERT_EQ(e.x.result, IKE_RESULT_NOT_STARTED);
    out.data()[second - 12] = IKE1_PLD_ID;  // chain the 12-byte IDci to IDcr
    out.header().setLength(out.size() - IKE_NON_ESP_MARKER_SIZE);
    const std::string path = kt::makeTempDir("ike1qmid") + "/p.pcap";
    writePcap(path, {Bytes(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size())});
    const auto rows = tsharkColumns({"tshark", "-r", path, "-d", "udp.port==500,isakmp", "-T", "fields", "-E",
                                     "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"},
                                    {"_ws.malformed", "_ws.expert.severity", "isakmp.typepayload", "isakmp.id.type",
                                     "isakmp.id.protoid", "isakmp.id.port", "isakmp.id.data.ipv4_range_start",
                                     "isakmp.id.data.ipv4_range_end", "isakmp.id.data.ipv4_addr"});
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r[0], "") << "malformed: " << ::testing::PrintToString(r);
    EXPECT_EQ(r[1], "") << "expert";
    EXPECT_EQ(r[2], "5,5");
    EXPECT_EQ(r[3], "1,7");
    EXPECT_EQ(r[4], "6,17");
    EXPECT_EQ(r[5], "443,0");
    EXPECT_EQ(r[6], "192.168.0.1");
    EXPECT_EQ(r[7], "192.168.0.16");
    EXPECT_EQ(r[8], "10.0.0.1");
    ike1SetPolicy(nullptr);
}

// A responder whose peer takes pushed configuration (vendor bit 0x4000)
// and has none yet gives it its address first when the address server
// says so: the Quick Mode ends with 94/0, the SA is configuring and the
// configuration request waits on it (cancelled when no phase runs). Any
// other case makes the SA active and looks the rule up.
TEST_F(KeHash1, QuickModeResponderConfiguresThePeerFirst) {
    QmPolicy policy;
    ike1SetPolicy(&policy);
    struct Case {
        const char* name;
        uint32_t vendors, flags;
        bool force;
        uint8_t state;
        bool configures;
        size_t parked;
    } cases[] = {
        {"configures", 0x4000, 0, true, 0x13, true, 1},
        {"no phase yet", 0x4000, 0, true, 0x03, true, 0},
        {"already configured", 0x4000, 0x1000000, true, 0x13, false, 0},
        {"not such a peer", 0, 0, true, 0x13, false, 0},
        {"server says no", 0x4000, 0, false, 0x13, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        End e(true);
        e.sa.peerVendors = c.vendors;
        e.sa.flags = c.flags;
        e.sa.state = c.state;
        host().forceCfg = c.force;
        policy.lookups = 0;
        Message m(Builder(0x10, 2, 1, 0).done());
        ASSERT_TRUE(m.checkHeader());
        Ike1IdQM ids;
        FILTER_ID filter = FILTER_ID_INVALID;
        IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
        EXPECT_TRUE(procPldIDQM(&e.x, &m, nullptr, 1, ids, filter, rule));
        EXPECT_EQ(e.x.result, c.configures ? 94u << 16 : IKE_RESULT_NOT_STARTED);
        EXPECT_EQ(policy.lookups, c.configures ? 0 : 1);
        if (c.configures && ikeSaAlive(c.state)) {
            EXPECT_TRUE(e.sa.current(IKE_STATE_CONFIGURING)) << "configuring";
        } else if (!c.configures) {
            EXPECT_TRUE(e.sa.current(IKE_STATE_CONFIGURED)) << "active";
        }
        ASSERT_EQ(e.sa.requestQueue.size(), c.parked);
        for (IkeRequest* r : e.sa.requestQueue) {
            EXPECT_EQ(r->reqType(), (unsigned)IKE_REQ_IKE_CFG);
            EXPECT_EQ(static_cast<IkeRequestIkeCfg*>(r)->mode, 3u);
            delete r;
        }
        e.sa.requestQueue.clear();
    }
    host().forceCfg = false;
    ike1SetPolicy(nullptr);
}

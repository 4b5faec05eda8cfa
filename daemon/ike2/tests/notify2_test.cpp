// The IKEv2 Notify payload at payload level: checks, names and rendering,
// the lookup in a received message, NAT detection against a Python
// SHA-1 reference, and the unprotected error answers (decoded by tshark).
#include <gtest/gtest.h>

#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "settingstore/server.h"
#include "v2_exchanges.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// A Notify payload's body: protocol, SPI size, type, SPI, data.
Bytes ntf(uint8_t protocol, const Bytes& spi, uint16_t type, const Bytes& data = {}) {
    // The 4-byte generic header is left out; withHeader or Builder adds it. The SPI size byte
    // follows from spi, so a body whose size byte disagrees with its content has to be written out
    // by hand. ntf(0, {}, 16384) gives 00 00 40 00.
    Bytes b = {protocol, (uint8_t)spi.size(), (uint8_t)(type >> 8), (uint8_t)type};
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// The payload of type t that a built message carries at offset at.
IkePayload at(const Message& m, size_t offset) { return IkePayload(m.bytes() + m.headerOffset + offset); }

// The host fake keeps the datagrams sent, and is emptied on both sides of a case so that counts
// such as sent.size() start at zero and nothing leaks into another fixture.
struct Notify : CodecCase {
    void SetUp() override {
        CodecCase::SetUp();
        host().reset();
    }
    void TearDown() override {
        host().reset();
        CodecCase::TearDown();
    }
};

}  // namespace

// Two checks in sequence. The structure check covers sizes: 7 bytes are fewer than the fixed 8,
// and SPI size 4 does not fit a payload of 9 bytes. The generic check then judges the content: an
// ESP SPI in this notify is refused with reason 130 and the SPI size as detail, while a needless
// protocol on COOKIE only leaves a warning.
TEST_F(Notify, StructureAndGenericChecks) {
    struct Case {
        const char* name;
        Bytes payload;
        bool structure;
        bool generic;
        uint32_t reason, detail, warnings;
    } cases[] = {
        {"INITIAL_CONTACT", withHeader(ntf(0, {}, 16384)), true, true, 0, 0, 0},
        {"SPI size 8", withHeader(ntf(3, Bytes(8, 1), 11)), false, false, 130, 8, 0},
        {"ESP with a 4-byte SPI", withHeader(ntf(3, Bytes(4, 1), 11)), true, false, 130, 4, 0},
        {"COOKIE naming protocol 2", withHeader(ntf(2, {}, 16390, Bytes(8, 7))), true, true, 0, 0, 0x100},
        {"7 bytes", Bytes{0, 0, 0, 7, 0, 0, 0}, false, false, 0, 0, 0},
        {"SPI beyond the payload", Bytes{0, 0, 0, 9, 3, 4, 0, 11, 1}, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Message m(Bytes(28, 0));
        EXPECT_EQ(checkPldNTF2(&m, IkePayload(c.payload.data())), c.structure) << c.name;
        // The generic check is only run on a payload whose structure holds, so the remaining
        // columns are compared for those rows alone.
        if (!c.structure) continue;
        EXPECT_EQ(checkIke2Ntf(&m, IkePayload(c.payload.data())), c.generic) << c.name;
        EXPECT_EQ(m.errorReason(), c.reason) << c.name;
        EXPECT_EQ(m.errorDetail, c.detail) << c.name;
        EXPECT_EQ(m.warnings, c.warnings) << c.name;
    }
    // The generic handlers' protocol check: INITIAL_CONTACT naming ESP without an SPI.
    Message m(Bytes(28, 0));
    // 255 is the refusal value; the error's detail is the SPI size, here 0.
    EXPECT_EQ(Ike2getProtoNum(&m, 3, 0), 255);
    EXPECT_EQ(m.errorReason(), 130u);
    EXPECT_EQ(m.errorDetail, 0u);
}

// A name depends on the number and on the vendor IDs in force: 50050 is in the private range and
// has a name only with IKE2_VB_OWN. A number without a name gives null, and the rendering then
// prints the number itself, as in the last row.
TEST_F(Notify, NamesAndRendering) {
    EXPECT_STREQ(Ike2Ntf2Name(14, 0), "NO_PROPOSAL_CHOSEN");
    EXPECT_STREQ(Ike2Ntf2Name(16431, 0), "SIGNATURE_HASH_ALGORITHMS");
    EXPECT_EQ(Ike2Ntf2Name(40, 0), nullptr);
    EXPECT_EQ(Ike2Ntf2Name(50050, 0), nullptr);
    EXPECT_STREQ(Ike2Ntf2Name(50050, IKE2_VB_OWN), "IKE_FRAGMENTATION_SUPPORTED");
    struct Case {
        Bytes body;
        // The level decides how much data is shown. COOKIE data appears as {...} at level 2 and in
        // hex at level 3. QCD_TOKEN data stays {...} at each level tried, up to 9, because the
        // token is a secret that lets its holder make a peer drop the IKE SA.
        unsigned level;
        const char* text;
    } cases[] = {
        {ntf(0, {}, 16387, {0x12, 0x34, 2}), 1, "(IPCOMP_SUPPORTED){1234:Compression=DEFLATE}"},
        {ntf(0, {}, 16387, {0x12, 0x34, 9, 0xAB}), 1, "(IPCOMP_SUPPORTED){1234:Compression=9:AB}"},
        {ntf(0, {}, 17, {0, 14}), 1, "(INVALID_KE_PAYLOAD){MODP-2048}"},
        {ntf(0, {}, 1, {47}), 1, "(UNSUPPORTED_CRITICAL_PAYLOAD){CP}"},
        {ntf(0, {}, 16385, {0, 0, 0, 8}), 1, "(SET_WINDOW_SIZE){8}"},
        {ntf(3, {0xDE, 0xAD, 0xBE, 0xEF}, 11, {0xDE, 0xAD, 0xBE, 0xEF}), 1, "(ESP:DEADBEEF:INVALID_SPI){DEADBEEF}"},
        {ntf(0, {}, 16390, {1, 2, 3}), 2, "(COOKIE){...}"},
        {ntf(0, {}, 16390, {1, 2, 3}), 3, "(COOKIE){010203}"},
        {ntf(0, {}, 16419, Bytes(32, 0x5A)), 1, "(QCD_TOKEN){...}"},
        {ntf(0, {}, 16419, Bytes(32, 0x5A)), 2, "(QCD_TOKEN){...}"},
        {ntf(0, {}, 16419, Bytes(32, 0x5A)), 3, "(QCD_TOKEN){...}"},
        {ntf(0, {}, 16419, Bytes(32, 0x5A)), 4, "(QCD_TOKEN){...}"},
        {ntf(0, {}, 16419, Bytes(20, 0x5A)), 9, "(QCD_TOKEN){...}"},
        {ntf(0, {}, 16388, Bytes(20, 0x5A)), 2, "(NAT_DETECTION_SOURCE_IP){...}"},
        {ntf(0, {}, 40), 1, "(40)"},
    };
    for (const Case& c : cases) {
        const Bytes p = withHeader(c.body);
        IkeLogBuffer out(c.level);
        printPldNTF2(IkePayload(p.data()), out, 0, nullptr);
        // Both sides are upper-cased, so the case of hex digits and names does not matter here.
        EXPECT_EQ(upper(out.text()), upper(c.text));
    }
}

// The request holds two COOKIE notifies with an SA payload and another notify between them, so a
// hit has to be found by type and not by position.
TEST_F(Notify, LookupAmongThePlainPayloads) {
    const Bytes cookie = ntf(0, {}, 16390, Bytes(16, 0xC0));
    const Bytes request = Builder(0x20, 34, 0x08, 0)
                              .payload(41, cookie)
                              .payload(33, Bytes(40, 0))
                              .payload(41, ntf(0, {}, 16388, Bytes(20, 1)))
                              .payload(41, ntf(0, {}, 16390, Bytes(4, 0xC1)))
                              .done();
    Message m(request);
    const IkePayload first = lookupNotification(&m, 16390);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, at(m, 28));
    // Passing the previous hit resumes the search behind it. The data byte 0xC1 proves that this
    // is the later cookie, since the first is filled with 0xC0; a third search finds nothing.
    const IkePayload second = lookupNotification(&m, 16390, first);
    ASSERT_TRUE(second);
    EXPECT_EQ(Ike2Notify(second).data()[0], 0xC1);
    EXPECT_FALSE(lookupNotification(&m, 16390, second));
    EXPECT_FALSE(lookupNotification(&m, 16389));

    // A broken chain ends the search.
    Bytes broken = request;
    // The first notify now claims only its 4-byte generic header. Its body 00 00 40 06 would then
    // be read as the next payload's header, with length 0x4006 = 16390, far beyond the message.
    // The intact cookie further on is not reported either.
    broken[28 + 2] = 0;
    broken[28 + 3] = 4;
    Message b(broken);
    EXPECT_FALSE(lookupNotification(&b, 16390));
}

// The hash is SHA-1 over both SPIs, the IPv4 address and the port, the last two in network order.
// The address is passed as a host-order number, 0x0A000002 for 10.0.0.2. The Python reference gets
// the whole header but cuts it to the 16 SPI bytes.
TEST_F(Notify, NatDetection) {
    Message m(Builder(0x20, 34, 0x08, 0).done());
    const uint8_t* header = m.bytes();
    uint8_t ours[20];
    ASSERT_TRUE(computeNatdHash(header, 0x0A000002, 500, ours));
    const std::string ref = python(
        "import hashlib,sys\n"
        "d=bytes.fromhex(sys.argv[1])[:16]+bytes([10,0,0,2])+(500).to_bytes(2,'big')\n"
        "print(hashlib.sha1(d).hexdigest())\n",
        {toHex(header, 28)});
    EXPECT_EQ(toHex(ours, 20), upper(ref));

    // A message carrying NAT detection data; the sender is 10.0.0.2:500, we are 10.0.0.1:500.
    auto received = [](uint16_t type, const Bytes& data) {
        return Message(Builder(0x20, 34, 0x08, 0).payload(41, ntf(0, {}, type, data)).done());
    };
    {
        // 19 bytes cannot be a SHA-1 hash. This is the one case where the handler returns false
        // and sets an error; a hash that merely differs is a valid finding.
        Message r = received(16388, Bytes(19, 0));
        EXPECT_FALSE(ike2ProcNatd(&r, at(r, 28), IkeLogger::lid, 1));
        EXPECT_EQ(r.errorReason(), 127u);
    }
    {
        uint8_t good[20];
        Message probe = received(16388, Bytes(20, 0));
        // The hash is computed over the probe's header and then sent in another message. That
        // works because only the SPIs of the header enter it, and Builder gives both messages the
        // same ones.
        ASSERT_TRUE(computeNatdHash(probe.bytes(), 0x0A000002, 500, good));
        Message r = received(16388, Bytes(good, good + 20));
        LogCapture capture;
        EXPECT_TRUE(ike2ProcNatd(&r, at(r, 28), IkeLogger::lid, 1));
        EXPECT_EQ(r.condBytes[3], 0);
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        // Twenty zero bytes (a peer forcing NAT traversal): NAT seen.
        Message r = received(16388, Bytes(20, 0));
        LogCapture capture;
        EXPECT_TRUE(ike2ProcNatd(&r, at(r, 28), IkeLogger::lid, 1));
        EXPECT_EQ(r.condBytes[3], IKE2_NATT_DETECTED);
        // A mismatch in the source hash concerns the sender's address, so NAT is noted without
        // marking this host as being behind it.
        EXPECT_EQ(r.msgFlags & IKE2_MC_BEHIND_NAT, 0u);
        EXPECT_TRUE(capture.has("Presence of NAT detected"));
    }
    {
        // 16389 carries the hash of the destination, which is this host's address as the peer sees
        // it. A mismatch there means that our own address was translated, so the behind-NAT flag
        // is set and the log line says so.
        Message r = received(16389, Bytes(20, 0x33));
        LogCapture capture;
        EXPECT_TRUE(ike2ProcNatd(&r, at(r, 28), IkeLogger::lid, 1));
        EXPECT_EQ(r.condBytes[3], IKE2_NATT_DETECTED);
        EXPECT_NE(r.msgFlags & IKE2_MC_BEHIND_NAT, 0u);
        EXPECT_TRUE(capture.has("Presence of NAT detected (host is behind NAT)"));
    }
    // Forming: our source hash over the header being formed, or zeros when forced.
    uint8_t pld[28];
    // The payload is 28 bytes, 8 of notify header and 20 of hash. The IKE header passed in must
    // already hold its SPIs, as they are hashed.
    formNatdPld(pld, header, 0x0A000001, 500, 16388);
    EXPECT_EQ(ikeGet16(pld + 2), 28);
    EXPECT_EQ(ikeGet16(pld + 6), 16388);
    uint8_t expect[20];
    ASSERT_TRUE(computeNatdHash(header, 0x0A000001, 500, expect));
    EXPECT_EQ(Bytes(pld + 8, pld + 28), Bytes(expect, expect + 20));
    // Port 0 asks for the forced form: the zero hash will not match at the receiver, which then
    // sees NAT.
    formNatdPld(pld, header, 0x0A000001, 0, 16388);
    EXPECT_EQ(Bytes(pld + 8, pld + 28), Bytes(20, 0));
}

TEST_F(Notify, UnprotectedAnswers) {
    LPARAMS::server.IKE.ERRNTF_POLICY.setValue(100);
    const uint16_t natt = LPARAMS::server.IKE.NATT_PORT.getValue();
    {
        // INVALID_MAJOR_VERSION to a message that came with a non-ESP marker.
        Bytes request = Builder(0x30, 34, 0x08, 7).payload(33, Bytes(8, 0)).done();
        // Distinct SPI bytes make a swapped or shifted copy in the answer visible. They are
        // written before the marker goes in front, while the header still starts at index 0.
        for (int i = 0; i < 16; ++i) request[i] = (uint8_t)(0x10 + i);
        request.insert(request.begin(), 4, 0);
        Message m(request, natt);
        // The offset is set by hand because this case does not run the header check; the answer
        // has to be formed from the header behind the marker.
        m.headerOffset = 4;
        notifyPeer(&m, IKE2_N_INVALID_MAJOR_VERSION);
        ASSERT_EQ(host().sent.size(), 1u);
        const Bytes& a = host().sent[0].bytes;
        // 4 bytes of marker, 28 of header and 8 of notify. The header's own length field leaves
        // the marker out and says 36.
        ASSERT_EQ(a.size(), 40u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), Bytes(4, 0));
        const IkeHeader h(a.data() + 4);
        EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 20), Bytes(request.begin() + 4, request.begin() + 20));
        EXPECT_EQ(h.flags(), IKE2_FLAG_RESPONSE) << "I inverted, R set";
        EXPECT_EQ(h.messageId(), 7u);
        EXPECT_EQ(h.length(), 36u);
        EXPECT_EQ(h.nextPayload(), 41);
        EXPECT_EQ(ikeGet16(a.data() + 4 + 28 + 6), 5);
        EXPECT_EQ(host().sent[0].remote, m.remote);
    }
    host().sent.clear();
    {
        // UNSUPPORTED_CRITICAL_PAYLOAD names the refused payload type in one byte.
        Message m(Builder(0x20, 37, 0x20, 3).payload(47, Bytes(4, 0)).done());
        // The third value is the refused payload type; it comes back as the notify's single data
        // byte, making 28 + 8 + 1 = 37 bytes.
        m.setError(108, 1, 47);
        notifyPeer(&m, IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD);
        ASSERT_EQ(host().sent.size(), 1u);
        const Bytes& a = host().sent[0].bytes;
        ASSERT_EQ(a.size(), 37u);
        // The message came without the Initiator flag, so the answer has it set: the flag tells
        // who began the IKE SA, and the two sides have opposite values.
        EXPECT_EQ(a[19], IKE2_FLAG_RESPONSE | IKE2_FLAG_INITIATOR);
        EXPECT_EQ(a[36], 47);
        // The count is still 1, so notifyPeer sent nothing for this type.
        notifyPeer(&m, IKE2_N_INVALID_SYNTAX);
        EXPECT_EQ(host().sent.size(), 1u) << "no answer of another type";
    }
    host().sent.clear();
    {
        // INVALID_IKE_SPI carries the QCD tokens for the SPIs as this side sees them: its own is
        // the responder SPI of a message the initiator sent, the initiator SPI otherwise.
        struct Case {
            uint8_t flags;
            unsigned tokens;
        } cases[] = {{0x08, 0}, {0x08, 2}, {0x20, 1}};
        // The same flags run without and with tokens, then the other direction with one. Two
        // tokens give 36 + 2 * 28 = 92 bytes.
        for (const Case& c : cases) {
            Bytes request = Builder(0x20, 37, c.flags, 4).payload(46, Bytes(40, 0)).done();
            for (int i = 0; i < 16; ++i) request[i] = (uint8_t)(0x30 + i);
            const Bytes initiatorSpi(request.begin(), request.begin() + 8),
                responderSpi(request.begin() + 8, request.begin() + 16);
            v2().qcdTokens = c.tokens;
            Message m(request);
            notifyPeer(&m, IKE2_N_INVALID_IKE_SPI);
            ASSERT_EQ(host().sent.size(), 1u);
            // A copy and not a reference, because the list of sent datagrams is cleared on the
            // next line.
            const Bytes a = host().sent[0].bytes;
            host().sent.clear();
            ASSERT_EQ(a.size(), 36u + 28u * c.tokens) << c.tokens;
            EXPECT_EQ(IkeHeader(a.data()).length(), a.size()) << "the length counts the tokens";
            EXPECT_EQ(ikeGet16(a.data() + 28 + 6), IKE2_N_INVALID_IKE_SPI);
            // The chain has to be linked on from the first notify: its next-payload byte is 41
            // when a token follows and 0 when it is the last.
            EXPECT_EQ(a[28], c.tokens != 0 ? 41 : 0);
            for (unsigned t = 0; t < c.tokens; ++t) {
                const uint8_t* n = a.data() + 36 + 28 * t;
                EXPECT_EQ(n[0], t + 1 < c.tokens ? 41 : 0) << t;
                EXPECT_EQ(n[1], 0) << "not critical";
                EXPECT_EQ(ikeGet16(n + 6), 16419);
                const bool fromInitiator = c.flags == 0x08;
                // The first 16 token bytes show the SPI pair the token was asked for, this side's
                // own first. For a message with flags 0x08 that is the responder SPI, for 0x20 the
                // initiator SPI. Swapped SPIs would give a token that the peer does not recognise.
                EXPECT_EQ(Bytes(n + 8, n + 16), fromInitiator ? responderSpi : initiatorSpi);
                EXPECT_EQ(Bytes(n + 16, n + 24), fromInitiator ? initiatorSpi : responderSpi);
            }
        }
        // The token count belongs to a shared fake, so it is put back to 0 for the cases that
        // follow.
        v2().qcdTokens = 0;
    }
    host().sent.clear();
    {
        // INVALID_SPI for an unencapsulated ESP SPI: from and to the IKE port; nothing for IPComp.
        const uint8_t spiBytes[4] = {0xCA, 0xFE, 0x00, 0x01};
        uint32_t spi;
        // The SPI is copied as raw bytes, so it stays in network order whatever the host's byte
        // order, and the notify's data has to match spiBytes exactly.
        memcpy(&spi, spiBytes, 4);
        notifyPeerInvalidSPI(IkeIpPort(0x0A000002, 0), IkeIpPort(0x0A000001, 0), IKE_PROTO_IPCOMP, spi);
        EXPECT_TRUE(host().sent.empty());
        // Port 0 on both ends stands for traffic without UDP encapsulation. There is no port to
        // answer to, so the configured IKE port is used for both.
        notifyPeerInvalidSPI(IkeIpPort(0x0A000002, 0), IkeIpPort(0x0A000001, 0), IKE_PROTO_ESP, spi);
        ASSERT_EQ(host().sent.size(), 1u);
        const Datagram& d = host().sent[0];
        const uint16_t ikePort = LPARAMS::server.IKE.IKE_PORT.getValue();
        EXPECT_EQ(d.local, IkeIpPort(0x0A000001, ikePort));
        EXPECT_EQ(d.remote, IkeIpPort(0x0A000002, ikePort));
        // 28 bytes of header, 8 of notify and 4 for the SPI as data.
        ASSERT_EQ(d.bytes.size(), 40u);
        EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 16), Bytes(16, 0xFF));
        EXPECT_EQ(d.bytes[18], 37);
        EXPECT_EQ(d.bytes[19], 0x08);
        EXPECT_EQ(ikeGet32(d.bytes.data() + 20), 0u);
        EXPECT_EQ(Bytes(d.bytes.begin() + 36, d.bytes.end()), Bytes(spiBytes, spiBytes + 4));
        // Encapsulated: behind a zero marker.
        notifyPeerInvalidSPI(IkeIpPort(0x0A000002, 4500), IkeIpPort(0x0A000001, 4500), IKE_PROTO_AH, spi);
        // With real ports the answer goes out from the same local port, 4500, and is 4 bytes
        // longer for the marker.
        ASSERT_EQ(host().sent.size(), 2u);
        EXPECT_EQ(host().sent[1].bytes.size(), 44u);
        EXPECT_EQ(host().sent[1].local.port, 4500);
    }
}

// An independent decoder reads what this code forms, so an error that the forming and parsing code
// share would still show. Four messages are written in one capture and read back in the same
// order.
TEST_F(Notify, TsharkDecodesTheAnswers) {
    KT_REQUIRE_PROGRAM("tshark");
    uint8_t invalidSpi[44];
    const uint8_t spiBytes[4] = {0xCA, 0xFE, 0x00, 0x01};
    uint32_t spi;
    memcpy(&spi, spiBytes, 4);
    const uint32_t n = ike2FormInvalidSpi(false, IKE_PROTO_ESP, spi, invalidSpi);
    Message m(Builder(0x20, 34, 0x08, 0).payload(33, Bytes(8, 0)).done());
    uint8_t major[153];
    const uint32_t k = ike2FormNotifyAnswer(&m, IKE2_N_INVALID_MAJOR_VERSION, major);
    uint8_t withTokens[153];
    v2().qcdTokens = 4;
    // The longest answer of the four: 36 bytes and four tokens of 28 make the 148 checked below,
    // so the buffer must hold at least that.
    const uint32_t q = ike2FormNotifyAnswer(&m, IKE2_N_INVALID_IKE_SPI, withTokens);
    v2().qcdTokens = 0;
    // NAT detection of our own forming, inside an IKE_SA_INIT request.
    Bytes init = Builder(0x20, 34, 0x08, 0).payload(41, Bytes(24, 0)).done();
    uint8_t natd[28];
    formNatdPld(natd, init.data(), 0x0A000001, 500, IKE2_N_NATD_SOURCE);
    // The hash covers the SPIs of init, so the message is built first with an empty notify body
    // and filled afterwards. Offset 32 is the 28-byte header plus the payload's generic header,
    // which Builder has already written and which is kept.
    std::copy(natd + 4, natd + 28, init.begin() + 32);
    const std::string dir = kt::makeTempDir();
    const auto rows = tsharkFields(
        dir, {Bytes(invalidSpi, invalidSpi + n), Bytes(major, major + k), init, Bytes(withTokens, withTokens + q)},
        {"isakmp.exchangetype", "isakmp.notify.msgtype", "isakmp.notify.data", "isakmp.length", "_ws.malformed",
         "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3][1], "4,16419,16419,16419,16419");
    EXPECT_EQ(rows[3][3], "148");
    EXPECT_EQ(rows[0][0], "37");
    EXPECT_EQ(rows[0][1], "11");
    EXPECT_EQ(rows[0][2], "cafe0001");
    EXPECT_EQ(rows[0][3], "40");
    EXPECT_EQ(rows[1][1], "5");
    EXPECT_EQ(rows[1][3], "36");
    EXPECT_EQ(rows[2][1], "16388");
    std::string hash = toHex(natd + 8, 20);
    // toHex gives upper-case digits, while tshark prints lower-case ones.
    for (char& c : hash) c = (char)tolower(c);
    EXPECT_EQ(rows[2][2], hash);
    for (const auto& r : rows) {
        EXPECT_EQ(r[4], "");
        // 8388608 is Wireshark's number for an expert item of error severity; milder items are
        // tolerated.
        EXPECT_EQ(r[5].find("8388608"), std::string::npos) << r[5];
    }
}

namespace {
// Opening a Diffie-Hellman instance needs a crypto provider, hence the other base fixture.
struct NotifyKe : ProviderCase {};
// Response flag set: the answer to an IKE_SA_INIT request, with the notify as its first payload at
// offset 28.
Bytes received(uint16_t type, const Bytes& data) {
    return Builder(0x20, 34, 0x20, 0).payload(41, ntf(0, {}, type, data)).done();
}
}  // namespace

// The value has to be exactly 4 bytes. 1 is below the 4 passed in, so the notify is accepted with
// a warning and peer keeps its value; 8 is above it and is stored. Three bytes are an error.
TEST_F(Notify, SetWindowSize) {
    uint32_t peer = 1;
    {
        Message m(received(16385, {0, 0, 0, 1}));
        EXPECT_TRUE(ike2ProcSetWindowSize(&m, at(m, 28), 4, peer));
        EXPECT_TRUE(m.warnings & IKE2_WARN_WINDOW_SHRINK);
        EXPECT_EQ(peer, 1u) << "the window is kept";
    }
    {
        Message m(received(16385, {0, 0, 0, 8}));
        EXPECT_TRUE(ike2ProcSetWindowSize(&m, at(m, 28), 4, peer));
        EXPECT_EQ(m.warnings, 0u);
        EXPECT_EQ(peer, 8u);
    }
    {
        Message m(received(16385, {0, 0, 8}));
        EXPECT_FALSE(ike2ProcSetWindowSize(&m, at(m, 28), 4, peer));
        EXPECT_EQ(m.errorReason(), 127u);
    }
}

// The steps share ke and build on each other: the first refusal must leave the instance open, the
// accepted request then closes it, and the malformed notifies run on what is left. A true return
// means that the notify was claimed, even when it set an error.
TEST_F(NotifyKe, InvalidKePayload) {
    IkeKe2 ke;
    ke.candidates = {19, 14};
    ke.algorithm = 0x1007400;  // ECP-256 ran
    if (cryptoDhOpen(0x1007400, 0, ke.instance) != 0) {
        // In either set-up 14 is the second candidate and 15 is missing, so the checks below hold
        // whichever group is running.
        ke.algorithm = 0x1006200;  // a provider without the curve: MODP-1536 runs instead
        ke.candidates = {5, 14};
        ASSERT_EQ(cryptoDhOpen(0x1006200, 0, ke.instance), 0);
    }
    ASSERT_NE(ke.instance, nullptr);
    bool retry = false;
    {
        // Naming a group not offered: no proposal chosen; the state stays.
        Message m(received(17, {0, 15}));
        LogCapture capture;
        EXPECT_TRUE(ike2ProcInvalidKe(&m, at(m, 28), ke, retry, IkeLogger::lid, 1));
        EXPECT_FALSE(retry);
        EXPECT_EQ(m.errorReason(), 98u);
        EXPECT_EQ(m.errorNotify(), 14);
        EXPECT_NE(ke.instance, nullptr);
        EXPECT_TRUE(capture.has("Returned parameters don't match sent parameters (DH Group)"));
    }
    {
        // Naming the offered MODP-2048: the running instance is closed and message 1 goes again.
        Message m(received(17, {0, 14}));
        LogCapture capture;
        EXPECT_TRUE(ike2ProcInvalidKe(&m, at(m, 28), ke, retry, IkeLogger::lid, 2));
        EXPECT_TRUE(retry);
        EXPECT_FALSE(m.hasError());
        EXPECT_EQ(ke.algorithm, 0x1006300u);
        EXPECT_EQ(ke.instance, nullptr);
        // The expected text stops before the name of the group that ran, as that depends on the
        // provider.
        EXPECT_TRUE(capture.has("Peer requested different DH Group (MODP-2048 instead of"));
    }
    {
        // Group 0 is an error of its own, one byte of data is a length error, and a notify of
        // another type is left to other handlers.
        Message zero(received(17, {0, 0})), shortData(received(17, {14})), other(received(16384, {}));
        EXPECT_TRUE(ike2ProcInvalidKe(&zero, at(zero, 28), ke, retry, IkeLogger::lid, 0));
        EXPECT_EQ(zero.errorReason(), 156u);
        EXPECT_TRUE(ike2ProcInvalidKe(&shortData, at(shortData, 28), ke, retry, IkeLogger::lid, 0));
        EXPECT_EQ(shortData.errorReason(), 127u);
        EXPECT_FALSE(ike2ProcInvalidKe(&other, at(other, 28), ke, retry, IkeLogger::lid, 0)) << "not claimed";
    }
    // The responder's side: only when the chosen group is not the received one.
    IkeKe2 rk;
    rk.receivedGroup = 19;
    uint8_t out[6];
    uint32_t result = 0;
    // The chosen group is 14 and the received one 19, so a notify body naming 14 is formed. The
    // return value is the body's length; 0 means that no notify is needed.
    EXPECT_EQ(ike2FormInvalidKe(0x1006300, rk, 0, out, &result, IkeLogger::lid, 0), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 0, 0, 17, 0, 14}));
    EXPECT_EQ(ike2FormInvalidKe(0x1007400, rk, 0, out, &result, IkeLogger::lid, 0), 0u);
    EXPECT_EQ(ike2FormInvalidKe(0, rk, 0, out, &result, IkeLogger::lid, 0), 0u);
    // An algorithm without a group number forms nothing but sets result, which is how it differs
    // from the two zero returns above.
    EXPECT_EQ(ike2FormInvalidKe(0x1234500, rk, 0, out, &result, IkeLogger::lid, 0), 0u);
    EXPECT_EQ(result, 82u << 16 | 406);
}

// The data is a 2-byte CPI and a 1-byte transform id, after which attributes may follow. Reading
// yields the CPI and the algorithm, and forming turns them back into a 7-byte body.
TEST_F(Notify, IpCompSupported) {
    uint16_t cpi = 0;
    uint32_t alg = 0;
    {
        Message m(received(16387, {0x12, 0x34, 2}));
        ASSERT_TRUE(ike2ReadIpComp(&m, at(m, 28), cpi, alg, IkeLogger::lid, 1));
        EXPECT_EQ(alg, IKE2_COMP_DEFLATE);
        uint8_t body[7];
        ASSERT_EQ(ike2FormIpCompBody(cpi, IKE2_COMP_LZS, body), 0u);
        // The CPI passes through in the byte order it arrived in, so 12 34 comes out again without
        // a swap on either side.
        EXPECT_EQ(Bytes(body, body + 7), (Bytes{0, 0, 0x40, 0x03, 0x12, 0x34, 3})) << "the CPI as received";
        EXPECT_EQ(ike2FormIpCompBody(cpi, 0x1100300, body), 82u << 16 | 359);
    }
    {
        Message m(received(16387, {0x12, 0x34, 1}));
        LogCapture capture;
        EXPECT_FALSE(ike2ReadIpComp(&m, at(m, 28), cpi, alg, IkeLogger::lid, 1));
        // An unsupported transform is not an error of the message: the notify is logged and
        // ignored, and the exchange can go on without compression.
        EXPECT_FALSE(m.hasError());
        EXPECT_TRUE(
            capture.has("While parsing Notification Payload of type IPCOMP_SUPPORTED: Invalid IPComp Transform ID (1). "
                        "Payload ignored"));
    }
    {
        // With the transform byte missing the data is malformed, which does set an error, unlike
        // the unknown id above.
        Message m(received(16387, {0x12, 0x34}));
        EXPECT_FALSE(ike2ReadIpComp(&m, at(m, 28), cpi, alg, IkeLogger::lid, 1));
        EXPECT_EQ(m.errorReason(), 127u);
    }
}

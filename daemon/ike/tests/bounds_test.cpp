// The engine's readers of received bytes bound themselves by the bytes that
// hold them, whatever checks ran before: the payload chain against the
// datagram, the attribute walks against their payload, CERT and CERTREQ
// against their length, and the warnings' walk over the chain. Each case's
// bytes sit in a buffer of exactly their length, so a read one past the end
// is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <string>

#include "ike/ike_attributes.h"
#include "ike/ike_cert.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

// A copy whose allocation ends where its bytes do.
Bytes exact(const Bytes& b) { return Bytes(b.begin(), b.end()); }

// A header (IKEv1, informational) whose length field claims `claimed`
// bytes, then the payload bytes as they are, the first of that type.
Bytes datagram(uint8_t type, const Bytes& payloads, uint32_t claimed) {
    Builder b(0x10, 5, 0, 0x01020304);
    b.b[16] = type;
    b.b.insert(b.b.end(), payloads.begin(), payloads.end());
    Bytes d = b.done();
    ikePut32(&d[24], claimed);
    return exact(d);
}

Bytes vidPayload(uint8_t next) { return {next, 0, 0, 8, 1, 2, 3, 4}; }

uint32_t g_handled = 0;
bool countAttr(IkeAttribute, uint32_t, CrossDeps&, IkeSaParams*) {
    ++g_handled;
    return true;
}

}  // namespace

// The chain may claim no more than the datagram holds behind the header:
// an encrypted chain's padding is no longer read past the datagram, and a
// claim past it is refused as a short message.
TEST(Bounds, PayloadChainWithinTheDatagram) {
    const struct Case {
        const char* name;
        uint32_t claimed;  // the chain's bytes given to the check
        bool encrypted;
        bool ok;
        uint32_t reason;
    } cases[] = {
        {"the chain as held", 8, false, true, 0},
        {"the chain as held, encrypted", 8, true, true, 0},
        {"one byte past the datagram", 9, false, false, 105},
        {"one byte past the datagram, encrypted", 9, true, false, 105},
        {"the largest claim, encrypted", 0xFFFFFFFFu - 28, true, false, 105},
        {"nothing of it", 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m(datagram(IKE1_PLD_VID, vidPayload(0), 36));
        ASSERT_TRUE(m.checkHeader());
        if (c.encrypted) m.setState(IKE_MSG_ENCRYPTED);
        EXPECT_EQ(c.ok, m.checkStructure(IKE1_PLD_VID, m.firstPayload(), c.claimed, IKE_CHECK_NORMAL, nullptr));
        EXPECT_EQ(c.reason, m.errorReason()) << m.error();
    }
}

// The vendor IDs of a plain chain are looked up by a walk that goes by the
// header's length only within the datagram.
TEST(Bounds, VendorIdWalkWithinTheDatagram) {
    const VidDescription& dpd = viddata[34];
    Bytes vid = {IKE1_PLD_VID, 0, 0, (uint8_t)(4 + dpd.length())};
    vid.insert(vid.end(), dpd.bytes, dpd.bytes + dpd.length());
    const struct Case {
        const char* name;
        uint32_t claimed;
    } cases[] = {
        {"the chain as held", 28 + 20},
        {"a header claiming a payload head more", 28 + 24},
        {"a header claiming the most", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m(datagram(IKE1_PLD_VID, vid, c.claimed));
        m.lookupVids(IKE1_PLD_VID);
        EXPECT_EQ(ikeVidBit(IKE_VID_DPD), m.vids);
    }
}

// The unexpected payloads named in the warnings: the walk beside the rows'
// slots stays within the datagram even when the header claims more.
TEST(Bounds, WarningsWalkWithinTheDatagram) {
    const struct Case {
        const char* name;
        uint32_t claimed;
        unsigned count;  // payloads the check counted
        const char* shown;
    } cases[] = {
        {"two payloads as held", 44, 2, "Unexpected Payload(s) (V, V)"},
        {"a header claiming one payload head more", 48, 3, "Unexpected Payload(s) (V, V)"},
        {"a header claiming the most", 0xFFFFFFFFu, 3, "Unexpected Payload(s) (V, V)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes chain = vidPayload(IKE1_PLD_VID);
        const Bytes second = vidPayload(IKE1_PLD_VID);
        chain.insert(chain.end(), second.begin(), second.end());
        Message m(datagram(IKE1_PLD_VID, chain, c.claimed));
        Bound b(IKE_VERSION_1);
        m.warnings = IKE_WARN_UNEXPECTED_PLD;
        m.payloadCount = (uint8_t)c.count;
        for (unsigned i = 0; i < c.count; ++i) m.slots[i] = IKE1_PLD_VID;
        ASSERT_TRUE(m.describeWarnings(&b.x));
        EXPECT_NE(std::string::npos, m.log.text().find(c.shown)) << m.log.text();
    }
}

// The attribute walks over one list, as a table: the framing check, the
// handler walk and the printers all stop at the list's end.
TEST(Bounds, AttributeWalksWithinTheirList) {
    const struct Case {
        const char* name;
        Bytes list;
        bool framed;       // checkAttrList
        uint32_t handled;  // attributes processAttributes handed on
        bool processed;
        const char* printed;
    } cases[] = {
        {"nothing", {}, true, 0, true, ""},
        {"one short attribute", {0x80, 1, 0, 7}, true, 1, true, "{1=7}"},
        {"a long one filling the list", {0, 2, 0, 2, 0xAB, 0xCD}, true, 1, true, "{2[2]=ABCD}"},
        {"a long one of length 0", {0, 2, 0, 0}, true, 1, true, "{2[0]=}"},
        {"a long one one byte past the list", {0, 2, 0, 3, 0xAB, 0xCD}, false, 0, false, "{}"},
        {"the largest length, nothing held", {0, 2, 0xFF, 0xFF}, false, 0, false, "{}"},
        {"a short one and three bytes more", {0x80, 1, 0, 7, 0x80, 1, 0}, false, 1, true, "{1=7}"},
        {"a head one byte short", {0x80, 1, 0}, false, 0, true, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes list = exact(c.list);
        const uint8_t* data = list.empty() ? nullptr : list.data();
        const uint32_t n = (uint32_t)list.size();
        EXPECT_EQ(c.framed, checkAttrList(data, n, false));
        g_handled = 0;
        CrossDeps deps;
        EXPECT_EQ(c.processed, processAttributes(data, n, deps, 0, 0, nullptr, countAttr));
        EXPECT_EQ(c.handled, g_handled);
        IkeLogBuffer out(3);
        printAttributes(data, n, out, 0, printAttr_, "{", "}");
        EXPECT_EQ(n == 0 ? std::string() : std::string(c.printed), out.text());
        IkeLogBuffer run(3);
        printCfgAttributeRun(data, n, run, 0, 1);
    }
}

// CERT and CERTREQ: the encoding byte and the data are read only from a
// payload that holds them; a shorter one is refused as malformed.
TEST(Bounds, CertificatePayloadWithinItsLength) {
    const struct Case {
        const char* name;
        Bytes pld;
        uint16_t request;
        bool refused;
        size_t entries;
    } cases[] = {
        {"an X.509 certificate", {0, 0, 0, 7, 4, 0x30, 0x01}, 0, false, 1},
        {"an encoding and no data", {0, 0, 0, 5, 4}, 0, false, 1},
        {"no encoding byte", {0, 0, 0, 4}, 0, true, 0},
        {"a length of 0", {0, 0, 0, 0}, 0, true, 0},
        {"a request without its encoding", {0, 0, 0, 4}, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = exact(c.pld);
        Message m(datagram(0, {}, 28));
        Bound b;
        IkeDptrList<4> list;
        EXPECT_TRUE(processCertPayload(&b.x, &m, IkePayload(bytes.data()), c.request, list));
        EXPECT_EQ(c.refused ? 127u : 0u, m.errorReason());
        EXPECT_EQ(c.entries, list.entries.size());
    }
}

// Received message checking over hand-built datagrams: every error the
// checks record with its exact description, the first error winning, the
// warnings and the vendor-ID conditions of payload types.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ike/ike_payloads.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

// Feeds datagrams assembled by Builder to Message and compares the error reason, notification
// type, warning bits and log text it records. Arriving datagrams go through checkReceived();
// contents as they would look after decryption go straight to checkStructure(), on a message that
// has already passed its header or arrival check. Payload handlers, protocol slots and version
// settings outlive a test, so the fixture resets handlers and slots on both sides of it and puts
// both version settings back to 2 afterwards. A recorded error stays with its Message, so the
// table-driven tests build a new one for each case.
struct Check : ::testing::Test {
    void SetUp() override {
        ikeResetPayloadHandlers();
        ikeProtocol = IkeProtocolSlots();
    }
    void TearDown() override {
        ikeResetPayloadHandlers();
        ikeProtocol = IkeProtocolSlots();
        auto& ike = LPARAMS::server.IKE;
        ike.IKE1_STATUS.setValue(2);
        ike.IKE2_STATUS.setValue(2);
    }
};

// Puts four zero bytes in front, the marker that tells IKE from ESP on port 4500; a 28-byte header
// becomes 32 bytes.
Bytes marker(const Bytes& b) {
    Bytes out(b.size() + 4, 0);
    std::copy(b.begin(), b.end(), out.begin() + 4);
    return out;
}

// With the 4-byte payload header this nonce takes 20 bytes, so a message holding one is 28 + 20 =
// 48 bytes long and one holding two is 68; offsets and expected texts below count on that.
const Bytes kNonce(16, 0x33);
// entry is an index into viddata and must lie within it, so the tests that name an entry depend on
// the order of that table.
Bytes vidOf(unsigned entry) {
    const VidDescription& e = viddata[entry];
    return Bytes(e.bytes, e.bytes + e.length());
}

// The hook is handed only the message and the type, so the type is kept in a global; 0 means the
// hook was not called.
int g_notified = 0;
void recordNotify(IkeInMessage*, uint16_t type) { g_notified = type; }

}  // namespace

TEST_F(Check, ErrorsWithTheirDescriptions) {
    Bytes good = Builder().payload(40, kNonce).done();
    Bytes big(60, 0);
    for (size_t i = 0; i < 28; ++i) big[i] = good[i];
    Bytes first = Builder().payload(40, kNonce).done();
    // Offset 30 is the length field of the first payload: 28 bytes of IKE header, then next type
    // and flags. A payload of 30 bytes would end at 58, past the 48 that are there.
    ikePut16(&first[30], 30);  // the only payload claims more than the chain holds
    Bytes second = Builder().payload(40, kNonce).payload(40, kNonce).done();
    // The second payload starts at 48, so its length is at 50 and its claimed end is 78 in a
    // message of 68. Unlike the same fault in the first payload, this one carries notification
    // type 16.
    ikePut16(&second[50], 30);  // so does the second
    // 0x80 is the critical bit. Without it the same type 49 only earns a warning, as the Warnings
    // test shows.
    Bytes unknownCritical = Builder().payload(49, Bytes(4, 1), 0x80).done();
    Bytes shortNonce = Builder().payload(40, Bytes(7, 1)).done();
    Bytes nested = Builder().payload(46, Bytes(20, 1)).done();
    // The upper four bits of the version byte are the major number, so 0x30 reads as 3.0.
    Bytes v3 = Builder(0x30).done();
    Bytes zeroLen = Builder().payload(40, kNonce).done();
    // A payload's length counts its own 4-byte header, so 0 can't be right, and a walk that
    // stepped by it would not move on.
    ikePut16(&zeroLen[30], 0);

    // localPort decides whether the non-ESP marker is expected. On 4500 a message needs 4 + 28 =
    // 32 bytes: 28 are too few there, and 32 bytes of value 1 get past the size check and fail on
    // the marker. notify is the notification type recorded with the error, 0 where there is none.
    struct Case {
        const char* what;
        Bytes bytes;
        uint16_t localPort;
        uint32_t reason;
        uint16_t notify;
        const char* text;
    } cases[] = {
        {"27 bytes", Bytes(27, 0), 500, 103, 0, "Message length (27) is insufficient to hold IKE Header"},
        {"28 on NATT", Bytes(28, 0), 4500, 103, 0, "Message length (28) is insufficient to hold IKE Header"},
        {"no marker", Bytes(32, 1), 4500, 110, 0, "Non-ESP marker is not present"},
        {"header says 28+", Builder().done(-1), 500, 104, 0,
         "Message length, indicated in IKE Header (27) is insufficient to hold IKE Header"},
        {"header says more", Builder().payload(40, kNonce).done(10), 500, 105, 0,
         "Message length (48) is less than indicated in IKE Header (58)"},
        {"first payload past end", first, 500, 106, 0, "Message length (48) is insufficient to hold all Payloads"},
        {"second payload past end", second, 500, 106, 16, "Message length (68) is insufficient to hold all Payloads"},
        {"major 3", v3, 500, 113, 5, "Invalid IKE Major Version (3)"},
        {"unknown critical", unknownCritical, 500, 126, 1, "Unknown critical Payload (49)"},
        {"short nonce", shortNonce, 500, 127, 16, "Invalid payload length"},
        {"zero payload length", zeroLen, 500, 127, 16, "Invalid payload length"},
    };
    for (const Case& c : cases) {
        Message m(c.localPort == 4500 && c.bytes.size() > 28 && c.reason != 110 ? marker(c.bytes) : c.bytes,
                  c.localPort);
        EXPECT_FALSE(m.checkReceived()) << c.what;
        EXPECT_EQ(m.errorReason(), c.reason) << c.what;
        EXPECT_EQ(m.errorNotify(), c.notify) << c.what;
        EXPECT_EQ(m.error(), c.text) << c.what;
    }
    (void)big;
    (void)nested;

    // Stage 2 (decrypted contents): an Encrypted payload inside is malformed.
    Message n(Builder().done());
    ASSERT_TRUE(n.checkHeader());
    const Bytes inner = Builder().payload(46, Bytes(20, 1)).done();
    // The pointer skips the 28-byte IKE header because the walk starts at a payload; 24 is that
    // payload's size, 4 bytes of header and 20 of body.
    EXPECT_FALSE(n.checkStructure(46, IkePayload(inner.data() + 28), 24, IKE_CHECK_DECRYPTED, nullptr));
    EXPECT_EQ(n.errorReason(), 136u);
    EXPECT_EQ(n.error(), "Payload malformed");
}

TEST_F(Check, DisabledVersionsAndTheMajorVersionNotification) {
    auto& ike = LPARAMS::server.IKE;
    // This must come after SetUp, which replaces the slots with empty ones.
    ikeProtocol.notifyPeer = recordNotify;
    ike.IKE1_STATUS.setValue(0);
    Message v1(Builder(0x10, 2, 0).done());
    EXPECT_FALSE(v1.checkReceived());
    EXPECT_EQ(v1.error(), "Use of IKE Version 1 is disabled");
    EXPECT_EQ(v1.errorNotify(), 5);
    ike.IKE1_STATUS.setValue(2);
    ike.IKE2_STATUS.setValue(0);
    Message v2(Builder().done());
    EXPECT_FALSE(v2.checkReceived());
    EXPECT_EQ(v2.error(), "Use of IKE Version 2 is disabled");

    // The peer is notified only for a major version above 2, in a message without the response
    // flag 0x20, while IKEv2 is enabled. The initiator flag 0x08 makes no difference (second row),
    // and major 0 is refused with the same reason 113 but no notification (last row).
    struct Case {
        uint8_t version, flags;
        int ike2;
        bool notified;
    } cases[] = {{0x30, 0x08, 2, true},
                 {0xF0, 0x00, 1, true},
                 {0x30, 0x20, 2, false},
                 {0x30, 0x08, 0, false},
                 {0x00, 0x08, 2, false}};
    for (const Case& c : cases) {
        // Without this a type recorded for an earlier row would count for a row that must stay
        // silent.
        g_notified = 0;
        ike.IKE2_STATUS.setValue(c.ike2);
        Message m(Builder(c.version, 34, c.flags).done());
        EXPECT_FALSE(m.checkReceived());
        EXPECT_EQ(m.errorReason(), 113u);
        EXPECT_EQ(g_notified, c.notified ? 5 : 0) << std::hex << (int)c.version << " " << (int)c.flags;
    }
}

// Tests both sides of the limit: 69 payloads pass and are all counted, and one more fails the
// whole message.
TEST_F(Check, PayloadCountLimit) {
    Builder b69, b70;
    for (int i = 0; i < 69; ++i) b69.payload(40, kNonce);
    for (int i = 0; i < 70; ++i) b70.payload(40, kNonce);
    Message ok(b69.done());
    EXPECT_TRUE(ok.checkReceived());
    EXPECT_EQ(ok.payloadCount, 69);
    Message over(b70.done());
    EXPECT_FALSE(over.checkReceived());
    EXPECT_EQ(over.error(), "Number of Payloads in Message exceeds allowed limit (69)");
}

TEST_F(Check, FirstErrorWins) {
    Message m(Builder().done());
    // The arguments are reason, notification type and detail. The second call must leave all three
    // alone, including the detail it doesn't give itself.
    m.setError(126, 1, 49);
    m.setError(127, 16);
    EXPECT_EQ(m.errorReason(), 126u);
    EXPECT_EQ(m.errorNotify(), 1);
    EXPECT_EQ(m.errorDetail, 49u);
    // A handler that records its own error keeps it over the generic 127.
    ASSERT_TRUE(ikeSetPayloadHandlers(
        2, 33,
        [](IkeInMessage* msg, IkePayload) {
            // The detail 9 is the number that appears in the error text. Returning false alone
            // would have recorded the generic 127, as the last handler of this test shows.
            msg->setError(133, 16, 9);
            return false;
        },
        nullptr));
    Message sa(Builder().payload(33, Bytes(8, 0)).done());
    EXPECT_FALSE(sa.checkReceived());
    EXPECT_EQ(sa.error(), "Invalid Number of Transforms (9) in one of Proposals");
    // The fakes of the protocol code: one that accepts, one that refuses.
    ASSERT_TRUE(ikeSetPayloadHandlers(
        2, 33, [](IkeInMessage*, IkePayload) { return true; }, nullptr));
    Message fine(Builder().payload(33, Bytes(8, 0)).done());
    EXPECT_TRUE(fine.checkReceived());
    // Registering again for the same version and type replaces the earlier handler, so this one
    // alone judges the next message.
    ASSERT_TRUE(ikeSetPayloadHandlers(
        2, 33, [](IkeInMessage*, IkePayload) { return false; }, nullptr));
    Message refused(Builder().payload(33, Bytes(8, 0)).done());
    EXPECT_FALSE(refused.checkReceived());
    EXPECT_EQ(refused.error(), "Invalid payload length");
}

TEST_F(Check, Warnings) {
    FakeExchange x;
    x.flags = 0x10000000;
    // bits must match exactly, so a case may not raise a second warning unnoticed. The reserved
    // bits are set both in the header flags (0x01 beside 0x08) and in the payload, yet give one
    // text. The last row shows that IKEv1 does not honour the critical bit: the message passes
    // with a warning.
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t bits;
        const char* text;
    } cases[] = {
        {"longer than the header says",
         [] {
             // The header keeps saying 48 while 53 bytes arrive. Too many bytes are tolerated with
             // a warning; too few are error 105.
             Bytes b = Builder().payload(40, kNonce).done();
             b.resize(b.size() + 5, 0);
             return b;
         }(),
         IKE_WARN_LONGER, " \\\n\tMessage is 5 bytes longer than indicated in IKE Header"},
        {"reserved flag bits", Builder(0x20, 34, 0x09).payload(40, kNonce, 0x01).done(), IKE_WARN_RESERVED,
         " \\\n\tSome reserved fields are non-zero"},
        {"unknown non-critical", Builder().payload(49, kNonce).done(), IKE_WARN_UNKNOWN_PLD,
         " \\\n\tUnknown Payload(s)"},
        {"IKEv1 unknown critical", Builder(0x10, 2, 0).payload(49, kNonce, 0x80).done(), IKE_WARN_UNKNOWN_PLD,
         " \\\n\tUnknown Payload(s)"},
    };
    for (const Case& c : cases) {
        Message m(c.bytes);
        ASSERT_TRUE(m.checkReceived()) << c.what << ": " << m.error();
        EXPECT_EQ(m.warnings, c.bits) << c.what;
        // This call appends the texts to the log and clears the bits it described, so the bits
        // have to be compared before it.
        EXPECT_TRUE(m.describeWarnings(&x)) << c.what;
        EXPECT_EQ(m.log.text(), c.text) << c.what;
        EXPECT_EQ(m.warnings, 0u) << "described bits are cleared";
    }
    // With the exchange's mode bits all zero, unknown payloads are not described.
    x.flags = 0;
    Message quiet(Builder().payload(49, kNonce).done());
    ASSERT_TRUE(quiet.checkReceived());
    EXPECT_FALSE(quiet.describeWarnings(&x));
    // The texts the protocol code's bits get, and a bit without a text.
    Message all(Builder().done());
    ASSERT_TRUE(all.checkReceived());
    // The bits are set by hand because the arrival check of this bare header raises none of them.
    // Bit 12 has no text and is printed as its value, 1 << 12 = 4096.
    all.warnings = IKE_WARN_MINOR_VERSION | IKE_WARN_EXTRA_BYTES | IKE_WARN_ORDER | IKE_WARN_PADDING | 1u << 8 |
                   1u << 9 | 1u << 10 | 1u << 12;
    x.flags = 0x10000000;
    EXPECT_TRUE(all.describeWarnings(&x));
    EXPECT_EQ(all.log.text(),
              " \\\n\tInvalid IKE minor version (0) \\\n\tMessage contains extra bytes after last Payload"
              " \\\n\tNon-standard Payloads order \\\n\tNon-standard encryption padding"
              " \\\n\tUnexpected Protocol in Notification (N) Payload(s) concerning IKE SA"
              " \\\n\tPeer tried to reduce its window size"
              " \\\n\tBoth wildcard and specific Protocols in the ID Payloads \\\n\t4096");
}

TEST_F(Check, DecryptedContentsPaddingAndDamage) {
    Message m(Builder(0x10, 2, 0x01).payload(40, kNonce).done());
    ASSERT_TRUE(m.checkReceived());
    ASSERT_EQ(m.state(), (uint32_t)IKE_MSG_ENCRYPTED);
    // Plain contents behind the header: a NONCE, then padding.
    Bytes plain = Builder(0x10, 2, 0).payload(10, kNonce).done();
    Bytes zeros = plain;
    zeros.insert(zeros.end(), {0, 0, 0});
    // 23 is the 20-byte nonce payload plus three bytes of padding. The payload's next type is 0,
    // so the walk ends there and reports the rest in trailing.
    EXPECT_TRUE(m.checkStructure(10, IkePayload(zeros.data() + 28), 23, IKE_CHECK_NORMAL, nullptr));
    EXPECT_EQ(m.trailing, 3);
    EXPECT_EQ(m.warnings & IKE_WARN_PADDING, 0u);
    Bytes junk = plain;
    // Padding that isn't all zero is still accepted; it only sets the warning.
    junk.insert(junk.end(), {0, 7, 3});
    EXPECT_TRUE(m.checkStructure(10, IkePayload(junk.data() + 28), 23, IKE_CHECK_NORMAL, nullptr));
    EXPECT_NE(m.warnings & IKE_WARN_PADDING, 0u);

    // A wrong key gives garbage lengths with garbage in the fixed bytes.
    Bytes garbage = plain;
    // Three fields of the first payload header are spoiled together: next type 0x5A, reserved byte
    // 0x11 and a length of 0xF000 (61440) where only 20 bytes exist. The combination is what must
    // be reported as a likely key mismatch.
    garbage[28] = 0x5A;
    garbage[29] = 0x11;
    ikePut16(&garbage[30], 0xF000);
    garbage[18] = 2;
    Message w(Builder(0x10, 2, 0x01).payload(40, kNonce).done());
    w.condBytes[1] = 2;
    ASSERT_TRUE(w.checkReceived());
    EXPECT_FALSE(w.checkStructure(10, IkePayload(garbage.data() + 28), 20, IKE_CHECK_NORMAL, nullptr));
    EXPECT_EQ(w.error(),
              "Multiple violations of Message structure after decryption (probably caused by Preshared Key "
              "mismatch)");
}

TEST_F(Check, NatDetectionAndFragmentTypesNeedTheirVendorIds) {
    const Bytes natd(20, 0x44);
    Message without(Builder(0x10, 2, 0).payload(20, natd).done());
    ASSERT_TRUE(without.checkReceived());
    EXPECT_NE(without.warnings & IKE_WARN_UNKNOWN_PLD, 0u) << "NAT-D without the RFC 3947 vendor id is unknown";
    // The vendor ID goes before the NAT-D payload, so it is already known when the walk reaches
    // type 20.
    Message with(Builder(0x10, 2, 0).payload(13, vidOf(19)).payload(20, natd).done());
    ASSERT_TRUE(with.checkReceived());
    EXPECT_EQ(with.warnings & IKE_WARN_UNKNOWN_PLD, 0u);
    EXPECT_EQ(with.vids, ikeVidBit(IKE_VID_NATT_RFC3947));
    Message draft(Builder(0x10, 2, 0).payload(13, vidOf(35)).payload(130, natd).done());
    ASSERT_TRUE(draft.checkReceived());
    EXPECT_EQ(draft.warnings & IKE_WARN_UNKNOWN_PLD, 0u) << "the draft NAT-D with draft-02";
    // IKEv2 type 150 is an Encrypted Fragment only with the own vendor id.
    Message v2(Builder().payload(150, Bytes(8, 0), 0x80).done());
    EXPECT_FALSE(v2.checkReceived());
    EXPECT_EQ(v2.errorReason(), 126u);
    // IKEv1 FRAGM must be last.
    Message frag(Builder(0x10, 2, 0).payload(13, vidOf(12)).payload(132, Bytes(8, 0)).payload(10, kNonce).done());
    EXPECT_FALSE(frag.checkReceived());
    EXPECT_EQ(frag.error(), "Payload malformed");
}

// The versions walk a message's whole chain again after its arrival check
// (a new IKE SA's first message, an unprotected notification): the log text
// still lists each payload once, without a separator before the first.
TEST_F(Check, AWholeChainWalkedAgainIsPrintedOnce) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"IKEv2", Builder().payload(40, kNonce).payload(43, vidOf(12)).done()},
        {"IKEv1", Builder(0x10, 2, 0).payload(10, kNonce).payload(13, vidOf(12)).done()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m(c.bytes);
        ASSERT_TRUE(m.checkReceived());
        const std::string once = m.log.text();
        // The text has to start with backslash and newline, with no separator in front of them.
        ASSERT_EQ(once.compare(0, 2, "\\\n"), 0) << once;
        const IkeHeader h = m.header();
        // These arguments describe the whole chain: the first type from the header, the first
        // payload, and the length without the 28 header bytes. The log from the first walk is
        // still in place, so a payload listed twice would change the text.
        ASSERT_TRUE(m.checkStructure(h.nextPayload(), m.firstPayload(), h.length() - 28, IKE_CHECK_ARRIVAL, nullptr));
        EXPECT_EQ(m.log.text(), once);
    }
}

TEST_F(Check, EncryptedPayloadEndsTheWalk) {
    Bytes b = Builder().payload(40, kNonce).payload(46, Bytes(40, 0x77)).done();
    // Offset 48 is the first byte of the second payload, its next type. A walk that followed it
    // would look for a payload 41 behind the end of the message.
    b[28 + 20] = 41;  // the Encrypted payload's next names the first inner payload
    Message m(b);
    EXPECT_TRUE(m.checkReceived());
    EXPECT_EQ(m.payloadCount, 2);
}

// Datagrams built by python3-scapy, an independent encoder: the valid ones
// pass, each malformed one gives its error.
TEST_F(Check, ScapyBuiltDatagrams) {
    if (!kt::fileExists("/usr/bin/python3") || kt::run({"/usr/bin/python3", "-c", "import scapy"}).status != 0)
        GTEST_SKIP() << "needs python3-scapy";
    const kt::CommandResult r = kt::run({"/usr/bin/python3", SCAPY_BUILD});
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    unsigned n = 0;
    // Each line holds a name, the expected error (0 for a valid datagram), the local port and the
    // bytes in hex. The loop has no condition of its own and ends when four words can no longer be
    // read.
    for (std::string name, hexText;;) {
        unsigned error = 0, port = 0;
        if (!(lines >> name >> error >> port >> hexText)) break;
        ++n;
        Message m(hex(hexText), (uint16_t)port);
        const bool ok = m.checkReceived();
        EXPECT_EQ(ok, error == 0) << name << ": " << m.error();
        EXPECT_EQ(m.errorReason(), error) << name;
        if (name == "ike2-init") {
            EXPECT_EQ(m.vids, ikeVidBit(IKE_VID_DPD));
        }
        if (name == "ike1-mm") {
            EXPECT_EQ(m.vids, ikeVidBit(IKE_VID_NATT_RFC3947));
        }
    }
    // The count catches a script that prints too little or a line that can't be parsed; both would
    // otherwise end the loop early and pass.
    EXPECT_EQ(n, 11u);
}

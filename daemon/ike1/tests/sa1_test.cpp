// The IKEv1 SA payload: the structure check, the transform and attribute
// readers with their refusal texts, the protocol numbers.
#include <gtest/gtest.h>

#include <set>

#include "ike/ike1_sa_payload.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "sa1_build.h"

using namespace sa1;

namespace {

// Builds SA payloads in memory, hands them to the payload code and compares the outcome with
// tables of expected results. Two helpers carry most of the work: check() runs the structure check
// and collects the message's error fields, while read() runs one transform reader and collects the
// parameters and the refusal text. Structure refusals show up as numbers on the message; reader
// refusals are held in a CrossDeps until describeParseError turns them into text. The last tests
// cover the small lookup helpers, the stored fuzz seeds, and the code lookup against a plain walk
// of the algorithm table. The four bytes here serve as SPI wherever a proposal is not ISAKMP.
const Bytes kSpi4 = {0x11, 0x22, 0x33, 0x44};

// Outcome of one structure check. The three error fields are copied out of the message because it
// is local to check() and gone once that returns.
struct Checked {
    bool ok;
    uint32_t reason;
    uint16_t notify;
    uint32_t detail;
};

// Runs the structure check on a fresh message with a 28-byte zero header, the size of an ISAKMP
// header, so an error left by an earlier row cannot leak into this one. The payload is passed as a
// bare pointer without a size, so the bounds have to come from the length field inside it. The
// vector must therefore hold at least as many bytes as that field declares.
Checked check(const Bytes& payload) {
    ike1Host().reset();
    ikt::Message msg(Bytes(28, 0));
    const bool ok = checkPldSA1(&msg, IkePayload(payload.data()));
    return {ok, msg.errorReason(), msg.errorNotify(), msg.errorDetail};
}

// An ISAKMP transform with ID 1 and the standard attribute set. Pass last = false when another
// transform follows, since that decides the next-payload byte the structure check follows.
Bytes ikeTransform(unsigned number, bool last = true) { return mkTransform(number, 1, ikeAttrs(), last); }

}  // namespace

// The expected details are packed values. An order error holds the previous number in the high
// byte and the current one in the low byte: proposals 2 then 1 give 0x201, transforms 3 then 2
// give 0x302. A wrong next-payload byte in a transform is reported with 0x100 added, so 3 gives
// 0x103 and 7 gives 0x107, while in a proposal 5 stays 5.
TEST(Sa1Structure, ReceivedPayloadsAsATable) {
    const Bytes t1 = ikeTransform(1);
    struct Case {
        const char* name;
        // Declared length and real size can differ on purpose: mkSa's fourth argument sets the
        // length field. One row declares a byte less than it holds, so the attributes cross the
        // end; another declares four more and appends four zero bytes, so that there is something
        // left after the last proposal.
        Bytes payload;
        bool ok;
        uint32_t reason;  // 0: refused silently (the engine then says 127)
        uint16_t notify;
        // The offending value where there is one, such as 17 for an SPI of 17 bytes. For the
        // overrunning attribute it is the length of the whole transform: 8 header bytes, the
        // standard attributes and the 8 bytes added, although that attribute claims 4 + 9 bytes.
        uint32_t detail;
    } cases[] = {
        {"one ISAKMP proposal", mkSa(mkProposal(1, 1, {}, 1, t1)), true, 0, 0, 0},
        {"exactly 12 bytes", mkSa({}), false, 0, 0, 0},
        {"DOI 0 is taken as IPsec", mkSa(mkProposal(1, 1, {}, 1, t1), 0), true, 0, 0, 0},
        {"DOI 2", mkSa(mkProposal(1, 1, {}, 1, t1), 2), false, 140, 2, 2},
        {"situation 2", mkSa(mkProposal(1, 1, {}, 1, t1), 1, 2), false, 141, 3, 2},
        {"a 7-byte proposal", mkSa(Bytes{0, 0, 0, 7, 1, 1, 0}), false, 0, 0, 0},
        {"proposal next payload 5", mkSa(mkProposal(1, 1, {}, 1, t1, true) /* patched below */), false, 129, 16, 5},
        {"SPI of 17 bytes", mkSa(mkProposal(1, 3, Bytes(17, 1), 1, t1)), false, 130, 16, 17},
        {"proposals numbered 2 then 1",
         mkSa(cat({mkProposal(2, 3, kSpi4, 1, mkTransform(1, 3, espAttrs()), false), mkProposal(1, 3, kSpi4, 1, t1)})),
         false, 132, 16, 0x201},
        {"no transforms counted", mkSa(mkProposal(1, 1, {}, 0, t1)), false, 133, 16, 0},
        {"transforms 1, 3, 2",
         mkSa(mkProposal(1, 1, {}, 3, cat({ikeTransform(1, false), ikeTransform(3, false), ikeTransform(2)}))), false,
         134, 16, 0x302},
        {"transforms 1, 1", mkSa(mkProposal(1, 1, {}, 2, cat({ikeTransform(1, false), ikeTransform(1)}))), false, 134,
         16, 1},
        {"count 2, one transform", mkSa(mkProposal(1, 1, {}, 2, t1)), false, 0, 0, 0},
        {"count 1, two transforms", mkSa(mkProposal(1, 1, {}, 1, cat({ikeTransform(1, false), ikeTransform(2)}))),
         false, 129, 16, 0x103},
        {"transform next payload 7", mkSa(mkProposal(1, 1, {}, 1, mkTransform(1, 1, ikeAttrs()) /* patched */)), false,
         129, 16, 0x107},
        {"attributes end one byte past the payload",
         mkSa(mkProposal(1, 1, {}, 1, t1), 1, 1, 12 + 8 + (int)t1.size() - 1), false, 0, 0, 0},
        {"a long attribute overruns its transform",
         mkSa(mkProposal(1, 1, {}, 1, mkTransform(1, 1, cat({ikeAttrs(), Bytes{0x00, 0x0C, 0x00, 0x09, 1, 2, 3, 4}})))),
         false, 135, 16, 8 + (unsigned)ikeAttrs().size() + 8},
        {"bytes after the last proposal",
         cat({mkSa(mkProposal(1, 1, {}, 1, t1), 1, 1, 12 + 8 + (int)t1.size() + 4), Bytes{0, 0, 0, 0}}), false, 0, 0,
         0},
        {"a bundle of AH and ESP, then ESP alone",
         mkSa(cat({mkProposal(1, 2, kSpi4, 1, mkTransform(1, 3, espAttrs()), false),
                   mkProposal(1, 3, kSpi4, 2,
                              cat({mkTransform(1, 12, espAttrs(), false), mkTransform(2, 3, espAttrs())}), false),
                   mkProposal(2, 3, kSpi4, 1, mkTransform(1, 3, espAttrs()))})),
         true, 0, 0, 0},
    };
    // The two patched cases: a wrong next-payload byte.
    cases[6].payload[12] = 5;
    // Offset 20 is the first byte of the transform: 12 bytes of SA header, DOI and situation, then
    // 8 bytes of proposal header with no SPI. Both patches address their rows by index, so a row
    // inserted before either of them shifts the target and the index has to move with it.
    cases[14].payload[12 + 8] = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Checked r = check(c.payload);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.notify, c.notify);
        // Accepted rows are compared too, so the check must leave reason, notify and detail at 0
        // on success.
        EXPECT_EQ(r.detail, c.detail);
    }
}

namespace {

// Outcome of one transform reader. deps keeps the error as the reader recorded it, because read()
// makes the text from a copy.
struct Read {
    bool ok;
    IkeSaParams params;
    CrossDeps deps;
    std::string text;
};

// The common signature of the four transform readers, which lets one table mix ESP, AH and IPCOMP
// rows. The unsigned argument takes the peer's vendor ID bits.
typedef bool (*Reader)(const Ike1PayloadTRANSFORM*, unsigned, CrossDeps&, IkeSaParams*);

// Runs a reader over a single transform and renders its refusal. The transform is numbered 2 and
// the proposal 1, so that the two numbers cannot be confused in the text: a refusal reads
// "Proposal 1 (...), Transform 2: ...".
Read read(Reader reader, unsigned protocol, unsigned id, const Bytes& attrs, uint32_t vids = 0) {
    const Bytes t = mkTransform(2, id, attrs);
    Read r;
    const Ike1PayloadTRANSFORM view(t.data());
    r.ok = reader(&view, vids, r.deps, &r.params);
    // The reader has already finished; this proposal exists for the text, which takes the proposal
    // number and protocol name from it. ISAKMP gets no SPI, the other protocols the 4-byte one.
    const Bytes p = mkProposal(1, protocol, protocol == 1 ? Bytes{} : kSpi4, 1, t);
    const Ike1PayloadPROPOSAL prop(p.data());
    IkeLogBuffer out(1);
    // describeParseError clears the error in the object it is given, so it works on a copy and
    // r.deps stays as the reader left it.
    CrossDeps copy = r.deps;
    (void)describeParseError(out, &prop, 2, copy);  // false when nothing was recorded: the text is compared
    EXPECT_EQ(copy.error, 0u) << "the text clears the error";
    r.text = out.text();
    return r;
}

}  // namespace

TEST(Sa1Transforms, IsakmpTransformsAsATable) {
    const Read good = read(processTransformIKE, 1, 1, ikeAttrs());
    ASSERT_TRUE(good.ok) << good.text;
    // The ten words of an accepted transform. Word 0 is the authentication method, word 2 the
    // cipher with the key length in bytes in its low byte (0x10 is 16 bytes, or 128 bits), and
    // word 6 the lifetime in seconds. Unused words must be 0.
    const uint32_t want[10] = {0x2000100, 0x1001400, 0x2002F10, 0, 0, 0x1006100, 28800, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(good.params.transform[i], want[i]) << "word " << i;
    EXPECT_EQ(good.text, "");

    struct Case {
        const char* name;
        unsigned id;
        Bytes attrs;
        // Vendor bits decide which private codes exist for this peer. Method 65001 without the
        // XAUTH bit is an "Invalid Value" shown as a number; with the bit it is recognised, yet
        // still refused, as an "Unsupported Value" shown by name.
        uint32_t vids;
        bool ok;
        // Compared in full, so any change of wording in the readers must be made here as well. An
        // accepted row expects an empty text, meaning that no error was recorded.
        const char* text;
    } cases[] = {
        {"transform id 2", 2, ikeAttrs(), 0, false, "Proposal 1 (ISAKMP): Invalid Transform ID (2). Transform"},
        {"Key Length before Encryption", 1, cat({tv(14, 128), tv(1, 7), tv(2, 2), tv(3, 1), tv(4, 2)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Value (128) for Attribute Type <Key.Len>. Transform"},
        {"AES without a key length", 1, cat({tv(1, 7), tv(2, 2), tv(3, 1), tv(4, 2)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Mandatory Attribute of Type <Key.Len> is not found. Transform"},
        {"3DES with a key length", 1, cat({tv(1, 5), tv(14, 192), tv(2, 2), tv(3, 1), tv(4, 2)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Attribute Type <Key.Len> is prohibited here. Transform"},
        {"no group", 1, cat({tv(1, 5), tv(2, 2), tv(3, 1)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Mandatory Attribute of Type <Group> is not found. Transform"},
        {"Tiger", 1, cat({tv(1, 5), tv(2, 3)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Unsupported Value (Tiger) for Attribute Type <Hash>. Transform"},
        {"two hashes", 1, cat({tv(2, 2), tv(2, 1)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Multiple Attributes of Type <Hash>. Transform"},
        {"a PRF", 1, cat({tv(13, 1)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Value (1) for Attribute Type <PRF>. Transform"},
        {"group prime", 1, cat({tlv(6, {1, 2, 3})}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Unexpected Attribute Type <Group.Prime>. Transform"},
        {"attribute 99", 1, cat({tv(99, 1)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Attribute Type (99). Transform"},
        {"XAUTH method without its vendor ID", 1, cat({tv(3, 65001)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Value (65001) for Attribute Type <Auth>. Transform"},
        {"XAUTH method with it", 1, cat({tv(3, 65001)}), IKE1_VB_XAUTH, false,
         "Proposal 1 (ISAKMP), Transform 2: Unsupported Value (XAUTH-Preshared-Key-I) for Attribute Type <Auth>. "
         "Transform"},
        {"GOST hash without MRV", 1, cat({tv(2, 65535)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Value (65535) for Attribute Type <Hash>. Transform"},
        {"GOST with MRV", 1, cat({tv(1, 0xFF10), tv(2, 65535), tv(3, 63402), tv(4, 65295)}), IKE1_VB_MRV, true, ""},
        {"long-form encryption counts as 0", 1, cat({tlv(1, {0, 7})}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Invalid Value (0) for Attribute Type <Encryption>. Transform"},
        {"EC2N group", 1, cat({tv(4, 3)}), 0, false,
         "Proposal 1 (ISAKMP), Transform 2: Unsupported Value (EC2N-155) for Attribute Type <Group>. Transform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(processTransformIKE, 1, c.id, c.attrs, c.vids);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
    }
}

TEST(Sa1Transforms, LifetimesAsATable) {
    // A complete transform apart from its lifetime, so acceptance depends on the life attributes
    // alone. Cipher 5 is 3DES, which must not carry a key length, hence no attribute 14.
    const Bytes base = cat({tv(1, 5), tv(2, 2), tv(3, 1), tv(4, 2)});
    struct Case {
        const char* name;
        // A type (11) states the unit of the duration (12) that follows and is used up by it: a
        // duration needs a type before it, a type needs a duration after it, and a unit may be
        // given once.
        Bytes life;
        bool ok;
        uint32_t seconds;
        uint64_t kbytes;
        // Empty on a refused row means the reader returned false without recording an error, as
        // for a 5-byte seconds value, an empty value or life type 3.
        const char* text;
    } cases[] = {
        {"seconds then kilobytes", cat({tv(11, 1), tv(12, 3600), tv(11, 2), tlv(12, {0, 1, 0, 0})}), true, 3600, 65536,
         ""},
        {"an 8-byte kilobyte value", cat({tv(11, 2), tlv(12, {0, 0, 0, 1, 0, 0, 0, 2})}), true, 0, 0x100000002ull, ""},
        {"a duration without a type", cat({tv(12, 3600)}), false, 0, 0,
         "Proposal 1 (ISAKMP), Transform 2: Unexpected Attribute Type <Life.Duration>. Transform"},
        {"two types before a duration", cat({tv(11, 1), tv(11, 1), tv(12, 3600)}), false, 0, 0,
         "Proposal 1 (ISAKMP), Transform 2: Multiple Attributes of Type <Life.Type>. Transform"},
        {"a final type without a duration", cat({tv(11, 1), tv(12, 3600), tv(11, 2)}), false, 0, 0,
         "Proposal 1 (ISAKMP), Transform 2: Attribute Type <Life.Type> is prohibited here. Transform"},
        {"two durations in seconds", cat({tv(11, 1), tv(12, 3600), tv(11, 1), tv(12, 60)}), false, 0, 0,
         "Proposal 1 (ISAKMP), Transform 2: Multiple Attributes of Type <Life.Duration>. Transform"},
        {"a 5-byte seconds value", cat({tv(11, 1), tlv(12, {0, 0, 0, 0, 1})}), false, 0, 0, ""},
        {"an empty value", cat({tv(11, 1), tlv(12, {})}), false, 0, 0, ""},
        {"life type 3", cat({tv(11, 3), tv(12, 3600)}), false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(processTransformIKE, 1, 1, cat({base, c.life}));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
        if (c.ok) {
            EXPECT_EQ(r.params.transform[6], c.seconds);
            // Kilobytes are 64 bits wide, split with the low half in word 7 and the high half in
            // word 8. The value 00 00 00 01 00 00 00 02 gives word 7 = 2 and word 8 = 1, together
            // 0x100000002. The cast must come before the shift, as shifting a 32-bit value by 32
            // is undefined.
            EXPECT_EQ(r.params.transform[7] | (uint64_t)r.params.transform[8] << 32, c.kbytes);
        }
    }
    // The IPsec attributes follow the same rules.
    const Read esp = read(processTransformESP, 3, 3, cat({tv(1, 2), tv(2, 5000), tv(1, 1), tv(2, 900), tv(4, 1)}));
    // Here the kilobytes come first and the seconds second, with types and durations numbered 1
    // and 2 instead of 11 and 12. Each value must still land in its own word, whatever the order.
    EXPECT_TRUE(esp.ok) << esp.text;
    EXPECT_EQ(esp.params.transform[6], 900u);
    EXPECT_EQ(esp.params.transform[7], 5000u);
}

TEST(Sa1Transforms, IpsecTransformsAsATable) {
    // Encapsulation mode 1. ESP refuses a transform without this attribute, so rows aimed at
    // another rule include it to avoid failing for the wrong reason.
    const Bytes tunnel = tv(4, 1);
    struct Case {
        const char* name;
        Reader reader;
        unsigned protocol, id;
        Bytes attrs;
        // More bits do not always mean more is accepted. AH Auth.Alg 255 passes with the MRV bit
        // alone but is refused once the OWN bit is set too. Encapsulation values are tied to their
        // own bits: 3 needs the RFC bit, 61443 a draft bit and 61441 the Huttunen bit.
        uint32_t vids;
        bool ok;
        // Index into the parameter words: 0 encapsulation, 1 authentication, 2 cipher, 3
        // compression, 4 ESN. Refused rows leave it and the value at 0, and neither is read.
        uint32_t word;   // the word checked when ok
        uint32_t value;  // its value
        // Shows how far the reader got. An ID refused outright names no transform number, while an
        // attribute error names Transform 2. Key length 129, not a whole number of bytes, is
        // refused with no text; 40 is whole bytes but no AES size and gets "Invalid Value (40)".
        const char* text;
    } cases[] = {
        {"ESP AES-CBC 128 SHA1", processTransformESP, 3, 12, espAttrs(), 0, true, 2, 0x2002F10, ""},
        {"ESP AES-CBC without a key length", processTransformESP, 3, 12, cat({tunnel, tv(5, 2)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Mandatory Attribute of Type <Key.Len> is not found. Transform"},
        {"ESP AES-CBC key length 129", processTransformESP, 3, 12, cat({tunnel, tv(6, 129)}), 0, false, 0, 0, ""},
        {"ESP AES-CBC key length 40", processTransformESP, 3, 12, cat({tunnel, tv(6, 40)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Invalid Value (40) for Attribute Type <Key.Len>. Transform"},
        {"ESP AES-CBC 256", processTransformESP, 3, 12, cat({tunnel, tv(6, 256)}), 0, true, 2, 0x2002F20, ""},
        {"ESP AES-GCM with Auth.Alg", processTransformESP, 3, 20, cat({tunnel, tv(6, 128), tv(5, 2)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Attribute Type <Auth.Alg> is prohibited here. Transform"},
        {"ESP AES-GCM", processTransformESP, 3, 20, cat({tunnel, tv(6, 256)}), 0, true, 2, 0x6A002F20, ""},
        {"ESP NULL without Auth.Alg", processTransformESP, 3, 11, tunnel, 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Mandatory Attribute of Type <Auth.Alg> is not found. Transform"},
        {"ESP without encapsulation", processTransformESP, 3, 3, tv(5, 2), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Mandatory Attribute of Type <Encapsulation> is not found. Transform"},
        {"ESP RC5", processTransformESP, 3, 4, tunnel, 0, false, 0, 0,
         "Proposal 1 (ESP): Unsupported Transform ID <RC5-CBC>. Transform"},
        {"ESP GOST without MRV", processTransformESP, 3, 255, tunnel, 0, false, 0, 0,
         "Proposal 1 (ESP): Invalid Transform ID (255). Transform"},
        {"ESP GOST with MRV", processTransformESP, 3, 255, cat({tunnel, tv(5, 65535)}), IKE1_VB_MRV, true, 1,
         0x46003200, ""},
        {"ESP Auth.Alg 65535 without MRV", processTransformESP, 3, 3, cat({tunnel, tv(5, 65535)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Invalid Value (65535) for Attribute Type <Auth.Alg>. Transform"},
        {"ESP PFS group 65295 without MRV", processTransformESP, 3, 3, cat({tunnel, tv(3, 65295)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Invalid Value (65295) for Attribute Type <Group>. Transform"},
        {"ESP ESN", processTransformESP, 3, 3, cat({tunnel, tv(11, 1)}), 0, true, 4, 2, ""},
        {"ESP ESN 0", processTransformESP, 3, 3, cat({tunnel, tv(11, 0)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Invalid Value (0) for Attribute Type <ESN>. Transform"},
        {"encapsulation 3 without the RFC ID", processTransformESP, 3, 3, tv(4, 3), IKE1_VB_DRAFT | IKE1_VB_HUTT, false,
         0, 0, "Proposal 1 (ESP), Transform 2: Invalid Value (3) for Attribute Type <Encapsulation>. Transform"},
        {"encapsulation 3 with it", processTransformESP, 3, 3, tv(4, 3), IKE1_VB_RFC, true, 0, 17, ""},
        {"encapsulation 61443 with a draft", processTransformESP, 3, 3, tv(4, 61443), 1u << 19, true, 0, 17, ""},
        {"encapsulation 61443 with the RFC only", processTransformESP, 3, 3, tv(4, 61443), IKE1_VB_RFC, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Invalid Value (61443) for Attribute Type <Encapsulation>. Transform"},
        {"encapsulation 61441 with Huttunen", processTransformESP, 3, 3, tv(4, 61441), IKE1_VB_HUTT, true, 0, 34, ""},
        {"encapsulation 61440 without it", processTransformESP, 3, 3, tv(4, 61440), IKE1_VB_RFC | IKE1_VB_DRAFT, false,
         0, 0, "Proposal 1 (ESP), Transform 2: Invalid Value (61440) for Attribute Type <Encapsulation>. Transform"},
        {"AH SHA1", processTransformAH, 2, 3, cat({tunnel, tv(5, 2)}), 0, true, 1, 0x46001400, ""},
        {"AH MD5 with Auth.Alg 2", processTransformAH, 2, 2, cat({tunnel, tv(5, 2)}), 0, false, 0, 0,
         "Proposal 1 (AH), Transform 2: Value for Attribte of Type <Auth.Alg> (2) conflicts with Transform ID. "
         "Transform"},
        {"AH without Auth.Alg", processTransformAH, 2, 3, tunnel, 0, false, 0, 0,
         "Proposal 1 (AH), Transform 2: Mandatory Attribute of Type <Auth.Alg> is not found. Transform"},
        {"AH GMAC 256 by any GMAC value", processTransformAH, 2, 13, cat({tunnel, tv(5, 11)}), 0, true, 1, 0x6C002F10,
         ""},
        {"AH private 255 from an MRV peer", processTransformAH, 2, 255, cat({tunnel, tv(5, 255)}), IKE1_VB_MRV, true, 1,
         0x46003200, ""},
        {"AH private 255 from a peer that is also ours", processTransformAH, 2, 255, cat({tunnel, tv(5, 255)}),
         IKE1_VB_MRV | IKE1_VB_OWN, false, 0, 0,
         "Proposal 1 (AH), Transform 2: Invalid Value (255) for Attribute Type <Auth.Alg>. Transform"},
        {"AH GOST 2012 refused", processTransformAH, 2, 255, cat({tunnel, tv(5, 65342)}), IKE1_VB_MRV | IKE1_VB_OWN,
         false, 0, 0,
         "Proposal 1 (AH), Transform 2: Value for Attribte of Type <Auth.Alg> (65342) conflicts with Transform ID. "
         "Transform"},
        {"AH RIPEMD", processTransformAH, 2, 8, tunnel, 0, false, 0, 0,
         "Proposal 1 (AH): Unsupported Transform ID <RIPEMD>. Transform"},
        {"IPCOMP DEFLATE", processTransformIPCOMP, 4, 2, tunnel, 0, true, 3, 0x1100100, ""},
        {"IPCOMP with Auth.Alg", processTransformIPCOMP, 4, 2, cat({tunnel, tv(5, 2)}), 0, false, 0, 0,
         "Proposal 1 (IPcomp), Transform 2: Attribute Type <Auth.Alg> is prohibited here. Transform"},
        {"IPCOMP LZJH", processTransformIPCOMP, 4, 4, tunnel, 0, false, 0, 0,
         "Proposal 1 (IPcomp): Unsupported Transform ID <LZJH>. Transform"},
        {"key rounds", processTransformESP, 3, 3, cat({tunnel, tv(7, 1)}), 0, false, 0, 0,
         "Proposal 1 (ESP), Transform 2: Unexpected Attribute Type <Key.Rounds>. Transform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = c.reader == processTransformESP ? read(c.reader, c.protocol, c.id, c.attrs, c.vids)
                                                       : read(c.reader, c.protocol, c.id, c.attrs, c.vids);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
        if (c.ok) {
            // Only one word is compared per row, so a reader that also disturbs another word would
            // not be noticed here.
            EXPECT_EQ(r.params.transform[c.word], c.value);
        }
    }
}

TEST(Sa1Helpers, ProtocolNumbersAndMethodNames) {
    struct Case {
        // Protocol and SPI size as received, then the internal number expected, with 255 as the
        // refusal value. IPCOMP is taken with an SPI of 2 or 4 bytes and ISAKMP with up to 16;
        // protocol 0 also counts as ISAKMP.
        uint8_t protocol, spiSize, number;
        // 130 refuses the SPI size and 137 the protocol; the detail is the value at fault, so ESP
        // with a 2-byte SPI gives 130 and 2, and protocol 5 gives 137 and 5.
        uint32_t reason, detail;
    } cases[] = {
        {2, 4, IKE_PROTO_AH, 0, 0},
        {3, 4, IKE_PROTO_ESP, 0, 0},
        {4, 2, IKE_PROTO_IPCOMP, 0, 0},
        {4, 4, IKE_PROTO_IPCOMP, 0, 0},
        {1, 16, IKE_PROTO_IKE, 0, 0},
        {0, 0, IKE_PROTO_IKE, 0, 0},
        {3, 2, 255, 130, 2},
        {1, 17, 255, 130, 17},
        {5, 4, 255, 137, 5},
    };
    for (const Case& c : cases) {
        // A new message for each row, because the accepted rows expect the error fields to be
        // untouched.
        ikt::Message msg(Bytes(28, 0));
        // The casts make a failure print numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(Ike1getProtoNum(&msg, c.protocol, c.spiSize), c.number) << (int)c.protocol << "/" << (int)c.spiSize;
        EXPECT_EQ(msg.errorReason(), c.reason);
        if (c.reason != 0) {
            EXPECT_EQ(msg.errorNotify(), 16);
        }
        EXPECT_EQ(msg.errorDetail, c.detail);
    }
    // The opposite direction, from internal number to the one on the wire: 0 gives 2 (AH), 2 gives
    // 4 (IPCOMP) and 8 gives 1 (ISAKMP). A number without a counterpart, such as 3, gives 0.
    EXPECT_EQ(Ike1ProtoNum2Proto(0), 2);
    EXPECT_EQ(Ike1ProtoNum2Proto(2), 4);
    EXPECT_EQ(Ike1ProtoNum2Proto(8), 1);
    EXPECT_EQ(Ike1ProtoNum2Proto(3), 0);
    const char *name, *suffix, *prefix;
    // ASSERT rather than EXPECT: the three pointers start uninitialised and are read on the next
    // line. On success all three must point to strings, even an empty one, since std::string
    // cannot be built from a null pointer.
    ASSERT_TRUE(algnameAuth(0x3000302, name, suffix, prefix));
    EXPECT_EQ(std::string(prefix) + name + suffix, "XAUTH-DSA-Sig");
    ASSERT_TRUE(algnameAuth(0x2000100, name, suffix, prefix));
    EXPECT_EQ(std::string(prefix) + name + suffix, "Preshared-Key");
    EXPECT_FALSE(algnameAuth(0x3000901, name, suffix, prefix));
    // With two bits set a single name comes back, here Auth.Alg and not Key.Len. A bit that has no
    // name under the given first argument yields "?" and not a null pointer.
    EXPECT_STREQ(attrBit2Name(2, IPS1_AB_AUTHALG | IPS1_AB_KEYLEN), "Auth.Alg");
    EXPECT_STREQ(attrBit2Name(1, IKE1_AB_PRF), "PRF");
    EXPECT_STREQ(attrBit2Name(2, IKE1_AB_SECONDS), "?");
}

// The fuzz target's seeds stay payloads that pass the check, so fuzzing
// starts inside the readers.
TEST(Sa1Structure, FuzzSeedsPassTheCheck) {
    unsigned n = 0;
    for (const char* name : {"mm1", "qm_bundle", "gost", "xauth"}) {
        SCOPED_TRACE(name);
        FILE* f = fopen((std::string(SA1_SEEDS) + "/" + name).c_str(), "rb");
        // Stops the test before fread gets a null FILE, for instance when the seed directory is
        // wrong.
        ASSERT_NE(f, nullptr);
        Bytes b(4096);
        // Shrinks the buffer to what was read. A seed longer than 4096 bytes would be cut off
        // here, so the buffer has to grow before such a seed is added.
        b.resize(fread(b.data(), 1, b.size(), f));
        fclose(f);
        EXPECT_TRUE(check(b).ok);
        ++n;
    }
    // Must be raised together with the list of names above.
    EXPECT_EQ(n, 4u);
}

// The indexed code lookup finds, for every column, class, code and peer,
// the first row of the table a plain walk finds (or none with it).
TEST(Sa1Transforms, CodeLookupAgreesWithTheTableOrder) {
    unsigned n = 0;
    const IkeAlgRow* rows = ikeAlgTable(&n);
    // With an empty table there would be no classes to loop over and nothing would be compared.
    ASSERT_GT(n, 0u);
    // The reference for the lookup: the first row in table order with this class and code that
    // also applies to the peer. A row not meant for the peer is passed over, so a later row with
    // the same code can still be found. Code 0 finds nothing, even though rows may hold 0 in a
    // column.
    const auto walk = [&](uint16_t IkeAlgRow::*column, uint32_t cls, uint32_t code, uint32_t vids) -> const IkeAlgRow* {
        if (code == 0) return nullptr;
        for (unsigned i = 0; i < n; ++i)
            if (rows[i].cls == cls && rows[i].*column == code && ike1AlgForPeer(rows[i], vids)) return &rows[i];
        return nullptr;
    };
    std::set<uint32_t> classes;
    // Fixed codes near the edges of the byte and 16-bit ranges, in addition to those taken from
    // the table.
    std::set<uint32_t> codes = {0, 1, 2, 3, 100, 255, 256, 32767, 65000, 65535};
    for (unsigned i = 0; i < n; ++i) {
        classes.insert(rows[i].cls);
        for (uint16_t IkeAlgRow::*c : {&IkeAlgRow::v1Ike, &IkeAlgRow::v1Ipsec, &IkeAlgRow::v1Ah, &IkeAlgRow::v1AhMrv}) {
            codes.insert(rows[i].*c);
            // The neighbour of each code probes for values just beside a row. The sum is wider
            // than 16 bits, so 65535 gives 65536 instead of wrapping to 0, and the lookup also has
            // to cope with a code no column can hold.
            codes.insert(rows[i].*c + 1u);
        }
    }
    unsigned found = 0;
    for (uint16_t IkeAlgRow::*c : {&IkeAlgRow::v1Ike, &IkeAlgRow::v1Ipsec, &IkeAlgRow::v1Ah, &IkeAlgRow::v1AhMrv})
        for (uint32_t cls : classes)
            for (uint32_t code : codes)
                for (uint32_t vids :
                     {0u, (uint32_t)IKE1_VB_MRV, (uint32_t)IKE1_VB_OWN, (uint32_t)(IKE1_VB_MRV | IKE1_VB_OWN)}) {
                    const IkeAlgRow* want = walk(c, cls, code, vids);
                    // Compares row addresses, not contents: two rows may share class and code, and
                    // the lookup must return the same one as the walk.
                    ASSERT_EQ(want, ike1AlgByCode(c, cls, code, vids))
                        << "class " << cls << " code " << code << " vids " << vids;
                    found += want != nullptr;
                }
    // Two null results also agree, so a run in which nothing was ever found would pass without
    // this. The count is of combinations: a row open to every peer adds four for each column and
    // code that reaches it.
    EXPECT_GT(found, 100u) << "the cases reach rows";
}

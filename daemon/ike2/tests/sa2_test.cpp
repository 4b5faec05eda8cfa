// The IKEv2 SA payload codec: the structure check, the transform readers
// with their refusal texts, the walk over proposal numbers, the id tables
// and the log rendering.
#include <algorithm>

#include <gtest/gtest.h>

#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike/ike_alg.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "sa2_build.h"

using namespace sa2;

namespace {

// The outcome of one structure check: the verdict plus the error the message was left with, which
// stays zero when a payload is refused without an error of its own.
struct Checked {
    bool ok;
    uint32_t reason;
    uint16_t notify;
    uint32_t detail;
};

// Each call builds a fresh message, so an error from an earlier payload can't show up in this
// result. Header byte 19 tells the check whether to apply the numbering rules of a request, which
// must start at 1, or those of a response.
Checked check(const Bytes& payload, bool response = false) {
    Bytes header(28, 0);
    header[17] = 0x20;
    header[19] = response ? 0x20 : 0x08;
    ikt::Message msg(header);
    const bool ok = checkPldSA2(&msg, IkePayload(payload.data()));
    return {ok, msg.errorReason(), msg.errorNotify(), msg.errorDetail};
}

// Patches byte at of a built payload.
Bytes patched(Bytes b, size_t at, uint8_t v) {
    // Works on a copy, so a payload shared by several table rows stays intact.
    b[at] = v;
    return b;
}

// One proposal parsed alone, with the log lines it wrote.
struct Parsed {
    bool ok;
    Ike2SaSlot slot;
    std::vector<std::string> lines;
};

// Takes a bare proposal with no payload header in front, and skips the structure check, so the
// bytes given must already be well formed. Defaults are no private extension and log level 1, at
// which refusal texts are written.
Parsed parse(const Bytes& prop, uint16_t protocols, bool dh, uint32_t flags = 0, unsigned level = 1) {
    // Has to exist before the parse, or the lines written by it would be missed.
    ikt::LogCapture capture;
    Ike2SaParseInput in;
    in.protocols = protocols;
    in.dh = dh;
    in.flags = flags;
    in.logLevel = level;
    IkeLogBuffer log(level);
    Parsed r;
    r.ok = ike2ParseProposal(Ike2Proposal(prop.data()), in, 0, nullptr, r.slot, log);
    r.lines = capture.lines();
    return r;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

struct Sa2 : CodecCase {};

}  // namespace

TEST(Sa2Structure, ReceivedPayloadsAsATable) {
    // The patch offsets in the table rest on this proposal's layout inside a payload: 4 bytes of
    // payload header, then 8 of proposal header with the transform count at 4 + 7. There is no
    // SPI, so the first transform starts at 4 + 8. It is 12 bytes long with its Key Length, and
    // the next two are 8 each, which puts the fourth and last at 4 + 8 + 12 + 8 + 8.
    const Bytes ike = ikeProposal();
    const Bytes badAttrs = proposal(1, 3, kSpi4, {tr(1, 12, tlv(14, Bytes(3, 0))), tr(5, 0)});
    Bytes lyingAttrs = badAttrs;
    // The offset adds the proposal header (8), the SPI (4), the transform header (8) and 3 to
    // reach the low byte of the TLV length. The transform itself stays 8 + 4 + 3 = 15 bytes, so
    // just the attribute overruns.
    lyingAttrs[8 + 4 + 8 + 3] = 9;  // the TLV claims 9 bytes inside a 3-byte value
    struct Case {
        const char* name;
        Bytes payload;
        bool response;
        bool ok;
        uint32_t reason;  // 0: refused without an error of its own (the engine says 127)
        // Details tell where the fault was met. A wrong "last" byte is reported plain for a
        // proposal (5) and with 256 added for a transform (4 gives 260, 3 gives 259). A jump in
        // numbers packs both: 1 then 3 gives 0x103.
        uint32_t detail;
    } cases[] = {
        {"one IKE proposal", sa({ike}), false, true, 0, 0},
        {"request starting at number 2", sa({ikeProposal(2)}), false, false, 132, 2},
        {"response with only number 3", sa({ikeProposal(3)}), true, true, 0, 0},
        {"response starting at number 0", sa({ikeProposal(0)}), true, false, 132, 0},
        {"numbers 1 then 3", sa({ike, ikeProposal(3)}), false, false, 132, 0x103},
        {"numbers 1, 1, 2", sa({ike, ike, ikeProposal(2)}), false, true, 0, 0},
        {"header only", Bytes{0, 0, 0, 4}, false, false, 0, 0},
        {"7 bytes after the header", Bytes{0, 0, 0, 11, 0, 0, 0, 7, 1, 1, 0}, false, false, 0, 0},
        {"proposal last byte 5", patched(sa({ike}), 4, 5), false, false, 129, 5},
        {"last proposal marked not last", patched(sa({ike}), 4, 2), false, false, 0, 0},
        {"SPI size 9", sa({proposal(1, 1, Bytes(9, 1), {tr(1, 12)})}), false, false, 130, 9},
        {"no transforms counted", patched(sa({ike}), 4 + 7, 0), false, false, 133, 0},
        {"transform last byte 4", patched(sa({ike}), 4 + 8, 4), false, false, 129, 260},
        {"transform not last though counted last", patched(sa({ike}), 4 + 8 + 12 + 8 + 8, 3), false, false, 129, 259},
        {"count above the transforms", patched(sa({ike}), 4 + 7, 5), false, false, 0, 0},
        {"attribute over its transform", sa({lyingAttrs}), false, false, 135, 15},
        {"payload longer than its proposals",
         [] {
             Bytes b = sa({ikeProposal()});
             b.push_back(0);
             // The payload length grows with the added byte, so the payload is consistent in
             // itself and the refusal comes from the byte that belongs to no proposal.
             b[3] += 1;
             return b;
         }(),
         false, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Checked r = check(c.payload, c.response);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        // With reason 0 the message holds no error, so notify and detail have nothing to be
        // compared with.
        if (c.reason != 0) {
            EXPECT_EQ(r.notify, 16) << c.name;
            EXPECT_EQ(r.detail, c.detail) << c.name;
        }
    }
}

TEST(Sa2Structure, ProtocolNumbers) {
    struct Case {
        // 255 is the refusal value. The detail then names the offending number: the SPI size with
        // reason 130, the protocol with reason 137. Protocol 0 with an empty SPI still reads as
        // IKE.
        uint8_t protocol, spiSize, result;
        uint32_t reason, detail;
    } cases[] = {
        {2, 4, IKE_PROTO_AH, 0, 0},  {3, 4, IKE_PROTO_ESP, 0, 0}, {1, 0, IKE_PROTO_IKE, 0, 0},
        {0, 0, IKE_PROTO_IKE, 0, 0}, {3, 8, 255, 130, 8},         {1, 8, 255, 130, 8},
        {4, 4, 255, 137, 4},
    };
    for (const Case& c : cases) {
        ikt::Message msg(Bytes(28, 0));
        // The protocol is widened for the failure message because a uint8_t would print as a
        // character.
        EXPECT_EQ(Ike2getProtoNum(&msg, c.protocol, c.spiSize), c.result) << unsigned(c.protocol);
        EXPECT_EQ(msg.errorReason(), c.reason) << unsigned(c.protocol);
        EXPECT_EQ(msg.errorDetail, c.detail) << unsigned(c.protocol);
    }
    EXPECT_EQ(Ike2ProtoNum2Proto(IKE_PROTO_AH), 2);
    EXPECT_EQ(Ike2ProtoNum2Proto(IKE_PROTO_ESP), 3);
    EXPECT_EQ(Ike2ProtoNum2Proto(IKE_PROTO_IKE), 1);
    // A protocol with no number in an SA proposal maps to 0 instead of failing.
    EXPECT_EQ(Ike2ProtoNum2Proto(IKE_PROTO_IPCOMP), 0);
}

TEST_F(Sa2, RefusedTransformsAndProposalsWithTheirTexts) {
    // Context decides much of what follows: a cipher or an integrity of NONE may be fine in one of
    // these masks and refused in the other.
    const uint16_t IKE = IKE2_PB_IKE, CHILD = IKE2_PB_AH | IKE2_PB_ESP;
    const Bytes prf = tr(2, 5), integ = tr(3, 12), dh = tr(4, 14), esnOff = tr(5, 0);
    // Most rows put a good transform of the same type beside the bad one. The proposal then
    // survives on the good one, which tells "Transform ignored" from a refusal of the whole
    // proposal. Where the bad transform stands alone, as with the AES128-XCBC PRF, the mandatory
    // type ends up empty and ok is false.
    const Bytes aes = tr(1, 12, keyLen(128)), gcm = tr(1, 20, keyLen(128));
    struct Case {
        const char* name;
        Bytes proposal;
        uint16_t protocols;
        // Whether the message carries a KE payload. It must be true for an IKE proposal to be
        // accepted at all, while for AH and ESP it decides whether a group transform is allowed.
        bool dh;
        uint32_t flags;
        bool ok;
        // Combined ciphers show how the texts vary by protocol: in ESP any integrity transform
        // beside AES-GCM, even NONE, refuses the proposal, whereas in IKE NONE or no transform is
        // accepted and SHA1-96 is not.
        const char* text;  // a line the log must hold ("" none)
    } cases[] = {
        {"ENCR_NULL in IKE", proposal(1, 1, {}, {tr(1, 11), aes, prf, integ, dh}), IKE, true, 0, true,
         "Proposal 1 (IKE): Transform ID <NULL> is prohibited for Transform Type <Encryption> here. Transform ignored"},
        {"ENCR_NULL in ESP", proposal(1, 3, kSpi4, {tr(1, 11), tr(3, 2), esnOff}), CHILD, false, 0, true, ""},
        {"ENCR_NULL in ESP needs integrity", proposal(1, 3, kSpi4, {tr(1, 11), esnOff}), CHILD, false, 0, false,
         "Mandatory Transform of Type <Integrity> is not found. Proposal ignored"},
        {"NULL/AES-GMAC in IKE", proposal(1, 1, {}, {tr(1, 21, keyLen(128)), aes, prf, integ, dh}), IKE, true, 0, true,
         "Transform ID <NULL/AES-GMAC> is prohibited for Transform Type <Encryption> here"},
        {"NULL/AES-GMAC in ESP", proposal(1, 3, kSpi4, {tr(1, 21, keyLen(128)), esnOff}), CHILD, false, 0, true, ""},
        {"AES-CBC without Key Length", proposal(1, 3, kSpi4, {tr(1, 12), aes, esnOff}), CHILD, false, 0, true,
         "Proposal 1 (ESP): Mandatory Transform of Type <?> is not found. Proposal ignored"},
        {"Key Length in TLV form", proposal(1, 3, kSpi4, {tr(1, 12, tlv(14, {0, 128})), aes, esnOff}), CHILD, false, 0,
         true, "Invalid Value (0) for Attribute Type <Key.Len>. Transform ignored"},
        {"Key Length 64 for AES", proposal(1, 3, kSpi4, {tr(1, 12, keyLen(64)), aes, esnOff}), CHILD, false, 0, true,
         "Invalid Value (64) for Attribute Type <Key.Len>. Transform ignored"},
        {"Key Length on 3DES", proposal(1, 3, kSpi4, {tr(1, 3, keyLen(192)), aes, esnOff}), CHILD, false, 0, true,
         "Invalid Attribute Type (14) for Transform Type <Encryption>. Transform ignored"},
        {"attribute on a PRF", proposal(1, 1, {}, {aes, tr(2, 5, keyLen(128)), prf, integ, dh}), IKE, true, 0, true,
         "Invalid Attribute Type (14) for Transform Type <PRF>. Transform ignored"},
        {"ESP AES-GCM with integrity", proposal(1, 3, kSpi4, {gcm, tr(3, 2), esnOff}), CHILD, false, 0, false,
         "Proposal 1 (ESP): Transform Type <Integrity> is prohibited here. Proposal ignored"},
        {"ESP AES-GCM with integrity NONE", proposal(1, 3, kSpi4, {gcm, tr(3, 0), esnOff}), CHILD, false, 0, false,
         "Transform Type <Integrity> is prohibited here. Proposal ignored"},
        {"IKE AES-GCM with integrity NONE", proposal(1, 1, {}, {gcm, prf, tr(3, 0), dh}), IKE, true, 0, true, ""},
        {"IKE AES-GCM without integrity", proposal(1, 1, {}, {gcm, prf, dh}), IKE, true, 0, true, ""},
        {"IKE AES-GCM with SHA1-96", proposal(1, 1, {}, {gcm, prf, tr(3, 2), dh}), IKE, true, 0, false,
         "Unexpected Transform ID <SHA1-HMAC96> for Transform Type <Integrity> when only <NONE> Transform ID is "
         "allowed. Proposal ignored"},
        {"IKE AES-CBC with integrity NONE", proposal(1, 1, {}, {aes, prf, tr(3, 0), integ, dh}), IKE, true, 0, true,
         "Transform ID <NONE> is prohibited for Transform Type <Integrity> here. Transform ignored"},
        {"DH in a child without KE", proposal(1, 3, kSpi4, {aes, tr(3, 2), dh, esnOff}), CHILD, false, 0, false,
         "Transform Type <Group> is prohibited here. Proposal ignored"},
        {"DH in a child with KE", proposal(1, 3, kSpi4, {aes, tr(3, 2), dh, esnOff}), CHILD, true, 0, true, ""},
        {"DH NONE in IKE", proposal(1, 1, {}, {aes, prf, integ, tr(4, 0), dh}), IKE, true, 0, true,
         "Transform ID <NONE> is prohibited for Transform Type <Group> here. Transform ignored"},
        {"GOST without the private extension", proposal(1, 1, {}, {tr(1, 65535), aes, prf, integ, dh}), IKE, true, 0,
         true, "Invalid Transform ID (65535) for Transform Type <Encryption>. Transform ignored"},
        {"GOST with the private extension", proposal(1, 1, {}, {tr(1, 65535), prf, integ, dh}), IKE, true, IKE2_VB_OWN,
         true, ""},
        {"GOST DIVER in IKE even with the extension", proposal(1, 1, {}, {tr(1, 65530), aes, prf, integ, dh}), IKE,
         true, IKE2_VB_OWN, true,
         "Transform ID <GOST28147.89DIVER-CBC> is prohibited for Transform Type <Encryption> here"},
        {"unsupported RC5", proposal(1, 1, {}, {tr(1, 4), aes, prf, integ, dh}), IKE, true, 0, true,
         "Unsupported Transform ID <RC5-CBC> for Transform Type <Encryption>. Transform ignored"},
        {"unsupported AES128-XCBC PRF", proposal(1, 1, {}, {aes, tr(2, 4), integ, dh}), IKE, true, 0, false,
         "Unsupported Transform ID <AES128-XCBC> for Transform Type <PRF>. Transform ignored"},
        {"transform type 7", proposal(1, 1, {}, {aes, tr(7, 1), prf, integ, dh}), IKE, true, 0, true,
         "Invalid Transform Type (7). Transform ignored"},
        {"ESN id 2", proposal(1, 3, kSpi4, {aes, tr(3, 2), tr(5, 2)}), CHILD, false, 0, false,
         "Invalid Transform ID (2) for Transform Type <ESN>. Transform ignored"},
        {"IKE with a 4-byte SPI", proposal(1, 1, kSpi4, {aes, prf, integ, dh}), IKE, true, 0, false,
         "Proposal 1 (IKE): Invalid SPI Size (4) for Protocol <IKE>. Proposal ignored"},
        {"protocol 4", proposal(1, 4, kSpi4, {aes}), CHILD, false, 0, false,
         "Proposal 1 (4): Invalid Protocol (4). Proposal ignored"},
        {"ESP in an IKE SA", proposal(1, 3, kSpi4, {aes, esnOff}), IKE, true, 0, false,
         "Inappropriate or duplicated Protocol <ESP>. Proposal ignored"},
        {"IKE without a KE payload", proposal(1, 1, {}, {aes, prf, integ, dh}), IKE, false, 0, false,
         "Inappropriate or duplicated Protocol <IKE>. Proposal ignored"},
        {"AH with ESN only", proposal(1, 2, kSpi4, {esnOff}), CHILD, false, 0, false,
         "Proposal 1 (AH): Mandatory Transform of Type <Integrity> is not found. Proposal ignored"},
        {"AH with a cipher", proposal(1, 2, kSpi4, {aes, tr(3, 2), esnOff}), CHILD, false, 0, false,
         "Proposal 1 (AH): Transform Type <Encryption> is prohibited here. Proposal ignored"},
    };
    for (const Case& c : cases) {
        const Parsed r = parse(c.proposal, c.protocols, c.dh, c.flags);
        EXPECT_EQ(r.ok, c.ok) << c.name << "\n" << joined(r.lines);
        // An empty text is a claim of its own: nothing at all may have been logged, so a stray
        // warning on an accepted proposal fails the row.
        if (*c.text != 0)
            EXPECT_NE(joined(r.lines).find(c.text), std::string::npos) << c.name << "\n" << joined(r.lines);
        else
            EXPECT_TRUE(r.lines.empty()) << c.name << "\n" << joined(r.lines);
    }
}

TEST_F(Sa2, AcceptedTransformsGiveEngineIds) {
    // Key Length 192 puts key code 0x18 into AES-CBC; Camellia without one is 128 bits.
    {
        const Parsed r = parse(proposal(1, 3, kSpi4, {tr(1, 12, keyLen(192)), tr(3, 12), tr(5, 1)}), 3, false);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.slot.params.transform[2], 0x2002f18u);
        EXPECT_EQ(r.slot.params.transform[1], 0x66005000u);
        // The engine value is the wire id plus one: ESN id 1 reads as 2 and id 0 as 1. For an IKE
        // proposal the same index holds the PRF.
        EXPECT_EQ(r.slot.params.transform[4], 2u) << "ESN on";
        EXPECT_EQ(r.slot.protocol, IKE2_PB_ESP);
    }
    {
        const Parsed r = parse(proposal(1, 3, kSpi4, {tr(1, 23), tr(3, 2), tr(5, 0)}), 3, false);
        ASSERT_TRUE(r.ok);
        // 0x10 in the low byte is 16 bytes, the 128 bits assumed when the Key Length is left out.
        EXPECT_EQ(r.slot.params.transform[2], 0x2004f10u);
        EXPECT_EQ(r.slot.params.transform[4], 1u) << "ESN off";
    }
    {
        // Key Length 100 refuses the transform without a text; the next one is the choice.
        const Parsed r = parse(
            proposal(1, 3, kSpi4, {tr(1, 12, keyLen(100)), tr(1, 12, keyLen(256)), tr(3, 2), tr(5, 0)}), 3, false);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.lines.empty()) << joined(r.lines);
        // isRefused takes the transform's position in the proposal, whereas current is indexed by
        // transform type minus one and holds a position. Here position 0 is refused, so the
        // encryption entry, current[0], moves on to position 1.
        EXPECT_TRUE(r.slot.isRefused(0));
        EXPECT_EQ(r.slot.current[0], 1);
        EXPECT_EQ(r.slot.params.transform[2], 0x2002f20u);
    }
    {
        // The IKE slot: every type's first accepted transform, its position and parameters.
        const Parsed r = parse(proposal(1, 1, {}, {tr(1, 4), tr(1, 20, keyLen(256)), tr(2, 7), tr(4, 19), tr(4, 14)}),
                               IKE2_PB_IKE, true);
        ASSERT_TRUE(r.ok) << joined(r.lines);
        // RC5 at position 0 is unsupported, which makes AES-GCM at position 1 the first accepted
        // cipher; the PRF follows at 2 and the first group at 3.
        EXPECT_EQ(r.slot.current[0], 1);
        EXPECT_EQ(r.slot.current[1], 2);
        // 0xFF marks a type without a chosen transform.
        EXPECT_EQ(r.slot.current[2], 0xFF) << "no integrity with a combined cipher";
        EXPECT_EQ(r.slot.current[3], 3);
        EXPECT_EQ(r.slot.params.transform[2], 0x6a002f20u);
        EXPECT_EQ(r.slot.params.transform[4], 0x6005200u);
        EXPECT_EQ(r.slot.params.transform[5], 0x1007400u);
        // All accepted groups are kept in proposal order, not just the current one, and by engine
        // id: 19 first, then 14.
        EXPECT_EQ(r.slot.groups, (std::vector<uint32_t>{0x1007400, 0x1006300}));
    }
}

TEST_F(Sa2, MixedCipherKindsFollowTheFirst) {
    // AES-CBC then AES-GCM: taken as a normal proposal (integrity allowed), reported at level 2.
    const Bytes mixed = proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(1, 20, keyLen(128)), tr(3, 2), tr(5, 0)});
    const Parsed r = parse(mixed, 3, false, 0, 2);
    ASSERT_TRUE(r.ok) << joined(r.lines);
    EXPECT_TRUE(r.slot.mixed);
    // Position 2 is the SHA1 transform after the two ciphers. That it is chosen shows the proposal
    // was read by the rules of its first cipher.
    EXPECT_EQ(r.slot.current[2], 2);
    EXPECT_NE(joined(r.lines).find("Both Encryption and AEAD algorithms are mixed in one Proposal."), std::string::npos)
        << joined(r.lines);
    // The bytes are the same as above, so the level alone silences the report.
    EXPECT_TRUE(parse(mixed, 3, false, 0, 1).lines.empty()) << "not at level 1";

    // AES-GCM first: integrity is prohibited.
    const Parsed g =
        parse(proposal(1, 3, kSpi4, {tr(1, 20, keyLen(128)), tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)}), 3, false);
    // With the same transforms and just the ciphers swapped, the leading AES-GCM sets the rules
    // and the integrity transform refuses the whole proposal.
    EXPECT_FALSE(g.ok);
}

TEST_F(Sa2, ProposalNumbersAndBundles) {
    const Bytes ah = proposal(1, 2, kSpi4, {tr(3, 2), tr(5, 0)});
    const Bytes esp = espProposal(1);
    const Bytes payload = sa({ah, esp, espProposal(2)});
    // The structure check lets a repeated number pass; whether it is acceptable is decided later,
    // in the walk, by the flags.
    ASSERT_TRUE(check(payload).ok);
    // Appends to groups without clearing it, so callers have to empty the vector themselves
    // between walks that should be judged apart.
    auto walk = [&](const Bytes& p, uint32_t flags, bool responder, std::vector<Ike2SaGroup>& groups) {
        Ike2SaParseInput in;
        in.protocols = IKE2_PB_AH | IKE2_PB_ESP;
        in.flags = flags;
        in.responder = responder;
        return ike2ParseSa(IkePayload(p.data()), in, [&](Ike2SaGroup& g) {
            groups.push_back(g);
            // Returning true asks the walk to go on to the next proposal number.
            return true;
        });
    };
    std::vector<Ike2SaGroup> groups;
    // The shared number 1 refuses the payload as a whole: even number 2, a plain ESP proposal,
    // isn't handed out.
    EXPECT_EQ(walk(payload, 0, true, groups), IKE2_SA_SAME_NUMBER);
    EXPECT_TRUE(groups.empty()) << "nothing processed";
    EXPECT_EQ(walk(payload, IKE2_VB_OWN, true, groups), 0u);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].number, 1);
    EXPECT_EQ(groups[0].protocols, IKE2_PB_AH | IKE2_PB_ESP);
    // The slot follows the protocol, AH in 0 and ESP in 1, so a group with ESP alone, like number
    // 2, still uses slot 1.
    EXPECT_EQ(groups[0].slot[0].protocol, IKE2_PB_AH);
    EXPECT_EQ(groups[0].slot[1].protocol, IKE2_PB_ESP);
    EXPECT_EQ(groups[1].protocols, IKE2_PB_ESP);

    // A response naming two numbers is ambitious.
    groups.clear();
    const Bytes two = sa({espProposal(1), espProposal(2)});
    EXPECT_EQ(walk(two, 0, false, groups), IKE2_SA_AMBITIOUS);
    // groups isn't cleared after the ambitious response, so the size of 1 below also proves that
    // the refused walk handed out nothing. Number 3 alone is fine, as a response repeats the
    // number it picked.
    EXPECT_EQ(walk(sa({espProposal(3)}), 0, false, groups), 0u);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].number, 3);
}

TEST_F(Sa2, DhGroupsOfBundlesAndTheResponderCandidates) {
    Ike2SaParseInput in;
    in.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    in.dh = true;
    // Number 1 bundles AH with ESP, which needs the private extension to be read at all.
    in.flags = IKE2_VB_OWN;
    in.logLevel = 1;
    std::vector<uint16_t> candidates;
    in.candidates = &candidates;
    // Number 1: AH with MODP-2048, ESP with ECP-256 (differ); number 2: ESP with 22 (unsupported), 19, 14.
    const Bytes payload =
        sa({proposal(1, 2, kSpi4, {tr(3, 2), tr(4, 14), tr(5, 0)}),
            proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(4, 19), tr(5, 0)}),
            proposal(2, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(4, 22), tr(4, 19), tr(4, 14), tr(5, 0)})});
    ASSERT_TRUE(check(payload).ok);
    ikt::LogCapture capture;
    std::vector<uint8_t> numbers;
    EXPECT_EQ(ike2ParseSa(IkePayload(payload.data()), in,
                          [&](Ike2SaGroup& g) {
                              numbers.push_back(g.number);
                              return true;
                          }),
              0u);
    // A bundle shares one key exchange, so its protocols must agree on the group. AH has 14 and
    // ESP 19, hence number 1 is dropped and the walk carries on with number 2.
    EXPECT_EQ(numbers, std::vector<uint8_t>{2});
    EXPECT_TRUE(capture.has("Proposal 1 (ESP): Proposed DH Groups differ in bundled Proposals. Proposal ignored"));
    // The groups are met as 14, 19, 22, 19, 14 and each is listed once. Candidates are wire
    // numbers, and 22 is among them although it has no engine id and can't be chosen.
    EXPECT_EQ(candidates, (std::vector<uint16_t>{14, 19, 22}));
}

TEST(Sa2Tables, EngineIdsMapBack) {
    // ESN, type 5, is left out of the loop and checked by hand below, as are the NONE values.
    for (uint8_t type = 1; type <= 4; ++type) {
        // id is wider than the 16-bit wire field on purpose: a uint16_t would wrap from 65535 to 0
        // and the loop would never end.
        for (unsigned id = 0; id <= 65535; ++id) {
            const Ike2TransformRow* r = ike2TransformRow(type, (uint16_t)id);
            if (r != nullptr) {
                EXPECT_EQ(r->id, id) << "the row of another id";
            }
            // Engine id 0 marks an id that is known by name but not supported, so there is no
            // engine value to map back.
            if (r == nullptr || r->engine == 0) continue;
            uint32_t engine = r->engine;
            // Rows that need a Key Length hold an engine id with an empty low byte. 0x20 fills it
            // in as a 256-bit key would, for instance 0x2002f00 becomes 0x2002f20, and the reverse
            // lookup must still find the row.
            if (r->flags & IKE2_TF_KEYLEN) engine |= 0x20;
            EXPECT_EQ(ike2TransformIdOf(type, engine, IKE2_VB_OWN), (int)id) << unsigned(type) << ":" << id;
            EXPECT_EQ(ike2TransformIdOf(type, engine, 0), (r->flags & IKE2_TF_PRIVATE) ? -1 : (int)id)
                << unsigned(type) << ":" << id;
        }
    }
    // Engine value 1 stands for NONE in integrity and groups and for ESN off, which all have wire
    // id 0. The -1 for an unknown engine id therefore can't be mixed up with a valid 0.
    EXPECT_EQ(ike2TransformIdOf(IKE2_TT_INTEG, 1, 0), 0);
    EXPECT_EQ(ike2TransformIdOf(IKE2_TT_DH, 1, 0), 0);
    EXPECT_EQ(ike2TransformIdOf(IKE2_TT_ESN, 1, 0), 0);
    EXPECT_EQ(ike2TransformIdOf(IKE2_TT_ESN, 2, 0), 1);
    EXPECT_EQ(ike2TransformIdOf(IKE2_TT_ENCR, 0x12345600, 0), -1);
    EXPECT_EQ(dhConvertI2L(0, 0), 1u);
    EXPECT_EQ(dhConvertI2L(14, 0), 0x1006300u);
    // Here 0 means no usable group, unlike the 1 returned for NONE. A private group gets its
    // engine id just with the extension flag, and 22 stays at 0 even with it.
    EXPECT_EQ(dhConvertI2L(65295, 0), 0u);
    EXPECT_EQ(dhConvertI2L(65295, IKE2_VB_OWN), 0x1004200u);
    EXPECT_EQ(dhConvertI2L(22, IKE2_VB_OWN), 0u);
    EXPECT_EQ(dhConvertL2I(0x1007400, 0), 19);
}

// Every IKEv2 id of the algorithm table reads as its row (engine id with
// the key its id implies, the engine's name) and forms back to the id; a
// private id only with our vendor ID.
TEST(Sa2Tables, EveryAlgorithmTableIdReadsAsItsRow) {
    unsigned n = 0, ids = 0;
    const IkeAlgRow* table = ikeAlgTable(&n);
    for (unsigned i = 0; i < n; ++i) {
        const IkeAlgRow& a = table[i];
        // Rows without an IKEv2 id have nothing to look up by.
        if (a.v2Id == 0) continue;
        SCOPED_TRACE(a.name);
        ++ids;
        // The last branch takes any remaining class as a group, so the assertion that follows is
        // what catches a table row of some other class.
        const uint8_t type = a.cls == IKE_CLASS_CIPHER      ? IKE2_TT_ENCR
                             : a.cls == IKE_CLASS_PRF       ? IKE2_TT_PRF
                             : a.cls == IKE_CLASS_INTEGRITY ? IKE2_TT_INTEG
                                                            : IKE2_TT_DH;
        ASSERT_TRUE(type != IKE2_TT_DH || a.cls == IKE_CLASS_DH) << "only ciphers, PRFs, integrity and groups";
        const Ike2TransformRow* r = ike2TransformRow(type, a.v2Id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->engine, ikeAlgWireId(a));
        EXPECT_STREQ(r->name, a.name);
        EXPECT_EQ((r->flags & IKE2_TF_COMBINED) != 0, a.combined);
        const bool keyed = (r->flags & IKE2_TF_KEYLEN) != 0;
        EXPECT_EQ(keyed, a.keyAttr == IKE_KEYATTR_REQUIRED);
        EXPECT_EQ((r->flags & IKE2_TF_KEYLEN_OPT) != 0, a.keyAttr == IKE_KEYATTR_OPTIONAL);
        // The table's id lacks the key size where a Key Length is required, so 16 bytes are filled
        // in; other rows are used as they are.
        const uint32_t engine = ikeAlgWireId(a) | (keyed ? 0x10 : 0);
        EXPECT_EQ(ike2TransformIdOf(type, engine, IKE2_VB_OWN), (int)a.v2Id);
        const bool priv = (a.v2Flags & IKE_V2_PRIVATE) != 0;
        EXPECT_EQ(ike2TransformIdOf(type, engine, 0), priv ? -1 : (int)a.v2Id);
        char scratch[24];
        EXPECT_STREQ(ike2TransformName(type, a.v2Id, IKE2_VB_OWN, scratch), a.name);
        if (priv) {
            // Without the flag a private id gets no name, which is why the log falls back to its
            // number.
            EXPECT_EQ(ike2TransformName(type, a.v2Id, 0, scratch), nullptr);
        }
    }
    // Guards against a vacuous pass: if the table were empty or its ids all zero, the loop would
    // check nothing.
    EXPECT_GT(ids, 50u);
}

TEST(Sa2Print, Rendering) {
    // Holds things the parser would refuse, such as type 9 and RC5, because the rendering has to
    // show a peer's payload whatever its merits.
    const Bytes payload =
        sa({proposal(1, 1, {}, {tr(1, 12, keyLen(256)), tr(1, 4), tr(2, 5), tr(3, 0), tr(4, 65295), tr(9, 3)}),
            proposal(2, 3, kSpi4, {tr(1, 23), tr(5, 1), tr(5, 0)})});
    IkeLogBuffer out(2);
    printPldSA2(IkePayload(payload.data()), out, 0, nullptr);
    const std::string& s = out.text();
    // 60 is the proposal's length: 8 of header, 12 for the transform with a Key Length and 5 x 8
    // for the others. 6 is the transform count.
    EXPECT_NE(s.find("P[60](#1:IKE:6){"), std::string::npos) << s;
    // Values of one type are joined under a single label; angle brackets mark RC5-CBC, which is
    // known but unsupported. A type without a name is written as type:id, hence 9:3.
    EXPECT_NE(s.find("Encryption=AES-CBC {Key.Len=256}, <RC5-CBC>"), std::string::npos) << s;
    EXPECT_NE(s.find("PRF=SHA2.256-HMAC"), std::string::npos) << s;
    EXPECT_NE(s.find("Integrity=NONE"), std::string::npos) << s;
    EXPECT_NE(s.find("Group=65295"), std::string::npos) << "private by number without the extension: " << s;
    EXPECT_NE(s.find("9:3}"), std::string::npos) << s;
    // 8 of header, 4 of SPI and 3 x 8 of transforms make 36. The SPI is shown in hex between the
    // protocol and the count.
    EXPECT_NE(s.find("}, \\\n\tP[36](#2:ESP:11223344:3){"), std::string::npos) << s;
    // The values keep their order in the payload, On before Off, instead of being sorted.
    EXPECT_NE(s.find("ESN=On, Off}}"), std::string::npos) << s;
    IkeLogBuffer own(2);
    printPldSA2(IkePayload(payload.data()), own, IKE2_VB_OWN, nullptr);
    // The flag alone turns the number 65295 into a name; the payload is the same.
    EXPECT_NE(own.text().find("Group=GOST3410.2001VKO"), std::string::npos) << own.text();
    IkeLogBuffer off(0);
    printPldSA2(IkePayload(payload.data()), off, 0, nullptr);
    // At level 0 nothing is rendered, so the buffer stays empty.
    EXPECT_TRUE(off.empty());
}

// A transform repeated within a proposal and across the proposals of one
// payload is read afresh each time in effect: refused with the same text,
// naming its own proposal, every time it is met; and the same bytes read
// under other sets (integrity NONE beside a normal or a combined cipher)
// give their own reading.
TEST_F(Sa2, RepeatedTransformsAreReadAsOften) {
    const Bytes prf = tr(2, 5), integ = tr(3, 12), dh = tr(4, 14), none = tr(3, 0), rc5 = tr(1, 4);
    const Bytes aes = tr(1, 12, keyLen(128)), gcm = tr(1, 20, keyLen(128));
    // Numbers 1 and 2 hold the same NONE bytes beside different ciphers, and 3 and 4 share RC5,
    // with 3 repeating it. A reading remembered for the bytes alone would give number 2 the
    // refusal of number 1, or log RC5 under the wrong proposal.
    const Bytes payload =
        sa({proposal(1, 1, {}, {aes, prf, none, integ, dh}), proposal(2, 1, {}, {gcm, prf, none, dh}),
            proposal(3, 1, {}, {rc5, aes, rc5, prf, integ, dh}), proposal(4, 1, {}, {rc5, aes, prf, integ, dh})});
    ASSERT_TRUE(check(payload).ok);
    Ike2SaParseInput in;
    // IKE proposals are refused outright when no KE payload is announced.
    in.dh = true;
    in.logLevel = 1;
    ikt::LogCapture capture;
    std::vector<Ike2SaGroup> groups;
    EXPECT_EQ(ike2ParseSa(IkePayload(payload.data()), in,
                          [&](Ike2SaGroup& g) {
                              groups.push_back(g);
                              return true;
                          }),
              0u);
    // All four survive, since each refused transform has an accepted one of its type beside it.
    // The numbers run from 1 to 4, so groups[i] is proposal i + 1.
    ASSERT_EQ(groups.size(), 4u);
    // Position 2 is NONE in both of the first two proposals, after the cipher and the PRF.
    EXPECT_TRUE(groups[0].slot[0].isRefused(2)) << "NONE beside AES-CBC";
    EXPECT_FALSE(groups[1].slot[0].isRefused(2)) << "NONE beside AES-GCM";
    EXPECT_EQ(groups[1].slot[0].current[2], 2) << "NONE is the integrity choice";
    // RC5 stands at positions 0 and 2 here, with the accepted AES-CBC between them, so the second
    // copy is marked refused even though a cipher has already been chosen.
    EXPECT_TRUE(groups[2].slot[0].isRefused(0) && groups[2].slot[0].isRefused(2));
    EXPECT_TRUE(groups[3].slot[0].isRefused(0));
    const std::vector<std::string> lines = capture.lines();
    // Starts after the proposal number, so the counts below can put "Proposal 3 " or "Proposal 4 "
    // in front and tell the two apart.
    const std::string rc5Text =
        "(IKE): Unsupported Transform ID <RC5-CBC> for Transform Type <Encryption>. Transform ignored";
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Proposal 1 (IKE): Transform ID <NONE> is prohibited for Transform Type <Integrity> here"), 1)
        << joined(lines);
    // Counted without a proposal number to show that number 2 logged no such line of its own.
    EXPECT_EQ(count("Transform ID <NONE>"), 1) << joined(lines);
    // Two lines for the two copies in one proposal: a repeat is reported again, not folded into
    // the first.
    EXPECT_EQ(count("Proposal 3 " + rc5Text), 2) << joined(lines);
    EXPECT_EQ(count("Proposal 4 " + rc5Text), 1) << joined(lines);
}

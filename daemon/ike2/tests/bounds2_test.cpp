// The IKEv2 payload readers at the bounds of the bytes that hold them,
// without the structure check having run: counts one past what the bytes
// hold, lengths one short, zero and the maximum. Each payload ends its
// datagram, which is allocated to exactly its length, so a read one byte
// past it is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_case.h"
#include "ike/ike_attributes.h"
#include "ike/ike_in_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_delete.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"
#include "ike_fakes.h"
#include "sa2_build.h"

using ikt::Bytes;

namespace {

// Feeds hand-built IKEv2 payloads, whole and damaged, to the readers of SA, Notify, Delete,
// traffic selector, ID, KE, AUTH and Configuration payloads. Each group starts from one
// well-formed byte string, and small helpers change one count or length or cut the tail. Most
// tests wrap the result in a Datagram, pass its payload view to the reader, and compare the return
// value, the error reason left in the message and what was handed on. A refused payload has to
// hand on nothing, so the tests also look for partly filled results.
constexpr uint32_t kInvalidLength = 127;

// A request whose only payload is p, in a datagram of exactly the header
// and p; the payload keeps the length p claims.
struct Datagram {
    explicit Datagram(const Bytes& p, uint8_t type = 0) : msg(with(p, type)) {}
    static Bytes with(const Bytes& p, uint8_t type) {
        // The first 28 bytes are the IKE header: next payload at 16, version at 17, exchange type
        // at 18, flags at 19 and the total length at 24. The length is written after the insert,
        // since it covers the payload too: for the 16 bytes of kDel it is 44.
        Bytes b(28, 0);
        b[16] = type;
        b[17] = 0x20;
        b[18] = 34;
        b[19] = 0x08;
        b.insert(b.end(), p.begin(), p.end());
        ikePut32(&b[24], (uint32_t)b.size());
        // Growing by insert can leave spare capacity, and a read one past the payload would then
        // still land inside the allocation.
        b.shrink_to_fit();
        return b;
    }
    // Points into the message's own bytes, so the view is good only while the Datagram lives.
    IkePayload pld() { return IkePayload(msg.bytes() + 28); }
    uint32_t reason() { return msg.errorReason(); }
    ikt::Message msg;
};

// p with its generic header's length field set to the bytes it holds.
Bytes sized(Bytes p) {
    // Needs at least 4 bytes, as the length field is at 2 and 3. Wrapped around cut() it makes a
    // payload that is short yet honest about its length, so a reader must notice that its own
    // fixed fields are missing.
    ikePut16(&p[2], (uint16_t)p.size());
    return p;
}
Bytes withByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
Bytes with16(Bytes b, size_t at, uint16_t v) {
    // Writes at and at + 1 with no bounds check, so both must lie inside b. The generic header's
    // length is left alone unless at is 2.
    ikePut16(&b[at], v);
    return b;
}
Bytes cut(Bytes b, size_t n) {
    // Leaves the length field claiming the old size; the tables wrap this in sized() so that no
    // payload claims more than the datagram holds.
    b.resize(n);
    return b;
}

// ---- SA payload: proposals and transforms ----

struct AcceptAll : Ike2SaRater {
    // Both ratings are the same for whatever is offered, so the outcome of ike2ChooseSa depends on
    // the walk over the bytes and not on policy.
    int32_t rateProtoSet(uint16_t) override { return 0; }
    int32_t rateTransform(int, uint16_t, const IkeSaParams&) override { return 0; }
};

Ike2SaParseInput ikeInput() {
    Ike2SaParseInput in;
    in.protocols = IKE2_PB_IKE;
    // With a DH group demanded, a proposal whose walk ends before its DH transform is well formed
    // but unusable. The row with count 3 relies on this.
    in.dh = true;
    in.responder = true;
    return in;
}

// An IKE proposal of four transforms: at 4 the proposal (count at 11,
// length at 6, SPI size at 10), its transforms at 12 (12 bytes), 24, 32
// and 40 (8 bytes each; their lengths at 14, 26, 34 and 42).
const Bytes kSa = sa2::sa({sa2::ikeProposal()});

struct SaCase {
    const char* name;
    Bytes payload;
    // Zero does not mean that a proposal was usable, only that the layout held; groups tells the
    // two apart.
    uint32_t code;  // of ike2ParseSa and ike2ChooseSa's walk
    size_t groups;  // proposal numbers handed on
};

// kSa is 48 bytes, its proposal 44. A proposal length of 45 ends at 49, as does a last transform
// of 9 bytes starting at 40. An SPI size of 37 after the 8-byte proposal header needs 45 of the 44
// bytes. The payload cut to 11 has 7 bytes after its generic header, too few for a proposal, and
// counts as empty, not malformed. The table copies kSa while it is initialised, so it must stay
// below it.
const SaCase kSaCases[] = {
    {"well formed", kSa, 0, 1},
    // The reported shape: a proposal claiming 200 transforms that holds 4.
    {"200 transforms claimed, 4 held", withByte(kSa, 11, 200), IKE2_SA_MALFORMED, 0},
    {"count one past the transforms", withByte(kSa, 11, 5), IKE2_SA_MALFORMED, 0},
    {"count at its maximum", withByte(kSa, 11, 255), IKE2_SA_MALFORMED, 0},
    {"count one short", withByte(kSa, 11, 3), 0, 0},  // no DH group left: the proposal is refused
    {"count zero", withByte(kSa, 11, 0), 0, 0},
    {"last transform one past the proposal", with16(kSa, 42, 9), IKE2_SA_MALFORMED, 0},
    {"transform length zero", with16(kSa, 14, 0), IKE2_SA_MALFORMED, 0},
    {"transform length below its header", with16(kSa, 14, 7), IKE2_SA_MALFORMED, 0},
    {"transform length at its maximum", with16(kSa, 14, 0xFFFF), IKE2_SA_MALFORMED, 0},
    {"proposal one past the payload", with16(kSa, 6, 45), IKE2_SA_MALFORMED, 0},
    {"proposal length zero", with16(kSa, 6, 0), IKE2_SA_MALFORMED, 0},
    {"proposal length at its maximum", with16(kSa, 6, 0xFFFF), IKE2_SA_MALFORMED, 0},
    {"SPI past the proposal", withByte(kSa, 10, 37), IKE2_SA_MALFORMED, 0},
    {"no whole proposal header", sized(cut(kSa, 11)), 0, 0},
    // A refused layout hands on nothing, not even the numbers before it.
    {"second number's count past its bytes",
     withByte(sa2::sa({sa2::ikeProposal(1), sa2::ikeProposal(2)}), 4 + 44 + 7, 6), IKE2_SA_MALFORMED, 0},
};

TEST(Bounds2Sa, ProposalAndTransformWalksWithoutTheStructureCheck) {
    for (const SaCase& c : kSaCases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload);
        // Counts the calls of the callback. A malformed layout must give none, which shows that
        // the whole payload is walked before the first number is handed on.
        size_t groups = 0;
        EXPECT_EQ(ike2ParseSa(d.pld(), ikeInput(),
                              [&](Ike2SaGroup&) {
                                  ++groups;
                                  return true;
                              }),
                  c.code);
        EXPECT_EQ(groups, c.groups);

        AcceptAll rater;
        Ike2SaChoice choice;
        const uint32_t chosen = ike2ChooseSa(d.pld(), ikeInput(), rater, choice);
        // A malformed layout gives the same code from both functions. Otherwise a usable proposal
        // gives 0, and a readable payload with nothing usable gives the responder's "none" code:
        // count 3 has code 0 and groups 0, so IKE2_SA_NONE_RESPONDER is expected.
        EXPECT_EQ(chosen, c.code != 0 ? c.code : c.groups != 0 ? 0u : (uint32_t)IKE2_SA_NONE_RESPONDER);
        EXPECT_EQ(choice.chosen, c.groups != 0 ? IKE2_PB_IKE : 0);

        // The walk never refuses what the structure check takes.
        if (c.code == IKE2_SA_MALFORMED) {
            // Compared in one direction only: for rows with code 0 this test says nothing of what
            // the structure check answers.
            EXPECT_FALSE(checkPldSA2(&d.msg, d.pld()));
        }
        IkeLogBuffer out(3);
        // The dump runs on the malformed rows too, because it walks the same counts and lengths by
        // itself. Only the opening brace is compared, as the rest differs from row to row.
        printPldSA2(d.pld(), out, 0, nullptr);
        EXPECT_EQ(out.text().front(), '{');
    }
}

TEST(Bounds2Sa, OneProposalParsedAloneKeepsItsTransforms) {
    // Drops the 4-byte generic header, so offsets fall by 4 and the transform count moves from 11
    // to 7.
    const Bytes whole(kSa.begin() + 4, kSa.end());
    for (uint8_t count : {4, 5, 200}) {
        SCOPED_TRACE((int)count);
        Bytes p = withByte(whole, 7, count);
        // The copy ends with the last transform, so a fifth one would be read from beyond the
        // allocation.
        p.shrink_to_fit();
        Ike2SaSlot slot;
        IkeLogBuffer log(0);
        const bool ok = ike2ParseProposal(Ike2Proposal(p.data()), ikeInput(), 0, nullptr, slot, log);
        EXPECT_EQ(ok, count == 4);
        std::vector<const uint8_t*> at;
        EXPECT_EQ(ike2ProposalTransforms(Ike2Proposal(p.data()), at), count == 4);
        if (count != 4) {
            // A count that overruns leaves both lists empty, although the first four transforms
            // could be read.
            EXPECT_TRUE(slot.at.empty());
            EXPECT_TRUE(at.empty());
            continue;
        }
        // Stops the test here if the size is wrong, since transform(3) below needs four entries.
        ASSERT_EQ(slot.at.size(), 4u);
        EXPECT_EQ(slot.transform(3).type(), IKE2_TT_DH);
        EXPECT_EQ(slot.transform(3).id(), 14);
        // current is indexed by transform type minus one and holds an index that transform()
        // takes.
        EXPECT_EQ(slot.transform(slot.current[IKE2_TT_PRF - 1]).id(), 5);
    }
}

// ---- Notify ----

struct NotifyCase {
    uint16_t length;  // the bytes held (and claimed)
    uint8_t spiSize;
    // What the view must report, which is 0 while the field is not wholly held. Protocol and SPI
    // size become readable together at length 6, so at length 5 the protocol still reads 0 though
    // its byte is there; the type needs length 8.
    uint8_t protocol, spiSizeRead;
    uint16_t type;
    // True when the 8 fixed bytes and the SPI lie within the length. With a 4-byte SPI, 11 fails
    // and 12 fits with no data; 16 leaves 16 - 8 - 4 = 4 data bytes.
    bool fits;
    uint32_t dataLength;
};
// Body: protocol 3, the SPI size, type SET_WINDOW_SIZE, then bytes.
const NotifyCase kNotifyCases[] = {
    {4, 4, 0, 0, 0, false, 0},     {5, 4, 0, 0, 0, false, 0},         {6, 4, 3, 4, 0, false, 0},
    {7, 4, 3, 4, 0, false, 0},     {8, 4, 3, 4, 16385, false, 0},     {11, 4, 3, 4, 16385, false, 0},
    {12, 4, 3, 4, 16385, true, 0}, {16, 4, 3, 4, 16385, true, 4},     {8, 0, 3, 0, 16385, true, 0},
    {12, 0, 3, 0, 16385, true, 4}, {8, 255, 3, 255, 16385, false, 0},
};

Bytes notify(uint16_t length, uint8_t spiSize, uint16_t type = IKE2_N_SET_WINDOW_SIZE) {
    Bytes b = {0, 0, 0, 0, 3, spiSize, (uint8_t)(type >> 8), (uint8_t)type};
    while (b.size() < length) b.push_back((uint8_t)b.size());
    // Only matters for lengths below 8, where the fixed fields themselves are cut. Longer payloads
    // were filled by the loop with bytes equal to their own offsets.
    b.resize(length);
    return sized(b);
}

TEST(Bounds2Notify, TheViewReadsOnlyInsideTheLength) {
    for (const NotifyCase& c : kNotifyCases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << ", SPI size " << (unsigned)c.spiSize);
        Datagram d(notify(c.length, c.spiSize), IKE2_PLD_N);
        const Ike2Notify n(d.pld());
        EXPECT_EQ(n.protocol(), c.protocol);
        EXPECT_EQ(n.spiSize(), c.spiSizeRead);
        EXPECT_EQ(n.type(), c.type);
        EXPECT_EQ(n.fits(), c.fits);
        EXPECT_EQ(n.dataLength(), c.dataLength);
        EXPECT_EQ(checkPldNTF2(&d.msg, d.pld()), c.fits && c.spiSize <= 4);
    }
}

struct Bounds2Rows : RowCase {};

TEST_F(Bounds2Rows, ANotifyThatDoesNotFitIsRefusedByTheGenericRow) {
    for (const NotifyCase& c : kNotifyCases) {
        if (c.fits) continue;
        SCOPED_TRACE(::testing::Message() << "length " << c.length << ", SPI size " << (unsigned)c.spiSize);
        Datagram d(notify(c.length, c.spiSize), IKE2_PLD_N);
        // The row itself returns false here, unlike the Delete reader below, which returns true
        // and leaves the error in the message alone.
        EXPECT_FALSE(procNTF2(&x, &d.msg, d.pld(), IKE2_NTF_ANY));
        EXPECT_EQ(d.reason(), kInvalidLength);
        EXPECT_EQ(d.msg.errorNotify(), 16);
    }
}

TEST(Bounds2Notify, TypedReadersOnShortData) {
    // NAT detection: a hash one byte short differs, whatever its bytes.
    for (uint16_t length : {8, 27, 28}) {
        SCOPED_TRACE(length);
        Datagram d(notify(length, 0, IKE2_N_NATD_SOURCE), IKE2_PLD_N);
        // True even at length 28, where the hash is whole: the filler bytes 8 to 27 are not the
        // hash of this address and port.
        EXPECT_TRUE(isNatPresent(&d.msg, d.pld(), 0x0A000002, 500));
        // The data must be a 20-byte SHA-1 hash, so 8 + 20 = 28 passes while 27, with 19 bytes, is
        // an invalid length.
        EXPECT_EQ(ike2ProcNatd(&d.msg, d.pld(), IkeLogger::lid, 0), length == 28);
        EXPECT_EQ(d.reason(), length == 28 ? 0u : kInvalidLength);
    }
    // INVALID_KE_PAYLOAD too short for its type is not claimed.
    for (uint16_t length : {7, 8, 9}) {
        SCOPED_TRACE(length);
        Datagram d(notify(length, 0, IKE2_N_INVALID_KE_PAYLOAD), IKE2_PLD_N);
        IkeKe2 ke;
        // Starts true so that the check below proves the call clears it, also when the notify is
        // not claimed.
        bool retry = true;
        // At length 7 the type cannot be read, so the notify is left unclaimed and without error.
        // At 8 and 9 it is claimed, but 0 or 1 data bytes cannot hold the 2-byte group number,
        // hence the error reason.
        EXPECT_EQ(ike2ProcInvalidKe(&d.msg, d.pld(), ke, retry, IkeLogger::lid, 0), length >= 8);
        EXPECT_FALSE(retry);
        EXPECT_EQ(d.reason(), length >= 8 ? kInvalidLength : 0u);
    }
}

// ---- Delete ----

struct DeleteCase {
    const char* name;
    Bytes payload;
    uint32_t reason;
    unsigned spis;
};
// ESP, SPI size 4, two SPIs; the count at 6.
const Bytes kDel = {0, 0, 0, 16, 3, 4, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
// Two SPIs need 8 + 2 * 4 = 16 bytes, just what is held; three need 20. At the maximum count the
// sum is 262148, which would shrink to 4 in 16 bits and seem to fit, so the reader must compute it
// wider.
const DeleteCase kDeleteCases[] = {
    {"two SPIs", kDel, 0, 2},
    {"count one past", with16(kDel, 6, 3), kInvalidLength, 0},
    {"count zero", with16(kDel, 6, 0), 0, 0},
    {"count at its maximum", with16(kDel, 6, 0xFFFF), kInvalidLength, 0},
    {"SPI one byte short", sized(cut(kDel, 15)), kInvalidLength, 0},
    {"header only", sized(cut(kDel, 4)), kInvalidLength, 0},
    {"header one short", sized(cut(kDel, 7)), kInvalidLength, 0},
};

TEST(Bounds2Delete, SpiWalkBoundedByThePayload) {
    for (const DeleteCase& c : kDeleteCases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, 42);
        IkeIPsecSPIs lists[3];
        bool deleteIkeSa = false;
        // True in every row: the error travels in the message's reason, so a caller that looks
        // only at the result would miss it.
        EXPECT_TRUE(processPldDEL2(nullptr, &d.msg, d.pld(), lists, deleteIkeSa));
        EXPECT_EQ(d.reason(), c.reason);
        EXPECT_EQ(lists[IKE_PROTO_ESP].count(), c.spis);
        EXPECT_FALSE(deleteIkeSa);
    }
}

// ---- Traffic selectors ----

struct TsCase {
    const char* name;
    Bytes payload;
    uint32_t reason;
};
// One IPv4 selector of 16 bytes at 8 (its length at 10); the count at 4.
const Bytes kTs = {0, 0, 0, 24, 1, 0, 0, 0, 7, 0, 0, 16, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 10, 0, 0, 9};
// The second selector claimed by count 2 would start at 24, the payload's end. Count zero breaks
// no length and is refused for a reason of its own.
const TsCase kTsCases[] = {
    {"one selector", kTs, 0},
    {"count one past", withByte(kTs, 4, 2), kInvalidLength},
    {"count zero", withByte(kTs, 4, 0), 150},
    {"count at its maximum", withByte(kTs, 4, 255), kInvalidLength},
    {"selector one byte short", sized(cut(kTs, 23)), kInvalidLength},
    {"selector header cut", sized(cut(kTs, 11)), kInvalidLength},
    {"selector length past the payload", with16(kTs, 10, 40), kInvalidLength},
    {"header only", sized(cut(kTs, 4)), kInvalidLength},
    {"header one short", sized(cut(kTs, 7)), kInvalidLength},
};

TEST(Bounds2Ts, SelectorWalkBoundedByThePayload) {
    for (const TsCase& c : kTsCases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, IKE2_PLD_TSI);
        IkeTrSel peer;
        EXPECT_EQ(ike2ProcTs(&d.msg, d.pld(), 0, peer), c.reason == 0);
        EXPECT_EQ(d.reason(), c.reason);
    }
}

// ---- ID, KE and AUTH ----

TEST(Bounds2IdKeAuth, FixedFieldsOnlyWhenHeld) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t reason;
    };
    const Bytes id = {0, 0, 0, 12, 1, 0, 0, 0, 10, 0, 0, 1};  // IPv4
    // Three data bytes are enough to pass here, far fewer than a MODP-2048 public value has:
    // ike2ProcKe does not hold the length against the group.
    const Bytes ke = {0, 0, 0, 11, 0, 14, 0, 0, 1, 2, 3};     // MODP-2048
    const Bytes auth = {0, 0, 0, 9, 1, 0, 0, 0, 0x55};        // RSA signature
    const Case ids[] = {{"ID whole", id, 0},
                        {"ID header only", sized(cut(id, 4)), kInvalidLength},
                        {"ID header one short", sized(cut(id, 7)), kInvalidLength},
                        {"ID address one short", sized(cut(id, 11)), kInvalidLength}};
    for (const Case& c : ids) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, IKE2_PLD_IDI);
        IkeId out;
        EXPECT_EQ(ike2ProcId(&d.msg, d.pld(), out) != 0, c.reason == 0);
        EXPECT_EQ(d.reason(), c.reason);
    }
    const Case kes[] = {{"KE whole", ke, 0},
                        {"KE header only", sized(cut(ke, 4)), kInvalidLength},
                        {"KE one short", sized(cut(ke, 10)), kInvalidLength}};
    for (const Case& c : kes) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, IKE2_PLD_KE);
        IkeKe2 state;
        EXPECT_EQ(ike2ProcKe(&d.msg, d.pld(), state, false, IkeLogger::lid, 0), c.reason == 0);
        EXPECT_EQ(d.reason(), c.reason);
        if (c.reason == 0) {
            EXPECT_EQ(state.receivedLength, 3);
        }
    }
    const Case auths[] = {{"AUTH whole", auth, 0},
                          {"AUTH header only", sized(cut(auth, 4)), kInvalidLength},
                          {"AUTH without data", sized(cut(auth, 8)), kInvalidLength}};
    for (const Case& c : auths) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, IKE2_PLD_AUTH);
        uint32_t code = 0, length = 0;
        const uint8_t* data = nullptr;
        // data and length are outputs, and the length is looked at only after success: 9 bytes
        // less the 8 fixed ones leave 1.
        EXPECT_EQ(ike2ProcAuth(&d.msg, d.pld(), code, data, length, 32), c.reason == 0);
        EXPECT_EQ(d.reason(), c.reason);
        if (c.reason == 0) {
            EXPECT_EQ(length, 1u);
        }
    }
}

// ---- Configuration ----

struct CfgCase {
    const char* name;
    Bytes payload;
    uint32_t reason;
    size_t entries;
};
// A REQUEST with IP4.Address (TLV, empty) and IP4.DNS (TLV, 4 bytes; its length at 14).
const Bytes kCfg = {0, 0, 0, 20, 1, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 4, 8, 8, 8, 8};
// The second attribute's value starts at 16, so length 5 ends at 21 of 20 bytes. With 0xFFFF the
// end is 65551, which cut to 16 bits is 15 and would look inside.
const CfgCase kCfgCases[] = {
    {"two attributes", kCfg, 0, 2},
    {"attribute one past the payload", with16(kCfg, 14, 5), kInvalidLength, 0},
    {"attribute length at its maximum", with16(kCfg, 14, 0xFFFF), kInvalidLength, 0},
    {"attribute one byte short", sized(cut(kCfg, 19)), kInvalidLength, 0},
    {"attribute header cut", sized(cut(kCfg, 15)), kInvalidLength, 0},
    {"no attributes", sized(cut(kCfg, 8)), 0, 0},
    {"header only", sized(cut(kCfg, 4)), kInvalidLength, 0},
    {"header one short", sized(cut(kCfg, 7)), kInvalidLength, 0},
};

TEST(Bounds2Cfg, AttributeWalkBoundedByThePayload) {
    for (const CfgCase& c : kCfgCases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload, IKE2_PLD_CP);
        IkeAttrList list;
        EXPECT_EQ(ike2ProcCfg(&d.msg, d.pld(), true, 0, list, IkeLogger::lid, 0), c.reason == 0);
        EXPECT_EQ(d.reason(), c.reason);
        // The first attribute is sound in the refused rows that hold it, yet none may be kept:
        // entries are handed on for the whole payload or not at all.
        EXPECT_EQ(list.entries.size(), c.entries);
        // A refused payload leaves the list as it was.
        EXPECT_EQ(list.receivedType, c.reason == 0 ? IKE2_CFG_REQUEST : 0);
    }
}

}  // namespace

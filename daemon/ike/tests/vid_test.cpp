// The vendor-ID table: lookup, the handler families and forming order.
#include <gtest/gtest.h>

#include "ike/ike_vid.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

// The result is a whole message, not a bare payload. The payload's generic header starts after the
// 28-byte IKE header, which is why callers add 28.
Bytes payloadOf(const Bytes& vid) { return Builder().payload(43, vid).done(); }
// The caller owns keep because the IkePayload is built from a bare pointer into it. Each call
// replaces its contents, so a payload taken from an earlier call must not be used afterwards.
const VidDescription& lookup(const Bytes& vid, Bytes& keep) {
    keep = payloadOf(vid);
    return pld2vid(IkePayload(keep.data() + 28));
}
std::string printedVid(const Bytes& vid, uint32_t level = 1) {
    Bytes keep = payloadOf(vid);
    IkeLogBuffer out(level);
    printPldVID(IkePayload(keep.data() + 28), out, 0, nullptr);
    return out.text();
}
// With n left at 0 the whole entry is copied; otherwise only its first n bytes, so stored(12, 16)
// gives the short form of entry 12. n must not exceed the bytes the entry holds.
Bytes stored(unsigned entry, unsigned n = 0) {
    const VidDescription& e = viddata[entry];
    return Bytes(e.bytes, e.bytes + (n ? n : e.length()));
}

}  // namespace

TEST(Vid, TableIsOrderedByFirstByte) {
    // The first pair compared is entries 1 and 2, so entry 0 is exempt from the order. Equal first
    // bytes are allowed, which entries sharing a prefix need.
    for (unsigned i = 2; i < IKE_VID_ENTRIES; ++i) EXPECT_LE(viddata[i - 1].bytes[0], viddata[i].bytes[0]) << i;
    // The three ids of the product family share 15 bytes.
    EXPECT_EQ(memcmp(viddata[24].bytes, viddata[25].bytes, 15), 0);
    EXPECT_EQ(memcmp(viddata[24].bytes, viddata[26].bytes, 15), 0);
    EXPECT_NE(viddata[24].bytes[15], viddata[26].bytes[15]);
}

TEST(Vid, RecognitionAndBits) {
    Bytes keep;
    // vid holds the ID bytes without the payload header, id 0 stands for no bit, and a null text
    // leaves the printed form unchecked.
    struct Case {
        const char* what;
        Bytes vid;
        uint16_t id;
        const char* text;
    } cases[] = {
        {"RFC 3947", stored(19), 12, "{NAT-T RFC3947}"},
        {"draft-05 has no bit", stored(29), 0, "{NAT-T draft-nat-t-ike-05}"},
        {"20-byte fragmentation", stored(12, 20), 9, "{IKE Fragmentation (Cisco)}"},
        {"16-byte fragmentation", stored(12, 16), 9, "{IKE Fragmentation}"},
        {"Cisco Unity always entry 3", stored(4), 3, "{Cisco Unity}"},
        {"CheckPoint 40 bytes",
         [] {
             // The words at offsets 20, 24 and 28 determine the product text: 1, 5005 and 1 must
             // print as Firewall-1 NGX R60.
             Bytes b = stored(37);
             ikePut32(&b[20], 1);
             ikePut32(&b[24], 5005);
             ikePut32(&b[28], 1);
             return b;
         }(),
         24, "{CheckPoint Firewall-1 NGX R60}"},
        {"CheckPoint 36 bytes", stored(37, 36), 0, nullptr},
        {"Microsoft 7",
         [] {
             Bytes b = stored(6);
             ikePut32(&b[16], 7);
             return b;
         }(),
         4, "{Microsoft Windows 7}"},
        {"own id with version 6.4",
         [] {
             Bytes b = stored(1);
             // The version byte holds major and minor in its two halves, so 0x64 reads as 6.4.
             b[20] = 0x64;
             return b;
         }(),
         1, "{Kormine 6.4}"},
        {"own id, version and build",
         [] {
             Bytes b = stored(1);
             b[20] = 0x54;
             // Byte 21 is the number printed in parentheses. The extra 9 appended after it must
             // neither prevent recognition nor show in the text.
             b[21] = 3;
             b.push_back(9);
             return b;
         }(),
         1, "{Kormine 5.4 (3)}"},
        {"OpenSwan", Bytes{'O', 'E', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}, 13,
         "{OpenSwan (OEABCDEFGHIJ)}"},
        {"OpenSwan out of range", Bytes{'O', 'E', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 0x10}, 0, nullptr},
        {"printable unknown", Bytes{'z', 'o', 'o'}, 0, "{Unknown: 7A6F6F (\"zoo\")}"},
    };
    for (const Case& c : cases) {
        const VidDescription& e = lookup(c.vid, keep);
        EXPECT_EQ(e.id(), c.id) << c.what;
        if (c.text != nullptr) {
            EXPECT_EQ(printedVid(c.vid), c.text) << c.what;
        }
    }
    // Processing sets the bits of both sets; an id-0 entry sets none.
    Message m(Builder().payload(43, stored(19)).payload(43, stored(29)).payload(43, stored(34)).done());
    ASSERT_TRUE(m.checkReceived());
    // Entry 19 supplies bit 12 and entry 34 bit 21, so the entry between them must leave no trace.
    EXPECT_EQ(m.vids, ikeVidBit(12) | ikeVidBit(21));
    EXPECT_EQ(m.condVids, m.vids);
    // Ids count from 1 and bits from 0: id 12 is bit 11, or 0x800.
    EXPECT_EQ(ikeVidBit(12), 1u << 11);
    // The own id passes the peer's version on in condition byte 0.
    Bytes own = stored(1);
    own[20] = 0x61;
    Message o(Builder().payload(43, own).done());
    ASSERT_TRUE(o.checkReceived());
    EXPECT_EQ(o.condBytes[0], 0x61);
    // procVID with a row id takes only that id.
    Bytes p = payloadOf(stored(19));
    EXPECT_FALSE(procVID(nullptr, &m, IkePayload(p.data() + 28), 9));
    EXPECT_TRUE(procVID(nullptr, &m, IkePayload(p.data() + 28), 12));
    // Row id 0 places no restriction on the id, so the payload refused for 9 is taken here.
    EXPECT_TRUE(procVID(nullptr, &m, IkePayload(p.data() + 28), 0));
    // The long unknown form at level 3 is whole.
    EXPECT_EQ(printedVid(hex("FF00112233445566"), 3), "{Unknown: FF00112233445566}");
    // At level 1 these eight bytes shrink to the first three and last three, while the three bytes
    // of "zoo" above print in full.
    EXPECT_EQ(printedVid(hex("FF00112233445566"), 1), "{Unknown: FF0011...445566}");
}

TEST(Vid, FormingOrderAndForms) {
    Bound b;
    b.x.offeredVids = ikeVidBit(2) | ikeVidBit(12) | ikeVidBit(15);
    IkeOutMessage out;
    out.newMessage(&b.x, b.x.formState);
    ASSERT_TRUE(formVID(&b.x, &out, 0, nullptr, 0, 0));
    // Offering 2, 12 and 15 forms 15, 12, 2.
    const uint8_t* p = out.data() + 32;
    // The first payload follows 32 bytes of marker and header. Its length field includes the
    // 4-byte generic header, so 20 means 16 ID bytes at p + 4, and adding the length reaches the
    // next payload.
    EXPECT_EQ(ikeGet16(p + 2), 20);
    EXPECT_EQ(memcmp(p + 4, viddata[24].bytes, 16), 0);
    p += 20;
    EXPECT_EQ(ikeGet16(p + 2), 20);
    EXPECT_EQ(memcmp(p + 4, viddata[19].bytes, 16), 0);
    p += 20;
    EXPECT_EQ(ikeGet16(p + 2), 12);
    EXPECT_EQ(memcmp(p + 4, viddata[2].bytes, 8), 0);
    // The three payloads add 20 + 20 + 12 = 52 bytes, so nothing else may follow them.
    EXPECT_EQ(out.size(), 32u + 52u);

    // These lengths include the generic header too: 26 is 4 + 22 ID bytes. A result of 0 means
    // that no payload is formed for the id.
    EXPECT_EQ(pldVidLen(IKE_VID_OWN, &b.x), 26u);
    EXPECT_EQ(pldVidLen(IKE_VID_FRAGMENTATION, &b.x), 20u) << "the 16-byte form";
    EXPECT_EQ(pldVidLen(IKE_VID_ANYCONNECT, &b.x), 59u);
    EXPECT_EQ(pldVidLen(IKE_VID_MS_WINDOWS, &b.x), 0u) << "no form handler";
    EXPECT_EQ(pldVidLen(27, &b.x), 0u);
    // Bit 28 belongs to id 29, so it must add nothing to the 26 bytes.
    EXPECT_EQ(totalPldVidLen(ikeVidBit(IKE_VID_OWN) | 1u << 28, &b.x), 26u) << "ids above 26 are never formed";

    uint8_t buf[64];
    fillPldVid(buf, ikeVidBit(IKE_VID_ANYCONNECT), &b.x);
    EXPECT_EQ(std::string((const char*)buf + 4, 55), "CISCO(COPYRIGHT)&Copyright (c) 2009 Cisco Systems, Inc.");
    fillPldVid(buf, ikeVidBit(IKE_VID_OWN), &b.x);
    EXPECT_EQ(buf[4 + 20], 0x64) << "product version 6.4";
    EXPECT_EQ(buf[4 + 21], 0);
    // The formed AnyConnect id is recognised again.
    Bytes keep;
    // The buffer last held the product's own ID, so the AnyConnect payload has to be formed again
    // before the lookup.
    fillPldVid(buf, ikeVidBit(IKE_VID_ANYCONNECT), &b.x);
    EXPECT_EQ(lookup(Bytes(buf + 4, buf + 4 + 55), keep).id(), IKE_VID_ANYCONNECT);
}

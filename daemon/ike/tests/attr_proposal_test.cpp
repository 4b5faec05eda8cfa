// Data attributes, configuration attributes and proposals.
#include <gtest/gtest.h>

#include "ike/ike_attributes.h"
#include "ike/ike_proposal.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"

using namespace ikt;

// An attribute starts with a 16-bit type whose top bit marks the short form. 800E0080 is type 14
// with the value 0x80 = 128 in place of a length; 000C0004 is type 12 followed by a 4-byte value.
// Joined they make a 12-byte list, which the checks, the handler walk and the printers all use.
TEST(Attributes, ListsAndDependencies) {
    const Bytes shortAttr = hex("800E0080");
    const Bytes longAttr = hex("000C00040000A8C0");
    Bytes list = shortAttr;
    list.insert(list.end(), longAttr.begin(), longAttr.end());
    EXPECT_TRUE(checkAttrList(list.data(), (uint32_t)list.size(), false));
    Bytes stray = list;
    stray.insert(stray.end(), {0, 0});
    EXPECT_FALSE(checkAttrList(stray.data(), (uint32_t)stray.size(), false)) << "two stray bytes";
    // The last argument admits only the long form, so the short attribute at the head of the list
    // is enough to refuse it.
    EXPECT_FALSE(checkAttrList(list.data(), (uint32_t)list.size(), true)) << "long-only with a short one";
    EXPECT_TRUE(checkAttrList(longAttr.data(), (uint32_t)longAttr.size(), true));
    // The head announces 0x10 = 16 value bytes and only two follow.
    Bytes over = hex("000C0010AABB");
    EXPECT_FALSE(checkAttrList(over.data(), (uint32_t)over.size(), false)) << "value past the list";

    // Being static, the vector can be used by the lambda without a capture, which keeps the lambda
    // convertible to a plain function pointer. Static storage also outlives one run of the test,
    // hence the clear.
    static std::vector<uint16_t> seen;
    seen.clear();
    auto handler = [](IkeAttribute a, uint32_t, CrossDeps& d, IkeSaParams*) {
        seen.push_back(a.type());
        // The handler records the type it met as a bit in d.seen, and the required and permitted
        // masks are compared in the same bit positions.
        d.seen |= 1u << (a.type() & 31);
        return true;
    };
    CrossDeps deps;
    // Types 14 and 3 are required and the list holds 14 and 12, so type 3 is the one missing. It
    // comes back as error 17 with just bit 3 set.
    deps.required = 1u << 14 | 1u << 3;
    deps.permitted = 0xFFFFFFFF;
    EXPECT_FALSE(processAttributes(list.data(), (uint32_t)list.size(), deps, 0xFFFFFFFF, 0, nullptr, handler));
    EXPECT_EQ(deps.error, 17u);
    EXPECT_EQ(deps.errorBits, 1u << 3);
    // Both attributes reached the handler although the call returned false: the check for missing
    // types follows the walk and does not cut it short.
    EXPECT_EQ(seen, (std::vector<uint16_t>{14, 12}));
    CrossDeps earlier;
    earlier.error = 5;
    earlier.required = 1u << 3;
    EXPECT_FALSE(processAttributes(list.data(), (uint32_t)list.size(), earlier, 0xFFFFFFFF, 0, nullptr, handler));
    EXPECT_EQ(earlier.error, 5u) << "an earlier error stays";
    // Nothing is required here, but only type 14 is permitted, so type 12 is the surplus one and
    // is reported as error 18 with bit 12.
    CrossDeps extra;
    extra.permitted = 1u << 14;
    EXPECT_FALSE(processAttributes(list.data(), (uint32_t)list.size(), extra, 0xFFFFFFFF, 0, nullptr, handler));
    EXPECT_EQ(extra.error, 18u);
    EXPECT_EQ(extra.errorBits, 1u << 12);
    CrossDeps masked;
    masked.permitted = 1u << 14;
    // The same permitted mask as in the case before now passes, because the fourth argument limits
    // the check to bit 14 and the surplus bit 12 falls outside it.
    EXPECT_TRUE(processAttributes(list.data(), (uint32_t)list.size(), masked, 1u << 14, 0, nullptr, handler));

    IkeLogBuffer out(1);
    printAttributes(list.data(), (uint32_t)list.size(), out, 0, printAttr_, "(", ")");
    // The short form prints as type=value in decimal; the long form adds its length in brackets
    // and prints its value in hex.
    EXPECT_EQ(out.text(), "(14=128, 12[4]=0000A8C0)");
    IkeLogBuffer k(1);
    printAttrValueKEYLEN("KeyLen", IkeAttribute(shortAttr.data()), k, 0);
    // A long-form attribute gives 0 as its key length, not a number read from its value. Both
    // calls append to one buffer, which is why the expected text has no separator.
    printAttrValueKEYLEN("KeyLen", IkeAttribute(longAttr.data()), k, 0);
    EXPECT_EQ(k.text(), "KeyLen=128KeyLen=0");
}

// The name of an attribute depends on its type, the IKE version and the vendor ids in force. Type
// 0x4089 prints as Username with the XAUTH bit, and as its decimal number 16521 with the raw value
// in hex without it.
TEST(Attributes, ConfigurationNamesByVersionAndVendor) {
    const uint32_t xauth = ikeVidBit(IKE_VID_XAUTH), mrv = ikeVidBit(IKE_VID_MRV), pmp = ikeVidBit(IKE_VID_PMPV2);
    struct Case {
        const char* what;
        Bytes attr;
        uint32_t vids;
        // 0x10 stands for IKEv1 and 0x20 for IKEv2. The same expiry attribute is named and shown
        // as 0xE10 = 3600 under the first, and printed raw under the second.
        uint8_t version;
        const char* text;
    } cases[] = {
        {"address", hex("00010004C0A80001"), 0, 0x10, "IP4.Address=192.168.0.1"},
        {"expire is IKEv1 only", hex("0005000400000E10"), 0, 0x20, "5=00000E10"},
        {"expire in IKEv1", hex("0005000400000E10"), 0, 0x10, "Address.Expire=3600"},
        {"empty value", hex("00010000"), 0, 0x10, "IP4.Address"},
        {"XAUTH user", hex("4089000361626B"), xauth, 0x10, "Username=\"abk\""},
        {"XAUTH without its id", hex("4089000361626B"), 0, 0x10, "16521=61626B"},
        {"password hidden", hex("408A0003736563"), xauth, 0x10, "Password=<hidden>"},
        {"XAUTH answer hidden", hex("4091000378797A"), xauth, 0x10, "Answer=<hidden>"},
        {"XAUTH status", hex("C08F0001"), xauth, 0x10, "Status=OK"},
        {"LSP with MRV in IKEv1", hex("75300002ABCD"), mrv, 0x10, "LSP.Body=ABCD"},
        {"LSP with MRV in IKEv2", hex("75300002ABCD"), mrv, 0x20, "30000=ABCD"},
        {"LSP with PMPv2 in IKEv2", hex("75300002ABCD"), pmp, 0x20, "LSP.Body=ABCD"},
        {"JK.Cookie hidden", hex("752E0002AAAA"), pmp, 0x20, "JK.Cookie=<hidden>"},
        {"PMP version", hex("F52F0002"), pmp, 0x20, "PMP.Version=2"},
        {"supported attributes", hex("000E000600010002752F"), pmp, 0x10,
         "Supported.Attrs=IP4.Address, IP4.Netmask, PMP.Version"},
        {"unknown type", hex("1234000101"), 0, 0x10, "4660=01"},
    };
    for (const Case& c : cases) {
        IkeLogBuffer out(1);
        // The two flags left false here are tried below: the first adds the value's length to the
        // name, the second drops the value.
        printCfgAttribute(IkeAttribute(c.attr.data()), out, c.vids, false, c.version, false);
        EXPECT_EQ(out.text(), c.text) << c.what;
    }
    IkeLogBuffer len(1), quiet(1);
    const Bytes addr = hex("00010004C0A80001"), fail = hex("C08F0000");
    printCfgAttribute(IkeAttribute(addr.data()), len, 0, true, 0x10, false);
    printCfgAttribute(IkeAttribute(fail.data()), quiet, xauth, false, 0x10, true);
    EXPECT_EQ(len.text(), "IP4.Address[4]=192.168.0.1");
    // With the last flag set only the name remains, so the value 0 is not shown, though the table
    // above shows that a status value can be printed as a word.
    EXPECT_EQ(quiet.text(), "Status");
}

// The calls append to the message being built, so a message and a current payload must exist
// first: currentPld is taken before the allocation so that it points at the payload's head.
TEST(Attributes, AddingConfigurationAttributes) {
    Bound b(IKE_VERSION_2);
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    out.currentPld = out.size();
    out.allocate(8);  // a CP payload header and its fixed part
    const Bytes ip = hex("0A000001");
    EXPECT_FALSE(addCfgAttribute(&b.x, 0, 1, 1, ip.data(), 3)) << "3-byte address";
    EXPECT_EQ(b.x.result, IKE_RESULT_NOT_STARTED) << "records nothing";
    EXPECT_TRUE(addCfgAttribute(&b.x, 0, 1, 1, ip.data(), 4));
    // The payload counts its 8 allocated bytes, the 4-byte attribute head and the 4-byte address,
    // 8 + 4 + 4 = 16. The refused 3-byte address has added nothing to it.
    EXPECT_EQ(ikeGet16(out.data() + out.currentPld + 2), 16) << "the payload's length follows";
    // Unlike the wrong length above, an attribute that does not belong to this version is recorded
    // in the exchange's result. The value 0x0501 matches the arguments 5 and 1, one in each byte.
    EXPECT_FALSE(addCfgAttribute(&b.x, 0, 1, 5, ip.data(), 4)) << "Address.Expire in IKEv2";
    EXPECT_EQ(b.x.result, 0x530323u);
    EXPECT_EQ(b.x.resultValue, 0x0501u);
    Bound v1(IKE_VERSION_1);
    IkeOutMessage& o1 = v1.stub.lastMessage;
    o1.newMessage(&v1.x, v1.x.formState);
    o1.currentPld = o1.size();
    o1.allocate(8);
    const Bytes version = hex("0002");
    EXPECT_FALSE(addCfgAttribute(&v1.x, 0, 3, 9, version.data(), 2)) << "PMP.Version needs PMPv2";
    // The result is cleared so that the same call can be repeated with nothing changed but the
    // approved vendor ids.
    v1.x.result = 0;
    v1.x.approvedVids = ikeVidBit(IKE_VID_PMPV2);
    EXPECT_TRUE(addCfgAttribute(&v1.x, 0, 3, 9, version.data(), 2));
    // The two value bytes sit where a length would be, and the type 0x752F has its top bit set,
    // giving F52F, so the whole attribute takes 4 bytes.
    EXPECT_EQ(toHex(o1.data() + o1.size() - 4, 4), "F52F0002") << "short form";
    EXPECT_FALSE(addCfgAttribute(&v1.x, 0, 3, 9, version.data(), 3));
    EXPECT_FALSE(addCfgAttribute(&v1.x, 0, 7, 1, version.data(), 2)) << "a pair outside the table";
}

// The first argument or kind selects the heading, and for some kinds whether anything is printed
// at all. The host fake is reset first because its query counter is checked further down.
TEST(Attributes, ReceivedRequestsAndAcknowledgements) {
    host().reset();
    Bound b(IKE_VERSION_1);
    b.x.resultLog.setLevel(2);
    const Bytes attrs =
        hex("00010000"
            "00020000"
            "00070003312E30");
    IkeAttrList list;
    // The list entries point at values, behind each 4-byte head. The first two attributes are
    // empty, so their heads follow one another and the pointers are 4 bytes apart.
    list.add(1, attrs.data() + 4, 0);
    list.add(2, attrs.data() + 8, 0);
    list.add(0xFFF, attrs.data() + 12, 3);
    processRcvdCfgAttributes(&b.x, 1, list, 0, 0x10);
    // The entry added as 0xFFF does not appear among the names, though it was in the list.
    EXPECT_EQ(b.x.resultLog.text(), "\tRequested by client:\tIP4.Address, IP4.Netmask \\\n\t");
    b.x.resultLog.clear();
    IkeAttrList appOnly;
    appOnly.add(0xFFF, attrs.data() + 12, 3);
    processRcvdCfgAttributes(&b.x, 4, appOnly, 0, 0x10);
    // A list holding nothing but that entry prints None, as if it were empty.
    EXPECT_EQ(b.x.resultLog.text(), " \\\n\t\tAccepted by client:\tNone");
    // The counter covers both calls above, so only one confirm query was made between them.
    EXPECT_EQ(host().confirmQueries, 1);
    IkeLogBuffer sent(1);
    printSentCfgAttributes(2, attrs.data(), 8, sent, 0, 0x10);
    EXPECT_EQ(sent.text(), "\tAssigned to client:\tIP4.Address, IP4.Netmask");
    IkeLogBuffer none(1);
    printSentCfgAttributes(3, nullptr, 0, none, 0, 0x10);
    printSentCfgAttributes(1, attrs.data(), 8, none, 0, 0x10);
    // The text comes from the first of the two calls, where an empty list prints None; kind 1 adds
    // nothing even though it is given two attributes.
    EXPECT_EQ(none.text(), "\tAssigned to client:\tNone");
}

// Parameters are addressed by protocol, kind, set and index. Adding fills the current set of a
// protocol until endParamSet closes it, and the next addParam for that protocol opens another.
TEST(Proposal, ParameterSets) {
    IkeSaSingleProposal p;
    EXPECT_TRUE(p.addParam(4, 0, 12, false));
    EXPECT_TRUE(p.addParam(4, 0, 12, false));
    EXPECT_EQ(p.getParam(4, 0, 0, 1), 0u) << "a repeated value is kept once";
    // The last argument demands that the kind be empty. Kind 0 already holds 12, so 13 is refused,
    // whereas the plain calls for kind 2 below may store several values.
    EXPECT_FALSE(p.addParam(4, 0, 13, true)) << "exclusive on a kind that has a value";
    EXPECT_TRUE(p.addParam(4, 2, 0x2002F10, false));
    EXPECT_TRUE(p.addParam(4, 2, 0x2002F20, false));
    p.endParamSet(4);
    EXPECT_TRUE(p.addParam(4, 0, 7, false));
    // The set still being filled counts as well: one is closed and the second has only its first
    // value.
    EXPECT_EQ(p.numParamSets(4), 2u);
    EXPECT_EQ(p.getParam(4, 0, 1, 0), 7u);
    bool more = true;
    // The flag tells whether another value follows the one returned: index 1 is the last of two
    // and index 0 is not.
    EXPECT_EQ(p.getParam(4, 2, 0, 1, &more), 0x2002F20u);
    EXPECT_FALSE(more);
    EXPECT_EQ(p.getParam(4, 2, 0, 0, &more), 0x2002F10u);
    EXPECT_TRUE(more);
    EXPECT_TRUE(p.lastParam(4, 2, 0, 1));
    EXPECT_FALSE(p.lastParam(4, 2, 0, 0));
    // Absent parameters read as 0 without an error, just like the missing index 1 further up, so a
    // stored 0 could not be told from a missing value.
    EXPECT_EQ(p.getParam(4, 0, 2, 0), 0u) << "a set beyond the count";
    // Sets of an earlier protocol slot go in front.
    EXPECT_TRUE(p.addParam(2, 1, 0x46001400, false));
    EXPECT_EQ(p.getParam(2, 1, 0, 0), 0x46001400u);
    EXPECT_EQ(p.getParam(4, 0, 1, 0), 7u);
    // Protocols are bits, so 2 and 4 together give 6.
    EXPECT_EQ(p.protocols(), 6);
    // Many sets and values move to the heap and stay readable.
    IkeSaSingleProposal big;
    for (uint32_t set = 0; set < 40; ++set) {
        for (uint32_t v = 0; v < 5; ++v) ASSERT_TRUE(big.addParam(4, set % 10, set * 100 + v, false));
        big.endParamSet(4);
    }
    EXPECT_EQ(big.numParamSets(4), 40u);
    // Set 13 was stored under kind 13 % 10 = 3 with the values 1300 to 1304, so index 4 is 1304.
    // Closing the last set did not leave an empty one behind, as the count of 40 shows.
    EXPECT_EQ(big.getParam(4, 3, 13, 4), 1304u);
}

// cmpAndMove returns true when the two proposals differ. In either case the proposal it is called
// on ends up empty, so its parameters must not be read from it afterwards.
TEST(Proposal, CompareAndMove) {
    // Builds two sets for protocol 256 that differ between proposals only in the value passed as
    // last, which is the one parameter of the second set.
    auto build = [](IkeSaSingleProposal& p, uint32_t last) {
        p.addParam(256, 2, 0x2002F10, false);
        p.addParam(256, 5, 0x1006300, false);
        p.endParamSet(256);
        p.addParam(256, 2, last, false);
    };
    IkeSaSingleProposal a, b;
    build(a, 0x2002F20);
    build(b, 0x2002F20);
    EXPECT_FALSE(a.cmpAndMove(b, 0xFFFF)) << "equal";
    EXPECT_EQ(a.protocols(), 0) << "and emptied";
    IkeSaSingleProposal c, d;
    build(c, 0x2002F18);
    build(d, 0x2002F20);
    EXPECT_TRUE(c.cmpAndMove(d, 0xFFFF));
    EXPECT_EQ(c.protocols(), 0);
    EXPECT_EQ(d.getParam(256, 2, 1, 0), 0x2002F18u) << "the second holds the first one's parameters";
    IkeSaSingleProposal empty, other;
    build(other, 1);
    // An empty proposal counts as different, yet the other one keeps its own parameters, unlike
    // the case above where they were replaced.
    EXPECT_TRUE(empty.cmpAndMove(other, 0xFFFF));
    EXPECT_EQ(other.getParam(256, 2, 1, 0), 1u) << "an empty proposal moves nothing";

    IkeSaParams params;
    // The responder's lifetime takes precedence over the one in the transform: 1800 is returned
    // although 3600 is set. Without it, as in the next object, the 3600 stands.
    params.transform[6] = 3600;
    params.respLifeSeconds = 1800;
    EXPECT_TRUE(params.respLifetime());
    EXPECT_EQ(params.lifeSeconds(), 1800u);
    IkeSaParams keep;
    keep.transform[6] = 3600;
    EXPECT_FALSE(keep.respLifetime());
    EXPECT_EQ(keep.lifeSeconds(), 3600u);
    IkeSaParams kb;
    // The value is 2 to the power of 32. Cut to 32 bits it would become 0 and look like no
    // lifetime, so this holds only while the whole path stays 64 bits wide.
    kb.respLifeKbytes = 0x100000000ull;
    EXPECT_TRUE(kb.respLifetime());
    EXPECT_EQ(kb.lifeKbytes(), 0x100000000ull);
}

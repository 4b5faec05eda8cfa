// The Configuration payload rows: a received CP sets the exchange's goal
// by its class and hands configuration attributes to the engine; the own CP
// takes its type from the role and what was received, its attributes from
// the prepared answer or the management query (failing here, as no
// management protocol runs); tshark reads what is formed.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec_case.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_cfg_rows.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// Sized first: GCC's bounds warning misreads a growing insert here.
Bytes cpBody(uint8_t type, const Bytes& attributes) {
    Bytes b(4 + attributes.size(), 0);
    b[0] = type;
    std::copy(attributes.begin(), attributes.end(), b.begin() + 4);
    return b;
}
const Bytes kAddressRequest = {0, 1, 0, 0};          // IP4.Address, empty
const Bytes kAddress = {0, 1, 0, 4, 10, 77, 0, 1};   // IP4.Address 10.77.0.1
const Bytes kPmpVersion = {0x75, 0x2F, 0, 2, 0, 2};  // PMP.Version 2

struct CfgRows : RowCase {
    void SetUp() override {
        RowCase::SetUp();
        host().reset();
        x.resultLog.setLevel(3);  // the exchange's end log, where received attributes are listed
    }
    Bytes formed() { return Bytes(out().data() + out().currentPld, out().data() + out().size()); }

    IkeLogBuffer log{3};
};

}  // namespace

TEST_F(CfgRows, ReceivedPayloadsSetTheGoalByClass) {
    responder(true);
    {
        const Bytes p = withHeader(cpBody(IKE2_CFG_REQUEST, kAddressRequest));
        Message m(Bytes(28, 0));
        IkeAttrList list;
        EXPECT_TRUE(processCfgPayload(&x, &m, IkePayload(p.data()), list, true, log));
        EXPECT_EQ(0u, m.errorReason());
        EXPECT_EQ(IKE2_GOAL_CONFIGURE, stub.goal);
        ASSERT_EQ(1u, list.entries.size());
        EXPECT_NE(std::string::npos, log.text().find("Network parameters: ")) << log.text();
        EXPECT_NE(std::string::npos, x.resultLog.text().find("Requested by client:")) << x.resultLog.text();
    }
    {
        // The management class only behind the PMPv2 vendor ID: the goal and the IKE SA's goal follow.
        stub.goal = 0;
        x.approvedVids = IKE2_VB_PMP2;
        const Bytes p = withHeader(cpBody(IKE2_CFG_REQUEST, kPmpVersion));
        Message m(Bytes(28, 0));
        IkeAttrList list;
        EXPECT_TRUE(processCfgPayload(&x, &m, IkePayload(p.data()), list, true, log));
        EXPECT_EQ(IKE2_GOAL_GET_LSP, stub.goal);
        EXPECT_EQ(IKE_GOAL_PMP, sa.goal);
        x.approvedVids = 0;
    }
    {
        // A REPLY the initiator does not await: the payload is taken, the message is in error.
        responder(false);
        stub.goal = 0;
        const Bytes p = withHeader(cpBody(IKE2_CFG_REPLY, kAddress));
        Message m(Bytes(28, 0));
        IkeAttrList list;
        EXPECT_TRUE(processCfgPayload(&x, &m, IkePayload(p.data()), list, true, log));
        EXPECT_EQ(136u, m.errorReason());
        EXPECT_EQ(0, stub.goal);
    }
}

TEST_F(CfgRows, OwnPayloadsByRoleAndWhatWasReceived) {
    struct Case {
        const char* name;
        uint8_t group, received, awaited;
        Bytes prepared;
        uint8_t type;
        Bytes attributes;
        uint32_t result, value;
    } cases[] = {
        {"the initiator asks", 1, 0, IKE2_CFG_REQUEST, {}, IKE2_CFG_REQUEST, {}, 0, 0},
        {"the answer to a request", 1, IKE2_CFG_REQUEST, 0, kAddress, IKE2_CFG_REPLY, kAddress, 0, 0},
        {"the answer to a set", 1, IKE2_CFG_SET, 0, kAddress, IKE2_CFG_ACK, {}, 0, 0},
        {"after a reply nothing answers", 1, IKE2_CFG_REPLY, 0, {}, 0, {}, IKE2_CFG_NO_TYPE, IKE2_CFG_REPLY},
        {"no class", 0, IKE2_CFG_REQUEST, 0, {}, 0, {}, IKE2_CFG_UNKNOWN_CLASS, 0},
        // Forming stops at the failure: the header has no type.
        {"the management query fails", 3, 0, IKE2_CFG_REQUEST, {}, 0, {}, 85u << 16 | 8, (uint32_t)-1},
    };
    for (const Case& c : cases) {
        host().reset();
        x.result = 0;
        x.resultValue = 0;
        IkeAttrList list;
        list.group = c.group;
        list.receivedType = c.received;
        list.awaitedType = c.awaited;
        ASSERT_TRUE(formCfgPayload(&x, &out(), 5, list, &c.prepared, log)) << c.name;
        EXPECT_EQ(c.result, x.result) << c.name;
        EXPECT_EQ(c.value, x.resultValue) << c.name;
        EXPECT_EQ(c.group == 3 ? 1 : 0, host().pmpQueries) << c.name;
        if (c.result == IKE2_CFG_UNKNOWN_CLASS) continue;
        const Bytes p = formed();
        ASSERT_EQ(8u + c.attributes.size(), p.size()) << c.name;
        EXPECT_EQ(p.size(), ikeGet16(p.data() + 2)) << c.name;
        EXPECT_EQ(c.type, p[4]) << c.name;
        EXPECT_EQ(c.attributes, Bytes(p.begin() + 8, p.end())) << c.name;
    }
    // A prepared answer past the payload's 65535 bytes fails the row.
    IkeAttrList list;
    list.group = 1;
    list.receivedType = IKE2_CFG_REQUEST;
    const Bytes huge(65530, 0);
    x.result = 0;
    EXPECT_FALSE(formCfgPayload(&x, &out(), 5, list, &huge, log));
    EXPECT_EQ(81u << 16 | 1, x.result);
}

TEST_F(CfgRows, TsharkReadsTheReply) {
    KT_REQUIRE_PROGRAM("tshark");
    IkeAttrList list;
    list.group = 1;
    list.receivedType = IKE2_CFG_REQUEST;
    ASSERT_TRUE(formCfgPayload(&x, &out(), 5, list, &kAddress, log));
    const Bytes p = formed();
    const Bytes message = Builder(0x20, 35, 0x20, 1).payload(47, Bytes(p.begin() + 4, p.end())).done();
    const auto rows = tsharkFields(kt::makeTempDir(), {message},
                                   {"isakmp.cfg.type", "isakmp.cfg.attr.internal_ip4_address", "_ws.malformed"});
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("2", rows[0][0]);
    EXPECT_EQ("10.77.0.1", rows[0][1]);
    EXPECT_EQ("", rows[0][2]);
    // And our receipt, as the initiator that asked, reads it back.
    Message m(Bytes(28, 0));
    IkeAttrList back;
    back.awaitedType = IKE2_CFG_REQUEST;
    EXPECT_TRUE(processCfgPayload(&x, &m, IkePayload(p.data()), back, false, log));
    EXPECT_EQ(0u, m.errorReason());
    ASSERT_EQ(1u, back.entries.size());
}

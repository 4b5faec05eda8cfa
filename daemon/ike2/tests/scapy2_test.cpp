// Payloads built by python3-scapy, well-formed and malformed, through the
// IKEv2 codecs' structure checks and readers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ike/ike_in_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

// One interpreter run builds all the samples. The table then puts each through its structure
// check, and the well-formed ones go on to the readers. Without python3 or its scapy module the
// test is skipped, not failed.
TEST(Scapy2, PayloadsThroughTheChecks) {
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (kt::run({kPython, "-c", "import scapy.contrib.ikev2"}).status != 0) GTEST_SKIP() << "python3-scapy missing";
    // The script prints pairs of a name and its hex text separated by whitespace, which is why
    // plain stream extraction is enough to split them.
    const std::string out = python(std::string("import runpy; runpy.run_path('") + SCAPY_PAYLOADS + "')", {});
    std::map<std::string, Bytes> built;
    std::istringstream lines(out);
    std::string name, hexText;
    while (lines >> name >> hexText) built[name] = hex(hexText);
    // Twelve matches the number of table rows below, so a sample added to the script needs a row
    // here and a new count.
    ASSERT_EQ(built.size(), 12u) << out;

    // A bare 28-byte IKE header: byte 17 holds version 2.0 and byte 19 the flags, here the
    // initiator bit.
    Bytes header(28, 0);
    header[17] = 0x20;
    header[19] = 0x08;
    struct Case {
        const char* name;
        bool (*check)(IkeInMessage*, IkePayload);
        bool ok;
        // A false result with reason 0 means the check refuses the payload without recording a
        // reason; the detail is compared only where a reason is expected.
        uint32_t reason, detail;
    } cases[] = {
        {"sa_ike", checkPldSA2, true, 0, 0},
        {"sa_esp_gcm", checkPldSA2, true, 0, 0},
        {"sa_count_over", checkPldSA2, false, 0, 0},
        {"sa_proposal_short", checkPldSA2, false, 0, 0},
        {"sa_transform_next_5", checkPldSA2, false, 129, 261},
        {"sa_transform_long", checkPldSA2, false, 135, 9},
        {"sa_first_number_2", checkPldSA2, false, 132, 2},
        {"ntf_spi8", checkPldNTF2, false, 0, 0},
        {"ntf_cookie", checkPldNTF2, true, 0, 0},
        {"ntf_short", checkPldNTF2, false, 0, 0},
        {"ts_one", checkPldTS, true, 0, 0},
        {"cp_request", checkPldCFG, true, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(built.count(c.name)) << c.name;
        // Work on a copy, because the padding below may lengthen it and the map's samples are read
        // again after the loop.
        Bytes p = built[c.name];
        // The payload's own length may lie; the engine's chain walk keeps it within the datagram.
        if (ikeGet16(p.data() + 2) > p.size()) p.resize(ikeGet16(p.data() + 2), 0);
        // A fresh message per row keeps one row's recorded reason from showing up in the next.
        Message m(header);
        EXPECT_EQ(c.check(&m, IkePayload(p.data())), c.ok) << c.name;
        EXPECT_EQ(m.errorReason(), c.reason) << c.name;
        if (c.reason != 0) {
            EXPECT_EQ(m.errorDetail, c.detail) << c.name;
        }
    }

    // What scapy forms well parses into the values it was given.
    Ike2SaParseInput in;
    // The IKE proposal is parsed with dh set and the protocols left at their default; the ESP
    // parse further down changes both.
    in.dh = true;
    std::vector<Ike2SaGroup> groups;
    EXPECT_EQ(ike2ParseSa(IkePayload(built["sa_ike"].data()), in,
                          [&](Ike2SaGroup& g) {
                              groups.push_back(g);
                              return true;
                          }),
              0u);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].slot[0].params.transform[2], 0x2002f10u);
    EXPECT_EQ(groups[0].slot[0].params.transform[5], 0x1006300u);
    in.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    in.dh = false;
    // The callback appends, so without clearing the next size check would count the IKE group as
    // well.
    groups.clear();
    EXPECT_EQ(ike2ParseSa(IkePayload(built["sa_esp_gcm"].data()), in,
                          [&](Ike2SaGroup& g) {
                              groups.push_back(g);
                              return true;
                          }),
              0u);
    ASSERT_EQ(groups.size(), 1u);
    // The ESP values are read from slot 1, whereas the IKE proposal's were in slot 0.
    EXPECT_EQ(groups[0].slot[1].params.transform[2], 0x6a002f20u);
    Message m(header);
    IkeTrSel peer;
    ASSERT_TRUE(ike2ProcTs(&m, IkePayload(built["ts_one"].data()), 0, peer));
    EXPECT_EQ(peer.first[0].portFrom, 500);
    // The selector is a range, so second holds its last address, 10.0.0.255.
    EXPECT_EQ(peer.first[0].second, 0x0A0000FFu);
}

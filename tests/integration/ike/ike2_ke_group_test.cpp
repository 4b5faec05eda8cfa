// The IKE_SA_INIT responder against a KE payload of a group the request's
// SA payload does not propose: log 89 names the KE's group, and the answer
// asks for the chosen proposal's group. The requests are made by the IKE
// datagram tool the floods use; the responder is our end B.
#include <string>

#include "ike/ike_wire.h"
#include "ike2_two_hosts.h"
#include "ike_datagram_tool.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct KeGroup : Ike2TwoHosts {
    // An IKE_SA_INIT request with those proposals and a KE of that group.
    static Bytes request(const std::string& proposals, unsigned group, unsigned publicBytes) {
        return ikeSaInitRequest(proposals, group, publicBytes);
    }
};

constexpr uint8_t kNotify = 41;
constexpr uint16_t kInvalidKe = 17, kModp2048 = 14, kModp3072 = 15;

}  // namespace

TEST_F(KeGroup, InitResponderLogsAKeGroupNoProposalNames) {
    // The policy takes AES-CBC-128, SHA2-256 and MODP-2048 only.
    const std::string modp3072 =
        "[(ENCR, ENCR_AES_CBC, key_length(128)), (PRF, PRF_HMAC_SHA2_256, b''),"
        " (INTEG, AUTH_HMAC_SHA2_256_128, b''), (DH, 15, b'')]";
    struct Case {
        const char* what;
        std::string proposals;
        bool logged;
    } cases[] = {
        {"a group no proposal names", "proposal2(1, ike_transforms())", true},
        {"the group of a proposal not chosen",
         "proposal2(1, " + modp3072 + ", last=False), proposal2(2, ike_transforms())", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = request(c.proposals, kModp3072, 384);
        ASSERT_FALSE(bytes.empty());
        LogCapture log;
        const size_t before = host().sent.size();
        receive(Datagram{IkeIpPort(kA, 500), IkeIpPort(kB, 500), bytes});  // as A would send it
        ASSERT_EQ(before + 1, host().sent.size()) << "the answer";
        const Bytes& answer = host().sent.back().bytes;
        ASSERT_GE(answer.size(), 38u);
        EXPECT_EQ(kNotify, answer[16]) << "a notify alone";
        EXPECT_EQ(kInvalidKe, ikeGet16(answer.data() + 34));
        EXPECT_EQ(kModp2048, ikeGet16(answer.data() + 36)) << "the chosen proposal's group";
        const char* text = "None of proposed DH Transforms in SA Payload matches DH Group from KE Payload (MODP-3072)";
        EXPECT_EQ(c.logged ? 1 : 0, log.count(text));
        EXPECT_EQ(c.logged ? 1 : 0, log.count("None of proposed DH Transforms"));
        SaCore::drainTable();
    }
}

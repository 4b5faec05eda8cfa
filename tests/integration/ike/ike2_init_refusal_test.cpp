// The IKE_SA_INIT responder that chooses no proposal: it answers the request
// with NO_PROPOSAL_CHOSEN alone, keeps no SA for it, and a retransmission of
// the request is answered the same way. Without the private extension (no
// vendor ID of ours in the request) a GOST transform is not taken either.
// The requests are made by the IKE datagram tool the floods use; the
// responder is our end B.
#include <string>

#include "ike/ike_wire.h"
#include "ike2_two_hosts.h"
#include "ike_datagram_tool.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

constexpr uint8_t kNotify = 41;
constexpr uint16_t kNoProposalChosen = 14, kModp2048 = 14;

struct InitRefusal : Ike2TwoHosts {
    // An IKE_SA_INIT request with that proposal (a Python expression over
    // the tool's names) and a MODP-2048 KE.
    static Bytes request(const std::string& proposal) { return ikeSaInitRequest(proposal, kModp2048, 256); }
};

}  // namespace

TEST_F(InitRefusal, NoProposalChosenIsAnsweredAndNoSaKept) {
    // The policy takes AES-CBC-128, SHA2-256 and MODP-2048 only.
    struct Case {
        const char* what;
        std::string proposal;
        const char* logged;  // the refusal's reason in the log (empty: none asked)
    } cases[] = {
        {"3DES, a cipher the policy lacks",
         "proposal2(1, [(ENCR, 3, b''), (PRF, PRF_HMAC_SHA2_256, b''), (INTEG, AUTH_HMAC_SHA2_256_128, b''),"
         " (DH, MODP_2048, b'')])",
         "Proposal 1 (IKE) rejected by Local Policy"},
        {"GOST28147.89-CBC without the private extension",
         "proposal2(1, [(ENCR, 65535, b''), (PRF, PRF_HMAC_SHA2_256, b''), (INTEG, AUTH_HMAC_SHA2_256_128, b''),"
         " (DH, MODP_2048, b'')])",
         "Invalid Transform ID (65535) for Transform Type <Encryption>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = request(c.proposal);
        ASSERT_FALSE(bytes.empty());
        LogCapture log;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "the request" : "its retransmission");
            const size_t before = host().sent.size();
            receive(Datagram{IkeIpPort(kA, 500), IkeIpPort(kB, 500), bytes});  // as A would send it
            ASSERT_EQ(before + 1, host().sent.size()) << "an answer";
            const Bytes& answer = host().sent.back().bytes;
            ASSERT_GE(answer.size(), 36u);
            EXPECT_EQ(0x1122334455667788ull, ikeGet64(answer.data())) << "the initiator's SPI";
            EXPECT_EQ(34, answer[18]) << "IKE_SA_INIT";
            EXPECT_EQ(0x20, answer[19]) << "a response";
            EXPECT_EQ(kNotify, answer[16]) << "a notify";
            EXPECT_EQ(0, answer[28]) << "and nothing after it";
            EXPECT_EQ(kNoProposalChosen, ikeGet16(answer.data() + 34));
            EXPECT_TRUE(liveSas(kA).empty()) << "no SA kept toward A";
        }
        EXPECT_GE(log.count(c.logged), 1) << c.logged;
        EXPECT_GE(log.count("No Proposal chosen from the following:"), 1);
        SaCore::drainTable();
    }
}

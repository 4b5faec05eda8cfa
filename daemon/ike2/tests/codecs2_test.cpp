// The IKEv2 payload codecs in the engine's payload table: the engine's own
// structure check of a received message runs them and logs their renderings.
#include <gtest/gtest.h>

#include "codec_case.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike_fakes.h"
#include "sa2_build.h"

using namespace ikt;

namespace {
struct Installed : CodecCase {
    Ike2HandlersInstalled handlers;
};
}  // namespace

TEST_F(Installed, TheEngineChecksAndRendersIkev2Payloads) {
    const sa2::Bytes good = sa2::sa({sa2::ikeProposal(1)});
    const Bytes request = Builder(0x20, 34, 0x08, 0)
                              .payload(33, Bytes(good.begin() + 4, good.end()))
                              .payload(34, {0, 14, 0, 0, 1, 2, 3, 4})
                              .payload(41, {0, 0, 0x40, 0x00})
                              .done();
    Message ok(request);
    ASSERT_TRUE(ok.checkReceived()) << ok.error();
    EXPECT_NE(ok.log.text().find("P[44](#1:IKE:4){"), std::string::npos) << ok.log.text();
    EXPECT_NE(ok.log.text().find("(MODP-2048){01020304}"), std::string::npos) << ok.log.text();
    EXPECT_NE(ok.log.text().find("(INITIAL_CONTACT)"), std::string::npos) << ok.log.text();

    // A request whose first proposal is numbered 2 is refused with the SA code's own error.
    const sa2::Bytes bad = sa2::sa({sa2::ikeProposal(2)});
    Message refused(Builder(0x20, 34, 0x08, 0).payload(33, Bytes(bad.begin() + 4, bad.end())).done());
    EXPECT_FALSE(refused.checkReceived());
    EXPECT_EQ(refused.errorReason(), 132u);
    EXPECT_EQ(refused.errorDetail, 2u);

    // A KE payload of 10 bytes: the engine's "Invalid payload length".
    Message shortKe(Builder(0x20, 34, 0x08, 0).payload(34, {0, 14, 0, 0, 1, 2}).done());
    EXPECT_FALSE(shortKe.checkReceived());
    EXPECT_EQ(shortKe.errorReason(), 127u);
}

// The SIGNATURE_HASH_ALGORITHMS rows of IKE_SA_INIT: the own list from the
// digest mechanisms (only known hashes, a responder only in answer to one),
// the peer's list checked and kept, and tshark's reading of what is formed.
#include <gtest/gtest.h>

#include "codec_case.h"
#include "derkit.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_init_rows.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// A notify body without an SPI: protocol 0, SPI size 0, the type, the data.
Bytes notifyBody(uint16_t type, const Bytes& data, uint8_t spiSize = 0) {
    Bytes b(4 + spiSize + data.size(), 0);
    b[1] = spiSize;
    ikePut16(b.data() + 2, type);
    std::copy(data.begin(), data.end(), b.begin() + 4 + spiSize);
    return b;
}

struct InitRows : RowCase {
    Bytes formed(uint32_t from) { return Bytes(out().data() + from, out().data() + out().size()); }
};

const std::vector<uint32_t> kDigests = {
    PKI_HASH_SHA256, PKI_HASH_MD5, PKI_HASH_SHA384, PKI_HASH_SHA1, PKI_HASH_GOST3411_2012_256, PKI_HASH_SHA512};

}  // namespace

TEST_F(InitRows, OwnListFromTheDigestMechanisms) {
    responder(false);
    uint32_t at = out().size();
    ASSERT_TRUE(formHashAlgs(&x, &out(), kDigests, IkePayload()));
    EXPECT_EQ(0u, x.result);
    // The mechanisms' order, MD5 and the GOST hash (no private extension)
    // skipped.
    EXPECT_EQ(Bytes({0, 0, 0, 16, 0, 0, 0x40, 0x2F, 0, 2, 0, 3, 0, 1, 0, 4}), formed(at));
    EXPECT_EQ(at, out().currentPld);

    // With the private extension the GOST hash has its number.
    x.approvedVids = IKE2_VB_OWN;
    at = out().size();
    ASSERT_TRUE(formHashAlgs(&x, &out(), {PKI_HASH_GOST3411_2012_256, PKI_HASH_SHA256}, IkePayload()));
    EXPECT_EQ(Bytes({0, 0, 0, 12, 0, 0, 0x40, 0x2F, 0xFD, 0xE9, 0, 2}), formed(at));
    x.approvedVids = 0;
    // An initiator's first message, its own vendor ID offered and none
    // approved yet: the GOST hash is listed too.
    x.offeredVids = IKE2_VB_OWN;
    at = out().size();
    ASSERT_TRUE(formHashAlgs(&x, &out(), {PKI_HASH_GOST3411_2012_256, PKI_HASH_SHA256}, IkePayload()));
    EXPECT_EQ(Bytes({0, 0, 0, 12, 0, 0, 0x40, 0x2F, 0xFD, 0xE9, 0, 2}), formed(at));
    x.offeredVids = 0;

    // No mechanism, or none with a number: nothing is formed.
    at = out().size();
    EXPECT_TRUE(formHashAlgs(&x, &out(), {}, IkePayload()));
    EXPECT_TRUE(formHashAlgs(&x, &out(), {PKI_HASH_MD5, PKI_HASH_GOST3411_94}, IkePayload()));
    EXPECT_EQ(at, out().size());

    // A list past 65535 bytes fails the row.
    const std::vector<uint32_t> many(32764, PKI_HASH_SHA1);  // 8 + 65528 bytes
    EXPECT_FALSE(formHashAlgs(&x, &out(), many, IkePayload()));
    EXPECT_EQ(81u << 16 | 1, x.result);
    EXPECT_EQ(at, out().size());
    x.result = 0;
    const std::vector<uint32_t> most(32763, PKI_HASH_SHA1);
    EXPECT_TRUE(formHashAlgs(&x, &out(), most, IkePayload()));
    EXPECT_EQ(65534u, out().size() - at);
}

TEST_F(InitRows, ResponderAnswersOnlyAList) {
    responder(true);
    const uint32_t at = out().size();
    ASSERT_TRUE(formHashAlgs(&x, &out(), kDigests, IkePayload()));
    EXPECT_EQ(at, out().size());
    const Bytes peer = withHeader(notifyBody(IKE2_SIGNATURE_HASH_ALGORITHMS, {0, 2}));
    ASSERT_TRUE(formHashAlgs(&x, &out(), {PKI_HASH_SHA256}, IkePayload(peer.data())));
    EXPECT_EQ(Bytes({0, 0, 0, 10, 0, 0, 0x40, 0x2F, 0, 2}), formed(at));
}

TEST_F(InitRows, PeerListCheckedAndKept) {
    struct Case {
        const char* name;
        Bytes body;
        bool claimed, kept;
        uint32_t error;
        uint16_t notify;
    } cases[] = {
        {"another type", notifyBody(16388, {0, 2}), false, false, 0, 0},
        {"one hash", notifyBody(16431, {0, 2}), true, true, 0, 0},
        {"four hashes", notifyBody(16431, {0, 1, 0, 2, 0, 3, 0, 4}), true, true, 0, 0},
        {"no data", notifyBody(16431, {}), true, false, 127, 16},
        {"one byte", notifyBody(16431, {2}), true, false, 127, 16},
        {"odd length", notifyBody(16431, {0, 2, 0}), true, false, 127, 16},
        // The generic check's own error; the row keeps nothing.
        {"with an SPI", notifyBody(16431, {0, 2}, 4), true, false, 130, 0},
    };
    for (const Case& c : cases) {
        const Bytes p = withHeader(c.body);
        Message m(Bytes(28, 0));
        IkePayload kept;
        EXPECT_EQ(c.claimed, procHashAlgs(&x, &m, IkePayload(p.data()), 16431, kept)) << c.name;
        EXPECT_EQ(c.kept, (bool)kept) << c.name;
        EXPECT_EQ(c.error, m.errorReason()) << c.name;
        if (c.notify != 0) {
            EXPECT_EQ(c.notify, m.errorNotify()) << c.name;
        }
        if (c.kept) {
            EXPECT_EQ(p.data(), kept.bytes()) << c.name;
        }
    }
    // What is kept converts to the hash algorithms for IKE_AUTH.
    const Bytes p = withHeader(notifyBody(16431, {0, 4, 0, 9, 0, 2, 0xFD, 0xE8}));
    Message m(Bytes(28, 0));
    IkePayload kept;
    ASSERT_TRUE(procHashAlgs(&x, &m, IkePayload(p.data()), 16431, kept));
    std::vector<uint32_t> algs;
    convertHashAlgs(kept, algs, 0);
    EXPECT_EQ(std::vector<uint32_t>({PKI_HASH_SHA512, PKI_HASH_SHA256}), algs);
}

TEST_F(InitRows, TsharkReadsTheOwnList) {
    KT_REQUIRE_PROGRAM("tshark");
    responder(false);
    const uint32_t at = out().size();
    ASSERT_TRUE(formHashAlgs(&x, &out(), kDigests, IkePayload()));
    const Bytes p = formed(at);
    const Bytes message = Builder(0x20, 34, 0x08, 0).payload(41, Bytes(p.begin() + 4, p.end())).done();
    const auto rows = tsharkFields(kt::makeTempDir(), {message},
                                   {"isakmp.notify.msgtype", "isakmp.notify.data.signature_hash_algorithms",
                                    "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("16431", rows[0][0]);
    EXPECT_EQ("2,3,1,4", rows[0][1]);
    EXPECT_EQ("", rows[0][2]);
    EXPECT_EQ("", rows[0][3]);  // no expert item
    // And our receipt reads it back.
    Message m(Bytes(28, 0));
    IkePayload kept;
    ASSERT_TRUE(procHashAlgs(&x, &m, IkePayload(p.data()), 16431, kept));
    std::vector<uint32_t> algs;
    convertHashAlgs(kept, algs, 0);
    EXPECT_EQ(std::vector<uint32_t>({PKI_HASH_SHA256, PKI_HASH_SHA384, PKI_HASH_SHA1, PKI_HASH_SHA512}), algs);
}

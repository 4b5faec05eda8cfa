// The IKE engine's questions about its SAs: partner SPIs with shared
// outbound SPIs, dead and unloaded SAs, rekeyed pairs, owners and statuses.
#include "sadb/sadb_lookup.h"

#include "sadb/sadb_delete.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;

class Lookups : public st::SadbTest {};

const IkeIpPort kPeerA{0x0A000002, 500}, kPeerB{0x0A000003, 4500}, kPeerC{0x0A000004, 500};

TEST_F(Lookups, PartnerSpisOwnersAndStatuses) {
    st::ScopedVerbose verbose(true);
    // Two peers chose the same outbound SPI.
    sa_bundle_t* a = st::insert_bundle({0x101, 0x222}, 0xA1, kPeerA);
    sa_bundle_t* b = st::insert_bundle({0x102, 0x222}, 0xB1, kPeerB);
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_ESP, 0x222), 0x101u);
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerB, IKE_PROTO_ESP, 0x222), 0x102u) << "the reference takes no part";
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerC, IKE_PROTO_ESP, 0x222), 0u) << "a third peer";
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_AH, 0x222), 0u);
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, static_cast<IkeProtocolNumber>(5), 0x222), 0u);
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, 0x102), 0x222u);
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerB, IKE_PROTO_ESP, 0x222), 0xB1u);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0, kPeerA, IKE_PROTO_ESP, 0x222), SADB_SA_ACTIVE);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x101), SADB_SA_ACTIVE);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(IKE_PROTO_ESP, 0x222), SADB_SA_ACTIVE) << "the bindings' form, no peer";
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x999), SADB_SA_NONE);
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xC1}, no_log_ident()));

    // An inbound SA IKE deleted while the outbound one lives.
    a->esp->in_dead = 1;
    log_.take();
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_ESP, 0x222), 0u);
    std::vector<std::string> texts = log_.textsOf(MSG_LP_SADB_INFO);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("sadbGetInSa spi-out: 22020000, proto: 50, dead sa found, spi-in: 01010000"),
              std::string::npos)
        << texts[0];
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerA, IKE_PROTO_ESP, 0x222), 0xA1u) << "the outbound SA still lives";
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0, kPeerA, IKE_PROTO_ESP, 0x222), SADB_SA_ACTIVE);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x101), SADB_SA_NONE);
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));
    a->esp->out_dead = 1;
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));

    // An outbound SA the kernel never took counts as not live.
    b->esp->out.sa_idx = 0;
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, 0x102), 0u);
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerB, IKE_PROTO_ESP, 0x222), 0u);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(IKE_PROTO_ESP, 0x222), SADB_SA_NONE) << "neither peer's outbound SA lives";
    log_.take();
    EXPECT_EQ(LPSADB::sadbGetInSa(0, kPeerC, IKE_PROTO_ESP, 0x333), 0u);
    texts = log_.textsOf(MSG_LP_SADB_INFO);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(", sa not found "), std::string::npos) << texts[0];
}

TEST_F(Lookups, ARekeyedPairIsRekeyedUntilTheOldOneGoes) {
    sa_bundle_t* old = st::insert_bundle({0x201, 0x301}, 0xA1, kPeerA);
    st::BundleSpec renewed{0x202, 0x302};
    renewed.esp_rekey = 0x201;
    st::insert_bundle(renewed, 0xA1, kPeerA);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x201), SADB_SA_REKEYED);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0xA1, kPeerA, IKE_PROTO_ESP, 0x301), SADB_SA_REKEYED);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x202), SADB_SA_ACTIVE);
    const _destroyed_sa_info in = st::destroyed(old->esp->in.sa_idx), out = st::destroyed(old->esp->out.sa_idx);
    LPSADB_sa_destroyed_wrapper(&in);
    LPSADB_sa_destroyed_wrapper(&out);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x201), SADB_SA_NONE);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0xA1, kPeerA, IKE_PROTO_ESP, 0x301), SADB_SA_NONE);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x202), SADB_SA_ACTIVE);
}

TEST_F(Lookups, OutboundTrafficTimeIsZeroWhenTheKernelCannotAnswer) {
    st::ScopedVerbose verbose(true);
    log_.take();
    EXPECT_EQ(LPSADB::sadb_check_for_out_traffic(kPeerA, kPeerB), 0u) << "no module in this process";
    EXPECT_FALSE(LPSADB::sadbCheckForOutTraffic(kPeerA, kPeerB));
    const std::vector<std::string> texts = log_.textsOf(MSG_LP_SADB_INFO);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("sadbCheckForOutTraffic local: 10.0.0.2:500, remote: 10.0.0.3:4500, fail, "
                            "traffic_timestamp_t: 00000000"),
              std::string::npos)
        << texts[0];
}

}  // namespace

// The IKE engine's questions about its SAs: partner SPIs with shared
// outbound SPIs, dead and unloaded SAs, rekeyed pairs, owners and statuses,
// and the proposal for rekeying a bundle.
#include "sadb/sadb_lookup.h"

#include <tuple>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"
#include "sadb/sadb_delete.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;

// Asks the lookup functions what the IKE engine asks them, against bundles inserted straight into
// the storage, and changes the pairs' flags by hand to bring about dead or unloaded SAs. Later
// checks in a test build on the changes made earlier in it, so their order matters. The proposal
// tests also install a policy with four rules and record the parameters that a stored bundle and a
// rule together yield for a rekey.
class Lookups : public st::SadbTest {};

const IkeIpPort kPeerA{0x0A000002, 500}, kPeerB{0x0A000003, 4500}, kPeerC{0x0A000004, 500};

TEST_F(Lookups, PartnerSpisOwnersAndStatuses) {
    st::ScopedVerbose verbose(true);
    // Two peers chose the same outbound SPI.
    sa_bundle_t* a = st::insert_bundle({0x101, 0x222}, 0xA1, kPeerA);
    // With outbound SPI 0x222 on both bundles only the peer tells them apart: kPeerA leads to
    // inbound 0x101 and kPeerB to 0x102.
    sa_bundle_t* b = st::insert_bundle({0x102, 0x222}, 0xB1, kPeerB);
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_ESP, 0x222), 0x101u);
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerB, IKE_PROTO_ESP, 0x222), 0x102u) << "the reference takes no part";
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerC, IKE_PROTO_ESP, 0x222), 0u) << "a third peer";
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_AH, 0x222), 0u);
    // A protocol number that is none of the known ones gives 0 instead of failing.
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
    // Empties the capture so that the count below covers this one lookup.
    log_.take();
    EXPECT_EQ(LPSADB::sadbGetInSa(0xA1, kPeerA, IKE_PROTO_ESP, 0x222), 0u);
    std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_EQ(texts.size(), 1u);
    // SPIs are printed as their bytes lie in memory, so 0x222 shows as 22020000.
    EXPECT_NE(texts[0].find("sadbGetInSa spi-out: 22020000, proto: 50, dead sa found, spi-in: 01010000"),
              std::string::npos)
        << texts[0];
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerA, IKE_PROTO_ESP, 0x222), 0xA1u) << "the outbound SA still lives";
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0, kPeerA, IKE_PROTO_ESP, 0x222), SADB_SA_ACTIVE);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x101), SADB_SA_NONE);
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));
    a->esp->out_dead = 1;
    // The IKE SA counts as having SAs until both directions of its pair are dead.
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));

    // An outbound SA the kernel never took counts as not live.
    b->esp->out.sa_idx = 0;
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, 0x102), 0u);
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerB, IKE_PROTO_ESP, 0x222), 0u);
    // By now the first bundle's outbound SA is flagged dead and the second's has no index, so the
    // form without a peer finds nothing for the shared SPI.
    EXPECT_EQ(LPSADB::sadbOutSaStatus(IKE_PROTO_ESP, 0x222), SADB_SA_NONE) << "neither peer's outbound SA lives";
    log_.take();
    EXPECT_EQ(LPSADB::sadbGetInSa(0, kPeerC, IKE_PROTO_ESP, 0x333), 0u);
    texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(", sa not found "), std::string::npos) << texts[0];
}

TEST_F(Lookups, ARekeyedPairIsRekeyedUntilTheOldOneGoes) {
    sa_bundle_t* old = st::insert_bundle({0x201, 0x301}, 0xA1, kPeerA);
    st::BundleSpec renewed{0x202, 0x302};
    // The link to the old pair is given by its inbound SPI, yet both of its directions report the
    // rekeyed status below.
    renewed.esp_rekey = 0x201;
    st::insert_bundle(renewed, 0xA1, kPeerA);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x201), SADB_SA_REKEYED);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0xA1, kPeerA, IKE_PROTO_ESP, 0x301), SADB_SA_REKEYED);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x202), SADB_SA_ACTIVE);
    // Both records are filled from the old pair before either is delivered, so nothing reads that
    // pair once the storage begins to drop it.
    const _destroyed_sa_info in = st::destroyed(old->esp->in.sa_idx), out = st::destroyed(old->esp->out.sa_idx);
    LPSADB_sa_destroyed_wrapper(&in);
    LPSADB_sa_destroyed_wrapper(&out);
    // Once both directions are reported destroyed, the old SPIs become unknown rather than staying
    // rekeyed, and the new pair is unaffected.
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x201), SADB_SA_NONE);
    EXPECT_EQ(LPSADB::sadbOutSaStatus(0xA1, kPeerA, IKE_PROTO_ESP, 0x301), SADB_SA_NONE);
    EXPECT_EQ(LPSADB::sadbInSaStatus(IKE_PROTO_ESP, 0x202), SADB_SA_ACTIVE);
}

TEST_F(Lookups, OutboundTrafficTimeIsZeroWhenTheKernelCannotAnswer) {
    st::ScopedVerbose verbose(true);
    log_.take();
    // A failed kernel query comes back as time 0, which the boolean form then reports as no
    // traffic.
    EXPECT_EQ(LPSADB::sadb_check_for_out_traffic(kPeerA, kPeerB), 0u) << "no module in this process";
    EXPECT_FALSE(LPSADB::sadbCheckForOutTraffic(kPeerA, kPeerB));
    const std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("sadbCheckForOutTraffic local: 10.0.0.2:500, remote: 10.0.0.3:4500, fail, "
                            "traffic_timestamp_t: 00000000"),
              std::string::npos)
        << texts[0];
}

// Every parameter added, in order, as (protocol, kind, value).
class RecordedProposal : public IkeSaProposal {
public:
    using Param = std::tuple<uint32_t, uint32_t, uint32_t>;
    explicit RecordedProposal(uint32_t preferred) : preferred_(preferred) {}
    uint32_t numParamSets(uint32_t) const override { return 0; }
    // Only notes the call, so the test can prove that the code under test leaves ending the sets
    // to its caller.
    void endParamSet(uint32_t) override { ended = true; }
    uint32_t preferredDhGroup() const override { return preferred_; }
    // Accepts whatever it is given, so a list that ends early was cut short by the code under test
    // and not by a refusal here. The last argument is not recorded.
    bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool) override {
        params.emplace_back(protocol, kind, value);
        return true;
    }
    std::vector<Param> params;
    bool ended = false;

private:
    uint32_t preferred_;
};

constexpr uint32_t kModp1024 = 0x1006100, kOtherGroup = 0x1008100, kCipher = 0x2002F20, kMac = 0x66005000,
                   kAhMac = 0x46001400, kDeflate = 0x1100100;

class RekeyProposals : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        // Rules that now list both groups, only the first, none, and only
        // one no plug-in provides.
        modp1024_.found = other_.found = true;
        modp1024_.id = kModp1024;
        other_.id = kOtherGroup;
        // The found flag is set for the other two groups but not for this one, which is what makes
        // it unusable.
        unusable_.id = 0x100A100;
        LPCFG::lsp_t* active = lp_cfg_lsp_create();
        auto rule = [&](const char* name, std::vector<const LPCFG::alg_t*> groups) {
            auto* r = new LPCFG::rule_ipsec_t;
            r->name = name;
            // The rule keeps pointers to the fixture's alg_t members, so those members have to
            // outlive the installed policy.
            r->group = std::move(groups);
            EXPECT_TRUE(active->ipsec_.append(r));
            return r->id;
        };
        // The order matters: without a preferred group, the proposal lists the groups as the rule
        // does.
        both_ = rule("both", {&modp1024_, &other_});
        first_only_ = rule("first", {&modp1024_});
        no_group_ = rule("none", {});
        unusable_rule_ = rule("unusable", {&unusable_});
        // The proposal code is given only a rule id and looks it up in the installed policy, so
        // the rules count only from here on.
        LPCFG::swap(active, nullptr, nullptr);
    }
    void TearDown() override {
        // Drops the rules while the alg_t members they point to still exist.
        LPCFG::clearall(0);
        st::SadbTest::TearDown();
    }

    // A bundle of AH, ESP and IPcomp with the given PFS group.
    sa_bundle_t* bundle(uint32_t ah, uint32_t esp, uint32_t cpi, uint32_t pfs_group) {
        // Outbound SPIs are the inbound ones plus 0x1000, so ESP 0x202 is paired with 0x1202.
        sa_bundle_t* b = st::insert_bundle({esp, esp + 0x1000, ah, ah + 0x1000, cpi, cpi + 0x1000}, 0xA1);
        // The bundle can already be reached through the storage, so its fields are changed under
        // the write lock, which is released on return.
        write_lock_t lock;
        b->mode = 2;
        b->pfs_group = pfs_group;
        b->ah->transforms[1] = kAhMac;
        // ESP uses two transform places, integrity in 0 and cipher in 1, though the proposal gives
        // the cipher first. AH uses place 1 and IPcomp place 2.
        b->esp->transforms[0] = kMac;
        b->esp->transforms[1] = kCipher;
        b->ipcomp->transforms[2] = kDeflate;
        return b;
    }

    LPCFG::alg_t modp1024_, other_, unusable_;
    IPSEC_RULE_ID both_, first_only_, no_group_, unusable_rule_;
};

using P = RecordedProposal::Param;

TEST_F(RekeyProposals, StoredParametersWithTheGroupsTheRuleStillAllows) {
    // Fixes the order inside each protocol. AH and ESP give their algorithms and then the kind 0
    // entry, with groups appended after that; IPcomp gives its kind 0 entry first and never gets a
    // group.
    const std::vector<P> ah = {{1, 1, kAhMac}, {1, 0, 2}}, esp = {{2, 1, kCipher}, {2, 2, kMac}, {2, 0, 2}},
                         ipcomp = {{4, 0, 2}, {4, 3, kDeflate}};
    auto join = [](std::vector<std::vector<P>> parts) {
        std::vector<P> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* what;
        // A pfs_group of 0 means no PFS, and 1 takes the rule's usable groups. Another value is
        // the group's own id and is kept only if the rule still lists it. With rule both and
        // kOtherGroup preferred, the listed order kModp1024, kOtherGroup comes out reversed.
        uint32_t pfs_group, preferred;
        IPSEC_RULE_ID rule;
        std::vector<P> expected;
    } cases[] = {
        {"no PFS", 0, 0, both_, join({ah, esp, ipcomp})},
        {"from the IKE SA: every group of the rule, the preferred first", 1, kOtherGroup, both_,
         join({ah, {{1, 5, kOtherGroup}, {1, 5, kModp1024}}, esp, {{2, 5, kOtherGroup}, {2, 5, kModp1024}}, ipcomp})},
        {"its own group, still listed", kModp1024, 0, first_only_,
         join({ah, {{1, 5, kModp1024}}, esp, {{2, 5, kModp1024}}, ipcomp})},
        {"its own group, no longer listed: none", kOtherGroup, 0, first_only_, join({ah, esp, ipcomp})},
        {"a rule without groups", 1, 0, no_group_, join({ah, esp, ipcomp})},
    };
    uint32_t spi = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier bundles stay in the storage, so each case takes new SPIs: 0x110 to 0x112 first,
        // then 0x120 to 0x122.
        spi += 0x10;
        bundle(spi, spi + 1, spi + 2, c.pfs_group);
        RecordedProposal recorded(c.preferred);
        IkeIPsecSaProposal proposal(recorded);
        // The order is AH, ESP, IPcomp, as in the arguments of bundle().
        const uint32_t spis[3] = {spi, spi + 1, spi + 2};
        // The call succeeds even when the bundle's group is no longer listed or the rule has none;
        // the proposal then just carries no group.
        EXPECT_TRUE(LPSADB::sadbGetIPsecProposal(c.rule, spis, proposal, 0, no_log_ident()));
        EXPECT_EQ(recorded.params, c.expected);
        EXPECT_FALSE(recorded.ended) << "the caller ends the sets";
    }
}

TEST_F(RekeyProposals, GoneRulesAndPairs) {
    st::ScopedVerbose verbose(true);
    sa_bundle_t* b = bundle(0x201, 0x202, 0x203, 1);
    const uint32_t spis[3] = {0x201, 0x202, 0x203};
    {
        // A vanished rule, or one whose groups are all unusable: nothing added.
        for (IPSEC_RULE_ID rule : {IPSEC_RULE_ID(0xFFFFF), unusable_rule_}) {
            RecordedProposal recorded(0);
            IkeIPsecSaProposal proposal(recorded);
            EXPECT_FALSE(LPSADB::sadbGetIPsecProposal(rule, spis, proposal, 0, no_log_ident()));
            EXPECT_TRUE(recorded.params.empty());
        }
    }
    {
        RecordedProposal recorded(0);
        IkeIPsecSaProposal proposal(recorded);
        // A zero SPI means the protocol is not in use, so three zeros succeed with nothing to
        // propose.
        const uint32_t none[3] = {0, 0, 0};
        EXPECT_TRUE(LPSADB::sadbGetIPsecProposal(both_, none, proposal, 0, no_log_ident()));
        EXPECT_TRUE(recorded.params.empty());
    }
    {
        // Dead SAs still serve.
        b->esp->in_dead = 1;
        b->esp->out_dead = 1;
        RecordedProposal recorded(0);
        IkeIPsecSaProposal proposal(recorded);
        EXPECT_TRUE(LPSADB::sadbGetIPsecProposal(both_, spis, proposal, 0, no_log_ident()));
        // AH gives 2 parameters and 2 groups, ESP 3 and 2, IPcomp 2: 4 + 5 + 2 = 11.
        EXPECT_EQ(recorded.params.size(), 11u);
    }
    {
        // An ESP pair that left the storage: false after the AH parameters.
        log_.take();
        RecordedProposal recorded(0);
        IkeIPsecSaProposal proposal(recorded);
        // AH is found and written before the unknown ESP SPI 0x999 stops the work, so on false the
        // proposal can be partly filled and a caller must not use it as complete.
        const uint32_t gone[3] = {0x201, 0x999, 0x203};
        EXPECT_FALSE(LPSADB::sadbGetIPsecProposal(both_, gone, proposal, 0, no_log_ident()));
        // No group is preferred here, so both follow in the rule's own order.
        EXPECT_EQ(recorded.params, (std::vector<P>{{1, 1, kAhMac}, {1, 0, 2}, {1, 5, kModp1024}, {1, 5, kOtherGroup}}));
        const std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("sadbGetIPsecProposal spi ah: 01020000, esp: 99090000, pcp: 03020000"),
                  std::string::npos)
            << texts[0];
    }
}

}  // namespace

// Deletions and updates IKE asks for: dead at once, outbound killed at once,
// inbound after IPSEC_DELAYED_DELETE_IN_SA seconds on the deferred queue,
// rekeyed predecessors killed early, killall. Kernel kills are recorded; the
// other kernel calls fail (no module in this process).
#include "sadb/sadb_ike_delete.h"

#include "kt/wait.h"
#include "reactor.h"
#include "sadb/sadb_lookup.h"
#include "sadb_fixture.h"
#include "settingstore/server.h"

namespace {

const IkeIpPort kPeerA{0x0A000002, 500}, kPeerB{0x0A000003, 4500};
const IkeDeleteSaReason kDeletePayload = static_cast<IkeDeleteSaReason>(8);

class IkeDeletes : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        delay_ = LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.getValue();
    }
    void TearDown() override {
        LPSADB::killall();
        LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.setValue(delay_);
        st::SadbTest::TearDown();
    }
    static void set_delay(unsigned seconds) { LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.setValue(seconds); }
    // The last message 364's text after its catalogue prefix.
    std::string info_text() {
        std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
        return texts.empty() ? std::string() : strip(texts.back());
    }
    static std::string strip(const std::string& text) {
        const std::string prefix = "LPSADB\tLOG_MSG_LP_SADB_INFO: ";
        return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    }
    static std::vector<uint32_t> waiting() {
        std::vector<uint32_t> out;
        for (const auto& t : LPSADB::g_deleter.tasks()) out.push_back(t.sa_idx);
        return out;
    }
    unsigned delay_ = 5;
};

TEST_F(IkeDeletes, ZeroDelayKillsBothSidesAtOnce) {
    set_delay(0);
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x101, 0x201}, 0xA1, kPeerA);
    log_.take();
    EXPECT_EQ(LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x101, true, kDeletePayload), 0x201u);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{b->esp->out.sa_idx, b->esp->in.sa_idx})) << "outbound first";
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(b->delete_reason.load(), 8u);
    EXPECT_EQ(info_text(),
              "sadbDeleteInSa spi-in: 01010000 (delete pair), reason: DeletePayload, sa-out found, spi-out 01020000");
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, 0x101), 0u);

    // Already dead: nothing marked, nothing killed, the not-alive texts.
    st::kills().clear();
    EXPECT_EQ(LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x101, true, static_cast<IkeDeleteSaReason>(13)), 0x201u);
    EXPECT_TRUE(st::kills().empty());
    EXPECT_EQ(info_text(),
              "sadbDeleteInSa spi-in: 01010000 (delete pair), reason: Unknown, sa-out not alive, spi-out 01020000"
              ", sa-in not alive");
    EXPECT_EQ(LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x999, true, static_cast<IkeDeleteSaReason>(0)), 0u);
    EXPECT_EQ(info_text(), "sadbDeleteInSa spi-in: 99090000 (delete pair), reason: Unknown, sa not found");
    EXPECT_TRUE(st::kills().empty());
}

TEST_F(IkeDeletes, ASingleInboundDeletionLeavesTheOutboundSaAndWaits) {
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x101, 0x201}, 0xA1, kPeerA);
    EXPECT_EQ(LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x101, false, kDeletePayload), 0x201u);
    EXPECT_TRUE(st::kills().empty()) << "the inbound SA waits for the default 5 s";
    EXPECT_EQ(waiting(), (std::vector<uint32_t>{b->esp->in.sa_idx}));
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, 0x101), 0u) << "dead for every lookup at once";
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerA, IKE_PROTO_ESP, 0x201), 0xA1u) << "the outbound SA still lives";

    // killall: queue emptied without kills, every SA dead.
    LPSADB::killall();
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(st::kills().empty());
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerA, IKE_PROTO_ESP, 0x201), 0u);
}

TEST_F(IkeDeletes, OutboundDeletionMatchesThePeerOfASharedSpi) {
    set_delay(0);
    LPSADB::sa_bundle_t* a = st::insert_bundle({0x101, 0x222}, 0xA1, kPeerA);
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x102, 0x222}, 0xB1, kPeerB);
    log_.take();
    EXPECT_EQ(LPSADB::sadb_delete_out_sa(0xB1, kPeerB, IKE_PROTO_ESP, 0x222, true, static_cast<IkeDeleteSaReason>(11)),
              0x102u);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{b->esp->out.sa_idx, b->esp->in.sa_idx}));
    EXPECT_EQ(info_text(),
              "sadbDeleteOutSa spi-out: 22020000 (delete pair), reason: DPD, proto: 50, remote: 10.0.0.3:4500"
              ", sa-in found, spi-in 02010000");
    EXPECT_EQ(LPSADB::sadbGetSaref(kPeerA, IKE_PROTO_ESP, 0x222), 0xA1u) << "the other peer's pair lives";
    EXPECT_EQ(a->delete_reason.load(), 0u);
    EXPECT_EQ(b->delete_reason.load(), 11u);
}

TEST_F(IkeDeletes, ANewPairDeletedWhileItsPredecessorWaitsKillsThePredecessor) {
    st::ScopedVerbose verbose(true);
    LPSADB::sa_bundle_t* old = st::insert_bundle({0x201, 0x301}, 0xA1, kPeerA);
    st::BundleSpec renewed{0x202, 0x302};
    renewed.esp_rekey = 0x201;
    LPSADB::sa_bundle_t* now = st::insert_bundle(renewed, 0xA1, kPeerA);
    LPSADB::sadbDeleteInSa(IKE_PROTO_ESP, 0x201, true, kDeletePayload);
    EXPECT_EQ(waiting(), (std::vector<uint32_t>{old->esp->in.sa_idx}));
    log_.take();
    LPSADB::sadbDeleteInSa(IKE_PROTO_ESP, 0x202, true, kDeletePayload);
    EXPECT_EQ(st::kills(), (std::vector<uint32_t>{old->esp->out.sa_idx, now->esp->out.sa_idx, old->esp->in.sa_idx}));
    EXPECT_EQ(waiting(), (std::vector<uint32_t>{now->esp->in.sa_idx}));
    bool named = false;
    for (const std::string& t : log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG))
        named = named || t.find("called from: process_task_by_idx, tasks size 1, idx " +
                                std::to_string(now->esp->in.sa_idx)) != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(IkeDeletes, GroupDeletionMarksEverySaOfTheIkeSa) {
    st::ScopedVerbose verbose(true);
    st::insert_bundle({0x101, 0x201}, 0xA1, kPeerA);
    st::insert_bundle({0x102, 0x202}, 0xA1, kPeerA);
    st::insert_bundle({0x103, 0x203}, 0xB1, kPeerB);
    log_.take();
    LPSADB::sadbDeleteSaGroup(0xA1, static_cast<IkeDeleteSaReason>(7), no_log_ident(), "");
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xA1}, no_log_ident()));
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xB1}, no_log_ident()));
    EXPECT_TRUE(st::kills().empty()) << "the kernel deletes the group, no single kills";
    EXPECT_TRUE(waiting().empty());
    std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(strip(texts.front()), "sadbDeleteSaGroup saref: A100000000000000, reason: DeleteIkeSa, fail");
    log_.take();
    LPSADB::sadbDeleteSaGroup(0xC1, static_cast<IkeDeleteSaReason>(7), no_log_ident(), "");
    EXPECT_EQ(info_text(), "sadbDeleteSaGroup saref: C100000000000000, reason: DeleteIkeSa, saref not found");

    // Rekeyed IKE SA and a new NAT mapping: the record moves, the peer changes.
    LPSADB::sadbUpdateSaRef(0xB1, 0xB2, no_log_ident());
    EXPECT_EQ(info_text(), "sadbUpdateSaRef old saref: B100000000000000, new saref: B200000000000000");
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0xB2}, no_log_ident()));
    EXPECT_FALSE(LPSADB::sadbExistsAnySa(uint64_t{0xB1}, no_log_ident()));
    const IkeIpPort moved{0x0A000009, 4501};
    EXPECT_FALSE(LPSADB::sadb_update_remote_ip_port(0xB2, moved)) << "no module in this process";
    EXPECT_EQ(LPSADB::sadbGetSaref(moved, IKE_PROTO_ESP, 0x203), 0xB2u);
    EXPECT_FALSE(LPSADB::sadbPeerAlive(0xB2, no_log_ident()));
}

// The timer: inbound SAs wait on the queue in the order of their times; one
// timer, armed for the first, kills it and is armed again for the next.
// Due times are whole seconds of the clock and the timers are served up to a
// second late, so the delays leave a second and more on either side of the
// first kill: the queue is seen whole before it and with one SA after it.
TEST_F(IkeDeletes, TheTimerKillsTheWaitingSasInTurn) {
    ASSERT_EQ(InitReactor(), 0);
    set_delay(2);
    LPSADB::sa_bundle_t* a = st::insert_bundle({0x101, 0x201}, 0xA1, kPeerA);
    LPSADB::sa_bundle_t* b = st::insert_bundle({0x102, 0x202}, 0xA1, kPeerA);
    LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x101, true, kDeletePayload);
    set_delay(4);
    LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, 0x102, true, kDeletePayload);
    EXPECT_EQ(waiting(), (std::vector<uint32_t>{a->esp->in.sa_idx, b->esp->in.sa_idx}));
    EXPECT_TRUE(kt::eventually([&] { return waiting() == std::vector<uint32_t>{b->esp->in.sa_idx}; }));
    EXPECT_TRUE(kt::eventually([] { return waiting().empty(); }));
    // Each kill is made under the queue's lock before its task goes.
    EXPECT_EQ(st::kills(),
              (std::vector<uint32_t>{a->esp->out.sa_idx, b->esp->out.sa_idx, a->esp->in.sa_idx, b->esp->in.sa_idx}));
    LPSADB::killall();
    FreeReactor();
}

}  // namespace

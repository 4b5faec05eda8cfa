// The daemon's stages "LP" and "IKE" in one process over the real packet
// module host, in a network namespace of the test's own: the SA database is
// bound to the real engine from the IKE stage on and stays bound after it,
// the policy activator and listener live with that stage, and the LP stage's
// stop frees what is left without the kernel. The event log is recorded.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include "cmdlink/registered_listener.h"
#include "cp/cryptofront.h"
#include "filtdb/filtdb_internal.h"
#include "frame/stages.h"
#include "host_fixture.h"
#include "ike/ike_init.h"
#include "ike/ike_interface.h"
#include "ike/ike_payloads.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "lsp/lsp_listener.h"
#include "prodinfo.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_storage.h"
#include "sadb_fixture.h"

namespace {

constexpr unsigned kBundleRequest = 383, kBundleRequestFailed = 384, kBundlePush = 385, kBundlePushFailed = 386;
// A TCP packet from 10.0.0.1:1234 to 10.0.0.2:80 waiting on a filter.
const kern_sel_range_t kTcpPacket = {0x0A000002, 6u << 24 | 80, 0x0A000001, 6u << 24 | 1234};
const IkeIpPort kPeer{0x0A000002, 500};

void quiet_cp_log(const char*, int, int, const char*) {}

// Holds bridge module 5 while it lives.
class ModuleFiveProbe : public RegisteredListener {
public:
    ModuleFiveProbe() : RegisteredListener(5) {}
    ~ModuleFiveProbe() override { Unregister(); }
    bool ExecCommand(BridgeSession&, long, const std::string&, std::string&) override { return false; }
};

std::vector<std::string> textsOf(const std::vector<kt45::Logged>& logged, unsigned id) {
    std::vector<std::string> out;
    for (const kt45::Logged& l : logged)
        if (l.id == id) out.push_back(l.text);
    return out;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class StageBinding : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        // The engine's sockets and the module host's interfaces are this test's own.
        ASSERT_EQ(0, unshare(CLONE_NEWNET));
        ASSERT_EQ(0, kt::run({"ip", "link", "set", "lo", "up"}).status);
        host.reset(new kt45::RealModule);
        ASSERT_TRUE(host->ready()) << host->log();
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        ASSERT_EQ(CP_OK, CP_Init(&zero, 1, quiet_cp_log));
        up(cp_);
        // The channel without the kernel's log settings, which need the daemon's log.
        MRV_STATUS status = MRV_FAILED;
        kernReceiverTable() = kernDaemonReceivers();
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &status));
        up(kern_);
        ASSERT_EQ(MRV_OK, x_InitReactor());
        up(reactor_);
        ASSERT_EQ(MRV_OK, x_filtdb_init());
        up(filtdb_);
        ASSERT_EQ(MRV_OK, x_pcap_init());
        up(pcap_);
        ASSERT_EQ(MRV_OK, x_rri_init());
        up(rri_);
        LPSADB::kernel_sa_kill = st::recorded_kill;
        st::kills().clear();
    }
    void TearDown() override {
        if (ike_) x_IKE_Fini();
        if (lp_) x_finiLP();
        if (rri_) x_rri_fini();
        if (pcap_) x_pcap_fini();
        if (filtdb_) x_filtdb_fini();
        if (reactor_) x_FiniReactor();
        if (kern_) mrv_kern_fini();
        if (cp_) CP_Finit();
        host.reset();
    }
    static void up(bool& flag) { flag = true; }

    kt45::KernLog log_;
    std::unique_ptr<kt45::RealModule> host;
    bool cp_ = false, kern_ = false, reactor_ = false, filtdb_ = false, pcap_ = false, rri_ = false, lp_ = false,
         ike_ = false;
};

TEST_F(StageBinding, TheSaDatabaseMeetsTheEngineFromStageIkeOn) {
    st::ScopedVerbose verbose(true);  // the filter database logs its pushes
    ASSERT_EQ(MRV_OK, x_initLP());
    lp_ = true;
    EXPECT_EQ(nullptr, LPSADB::lp_sadb_ike_interface());
    EXPECT_EQ(nullptr, LSPCmdListener_get());

    // No engine yet: the packet waiting on the default policy's filter gets a
    // drop bundle and IKE is not asked.
    uint32_t waiting_on = 0;
    {
        std::shared_lock<std::shared_mutex> lock(g_filtdb_lock);
        for (const aux_index_t at : {AUX_DDP_PASS_ALL, AUX_DDP_DROP_ALL})
            if (g_filtdb.aux[at].live()) waiting_on = g_filtdb.aux[at].cookie;
    }
    ASSERT_NE(0u, waiting_on);
    log_.take();
    filtwcb_sfilt_bundle_request(waiting_on, 0, &kTcpPacket);
    std::vector<kt45::Logged> logged = log_.take();
    EXPECT_TRUE(textsOf(logged, kBundleRequest).empty());
    const std::vector<std::string> failed = textsOf(logged, kBundleRequestFailed);
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(std::string::npos, failed[0].find("remote: 10.0.0.2:tcp:80, local: 10.0.0.1:tcp:1234")) << failed[0];
    // The default policy's filter applies no IPsec, so the module may refuse
    // the bundle (386); what matters is that a drop bundle was offered.
    std::vector<std::string> pushes = textsOf(logged, kBundlePush);
    for (const std::string& refused : textsOf(logged, kBundlePushFailed)) pushes.push_back(refused);
    ASSERT_EQ(1u, pushes.size());
    EXPECT_NE(std::string::npos, pushes[0].find(" DROP ")) << pushes[0];

    ASSERT_EQ(MRV_OK, x_IKE_Init());
    ike_ = true;
    // Every received datagram is checked on arrival by its version's payload
    // rules before any parser reads it.
    for (const auto& payload : {std::make_pair(1u, (unsigned)IKE1_PLD_SA), std::make_pair(1u, (unsigned)IKE1_PLD_N),
                                std::make_pair(2u, (unsigned)IKE2_PLD_SA), std::make_pair(2u, (unsigned)IKE2_PLD_N),
                                std::make_pair(2u, (unsigned)IKE2_PLD_EF)})
        EXPECT_NE(nullptr, ikePayloadHandlers(payload.first, payload.second)->check)
            << "version " << payload.first << " payload " << payload.second;
    EXPECT_NE(nullptr, ikeProtocol.notifyPeer) << "unprotected error answers";
    IkeRequestsInterface* const engine = IKE_GetInterface();
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(engine, LPSADB::lp_sadb_ike_interface());
    EXPECT_NE(nullptr, LSPCmdListener_get());
    // The start asked for the system policy in the name of the initialisation.
    std::vector<std::string> requests;
    EXPECT_TRUE(kt::eventually([&] {
        for (const kt45::Logged& l : log_.take())
            if (l.text.find("Initiated by:") != std::string::npos) requests.push_back(l.text);
        return !requests.empty();
    }));
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(endsWith(requests[0], " - initialization")) << requests[0];

    x_IKE_Fini();
    ike_ = false;
    EXPECT_EQ(engine, LPSADB::lp_sadb_ike_interface()) << "the binding outlives the stage";
    EXPECT_EQ(nullptr, LSPCmdListener_get());
    // Module 5 is free again; the LP stage's second stop of the listener must
    // not take it from whoever holds it then.
    ModuleFiveProbe probe;
    ASSERT_TRUE(probe.Register());

    // A kernel event for a bundle left over meets the stopped engine: it
    // refuses the deletion, so the SA database kills the SAs itself.
    LPSADB::sa_bundle_t* left = st::insert_bundle({0x101, 0x201}, 0xA1, kPeer);
    const uint32_t in_idx = left->esp->in.sa_idx, out_idx = left->esp->out.sa_idx;
    st::insert_bundle({0x102, 0x202}, 0xA2, kPeer);
    const _spi_with_proto in[] = {{0x101, 50}}, out[] = {{0x201, 50}};
    LPSADB_sa_hard_lifetime_expired(0xA1, kPeer.address, kPeer.port, in, 1, out, 1);
    EXPECT_EQ((std::vector<uint32_t>{in_idx, out_idx}), st::kills());
    LPSADB_sa_start_dpd(0xA2);
    EXPECT_FALSE(engine->IkeCheckLiveness(0xA2));

    // The LP stage frees both bundles without a kernel call.
    st::kills().clear();
    x_finiLP();
    lp_ = false;
    EXPECT_TRUE(st::kills().empty());
    {
        LPSADB::read_lock_t lock;
        EXPECT_TRUE(LPSADB::g_sadb.bundles.empty());
    }
    ModuleFiveProbe second;
    EXPECT_FALSE(second.Register()) << "the first probe still holds module 5";
}

}  // namespace

// Activations with the daemon's own collaborators against the real packet
// module host: the host captures in one namespace, a peer pings it from
// another, and policy files decide what passes. The interfaces manager lists
// the host's namespace; the filter database, the SA database and the IKE
// engine are the daemon's (no IKE SA is negotiated here). Needs root,
// network namespaces and ping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "filtdb/filtdb_internal.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kt/support.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_sources.h"
#include "netns.h"
#include "netns_interfaces.h"
#include "niid/niid_manager.h"
#include "null_instance.h"
#include "policy/lp_cfg.h"
#include "prodinfo.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_spi.h"
#include "sadb/sadb_storage.h"
#include "settingstore/server.h"

namespace {

enum : unsigned {
    LOG_MSG_LPSADB_SET_NEW_LSP_RULE = 380,
    LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES = 382,
    MSG_FILE_OK = 487,
    MSG_FILE_FAILED = 489
};
constexpr uint32_t kNullCipher = 0x1001A00;   // the engine's NULL cipher
constexpr uint32_t kSha1Hmac96 = 0x46001400;  // 12-byte check value

// A policy whose one filter passes or drops what the peer sends.
std::string policy(const char* title, const char* filter) {
    return std::string("header hdr ( title = \"") + title + "\" )\n" + filter + "\n";
}
const char* const kPassPeer = "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) rules = (PASS) )";
const char* const kDropPeer = "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) )";
// The parser takes it; the module knows no such firewall procedure.
const char* const kRefused =
    "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) rules = (PASS) firewall = no_such_proc <a=1> )";

// Traffic between two nets behind the peer's tunnel endpoint 10.85.0.2, in
// bundles of ESP alone (NULL cipher); the first policy also takes AH with
// ESP, the second does not.
std::string tunnelPolicy(const char* title, bool withAh) {
    return std::string("header hdr ( title = \"") + title +
           "\" )\n"
           "filter f_tunnel ( peer = netobj ( ip = 10.86.0.0/24 ) local = netobj ( ip = 10.87.0.0/24 ) rules = (r_esp) "
           ")\n"
           "rule_ipsec r_esp ( keyman = k_peer tunnel = tunnel ( remote = netip ( ip = 10.85.0.2 ) ) bundles = (esp)" +
           (withAh ? ", (ah, esp)" : "") +
           " )\n"
           "rule_isakmp k_peer ( remote = netpeer ( ip = 10.85.0.2 ) keyman = ike_common )\n"
           "proto_ike ike_common ( auth_mm = psk transforms = ike_set )\n"
           "params_ike ike_set ( cipher = AES-CBC-K256 hash = SHA2_256 group = MODP_2048 )\n"
           "auth_ike_key psk ( id_remote = ipsecid ( name_ip = USER_SPECIFIC_DATA ) secret = key1 )\n"
           "proto_esp esp ( transforms = params_esp ( cipher = NULL ) )\n"
           "proto_ah ah ( transforms = params_ah ( integrity = SHA1-HMAC-H96 ) )\n";
}

// The IKE SAs the engine would report established, with the new policy's
// ISAKMP rule: no IKE SA is negotiated here, so this stands in for the
// engine's own answer.
std::vector<uint64_t> g_establishedIkeSas;
void establishedIkeSas(lsp_rebind_map_t& rules) {
    LPCFG_read_lock lock;
    for (const LPCFG::cfg_filter_t* f : lp_cfg_get_filters())
        if (!f->rules.empty() && !f->rules[0].rules.empty() && f->rules[0].rules[0]->keyman != nullptr)
            for (uint64_t ref : g_establishedIkeSas) rules[ref].push_back(f->rules[0].rules[0]->keyman->id);
}

class LspActivationHost : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        KT_REQUIRE_PROGRAM("ping");
        if (!net_.add("a") || !net_.add("b") ||
            !net_.link("a", "10.85.0.1/24", "b", "10.85.0.2/24", "02:00:00:00:85:01", "02:00:00:00:85:02"))
            GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net_.why();
        const std::string queue = std::to_string(3000 + getpid() % 30000);
        host_.reset(new nt::Host(net_.name("a"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "host.log"));
        ASSERT_TRUE(host_->waitFor("capturing through NFQUEUE")) << host_->log();
        MRV_STATUS st = MRV_FAILED;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
        linked_ = true;
        lp_filtdb_channel_started();
        ASSERT_TRUE(lp_filtdb_init());
        filtdb_ = true;
        named_.reset(new ft::NamedInterface(net_.dev("a", "b"), "lan"));
        RNetworkInterfacesManager& manager = *GetRNetworkInterfacesManager();
        ASSERT_TRUE(ft::updateInterfacesIn(net_.name("a"), manager));
        ASSERT_TRUE(manager.niidLoaded());

        // The stored-policy database keeps each activated text.
        kt::shell("mkdir -p '" + std::string(systemVarEtcDir()) + "'");
        savedOps_ = g_lsp_apply_ops;
        g_lsp_apply_ops = lsp_apply_daemon_ops();
        g_lsp_activator = &activator_;
        savedKeep_ = LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.getValue();
        // The module's default policy drops everything until a policy is active.
        ASSERT_TRUE(mrv_ldef_set(0));
        ASSERT_TRUE(lp_filtdb_activate_ddp());
    }
    void TearDown() override {
        for (CP_HANDLE h : opened_) cp_vpn_app_close(h);
        if (filtdb_) {
            std::string result;
            (void)lsp_system_activate_ddp(activator_, 0, &result);  // tearing down
            lp_filtdb_fini();
        }
        g_lsp_activator = nullptr;
        g_lsp_apply_ops = savedOps_;
        LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(savedKeep_);
        if (linked_) {
            mrv_kern_fini();
            lp_filtdb_channel_ended();
        }
        if (cp_) CP_Finit();
    }

    static void quietCpLog(const char*, int, int, const char*) {}
    // The crypto provider, whose algorithm instances live in the module.
    bool cryptoUp() {
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        cp_ = CP_Init(&zero, 1, quietCpLog) == CP_OK;
        return cp_;
    }
    IkeCryptoHandle instance() {
        CP_HANDLE h = nullptr;
        st::null_cipher_handle(&h);
        if (h != nullptr) opened_.push_back(h);
        return h;
    }
    // A bundle of the active policy's tunnel filter and rule, installed
    // through the SA database for the IKE SA `ref`: ESP (NULL cipher), with
    // AH before it when asked. The ESP pair's inbound SA index, 0 on failure.
    uint32_t install(uint64_t ref, bool withAh, uint32_t peerSpi) {
        FILTER_ID filter;
        IPSEC_RULE_ID rule;
        {
            LPCFG_read_lock lock;
            const LPCFG::cfg_filter_t* f = lp_cfg_get_filters().front();
            filter = f->id;
            rule = f->rules[0].rules[0]->id;
        }
        IkeIPsecSa sa;
        IkeIPsecSa::Slot& e = sa.slots[LPSADB::SA_SLOT_ESP];
        e.spi[0] = htonl(peerSpi);
        e.spi[1] = LPSADB::generateNewSPI_ESP();
        e.words[2] = kNullCipher;
        e.crypto[0] = instance();
        e.crypto[1] = instance();
        e.hard.seconds = 3600;
        e.soft.seconds = 3000;
        if (withAh) {
            IkeIPsecSa::Slot& a = sa.slots[LPSADB::SA_SLOT_AH];
            a.spi[0] = htonl(peerSpi + 1);
            a.spi[1] = LPSADB::generateNewSPI_AH();
            a.words[1] = kSha1Hmac96;
            a.crypto[0] = instance();
            a.crypto[1] = instance();
        }
        IkeIPsecEncap encap;
        encap.mode = 1;
        encap.localAddr = 0x0A550001;
        encap.remote = IkeIpPort(0x0A550002, 0);
        IkeTrSel sel;
        sel.first[0].kind = sel.first[1].kind = IkeSingleTrSel::SINGLE;
        sel.first[0].first = 0x0A570001;
        sel.first[1].first = 0x0A560001;
        IkeId peer;
        peer.set(IKE_ID_FQDN, "peer", 4);
        if (!LPSADB::sadbCreateSaBundle(filter, rule, peer, ref, encap, sel, {sa}, no_log_ident())) return 0;
        LPSADB::read_lock_t lock;
        for (uint32_t i = 1; i < 64; ++i)
            if (const LPSADB::sa_bundle_t* b = lock.sa_bundle_get(i))
                if (b->esp != nullptr && b->esp->out.spi == htonl(peerSpi)) return b->esp->in.sa_idx;
        return 0;
    }
    static bool inModule(uint32_t inIndex) {
        uint8_t in[MRV_IN_SA_STAT_SIZE], out[MRV_OUT_SA_STAT_SIZE];
        return mrv_in_sa_stat_get(inIndex, in) || mrv_out_sa_stat_get(inIndex + 1, out);
    }
    static size_t bundles() { return LPSADB::read_lock_t().stats_get().bundles; }

    bool ping() { return net_.shell("b", "ping -c 2 -i 0.2 -W 1 10.85.0.1").status == 0; }
    // A policy file activated the way the file source does it.
    bool activate(const std::string& name, const std::string& text, std::string& result) {
        const std::string path = kt::testRoot() + "/" + name + ".lsp";
        kt::writeFile(path, text);
        result.clear();
        return lsp_system_activate_file(activator_, path, text, result);
    }
    // The texts of a message logged since the last look at the log.
    std::vector<std::string> logged(unsigned id) { return log_.textsOf(id); }

    nt::Namespaces net_{"lsa"};
    std::unique_ptr<nt::Host> host_;
    std::unique_ptr<ft::NamedInterface> named_;
    kt45::KernLog log_;
    LSPactivator_t activator_;
    LSPapply_ops_t savedOps_;
    std::vector<CP_HANDLE> opened_;
    bool linked_ = false, filtdb_ = false, savedKeep_ = false, cp_ = false;
};

TEST_F(LspActivationHost, PolicyFilesDecideRealTrafficAndARefusedOneLeavesTheLastInForce) {
    EXPECT_FALSE(ping()) << "the default policy drops all";
    std::string result;
    ASSERT_TRUE(activate("pass", policy("pass", kPassPeer), result)) << result;
    EXPECT_TRUE(result.empty()) << result;
    std::vector<std::string> ok = logged(MSG_FILE_OK);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_NE(ok[0].find("pass.lsp"), std::string::npos) << ok[0];
    EXPECT_TRUE(ping()) << host_->log();

    ASSERT_TRUE(activate("drop", policy("drop", kDropPeer), result)) << result;
    EXPECT_EQ(logged(MSG_FILE_OK).size(), 1u);
    EXPECT_FALSE(ping());

    ASSERT_TRUE(activate("pass", policy("pass", kPassPeer), result)) << result;
    EXPECT_TRUE(ping());
    log_.take();
    EXPECT_FALSE(activate("refused", policy("refused", kRefused), result));
    EXPECT_NE(result.find("can't load filters to driver"), std::string::npos) << result;
    EXPECT_EQ(logged(MSG_FILE_FAILED).size(), 1u);
    EXPECT_TRUE(logged(MSG_FILE_OK).empty());
    EXPECT_TRUE(ping()) << "the last active policy still decides";
    {
        std::lock_guard<std::recursive_mutex> guard(activator_.lock);
        EXPECT_EQ(activator_.info.title, "pass");
    }
}

// With SAVE_SA_ON_RELOAD_LSP the bundles of established IKE SAs that the new
// policy still allows are rebound, the others killed; without it every one
// goes.
TEST_F(LspActivationHost, SurvivingBundlesAreReboundOrKilledAndWithoutSurvivalAllGo) {
    ASSERT_TRUE(cryptoUp());
    std::string result;
    ASSERT_TRUE(activate("tunnel", tunnelPolicy("tunnel", true), result)) << result;
    const uint32_t kept = install(0x11, false, 0x0A0B0C01);
    const uint32_t withAh = install(0x11, true, 0x0A0B0C11);
    const uint32_t orphan = install(0x22, false, 0x0A0B0C21);
    ASSERT_NE(kept, 0u) << host_->log();
    ASSERT_NE(withAh, 0u) << host_->log();
    ASSERT_NE(orphan, 0u) << host_->log();
    ASSERT_EQ(bundles(), 3u);
    for (uint32_t index : {kept, withAh, orphan}) EXPECT_TRUE(inModule(index)) << index;

    // Only the IKE SA 0x11 is established; the new policy takes no AH.
    LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(true);
    g_lsp_apply_ops.rebind_ike_sas = establishedIkeSas;
    g_establishedIkeSas = {0x11};
    log_.take();
    ASSERT_TRUE(activate("tunnel2", tunnelPolicy("tunnel without AH", false), result)) << result;
    std::vector<std::string> rebound, dropped;
    for (const kt45::Logged& l : log_.take()) {
        if (l.id == LOG_MSG_LPSADB_SET_NEW_LSP_RULE) rebound.push_back(l.text);
        if (l.id == LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES) dropped.push_back(l.text);
    }
    ASSERT_EQ(rebound.size(), 1u);
    EXPECT_NE(rebound[0].find("f_tunnel->r_esp"), std::string::npos) << rebound[0];
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find("rule not found"), std::string::npos) << dropped[0];
    EXPECT_NE(dropped[1].find("IKE SA deleted"), std::string::npos) << dropped[1];
    EXPECT_TRUE(kt::eventually([&] { return !inModule(withAh) && !inModule(orphan); })) << host_->log();
    EXPECT_TRUE(inModule(kept)) << "rebound, still in the module";
    // The SA database lets a killed bundle go when the module reports it destroyed.
    EXPECT_TRUE(kt::eventually([&] { return bundles() == 1u; })) << bundles();

    // Without survival the next policy starts with no SA at all.
    LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(false);
    ASSERT_TRUE(activate("tunnel", tunnelPolicy("tunnel", true), result)) << result;
    EXPECT_TRUE(kt::eventually([&] { return !inModule(kept); })) << host_->log();
    EXPECT_TRUE(kt::eventually([&] { return bundles() == 0u; })) << bundles();
    EXPECT_TRUE(LPSADB::g_sadb.ike_sas.empty()) << "the IKE SA records too";
}

}  // namespace

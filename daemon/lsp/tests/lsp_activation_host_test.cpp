// Activations with the daemon's own collaborators against the real packet
// module host: the host captures in one namespace, a peer pings it from
// another, and policy files decide what passes. The interfaces manager lists
// the host's namespace; the filter database, the SA database and the IKE
// engine are the daemon's (no IKE SA is negotiated here). Needs root,
// network namespaces and ping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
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
#include "policy/lp_cfg.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

enum : unsigned { MSG_FILE_OK = 487, MSG_FILE_FAILED = 489 };

// A policy whose one filter passes or drops what the peer sends.
std::string policy(const char* title, const char* filter) {
    return std::string("header hdr ( title = \"") + title + "\" )\n" + filter + "\n";
}
const char* const kPassPeer = "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) rules = (PASS) )";
const char* const kDropPeer = "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) )";
// The parser takes it; the module knows no such firewall procedure.
const char* const kRefused = "filter f_peer ( peer = netobj ( ip = 10.85.0.2 ) rules = (PASS) firewall = no_such_proc <a=1> )";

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
        if (filtdb_) {
            std::string result;
            lsp_system_activate_ddp(activator_, 0, &result);
            lp_filtdb_fini();
        }
        g_lsp_activator = nullptr;
        g_lsp_apply_ops = savedOps_;
        LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(savedKeep_);
        if (linked_) {
            mrv_kern_fini();
            lp_filtdb_channel_ended();
        }
    }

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
    bool linked_ = false, filtdb_ = false, savedKeep_ = false;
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

}  // namespace

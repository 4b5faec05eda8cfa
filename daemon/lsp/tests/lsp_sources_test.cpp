// Activation by source over the real stored-policy database, with the
// application's collaborators scripted: the messages of each way, what is
// stored and recorded, the fallbacks to the default driver policy, and the
// text of the active policy for a console.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "kern_log.h"
#include "kt/support.h"
#include "lsp/lsp_configdb.h"
#include "lsp/lsp_request.h"
#include "lsp/lsp_sources.h"
#include "lsp_fake_policy.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

using lsptest::g_calls;
using lsptest::rec;

using lsptest::fakeLdef;
using lsptest::fakeTitle;
using lsptest::g_ldefCode;

class LspSources : public ::testing::Test {
protected:
    void SetUp() override {
        kt::shell("rm -rf '" + etc() + "' && mkdir -p '" + etc() + "'");
        savedOps_ = g_lsp_apply_ops;
        g_lsp_apply_ops = lsptest::scriptedApply();
        savedLdef_ = g_lsp_ldef_get;
        g_lsp_ldef_get = fakeLdef;
        g_lsp_get_title = fakeTitle;
        g_ldefCode = LSP_DDP_PASS_ALL;
        g_calls.clear();
        savedCommand_ = LPARAMS::server.HA.ON_ACTIVATE_LSP.getValue();
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue("notify");
        g_lsp_activator = &activator_;
    }
    void TearDown() override {
        g_lsp_activator = nullptr;
        g_lsp_apply_ops = savedOps_;
        g_lsp_ldef_get = savedLdef_;
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue(savedCommand_);
        kt::shell("rm -rf '" + etc() + "'");
    }
    static std::string etc() { return systemVarEtcDir(); }
    // The ids of the LP messages logged since the last look.
    std::vector<unsigned> ids() {
        std::vector<unsigned> out;
        for (const kt45::Logged& l : log_.take())
            if (l.id >= 478 && l.id <= 509) out.push_back(l.id);
        return out;
    }
    std::string view() {
        std::string text;
        lp_sadb_view_current_lsp(text);
        return text;
    }

    kt45::KernLog log_;
    LSPactivator_t activator_;
    LSPapply_ops_t savedOps_;
    bool (*savedLdef_)(uint32_t*) = nullptr;
    std::string savedCommand_;
};

TEST_F(LspSources, FileSourceGivenAndStored) {
    std::string result;
    EXPECT_TRUE(lsp_system_activate_file(activator_, "/etc/p.lsp", "good 1", result));
    EXPECT_EQ(ids(), std::vector<unsigned>{487});
    EXPECT_EQ(activator_.info.type, LSP_TYPE_FILE);
    EXPECT_EQ(activator_.info.path, "/etc/p.lsp");
    EXPECT_EQ(activator_.info.hash, LPSADB::calc_lsp_hash("good 1"));
    EXPECT_FALSE(activator_.info.from_db);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"parse good 1", "shell notify"}));
    EXPECT_EQ(view(), "good 1");

    CONFIGDB::FROM_FILE_t entry;
    ASSERT_TRUE(entry.load());
    EXPECT_EQ(entry.path, "/etc/p.lsp");
    EXPECT_EQ(entry.title, "Title");

    // A text that does not apply: 489, nothing stored, the old record stays.
    g_calls.clear();
    result.clear();
    EXPECT_FALSE(lsp_system_activate_file(activator_, "/etc/q.lsp", "bad", result));
    EXPECT_EQ(ids(), std::vector<unsigned>{489});
    EXPECT_EQ(result, "bad policy");
    EXPECT_EQ(activator_.info.path, "/etc/p.lsp");
    ASSERT_TRUE(entry.load());
    EXPECT_EQ(entry.path, "/etc/p.lsp");

    // The stored copy comes back.
    g_calls.clear();
    activator_.info = LSPinfo_t();
    (void)lsp_system_activate_file_from_db(activator_, result);  // the log and the state are checked
    EXPECT_EQ(ids(), std::vector<unsigned>{488});
    EXPECT_TRUE(activator_.info.from_db);
    EXPECT_EQ(activator_.info.path, "/etc/p.lsp");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"parse good 1", "shell notify"}));
}

TEST_F(LspSources, StoredCopiesThatFailOrAreMissingEndInTheDefaultDriverPolicy) {
    struct Case {
        const char* what;
        bool hmc;
        const char* stored;  // null: nothing stored
        bool deleteBody;
        std::vector<unsigned> ids;
    } cases[] = {
        // A copy that is there and cannot be read is reported; none stored
        // yet (a first start) is no failure: the default driver policy's 478 says it.
        {"file, body deleted", false, "good", true, {493, 478}},
        {"file, nothing stored", false, nullptr, false, {478}},
        {"file, stored text fails", false, "bad", false, {491, 478}},
        {"server, nothing stored", true, nullptr, false, {478}},
        {"server, body deleted", true, "good", true, {486, 478}},
        {"server, stored text fails", true, "bad", false, {484, 478}},
        {"server, restored", true, "good", false, {482}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kt::shell("rm -rf '" + etc() + "' && mkdir -p '" + etc() + "'");
        if (c.stored != nullptr) {
            std::string text = c.stored;
            CONFIGDB::FROM_FILE_t file;
            CONFIGDB::FROM_HMC_t server;
            CONFIGDB::CONFIG_t& entry = c.hmc ? static_cast<CONFIGDB::CONFIG_t&>(server) : file;
            entry.hash = LPSADB::calc_lsp_hash(text);
            entry.text = &text;
            file.path = "/etc/p.lsp";
            ASSERT_TRUE(entry.save());
            if (c.deleteBody) {
                std::string body;
                ASSERT_TRUE(CONFIGDB::get_lsp_path_by_hash(entry.hash, body));
                ASSERT_EQ(unlink(body.c_str()), 0);
            }
        }
        activator_.info = LSPinfo_t();
        activator_.info.type = LSP_TYPE_FILE;
        g_calls.clear();
        log_.take();
        std::string result;
        if (c.hmc)
            (void)lsp_system_activate_hmc_from_db(activator_, false, &result);  // the log is checked
        else
            (void)lsp_system_activate_file_from_db(activator_, result);  // the log is checked
        EXPECT_EQ(ids(), c.ids);
        const bool ddp = c.ids.back() == 478;
        EXPECT_EQ(activator_.info.type, ddp ? LSP_TYPE_DDP : LSP_TYPE_HMC);
        if (ddp) {
            EXPECT_EQ(g_calls.back(), "ddp");
            EXPECT_TRUE(activator_.info.hash.empty());
            EXPECT_EQ(view(), "DDP: PASS ALL");
        } else {
            EXPECT_EQ(activator_.info.pmp.servers, "localhost");
            EXPECT_FALSE(activator_.info.from_db) << "the caller's value";
        }
    }
}

TEST_F(LspSources, ManagementServerText) {
    std::string result;
    EXPECT_TRUE(lsp_system_activate_hmc(activator_, "good hmc", result));
    EXPECT_EQ(ids(), std::vector<unsigned>{481});
    EXPECT_EQ(activator_.info.type, LSP_TYPE_HMC);
    EXPECT_EQ(activator_.info.pmp.servers, "localhost");
    CONFIGDB::FROM_HMC_t entry;
    EXPECT_TRUE(entry.load());
    EXPECT_FALSE(lsp_system_activate_hmc(activator_, "bad", result));
    EXPECT_EQ(ids(), std::vector<unsigned>{483});
}

// The default driver policy by the kernel's mode; it runs no command.
TEST_F(LspSources, DefaultDriverPolicyByMode) {
    struct Case {
        uint32_t mode;
        unsigned id;
        const char* view;
    } cases[] = {{LSP_DDP_PASS_ALL, 478, "DDP: PASS ALL"},
                 {LSP_DDP_DROP_ALL, 479, "DDP: DROP ALL"},
                 {LSP_DDP_DROP_ALL_EXCEPT_DHCP, 480, "DDP: DROP ALL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        g_ldefCode = c.mode;
        g_calls.clear();
        (void)lsp_system_activate_ddp(activator_, 0, nullptr);  // the log and the state are checked
        EXPECT_EQ(ids(), std::vector<unsigned>{c.id});
        EXPECT_EQ(activator_.info.ddp, static_cast<int32_t>(c.mode));
        EXPECT_EQ(g_calls, std::vector<std::string>{"ddp"});
        EXPECT_EQ(view(), c.view);
    }
}

TEST_F(LspSources, ViewWithoutAStoredText) {
    activator_.info.type = LSP_TYPE_FILE;
    activator_.info.hash = LPSADB::calc_lsp_hash("gone");
    EXPECT_EQ(view(), "Can't load security policy from config DB");
}

// Through the activator's dispatch: a failing server text tries the stored
// copy, and the first failure's text stays.
TEST_F(LspSources, FailingServerTextFallsBackKeepingTheFirstError) {
    std::string result;
    ASSERT_TRUE(lsp_system_activate_hmc(activator_, "good stored", result));
    LSPsource_routines_t saved = g_lsp_sources;
    g_lsp_sources = lsp_source_routines();
    LSPrequest_t request;
    request.type = LSP_TYPE_HMC;
    request.text = "bad";
    result.clear();
    log_.take();
    activator_.activate(request, nullptr, result);
    g_lsp_sources = saved;
    EXPECT_EQ(ids(), (std::vector<unsigned>{483, 482}));
    EXPECT_EQ(result, "bad policy");
    EXPECT_TRUE(activator_.info.from_db);
}

// Without a management-protocol client a request of that kind restores the
// identity's stored copy, else the default driver policy, and says why it
// went no further.
TEST_F(LspSources, ManagementProtocolWithoutAClient) {
    struct Case {
        const char* what;
        const char* stored;  // null: nothing stored
        std::vector<unsigned> ids;
        std::string prefix;
    } cases[] = {
        {"restored", "good pmp", {495}, ""},
        {"nothing stored", nullptr, {509, 478}, ""},
        {"stored text fails", "bad", {498, 478}, "bad policy; "},
    };
    LSPpmp_params_t params;
    params.auth = PMPAUTH_PSK;
    params.psk_name = "k1";
    params.servers = "10.1.1.1, 10.2.2.2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kt::shell("rm -rf '" + etc() + "' && mkdir -p '" + etc() + "'");
        if (c.stored != nullptr) {
            std::string text = c.stored;
            CONFIGDB::FROM_PMP_t entry;
            entry.pmp_id = "PSK:k1";
            entry.server = "10.2.2.2";
            entry.hash = LPSADB::calc_lsp_hash(text);
            entry.text = &text;
            ASSERT_TRUE(entry.save());
        }
        activator_.info = LSPinfo_t();
        log_.take();
        std::string result;
        EXPECT_FALSE(lsp_system_start_pmp(activator_, params, result));
        EXPECT_EQ(ids(), c.ids);
        EXPECT_EQ(result, c.prefix + "no management protocol client: the server is not contacted");
        if (c.ids.back() == 495) {
            EXPECT_EQ(activator_.info.type, LSP_TYPE_PMP);
            EXPECT_TRUE(activator_.info.from_db);
            EXPECT_EQ(activator_.info.pmp.servers, "10.2.2.2");
            EXPECT_EQ(activator_.info.pmp.psk_name, "k1");
            EXPECT_EQ(view(), "good pmp");
        } else {
            EXPECT_EQ(activator_.info.type, LSP_TYPE_DDP);
        }
    }
}

}  // namespace

// System policy requests from the local parameters: fill, check and their events.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "lsp/lsp_request.h"
#include "kern_log.h"
#include "settingstore/server.h"

namespace {

bool g_ldefAnswers = true;
uint32_t g_ldefCode = 0;
bool fakeLdefGet(uint32_t* code) {
    if (!g_ldefAnswers) return false;
    *code = g_ldefCode;
    return true;
}

class LspRequest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& p = LPARAMS::server.POLICY;
        saved_ = {p.SYSTEM_LSP_SOURCE.getValue(), p.PMP_LOGLEVEL.getValue(), p.PMP_AUTH.getValue(),
                  p.PMP_IDTYPE.getValue(), p.DDP_LOGLEVEL.getValue()};
        savedText_ = {p.SYSTEM_LSP_FROM_FILE.getValue(), p.PMP_SERVERS.getValue(), p.LOCAL_CERT_SUBJECT.getValue(),
                      p.PSK_NAME.getValue(), p.PMP_IDDATA.getValue()};
        g_lsp_ldef_get = fakeLdefGet;
        g_ldefAnswers = true;
        g_ldefCode = 0;
    }
    void TearDown() override {
        auto& p = LPARAMS::server.POLICY;
        p.SYSTEM_LSP_SOURCE.setValue(saved_[0]);
        p.PMP_LOGLEVEL.setValue(saved_[1]);
        p.PMP_AUTH.setValue(saved_[2]);
        p.PMP_IDTYPE.setValue(saved_[3]);
        p.DDP_LOGLEVEL.setValue(saved_[4]);
        p.SYSTEM_LSP_FROM_FILE.setValue(savedText_[0]);
        p.PMP_SERVERS.setValue(savedText_[1]);
        p.LOCAL_CERT_SUBJECT.setValue(savedText_[2]);
        p.PSK_NAME.setValue(savedText_[3]);
        p.PMP_IDDATA.setValue(savedText_[4]);
        g_lsp_ldef_get = mrv_ldef_get_default();
    }
    static bool (*mrv_ldef_get_default())(uint32_t*) { return original_; }

    kt45::KernLog log_;
    std::vector<int> saved_;
    std::vector<std::string> savedText_;
    static bool (*original_)(uint32_t*);
};
bool (*LspRequest::original_)(uint32_t*) = g_lsp_ldef_get;

}  // namespace

TEST_F(LspRequest, SourcesGiveTheirTypesAndFieldsAndTheirEvents) {
    auto& p = LPARAMS::server.POLICY;
    p.SYSTEM_LSP_FROM_FILE.setValue("/etc/p.lsp");
    p.PMP_SERVERS.setValue("10.0.0.1");
    p.PMP_AUTH.setValue(PMPAUTH_SIG);
    p.LOCAL_CERT_SUBJECT.setValue("");
    p.PSK_NAME.setValue("k");
    p.PMP_LOGLEVEL.setValue(2);
    p.DDP_LOGLEVEL.setValue(5);
    g_ldefCode = 0;

    struct Case {
        int source;
        int32_t type;
        bool accepted;
        unsigned event;     // written by the check (rejection) or by the request record
        const char* shown;  // a text the event must hold
    };
    const Case cases[] = {
        {0, LSP_TYPE_DDP, true, 460, "DDP-filters log level: UNKNOWN"},
        {1, LSP_TYPE_FILE, true, 465, "File: /etc/p.lsp"},
        {2, LSP_TYPE_PMP, true, 462, "Certificate: any local certificate"},
        {3, LSP_TYPE_HMC, true, 461, "local Policy Management Server"},
        {7, LSP_TYPE_UNKNOWN, false, 474, "undefined (-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        p.SYSTEM_LSP_SOURCE.setValue(c.source);
        LSPrequest_t request;
        EXPECT_EQ(LSPrequest_fill_from_lparams_(request, nullptr, "initialization"), c.accepted);
        EXPECT_EQ(request.type, c.type);
        if (c.accepted) LSPLOG_REQUEST_(request, nullptr, "initialization");
        std::vector<std::string> texts = log_.textsOf(c.event);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(c.shown), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(":  - initialization"), std::string::npos) << texts[0];
        // Only the source's own fields are filled.
        EXPECT_EQ(request.path.empty(), c.source != 1);
        EXPECT_EQ(request.pmp.servers.empty(), c.source != 2);
        EXPECT_EQ(request.ddp, c.source == 0 ? 0 : LSP_DDP_PASS_ALL);
        EXPECT_EQ(request.pmp.timeout, 10);
        if (c.source == 2) {
            EXPECT_EQ(request.pmp.loglevel, 2);
            EXPECT_TRUE(request.pmp.psk_name.empty());  // not the selected credential
        }
    }
}

TEST_F(LspRequest, RejectionsAndTheirEvents) {
    auto& p = LPARAMS::server.POLICY;
    struct Case {
        int source;
        const char* file;
        const char* servers;
        int auth;
        const char* psk;
        unsigned event;
    };
    const Case cases[] = {
        {1, "", "", PMPAUTH_SIG, "", 469},
        {2, "", "", PMPAUTH_SIG, "", 470},
        {2, "", "10.0.0.1", PMPAUTH_PSK, "", 471},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        p.SYSTEM_LSP_SOURCE.setValue(c.source);
        p.SYSTEM_LSP_FROM_FILE.setValue(c.file);
        p.PMP_SERVERS.setValue(c.servers);
        p.PMP_AUTH.setValue(c.auth);
        p.PSK_NAME.setValue(c.psk);
        LSPrequest_t request;
        EXPECT_FALSE(LSPrequest_fill_from_lparams_(request, nullptr, "on schedule"));
        std::vector<std::string> texts = log_.textsOf(c.event);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("rejected"), std::string::npos);
        const std::string tail = "initiated by:  - on schedule";
        EXPECT_EQ(texts[0].compare(texts[0].size() - tail.size(), tail.size(), tail), 0) << texts[0];
    }
}

TEST_F(LspRequest, PresharedKeyRequestNamesTheIdentityTypeAndNoSubject) {
    auto& p = LPARAMS::server.POLICY;
    p.SYSTEM_LSP_SOURCE.setValue(2);
    p.PMP_SERVERS.setValue("gw.example");
    p.PMP_AUTH.setValue(PMPAUTH_PSK);
    p.PSK_NAME.setValue("key1");
    p.LOCAL_CERT_SUBJECT.setValue("CN=ignored");
    p.PMP_IDTYPE.setValue(PMPID_EMAIL);
    p.PMP_LOGLEVEL.setValue(1);
    LSPrequest_t request;
    ASSERT_TRUE(LSPrequest_fill_from_lparams_(request, nullptr, nullptr));
    EXPECT_EQ(request.pmp.psk_name, "key1");
    EXPECT_TRUE(request.pmp.cert_subject.empty());
    LSPLOG_REQUEST_(request, nullptr, nullptr);
    std::vector<std::string> texts = log_.textsOf(463);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Preshared key: key1 \tIKE id type: Email"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("Log level: EVENTS"), std::string::npos);
    const std::string tail = "Initiated by: ";  // neither session nor reason: empty
    EXPECT_EQ(texts[0].compare(texts[0].size() - tail.size(), tail.size(), tail), 0) << texts[0];
}

TEST_F(LspRequest, SubjectIsNormalisedOrLoggedAndKept) {
    LSPrequest_t good;
    good.type = LSP_TYPE_PMP;
    good.pmp.servers = "10.0.0.1";
    good.pmp.cert_subject = "CN = gw ,  O=Org";
    ASSERT_TRUE(LSPrequest_check_(good, nullptr, nullptr));
    EXPECT_NE(good.pmp.cert_subject, "CN = gw ,  O=Org");
    EXPECT_NE(good.pmp.cert_subject.find("gw"), std::string::npos);
    EXPECT_TRUE(log_.textsOf(539).empty());

    LSPrequest_t bad = good;
    bad.pmp.cert_subject = "no name here";
    ASSERT_TRUE(LSPrequest_check_(bad, nullptr, nullptr));
    EXPECT_EQ(bad.pmp.cert_subject, "no name here");
    std::vector<std::string> texts = log_.textsOf(539);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(": no name here"), std::string::npos);
}

TEST_F(LspRequest, DefaultPolicyModeFromTheKernelOrDropAllExceptDhcp) {
    LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.setValue(0);
    g_ldefCode = 0;
    LSPrequest_t asked;
    ASSERT_TRUE(LSPrequest_fill_from_lparams_(asked, nullptr, nullptr));
    EXPECT_EQ(asked.ddp, 0);
    g_ldefAnswers = false;
    LSPrequest_t unasked;
    ASSERT_TRUE(LSPrequest_fill_from_lparams_(unasked, nullptr, nullptr));
    EXPECT_EQ(unasked.ddp, LSP_DDP_DROP_ALL_EXCEPT_DHCP);
}

TEST_F(LspRequest, InitiatedByTexts) {
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    session.SetHello(0, "console", bridge::AppInfo{"/usr/bin/lspctl", "4711", "admin"});
    char id[9];
    std::snprintf(id, sizeof id, "%08X", session.Id());
    EXPECT_EQ(lsp_initiated_by_text(&session, "user asked"),
              std::string(id) + "[console] /usr/bin/lspctl (#4711) user: admin - user asked");
    EXPECT_EQ(lsp_initiated_by_text(&session, nullptr),
              std::string(id) + "[console] /usr/bin/lspctl (#4711) user: admin");
    EXPECT_EQ(lsp_initiated_by_text(nullptr, "initialization"), " - initialization");
    EXPECT_EQ(lsp_initiated_by_text(nullptr, "on schedule"), " - on schedule");
    EXPECT_EQ(lsp_initiated_by_text(nullptr, nullptr), "");

    LSPrequest_t request;
    request.type = LSP_TYPE_HMC;
    LSPLOG_REQUEST_(request, &session, "user asked");
    std::vector<std::string> texts = log_.textsOf(461);
    ASSERT_EQ(texts.size(), 1u);
    const std::string tail =
        "Initiated by: " + std::string(id) + "[console] /usr/bin/lspctl (#4711) user: admin - user asked";
    EXPECT_EQ(texts[0].compare(texts[0].size() - tail.size(), tail.size(), tail), 0) << texts[0];
}

// The one-time import of the older localsettings.xml when no settings file exists.
#include <gtest/gtest.h>

#include "store_fixture.h"

using namespace store_test;

class LegacyImport : public StoreCase {};

namespace {

std::string varLegacy() { return std::string(systemVarDir()) + "localsettings.xml"; }
std::string etcLegacy() { return std::string(systemEtcDir()) + "localsettings.xml"; }

void makeEtcDir() {
    mkdir((kt::testRoot() + "/etc").c_str(), 0755);
    mkdir(systemEtcDir(), 0755);
}

std::string legacyDocument(const std::string& modules) { return "<LocalSettings>\n" + modules + "</LocalSettings>\n"; }

std::string oneParam(const char* module, const char* name, const std::string& value) {
    return std::string("<Module Name=\"") + module + "\"><Param Name=\"" + name + "\">" + value + "</Param></Module>\n";
}

}  // namespace

TEST_F(LegacyImport, NoFileAtAllGivesDefaultsWithHttpManagement) {
    makeVarDir();
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    EXPECT_TRUE(log.reports.empty());
    EXPECT_EQ(MANAGEMENT_HTTP, LPARAMS::server.JK.MANAGEMENT_PROTOCOL.getValue());
    EXPECT_FALSE(kt::fileExists(settingsPath()));
}

TEST_F(LegacyImport, ImportsWritesTheFileAndRenamesTheLegacyFileAside) {
    makeVarDir();
    makeEtcDir();
    kt::writeFile(varLegacy(), kt::readFile(std::string(SETTINGSTORE_TEST_DATA) + "/localsettings.xml"));
    kt::writeFile(etcLegacy(), legacyDocument(oneParam("ISAKMP_MODULE_ID", "ike_nat_t_policy", "3")));
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    EXPECT_TRUE(log.reports.empty());

    Server_t& s = LPARAMS::server;
    EXPECT_EQ(MANAGEMENT_JK, s.JK.MANAGEMENT_PROTOCOL.getValue());
    EXPECT_EQ("CN=Gateway & Co, O=Test", s.POLICY.LOCAL_CERT_SUBJECT.getValue());
    EXPECT_EQ(3, s.POLICY.PMP_LOGLEVEL.getValue());
    EXPECT_EQ(SOURCE_PMP, s.POLICY.SYSTEM_LSP_SOURCE.getValue());
    EXPECT_EQ("10.1.1.1,10.1.1.2", s.POLICY.PMP_SERVERS.getValue());
    EXPECT_EQ(PMPAUTH_SIG, s.POLICY.PMP_AUTH.getValue());
    EXPECT_EQ(PMPID_DN, s.POLICY.PMP_IDTYPE.getValue());
    EXPECT_EQ(132, s.IKE.NATT_POLICY.getValue());
    ASSERT_EQ(2u, s.INTERFACES.items.size());  // the element without a pseudo name is passed over
    EXPECT_EQ("eth0", s.INTERFACES.items[0]->REAL_NAME.getValue());
    EXPECT_EQ("lan", s.INTERFACES.items[0]->PSEUDO_NAME.getValue());
    EXPECT_EQ("eth1", s.INTERFACES.items[1]->REAL_NAME.getValue());
    EXPECT_EQ("wan", s.INTERFACES.items[1]->PSEUDO_NAME.getValue());

    // Written at once; the legacy file read is kept aside, the other untouched.
    EXPECT_EQ(s.rawSettings(), kt::readFile(settingsPath()));
    EXPECT_FALSE(s.isChanged());
    EXPECT_FALSE(kt::fileExists(varLegacy()));
    EXPECT_TRUE(kt::fileExists(varLegacy() + ".imported"));
    EXPECT_TRUE(kt::fileExists(etcLegacy()));
}

TEST_F(LegacyImport, EtcFileIsReadWhenTheVarOneIsMissing) {
    makeVarDir();
    makeEtcDir();
    kt::writeFile(etcLegacy(), legacyDocument(oneParam("USER_ACT_MODULE_ID", "POLICY_SOURCE_TYPE", "2") +
                                              oneParam("USER_ACT_MODULE_ID", "POLICY_SOURCE", "/p/lsp.txt")));
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    // Type and source must come in the same module.
    EXPECT_EQ(SOURCE_DDP, LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue());
    EXPECT_TRUE(kt::fileExists(etcLegacy() + ".imported"));
}

TEST_F(LegacyImport, PolicySourceFromAFile) {
    makeVarDir();
    kt::writeFile(varLegacy(),
                  legacyDocument("<Module Name=\"USER_ACT_MODULE_ID\"><Param Name=\"POLICY_SOURCE_TYPE\">2</Param>"
                                 "<Param Name=\"POLICY_SOURCE\">/p/lsp.txt</Param></Module>"));
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    EXPECT_EQ(SOURCE_FILE, LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue());
    EXPECT_EQ("/p/lsp.txt", LPARAMS::server.POLICY.SYSTEM_LSP_FROM_FILE.getValue());
}

TEST_F(LegacyImport, NatTraversalNumbersAreMapped) {
    const struct {
        const char* legacy;
        int natt;
    } cases[] = {{"0", 0}, {"2", 1}, {"3", 3}, {"101", 132}, {"102", 129}, {"103", 131}, {"7", 4}, {"auto", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legacy);
        Server_t fresh;
        makeVarDir();
        unlink(settingsPath().c_str());
        kt::writeFile(varLegacy(), legacyDocument(oneParam("ISAKMP_MODULE_ID", "ike_nat_t_policy", c.legacy)));
        RecordingLog log;
        EXPECT_TRUE(fresh.load(&log));
        EXPECT_EQ(c.natt, fresh.IKE.NATT_POLICY.getValue());
    }
}

TEST_F(LegacyImport, UnreadableLegacyFileStaysAndNothingIsWritten) {
    makeVarDir();
    const std::string broken = "<LocalSettings><Module Name=\"ISAKMP_MODULE_ID\">";
    kt::writeFile(varLegacy(), broken);
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    EXPECT_EQ(std::vector<std::string>{"ERROR " + varLegacy()}, log.reports);
    EXPECT_EQ(broken, kt::readFile(varLegacy()));
    EXPECT_FALSE(kt::fileExists(settingsPath()));
}

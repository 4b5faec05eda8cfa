// The settings file as a whole: the root line, failed loads, the save through
// a fresh owner-only temporary file, and the change test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fixture.h"

using namespace store_test;

class SettingsLoad : public StoreCase {};
class SettingsSave : public StoreCase {};

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string brokenName(int n) { return settingsPath() + ".broken" + (n == 0 ? "" : "." + std::to_string(n)); }

}  // namespace

TEST_F(SettingsLoad, GoldenFileLoadsWithOrWithoutAByteOrderMark) {
    for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
        writeSettings(prefix + goldenWith("        FACILITY=", "        FACILITY=5"));
        RecordingLog log;
        EXPECT_TRUE(LPARAMS::server.load(&log));
        // The false covert flag has no line of its own.
        EXPECT_EQ(std::vector<std::string>{"MISSING 1|38|IKE"}, log.reports);
        EXPECT_EQ(5u, LPARAMS::server.LOG.FACILITY.getValue());
        EXPECT_FALSE(LPARAMS::server.isChanged());
    }
}

TEST_F(SettingsLoad, FilesThatDoNotBeginWithTheRoot) {
    const struct {
        const char* text;
        std::vector<std::string> reports;
    } cases[] = {
        {"\n/ROOT=\nend=\n", {"MISSING_ROOT \n/ROOT|ROOT", "ERROR "}},
        {"", {"MISSING_ROOT |ROOT", "ERROR "}},
        {"/TOOR=\nend=\n", {"MISSING_ROOT TOOR|ROOT", "ERROR "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeSettings(c.text);
        RecordingLog log;
        EXPECT_FALSE(LPARAMS::server.load(&log));
        std::vector<std::string> expected = c.reports;
        expected.back() += settingsPath();
        EXPECT_EQ(expected, log.reports);
    }
}

TEST_F(SettingsLoad, MissingGroupKeepsDefaultsAndIsCounted) {
    std::string text = goldenWith("        FACILITY=", "        FACILITY=2");
    text = text.substr(0, text.find("    /ADMIN=")) + "end=\n";
    writeSettings(text);
    RecordingLog log;
    EXPECT_TRUE(LPARAMS::server.load(&log));
    EXPECT_EQ((std::vector<std::string>{"MISSING 1|38|IKE", "MISSING 1|8|ROOT"}), log.reports);
    EXPECT_EQ(2u, LPARAMS::server.LOG.FACILITY.getValue());
    EXPECT_EQ(10u, LPARAMS::server.ADMIN.SESSION_EXPTIME.getValue());
}

TEST_F(SettingsLoad, TruncatedFileKeepsWhatWasRead) {
    std::string text = goldenWith("        IKE_PORT=", "        IKE_PORT=600");
    text.replace(text.find("BACKUP_DEPTH=10"), 15, "BACKUP_DEPTH=3");
    text = text.substr(0, text.find("        SYSLOG_ON="));
    writeSettings(text);
    RecordingLog log;
    EXPECT_FALSE(LPARAMS::server.load(&log));
    EXPECT_EQ("ERROR " + settingsPath(), log.reports.back());
    EXPECT_EQ(600, LPARAMS::server.IKE.IKE_PORT.getValue());
    EXPECT_EQ(3u, LPARAMS::server.LOG.BACKUP_DEPTH.getValue());
    EXPECT_FALSE(LPARAMS::server.LOG.SYSLOG_ON.getValue());
    EXPECT_FALSE(LPARAMS::server.isChanged());  // the failed load is the new reference
}

TEST_F(SettingsSave, WritesOnlyWhenChangedAndOwnerOnly) {
    makeVarDir();
    std::string message;
    EXPECT_TRUE(LPARAMS::server.isChanged());  // nothing loaded yet
    EXPECT_TRUE(LPARAMS::server.save(&message));
    EXPECT_EQ("file: " + settingsPath(), message);
    EXPECT_EQ(golden(), kt::readFile(settingsPath()));
    EXPECT_EQ(0600u, modeOf(settingsPath()));
    EXPECT_FALSE(kt::fileExists(settingsPath() + ".bak"));
    EXPECT_FALSE(LPARAMS::server.isChanged());

    // No change: nothing is written, the message stays empty.
    unlink(settingsPath().c_str());
    message.clear();
    EXPECT_TRUE(LPARAMS::server.save(&message));
    EXPECT_EQ("", message);
    EXPECT_FALSE(kt::fileExists(settingsPath()));

    LPARAMS::server.HA.KEY.setValue("secret");
    EXPECT_TRUE(LPARAMS::server.isChanged());
    EXPECT_TRUE(LPARAMS::server.save(&message));
    EXPECT_EQ(goldenWith("        KEY=", "        KEY=secret"), kt::readFile(settingsPath()));
}

TEST_F(SettingsSave, NeverWritesThroughWhatLiesAtTheTemporaryName) {
    makeVarDir();
    const std::string victim = kt::makeTempDir() + "/victim";
    kt::writeFile(victim, "untouched");
    ASSERT_EQ(0, symlink(victim.c_str(), (settingsPath() + ".bak").c_str()));
    std::string message;
    EXPECT_TRUE(LPARAMS::server.save(&message));
    EXPECT_EQ("untouched", kt::readFile(victim));
    EXPECT_EQ(golden(), kt::readFile(settingsPath()));
    EXPECT_EQ(0600u, modeOf(settingsPath()));
}

TEST_F(SettingsSave, WriteAndRenameFailuresAreReported) {
    // No var directory: the temporary file cannot be created.
    std::string message;
    EXPECT_FALSE(LPARAMS::server.save(&message));
    EXPECT_EQ("write failed: " + settingsPath() + ".bak, error: No such file or directory", message);

    // A directory in the file's place: the rename fails and the next change
    // test asks for another save.
    makeVarDir();
    ASSERT_EQ(0, mkdir(settingsPath().c_str(), 0755));
    kt::writeFile(settingsPath() + "/keep", "x");
    message.clear();
    EXPECT_FALSE(LPARAMS::server.save(&message));
    EXPECT_EQ("rename failed: " + settingsPath() + ".bak", message);
    EXPECT_TRUE(LPARAMS::server.lastSaved.empty());
    EXPECT_TRUE(LPARAMS::server.isChanged());
}

namespace {
std::string g_hookFile, g_hookKeptAs;
void recordBrokenFile(const char* file, const char* keptAs) {
    g_hookFile = file;
    g_hookKeptAs = keptAs;
}
}  // namespace

TEST_F(SettingsSave, FileThatFailedToLoadIsKeptBeforeItIsReplaced) {
    for (int taken = 0; taken < 3; ++taken) {
        SCOPED_TRACE(taken);
        const std::string broken = "/ROOT=\n    /LOG=\n        FACILITY=4\n";  // ends early
        writeSettings(broken);
        for (int n = 0; n < taken; ++n) kt::writeFile(brokenName(n), "older");
        RecordingLog log;
        LPARAMS::server.brokenFileHook = recordBrokenFile;
        EXPECT_FALSE(LPARAMS::server.load(&log));
        EXPECT_EQ(4u, LPARAMS::server.LOG.FACILITY.getValue());
        LPARAMS::server.LOG.FACILITY.setValue(static_cast<unsigned>(5 + taken));

        std::string message;
        EXPECT_TRUE(LPARAMS::server.save(&message));
        EXPECT_EQ(broken, kt::readFile(brokenName(taken)));
        for (int n = 0; n < taken; ++n) EXPECT_EQ("older", kt::readFile(brokenName(n)));
        EXPECT_EQ(settingsPath(), g_hookFile);
        EXPECT_EQ(brokenName(taken), g_hookKeptAs);
        EXPECT_NE(std::string::npos, message.find("kept as " + brokenName(taken)));

        // Kept once: the next save replaces the file it wrote itself.
        LPARAMS::server.LOG.FACILITY.setValue(1);
        g_hookKeptAs.clear();
        EXPECT_TRUE(LPARAMS::server.save(&message));
        EXPECT_EQ("", g_hookKeptAs);
        EXPECT_FALSE(kt::fileExists(brokenName(taken + 1)));
        for (int n = 0; n <= taken; ++n) unlink(brokenName(n).c_str());
    }
}

TEST_F(SettingsLoad, UnreadableFileIsNotTakenForAMissingOne) {
    // A link to nowhere cannot be opened, even by root, yet is there.
    makeVarDir();
    ASSERT_EQ(0, symlink((kt::testRoot() + "/nowhere").c_str(), settingsPath().c_str()));
    kt::writeFile(std::string(systemVarDir()) + "localsettings.xml", "<LocalSettings/>");
    RecordingLog log;
    EXPECT_FALSE(LPARAMS::server.load(&log));
    EXPECT_EQ(std::vector<std::string>{"ERROR " + settingsPath()}, log.reports);
    EXPECT_TRUE(kt::fileExists(std::string(systemVarDir()) + "localsettings.xml"));  // no import ran
}

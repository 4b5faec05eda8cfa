// What the module does once per process, seen from a host process of its own
// (keyslot_probe): loading the CSP library and choosing its providers, the
// user's key sets with their own settings section, and the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "csp/capi.h"
#include "csp/testbed.h"
#include "kt/support.h"
#include "prodinfo.h"

namespace {

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        csptestbed::Reset();
        kt::shell("rm -rf '" + std::string(systemEtcDir()) + "' '" + std::string(systemLogDir()) + "'");
        kt::shell("mkdir -p '" + std::string(systemEtcDir()) + "'");
        home = kt::makeTempDir("home");
    }
    void TearDown() override { csptestbed::Reset(); }

    // The results the probe printed, one per command, in order.
    std::vector<std::string> Probe(const std::vector<std::string>& commands, const std::string& libraryPath = "") {
        std::vector<std::string> env{"HOME=" + home};
        // Empty but in sanitizer builds, where the module's run-time path is not searched.
        const std::string path = libraryPath.empty() ? KEYSLOT_HOST_LIBRARY_DIR : libraryPath;
        if (!path.empty()) env.push_back("LD_LIBRARY_PATH=" + path);
        // Under umask 077, to see the log file's own mode.
        std::vector<std::string> argv{"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh", KEYSLOT_PROBE, KEYSLOT_MODULE};
        argv.insert(argv.end(), commands.begin(), commands.end());
        const kt::CommandResult r = kt::runWithEnv(env, argv);
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> results;
        std::istringstream in(r.output);
        std::string line;
        for (size_t i = 0; std::getline(in, line) && i < commands.size(); ++i) {
            EXPECT_EQ(line.compare(0, commands[i].size() + 1, commands[i] + " "), 0) << line;
            results.push_back(line.size() > commands[i].size() ? line.substr(commands[i].size() + 1) : "");
        }
        results.resize(commands.size());
        return results;
    }
    void MachineSettings(const std::string& body) { kt::writeFile(std::string(systemEtcDir()) + "pkcs11.cfg", body); }
    // A key container of the calling user (or the machine's) with an exchange key.
    static void Container(const std::string& qualified, bool machine) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, qualified.c_str(), nullptr, PROV_GOST_2001_DH,
                                         CRYPT_NEWKEYSET | (machine ? CRYPT_MACHINE_KEYSET : 0)))
            << std::hex << GetLastError();
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
    }
    std::string home;
};

const char* const kFunctionFailed = "0x6";

}  // namespace

TEST_F(Process, ALibraryWithoutOneOfTheBoundFunctionsIsNotUsed) {
    // The same stand-in built without CryptHashSessionKey, which the module never calls.
    const auto r = Probe({"init", "capi", "fin"}, CSP_LACKING_DIR);
    EXPECT_EQ(r[0], kFunctionFailed);
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[2], "0x190");  // CKR_CRYPTOKI_NOT_INITIALIZED
    // The full library, for comparison.
    const auto full = Probe({"init", "capi", "fin"});
    EXPECT_EQ(full[0], "0x0");
    EXPECT_EQ(full[1], "1");
}

TEST_F(Process, AProviderThatAnswersTheProbeIsPassedOver) {
    const struct {
        const char* providers;
        const char* init;
        const char* description;
    } rows[] = {
        // The first type-75 provider answers parameter 141: the second one is taken.
        {"[provider]\nname = First R-75\ntype = 75\nprobe = 1\n"
         "[provider]\nname = Second S-75\ntype = 75\n",
         "0x0", "S-75"},
        // Every type-75 provider answers it: the type is not usable, nor the CSP.
        {"[provider]\nname = First R-75\ntype = 75\nprobe = 1\n"
         "[provider]\nname = Second S-75\ntype = 75\nprobe = 1\n"
         "[provider]\nname = Third T-80\ntype = 80\n",
         kFunctionFailed, ""},
        // Only a provider of another type.
        {"[provider]\nname = Third T-80\ntype = 80\n", kFunctionFailed, ""},
    };
    for (const auto& row : rows) {
        csptestbed::WriteSettings(row.providers);
        const auto r = Probe({"init", "description", "fin"});
        EXPECT_EQ(r[0], row.init) << row.providers;
        if (r[0] == "0x0") {
            EXPECT_EQ(r[1], row.description) << row.providers;
        }
    }
}

TEST_F(Process, WithoutAType80ProviderThe256BitKeyPairsCannotBeMade) {
    csptestbed::WriteSettings(
        "[provider]\nname = Kormine A-75\ntype = 75\n[provider]\nname = Kormine B-81\ntype = 81\n");
    auto r = Probe({"init", "keygen256", "fin"});
    EXPECT_EQ(r[0], "0x0");
    EXPECT_EQ(r[1], kFunctionFailed);
    csptestbed::WriteSettings("");
    r = Probe({"init", "keygen256", "fin"});
    EXPECT_EQ(r[1], "0x0");
}

TEST_F(Process, TheUsersKeySetsHaveTheirOwnSectionAndRemovableMediaCanBeLeftOut) {
    ASSERT_TRUE(csptestbed::AddReader("FLASH"));
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f1"));
    Container("\\\\.\\HDIMAGE\\mine", false);
    Container("\\\\.\\FLASH\\stick", false);
    Container("\\\\.\\HDIMAGE\\theirs", true);
    const std::string dir = Probe({"userdir"})[0];
    ASSERT_FALSE(dir.empty());
    kt::shell("mkdir -p '" + dir + "'");
    const std::string section = "[CryptoPro (" + std::string(curproc_userName()) + ")]\n";
    // The machine's file says nothing about the user's key sets.
    MachineSettings(section + "read_removable=1\n");
    const struct {
        std::string settings;
        std::string labels;
    } rows[] = {
        {section + "delayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=0\n",
         "HDIMAGE keygen user|FLASH keygen user|HDIMAGE\\mine"},
        {section + "delayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n",
         "HDIMAGE keygen user|FLASH keygen user|HDIMAGE\\mine|FLASH\\stick"},
        // The machine's section does not count for the user.
        {"[CryptoPro]\nread_removable=0\n", "HDIMAGE keygen user|FLASH keygen user|HDIMAGE\\mine"},
    };
    for (const auto& row : rows) {
        kt::writeFile(dir + "pkcs11.cfg", row.settings);
        const auto r = Probe({"inituser", "labels", "fin"});
        EXPECT_EQ(r[0], "0x0");
        // Slot order follows the scans: readers first, then containers.
        EXPECT_EQ(r[1], row.labels) << row.settings;
    }
    // The machine's key sets, for comparison: those of HDIMAGE are the
    // machine's own, a medium's containers belong to everyone.
    MachineSettings("[CryptoPro]\n");
    EXPECT_EQ(Probe({"init", "labels", "fin"})[1], "HDIMAGE keygen|FLASH keygen|HDIMAGE\\theirs|FLASH\\stick");
    // Without a callback the user's log lies in the user's directory too.
    EXPECT_EQ(Probe({"inituser", "inittoken", "fin"})[1], "0x54");
    EXPECT_NE(kt::readFile(dir + "keyslot.log").find("C_InitToken: function not supported"), std::string::npos);
    EXPECT_FALSE(kt::fileExists(std::string(systemLogDir()) + "keyslot.log"));
}

namespace {

// The log's lines that are the prefix, a date in brackets as
// "[YYYY.MM.DD hh:mm:ss] " and the message.
size_t CountStamped(const std::string& text, const std::string& prefix, const std::string& message) {
    const std::string shape = "[dddd.dd.dd dd:dd:dd] ";
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() != prefix.size() + shape.size() + message.size() ||
            line.compare(0, prefix.size(), prefix) != 0 ||
            line.compare(prefix.size() + shape.size(), std::string::npos, message) != 0)
            continue;
        bool dated = true;
        for (size_t i = 0; i < shape.size(); ++i) {
            const char c = line[prefix.size() + i];
            dated = dated && (shape[i] == 'd' ? c >= '0' && c <= '9' : c == shape[i]);
        }
        count += dated;
    }
    return count;
}

}  // namespace

TEST_F(Process, TheLogFile) {
    kt::shell("mkdir -p '" + std::string(systemLogDir()) + "'");
    const std::string log = std::string(systemLogDir()) + "keyslot.log";
    const std::string missing = "C_InitToken: function not supported";
    const std::string opened =
        "C_OpenSession success(slotID = 0, flags = 0x00000006 session = 0x00000001) HDIMAGE keygen";
    // Debug off: the level-3 line of the opened session is not written, the
    // level-2 line of the missing function is.
    MachineSettings("[CryptoPro]\ndelayed=0\nenum_slots_on_init=1\ndebug=0\n");
    auto r = Probe({"init", "open:keygen", "inittoken", "fin"});
    EXPECT_EQ(r[1], "0x0");
    std::string text = kt::readFile(log);
    EXPECT_EQ(text.find("<dbg>"), std::string::npos) << text;
    EXPECT_EQ(text.find("C_OpenSession success"), std::string::npos);
    EXPECT_EQ(CountStamped(text, "", missing), 1u) << text;
    // Created under the probe's umask 077, it is still readable by the group.
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Debug on: the level-3 lines start with "<dbg> " and the date; the file is appended to.
    MachineSettings("[CryptoPro]\ndelayed=0\nenum_slots_on_init=1\ndebug=1\n");
    r = Probe({"init", "open:keygen", "fin"});
    text = kt::readFile(log);
    EXPECT_EQ(CountStamped(text, "", missing), 1u) << text;
    EXPECT_EQ(CountStamped(text, "<dbg> ", opened), 1u) << text;
}

// A host that exits without C_Finalize: the token poller, which reads the
// module's state and the CSP's, has ended before exit destroys either.
TEST_F(Process, ExitWithoutFinalizeStopsThePollerFirst) {
    const auto r = Probe({"watchexit", "init", "exit"});
    EXPECT_EQ(r[1], "0x0");
    EXPECT_EQ(r[2], r[0]) << "threads at exit, beside those before C_Initialize";
}

// The section actions, the tool run as a child against the stand-in daemon:
// what each sends and prints, its refusals, and a short reply caught inside
// its section.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_answers.h"

namespace {

using namespace iniload_test;
using kt::FakeAnswer;

class Sections : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kt::makeTempDir("iniload-sections");
        // Gives every command a working answer first, so a test scripts just the command whose
        // reply it wants to differ.
        scriptEverything(daemon);
    }
    // Runs the tool once over the text and waits for it to end. The input becomes the child's
    // standard input, which is how a test answers the import dialogue without a terminal. Each
    // call overwrites settings.ini.
    kt::CommandResult runFile(const std::string& text, const std::string& input = {}) {
        // The start is left to the first run so that a test can still script answers and create
        // files; later runs reuse the running daemon.
        if (!daemon.running()) {
            // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not
            // compile in a function that returns a result.
            EXPECT_TRUE(daemon.start());
        }
        kt::writeFile(dir + "/settings.ini", text);
        return kt::run({INILOAD_PROGRAM, "adminpw", dir + "/settings.ini"}, input);
    }

    kt::FakeDaemon daemon;
    // Holds settings.ini and the files it names. Relative names in the settings are looked up
    // here, so k0.bin is reported as this path plus /k0.bin.
    std::string dir;
};

struct Interface {
    std::string name, alias;
};

// The names and aliases of a 12/1 payload.
std::vector<Interface> readTable(const std::string& payload) {
    // The payload is a count followed by that many records. The stream has no field names, so all
    // seven fields of a record are read in the order written, although two are kept; leaving one
    // out would shift every later record.
    CommandStreamIn in(payload);
    uint32_t n = 0;
    in >> n;
    std::vector<Interface> out(n);
    for (Interface& i : out) {
        std::string third;
        std::vector<uint32_t> addresses, broadcasts;
        uint32_t mtu, mode;
        in >> i.name >> i.alias >> third >> addresses >> broadcasts >> mtu >> mode;
    }
    return out;
}

TEST_F(Sections, NetInterfacesByNameOrAddress) {
    const kt::CommandResult result = runFile(
        "[NET_INTERFACES_SETTINGS]\nNetInterfaces_Quantity=4\n"
        "NetInterface_0_Identifier=lan\nNetInterface_0_Name=eth0\n"         // the identifier first
        "NetInterface_1_Name=eth1\nNetInterface_1_IP=192.168.1.1\n"         // both: refused
        "NetInterface_2_IP=192.168.1.1\nNetInterface_2_Identifier=taken\n"  // its own identifier already
        "NetInterface_3_IP=10.0.0.1\nNetInterface_3_Identifier=taken\n");   // held by eth1
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output, "NET INTERFACES: Updated interface eth0\n")) << result.output;
    EXPECT_TRUE(has(result.output, "NET INTERFACES error: Name and IP can't be specified at the same time.\n"));
    EXPECT_TRUE(has(result.output, "NET INTERFACES: Updated interface 192.168.1.1\n"));
    EXPECT_TRUE(has(result.output, "NET INTERFACES: Interface with identifier \"taken\"\n already exists.\n"));
    EXPECT_TRUE(has(result.output,
                    "NET INTERFACES: Any changes you have made will take effect only when you\n"
                    "                reload the LSP.\n\nProcessing done...\n"));
    // The table is fetched once and written back once for all the groups, not once for each
    // accepted one.
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"12/0", "12/1"}));
    const std::vector<std::string> written = payloads(daemon, kInterfaces, 1);
    ASSERT_EQ(written.size(), 1u);
    const std::vector<Interface> table = readTable(written[0]);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].alias, "lan");
    EXPECT_EQ(table[1].alias, "taken");
}

TEST_F(Sections, NetInterfacesRefusals) {
    struct Case {
        const char* file;
        const char* printed;
    };
    // In turn: no quantity at all, one group where two are announced, and a name without the
    // underscore after its number.
    const Case cases[] = {
        {"NetInterface_0_Name=eth0\n", "NET INTERFACES error: 'NetInterfaces_Quantity' is wrong.\n"},
        {"NetInterfaces_Quantity=2\nNetInterface_0_Name=eth0\n",
         "NET INTERFACES error: Found less interfaces than NetInterfaces_Quantity. Giving up!\n"},
        {"NetInterfaces_Quantity=1\nNetInterface_0Name=eth0\n",
         "NET INTERFACES error: wrong line: NetInterface_0Name\n"},
    };
    for (const Case& c : cases) {
        // The daemon outlives the case, so without this the second case would find two 12/0
        // requests instead of one.
        daemon.clearRecords();
        const kt::CommandResult result = runFile(std::string("[NET_INTERFACES_SETTINGS]\n") + c.file);
        EXPECT_TRUE(has(result.output, c.printed)) << result.output;
        EXPECT_FALSE(has(result.output, "reload the LSP")) << result.output;
        // The lone 12/0 shows that the table was read but that a refused section writes nothing
        // back, not even the groups that were well formed.
        EXPECT_EQ(sent(daemon), std::vector<std::string>{"12/0"}) << c.file;
    }
}

// The name and the key bytes of each 8/9.
std::vector<std::pair<std::string, std::string>> storedKeys(const kt::FakeDaemon& daemon) {
    // Lists what the tool sent, whether or not the daemon accepted it, in the order of the
    // requests.
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& payload : payloads(daemon, kCerts, 9)) {
        CommandStreamIn in(payload);
        // The target token leads the payload and has to be consumed before the name and the key
        // can be read.
        skipToken(in);
        std::string name, key;
        in >> name >> key;
        out.emplace_back(name, key);
    }
    return out;
}

TEST_F(Sections, KeysOfInterleavedGroupsAreStoredWithTheirBytes) {
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would end after "k". The five bytes are k, NUL, e, 0xFF and y.
    const std::string binary("k\0e\xffy", 5);  // a key file may hold any byte
    kt::writeFile(dir + "/k0.bin", binary);
    kt::writeFile(dir + "/k1.bin", "second");
    // The lines of keys 0 and 1 alternate, so each value must be filed under its number and not
    // under the group read last. With a quantity of 2 the valid numbers are 0 and 1.
    const kt::CommandResult result = runFile(
        "[KEYS_IMPORT_BIN]\nKeys_Quantity=2\nKey_0_Name=first\nKey_1_File=k1.bin\nKey_0_File=k0.bin\n"
        "Key_1_Name=second\nKey_0_Token_Model=SoftHSM v2\nKey_1_Token_Model=SoftHSM v2\nKey_1_Token_Pin=1234\n"
        "Key_2_Name=beyond the quantity\nOther=1\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN:: File " + dir + "/k0.bin: Import OK.\n")) << result.output;
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN : Unknown parameter: Other\n")) << result.output;
    // Comparing the whole list also shows that Key_2 led to no request.
    EXPECT_EQ(storedKeys(daemon),
              (std::vector<std::pair<std::string, std::string>>{{"first", binary}, {"second", "second"}}));
}

TEST_F(Sections, KeysRefusals) {
    kt::writeFile(dir + "/k.bin", "key");
    // A single zero byte is the daemon's refusal. It is built by length because the literal "\0"
    // would convert to an empty string.
    daemon.script(kCerts, 9, {FakeAnswer::reply(std::string(1, '\0'))});
    const kt::CommandResult result = runFile(
        "[KEYS_IMPORT_BIN]\nKeys_Quantity=3\nKey_0_File=k.bin\nKey_0_Name=a\nKey_0_Token_Model=Other\n"
        "Key_1_File=missing.bin\nKey_1_Name=b\n"
        "Key_2_File=k.bin\nKey_2_Name=c\nKey_2_Token_Model=SoftHSM v2\n");
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN: Token 'Other' not found\n")) << result.output;
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN: cannot read key file '" + dir + "/missing.bin'\n"));
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN: Failed to import key from file. Reason:"));
    // Three keys fail but one request is made: the unknown token and the missing file stop keys 0
    // and 1 inside the tool, and key 2 alone reaches the daemon to be refused there.
    EXPECT_EQ(storedKeys(daemon).size(), 1u);
}

// The password of each 8/2.
std::vector<std::string> parsePasswords(const kt::FakeDaemon& daemon) {
    std::vector<std::string> out;
    for (const std::string& payload : payloads(daemon, kCerts, 2)) {
        // The file's content comes before the password in the payload, so it is read and dropped.
        CommandStreamIn in(payload);
        std::string content, password;
        in >> content >> password;
        out.push_back(password);
    }
    return out;
}

TEST_F(Sections, AFilePasswordThatIsNeverRightIsTriedFourTimes) {
    kt::writeFile(dir + "/c.pem", "certificate");
    // This one answer, which the tool takes as a wrong password, serves all four requests.
    daemon.script(kCerts, 2, {FakeAnswer::reply(kt::rec::word(2))});
    const kt::CommandResult result = runFile(
        "[CERTIFICATES_IMPORT_BIN]\nCertificates_Quantity=1\nCertificate_0_Cert_File=c.pem\n"
        "Certificate_0_Secret_Key_Container_Password=pw\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output,
                    "CERTIFICATES IMPORT BIN: Password is set but key container is not set (for " + dir + "/c.pem).\n"))
        << result.output;
    EXPECT_EQ(count(result.output, "Bad password\n"), 3u) << result.output;
    // The first try is made with an empty password, then the one from the settings is sent three
    // times. That makes four requests but three "Bad password" lines.
    EXPECT_EQ(parsePasswords(daemon), (std::vector<std::string>{"", "pw", "pw", "pw"}));
    // With the file never opened, no import may follow.
    EXPECT_TRUE(payloads(daemon, kCerts, 3).empty());
}

TEST_F(Sections, Pkcs12StopsBeforeAnyRequestOnItsItems) {
    struct Case {
        const char* items;
        const char* printed;
    };
    // Parameter names are case-sensitive, a repeated one is an error even if the rest is complete,
    // and the path is required. The test creates none of these containers, so the messages must
    // come from checking the items alone.
    const Case cases[] = {
        {"cert_file_path=c.p12\n", "CERTIFICATES IMPORT PKCS12: Unknown parameter 'cert_file_path'.\n"},
        {"Cert_File_Path=a.p12\nCert_File_Path=b.p12\n",
         "CERTIFICATES IMPORT PKCS12: Failed to open PKCS12 file. Reason: found 2 'Cert_File_Path' parameters.\n"},
        {"Cert_File_Path=a.p12\nPKCS12_Password=1\nPKCS12_Password=2\n",
         "Reason: found 2 'PKCS12_Password' parameters.\n"},
        {"PKCS12_Password=1\n", "CERTIFICATES IMPORT PKCS12: PKCS12 file path is not specified.\n"},
    };
    for (const Case& c : cases) {
        daemon.clearRecords();
        const kt::CommandResult result = runFile(std::string("[CERTIFICATES_IMPORT_PKCS12]\n") + c.items);
        // A section refused for its items does not make the run fail.
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(has(result.output, c.printed)) << result.output;
        EXPECT_TRUE(daemon.requests().empty()) << c.items;
    }
}

// Certificate index and import mode of each 8/3.
std::vector<std::pair<uint32_t, uint32_t>> imports(const kt::FakeDaemon& daemon) {
    // The index is the certificate's zero-based place in the parsed file, and the mode is the one
    // chosen in the dialogue.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const std::string& payload : payloads(daemon, kCerts, 3)) {
        CommandStreamIn in(payload);
        skipToken(in);
        uint32_t index, mode;
        in >> index >> mode;
        out.emplace_back(index, mode);
    }
    return out;
}

TEST_F(Sections, PkcsOffersOnlyTheCertificatesItsNumbersSelect) {
    kt::writeFile(dir + "/c.p7b", "bundle");
    // The selecting number stands before the quantity and the path, so the order of the items must
    // not matter. Its value 0 picks CN=one, and the "2" on standard input answers the one dialogue
    // that follows.
    const kt::CommandResult result = runFile(
        "[CERTIFICATES_IMPORT_PKCS]\nCertificate_1_Certificate_Number=0\nCertificates_Quantity=1\n"
        "Cert_File_Path=c.p7b\n",
        "2");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output, "CERTIFICATES IMPORT PKCS:  CN=one\nSelect action:\n")) << result.output;
    EXPECT_FALSE(has(result.output, "CN=two")) << result.output;
    EXPECT_TRUE(has(result.output, "CERTIFICATES IMPORT BIN: File " + dir + "/c.p7b: Import OK.\n"));
    EXPECT_EQ(imports(daemon), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
    // One entry means that the bundle was parsed once, with an empty password, and no retry was
    // needed.
    EXPECT_EQ(parsePasswords(daemon), std::vector<std::string>{""});
}

TEST_F(Sections, PkcsNumbersGroupedUngroupedAndMalformedNames) {
    // Items outside the groups keep the section's number, so a plain
    // Certificate_Number selects too; a malformed "Certificate_" name stays
    // as it is and the section goes on.
    kt::writeFile(dir + "/c.p7b", "bundle");
    // Kept without the section's header because one case puts another section in front of it.
    const std::string head = "Certificates_Quantity=2\nCert_File_Path=c.p7b\n";
    // For each case, the subjects that must be offered and the index and mode pairs that must be
    // imported. The index stays the place in the file even when fewer are offered: "grouped"
    // offers CN=two alone and still imports index 1, not 0.
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> offered;
        std::vector<std::pair<uint32_t, uint32_t>> imported;
    } cases[] = {
        {"grouped",
         "[CERTIFICATES_IMPORT_PKCS]\n" + head + "Certificate_1_Certificate_Number=1\n",
         {"CN=two"},
         {{1, 2}}},
        {"ungrouped", "[CERTIFICATES_IMPORT_PKCS]\n" + head + "Certificate_Number=0\n", {"CN=one"}, {{0, 2}}},
        {"ungrouped in the second section",
         "[LSP_PATH_SETTINGS]\n[CERTIFICATES_IMPORT_PKCS]\n" + head + "Certificate_Number=1\n",
         {"CN=two"},
         {{1, 2}}},
        {"both, with a malformed name between them",
         "[CERTIFICATES_IMPORT_PKCS]\n" + head +
             "Certificate_Number=0\nCertificate_Token=x\nCertificate_7Number=1\nCertificate_1_Certificate_Number=1\n",
         {"CN=one", "CN=two"},
         {{0, 2}, {1, 2}}},
        {"malformed names alone select nothing",
         "[CERTIFICATES_IMPORT_PKCS]\n" + head + "Certificate_7Number=0\n",
         {},
         {}},
    };
    for (const auto& c : cases) {
        daemon.clearRecords();
        // One "2" for each dialogue that can appear. Cases that offer one certificate or none
        // leave keys unread.
        const kt::CommandResult result = runFile(c.file, "22");
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_FALSE(has(result.output, "wrong line")) << c.what << ": " << result.output;
        // Both subjects are looked for in every case, so a certificate offered by mistake fails
        // the test just as a missing one does.
        for (const char* subject : {"CN=one", "CN=two"}) {
            const bool offered = std::find(c.offered.begin(), c.offered.end(), subject) != c.offered.end();
            EXPECT_EQ(offered, has(result.output, std::string("CERTIFICATES IMPORT PKCS:  ") + subject + "\n"))
                << c.what << ": " << subject << "\n"
                << result.output;
        }
        EXPECT_EQ(imports(daemon), c.imported) << c.what;
    }
}

TEST_F(Sections, ConfigProcessingActivatesThePolicyFile) {
    kt::writeFile(dir + "/policy.txt", "the policy text\n");
    // The settings the daemon reports for both 5/3 requests of this run.
    kt::rec::PolicySettings settings;
    settings.source = 1;
    settings.path = dir + "/policy.txt";
    daemon.script(kPolicy, 3, {FakeAnswer::reply(kt::rec::bytes(settings))});
    const kt::CommandResult result =
        runFile("[CONFIG_PROCESSING]\nConfig_Activate_File=policy.txt\nBogus=1\nConfig_Activate_File=DB\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(result.output,
                    "CONFIG PROCESSING: Configuration has been successfully loaded. Message: activated\n"
                    "CONFIG PROCESSING: Unknown parameter: Bogus\n"
                    "CONFIG PROCESSING: The section has not been processed.\n"))
        << result.output;
    // Settings are read, saved, read again and then activated. There is one such round although
    // two files are named: the unknown Bogus ends the section, so the DB item after it is not
    // reached.
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"5/3", "5/4", "5/3", "5/7"}));
    std::string stored;
    CommandStreamOut(stored) << int32_t(1) << int32_t(2) << dir + "/policy.txt";
    ASSERT_EQ(payloads(daemon, kPolicy, 4).size(), 1u);
    // Only the start is compared, since further settings follow the path in the payload.
    EXPECT_EQ(payloads(daemon, kPolicy, 4)[0].substr(0, stored.size()), stored);
    // The activation carries the text of the file, final newline included, and not its path.
    std::string activation;
    CommandStreamOut(activation) << std::string("cli command") << std::string("the policy text\n");
    EXPECT_EQ(payloads(daemon, kPolicy, 7), std::vector<std::string>{activation});
}

TEST_F(Sections, ConfigProcessingReportsRefusals) {
    // A refused save does not stop the activation: the tool warns that the settings will not last
    // and still sends 5/7, whose refusal brings its own reason.
    daemon.script(kPolicy, 4, {FakeAnswer::reply(std::string(1, '\0'))});
    std::string refused;
    CommandStreamOut(refused) << uint8_t(0) << std::string("bad policy");
    daemon.script(kPolicy, 7, {FakeAnswer::reply(refused)});
    const kt::CommandResult result = runFile("[CONFIG_PROCESSING]\nConfig_Activate_File=TOKEN\n");
    EXPECT_TRUE(has(result.output,
                    "Unable to save settings to file. Settings are loaded into tunneld, but will roll "
                    "back after restart.\n"
                    "CONFIG PROCESSING: Failed to load the configuration. Description: bad policy\n"))
        << result.output;
}

TEST_F(Sections, ConfigProcessingRefusesAPolicyFileItCannotRead) {
    // Nothing goes to the daemon for such a file (an empty text would make it
    // activate its stored copy), the file and the reason are named, the run
    // fails; the section's next item still runs.
    ASSERT_EQ(0, mkdir((dir + "/a directory").c_str(), 0755));
    // The directory is the subtler case: on Linux it can be opened for reading and fails at the
    // first read, so checking the open alone would let it through as an empty text.
    const struct {
        const char* value;
        std::string reason;
    } cases[] = {
        {"absent.txt", dir + "/absent.txt: No such file or directory"},
        {"a directory", dir + "/a directory: Is a directory"},
    };
    for (const auto& c : cases) {
        daemon.clearRecords();
        kt::CommandResult result = runFile(std::string("[CONFIG_PROCESSING]\nConfig_Activate_File=") + c.value + "\n");
        EXPECT_EQ(result.status, 255) << c.value;
        EXPECT_TRUE(
            has(result.output, "CONFIG PROCESSING: Failed to load the configuration. Description: " + c.reason + "\n"))
            << result.output;
        EXPECT_FALSE(has(result.output, "successfully loaded")) << result.output;
        EXPECT_TRUE(daemon.requests().empty()) << c.value;

        daemon.clearRecords();
        // The same unreadable file again, now followed by an item that works.
        result = runFile(std::string("[CONFIG_PROCESSING]\nConfig_Activate_File=") + c.value +
                         "\nConfig_Activate_File=DB\n");
        // The later success does not clear the earlier failure from the exit status.
        EXPECT_EQ(result.status, 255) << c.value;
        EXPECT_TRUE(has(result.output, "CONFIG PROCESSING: Configuration has been successfully loaded. Message: "))
            << result.output;
        // All four requests belong to the DB item; the unreadable file adds none before them.
        EXPECT_EQ(sent(daemon), (std::vector<std::string>{"5/3", "5/4", "5/3", "5/7"})) << c.value;
    }
}

// The quantity must be matched by the groups found: two of two are registered, one of two gives
// the section up.
TEST_F(Sections, LspPathSettingsCountsItsGroups) {
    kt::CommandResult result = runFile("[LSP_PATH_SETTINGS]\nLSPs_Quantity=2\nLSP_0_Path=a\nLSP_1_Path=b\n");
    EXPECT_TRUE(has(result.output, "LSP SETTINGS: 2 LSPs registered.\n")) << result.output;
    result = runFile("[LSP_PATH_SETTINGS]\nLSPs_Quantity=2\nLSP_0_Path=a\n");
    EXPECT_TRUE(has(result.output, "LSP SETTINGS: Found less paths than LSPs_Quantity. Giving up!\n")) << result.output;
    EXPECT_FALSE(has(result.output, "registered")) << result.output;
    // Covers both runs, as the records are not cleared between them: this section works without
    // the daemon.
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Sections, AShortReplyEndsOnlyItsSection) {
    // Two bytes are less than a single 32-bit number, so reading the table runs out of data.
    daemon.script(kInterfaces, 0, {FakeAnswer::reply("ab")});
    const kt::CommandResult result = runFile(
        "[NET_INTERFACES_SETTINGS]\nNetInterfaces_Quantity=1\nNetInterface_0_Name=eth0\n"
        "[LSP_PATH_SETTINGS]\nLSPs_Quantity=1\nLSP_0_Path=a\n");
    EXPECT_EQ(result.status, 0);
    // Matched as one string to show that the next section starts right after the failed one and
    // completes.
    EXPECT_TRUE(has(result.output,
                    "[NET_INTERFACES_SETTINGS]: the reply of tunneld is too short; the section is "
                    "given up.\nLSP SETTINGS: 1 LSPs registered.\n"))
        << result.output;
    // A table that could not be read in full must not be written back.
    EXPECT_TRUE(payloads(daemon, kInterfaces, 1).empty());
}

}  // namespace

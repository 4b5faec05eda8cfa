// The command line and the file grammar, the tool run as a child against
// the stand-in daemon: a table of small files, each with its exit status,
// the texts it prints and the commands it sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fake_answers.h"

namespace {

using namespace iniload_test;

// The child started by runFile inherits this directory, so it is where the tool completes a
// relative path that got no prefix.
std::string workingDirectory() {
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? path : "";
}

// Each test gets its own temporary directory and its own daemon, with the answers scripted before
// the daemon starts. A test that runs the tool several times clears the daemon's records between
// runs where it checks what was sent.
class Grammar : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kt::makeTempDir("iniload");
        scriptEverything(daemon);
        // A failed ASSERT in SetUp keeps the test body from running without a daemon.
        ASSERT_TRUE(daemon.start());
    }
    // The file is passed by its full path, so dir is the directory that the parser puts before
    // relative file values.
    kt::CommandResult runFile(const std::string& text, const std::string& name = "settings.ini") {
        kt::writeFile(dir + "/" + name, text);
        return kt::run({INILOAD_PROGRAM, "adminpw", dir + "/" + name});
    }
    // The file through -stdin, the tool working in `cwd`.
    kt::CommandResult runStdin(const std::string& text, const std::string& cwd) {
        // The text is stored in dir, but the tool sees it only as standard input. It therefore has
        // no file directory, and relative values depend on cwd alone.
        kt::writeFile(dir + "/stdin.ini", text);
        return kt::shell("cd '" + cwd + "' && exec '" + std::string(INILOAD_PROGRAM) + "' adminpw -stdin <'" + dir +
                         "/stdin.ini'");
    }

    kt::FakeDaemon daemon;
    std::string dir;
};

TEST_F(Grammar, CommandLine) {
    const kt::CommandResult version = kt::run({INILOAD_PROGRAM, "-v"});
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(version.output.rfind("iniload:\t Version 6.4 [Build ", 0), 0u) << version.output;
    EXPECT_TRUE(has(version.output, "\n\n\tDISABLED\n\tEVENTS\n\tDETAILS\n\tVERBOSE\n")) << version.output;

    // The tool wants exactly two words after its name, or "-v" alone. These calls give none, one,
    // one that is not "-v", and three.
    for (const std::vector<std::string>& words : {std::vector<std::string>{INILOAD_PROGRAM},
                                                  {INILOAD_PROGRAM, "pw"},
                                                  {INILOAD_PROGRAM, "-x"},
                                                  {INILOAD_PROGRAM, "pw", "a", "b"}}) {
        const kt::CommandResult usage = kt::run(words);
        EXPECT_EQ(usage.status, 255) << words.size();
        EXPECT_EQ(usage.output.rfind("usage: iniload [-v] | <adm_psw> [<path to file> | -stdin]\n", 0), 0u)
            << usage.output;
    }

    const kt::CommandResult missing = kt::run({INILOAD_PROGRAM, "pw", dir + "/absent.ini"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.output, "\nThe settings file cannot be opened.\n\nProcessing done...\n");
    // The file is opened before the listener and the parser exist, so a missing file sends the
    // daemon nothing.
    EXPECT_TRUE(daemon.requests().empty());
}

// The printed texts may appear anywhere in the output, but the commands must match as a complete
// list, in order and apart from 6/1.
struct GrammarCase {
    const char* what;
    std::string file;
    int status;
    std::vector<std::string> printed;  // each must appear
    std::vector<std::string> sent;     // module/command in order
};

// Most cases of bad format begin with a valid interface section. That section would send module 12
// commands if it ran, so their empty command lists show that the whole file is parsed before any
// section acts.
TEST_F(Grammar, SmallFiles) {
    const std::string formatError = "\nError in input data. Possibly incorrect file format.\n";
    const std::string interfaces = "[NET_INTERFACES_SETTINGS]\nNetInterfaces_Quantity=1\nNetInterface_0_Name=eth0\n";
    const std::vector<GrammarCase> cases = {
        {"a comment only in column 0",
         ";[broken\n[LSP_PATH_SETTINGS]\n;LSPs_Quantity=5\nLSPs_Quantity=1\nLSP_0_Path=a\n",
         0,
         {"LSP SETTINGS: 1 LSPs registered.\n"},
         {}},
        {"a ';' after blanks is no comment", interfaces + "  ; no comment\n", 255, {formatError}, {}},
        {"a head without ']'", interfaces + "[CONFIG_PROCESSING\n", 255, {formatError, "\nProcessing done...\n"}, {}},
        {"an item without '='", interfaces + "Name eth0\n", 255, {formatError}, {}},
        {"no section", "Name=eth0\n\n   \n", 255, {"\nNo valid section names found in input file.\n"}, {}},
        {"items before the first section",
         "Config_Activate_File=DB\n[CONFIG_PROCESSING]\n",
         0,
         {"\nProcessing done...\n"},
         {}},
        {"a section written twice runs twice",
         "[CONFIG_PROCESSING]\nConfig_Activate_File=DB\n[config_processing]\nConfig_Activate_File=TOKEN\n",
         0,
         {"successfully loaded. Message: activated\n"},
         {"5/3", "5/4", "5/3", "5/7", "5/3", "5/4", "5/3", "5/7"}},
        {"an unknown section warns",
         "[NO_SUCH]\nA=1\n[LSP_PATH_SETTINGS]\n",
         0,
         {"Unknown section name: [NO_SUCH]\n", "LSP SETTINGS: 0 LSPs registered.\n"},
         {}},
        {"a quantity with blanks still reads",
         "[LSP_PATH_SETTINGS]\nLSPs_Quantity=  2\nLSP_0_Path=a\nLSP_1_Path=b\n",
         0,
         {"LSP SETTINGS: 2 LSPs registered.\n"},
         {}},
        {"a head keeps its blanks", "[ LSP_PATH_SETTINGS]\n", 0, {"Unknown section name: [ LSP_PATH_SETTINGS]\n"}, {}},
        {"a line over 511 characters names its line",
         interfaces + "Identifier=" + std::string(501, 'x') + "\n",
         255,
         {"Line 4 is longer than 511 characters.\n" + formatError},
         {}},
        {"a line of 511 characters is read",
         "[LSP_PATH_SETTINGS]\nLSPs_Quantity=1\nLSP_0_Path=" + std::string(511 - 11, 'p') + "\n",
         0,
         {"LSP SETTINGS: 1 LSPs registered.\n"},
         {}},
        {"a grouped name without its '_'",
         "[KEYS_IMPORT_BIN]\nKeys_Quantity=1\nKey_0File=k\n",
         0,
         {"KEYS IMPORT BIN: wrong line: Key_0File\n"},
         {}},
    };
    for (const GrammarCase& c : cases) {
        // One daemon serves the whole table, so the commands of the previous case must go first.
        daemon.clearRecords();
        const kt::CommandResult result = runFile(c.file);
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.output;
        for (const std::string& text : c.printed)
            EXPECT_TRUE(has(result.output, text)) << c.what << "\n" << result.output;
        std::vector<std::string> commands;
        // The token list request, 6/1, is left out of the comparison, so a case need not say
        // whether its sections asked for tokens.
        for (const std::string& command : sent(daemon))
            if (command != "6/1") commands.push_back(command);
        EXPECT_EQ(commands, c.sent) << c.what;
    }
}

// The key file's path as 8/9 stored it; "" when none was stored.
std::string storedKey(const kt::FakeDaemon& daemon) {
    // The payload holds a token record, the key's name and then the key's content, which is what
    // comes back. Two stored keys give "" just as none does, so a test that expects content also
    // proves that there was exactly one.
    const std::vector<std::string> stored = payloads(daemon, kCerts, 9);
    if (stored.size() != 1) return "";
    CommandStreamIn in(stored[0]);
    // The fields have no tags and must be read in the order written: the token has to be passed
    // before the name and the key.
    skipToken(in);
    std::string name, key;
    in >> name >> key;
    return key;
}

TEST_F(Grammar, AnEndlessLineIsRefusedAtTheLimit) {
    // The reader stops one character past the limit: an endless line on
    // standard input is refused at once instead of filling the memory. The
    // timeout only turns the old behaviour (reading for ever) into a failure.
    const std::string formatError = "\nError in input data. Possibly incorrect file format.\n";
    // One input repeats NUL bytes and the other the letter x. The parser checks the length before
    // it cuts a line at a NUL, so the zeros count towards the limit as well.
    for (const char* endless : {"cat /dev/zero", "tr '\\0' x </dev/zero"}) {
        const kt::CommandResult r =
            kt::shell("(printf '[LSP_PATH_SETTINGS]\\n'; exec " + std::string(endless) + ") | exec timeout 120 '" +
                      std::string(INILOAD_PROGRAM) + "' adminpw -stdin");
        EXPECT_EQ(r.status, 255) << endless;
        EXPECT_TRUE(has(r.output, "Line 2 is longer than 511 characters.\n" + formatError)) << r.output;
        EXPECT_TRUE(has(r.output, "\nProcessing done...\n")) << r.output;
    }
    EXPECT_TRUE(daemon.requests().empty());
}

// Two files share the name key.bin but differ in content, so the stored key tells which directory
// the tool read from.
TEST_F(Grammar, RelativeFileValuesTakeTheFilesDirectory) {
    kt::writeFile(dir + "/key.bin", "beside");
    const std::string other = kt::makeTempDir("iniload-cwd");
    kt::writeFile(other + "/key.bin", "in the working directory");
    // Only the File value varies between runs. Its name ends in "_File", which makes it a
    // candidate for the directory prefix.
    const auto keys = [](const std::string& file) {
        return "[KEYS_IMPORT_BIN]\nKeys_Quantity=1\nKey_0_File=" + file +
               "\nKey_0_Name=k\nKey_0_Token_Model=SoftHSM v2\n";
    };

    kt::CommandResult result = runFile(keys("key.bin"));
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN:: File " + dir + "/key.bin: Import OK.\n")) << result.output;
    EXPECT_EQ(storedKey(daemon), "beside");

    daemon.clearRecords();
    // The parser trims a value only on the right, so the directory goes in front of the blank and
    // the path becomes "dir/ key.bin".
    result = runFile(keys(" key.bin"));  // the blank stays: the path names no file
    EXPECT_TRUE(has(result.output, "KEYS IMPORT BIN: cannot read key file '" + dir + "/ key.bin'\n")) << result.output;
    EXPECT_TRUE(payloads(daemon, kCerts, 9).empty());

    daemon.clearRecords();
    result = runStdin(keys("key.bin"), other);  // no directory: the working one
    EXPECT_TRUE(has(result.output, "File " + other + "/key.bin: Import OK.\n")) << result.output;
    EXPECT_EQ(storedKey(daemon), "in the working directory");

    daemon.clearRecords();
    // The "./" survives in the expected path, which shows that the value was joined to the working
    // directory and not simplified.
    result = runStdin(keys("./key.bin"), other);  // a "/" in it: not prefixed, then made absolute
    EXPECT_TRUE(has(result.output, "File " + other + "/./key.bin: Import OK.\n")) << result.output;

    // A value that would pass 510 characters with the directory stays as
    // written (and is then taken from the working directory).
    const std::string fits(510 - (dir.size() + 1), 'k');
    daemon.clearRecords();
    // Directory, slash and value come to exactly 510 here. With a directory of 20 characters, 21 +
    // 489 = 510. No such file exists, so the path in the error message shows which directory was
    // used.
    result = runFile(keys(fits));
    EXPECT_TRUE(has(result.output, "cannot read key file '" + dir + "/" + fits + "'\n")) << result.output;
    // One more character makes 511, so the prefix is withheld and the path starts at the directory
    // the test itself runs in.
    result = runFile(keys(fits + "k"));
    EXPECT_TRUE(has(result.output, "cannot read key file '" + workingDirectory() + "/" + fits + "k'\n"))
        << result.output;
    EXPECT_TRUE(payloads(daemon, kCerts, 9).empty());

    // A relative policy path is stored absolute: later activations read it
    // from the console's own directory.
    daemon.clearRecords();
    kt::writeFile(other + "/policy.txt", "a policy\n");
    result = runStdin("[CONFIG_PROCESSING]\nConfig_Activate_File=policy.txt\n", other);
    // An ASSERT, because the next line indexes the first payload and must not run on an empty
    // list.
    ASSERT_EQ(payloads(daemon, kPolicy, 4).size(), 1u) << result.output;
    EXPECT_TRUE(has(payloads(daemon, kPolicy, 4)[0], other + "/policy.txt")) << result.output;

    // DB and TOKEN name policies, in any case: never prefixed nor made absolute.
    daemon.clearRecords();
    // The file has a directory here, so only the check for policy names keeps the prefix away.
    // Both items stand in one section and each sends its own settings.
    result = runFile("[CONFIG_PROCESSING]\nConfig_Activate_File=db\nConfig_Activate_File=Token\n");
    const std::vector<std::string> settings = payloads(daemon, kPolicy, 4);
    ASSERT_EQ(settings.size(), 2u) << result.output;
    // Each text follows its length in four bytes, low byte first: 4 + 2 = 6 bytes for "db" and 4 +
    // 5 = 9 for "Token". A prefix would change the length, so matching it proves the value went
    // out as written. The explicit sizes keep the zero bytes from ending the strings.
    EXPECT_TRUE(has(settings[0], std::string("\x02\0\0\0db", 6))) << result.output;
    EXPECT_TRUE(has(settings[1], std::string("\x05\0\0\0Token", 9)));
}

}  // namespace

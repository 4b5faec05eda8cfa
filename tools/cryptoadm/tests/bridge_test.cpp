// cryptoadm against the stand-in daemon: the real libcmdlink, loaded by the
// program by name, talking to scripted answers of module 7 on the session
// "CP manager"; what the program sent is read back from the daemon's record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/fake_daemon.h"
#include "kt/fake_records_cp.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "tool_run.h"

namespace {

using cryptoadm_test::runTool;
using cryptoadm_test::ToolRun;
using kt::FakeAnswer;
using kt::rec::u32;

// The tests give the commands as plain numbers: 0 and 1 enable and disable an algorithm, 2 and 3 a
// plug-in, 4 and 5 ask for a plug-in and an algorithm by position, 6 installs and 7 removes.
const ModuleIdType kModule = 7;
const uint32_t kEnd = 12;  // no plug-in or algorithm at that position

// Only the name, the flags and the path made from the name vary. The counts are fixed at 2
// algorithms with 1 active, whatever a test scripts for command 5, so they check printing and not
// counting.
kt::rec::CpPlugin plugin(const std::string& name, uint32_t flags) {
    kt::rec::CpPlugin p;
    p.name = name;
    p.versionMajor = 2;
    p.versionMinor = 1;
    p.company = "Test Co";
    p.flags = flags;
    p.algs = 2;
    p.activeAlgs = 1;
    p.path = "/opt/lib/" + name + ".so";
    return p;
}

kt::rec::CpAlg alg(const std::string& name, uint32_t flags, uint32_t id) {
    kt::rec::CpAlg a;
    // The words run upward from id, so each position holds a different value and a swapped or
    // shifted field shows: id 10 gives 10 to 22.
    for (uint32_t i = 0; i < 13; ++i) a.words[i] = id + i;
    a.name = name;
    a.flags = flags;
    return a;
}

FakeAnswer pluginAnswer(const std::string& name, uint32_t flags) {
    return FakeAnswer::reply(kt::rec::cpPluginReply(plugin(name, flags)));
}
FakeAnswer algAnswer(const std::string& name, uint32_t flags, uint32_t id) {
    return FakeAnswer::reply(kt::rec::cpAlgReply(alg(name, flags, id)));
}
// A reply of one status word. That is the complete answer for commands 2, 3 and 6 and the usual
// end of a listing, but it is too short for a removal, which one case below uses on purpose.
FakeAnswer status(uint32_t value) { return FakeAnswer::reply(u32(value)); }

// A name as "%-32s" prints it.
std::string padded(const std::string& name) { return name + std::string(name.size() < 32 ? 32 - name.size() : 0, ' '); }

// Holds a daemon that each test scripts and then starts itself, plus a view of what the program
// sent to it.
struct CpDaemon : ::testing::Test {
    kt::FakeDaemon daemon;

    // Two plug-ins: a GOST one (flags 0x257) and a standard one (0x2).
    void twoPlugins() {
        // The third answer ends the listing, since the program keeps asking for the next position
        // until it is refused. In 0x257 both level bits are set, which also checks that kernel is
        // the one printed.
        daemon.script(kModule, 4,
                      {pluginAnswer("gostplug_user", 0x257), pluginAnswer("stdplug_user", 0x2), status(kEnd)});
    }
    void start() { ASSERT_TRUE(daemon.start()); }

    // Gives the payloads of one command of module 7 in the order they were recorded. They add up
    // over all the runs against this daemon, so a test with several runs expects the earlier ones
    // as well.
    std::vector<std::string> payloads(long command) const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kModule && r.command == command) out.push_back(r.payload);
        return out;
    }
};

TEST_F(CpDaemon, ListPrintsEachPluginUntilTheInformationFails) {
    twoPlugins();
    start();
    const ToolRun run = runTool({"-l"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "gostplug_user                   |\tkernel,enable,not running,multicore,rng not initialized\n"
              "stdplug_user                    |\tuser,disable\n");
    // That message would mean the program had left the bridge and opened the registry itself, and
    // then the scripted daemon would prove nothing.
    EXPECT_EQ(run.err.find("Using direct access"), std::string::npos) << run.err;
    // Three requests for two plug-ins: the last one, for position 2, meets the end of the list.
    EXPECT_EQ(payloads(4), (std::vector<std::string>{u32(0), u32(1), u32(2)}));
    EXPECT_EQ(daemon.countHellos("CP manager"), 1u);
    // The daemon may notice the closed session only after the program has exited, so the count is
    // awaited instead of read once.
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("CP manager") == 1; }));
    // No argument is the list too.
    twoPlugins();
    // The first run walked the listing to its end, so it is scripted afresh before this one.
    EXPECT_EQ(runTool({}).out, run.out);
}

TEST_F(CpDaemon, InformationOfMatchingPluginsAndAlgorithms) {
    twoPlugins();
    // Both names contain GOST but only the first contains 28147, so the second is fetched and must
    // be left out of the output.
    daemon.script(kModule, 5,
                  {algAnswer("GOST 28147-89", 0x5, 64), algAnswer("GOST R 34.11-94", 0x2, 50), status(kEnd)});
    start();
    const ToolRun run = runTool({"-p", "gost", "-a", "28147"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "-------------------------------------------------\n"
              "NamePlg      = gostplug_user\n"
              "Version      = 2.1\n"
              "CompanyName  = Test Co\n"
              "Flags        = kernel,enable,not running,multicore,rng not initialized\n"
              "CntAlg       = 2\n"
              "CntAlgEnable = 1\n"
              "PathPlg      = /opt/lib/gostplug_user.so\n"
              "Algorithms:\n"
              "  GOST 28147-89                            | kernel,enable\n");
    // Each payload is the plug-in's position and then the algorithm's. No request has plug-in 1,
    // because "stdplug_user" does not contain "gost" and its algorithms are never asked for.
    EXPECT_EQ(payloads(5), (std::vector<std::string>{u32(0) + u32(0), u32(0) + u32(1), u32(0) + u32(2)}));
}

TEST_F(CpDaemon, InformationWithAlgorithmsRightAfterTheActionShowsEverything) {
    twoPlugins();
    // One script feeds both plug-ins in turn: G1 and the first end belong to plug-in 0, then S1,
    // S2 and the second end to plug-in 1.
    daemon.script(
        kModule, 5,
        {algAnswer("G1", 0x5, 64), status(kEnd), algAnswer("S1", 0x6, 1), algAnswer("S2", 0x2, 2), status(kEnd)});
    start();
    const ToolRun run = runTool({"-p", "-a"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string out = run.out;
    EXPECT_NE(out.find("NamePlg      = gostplug_user\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NamePlg      = stdplug_user\n"), std::string::npos) << out;
    for (const char* line : {"  G1                                       | kernel,enable\n",
                             "  S1                                       | user,enable\n",
                             "  S2                                       | user,disable\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The algorithm position starts again at 0 for the second plug-in, and each of the two walks
    // includes the request that finds the end.
    EXPECT_EQ(payloads(5), (std::vector<std::string>{u32(0) + u32(0), u32(0) + u32(1), u32(1) + u32(0), u32(1) + u32(1),
                                                     u32(1) + u32(2)}));
}

TEST_F(CpDaemon, EnablingAlgorithmsSendsNameAndDescriptor) {
    twoPlugins();
    daemon.script(kModule, 5, {algAnswer("G1", 0x1, 64), algAnswer("G2", 0x1, 70), status(kEnd)});
    // The first comes back whole; the second's reply is a byte short.
    const std::string back = u32(1) + alg("G1", 0x5, 64).descriptor();
    // Dropping a single byte is enough, because the reply has to have the exact length. The second
    // change is then a bad answer, which gives [fail], the error line and exit status 255,
    // although the first one succeeded.
    daemon.script(kModule, 0, {FakeAnswer::reply(back), FakeAnswer::reply(back.substr(1))});
    start();
    const ToolRun run = runTool({"-e", "gost", "-a"});
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_EQ(run.out,
              "gostplug_user:\n"
              "  enable alg G1 \t - [ok]\n"
              "  enable alg G2 \t - [fail]\n"
              "Error: bad answer from tunneld\n");
    // 13 is the length of "gostplug_user", sent as a word in front of the name.
    const std::string name = u32(13) + "gostplug_user";
    // The descriptors go out as they were listed, with flags 0x1: the program does not set the
    // enable bit itself, it leaves that to the daemon.
    EXPECT_EQ(payloads(0), (std::vector<std::string>{name + alg("G1", 0x1, 64).descriptor(),
                                                     name + alg("G2", 0x1, 70).descriptor()}));
}

TEST_F(CpDaemon, EnablingAndDisablingPluginsSendsTheNameAlone) {
    twoPlugins();
    daemon.script(kModule, 2, {status(1)});
    daemon.script(kModule, 3, {status(1)});
    start();
    ToolRun run = runTool({"-e", "std"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "Enable plugin " + padded("stdplug_user") + " \t - [ok]\n");
    // The bare name is the whole payload, with no length word before it.
    EXPECT_EQ(payloads(2), (std::vector<std::string>{"stdplug_user"}));
    twoPlugins();
    run = runTool({"-e"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The first entry is left from the run before; the bare -e added the other two, in listing
    // order.
    EXPECT_EQ(payloads(2), (std::vector<std::string>{"stdplug_user", "gostplug_user", "stdplug_user"}));
    twoPlugins();
    run = runTool({"-d", "gost"});
    EXPECT_EQ(run.out, "Disable plugin " + padded("gostplug_user") + " \t - [ok]\n");
    EXPECT_EQ(payloads(3), (std::vector<std::string>{"gostplug_user"}));
}

TEST_F(CpDaemon, RemovalWithBackupTakesTheFirstMatchOnly) {
    // Both names contain "gost" and neither equals it, so the choice falls to the order of the
    // listing.
    daemon.script(kModule, 4, {pluginAnswer("gost_a", 0x6), pluginAnswer("gost_b", 0x6), status(kEnd)});
    daemon.script(kModule, 5, {algAnswer("A1", 0x6, 10), algAnswer("A2", 0x2, 20), status(kEnd)});
    // A refusal with status 29 and a count of 3. The count has to reach the message even though
    // the removal failed, and 29 becomes the exit status.
    daemon.script(kModule, 7, {FakeAnswer::reply(u32(29) + u32(3))});
    start();
    const std::string dir = kt::makeTempDir("backup");
    // The directory is passed with its trailing slash, which the backup path needs: the file name
    // is appended to it directly.
    const ToolRun run = runTool({"-r", "gost", "-x", dir + "/"});
    EXPECT_EQ(run.status, 29) << run.out;
    // gost_b matches as well, yet no second removal is sent. The 6 is the length of "gost_a".
    EXPECT_EQ(payloads(7), (std::vector<std::string>{u32(6) + "gost_a"}));
    EXPECT_NE(run.out.find("Remove plugin " + padded("gost_a") +
                           " \t - [fail]\n"
                           "Error: 3 algorithms used in plugin gost_a. Plugin may not be removed\n"
                           "Error: "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(". code = 29\n"), std::string::npos) << run.out;
    // The first line holds the plug-in's name and flags. Each algorithm then has a line with its
    // thirteen words and its flags, so id 10 gives 10 to 22 followed by 6. The file is there
    // although the daemon refused the removal, because it is written before the command is sent.
    EXPECT_EQ(kt::readFile(dir + "/plgcfg_gost_a.bak"),
              "gost_a 6\n"
              "10 11 12 13 14 15 16 17 18 19 20 21 22 6\n"
              "20 21 22 23 24 25 26 27 28 29 30 31 32 2\n");
}

TEST_F(CpDaemon, ABackupThatCannotBeWrittenStopsTheRemoval) {
    twoPlugins();
    daemon.script(kModule, 5, {status(kEnd)});
    // The daemon would accept the removal, so only the failed backup can keep command 7 from being
    // sent.
    daemon.script(kModule, 7, {FakeAnswer::reply(u32(1) + u32(0))});
    start();
    // The "missing" directory is never created, so opening the backup file there must fail.
    const std::string path = kt::makeTempDir("nodir") + "/missing/";
    const ToolRun run = runTool({"-r", "std", "-x", path});
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_EQ(run.out, "Error: cannot write backup file '" + path + "plgcfg_stdplug_user.bak'\n");
    EXPECT_TRUE(payloads(7).empty());
}

// The arguments of one run, the command to watch and the payloads expected from it, in order.
struct ExactCase {
    std::vector<std::string> args;
    long command;
    std::vector<std::string> sent;  // the payloads of that command
};

// Where a plug-in or an algorithm is named exactly, an action takes that one
// alone, not every name that contains it; without an exact name every name
// that contains the text, as the listing shows them.
TEST_F(CpDaemon, ActionsTakeTheExactNameWhenThereIsOne) {
    const std::string std = u32(7) + "stdplug";
    // The payloads are a length, the name and the descriptor exactly as listed, so flags and words
    // are compared along with the names.
    const std::string cbc = u32(7) + "stdplug" + alg("AES-CBC", 0x6, 10).descriptor();
    const std::string mac = u32(7) + "stdplug" + alg("AES-CBC-MAC", 0x6, 20).descriptor();
    // "stdplug" is also the beginning of "stdplug_user", and "AES-CBC" of "AES-CBC-MAC", so
    // matching by containment alone would pick two. "std" and "CBC" equal no name, so there both
    // matches are taken.
    const ExactCase cases[] = {
        {{"-e", "stdplug"}, 2, {"stdplug"}},
        {{"-d", "stdplug"}, 3, {"stdplug"}},
        {{"-r", "stdplug"}, 7, {std}},
        {{"-e", "std"}, 2, {"stdplug", "stdplug_user"}},
        {{"-d", "stdplug", "-a", "AES-CBC"}, 1, {cbc}},
        {{"-d", "stdplug", "-a", "CBC"}, 1, {cbc, mac}},
    };
    for (const ExactCase& c : cases) {
        // A daemon for each row, so that its record holds this run's requests only and its listing
        // starts at the first answer.
        kt::FakeDaemon fresh;
        fresh.script(kModule, 4, {pluginAnswer("stdplug", 0x5), pluginAnswer("stdplug_user", 0x6), status(kEnd)});
        fresh.script(kModule, 5, {algAnswer("AES-CBC", 0x6, 10), algAnswer("AES-CBC-MAC", 0x6, 20), status(kEnd)});
        const std::string back = u32(1) + alg("AES-CBC", 0x6, 10).descriptor();
        // The answer must have the length its command requires: a status with a descriptor for 0
        // and 1, a status with a count for 7, a lone status for the rest. The same descriptor
        // answers for both algorithms, as this test does not compare what comes back.
        fresh.script(kModule, c.command,
                     {c.command <= 1   ? FakeAnswer::reply(back)
                      : c.command == 7 ? FakeAnswer::reply(u32(1) + u32(0))
                                       : status(1)});
        ASSERT_TRUE(fresh.start());
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 0) << c.args[0] << " " << c.args[1] << "\n" << run.out << run.err;
        std::vector<std::string> sent;
        for (const kt::FakeRequest& r : fresh.requests())
            if (r.module == kModule && r.command == c.command) sent.push_back(r.payload);
        EXPECT_EQ(sent, c.sent) << c.args[0] << " " << c.args[1] << "\n" << run.out;
        fresh.stop();
    }
    // The information still shows every plug-in whose name contains the text.
    twoPlugins();
    start();
    // Neither plug-in is called "plug_user", and both names contain it.
    const ToolRun run = runTool({"-p", "plug_user"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("NamePlg      = gostplug_user\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("NamePlg      = stdplug_user\n"), std::string::npos) << run.out;
}

// A plug-in or algorithm name that selects nothing is refused with a message
// and a failure status, and nothing is sent to change the registry.
TEST_F(CpDaemon, ANameThatSelectsNothingIsRefused) {
    // err is the complete text expected on the error stream, so any further message there fails
    // the row.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-e", "nosuch"}, "Error: no plug-in name contains 'nosuch'\n"},
        {{"-d", "nosuch"}, "Error: no plug-in name contains 'nosuch'\n"},
        {{"-r", "nosuch"}, "Error: no plug-in name contains 'nosuch'\n"},
        {{"-r", "nosuch", "-x", "/nonexistent/"}, "Error: no plug-in name contains 'nosuch'\n"},
        {{"-p", "nosuch"}, "Error: no plug-in name contains 'nosuch'\n"},
        {{"-e", "stdplug", "-a", "nosuch"}, "Error: no algorithm name contains 'nosuch'\n"},
        {{"-d", "plug", "-a", "nosuch"}, "Error: no algorithm name contains 'nosuch'\n"},
        {{"-p", "stdplug", "-a", "nosuch"}, "Error: no algorithm name contains 'nosuch'\n"},
    };
    for (const auto& c : cases) {
        kt::FakeDaemon fresh;
        fresh.script(kModule, 4,
                     {pluginAnswer("gostplug_user", 0x257), pluginAnswer("stdplug_user", 0x2), status(kEnd)});
        // Two algorithm lists are scripted because "-d plug" selects both plug-ins. The refusal
        // may come only when neither list holds a match.
        fresh.script(kModule, 5, {algAnswer("S1", 0x6, 1), status(kEnd), algAnswer("S2", 0x6, 2), status(kEnd)});
        ASSERT_TRUE(fresh.start());
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 255) << c.args[0] << " " << c.args[1] << "\n" << run.out;
        EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args[1];
        // Commands 4 and 5 only read. Any other command of module 7 would mean that something was
        // changed before the name was found wanting.
        for (const kt::FakeRequest& r : fresh.requests())
            EXPECT_TRUE(r.module != kModule || r.command == 4 || r.command == 5)
                << c.args[0] << " " << c.args[1] << " sent command " << r.command;
        fresh.stop();
    }
}

// One action against scripted answers: answers go to the given command, exit is the expected exit
// status, and out is a text that must occur somewhere in the output.
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    long command;
    std::vector<FakeAnswer> answers;
    int exit;
    std::string out;  // a part of the output
};

// Each action's exit status from the daemon's statuses; both plug-ins are
// acted on where the action selects both.
TEST_F(CpDaemon, ExitStatusesOfTheActions) {
    // For enable and disable the first status other than 1 becomes the exit status: 18 then 10
    // exits with 18, and 1 then 10 exits with 10. Removal passes over 49 and 51, so 51 then 12
    // exits with 12. An install answered with 18 or 50 only warns and exits with 0. A failed send
    // or a reply of the wrong length has no daemon status to pass on and exits with 255.
    const StatusCase cases[] = {
        {"enable: the first status other than 1", {"-e"}, 2, {status(18), status(10)}, 18, "[warn]"},
        {"enable: success", {"-e"}, 2, {status(1)}, 0, "[ok]"},
        {"disable: a failure after a success", {"-d"}, 3, {status(1), status(10)}, 10, "[fail]"},
        {"disable: refused by the daemon",
         {"-d", "std"},
         3,
         {FakeAnswer::withCode(4)},
         255,
         "Error: send command to tunneld failed\n"},
        {"disable: a reply of the wrong length",
         {"-d", "std"},
         3,
         {FakeAnswer::reply(u32(1) + "x")},
         255,
         "Error: bad answer from tunneld\n"},
        {"remove: 49 and 51 do not count",
         {"-r"},
         7,
         {FakeAnswer::reply(u32(49) + u32(0)), FakeAnswer::reply(u32(51) + u32(0))},
         0,
         "[warn]"},
        {"remove: the first failure other than 49 and 51",
         {"-r"},
         7,
         {FakeAnswer::reply(u32(51) + u32(0)), FakeAnswer::reply(u32(12) + u32(0))},
         12,
         "code = 12\n"},
        {"remove: a reply of the wrong length", {"-r", "std"}, 7, {status(1)}, 255, "Error: bad answer from tunneld\n"},
        {"install: 18 is a warning", {"-i", "/p/a.plg"}, 6, {status(18)}, 0, "Warning: "},
        {"install: 50 is a warning", {"-i", "/p/a.plg"}, 6, {status(50)}, 0, ". code = 50\n"},
        {"install: a failed send",
         {"-i", "/p/a.plg"},
         6,
         {FakeAnswer::withCode(4)},
         255,
         "Error: send command to tunneld failed\n"},
        {"install: another failure", {"-i", "/p/a.plg"}, 6, {status(38)}, 38, "Error: "},
        {"install: success",
         {"-i", "/p/a.plg", "-b", "/p/a.so"},
         6,
         {status(1)},
         0,
         "Install plugin /p/a.plg \t - [ok]\n"},
    };
    for (const StatusCase& c : cases) {
        kt::FakeDaemon fresh;
        // The actions that select plug-ins by name read this listing first; the install rows
        // depend on command 6 alone.
        fresh.script(kModule, 4,
                     {pluginAnswer("gostplug_user", 0x257), pluginAnswer("stdplug_user", 0x2), status(kEnd)});
        fresh.script(kModule, c.command, c.answers);
        ASSERT_TRUE(fresh.start()) << c.name;
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.exit) << c.name << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << "\n" << run.out;
        fresh.stop();
    }
}

TEST_F(CpDaemon, InformationRepliesShorterThanTheirRecord) {
    // Status 1 promises a full record and only 100 bytes of it follow, so the reply must be
    // refused as a whole and not decoded in part.
    const std::string shortPlugin = u32(1) + plugin("p", 0x2).bytes().substr(0, 100);
    // Each run uses up the answers, so all of them are scripted again before the next one.
    auto script = [&] {
        daemon.script(kModule, 4, {pluginAnswer("gostplug_user", 0x2), FakeAnswer::reply(shortPlugin)});
        daemon.script(kModule, 5, {FakeAnswer::reply(u32(1) + "abc")});
    };
    script();
    start();
    ToolRun run = runTool({"-l"});
    EXPECT_EQ(run.status, 255);
    // The first plug-in was complete and is still printed; the error comes after it, and the
    // failure decides the exit status.
    EXPECT_EQ(run.out, "gostplug_user                   |\tuser,disable\nError: bad answer from tunneld\n");
    script();
    run = runTool({"-p", "gost", "-a"});
    EXPECT_EQ(run.status, 255);
    // The heading is already out when the first algorithm reply proves too short, so the error
    // line follows it directly.
    EXPECT_NE(run.out.find("Algorithms:\nError: bad answer from tunneld\n"), std::string::npos) << run.out;
    script();
    run = runTool({"-r", "x"});
    EXPECT_EQ(run.status, 255) << "nothing removed after a bad answer";
    // With a listing that broke off the program cannot know every name, so it must not go on to a
    // removal.
    EXPECT_TRUE(payloads(7).empty());
}

// A KOI8-R terminal: the paths of -i and -x go out in UTF-8, the plug-in's
// path comes back in KOI8-R; names stay as they are.
TEST_F(CpDaemon, PathsInTheTerminalsCodePage) {
    // Each of the four letters takes one byte in KOI8-R and two in UTF-8, so the same path is 5
    // bytes on the terminal and 9 in the payload. A missing conversion shows in the length as well
    // as in the bytes.
    const std::string koi8 = "/\xF0\xD5\xD4\xD8", utf8 = "/\xD0\x9F\xD1\x83\xD1\x82\xD1\x8C";  // "/Путь"
    kt::rec::CpPlugin p = plugin("gostplug_user", 0x6);
    p.path = utf8 + "/gost.so";
    daemon.script(kModule, 4, {FakeAnswer::reply(kt::rec::cpPluginReply(p)), status(kEnd)});
    daemon.script(kModule, 6, {status(1)});
    start();
    // The locale is set for the started program only and tells it which code page its arguments
    // and its output use.
    const std::vector<std::string> lang = {"LANG=ru_RU.KOI8-R"};
    ToolRun run = runTool({"-i", koi8 + ".plg"}, lang);
    EXPECT_EQ(run.status, 0) << run.out;
    // The length counts the converted bytes: 9 for the path and 4 for ".plg" make 13. The final
    // zero is the empty binary path.
    EXPECT_EQ(payloads(6),
              (std::vector<std::string>{u32(static_cast<uint32_t>(utf8.size() + 4)) + utf8 + ".plg" + u32(0)}));
    // The path is echoed in the terminal's bytes, not in the UTF-8 that was sent.
    EXPECT_EQ(run.out, "Install plugin " + koi8 + ".plg \t - [ok]\n");
    run = runTool({"-p"}, lang);
    EXPECT_NE(run.out.find("\nPathPlg      = " + koi8 + "/gost.so\n"), std::string::npos) << run.out;
}

TEST(Usage, HelpWordsAndUnknownFormsPrintTheUsage) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--Help"}, {"/?"}, {"-l", "x"}, {"-i"}, {"-q"}}) {
        const ToolRun run = runTool(args);
        // The usage exits with 0 even for an unknown action such as -q, so a script cannot tell a
        // mistyped action from a request for help by the status.
        EXPECT_EQ(run.status, 0) << args[0];
        // The result is compared with 0, so the usage has to be the very beginning of the output,
        // with nothing printed before it. It names the program by the path it was started with.
        EXPECT_EQ(run.out.find(std::string("\nusage: ") + CRYPTOADM_PATH +
                               " [action <argument>] [options]\n"
                               "\nsupported actions:\n  -h        Help\n"),
                  0u)
            << run.out;
        EXPECT_NE(run.out.find("  If using direct access log messages will be output in stderr\n\n"),
                  std::string::npos);
        EXPECT_EQ(run.err, "") << "no access is opened for the usage";
    }
}

}  // namespace

// cryptoadm in direct access: no daemon answers (the bridge socket of the
// product root does not exist) and its instance lock is free, so the program
// works on the registry of its own product root; with the lock held it
// refuses to write beside the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kt/support.h"
#include "tool_run.h"

namespace {

using cryptoadm_test::runTool;
using cryptoadm_test::ToolRun;

const char kBadLevel[] = "\nBad log level name. Avaliable values: ERROR | NOTE | WARNING | DEBUG | DISABLE\n";

struct Direct : ::testing::Test {
    std::string root;

    void SetUp() override {
        root = kt::makeTempDir("root");
        ASSERT_EQ(kt::shell("mkdir -p '" + root + "/etc/tolvane' '" + root + "/var/run/tolvane'").status, 0);
    }
    std::string cfgPath() const { return root + "/etc/tolvane/cpm.cfg"; }
    std::string cfg() const { return kt::fileExists(cfgPath()) ? kt::readFile(cfgPath()) : std::string(); }
    ToolRun tool(const std::vector<std::string>& args) const { return runTool(args, {"TOLVANE_ROOT=" + root}); }
    void install() {
        const ToolRun run = tool({"-i", TESTPLUG_A});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_EQ(run.out, std::string("Install plugin ") + TESTPLUG_A + " \t - [ok]\n");
    }
};

// The section of the plug-in's record in cpm.cfg, up to its first algorithm.
std::string pluginSection(const std::string& cfg) {
    const size_t at = cfg.find("[plg1]\n");
    if (at == std::string::npos) return "";
    return cfg.substr(at, cfg.find("[plg1_alg1]") - at);
}

TEST_F(Direct, InstallListDisableEnableAndRemoveWithBackup) {
    install();
    ToolRun run = tool({"-l"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Using direct access\n");
    EXPECT_EQ(run.out.find("testplug_a                      |\tuser,enable"), 0u) << run.out;

    run = tool({"-d", "testplug"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(pluginSection(cfg()).find("Name=testplug_a\n"), std::string::npos) << cfg();
    EXPECT_NE(pluginSection(cfg()).find("Flags=user,disable\n"), std::string::npos) << cfg();
    run = tool({"-e", "testplug"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(pluginSection(cfg()).find("Flags=user,enable\n"), std::string::npos) << cfg();

    run = tool({"-d", "testplug_a", "-a"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("testplug_a:\n  disable alg "), 0u) << run.out;
    EXPECT_NE(cfg().find("ActiveAlgs=0\n"), std::string::npos) << cfg();

    run = tool({"-p", "testplug_a", "-a"});
    EXPECT_NE(run.out.find("NamePlg      = testplug_a\nVersion      = 2.7\nCompanyName  = Test Co\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(std::string("PathPlg      = ") + TESTPLUG_A + "\nAlgorithms:\n"), std::string::npos);
    EXPECT_NE(run.out.find("| user,disable\n"), std::string::npos) << run.out;

    const std::string dir = kt::makeTempDir("saved");
    run = tool({"-r", "testplug", "-x", dir + "/"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Remove plugin testplug_a"), std::string::npos) << run.out;
    std::istringstream backup(kt::readFile(dir + "/plgcfg_testplug_a.bak"));
    std::string line;
    std::smatch m;
    ASSERT_TRUE(std::getline(backup, line));
    ASSERT_TRUE(std::regex_match(line, m, std::regex("testplug_a ([0-9]+)"))) << line;
    EXPECT_EQ(std::stoul(m[1]) & 0x7, 0x6u) << "a user plug-in, enabled";
    // Both algorithms, disabled above: Id, Type, Mode, ... Noncelen, then the flags.
    const char* const ids[] = {"80 8 1 0 0 0 0 0 0 64 32 0 0 ", "20 8 1 0 0 0 0 0 0 64 20 0 0 "};
    for (const char* words : ids) {
        ASSERT_TRUE(std::getline(backup, line));
        ASSERT_TRUE(std::regex_match(line, m, std::regex(std::string(words) + "([0-9]+)"))) << line;
        EXPECT_EQ(std::stoul(m[1]) & 0x7, 0x2u) << line;
    }
    EXPECT_FALSE(std::getline(backup, line));
    EXPECT_EQ(cfg().find("testplug_a"), std::string::npos) << cfg();
    EXPECT_EQ(tool({"-l"}).out, "");
}

// Log lines: "time level task text", none above the level asked for.
TEST_F(Direct, RemovalLogsAtTheLevelGiven) {
    install();
    const std::regex line("[0-9]{4}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([0-9]) .*");
    const struct {
        const char* level;
        bool bad;
        int highest;  // the highest level in the lines; -1 none (nothing fails at level 0)
    } cases[] = {{"3", false, 3}, {"DEBUG", false, 4}, {"3x", true, -1}, {"disable", false, -1}};
    for (const auto& c : cases) {
        // No plug-in is named so: the run is refused after the registry started.
        const ToolRun run = tool({"-r", "nothing", "-loglevel", c.level});
        EXPECT_EQ(run.status, 255) << c.level;
        EXPECT_NE(run.err.find("Error: no plug-in name contains 'nothing'\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(kBadLevel) != std::string::npos, c.bad) << c.level << run.err;
        std::istringstream err(run.err);
        std::string text;
        int highest = -1;
        while (std::getline(err, text)) {
            std::smatch m;
            if (!std::regex_match(text, m, line)) continue;
            highest = std::max(highest, std::stoi(m[1]));
        }
        EXPECT_EQ(highest, c.highest) << c.level << "\n" << run.err;
    }
}

TEST_F(Direct, ARegistryThatFailsToLoadEndsTheRun) {
    // plg_all does not match plg_user + plg_kernel.
    kt::writeFile(cfgPath(),
                  "[crypto_plugins]\nplg_all=1\nplg_enable=0\nplg_kernel=0\nplg_user=0\nalg_all=0\nalg_enable=0\n"
                  "alg_kernel=0\nalg_user=0\n");
    const ToolRun run = tool({"-l"});
    EXPECT_EQ(run.status, 19);
    EXPECT_NE(run.err.find("Using direct access\n"), std::string::npos) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("\ncp_conf init error: [^\n]+\\. code = 19\n$"))) << run.err;
    EXPECT_EQ(run.out, "");
}

// Direct access starts the registry without the packet module's device: a
// registered kernel plug-in stays not running and the run goes on without
// any module host.
TEST_F(Direct, AKernelPluginNeedsNoDevice) {
    kt::writeFile(cfgPath(),
                  "[crypto_plugins]\nplg_all=1\nplg_enable=1\nplg_kernel=1\nplg_user=0\nalg_all=0\nalg_enable=0\n"
                  "alg_kernel=0\nalg_user=0\n[plg1]\nName=kplug\nCompanyName=K\nVersion=1.0\nDate=01.06.2024\nAlgs=0\n"
                  "ActiveAlgs=0\nFlags=kernel,enable\nService=kplug\nPath=\n");
    const ToolRun run = tool({"-l"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "kplug                           |\tkernel,enable,not running\n");
    EXPECT_EQ(run.err.find("cp_conf init error"), std::string::npos) << run.err;
}

// The daemon's instance lock held, its bridge unreachable: two writers of
// cpm.cfg would lose one side's change, so nothing is done.
TEST_F(Direct, NoDirectAccessWhileTunneldHoldsItsLock) {
    install();
    const std::string before = cfg();
    const std::string lockPath = root + "/var/run/tolvane/tunneld_lock";
    const int fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-d", "testplug_a"}, {"-r", "testplug_a"}, {"-l"}}) {
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 255) << args[0];
        EXPECT_EQ(run.err, "Error: tunneld is running but cannot be reached\n") << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_EQ(cfg(), before) << args[0];
    }
    close(fd);
    // A lock file left behind without its lock is no running daemon.
    EXPECT_EQ(tool({"-d", "testplug_a"}).status, 0);
    EXPECT_NE(pluginSection(cfg()).find("Flags=user,disable\n"), std::string::npos) << cfg();
}

}  // namespace

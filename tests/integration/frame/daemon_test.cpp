// tunneld as a process: command line, single instance, the stages in the
// start log, detaching, the installed-file check and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "daemon_fixture.h"
#include "hexcodec.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "prodinfo.h"
#include "sandbox.h"
#include "settingstore/groups.h"

namespace {

const char* const kStages[] = {"lparams",
                               "log subsystem",
                               "integrity checking",
                               "crypto plugins",
                               "kernel modules",
                               "event manager",
                               "admin auth",
                               "update service",
                               "certificates manager",
                               "filtdb",
                               "pcap",
                               "RRI",
                               "LP",
                               "IKE",
                               "SNMP",
                               "high availability",
                               "bridge server"};

std::string stageLine(const char* verb, const char* name) {
    char line[128];
    snprintf(line, sizeof line, "] %s module %-30sdone\n", verb, name);
    return line;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using dt::DaemonProcess;

TEST_F(DaemonProcess, StartsEveryStageAnswersAndStopsInReverse) {
    // Started with umask 0, the daemon still creates its files with narrow modes.
    dt::Daemon daemon(product, &sandbox, {"-f"}, 0);
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    EXPECT_EQ(0755u, modeOf(product.run));
    EXPECT_EQ(0640u, modeOf(product.run + "tunneld_is_running"));
    EXPECT_EQ(0640u, modeOf(product.run + "tunneld_lock"));
    EXPECT_EQ(0640u, modeOf(product.log + "tunneld_init.log"));

    std::string reply;
    ASSERT_EQ(0, dt::rootCall(9999, 0, "", &reply));
    std::string name, version, specs;
    CommandStreamIn(reply) >> name >> version >> specs;
    EXPECT_EQ(productSpecs(), specs);
    // The small client that scripts/run shows.
    const kt::CommandResult info = kt::run({TUNNELQ_BIN, "info"});
    EXPECT_EQ(0, info.status);
    EXPECT_EQ(0u, info.output.find("product: " + name + " " + version + " (" + specs + ")\nrunning since: "))
        << info.output;

    EXPECT_EQ(0, daemon.stop());
    EXPECT_FALSE(kt::fileExists(product.run + "tunneld_is_running"));
    EXPECT_FALSE(kt::fileExists(product.run + "tunneld_lock"));
    const std::string log = product.startLog();
    size_t at = log.find("] Initializing VPN service: " + std::string(productSpecs()) + "\n");
    ASSERT_NE(std::string::npos, at);
    for (const char* stage : kStages) {
        at = log.find(stageLine("initializing", stage), at);
        ASSERT_NE(std::string::npos, at) << stage;
    }
    at = log.find("] finalization started:\n", at);
    ASSERT_NE(std::string::npos, at);
    for (size_t i = sizeof kStages / sizeof kStages[0]; i-- > 0;) {
        const std::string line = stageLine("finalizing", kStages[i]);
        if (i == 0 || i == 2) {
            EXPECT_EQ(std::string::npos, log.find(line)) << kStages[i];  // no finalisation
            continue;
        }
        at = log.find(line, at);
        ASSERT_NE(std::string::npos, at) << kStages[i];
    }
    EXPECT_TRUE(product.waitEvent("VPN service (" + std::string(productSpecs()) + ") stopped normally"));
}

// The kernel link, the interfaces manager, route injection and the filter
// database start with the daemon: the module's version is logged, the first
// interface table reaches the module, and the bridge modules of all answer.
// The link goes down with the daemon, and a second start links again.
TEST_F(DaemonProcess, TheKernelLinkInterfacesAndRoutesComeUpWithTheDaemon) {
    KT_REQUIRE_PROGRAM("ip");
    dt::Daemon daemon(product, &sandbox, {"-f"});
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    EXPECT_TRUE(product.waitEvent("SYSTEM\tVPN driver version: "));
    EXPECT_TRUE(product.waitEvent("network interfaces successfully loaded to driver"));
    std::string interfaces;
    EXPECT_EQ(0, dt::rootCall(12, 0, "", &interfaces));
    // One element per interface of the host but loopback, as iproute2 lists them.
    const kt::CommandResult links = kt::run({"ip", "-o", "link", "show"});
    ASSERT_EQ(0, links.status);
    size_t at = 0, named = 0;
    while ((at = links.output.find(": ", at)) != std::string::npos) {
        const size_t end = links.output.find_first_of(":@", at + 2);
        const std::string name = links.output.substr(at + 2, end - at - 2);
        at = links.output.find('\n', at);
        if (name == "lo") continue;
        ++named;
        EXPECT_NE(std::string::npos, interfaces.find(name)) << name << " in " << hexcodec::encode(interfaces);
        if (at == std::string::npos) break;
    }
    EXPECT_GT(named, 0u);
    std::string routes;
    EXPECT_EQ(0, dt::rootCall(24, 3, "", &routes));
    EXPECT_FALSE(routes.empty());
    // The filter database's monitor module: its four list counts, and the
    // module's filter hash statistics.
    std::string counts, hash;
    EXPECT_EQ(0, dt::rootCall(4, 4, "", &counts));
    EXPECT_EQ(16u, counts.size());
    EXPECT_EQ(0, dt::rootCall(4, 5, "", &hash));
    EXPECT_EQ(120u, hash.size());
    // The SNMP statistics module answers every counter from the module's
    // dispatcher statistics, which the SA database's module passes on whole
    // (ten outbound, then ten inbound little-endian counters).
    std::string record;
    ASSERT_EQ(0, dt::rootCall(3, 6, "", &record));
    ASSERT_EQ(160u, record.size());
    for (long command = 0; command <= 20; ++command) {
        std::string value;
        ASSERT_EQ(0, dt::rootCall(15, command, "", &value)) << command;
        ASSERT_EQ(8u, value.size()) << command;
        if (command > 1) continue;
        // Commands 0 and 1: the first outbound and the first inbound counter.
        uint64_t answered, recorded = 0;
        memcpy(&answered, value.data(), 8);
        for (int byte = 7; byte >= 0; --byte) recorded = recorded << 8 | uint8_t(record[80 * command + byte]);
        EXPECT_EQ(recorded, answered) << command;
    }
    EXPECT_EQ(0, daemon.stop());

    // A second start links again over the same module host.
    dt::Daemon again(product, &sandbox, {"-f"});
    ASSERT_TRUE(again.waitRunning()) << again.stderrText();
    EXPECT_EQ(0, again.stop());
}

// The crypto provider opens the packet module's device: without the module
// the start fails there, and only the log, started before it, is stopped.
TEST_F(DaemonProcess, WithoutThePacketModuleTheStartFailsAtCryptoPlugins) {
    host.reset();
    dt::Daemon daemon(product, &sandbox);
    EXPECT_EQ(255, daemon.wait());
    EXPECT_FALSE(product.running());
    const std::string log = product.startLog();
    EXPECT_NE(std::string::npos,
              log.find("initializing module crypto plugins                failed. Error code 0xff\n"));
    EXPECT_NE(std::string::npos, log.find("] detailed error description: \nFailed to detect pktcore driver"));
    EXPECT_EQ(std::string::npos, log.find("kernel modules"));
    EXPECT_TRUE(product.waitEvent("Initialization failed for module: crypto plugins, error 255"));
    EXPECT_TRUE(sandbox.waitSyslog("tunneld: initialization failed"));
}

TEST_F(DaemonProcess, SecondInstanceIsRefused) {
    dt::Daemon first(product, &sandbox);
    ASSERT_TRUE(first.waitRunning()) << first.stderrText();
    dt::Daemon second(product, &sandbox);
    EXPECT_NE(0, second.wait());
    EXPECT_TRUE(
        sandbox.waitSyslog("tunneld: failed to obtain a lock, likely another instance of daemon is already "
                           "running"));
    EXPECT_TRUE(product.running());
    EXPECT_EQ(0, dt::rootCall(9999, 1, ""));
    EXPECT_EQ(0, first.stop());
}

TEST(DaemonCommandLine, OnlyTheForegroundOptionIsAccepted) {
    dt::Product product;
    kt::shell("rm -rf '" + product.run + "'");
    const std::vector<std::vector<std::string>> wrong = {{"-x"}, {"-f", "-f"}, {"f"}, {"-f", "extra"}, {"--f"}};
    for (const auto& args : wrong) {
        dt::Daemon daemon(product, nullptr, args);
        EXPECT_EQ(255, daemon.wait()) << args[0];
        EXPECT_EQ("usage: " + product.tunneld() + " [-f]\n", daemon.stderrText()) << args[0];
    }
    EXPECT_FALSE(kt::fileExists(product.run));
}

// The daemon's pid, as the system reports it for the bridge socket.
pid_t daemonPid() {
    int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
    if (fd < 0) return -1;
    struct ucred cred;
    socklen_t length = sizeof cred;
    const pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 ? cred.pid : -1;
    close(fd);
    return pid;
}

TEST_F(DaemonProcess, DetachesWithoutTheForegroundOption) {
    dt::Daemon starter(product, &sandbox, {});
    EXPECT_EQ(0, starter.wait());
    ASSERT_TRUE(kt::eventually([&] { return product.running(); })) << product.startLog();
    const pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    EXPECT_NE(starter.pid(), pid);
    EXPECT_EQ(pid, getsid(pid));  // a session of its own
    char target[256] = {0};
    EXPECT_GT(readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("/dev/null", target);
    ASSERT_EQ(0, kill(pid, SIGINT));
    EXPECT_TRUE(kt::eventually(
        [&] { return !kt::fileExists(product.run + "tunneld_lock") && (kill(pid, 0) != 0 || daemonPid() != pid); }));
    EXPECT_FALSE(product.running());
}

TEST_F(DaemonProcess, InstalledFilesAreCheckedBeforeAnyServiceStarts) {
    const std::string extra = product.bin + "plugin.so";
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* report;
    } cases[] = {
        {"no hash list", [&] { kt::shell("rm -f '" + product.bin + "filelist.hash'"); },
         "FileIO Error: Can`t open HashList file for reading."},
        {"a changed program", [&] { kt::shell("echo >> '" + product.tunneld() + "'"); }, "File changed: "},
        {"a missing file",
         [&] {
             kt::writeFile(extra, "plug-in");
             product.seal({extra});
             kt::shell("rm '" + extra + "'");
         },
         "Warning: File not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kt::shell(std::string("cp '") + TUNNELD_BIN + "' '" + product.tunneld() + "'");
        product.seal();
        c.spoil();
        dt::Daemon daemon(product, &sandbox);
        EXPECT_EQ(255, daemon.wait());
        EXPECT_FALSE(product.running());
        const std::string log = product.startLog();
        EXPECT_NE(std::string::npos, log.find("integrity checking            failed. Error code 0xff\n"));
        EXPECT_NE(std::string::npos, log.find("] Files checking failed: " + product.bin + "filelist.hash\n"));
        EXPECT_NE(std::string::npos, log.find(c.report));
        EXPECT_EQ(std::string::npos, log.find("crypto plugins"));
        EXPECT_TRUE(sandbox.waitSyslog(c.report));
        EXPECT_TRUE(sandbox.waitSyslog("tunneld: initialization failed"));
        EXPECT_TRUE(product.waitEvent("Error checking product files integrity: "));
        EXPECT_TRUE(product.waitEvent(c.report));
    }
}

// The parameters load before the event log starts; what the load found is
// written once the log runs.
TEST_F(DaemonProcess, SettingsLoadReportsReachTheEventLog) {
    product.settings({{"LOG", {"LOG_LEVEL=_LL_EVENTS", "NO_SUCH_PARAMETER=1", "WALL_ON=maybe"}}});
    dt::Daemon daemon(product, &sandbox);
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    EXPECT_TRUE(product.waitEvent("LPARAMS\tUnknown parameter found 'NO_SUCH_PARAMETER', section 'LOG'"));
    EXPECT_TRUE(product.waitEvent("LPARAMS\tParameter 'WALL_ON' can not accept specified value: 'maybe'"));
    EXPECT_EQ(0, daemon.stop());
}

TEST_F(DaemonProcess, ChangedSettingsAreSavedAtTheStop) {
    dt::Daemon daemon(product, &sandbox);
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    LPARAMS::Server::ADMIN_t admin;
    admin.SESSION_EXPTIME.setValue(33);
    std::string payload;
    CommandStreamOut out(payload);
    out << std::string("ADMIN");
    admin.write(out);
    ASSERT_EQ(0, dt::rootCall(13, 0, payload));
    EXPECT_EQ(0, daemon.stop());
    const std::string events = product.eventLog();
    // The tree may hold earlier runs' events: this run's are the last ones.
    const size_t saved = events.rfind("Local settings has been saved [VPN_Fini]");
    ASSERT_NE(std::string::npos, saved) << events;
    EXPECT_LT(saved, events.rfind("stopped normally"));
    EXPECT_NE(std::string::npos,
              kt::readFile(kt::testRoot() + "/var/tolvane/localsettings.ini").find("SESSION_EXPTIME=33\n"));
}

}  // namespace

// The module host as an administrator loads it: a separate process serving
// the device socket until SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdev/kdev.h"
#include "kmod/kmod.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "netns.h"
#include "pktcore/kapi_ioctl.h"
#include "pktcore/mod_serial.h"

namespace {

// The host serving its device alone: capture is its normal mode and needs
// root and rules.
class Host : public nt::Host {
public:
    explicit Host(std::vector<std::string> args) : nt::Host("", withoutCapture(std::move(args))) {
        char p[512];
        kdev_device_path("pktcore", p, sizeof p);
        path_ = p;
    }
    // True once the device socket is there; false when the host exited first.
    bool waitForDevice() {
        struct stat st;
        kt::eventually([&] { return stat(path_.c_str(), &st) == 0 || !running(); });
        return running() && stat(path_.c_str(), &st) == 0;
    }
    const std::string& path() const { return path_; }

private:
    static std::vector<std::string> withoutCapture(std::vector<std::string> args) {
        args.insert(args.begin(), "--no-capture");
        return args;
    }
    std::string path_;
};

std::string versionOver(int fd) {
    std::vector<uint8_t> blk(12 + 0xFFF8, 0);
    const char name[] = "kmain";
    ki_store_le32(blk.data(), PROC_LINK_FETCH);
    ki_store_le32(blk.data() + 4, sizeof name);
    ki_store_le32(blk.data() + 8, 0xFFF8);
    memcpy(blk.data() + 12, name, sizeof name);
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(blk.data())) != 0) return "";
    uint32_t n = ki_load_le32(blk.data());
    const uint8_t* cur = blk.data() + 4;
    imported_mod_info_t* im = import_mod_info(&cur, blk.data() + 4 + n);
    if (!im) return "";
    uint32_t word = im->id;  // kmain_drv_ver_wrapper is its procedure 0
    free_imported_mod_info(im);
    std::vector<uint8_t> ask(12 + 400, 0);
    ki_store_le32(ask.data(), word);
    ki_store_le32(ask.data() + 8, 400);
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(ask.data())) != 0) return "";
    return std::string(reinterpret_cast<const char*>(ask.data() + 4));
}

}  // namespace

TEST(ModuleHost, LoadsServesAndUnloadsOnSigterm) {
    Host host({"pcap_defcfg=7", "pkt_queue=100", "threads_mask=00000000,00000003"});
    ASSERT_TRUE(host.waitForDevice()) << host.log();
    struct stat st;
    ASSERT_EQ(stat(host.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int w = kdev_open(host.path().c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    EXPECT_EQ(fcntl(w, F_SETFD, fcntl(w, F_GETFD) | FD_CLOEXEC), 0) << "a real descriptor";
    EXPECT_EQ(kdev_ioctl(w, KAPI_IOCTL_BUILD, 0), 21371);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(w)), 0);
    int r = kdev_open(host.path().c_str(), O_RDONLY);
    ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(w)), 0);
    std::string version = versionOver(w);
    EXPECT_NE(version.find("pcap_defcfg=PASS (2)"), std::string::npos) << version;
    EXPECT_NE(version.find("pkt_queue=64,"), std::string::npos);
    EXPECT_NE(version.find("threads_mask=00000000,00000003 -thr -seq -ds"), std::string::npos);
    kdev_close(w);
    char c;
    EXPECT_EQ(kdev_read(r, &c, 1), 0) << "end of file once the writer closed";
    kdev_close(r);

    int status = host.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = host.log();
    EXPECT_NE(log.find("         1 pktcore: init: LINUX BRIM"), std::string::npos) << log;
    EXPECT_NE(log.find("pktcore: requested version info:"), std::string::npos);
    EXPECT_NE(log.find("pktcore: finit: LINUX BRIM"), std::string::npos);
    EXPECT_EQ(access(host.path().c_str(), F_OK), -1) << "the socket is removed";
}

// A client that sees the module's device may ask for a kernel plug-in at
// once (the crypto provider does): the plug-in loader is there by then. The
// device is watched without a pause, so that a loader started after it is
// caught in the gap; a few starts make that gap likely to be met.
TEST(ModuleHost, ThePluginLoaderAnswersOnceTheDeviceIsThere) {
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        Host host({});
        struct stat st;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stat(host.path().c_str(), &st) != 0 && host.running() && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(stat(host.path().c_str(), &st), 0) << host.log();
        EXPECT_EQ(kmod_load("no-such-plugin"), KMOD_NO_LIBRARY) << "the loader's answer";
        host.stop(SIGTERM);
    }
}

TEST(ModuleHost, SigintEndsABlockedReaderAndUnloads) {
    Host host({});
    ASSERT_TRUE(host.waitForDevice()) << host.log();
    int w = kdev_open(host.path().c_str(), O_WRONLY);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(w)), 0);
    int r = kdev_open(host.path().c_str(), O_RDONLY);
    ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(w)), 0);
    // A read request as the device client sends it; once the host has taken it
    // off the socket, the module's read sleeps: the queue is empty and the writer open.
    uint32_t request[4] = {KDEV_OP_READ, 16, 0, 0};
    ASSERT_EQ(send(r, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    EXPECT_TRUE(kt::eventually([&] {
        int unread = -1;
        return ioctl(r, SIOCOUTQ, &unread) == 0 && unread == 0;
    })) << "the host took the read";
    int status = host.stop(SIGINT);
    // The answer is a failure or the end of the connection, never an event.
    uint8_t answer[KDEV_ANS_HEAD];
    ssize_t got = recv(r, answer, sizeof answer, MSG_WAITALL);
    EXPECT_TRUE(got <= 0 ||
                (got == static_cast<ssize_t>(sizeof answer) && static_cast<int32_t>(ki_load_le32(answer)) <= 0))
        << got;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(host.log().find("pktcore: finit:"), std::string::npos);
    kdev_close(w);
    kdev_close(r);
}

TEST(ModuleHost, BadParameterValueRefusesTheLoad) {
    Host host({"pkt_queue=lots"});
    EXPECT_FALSE(host.waitForDevice());
    int status = host.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(host.log().find("invalid value for parameter 'pkt_queue'"), std::string::npos);
}

TEST(ModuleHost, OtherUsersCannotUseTheDevice) {
    KT_REQUIRE_ROOT();
    Host host({});
    ASSERT_TRUE(host.waitForDevice()) << host.log();
    // Open the way to the socket so that the host's own check decides.
    ASSERT_EQ(chmod(kt::testRoot().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.path().c_str(), 0666), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = kdev_open(host.path().c_str(), O_RDWR);
        if (fd < 0) _exit(0);  // the host hung up on us at once
        _exit(kdev_ioctl(fd, KAPI_IOCTL_BUILD, 0) == 21371 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ModuleHost, HelpListsEveryModuleParameterAsModinfoDoes) {
    auto r = kt::run({PKTCORE_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    const char* const parms[] = {
        "parm:           threads_mask:CPUs on which to spawn threads, by default 00000000,00000000 (spawn thread on "
        "each available cpu) (string)\n",
        "parm:           diffserv:Enable/disable diffserv, default 0(disabled) (uint)\n",
        "parm:           filth_line_size:Maximum number of entries in hash table line, 8 by default (uint)\n",
        "parm:           filth_max_count:Maximum number of lines in filters hash table, must be the power of 2, 8192 "
        "by default (uint)\n",
        "parm:           pcap_defcfg:Default driver policy: 2 - PASS(default), 1 - DROP(all, except DHCP), 0 - DROP "
        "ALL (uint)\n",
        "parm:           log_mask:log_mask (uint)\n",
        "parm:           pkt_queue_order:pkt_queue_order (uint)\n",
        "parm:           pkt_queue:pkt_queue (uint)\n",
    };
    for (const char* p : parms) EXPECT_NE(r.output.find(p), std::string::npos) << p << r.output;
    EXPECT_NE(r.output.find("captures this host's IPv4 traffic through NFQUEUE"), std::string::npos)
        << "capture is the normal operation";
    EXPECT_NE(r.output.find("--no-capture"), std::string::npos);
    EXPECT_NE(r.output.find("--reader-poll=USEC"), std::string::npos);
    EXPECT_NE(r.output.find("--worker-poll=USEC"), std::string::npos);
    // The dispatcher's test modes are the tests' host's, not the program's.
    EXPECT_EQ(r.output.find("--test-dispatch"), std::string::npos);
    for (const char* bad_option : {"--no-such-option", "--reader-poll=10001", "--reader-poll=", "--reader-poll=-1",
                                   "--worker-poll=5us", "--worker-poll=10001", "--test-dispatch=pass"}) {
        auto bad = kt::run({PKTCORE_BIN, bad_option});
        EXPECT_EQ(bad.status, 1) << bad_option;
    }
}

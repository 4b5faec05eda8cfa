// SNMPv1 traps through the run-time loaded SNMP library, received by a real
// snmptrapd on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "journal/snmp_writer.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "test_host.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

uint16_t free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

class Traps : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_PROGRAM("snmptrapd");
        dir_ = kt::makeTempDir("snmp");
        kt::writeFile(dir_ + "/trapd.conf", "disableAuthorization yes\n");
        mkdir((dir_ + "/mibs").c_str(), 0700);
        // Keep the library in this process away from the host's MIBs and configuration.
        env_.emplace_back(new kt::ScopedEnv("MIBDIRS", (dir_ + "/mibs").c_str()));
        env_.emplace_back(new kt::ScopedEnv("MIBS", ""));
        env_.emplace_back(new kt::ScopedEnv("SNMPCONFPATH", dir_.c_str()));
        env_.emplace_back(new kt::ScopedEnv("SNMP_PERSISTENT_DIR", dir_.c_str()));
        static log_queue_callbacks_t c = jt::recording_callbacks();
        ASSERT_TRUE(log_queue_init(&c));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
        port_ = free_udp_port();
        start_trapd();
    }
    void TearDown() override {
        elog::ClearSnmpParams();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        log_queue_fini();
        log_system_fini();
        env_.clear();
    }
    void start_trapd() {
        const std::string out = dir_ + "/traps.txt";
        const std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("snmptrapd", "snmptrapd", "-f", "-C", "-c", (dir_ + "/trapd.conf").c_str(), "-M",
                   (dir_ + "/mibs").c_str(), "-m", "", "-Lo", "-On", "-F", "TRAP %N|%w|%q|%a|%v\n",
                   ("--persistentDir=" + dir_).c_str(), listen.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(wait_for("NET-SNMP version")) << kt::readFile(out);
    }
    // Waits for a text in the receiver's output.
    bool wait_for(const std::string& text) {
        return kt::eventually([&] { return kt::readFile(dir_ + "/traps.txt").find(text) != std::string::npos; });
    }
    std::string traps() { return kt::readFile(dir_ + "/traps.txt"); }
    static void write(log_msg_id id, const char* text) {
        elog::snmp_writer().WriteMessage(log_messages_table_eng[id].bits, static_cast<long>(time(nullptr)), "src",
                                         text);
    }
    LPCFG::netpeer_t receiver() const {
        LPCFG::netpeer_t p;
        p.address = kLoopback;
        p.port = port_;
        return p;
    }
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::unique_ptr<kt::ScopedEnv>> env_;
};

const std::string kEnterprise = ".1.3.6.1.4.1." + std::to_string(elog::SNMP_ENTERPRISE);

TEST_F(Traps, SelectedMessagesReachTheFirstReceiver) {
    LPCFG::netpeer_t second = receiver();
    second.port = static_cast<uint16_t>(port_ + 1);
    ASSERT_TRUE(elog::SetSnmpParams(LPCFG::netpeer_t(), {receiver(), second}, {83, 22, LOG_MSG_NONE}));
    write(12, "SYSTEM\tnot selected");
    write(83, "IKE\tIKEv2 SA deleted");
    write(22, "SYSTEM\tlost");
    ASSERT_TRUE(wait_for("SYSTEM\tlost")) << traps();
    const std::string text = traps();
    EXPECT_EQ(text.find("not selected"), std::string::npos);
    // With numeric names snmptrapd shows the specific code as ".<code>".
    const std::string head = "TRAP " + kEnterprise + "|6|";
    const std::string binding = "|127.0.0.1|" + kEnterprise + ".1.8.1.18 = STRING: \"";
    const size_t deleted = text.find(head + ".666" + binding);
    ASSERT_NE(deleted, std::string::npos) << text;
    EXPECT_NE(text.find("\tsrc\t\tNOTICE\tIKE\tIKEv2 SA deleted\"", deleted), std::string::npos) << text;
    EXPECT_NE(text.find(head + ".73" + binding), std::string::npos) << text;
}

TEST_F(Traps, IdListsSelectAllOrNothing) {
    ASSERT_TRUE(elog::SetSnmpParams(LPCFG::netpeer_t(), {receiver()}, {LOG_MSG_NONE}));
    write(80, "IKE\tnothing selected");
    ASSERT_TRUE(elog::SetSnmpParams(LPCFG::netpeer_t(), {receiver()}, {5, 0, 7}));
    write(80, "IKE\tSA created");
    ASSERT_TRUE(wait_for("IKE\tSA created")) << traps();
    EXPECT_NE(traps().find("|6|.123|"), std::string::npos);
    EXPECT_EQ(traps().find("nothing selected"), std::string::npos);

    // Empty lists switch traps off and still succeed.
    ASSERT_TRUE(elog::SetSnmpParams(LPCFG::netpeer_t(), {}, {0}));
    write(80, "IKE\tafter stop");
    LPCFG::netpeer_t local;
    local.address = 0x7F000002;
    ASSERT_TRUE(elog::SetSnmpParams(local, {receiver()}, {378}));
    write(378, "LPSADB\tIPsec SA deleted");
    ASSERT_TRUE(wait_for("IPsec SA deleted")) << traps();
    EXPECT_EQ(traps().find("after stop"), std::string::npos);
    EXPECT_NE(traps().find("|6|.57|127.0.0.2|"), std::string::npos) << traps();
}

// The library names as a test sets them, put back when it ends.
struct LibraryNames {
    LibraryNames(const char* versioned, const char* plain)
        : savedVersioned(TNetsnmpLoader::versioned_library_name), savedPlain(TNetsnmpLoader::library_name) {
        TNetsnmpLoader::versioned_library_name = versioned;
        TNetsnmpLoader::library_name = plain;
    }
    ~LibraryNames() {
        TNetsnmpLoader::versioned_library_name = savedVersioned;
        TNetsnmpLoader::library_name = savedPlain;
    }
    const char* savedVersioned;
    const char* savedPlain;
};

class SnmpLibrary : public jt::RecordingLog {
protected:
    SnmpLibrary() : RecordingLog(1) {}
};

// A production host has only the run-time package's versioned file; a
// development host has the unversioned link too.
TEST_F(SnmpLibrary, VersionedNameFirstThenTheUnversionedOne) {
    struct Case {
        const char* versioned;
        const char* plain;
        bool loads;
    } cases[] = {
        {"libnetsnmp.so.40", "libnetsnmp-missing.so", true},
        {"libnetsnmp-missing.so.40", "libnetsnmp.so", true},
        {"libnetsnmp-missing.so.40", "libnetsnmp-missing.so", false},
    };
    for (const Case& c : cases) {
        LibraryNames names(c.versioned, c.plain);
        TNetsnmpLoader loader;
        EXPECT_EQ(loader.Load(), c.loads) << c.versioned << " " << c.plain;
        loader.Unload();
    }
}

TEST_F(Traps, MissingLibraryIsReportedAndRefused) {
    {
        LibraryNames names("libnetsnmp-missing.so.40", "libnetsnmp-missing.so");
        EXPECT_FALSE(elog::SetSnmpParams(LPCFG::netpeer_t(), {receiver()}, {0}));
    }
    jt::written().clear();
    log_queue_fini();
    static log_queue_callbacks_t c = jt::recording_callbacks();
    log_queue_init(&c);
    ASSERT_EQ(jt::written().size(), 1u);
    EXPECT_EQ(jt::written()[0].text, "SYSTEM\tFailed to load library libnetsnmp-missing.so");
    EXPECT_EQ(SnmpLogWriter::trap_code(375), 56);
}

}  // namespace

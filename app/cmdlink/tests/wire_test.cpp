// The bytes on the wire, checked by a raw client of the test's own, and bad
// input that must end one connection only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmdlink/protocol.h"
#include "fixture.h"
#include "kt/support.h"

using namespace fixture;

namespace {

class Wire : public EchoServer {
protected:
    // A connection that has sent its hello.
    int helloed() {
        int fd = raw::connectBridge();
        int32_t code = -1;
        std::string reply;
        EXPECT_TRUE(raw::call(fd, 0, 0, raw::helloPayload(0, "wire"), code, reply));
        EXPECT_EQ(0, code);
        return fd;
    }
    // The other connections still work: a fresh one echoes.
    void expectServerAlive() {
        int fd = helloed();
        int32_t code = -1;
        std::string reply;
        EXPECT_TRUE(raw::call(fd, kEchoModule, 0, "still here", code, reply));
        EXPECT_EQ(0, code);
        EXPECT_EQ("still here", reply);
        close(fd);
    }
};

}  // namespace

TEST(BridgeSocket, AbstractAddressOfFortyThreeBytes) {
    // The product name itself, without a root prefix: 40 bytes of name.
    std::string name = "/var/run/tolvane/tunneld_sessions_socket";
    // Another name of the same length, so no running daemon is disturbed.
    std::string probe = name;
    probe.replace(17, 7, "ktest" + std::to_string(getpid() % 100));
    probe.resize(name.size(), 'x');
    int fd = create_unix_socket(probe, SOCKET_SIDE_SERVER);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address;
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    EXPECT_EQ(43u, length);
    EXPECT_EQ('\0', address.sun_path[0]);
    EXPECT_EQ(probe, std::string(address.sun_path + 1, length - 3));
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST_F(Wire, SocketIsListedBySs) {
    KT_REQUIRE_PROGRAM("ss");
    kt::CommandResult listing = kt::run({"ss", "-xl"});
    EXPECT_NE(std::string::npos, listing.output.find("@" + bridge::SocketName())) << listing.output;
    EXPECT_FALSE(kt::fileExists(bridge::SocketName()));
}

TEST_F(Wire, HelloAndCommandFrames) {
    int fd = raw::connectBridge();
    ASSERT_GE(fd, 0);
    // Hello: code 0 and an empty reply, exactly eight bytes.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(0, 0, raw::helloPayload(0, "frames"))));
    EXPECT_EQ(raw::u32(0) + raw::u32(0), raw::readN(fd, 8));
    // Two frames in one write, the first of length 0: nothing follows its length word.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(kEchoModule, 0, "") + raw::frame(kEchoModule, 0, "abc")));
    EXPECT_EQ(raw::u32(0) + raw::u32(0) + raw::u32(0) + raw::u32(3) + "abc", raw::readN(fd, 19));
    // Codes other than 0 are one word: no listener (1), refused (4).
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(777, 0, "x") + raw::frame(kEchoModule, 9, "")));
    EXPECT_EQ(raw::u32(1) + raw::u32(4), raw::readN(fd, 8));
    // Nothing else was sent: the next answer follows at once.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(kEchoModule, 0, "end")));
    EXPECT_EQ(raw::u32(0) + raw::u32(3) + "end", raw::readN(fd, 11));
    close(fd);
}

TEST_F(Wire, RefusalIsFiveThenFourAndLoginGrants) {
    int fd = helloed();
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(kGuardedModule, 3, "")));
    EXPECT_EQ(raw::u32(5) + raw::u32(4), raw::readN(fd, 8));
    // No third word: the login's answer below comes next.
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(fd, 21, 2, raw::str("admin") + raw::str("letmein"), code, reply));
    EXPECT_EQ(0, code);
    EXPECT_EQ(raw::u32(1), reply);
    ASSERT_TRUE(raw::call(fd, kGuardedModule, 3, "", code, reply));
    EXPECT_EQ(0, code);
    EXPECT_EQ("granted", reply);
    // The check got [u32 module][i32 command] from the server.
    EXPECT_EQ(2, auth.checks.load());
    close(fd);
}

TEST_F(Wire, WrongVersionGetsNoAnswer) {
    for (const char* version : {"1.1", "1.0 ", "1.", ""}) {
        int fd = raw::connectBridge();
        ASSERT_TRUE(raw::sendAll(fd, raw::frame(0, 0, raw::helloPayload(0, "old", version))));
        EXPECT_TRUE(raw::closedByPeer(fd)) << '"' << version << '"';
        close(fd);
    }
    expectServerAlive();
}

// Each bad frame ends its own connection; another one opened beforehand and
// the server go on.
TEST_F(Wire, BadInputEndsThatConnectionOnly) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"length that cannot be held", raw::u32(kEchoModule) + raw::u32(0) + raw::u32(0xFFFFFFFFu)},
        {"hello too short for its fields", raw::frame(0, 0, raw::str("1.0") + raw::u32(0) + raw::u32(50))},
        {"hello shorter than its version", raw::frame(0, 0, "\x03\x00")},
        {"count larger than the bytes left", raw::frame(kEchoModule, 1, raw::u32(0x40000000) + "ab")},
        {"listener that throws", raw::frame(kEchoModule, 2, "")},
        {"disconnect mid-frame", raw::u32(kEchoModule) + raw::u32(0) + raw::u32(100) + "only part"},
    };
    int bystander = helloed();
    for (const Case& c : cases) {
        int fd = helloed();
        ASSERT_TRUE(raw::sendAll(fd, c.bytes)) << c.what;
        if (std::string(c.what) == "disconnect mid-frame") {
            close(fd);
        } else {
            EXPECT_TRUE(raw::closedByPeer(fd)) << c.what;
            close(fd);
        }
        int32_t code = -1;
        std::string reply;
        EXPECT_TRUE(raw::call(bystander, kEchoModule, 0, c.what, code, reply)) << c.what;
        EXPECT_EQ(c.what, reply);
    }
    close(bystander);
    expectServerAlive();
}

TEST_F(Wire, CommandBeforeHelloIsServed) {
    int fd = raw::connectBridge();
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(fd, kEchoModule, 0, "early", code, reply));
    EXPECT_EQ(0, code);
    EXPECT_EQ("early", reply);
    close(fd);
}

// Commands from the daemon to client programs over their receive sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client_program.h"
#include "cmdlink/server_sender.h"
#include "fixture.h"

using namespace fixture;
using bridge::server::SendSession;

namespace {

const ModuleIdType kAskModule = 300;

// Asks the client programs for a PIN from inside a command, as the token
// listener does, and answers with what came back.
class AskingListener : public CommandListener {
public:
    AskingListener() : CommandListener(kAskModule) {}
    ~AskingListener() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession&, long, const std::string& in, std::string& out) override {
        std::string text = in;
        if (!bridge::server::NotifyClientAndWaitResponse(NOTIFY_PIN_REQUEST, text, 5)) return false;
        out = text;
        return true;
    }
};

class Sender : public ::testing::Test {
protected:
    void SetUp() override {
        AddCommandListener(&auth);
        AddCommandListener(&asking);
        startServer();
    }
    void TearDown() override { BridgeServerSide_finit(); }
    // The server hands a receive session to the sender just after answering its hello.
    static void settle() { usleep(100 * 1000); }

    StandInAuth auth;
    AskingListener asking;
};

}  // namespace

// All three channels of one program busy, then released: two stay idle, the third is closed.
TEST_F(Sender, ProgramKeepsTwoIdleChannels) {
    int fds[3];
    for (int& fd : fds) ASSERT_GE(fd = raw::openReceiveSession(), 0);
    settle();
    SendSession* taken[3];
    for (SendSession*& s : taken) ASSERT_NE(nullptr, s = SendSession::Begin());
    for (SendSession* s : taken) SendSession::End(s);
    EXPECT_TRUE(raw::silent(fds[0], 200));
    EXPECT_TRUE(raw::silent(fds[1], 0));
    EXPECT_TRUE(raw::closedByPeer(fds[2], 1000));
    for (int fd : fds) close(fd);
}

TEST_F(Sender, NotifyClientsOncePerProgramOnItsOldestChannel) {
    ClientProgram a(2, 0, "");
    ClientProgram b(1, 4, "");
    ASSERT_TRUE(a.ready() && b.ready());
    settle();
    bridge::server::NotifyClients(NOTIFY_CERTS_CHANGED, "certs", 5);
    EXPECT_EQ("0 9 certs", a.nextLine());
    EXPECT_EQ("0 9 certs", b.nextLine());
    EXPECT_EQ("", a.nextLine(200));
    EXPECT_EQ("", b.nextLine(0));
}

// PIN traffic goes only to programs whose peer passes the administrator check.
TEST_F(Sender, PinNotificationsOnlyToAdministratorsPrograms) {
    ClientProgram admin(1, 0, "");
    ClientProgram other(1, 0, "");
    ASSERT_TRUE(admin.ready() && other.ready());
    auth.Trust(admin.pid());
    settle();
    bridge::server::NotifyClients(NOTIFY_PIN_NOT_ANSWERED, "token", 5);
    bridge::server::NotifyClients(NOTIFY_LOG_CLEANUP, "", 5);
    EXPECT_EQ("0 0 token", admin.nextLine());
    EXPECT_EQ("0 8 ", admin.nextLine());
    EXPECT_EQ("0 8 ", other.nextLine());
    EXPECT_EQ("", other.nextLine(200));
    std::string text = "pin?";
    EXPECT_TRUE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_LOGIN_RESULT, text, 5));
    EXPECT_EQ("", text);  // the administrator's program answered with an empty reply
    EXPECT_EQ("0 2 pin?", admin.nextLine());
    EXPECT_EQ("", other.nextLine(200));
}

// The program whose command caused the question is asked first; when it
// refuses, the next program is asked and the first is not asked again.
TEST_F(Sender, AskingStartsWithTheCallingProgram) {
    ClientProgram other(1, 0, "from other");
    ASSERT_TRUE(other.ready());
    auth.Trust(getpid());
    auth.Trust(other.pid());
    int receive = raw::openReceiveSession();  // this process is the calling program
    ASSERT_GE(receive, 0);
    settle();
    struct Case {
        int32_t ourCode;
        std::string expected;
    };
    const Case cases[] = {{0, "from us"}, {4, "from other"}};
    for (const Case& c : cases) {
        int caller = raw::connectBridge();
        ASSERT_TRUE(raw::sendAll(caller, raw::frame(kAskModule, 0, "pin?")));
        raw::Command asked;
        ASSERT_TRUE(raw::readCommand(receive, asked, 5000));
        EXPECT_EQ(25u, asked.module);
        EXPECT_EQ(NOTIFY_PIN_REQUEST, asked.command);
        EXPECT_EQ("pin?", asked.payload);
        raw::answer(receive, c.ourCode, "from us");
        int32_t code = -1;
        std::string reply;
        ASSERT_TRUE(raw::readReply(caller, code, reply));
        EXPECT_EQ(0, code);
        EXPECT_EQ(c.expected, reply);
        EXPECT_TRUE(raw::silent(receive, 100)) << "asked twice";
        close(caller);
    }
    EXPECT_EQ("0 1 pin?", other.nextLine());
    close(receive);
}

TEST_F(Sender, NoAnswerWithinTheTimeOutClosesTheChannel) {
    int receive = raw::openReceiveSession();
    ASSERT_GE(receive, 0);
    auth.Trust(getpid());
    settle();
    std::string text = "pin?";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_PIN_REQUEST, text, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ("pin?", text);
    raw::Command asked;
    EXPECT_TRUE(raw::readCommand(receive, asked, 100));
    EXPECT_TRUE(raw::closedByPeer(receive, 1000));
    close(receive);
}

// A busy channel is waited for; a release of another program's channel ends the wait.
TEST_F(Sender, WaitingForABusyChannel) {
    int ours = raw::openReceiveSession();
    ASSERT_GE(ours, 0);
    settle();
    SendSession* busy = SendSession::Begin();
    ASSERT_NE(nullptr, busy);
    bridge::PeerCredentials app = busy->Connection()->Credentials();

    std::atomic<SendSession*> got{nullptr};
    std::thread waiter([&] { got = SendSession::BeginWithApp(app); });
    usleep(200 * 1000);
    EXPECT_EQ(nullptr, got.load());
    SendSession::End(busy);
    waiter.join();
    ASSERT_EQ(busy, got.load());

    ClientProgram other(1, 0, "");
    ASSERT_TRUE(other.ready());
    settle();
    std::atomic<bool> done{false};
    SendSession* result = busy;
    std::thread giveUp([&] {
        result = SendSession::BeginWithApp(app);
        done = true;
    });
    usleep(200 * 1000);
    SendSession* foreign = SendSession::Begin();  // the other program's channel
    ASSERT_NE(nullptr, foreign);
    SendSession::End(foreign);
    giveUp.join();
    EXPECT_EQ(nullptr, result);
    SendSession::End(got.load());
    close(ours);
}

TEST_F(Sender, NothingIsChosenAfterStop) {
    int receive = raw::openReceiveSession();
    ASSERT_GE(receive, 0);
    settle();
    BridgeServerSide_finit();
    EXPECT_EQ(nullptr, SendSession::Begin());
    EXPECT_TRUE(raw::closedByPeer(receive, 1000));
    close(receive);
    startServer();
}

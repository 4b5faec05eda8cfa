// Commands from the daemon to client programs over their receive sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "client_program.h"
#include "cmdlink/server_sender.h"
#include "fixture.h"
#include "kt/wait.h"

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

    StandInAuth auth;
    AskingListener asking;
};

}  // namespace

// All three channels of one program busy, then released: two stay idle, the third is closed.
TEST_F(Sender, ProgramKeepsTwoIdleChannels) {
    int fds[3];
    for (int& fd : fds) ASSERT_GE(fd = raw::openReceiveSession(), 0);
    ASSERT_TRUE(channelsReady(3));
    SendSession* taken[3];
    for (SendSession*& s : taken) ASSERT_NE(nullptr, s = SendSession::Begin());
    for (SendSession* s : taken) SendSession::End(s);
    // End closes the surplus channel before it returns. Which connection that
    // is depends on the order the server handed them over in, not on ours.
    int closed = 0, silent = 0;
    for (int fd : fds) {
        closed += raw::closedByPeer(fd, 0) ? 1 : 0;
        silent += raw::silent(fd, 0) ? 1 : 0;
    }
    EXPECT_EQ(1, closed);
    EXPECT_EQ(2, silent);
    EXPECT_EQ(2, bridge::server::CountSendSessions());
    for (int fd : fds) close(fd);
}

TEST_F(Sender, NotifyClientsOncePerProgramOnItsOldestChannel) {
    // a's second channel is opened once its first is in the pool, so the
    // first is the older one whatever the server threads' timing.
    int inPool = 0;
    ClientProgram a(2, 0, "", [&] { return channelsReady(++inPool); });
    ClientProgram b(1, 4, "");
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_TRUE(channelsReady(3));
    bridge::server::NotifyClients(NOTIFY_CERTS_CHANGED, "certs", 5);
    bridge::server::NotifyClients(NOTIFY_LOG_CLEANUP, "", 5);
    // The second notification comes next on the same oldest channel: the
    // first went out once per program.
    EXPECT_EQ("0 9 certs", a.nextLine());
    EXPECT_EQ("0 8 ", a.nextLine());
    EXPECT_EQ("0 9 certs", b.nextLine());
    EXPECT_EQ("0 8 ", b.nextLine());
}

// PIN traffic goes only to programs whose peer passes the administrator check.
TEST_F(Sender, PinNotificationsOnlyToAdministratorsPrograms) {
    ClientProgram admin(1, 0, "");
    ClientProgram other(1, 0, "");
    ASSERT_TRUE(admin.ready() && other.ready());
    auth.Trust(admin.pid());
    ASSERT_TRUE(channelsReady(2));
    bridge::server::NotifyClients(NOTIFY_PIN_NOT_ANSWERED, "token", 5);
    bridge::server::NotifyClients(NOTIFY_LOG_CLEANUP, "", 5);
    EXPECT_EQ("0 0 token", admin.nextLine());
    EXPECT_EQ("0 8 ", admin.nextLine());
    EXPECT_EQ("0 8 ", other.nextLine());  // the PIN notice would have come first
    std::string text = "pin?";
    EXPECT_TRUE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_LOGIN_RESULT, text, 5));
    EXPECT_EQ("", text);  // the administrator's program answered with an empty reply
    EXPECT_EQ("0 2 pin?", admin.nextLine());
    bridge::server::NotifyClients(NOTIFY_CERTS_CHANGED, "after", 5);
    EXPECT_EQ("0 9 after", other.nextLine());  // and not the login result before it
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
    ASSERT_TRUE(channelsReady(2));
    struct Case {
        int32_t ourCode;
        std::string expected;
    };
    const Case cases[] = {{0, "from us"}, {4, "from other"}};
    for (const Case& c : cases) {
        int caller = raw::connectBridge();
        ASSERT_TRUE(raw::sendAll(caller, raw::frame(kAskModule, 0, "pin?")));
        raw::Command asked;
        ASSERT_TRUE(raw::readCommand(receive, asked));
        EXPECT_EQ(25u, asked.module);
        EXPECT_EQ(NOTIFY_PIN_REQUEST, asked.command);
        EXPECT_EQ("pin?", asked.payload);
        raw::answer(receive, c.ourCode, "from us");
        int32_t code = -1;
        std::string reply;
        ASSERT_TRUE(raw::readReply(caller, code, reply));
        EXPECT_EQ(0, code);
        EXPECT_EQ(c.expected, reply);
        // A second question to us would have been sent before the reply.
        EXPECT_TRUE(raw::silent(receive, 0)) << "asked twice";
        close(caller);
    }
    EXPECT_EQ("0 1 pin?", other.nextLine());
    close(receive);
}

TEST_F(Sender, NoAnswerWithinTheTimeOutClosesTheChannel) {
    int receive = raw::openReceiveSession();
    ASSERT_GE(receive, 0);
    auth.Trust(getpid());
    ASSERT_TRUE(channelsReady(1));
    std::string text = "pin?";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_PIN_REQUEST, text, 1));
    // The given second, not the 60 s default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ("pin?", text);
    raw::Command asked;
    EXPECT_TRUE(raw::readCommand(receive, asked, 0));  // written before the wait began
    EXPECT_TRUE(raw::closedByPeer(receive, 0));        // and closed before the call returned
    close(receive);
}

// A busy channel is waited for; a release of another program's channel ends the wait.
TEST_F(Sender, WaitingForABusyChannel) {
    int ours = raw::openReceiveSession();
    ASSERT_GE(ours, 0);
    ASSERT_TRUE(channelsReady(1));
    SendSession* busy = SendSession::Begin();
    ASSERT_NE(nullptr, busy);
    bridge::PeerCredentials app = busy->Connection()->Credentials();

    std::atomic<SendSession*> got{nullptr};
    {
        kt::BackgroundCall waiter([&] { got = SendSession::BeginWithApp(app); });
        EXPECT_TRUE(waiter.waitsOnLock());
        EXPECT_EQ(nullptr, got.load());
        SendSession::End(busy);
    }
    ASSERT_EQ(busy, got.load());

    ClientProgram other(1, 0, "");
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(channelsReady(2));
    SendSession* result = busy;
    SendSession* foreign = nullptr;
    {
        kt::BackgroundCall giveUp([&] { result = SendSession::BeginWithApp(app); });
        // Released only once the second waiter waits, or the release would go unheard.
        EXPECT_TRUE(giveUp.waitsOnLock());
        foreign = SendSession::Begin();  // the other program's channel
        EXPECT_NE(nullptr, foreign);
        SendSession::End(foreign);
        if (foreign == nullptr) SendSession::End(got.load());  // ends the wait all the same
    }
    EXPECT_EQ(nullptr, result);
    if (foreign != nullptr) SendSession::End(got.load());
    close(ours);
}

TEST_F(Sender, NothingIsChosenAfterStop) {
    int receive = raw::openReceiveSession();
    ASSERT_GE(receive, 0);
    ASSERT_TRUE(channelsReady(1));
    BridgeServerSide_finit();
    EXPECT_EQ(nullptr, SendSession::Begin());
    EXPECT_TRUE(raw::closedByPeer(receive, kt::kWaitDeadline.count()));
    close(receive);
    startServer();
}

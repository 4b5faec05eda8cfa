// The stand-in daemon itself: scripted answers as a client sees them, the
// authorisation step with a scripted login, the receive session's grant and
// notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/receiver.h"
#include "cmdlink/server.h"
#include "cmdlink/server_sender.h"
#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/wait.h"

namespace {

const ModuleIdType kModule = bridge::module::NetInterfaces;

struct Call {
    bool ok;
    std::string reply;
    int code;
    int errorState;
};

struct AnswerCase {
    const char* name;
    std::vector<kt::FakeAnswer> answers;
    std::vector<Call> calls;
};

TEST(FakeDaemon, AnswersEachCommandAsScripted) {
    using A = kt::FakeAnswer;
    const int none = BridgeSession::ErrNone;
    const AnswerCase cases[] = {
        {"bytes", {A::reply("abc")}, {{true, "abc", 0, none}, {true, "abc", 0, none}}},
        {"refused", {A::withCode(CommandResponse::Refused)}, {{false, "", 4, none}, {false, "", 4, none}}},
        {"authorisation required, no handler",
         {A::withCode(CommandResponse::AuthRequired)},
         {{false, "", 5, none}, {false, "", 5, none}}},
        {"another code ends the connection", {A::withCode(1)}, {{false, "", 1, none}}},
        {"empty then a record",
         {A::reply(), A::reply("rec")},
         {{true, "", 0, none}, {true, "rec", 0, none}, {true, "rec", 0, none}}},
        {"cut in the length word", {A::cut("record", 6)}, {{false, "", 3, BridgeSession::ErrRead}}},
        {"cut in the record", {A::cut("record", 10)}, {{false, "", 3, BridgeSession::ErrRead}}},
        {"after a delay", {A::reply("late").after(std::chrono::milliseconds(100))}, {{true, "late", 0, none}}},
    };
    kt::FakeDaemon daemon;
    long command = 0;
    for (const AnswerCase& c : cases) daemon.script(kModule, command++, c.answers);
    ASSERT_TRUE(daemon.start());
    command = 0;
    for (const AnswerCase& c : cases) {
        BridgeSession* session = CommandSender::Instance().OpenNewSession("answers", RW_MODE_TIMEOUT);
        ASSERT_NE(session, nullptr) << c.name;
        for (const Call& expected : c.calls) {
            std::string reply;
            EXPECT_EQ(session->__SendCommand(kModule, command, nullptr, 0, &reply), expected.ok) << c.name;
            EXPECT_EQ(reply, expected.reply) << c.name;
            EXPECT_EQ(session->LastResponseCode(), expected.code) << c.name;
            EXPECT_EQ(session->ErrorStateValue(), expected.errorState) << c.name;
        }
        CommandSender::Instance().CloseSession(session);
        ++command;
    }
    size_t asked = 0;
    for (const kt::FakeRequest& request : daemon.requests()) asked += request.module == kModule ? 1 : 0;
    EXPECT_EQ(asked, 13u);
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("answers") == 8; }));
}

// Logs in with module 21 command 2 as a console's login dialogue does.
class LoginHandler : public BridgeAdminAuthHandler {
public:
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) override {
        std::string payload, reply;
        CommandStreamOut(payload) << std::string("admin") << std::string("secret");
        if (!session->__SendCommand(bridge::module::AdminAuth, 2, payload.data(), static_cast<unsigned>(payload.size()),
                                    &reply))
            return false;
        CommandStreamIn(reply) >> answer;
        ++calls;
        return answer == 1;
    }
    uint32_t answer = 99;
    int calls = 0;
};

// Registers the handler for the scope; the sender is process-wide.
struct InstalledHandler {
    explicit InstalledHandler(BridgeAdminAuthHandler* handler) { CommandSender::Instance().SetAuthHandler(handler); }
    ~InstalledHandler() { CommandSender::Instance().SetAuthHandler(nullptr); }
};

TEST(FakeDaemon, PrivilegedCommandsPassTheAuthorisationStepWithTheScriptedLogin) {
    const ModuleIdType params = bridge::module::LocalParams;
    for (uint32_t login : {1u, 0u, 2u, 3u}) {
        kt::FakeDaemon daemon;
        daemon.script(params, 2, {kt::FakeAnswer::reply("saved").needsAdmin()});
        daemon.scriptLogin(login);
        ASSERT_TRUE(daemon.start());
        LoginHandler handler;
        InstalledHandler installed(&handler);
        BridgeSession* session = CommandSender::Instance().OpenNewSession("Common", RW_MODE_TIMEOUT);
        ASSERT_NE(session, nullptr);
        std::string reply;
        EXPECT_EQ(session->__SendCommand(params, 2, nullptr, 0, &reply), login == 1) << login;
        EXPECT_EQ(handler.calls, 1) << login;
        EXPECT_EQ(handler.answer, login);
        EXPECT_EQ(reply, login == 1 ? "saved" : "") << login;

        std::vector<kt::FakeRequest> requests = daemon.requests();
        ASSERT_EQ(requests.size(), login == 1 ? 3u : 2u) << login;
        EXPECT_EQ(requests[1].module, bridge::module::AdminAuth);
        EXPECT_EQ(requests[1].command, 2);
        std::string user, password;
        CommandStreamIn(requests[1].payload) >> user >> password;
        EXPECT_EQ(user, "admin");
        EXPECT_EQ(requests[0].sessionName, "Common");
        CommandSender::Instance().CloseSession(session);
    }
}

// The console's notification listener: answers every notification with its payload.
class EchoNotifications : public bridge::client::CommandListener {
public:
    EchoNotifications() : CommandListener(bridge::module::Notifications) {}
    bool ExecServerCommand(bridge::client::RecvSession*, long command, const std::string& in,
                           std::string& out) override {
        out = std::to_string(command) + ":" + in;
        return true;
    }
};

TEST(FakeDaemon, GrantsTheReceiveSessionOfALoggedInProgramAndRecordsNotificationAnswers) {
    kt::FakeDaemon daemon;
    daemon.script(bridge::module::Cluster, 0, {kt::FakeAnswer::reply().needsAdmin()});
    daemon.scriptLogin(1);
    ASSERT_TRUE(daemon.start());
    EchoNotifications listener;
    bridge::client::AddCommandListener(&listener);
    bridge::client::CommandReceiver_init();
    ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() == 1; }));

    auto receiveGranted = [] {
        bridge::server::SendSession* channel = bridge::server::SendSession::Begin();
        if (channel == nullptr) return false;
        bool granted = bridge::server::PeerPassesAuthCheck(*channel->Connection(), bridge::module::Cluster, 0);
        bridge::server::SendSession::End(channel);
        return granted;
    };
    EXPECT_FALSE(receiveGranted());
    LoginHandler handler;
    {
        InstalledHandler installed(&handler);
        BridgeSession* session = CommandSender::Instance().OpenNewSession("Monitor", RW_MODE_TIMEOUT);
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(session->__SendCommand(bridge::module::Cluster, 0, nullptr, 0, nullptr));
        EXPECT_TRUE(receiveGranted()) << "a receive session of the program that logged in";
        CommandSender::Instance().CloseSession(session);
    }
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("Monitor") == 1; }));
    EXPECT_FALSE(receiveGranted()) << "the login ended with its session";

    std::string answer;
    EXPECT_EQ(daemon.notify(NOTIFY_LOGIN_RESULT, "ok", &answer), CommandResponse::Success);
    EXPECT_EQ(answer, "2:ok");
    ASSERT_EQ(daemon.notifications().size(), 1u);
    EXPECT_EQ(daemon.notifications()[0].id, NOTIFY_LOGIN_RESULT);
    EXPECT_EQ(daemon.notifications()[0].answer, "2:ok");

    bridge::client::CommandReceiver_fini();
    bridge::client::DelCommandListener(&listener);
}

}  // namespace

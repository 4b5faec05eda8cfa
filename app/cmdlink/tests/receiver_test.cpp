// The client command receiver against a server in the same process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmdlink/receiver.h"
#include "cmdlink/server_sender.h"
#include "fixture.h"

using namespace fixture;
using bridge::server::SendSession;

namespace {

// Module 25 on the client side. Command 1 waits for command 2, which swaps
// the two sessions; command 3 throws; command 4 is slow; others echo.
class Notifications : public bridge::client::CommandListener {
public:
    Notifications() : bridge::client::CommandListener(25) {}
    ~Notifications() override { bridge::client::DelCommandListener(this); }

    bool ExecServerCommand(bridge::client::RecvSession* session, long command, const std::string& in,
                           std::string& out) override {
        ++commands;
        if (command == 1) {
            std::unique_lock<std::mutex> guard(lock);
            first = session;
            wake.wait_for(guard, std::chrono::seconds(5), [&] { return swapped; });
            out = "first";
            return true;
        }
        if (command == 2) {
            std::lock_guard<std::mutex> guard(lock);
            bridge::client::SwapSessions(first, session);
            swapped = true;
            wake.notify_all();
            out = "second";
            return true;
        }
        if (command == 3) throw "CommandStreamError";
        if (command == 4) {
            usleep(300 * 1000);
            slowDone = true;
            return true;
        }
        if (command == 5) return false;
        out = in;
        return true;
    }
    void OnServerAttach() override { ++attaches; }
    void OnServerDetach() override { ++detaches; }

    std::atomic<int> commands{0}, attaches{0}, detaches{0};
    std::atomic<bool> slowDone{false};
    std::mutex lock;
    std::condition_variable wake;
    bridge::client::RecvSession* first = nullptr;
    bool swapped = false;
};

int send(SendSession* channel, long command, const std::string& payload, std::string* reply = nullptr) {
    return channel->SendServerCommand(25, command, payload, reply, 5);
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        bridge::client::AddCommandListener(&listener);
        startServer();
        bridge::client::CommandReceiver_init();
        ASSERT_TRUE(eventually([&] { return listener.attaches == 1; }));
        usleep(100 * 1000);  // the channel reaches the sender just after its hello
    }
    void TearDown() override {
        bridge::client::CommandReceiver_fini();
        BridgeServerSide_finit();
    }
    Notifications listener;
};

}  // namespace

// One attach per daemon start and one detach per stop, however many threads run.
TEST(ReceiverAttach, OneAttachAndOneDetachPerDaemonStartAndStop) {
    Notifications listener;
    bridge::client::AddCommandListener(&listener);
    bridge::client::CommandReceiver_init();
    usleep(1200 * 1000);  // a retry or two against no daemon
    EXPECT_EQ(0, listener.attaches.load());
    EXPECT_EQ(0, listener.detaches.load());

    startServer();
    EXPECT_TRUE(eventually([&] { return listener.attaches == 1; }));
    usleep(100 * 1000);
    // Use the session so that a second receiver thread connects too.
    SendSession* channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(0, send(channel, 9, ""));
    SendSession::End(channel);
    usleep(200 * 1000);

    BridgeServerSide_finit();
    EXPECT_TRUE(eventually([&] { return listener.detaches == 1; }));
    startServer();
    EXPECT_TRUE(eventually([&] { return listener.attaches == 2; }));
    usleep(1200 * 1000);
    EXPECT_EQ(2, listener.attaches.load());
    EXPECT_EQ(1, listener.detaches.load());
    bridge::client::CommandReceiver_fini();
    BridgeServerSide_finit();
}

TEST_F(Receiver, AnswerCodesAndAListenerAddedWhileAttached) {
    SendSession* channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    std::string reply;
    EXPECT_EQ(0, send(channel, 7, "echo", &reply));
    EXPECT_EQ("echo", reply);
    EXPECT_EQ(4, send(channel, 5, ""));
    // Module 0 is answered by the receiver itself; an unknown module gets 1.
    EXPECT_EQ(0, channel->SendServerCommand(0, 0, "", &reply, 5));
    EXPECT_EQ("", reply);
    EXPECT_EQ(1, channel->SendServerCommand(40, 0, "", &reply, 5));
    EXPECT_EQ(2, listener.commands.load());
    SendSession::End(channel);

    struct Late : bridge::client::CommandListener {
        Late() : bridge::client::CommandListener(26) {}
        bool ExecServerCommand(bridge::client::RecvSession*, long, const std::string&, std::string&) override {
            return attached;
        }
        void OnServerAttach() override { attached = true; }
        bool attached = false;
    } late;
    bridge::client::AddCommandListener(&late);
    EXPECT_TRUE(late.attached);
    try {
        Late twin;
        bridge::client::AddCommandListener(&twin);
        ADD_FAILURE() << "no error";
    } catch (const char* error) {
        EXPECT_STREQ("Dup mod", error);
    }
    channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(0, channel->SendServerCommand(26, 0, "", nullptr, 5));
    SendSession::End(channel);
    bridge::client::DelCommandListener(&late);
}

// A throwing listener ends that session; the receiver keeps serving on others.
TEST_F(Receiver, ListenerExceptionEndsOnlyThatSession) {
    SendSession* channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(3, send(channel, 3, ""));
    SendSession::End(channel);
    ASSERT_TRUE(eventually([&] {
        SendSession* next = SendSession::Begin();
        if (next == nullptr) return false;
        std::string reply;
        int code = send(next, 7, "alive", &reply);
        SendSession::End(next);
        return code == 0 && reply == "alive";
    }));
}

// Answers go out on the exchanged connections.
TEST_F(Receiver, SwappedSessionsAnswerOnEachOthersConnection) {
    SendSession* warm = SendSession::Begin();
    ASSERT_NE(nullptr, warm);
    EXPECT_EQ(0, send(warm, 7, ""));  // makes the receiver open a second session
    SendSession::End(warm);
    SendSession* a = nullptr;
    SendSession* b = nullptr;
    ASSERT_TRUE(eventually([&] {
        if (a == nullptr) a = SendSession::Begin();
        if (b == nullptr) b = SendSession::Begin();
        return a != nullptr && b != nullptr;
    }));
    std::string replyA, replyB;
    std::thread first([&] { EXPECT_EQ(0, send(a, 1, "", &replyA)); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(listener.lock);
        return listener.first != nullptr;
    }));
    EXPECT_EQ(0, send(b, 2, "", &replyB));
    first.join();
    EXPECT_EQ("second", replyA);
    EXPECT_EQ("first", replyB);
    SendSession::End(a);
    SendSession::End(b);
}

TEST_F(Receiver, FiniReturnsAfterEveryThreadEnded) {
    SendSession* channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    std::thread slow([&] { send(channel, 4, ""); });
    ASSERT_TRUE(eventually([&] { return listener.commands == 1; }));
    bridge::client::CommandReceiver_fini();
    EXPECT_TRUE(listener.slowDone.load());
    slow.join();
    SendSession::End(channel);
    bridge::client::CommandReceiver_init();  // for the fixture's own stop
}

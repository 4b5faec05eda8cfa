// The client command receiver against a server in the same process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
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
            wake.wait_for(guard, kt::kWaitDeadline, [&] { return swapped; });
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
        if (command == 3) throw CommandStreamError();
        if (command == 4) {
            // Still running when the receiver stops: goes on until the stop
            // has shut its connection down.
            slowStarted.countDown();
            struct pollfd hangup = {session->Connection()->GetSysHandle(), POLLRDHUP, 0};
            kt::eventually([&] { return poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLRDHUP)) != 0; });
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
    kt::Latch slowStarted;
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
        ASSERT_TRUE(kt::eventually([&] { return listener.attaches == 1; }));
        ASSERT_TRUE(channelsReady(1));  // handed to the sender just after its hello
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
    // A daemon that takes the connection but never answers the hello: the
    // receiver's first attempt fails, and it has not been attached yet.
    int impostor = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_SERVER);
    ASSERT_GE(impostor, 0);
    ASSERT_EQ(0, listen(impostor, 4));
    bridge::client::CommandReceiver_init();
    struct pollfd incoming = {impostor, POLLIN, 0};
    ASSERT_EQ(1, poll(&incoming, 1, raw::kWaitMs));
    close(accept(impostor, nullptr, nullptr));
    close(impostor);
    EXPECT_EQ(0, listener.attaches.load());
    EXPECT_EQ(0, listener.detaches.load());

    startServer();
    EXPECT_TRUE(kt::eventually([&] { return listener.attaches == 1; }));
    ASSERT_TRUE(channelsReady(1));
    // Use the session so that a second receiver thread connects too.
    SendSession* channel = SendSession::Begin();
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(0, send(channel, 9, ""));
    SendSession::End(channel);
    ASSERT_TRUE(channelsReady(2));

    BridgeServerSide_finit();
    EXPECT_TRUE(kt::eventually([&] { return listener.detaches == 1; }));
    startServer();
    EXPECT_TRUE(kt::eventually([&] { return listener.attaches == 2; }));
    // The thread that had a successor ended with its session; the other one is
    // back: nothing is left to attach or detach again.
    EXPECT_TRUE(channelsReady(1));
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
    } catch (const bridge::DuplicateModule& error) {
        EXPECT_STREQ("Dup mod", error.what());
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
    ASSERT_TRUE(kt::eventually([&] {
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
    ASSERT_TRUE(channelsReady(2));
    SendSession* a = SendSession::Begin();
    ASSERT_NE(nullptr, a);
    SendSession* b = SendSession::Begin();
    ASSERT_NE(nullptr, b);
    std::string replyA, replyB;
    std::thread first([&] { EXPECT_EQ(0, send(a, 1, "", &replyA)); });
    const bool waiting = kt::eventually([&] {
        std::lock_guard<std::mutex> guard(listener.lock);
        return listener.first != nullptr;
    });
    EXPECT_TRUE(waiting);
    // Command 1 gives up waiting for the swap by itself, so the join ends either way.
    if (waiting) {
        EXPECT_EQ(0, send(b, 2, "", &replyB));
    }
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
    // The slow command ends by itself after the deadline, so the join below
    // ends whatever happens here.
    const bool started = listener.slowStarted.wait();
    EXPECT_TRUE(started);
    if (started) {
        bridge::client::CommandReceiver_fini();
        EXPECT_TRUE(listener.slowDone.load());
    }
    slow.join();
    SendSession::End(channel);
    bridge::client::CommandReceiver_init();  // for the fixture's own stop
}

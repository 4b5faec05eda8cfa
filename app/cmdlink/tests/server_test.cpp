// The bridge server: registry, session notifications, the connection limit,
// credentials and an orderly stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "cmdlink/server.h"
#include "fixture.h"

using namespace fixture;

namespace {

// Records the server's calls in order.
class Recorder : public CommandListener {
public:
    explicit Recorder(ModuleIdType id = 100) : CommandListener(id) {}
    ~Recorder() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession& session, long command, const std::string&, std::string& out) override {
        if (command == 1) {
            // A slow command: still running when the server stops, it goes
            // on until the stop has shut its connection down.
            busy.countDown();
            struct pollfd hangup = {session.GetSysHandle(), POLLRDHUP, 0};
            kt::eventually([&] { return poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLRDHUP)) != 0; });
        }
        add("exec:" + session.SessionName() + ":" + session.PeerInfo().user);
        BridgeSession* current = bridge::server::CurrentThreadSession();
        out = current == &session ? "current" : "other";
        out += ":" + std::to_string(session.Credentials().pid) + ":" + session.PeerInfo().pid;
        return true;
    }
    void OnOpenSession(BridgeSession* s) override { add("open:" + s->PeerInfo().user); }
    void OnCloseSession(BridgeSession* s) override { add("close:" + s->PeerInfo().user); }
    void OnCloseLastSessionWithUser(BridgeSession* s) override { add("last:" + s->PeerInfo().user); }

    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }

    std::mutex lock;
    std::vector<std::string> events;
    kt::Latch busy;  // command 1 has started
};

int helloAs(const std::string& name, const std::string& user) {
    int fd = raw::connectBridge();
    int32_t code = -1;
    std::string reply;
    EXPECT_TRUE(raw::call(fd, 0, 0, raw::helloPayload(0, name, "1.0", "/bin/x", "77", user), code, reply));
    EXPECT_EQ(0, code);
    return fd;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        startServer();  // returns once the start probe's connection has been ended
        AddCommandListener(&recorder);
    }
    void TearDown() override { BridgeServerSide_finit(); }
    Recorder recorder;
};

}  // namespace

TEST(ServerRegistry, DuplicateModuleIsRefusedAndRegistryKept) {
    Recorder first(300), second(300);
    AddCommandListener(&first);
    try {
        AddCommandListener(&second);
        ADD_FAILURE() << "no error";
    } catch (const bridge::DuplicateModule& error) {
        EXPECT_STREQ("Dup mod", error.what());
    }
    startServer();
    int fd = raw::connectBridge();
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(fd, 300, 0, "", code, reply));
    EXPECT_EQ(0, code);
    std::vector<std::string> events = first.take();
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "exec::"));
    EXPECT_EQ(0u, second.count());
    close(fd);
    BridgeServerSide_finit();
}

TEST_F(Server, OpenCloseAndLastSessionOfAUser) {
    int a = helloAs("one", "alice");
    int b = helloAs("two", "alice");
    EXPECT_TRUE(kt::eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"open:alice", "open:alice"}), recorder.take());
    close(a);
    // Its thread ends after every notification it makes: none may follow.
    EXPECT_TRUE(kt::eventually([&] { return bridge::server::RunningConnectionThreads() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"close:alice"}), recorder.take());
    close(b);
    EXPECT_TRUE(kt::eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"close:alice", "last:alice"}), recorder.take());
}

TEST_F(Server, SecondHelloOverwritesIdentityAndCredentialsComeFromTheSystem) {
    int fd = helloAs("first", "bob");
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(fd, 0, 0, raw::helloPayload(0, "second", "1.0", "/bin/y", "88", "carol"), code, reply));
    EXPECT_EQ(0, code);
    ASSERT_TRUE(raw::call(fd, 100, 0, "", code, reply));
    EXPECT_EQ(0, code);
    // The hello's process id is a label; the session's credentials are ours.
    EXPECT_EQ("current:" + std::to_string(getpid()) + ":88", reply);
    EXPECT_EQ((std::vector<std::string>{"open:bob", "exec:second:carol"}), recorder.take());
    EXPECT_EQ(nullptr, bridge::server::CurrentThreadSession());
    close(fd);
}

TEST_F(Server, RemovedAuthorisationListenerRefusesWithoutFive) {
    EchoListener guarded(kGuardedModule);
    AddCommandListener(&guarded);
    {
        StandInAuth auth;
        AddCommandListener(&auth);
        auth.Trust(getpid());
        int fd = helloAs("t", "u");
        int32_t code = -1;
        std::string reply;
        ASSERT_TRUE(raw::call(fd, kGuardedModule, 0, "", code, reply));
        EXPECT_EQ(0, code);
        close(fd);
    }  // removed here
    int fd = helloAs("t", "u");
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(kGuardedModule, 0, "")));
    EXPECT_EQ(raw::u32(4), raw::readN(fd, 4));
    // No code 5 before or after it: the next answer follows at once.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(kEchoModule, 0, "x")));
    EXPECT_EQ(raw::u32(1), raw::readN(fd, 4));  // no echo module here: code 1
    close(fd);
}

TEST_F(Server, DelOfAnotherObjectRemovesTheModuleEntry) {
    Recorder impostor(100);
    DelCommandListener(&impostor);
    int fd = helloAs("t", "u");
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(fd, 100, 0, "", code, reply));
    EXPECT_EQ(1, code);
    close(fd);
    AddCommandListener(&recorder);  // the fixture's destructor removes it again
}

// 64 connections are served; the 65th waits until no more than 58 remain.
TEST_F(Server, SixtyFifthConnectionWaitsUntilFiftyEight) {
    std::vector<int> open;
    for (int i = 0; i < 64; ++i) open.push_back(helloAs("c" + std::to_string(i), "many"));
    int late = raw::connectBridge();  // queued by the kernel, not accepted
    ASSERT_GE(late, 0);
    ASSERT_TRUE(raw::sendAll(late, raw::frame(0, 0, raw::helloPayload(0, "late"))));
    // A wrong answer would come at once; these short looks can only miss it,
    // never fail a sound server.
    EXPECT_TRUE(raw::silent(late, 300));
    for (int i = 0; i < 5; ++i) close(open[i]);  // 59 remain: still waiting
    ASSERT_TRUE(kt::eventually([] { return bridge::server::RunningConnectionThreads() == 59; }));
    EXPECT_TRUE(raw::silent(late, 300));
    close(open[5]);  // 58
    EXPECT_EQ(raw::u32(0) + raw::u32(0), raw::readN(late, 8));
    close(late);
    for (size_t i = 6; i < open.size(); ++i) close(open[i]);
}

// Stopping returns only after every connection thread, a busy one included, has ended.
TEST_F(Server, FinitWaitsForConnectionThreads) {
    int idle = helloAs("idle", "x");
    int busy = helloAs("busy", "y");
    ASSERT_TRUE(raw::sendAll(busy, raw::frame(100, 1, "")));
    ASSERT_TRUE(recorder.busy.wait());
    BridgeServerSide_finit();
    std::vector<std::string> events = recorder.take();
    // The busy command has returned and both connections have been closed and
    // reported by the time finit returns.
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "exec:busy:y"));
    int closes = 0;
    for (const std::string& e : events) closes += e.rfind("close:", 0) == 0;
    EXPECT_EQ(2, closes);
    EXPECT_TRUE(raw::closedByPeer(idle, 1000));
    EXPECT_EQ(-1, raw::connectBridge());
    close(idle);
    close(busy);
    startServer();  // for the fixture's own stop
}

TEST(SessionLog, IdentityForLogMessages) {
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    session.SetHello(0, "monitor", bridge::AppInfo{"/usr/bin/sawatch", "812", "root"});
    std::ostringstream text;
    BridgeSession::log(text, session);
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", session.Id());
    EXPECT_EQ(std::string(hex) + "[monitor] /usr/bin/sawatch (#812) user: root", text.str());
    // Every session has an id of its own, also one made where an old one stood.
    std::set<uint32_t> ids{session.Id()};
    for (int i = 0; i < 3; ++i) {
        BridgeSession other(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
        EXPECT_TRUE(ids.insert(other.Id()).second);
    }
}

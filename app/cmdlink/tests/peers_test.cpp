// What local users outside the administrators' group may hold of the
// server and what it frees when they go: the bounds per user and in all with
// room kept for root and the administrators, the wait for an outsider's next
// command, receive sessions reaped at their client's hang-up, the back-off
// of a failing accept, who holds a taken name, and the kernel's word on the
// peer in the log text. Other users are child processes (root only).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "client_program.h"
#include "fixture.h"
#include "kt/support.h"
#include "other_user.h"

using namespace fixture;
using bridge::server::server_event_t;

namespace {

const uid_t kUserA = 65534, kUserB = 65533, kAdmin = 65532;

struct Reported {
    server_event_t event;
    int error;
    uint32_t uid;
    unsigned long count;
};
std::mutex reportsLock;
std::vector<Reported> reports;

void record(server_event_t event, int error, uint32_t uid, unsigned long count) {
    std::lock_guard<std::mutex> guard(reportsLock);
    reports.push_back({event, error, uid, count});
}
std::vector<Reported> reportsOf(server_event_t event) {
    std::lock_guard<std::mutex> guard(reportsLock);
    std::vector<Reported> out;
    for (const Reported& r : reports)
        if (r.event == event) out.push_back(r);
    return out;
}

bool adminByGroup(const bridge::PeerCredentials& peer) { return peer.uid == kAdmin; }

// Small bounds, so that a test reaches them with a few connections.
bridge::server::server_limits_t smallLimits() {
    bridge::server::server_limits_t limits;
    limits.user_connections = 2;
    limits.outsider_connections = 3;
    limits.user_receivers = 2;
    limits.outsider_receivers = 3;
    return limits;
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        {
            std::lock_guard<std::mutex> guard(reportsLock);
            reports.clear();
        }
        bridge::server::server_ops_t ops;
        ops.privileged = adminByGroup;
        ops.report = record;
        bridge::server::SetServerOps(ops);
        bridge::server::SetServerLimits(limits());
        AddCommandListener(&auth);
        AddCommandListener(&echo);
        startServer();
        started_ = true;
    }
    void TearDown() override {
        if (started_) BridgeServerSide_finit();
        bridge::server::SetServerOps(bridge::server::server_ops_t());
        bridge::server::SetServerLimits(bridge::server::server_limits_t());
    }
    virtual bridge::server::server_limits_t limits() { return smallLimits(); }

    StandInAuth auth;
    EchoListener echo;
    bool started_ = false;
};

}  // namespace

// Each user outside the group gets its share and all of them theirs, of
// receive sessions and of connections (a receive session leaves the
// connections' share once its hello is answered, so it is asked for first
// here); the administrators and root get theirs whatever the others hold,
// and a share comes free when its holder goes.
TEST_F(Peers, OutsidersAreBoundedPerUserAndInAllAdministratorsAreNot) {
    const struct {
        uid_t uid;
        int32_t kind;  // hello 1: a receive session, 0: a connection
        const char* expected;
    } steps[] = {
        {kUserA, 1, "answered 2 refused 3"},  // its own share
        {kUserB, 1, "answered 1 refused 4"},  // what is left of all outsiders'
        {kAdmin, 1, "answered 5 refused 0"}, {kUserA, 0, "answered 2 refused 3"},
        {kUserB, 0, "answered 1 refused 4"}, {kAdmin, 0, "answered 5 refused 0"},
    };
    std::vector<std::unique_ptr<OtherUser>> holders;
    for (const auto& step : steps) {
        holders.emplace_back(new OtherUser(step.uid, [&](OtherUser::Script& s) { s.hellos(5, step.kind); }));
        EXPECT_EQ(step.expected, holders.back()->nextLine()) << step.uid << " kind " << step.kind;
        EXPECT_EQ("done", holders.back()->nextLine());
    }
    // Root, in this process, is served beside them all.
    int32_t code = -1;
    std::string reply;
    int fd = raw::connectBridge();
    ASSERT_TRUE(raw::call(fd, kEchoModule, 0, "root", code, reply));
    EXPECT_EQ(0, code);
    EXPECT_EQ("root", reply);
    close(fd);

    // One report of each refusal within the minute, naming the first refused user.
    ASSERT_EQ(1u, reportsOf(server_event_t::connection_refused).size());
    EXPECT_EQ(kUserA, reportsOf(server_event_t::connection_refused)[0].uid);
    EXPECT_EQ(1u, reportsOf(server_event_t::connection_refused)[0].count);
    ASSERT_EQ(1u, reportsOf(server_event_t::receiver_refused).size());
    EXPECT_EQ(kUserA, reportsOf(server_event_t::receiver_refused)[0].uid);

    // User A goes: B gets what A held, connections and receive sessions.
    holders[0]->End();  // its receive sessions
    holders[3]->End();  // its connections
    // B's and the administrator's remain.
    ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() == 6; }));
    ASSERT_TRUE(kt::eventually([] { return bridge::server::RunningConnectionThreads() == 6; }));
    OtherUser more(kUserB, [](OtherUser::Script& s) {
        s.hellos(2, 1);
        s.hellos(2, 0);
    });
    EXPECT_EQ("answered 1 refused 1", more.nextLine());
    EXPECT_EQ("answered 1 refused 1", more.nextLine());
}

// Idle outsiders' connections would hold their share for ever: the server
// ends them after the idle time, a frame begun and left halfway after the
// bridge's time-out. Root's connection waits as long as root likes.
class IdlePeers : public Peers {
protected:
    bridge::server::server_limits_t limits() override {
        bridge::server::server_limits_t limits;
        limits.idle_seconds = 1;
        return limits;
    }
};

TEST_F(IdlePeers, AnOutsidersSilenceEndsItsConnectionRootsDoesNot) {
    int rootFd = raw::connectBridge();
    int32_t code = -1;
    std::string reply;
    ASSERT_TRUE(raw::call(rootFd, 0, 0, raw::helloPayload(0, "root"), code, reply));
    OtherUser silent(kUserA, [](OtherUser::Script& s) {
        s.idle(1);
        s.awaitClose();
        s.hellos(1, 0);
        s.awaitClose();
    });
    EXPECT_EQ("idle 1", silent.nextLine());
    EXPECT_EQ("closed", silent.nextLine());
    EXPECT_EQ("answered 1 refused 0", silent.nextLine());
    EXPECT_EQ("closed", silent.nextLine());

    BridgeSession::SetDefaultTimeout(1);
    OtherUser halfway(kUserA, [](OtherUser::Script& s) {
        s.idle(1);
        // Eight of a header's twelve bytes, then nothing.
        raw::sendAll(s.fds().back(), raw::frame(kEchoModule, 0, "x").substr(0, 8));
        s.awaitClose();
    });
    EXPECT_EQ("idle 1", halfway.nextLine());
    EXPECT_EQ("closed", halfway.nextLine());
    BridgeSession::SetDefaultTimeout(0);

    // Root's connection stayed through all that, and is served.
    ASSERT_TRUE(raw::call(rootFd, kEchoModule, 0, "still", code, reply));
    EXPECT_EQ("still", reply);
    close(rootFd);
}

// A client program that exits leaves no channel and no descriptor behind,
// though no command ever went to its receive sessions.
TEST_F(Peers, ReceiveSessionsOfAClientThatGoesAreReaped) {
    {
        // A console attached throughout: the pool's first receive session
        // starts its watch for hang-ups (a thread and its wake-up pipe).
        ClientProgram console(1, 0, "");
        ASSERT_TRUE(console.ready() && channelsReady(1));
        const int before = kt::openDescriptors();
        {
            ClientProgram program(50, 0, "");
            ASSERT_TRUE(program.ready());
            ASSERT_TRUE(channelsReady(51));
            EXPECT_GE(kt::openDescriptors(), before + 50);
        }  // killed here
        EXPECT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() == 1; }));
        EXPECT_TRUE(kt::eventually([&] { return kt::openDescriptors() <= before; }))
            << kt::openDescriptors() << " " << before;
    }
    EXPECT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() == 0; }));

    // A busy channel is its sender's: its client's hang-up ends the command, not the pool's watch.
    ClientProgram slow(1, 0, "");
    ASSERT_TRUE(slow.ready() && channelsReady(1));
    bridge::server::SendSession* busy = bridge::server::SendSession::Begin();
    ASSERT_NE(nullptr, busy);
    kill(slow.pid(), SIGKILL);
    EXPECT_EQ(CommandResponse::NoResponse, busy->SendServerCommand(25, 9, "", nullptr, 5));
    bridge::server::SendSession::End(busy);
    EXPECT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() == 0; }));
}

// Out of descriptors, accept fails while the client stays queued: the
// server pauses between tries instead of spinning, reports once, and takes
// the client once descriptors are free again.
TEST_F(Peers, AFailingAcceptBacksOffIsReportedOnceAndRecovers) {
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // The client, a process of its own, keeps its own descriptors.
    OtherUser client(0, [&](OtherUser::Script& s) {
        s.awaitGo();
        s.hellos(1, 0);
    });
    // Every descriptor below the new limit taken: the next accept finds none.
    std::vector<int> fillers;
    const int top = kt::openDescriptors() + 8;
    struct rlimit low = {static_cast<rlim_t>(top), saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);
    ASSERT_TRUE(client.Go());

    const bool reported = kt::eventually([] { return !reportsOf(server_event_t::accept_failing).empty(); });
    // A second of the failing server's life: a spinning accept thread would use all of it.
    struct timespec cpu0, cpu1, wall0, wall1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    clock_gettime(CLOCK_MONOTONIC, &wall0);
    struct timespec second = {1, 0};
    nanosleep(&second, nullptr);  // an observation window, not a wait for an event
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    clock_gettime(CLOCK_MONOTONIC, &wall1);
    for (int fd : fillers) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    ASSERT_TRUE(reported);
    const std::vector<Reported> failing = reportsOf(server_event_t::accept_failing);
    EXPECT_EQ(1u, failing.size());
    EXPECT_EQ(EMFILE, failing[0].error);
    const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    const double wall = (wall1.tv_sec - wall0.tv_sec) + (wall1.tv_nsec - wall0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, wall / 4) << "the accept thread spins: " << cpu << " s of CPU in " << wall << " s";
    EXPECT_EQ("answered 1 refused 0", client.nextLine());
}

// The daemon's other work needs descriptors too: the bridge leaves it the
// last of them, whoever asks, root included.
TEST_F(Peers, TheLastDescriptorsAreLeftToTheRestOfTheDaemon) {
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    OtherUser root(0, [](OtherUser::Script& s) {
        s.awaitGo();
        s.hellos(10, 0);
    });
    int lowest = dup(STDERR_FILENO);
    ASSERT_GE(lowest, 0);
    close(lowest);
    // A limit whose reserve leaves the bridge what lies below lowest + 3.
    const rlim_t reserve = bridge::server::kServerMinReserve;
    const rlim_t top = static_cast<rlim_t>(lowest) + 3 + reserve;
    ASSERT_LT(top / bridge::server::kServerDescriptorReserve, reserve);
    // The free descriptors below that: what the bridge may take.
    std::vector<int> below;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) {
        if (static_cast<rlim_t>(fd) >= top - reserve) {
            close(fd);
            break;
        }
        below.push_back(fd);
    }
    const int free = static_cast<int>(below.size());
    for (int fd : below) close(fd);
    struct rlimit low = {top, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    ASSERT_TRUE(root.Go());
    EXPECT_EQ("answered " + std::to_string(free) + " refused " + std::to_string(10 - free), root.nextLine());
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(1u, reportsOf(server_event_t::descriptors_low).size());
    EXPECT_EQ(0u, reportsOf(server_event_t::descriptors_low)[0].uid);
    OtherUser later(0, [](OtherUser::Script& s) { s.hellos(10, 0); });
    EXPECT_EQ("answered 10 refused 0", later.nextLine());
}

// The log text of a session: what the hello claims, then who the kernel says asked.
TEST_F(Peers, LogTextNamesTheUserAndProcessTheKernelSees) {
    class Texts : public CommandListener {
    public:
        Texts() : CommandListener(310) {}
        ~Texts() override { DelCommandListener(this); }
        bool ExecCommand(BridgeSession& session, long, const std::string&, std::string& out) override {
            std::ostringstream text;
            BridgeSession::log(text, session);
            out = text.str();
            return true;
        }
    } texts;
    AddCommandListener(&texts);
    OtherUser claimant(kUserA, [](OtherUser::Script& s) {
        s.hellos(1, 0, "root");
        int32_t code = -1;
        std::string reply;
        raw::call(s.fds().back(), 310, 0, "", code, reply);
        s.say(reply);
    });
    ASSERT_EQ("answered 1 refused 0", claimant.nextLine());
    const std::string text = claimant.nextLine();
    EXPECT_NE(std::string::npos,
              text.find("[other] /bin/o (#1) user: root [peer uid 65534, pid " + std::to_string(claimant.pid()) + "]"))
        << text;
}

// Anyone may bind the bridge's name first: the server keeps trying, says
// why, and the kernel tells who holds the name.
TEST(NameTaken, TheServerSaysSoAndTheKernelNamesTheHolder) {
    KT_REQUIRE_ROOT();
    OtherUser squatter(kUserA, [](OtherUser::Script& s) { s.squat(); });
    ASSERT_EQ("bound", squatter.nextLine());
    // A connection to it carries the same name, owned by the connecting side.
    int toSquatter = raw::connectBridge();
    ASSERT_GE(toSquatter, 0);
    uint32_t uid = 0;
    EXPECT_TRUE(bridge::server::AbstractNameHolder(bridge::SocketName(), uid));
    EXPECT_EQ(kUserA, uid);
    EXPECT_FALSE(bridge::server::AbstractNameHolder(bridge::SocketName() + "-none", uid));

    BridgeServerSide_init();
    EXPECT_TRUE(kt::eventually([] { return bridge::server::ListenStatus() == EADDRINUSE; }));
    close(toSquatter);
    squatter.End();
    EXPECT_TRUE(kt::eventually([] { return bridge::server::ListenStatus() == 0; }));
    BridgeServerSide_finit();
}

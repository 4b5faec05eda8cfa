// The session pool against the stand-in daemon: slots and names, a broken
// session replacing them all, lending sessions out, no daemon, the bridge
// time-out and the pool's end at a program's exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "cmdlink/client.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/wait.h"

namespace {

const ModuleIdType kTokensModule = bridge::module::Tokens;
const long kListProviders = 0;

// The callbacks are plain functions that take no arguments, so they can count only in globals.
// SetUp sets the counters back to zero, which lets a case compare them with exact numbers.
std::atomic<int> readErrors{0};
std::atomic<int> writeErrors{0};
std::atomic<int> timeouts{0};
void onReadError() { ++readErrors; }
void onWriteError() { ++writeErrors; }
void onTimeout() { ++timeouts; }

// The two arrays run in parallel: kSlotNames[i] is the name under which the slot of kSlotIds[i]
// says hello to the daemon. Index 0 is the shared "Common" slot, which is why the first case
// starts its loop at 1.
const SessionId_t kSlotIds[] = {SESSION_LPARAMS, SESSION_CERTIFICATES, SESSION_TOKENS, SESSION_MONITOR};
const char* const kSlotNames[] = {"Common", "Certificates", "Tokens", "Monitor"};

// Every case starts with an empty pool, counted callbacks and the bridge's
// own default time-out, and a running daemon unless it says otherwise.
class PoolTest : public ::testing::Test {
protected:
    // The pool is one object for the whole process, so sessions left by an earlier case would
    // still be in it. It is emptied before the counters are zeroed, so that nothing reported while
    // closing is counted here. A default time-out of 0 brings back the bridge's own 60 seconds.
    void SetUp() override {
        emptyPool();
        readErrors = writeErrors = timeouts = 0;
        CommandSender::Instance().SetCallbacks(onReadError, onWriteError, onTimeout, nullptr);
        BridgeSession::SetDefaultTimeout(0);
        daemon.script(kTokensModule, kListProviders, {kt::FakeAnswer::reply("providers")});
    }
    // The sessions close while the daemon still runs, and the callbacks go last.
    void TearDown() override {
        emptyPool();
        daemon.stop();
        CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
        BridgeSession::SetDefaultTimeout(0);
    }
    static void emptyPool() {
        // Closing these four ids empties the whole pool, since other ids fall into the "Common"
        // slot.
        for (SessionId_t id : kSlotIds) pool().CloseSession(id);
    }
    static SessionsPool& pool() { return SessionsPool::Instance(); }
    // The daemon notices a closed connection in its own time, so the count is polled. It must be
    // exactly 1: a session that was already counted as closed twice does not pass.
    bool closedOnce(const char* name) {
        return kt::eventually([&] { return daemon.countCloses(name) == 1; });
    }

    kt::FakeDaemon daemon;
};

TEST_F(PoolTest, IdsMapToFourSlotsEachOpenedOnceUnderItsName) {
    ASSERT_TRUE(daemon.start());
    BridgeSession* common = pool().GetSession(SESSION_LPARAMS);
    ASSERT_NE(common, nullptr);
    // Ids without a slot of their own share "Common", including ones out of range such as 99 and
    // -1.
    for (int id : {0, 3, 5, 6, 99, -1}) EXPECT_EQ(pool().GetSession(static_cast<SessionId_t>(id)), common) << id;
    BridgeSession* own[3];
    for (int i = 1; i < 4; ++i) {
        own[i - 1] = pool().GetSession(kSlotIds[i]);
        ASSERT_NE(own[i - 1], nullptr) << kSlotNames[i];
        EXPECT_NE(own[i - 1], common) << kSlotNames[i];
        EXPECT_EQ(pool().GetSession(kSlotIds[i]), own[i - 1]) << kSlotNames[i];
        EXPECT_EQ(own[i - 1]->Mode(), RW_MODE_TIMEOUT);
    }
    EXPECT_NE(own[0], own[1]);
    EXPECT_NE(own[1], own[2]);
    // Thirteen GetSession calls have been made by now (one, six in the id loop, six for the other
    // slots) and they must have led to four hellos. The wait also guards the index into hellos()
    // below.
    ASSERT_TRUE(kt::eventually([&] { return daemon.hellos().size() == 4; }));
    for (const char* name : kSlotNames) EXPECT_EQ(daemon.countHellos(name), 1u) << name;
    EXPECT_EQ(daemon.hellos()[0].pid, std::to_string(getpid()));

    std::string reply;
    // The command goes out on the Tokens slot, and the daemon's record of the request shows that
    // it came over the connection of that name.
    EXPECT_TRUE(pool().GetSession(SESSION_TOKENS)->__SendCommand(kTokensModule, kListProviders, nullptr, 0, &reply));
    EXPECT_EQ(reply, "providers");
    EXPECT_EQ(daemon.requests().back().sessionName, "Tokens");
}

TEST_F(PoolTest, ReadTimeOutOnTokensReplacesEverySlotOnItsNextUse) {
    // This takes the place of the reply scripted in SetUp, so the command below can end only by
    // its time-out.
    daemon.script(kTokensModule, kListProviders, {kt::FakeAnswer::never()});
    ASSERT_TRUE(daemon.start());
    BridgeSession::SetDefaultTimeout(1);
    for (SessionId_t id : kSlotIds) ASSERT_NE(pool().GetSession(id), nullptr);
    BridgeSession* tokens = pool().GetSession(SESSION_TOKENS);
    // The id is kept because the old object may be gone after the next GetSession, and a new
    // session could then lie at the same address. Comparing pointers would prove nothing.
    const uint32_t oldTokens = tokens->Id();

    // The failure just leaves its error state in the session. The pool acts on it at the next
    // GetSession, not here.
    EXPECT_FALSE(tokens->__SendCommand(kTokensModule, kListProviders, nullptr, 0, nullptr));
    EXPECT_EQ(tokens->ErrorStateValue(), BridgeSession::ErrTimeout);
    EXPECT_EQ(timeouts, 1);

    BridgeSession* fresh = pool().GetSession(SESSION_TOKENS);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->Id(), oldTokens);
    EXPECT_EQ(fresh->ErrorStateValue(), BridgeSession::ErrNone);
    // A single request for Tokens closes all four old sessions, among them the three that never
    // failed.
    for (const char* name : kSlotNames) EXPECT_TRUE(closedOnce(name)) << name;
    ASSERT_TRUE(kt::eventually([&] { return daemon.countHellos("Tokens") == 2; }));
    EXPECT_EQ(daemon.countHellos("Common"), 1u) << "only the asked-for slot opens again";

    // This id has no slot of its own either, so asking for it opens "Common" a second time.
    ASSERT_NE(pool().GetSession(SESSION_POLICY), nullptr);
    EXPECT_TRUE(kt::eventually([&] { return daemon.countHellos("Common") == 2; }));
}

TEST_F(PoolTest, LockedSessionsLeaveTheSlotAndComeBackOnlyWhenItIsFreeAndTheyAreHealthy) {
    ASSERT_TRUE(daemon.start());
    // Locked out, the slot opens a second "Tokens"; the first is closed on return.
    BridgeSession* locked = pool().LockSession(SESSION_TOKENS);
    ASSERT_NE(locked, nullptr);
    BridgeSession* second = pool().GetSession(SESSION_TOKENS);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, locked);
    ASSERT_TRUE(kt::eventually([&] { return daemon.countHellos("Tokens") == 2; }));
    // The slot now belongs to the second session, so the pool has no place for the returned one
    // and closes it.
    pool().UnlockSession(SESSION_TOKENS, locked);
    EXPECT_TRUE(closedOnce("Tokens"));
    EXPECT_EQ(pool().GetSession(SESSION_TOKENS), second);

    // A healthy session given back to an empty slot is the slot's again.
    {
        // The guard locks the session here and gives it back at the end of the inner block.
        // Without that block the slot would still be empty at the next GetSession, which would
        // open a third session.
        SessionsPoolLock guard(SESSION_TOKENS);
        EXPECT_EQ(guard.Session(), second);
    }
    EXPECT_EQ(pool().GetSession(SESSION_TOKENS), second);
    EXPECT_EQ(daemon.countHellos("Tokens"), 2u);
    EXPECT_EQ(daemon.countCloses("Tokens"), 1u);

    // A broken one is closed instead, and the next caller gets a new session.
    BridgeSession* broken = pool().LockSession(SESSION_TOKENS);
    ASSERT_EQ(broken, second);
    // Disconnecting makes the next command fail in its write, and that puts the session into the
    // error state with which it is given back.
    broken->Disconnect();
    EXPECT_FALSE(broken->__SendCommand(kTokensModule, kListProviders, nullptr, 0, nullptr));
    EXPECT_EQ(broken->ErrorStateValue(), BridgeSession::ErrWrite);
    pool().UnlockSession(SESSION_TOKENS, broken);
    // One close came from the first session and this is the second. The request below then brings
    // the hellos from 2 to 3.
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("Tokens") == 2; }));
    BridgeSession* third = pool().GetSession(SESSION_TOKENS);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->ErrorStateValue(), BridgeSession::ErrNone);
    EXPECT_TRUE(kt::eventually([&] { return daemon.countHellos("Tokens") == 3; }));
}

TEST_F(PoolTest, WithoutDaemonEveryCallGivesNullAndTriesAgain) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(pool().GetSession(SESSION_MONITOR), nullptr);
        // Two calls per round give one read error each: 1 and 2 in the first round, 3 and 4 in the
        // second, 5 and 6 in the third. A pool that remembered its failure would stop the count.
        EXPECT_EQ(readErrors, 2 * attempt - 1) << "each call connects anew";
        EXPECT_EQ(pool().LockSession(SESSION_TOKENS), nullptr);
        EXPECT_EQ(readErrors, 2 * attempt);
    }
    // The guard of a failed lock holds null and lives to the end of the case, so its destructor
    // has to cope with having no session.
    SessionsPoolLock guard(SESSION_CERTIFICATES);
    EXPECT_EQ(guard.Session(), nullptr);

    ASSERT_TRUE(daemon.start());
    BridgeSession* monitor = pool().GetSession(SESSION_MONITOR);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->ErrorStateValue(), BridgeSession::ErrNone);
}

// A session that a broken one's replacement closes while a caller holds it
// stays a valid object whose commands fail, and goes once the holder does.
TEST_F(PoolTest, HeldSessionClosedWithTheOthersStaysValidAndFailsItsCommands) {
    daemon.script(kTokensModule, kListProviders, {kt::FakeAnswer::cut("providers", 6)});
    ASSERT_TRUE(daemon.start());
    // Held shares ownership, unlike the bare pointer from GetSession, so the object outlives its
    // removal from the slot.
    SessionsPool::Held monitor = pool().HoldSession(SESSION_MONITOR);
    ASSERT_TRUE(monitor);
    BridgeSession* tokens = pool().GetSession(SESSION_TOKENS);
    ASSERT_NE(tokens, nullptr);
    EXPECT_FALSE(tokens->__SendCommand(kTokensModule, kListProviders, nullptr, 0, nullptr));
    EXPECT_EQ(tokens->ErrorStateValue(), BridgeSession::ErrRead);

    // Asking for the broken Tokens session replaces them all, which closes Monitor while it is
    // held.
    ASSERT_NE(pool().GetSession(SESSION_TOKENS), nullptr);
    EXPECT_TRUE(closedOnce("Monitor")) << "the held connection is shut down";
    EXPECT_FALSE(monitor->__SendCommand(kTokensModule, kListProviders, nullptr, 0, nullptr));
    EXPECT_EQ(monitor->ErrorStateValue(), BridgeSession::ErrWrite);
    EXPECT_EQ(writeErrors, 1);
    // The pointers can be compared here because the old object is still held, so a new session
    // cannot have its address.
    EXPECT_NE(pool().GetSession(SESSION_MONITOR), monitor.get());
    monitor.reset();  // the last holder: freed here (the sanitizers see a use after free or a leak)
}

TEST_F(PoolTest, TimedReadsWaitTheDefaultTimeOutUnlessTheSessionSetsItsOwn) {
    EXPECT_EQ(BridgeSession::kDefaultTimeout, 60);
    EXPECT_EQ(BridgeSession::DefaultTimeout(), 60);
    daemon.script(kTokensModule, kListProviders, {kt::FakeAnswer::never()});
    ASSERT_TRUE(daemon.start());
    BridgeSession* tokens = pool().GetSession(SESSION_TOKENS);
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(tokens->Timeout(), 60) << "unset, a session follows the bridge's default";

    BridgeSession::SetDefaultTimeout(1);
    EXPECT_EQ(tokens->Timeout(), 1);
    tokens->SetTimeout(7);
    EXPECT_EQ(tokens->Timeout(), 7);
    tokens->SetTimeout(0);
    EXPECT_EQ(tokens->Timeout(), 1) << "0 follows the default again";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tokens->__SendCommand(kTokensModule, kListProviders, nullptr, 0, nullptr));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(tokens->ErrorStateValue(), BridgeSession::ErrTimeout);
    EXPECT_EQ(timeouts, 1);
    // A time-out has its own callback and does not count as a read error as well.
    EXPECT_EQ(readErrors, 0);
    // Far below the 60 s a fixed time-out would take, with room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(30));

    // A negative default is treated like 0 and gives 60 again.
    BridgeSession::SetDefaultTimeout(-5);
    EXPECT_EQ(BridgeSession::DefaultTimeout(), 60);
}

// The test's ends of a child's standard input and output.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

Child startChild(const char* program) {
    int in[2], out[2];
    Child child;
    // On a failed pipe or fork the pid stays -1, which the caller checks. The close-on-exec flag
    // keeps the child from inheriting the original pipe ends; if it held the write end of its own
    // input, it would never see that input end. The copies made by dup2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return child;
    if (pipe2(out, O_CLOEXEC) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(program, program, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers copied from the test
        // process, and 127 fails the status check at the end of the case.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.input = in[1];
    child.output = out[0];
    return child;
}

// Reads from the child until the text has come, or the deadline passed.
bool childSays(const Child& child, const std::string& text, std::string& seen) {
    // The text seen so far is kept between calls, so words that arrived together with an earlier
    // answer are still found.
    return kt::eventually([&] {
        struct pollfd p = {child.output, POLLIN, 0};
        char buffer[256];
        while (poll(&p, 1, 0) > 0) {
            ssize_t got = read(child.output, buffer, sizeof buffer);
            // At the end of the output poll goes on reporting the pipe as ready, so without this
            // break the loop would never end.
            if (got <= 0) break;
            seen.append(buffer, static_cast<size_t>(got));
        }
        return seen.find(text) != std::string::npos;
    });
}

TEST_F(PoolTest, AtExitTheSlotSessionsCloseAndALockedOutOneDoesNot) {
    ASSERT_TRUE(daemon.start());
    Child child = startChild(POOL_EXIT_CHILD);
    ASSERT_GT(child.pid, 0);
    const std::string pid = std::to_string(child.pid);
    auto closedInChild = [&](const std::string& name) {
        // Closes are matched by process id, so that sessions of the test process itself do not
        // count.
        for (const kt::FakeClose& closed : daemon.closes())
            if (closed.pid == pid && closed.name == name) return true;
        return false;
    };
    std::string seen;
    EXPECT_TRUE(childSays(child, "sessions open", seen)) << seen;
    EXPECT_TRUE(childSays(child, "pool gone", seen)) << seen;
    // These checks must come before the child's input is closed: when a process ends, the system
    // closes its connections, and the locked-out session would then look closed by the pool.
    EXPECT_TRUE(kt::eventually([&] { return closedInChild("Common") && closedInChild("Certificates"); }));
    EXPECT_FALSE(closedInChild("Tokens")) << "the pool closed the locked-out session";
    EXPECT_EQ(daemon.countHellos("Tokens"), 1u);

    close(child.input);  // the child ends; only now does its last connection go
    int status = -1;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(child.output);
    EXPECT_TRUE(kt::eventually([&] { return closedInChild("Tokens"); }));
}

}  // namespace

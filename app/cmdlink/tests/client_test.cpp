// The client half: sessions, login and resend, failure callbacks, sending on
// a worker thread, the function table, and who the server may be.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmdlink/client.h"
#include "fixture.h"
#include "kt/support.h"

using namespace fixture;

namespace {

std::atomic<int> readErrors{0};
void onReadError() { ++readErrors; }
std::atomic<int> timeouts{0};
void onTimeout() { ++timeouts; }
std::atomic<int> writeErrors{0};
void onWriteError() { ++writeErrors; }
void onOther() {}

// A client-side connection over one end of a socket pair; the test plays
// the server on the other end.
BridgeSession* clientSessionOn(int fd, ReadWriteMode_t mode) {
    BridgeSession::BridgeSessionPrivate* priv = new BridgeSession::BridgeSessionPrivate();
    priv->fd = fd;
    return new BridgeSession(priv, mode);
}

// Logs in with command 2 of module 21 on the refused session.
class LoginHandler : public BridgeAdminAuthHandler {
public:
    explicit LoginHandler(std::string password) : password_(std::move(password)) {}
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) override {
        ++calls;
        if (calls > 3) return false;  // as the tools do when input ends
        std::string payload, reply;
        CommandStreamOut(payload) << std::string("admin") << password_;
        if (!session->__SendCommand(21, 2, payload.data(), static_cast<unsigned>(payload.size()), &reply)) return false;
        int32_t ok = 0;
        CommandStreamIn(reply) >> ok;
        return ok == 1;
    }
    int calls = 0;

private:
    std::string password_;
};

class Client : public EchoServer {
protected:
    void TearDown() override {
        CommandSender::Instance().SetAuthHandler(nullptr);
        CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
        EchoServer::TearDown();
    }
};

}  // namespace

TEST(ClientNoServer, OpenFailsWithOneReadErrorCallback) {
    CommandSender::Instance().SetCallbacks(onReadError, onOther, onOther, onOther);
    readErrors = 0;
    EXPECT_EQ(nullptr, CommandSender::Instance().OpenNewSession("nobody home", RW_MODE_TIMEOUT));
    EXPECT_EQ(1, readErrors.load());
    CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, CommandSender::Instance().OpenNewSession("nobody home", RW_MODE_TIMEOUT));
    EXPECT_EQ(1, readErrors.load());
}

TEST(ClientAppInfo, IdentityOfTheRunningProgram) {
    const bridge::AppInfo& self = bridge::AppInfo::get();
    char exe[2048];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), self.path);
    EXPECT_EQ(std::to_string(getpid()), self.pid);
    struct passwd* entry = getpwuid(getuid());
    if (entry != nullptr) {
        EXPECT_EQ(entry->pw_name, self.user);
    }
}

TEST_F(Client, SessionSendsHelloAndCommands) {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("client test", RW_MODE_TIMEOUT);
    ASSERT_NE(nullptr, session);
    std::string reply;
    EXPECT_TRUE(session->__SendCommand(kEchoModule, 0, "ping", 4, &reply));
    EXPECT_EQ("ping", reply);
    EXPECT_FALSE(session->__SendCommand(4321, 0, nullptr, 0, &reply));
    EXPECT_EQ(1, session->LastResponseCode());
    EXPECT_FALSE(session->__SendCommand(kEchoModule, 7, nullptr, 0, nullptr));
    EXPECT_EQ(4, session->LastResponseCode());
    // Still usable after refusals.
    EXPECT_TRUE(session->__SendCommand(kEchoModule, 0, "again", 5, &reply));
    EXPECT_EQ("again", reply);
    CommandSender::Instance().CloseSession(session);
}

TEST_F(Client, RefusalWithoutHandlerLeavesCodeFiveAndSessionUsable) {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("no handler", RW_MODE_TIMEOUT);
    ASSERT_NE(nullptr, session);
    std::string reply;
    EXPECT_FALSE(session->__SendCommand(kGuardedModule, 1, nullptr, 0, &reply));
    EXPECT_EQ(5, session->LastResponseCode());
    EXPECT_TRUE(session->__SendCommand(kEchoModule, 0, "ok", 2, &reply));
    CommandSender::Instance().CloseSession(session);
}

TEST_F(Client, HandlerLogsInAndTheCommandIsSentAgain) {
    struct Case {
        const char* password;
        bool sent;
        int handlerCalls;
        int guardedCommands;
    };
    const Case cases[] = {{"letmein", true, 1, 2}, {"wrong", false, 1, 1}};
    for (const Case& c : cases) {
        LoginHandler handler(c.password);
        CommandSender::Instance().SetAuthHandler(&handler);
        guarded.commands = 0;
        BridgeSession* session = CommandSender::Instance().OpenNewSession("login", RW_MODE_TIMEOUT);
        ASSERT_NE(nullptr, session);
        std::string reply;
        EXPECT_EQ(c.sent, session->__SendCommand(kGuardedModule, 1, "x", 1, &reply)) << c.password;
        EXPECT_EQ(c.sent ? "granted" : "", reply);
        EXPECT_EQ(c.handlerCalls, handler.calls);
        EXPECT_EQ(c.guardedCommands, guarded.commands.load());
        EXPECT_EQ(c.sent, CommandSender::Instance().LastAuthAnswer());
        CommandSender::Instance().CloseSession(session);
        CommandSender::Instance().SetAuthHandler(nullptr);
    }
}

namespace {
class ReturnAtOnce : public SendCommandProgress::IdleLoop {
public:
    void OnExecuteCommand(const SendCommandProgress& progress) override {
        sawInFlight = progress.InFlight();
        ++calls;
    }
    bool sawInFlight = false;
    int calls = 0;
};
}  // namespace

TEST_F(Client, ProgressWaitsForTheCommandEvenWhenIdleReturnsAtOnce) {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("progress", RW_MODE_TIMEOUT);
    ASSERT_NE(nullptr, session);
    ReturnAtOnce idle;
    SendCommandProgress progress(session, kEchoModule, 0, &idle);
    CommandStreamOut(progress.Payload()) << std::string("payload");
    EXPECT_TRUE(progress.Execute());
    EXPECT_FALSE(progress.InFlight());
    EXPECT_EQ(1, idle.calls);
    EXPECT_EQ(progress.Payload(), progress.Reply());
    SendCommandProgress none(nullptr, kEchoModule, 0);
    EXPECT_FALSE(none.Execute());
    CommandSender::Instance().CloseSession(session);
}

TEST_F(Client, FunctionTableByNameFromTheLoadedLibrary) {
    void* library = dlopen(CMDLINK_LIBRARY, RTLD_NOW);
    ASSERT_NE(nullptr, library) << dlerror();
    typedef const BridgeFunctions* (*GetFunctions)();
    GetFunctions get = reinterpret_cast<GetFunctions>(dlsym(library, "Bridge_GetFunctions"));
    ASSERT_NE(nullptr, get);
    const BridgeFunctions* table = get();
    void* session = table->OpenSession("CP manager");
    ASSERT_NE(nullptr, session);
    std::string reply;
    EXPECT_TRUE(table->SendCommand(session, kEchoModule, 0, "abc", 3, &reply));
    EXPECT_EQ("abc", reply);
    table->CloseSession(session);
    dlclose(library);
}

// A server that closes on the hello: the session comes back, its first command fails.
TEST(ClientOtherVersion, SessionReturnedButCommandsFail) {
    int listener = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_SERVER);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, listen(listener, 4));
    std::thread server([&] {
        int fd = accept(listener, nullptr, nullptr);
        raw::Command hello;
        raw::readCommand(fd, hello);
        close(fd);  // another protocol: no answer
    });
    BridgeSession* session = CommandSender::Instance().OpenNewSession("old daemon", RW_MODE_TIMEOUT);
    server.join();
    ASSERT_NE(nullptr, session);
    EXPECT_FALSE(session->__SendCommand(kEchoModule, 0, "x", 1, nullptr));
    CommandSender::Instance().CloseSession(session);
    close(listener);
}

// A server run by another user never gets a byte from us.
TEST(ClientServerCheck, ServerOfAnotherUserIsRefused) {
    KT_REQUIRE_ROOT();
    int ready[2], report[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(report));
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int listener = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_SERVER);
        if (listener < 0 || listen(listener, 4) != 0) _exit(4);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(5);
        int fd = accept(listener, nullptr, nullptr);
        // The client refuses and closes: the read ends with the end of file.
        std::string got = raw::readN(fd, 1);
        char seen = got.empty() ? 0 : 1;
        if (write(report[1], &seen, 1) != 1) _exit(6);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    CommandSender::Instance().SetCallbacks(onReadError, onOther, onOther, onOther);
    readErrors = 0;
    EXPECT_EQ(nullptr, CommandSender::Instance().OpenNewSession("careful", RW_MODE_TIMEOUT));
    EXPECT_EQ(1, readErrors.load());
    CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
    char seen = 1;
    ASSERT_EQ(1, read(report[0], &seen, 1));
    EXPECT_EQ(0, seen) << "the untrusted server received bytes";
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Mode 1 bounds the wait for a whole response, also one that stops halfway;
// mode 0 waits as long as it takes. Only a set read-error callback lets the
// time-out callback be called.
TEST(ClientTimeOut, ModeOneGivesUpModeZeroWaits) {
    struct Case {
        const char* what;
        ReadWriteMode_t mode;
        std::string sentAtOnce;  // by the server before the read starts
        std::string sentLater;   // 1.5 s later, after a one-second time-out
        bool readErrorCallbackSet;
        int code;
        int errorState;
        int timeoutCalls;
    };
    const Case cases[] = {
        {"mode 1, nothing comes", RW_MODE_TIMEOUT, "", "", true, 3, BridgeSession::ErrTimeout, 1},
        {"mode 1, half a code word", RW_MODE_TIMEOUT, std::string("\0\0", 2), "", true, 3, BridgeSession::ErrTimeout,
         1},
        {"mode 1, no read-error callback", RW_MODE_TIMEOUT, "", "", false, 3, BridgeSession::ErrTimeout, 0},
        {"mode 0, late answer", RW_MODE_WAIT, "", raw::u32(0) + raw::u32(2) + "ok", true, 0, BridgeSession::ErrNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        CommandSender::Instance().SetCallbacks(c.readErrorCallbackSet ? onReadError : nullptr, onOther, onTimeout,
                                               onOther);
        readErrors = 0;
        timeouts = 0;
        BridgeSession* session = clientSessionOn(pair[0], c.mode);
        ASSERT_TRUE(raw::sendAll(pair[1], c.sentAtOnce));
        std::thread late([&] {
            if (c.sentLater.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            raw::sendAll(pair[1], c.sentLater);
        });
        std::string reply;
        auto start = std::chrono::steady_clock::now();
        int code = BridgeSession::ReadResponse_(*session, &reply, 1);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        late.join();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.errorState, session->ErrorStateValue());
        EXPECT_EQ(c.timeoutCalls, timeouts.load());
        EXPECT_EQ(0, readErrors.load());
        if (c.code == 0) {
            EXPECT_EQ("ok", reply);
            EXPECT_FALSE(session->IsClosed());
        } else {
            // The given time-out, not the 60 s default, and the connection closed.
            EXPECT_LT(waited, 30.0);
            EXPECT_TRUE(session->IsClosed());
        }
        CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
        delete session;
        close(pair[1]);
    }
}

// A command written to a server that has gone: false, error state 2, one
// write-error callback, the connection closed, and no SIGPIPE.
TEST(ClientWriteFailure, GoneServerFailsTheWriteOnce) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    CommandSender::Instance().SetCallbacks(onReadError, onWriteError, onTimeout, onOther);
    readErrors = 0;
    writeErrors = 0;
    BridgeSession* session = clientSessionOn(pair[0], RW_MODE_TIMEOUT);
    EXPECT_FALSE(BridgeSession::WriteCommand_(*session, kEchoModule, 0, "abc", 3, 0));
    EXPECT_EQ(BridgeSession::ErrWrite, session->ErrorStateValue());
    EXPECT_EQ(1, writeErrors.load());
    EXPECT_EQ(0, readErrors.load());
    EXPECT_TRUE(session->IsClosed());
    CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);
    delete session;
}

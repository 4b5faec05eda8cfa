// Listeners and a running server for the bridge tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmdlink/server.h"
#include "cmdlink/server_sender.h"
#include "cmdlink/stream.h"
#include "kt/wait.h"
#include "raw_wire.h"

namespace fixture {

const ModuleIdType kEchoModule = 9999;
const ModuleIdType kGuardedModule = 5;

// Stand-in for the administrator-authentication listener: a session passes
// when it logged in with command 2 ("admin" / "letmein", a test-only check)
// or when its peer's process id, as the system reports it, is trusted.
class StandInAuth : public CommandListener {
public:
    StandInAuth() : CommandListener(21) {}
    ~StandInAuth() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        CommandStreamIn reader(in);
        if (command == 0 || command == 1) {
            uint32_t module;
            int32_t cmd;
            reader >> module >> cmd;
            ++checks;
            std::lock_guard<std::mutex> guard(lock);
            if (loggedIn.count(&session) != 0) return true;
            bridge::PeerCredentials peer = bridge::PeerCredentials::OfSocket(session.GetSysHandle());
            return peer.known && trustedPids.count(peer.pid) != 0;
        }
        if (command == 2) {
            std::string user, password;
            reader >> user >> password;
            bool ok = user == "admin" && password == "letmein";
            if (ok) {
                std::lock_guard<std::mutex> guard(lock);
                loggedIn.insert(&session);
            }
            CommandStreamOut(out) << int32_t(ok ? 1 : 0);
            return true;
        }
        return false;
    }
    void OnCloseSession(BridgeSession* session) override {
        std::lock_guard<std::mutex> guard(lock);
        loggedIn.erase(session);
    }
    void Trust(int pid) {
        std::lock_guard<std::mutex> guard(lock);
        trustedPids.insert(pid);
    }

    std::mutex lock;
    std::set<const BridgeSession*> loggedIn;
    std::set<int> trustedPids;
    std::atomic<int> checks{0};
};

// Module 9999: command 0 echoes, command 1 reads a vector of strings and
// answers their count, command 2 throws.
// Module 5: every command needs administrator rights; answers "granted".
class EchoListener : public CommandListener {
public:
    explicit EchoListener(ModuleIdType id = kEchoModule) : CommandListener(id) {}
    ~EchoListener() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        ++commands;
        if (ModuleId() == kGuardedModule) {
            if (!_BridgeServerSide_AuthSession(session, ModuleId(), command)) return false;
            out = "granted";
            return true;
        }
        if (command == 0) {
            out = in;
            return true;
        }
        if (command == 1) {
            CommandStreamIn reader(in);
            std::vector<std::string> items;
            reader >> items;
            CommandStreamOut(out) << static_cast<uint32_t>(items.size());
            return true;
        }
        if (command == 2) throw std::runtime_error("listener failure");
        return false;
    }
    std::atomic<int> commands{0};
};

// Starts the server and waits until it accepts; the probe's connection has
// ended, and the server is done with it, when this returns.
inline void startServer() {
    BridgeServerSide_init();
    // A connect alone may still wait in the listening queue: the probe is
    // answered, so its connection has really been taken on.
    bool accepted = kt::eventually([] {
        int fd = raw::connectBridge();
        if (fd < 0) return false;
        int32_t code = -1;
        std::string reply;
        bool answered = raw::call(fd, 0, 0, raw::helloPayload(0, "start probe"), code, reply) && code == 0;
        close(fd);
        return answered;
    });
    ASSERT_TRUE(accepted) << "bridge server did not start";
    ASSERT_TRUE(kt::eventually([] { return bridge::server::RunningConnectionThreads() == 0; }))
        << "the start probe's connection was never ended";
}

// Waits until the sender holds this many open channels: the server hands a
// receive session over just after it has answered the hello.
inline bool channelsReady(int count) {
    return kt::eventually([count] { return bridge::server::CountSendSessions() == count; });
}

// A running server with the stand-in authorisation listener, an echo module
// and a guarded echo module.
class EchoServer : public ::testing::Test {
protected:
    void SetUp() override {
        AddCommandListener(&auth);
        AddCommandListener(&echo);
        AddCommandListener(&guarded);
        startServer();
    }
    void TearDown() override { BridgeServerSide_finit(); }

    StandInAuth auth;
    EchoListener echo;
    EchoListener guarded{kGuardedModule};
};

}  // namespace fixture

// The local parameter client as a user outside the administrators' group of
// a running tunneld (test user databases in a private mount namespace): its
// reads and writes of a group go through the program's authorisation
// handler, which logs in with a test administrator's name and password; the
// written value is what the daemon then serves. The policy status needs no
// login, activating the current policy again does.
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "consolekit/lsp_controller.h"
#include "kt/support.h"
#include "sandbox.h"

namespace {

// Logs in with module 21 command 2, as a console's login dialogue does.
class LoginHandler : public BridgeAdminAuthHandler {
public:
    LoginHandler(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) override {
        ++calls;
        std::string payload, reply;
        CommandStreamOut(payload) << user_ << password_;
        if (!session->__SendCommand(bridge::module::AdminAuth, 2, payload.data(), static_cast<unsigned>(payload.size()),
                                    &reply))
            return false;
        uint32_t answer = 0;
        CommandStreamIn(reply) >> answer;
        return answer == 1;
    }
    int calls = 0;

private:
    std::string user_, password_;
};

// Runs the work as `as` in a child process whose handler logs in with the
// password; the line the work returns.
std::string asUser(const dt::User& as, const std::string& login, const std::string& password,
                   const std::function<std::string(LoginHandler&)>& work) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0) _exit(3);
        LoginHandler handler(login, password);
        CommandSender::Instance().SetAuthHandler(&handler);
        const std::string line = work(handler) + "\n";
        if (write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        _exit(0);
    }
    close(out[1]);
    std::string line;
    char c;
    // The child's own bridge reads time out, so its answer comes or it ends.
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "child failed: " + line;
}

// Reads LOG, changes BACKUP_DEPTH and saves it: "<load> <save> <handler calls>".
std::function<std::string(LoginHandler&)> changeDepth(unsigned depth) {
    return [depth](LoginHandler& handler) {
        LPARAMS::Client::LOG log;
        const bool loaded = log.load();
        log.BACKUP_DEPTH.value = depth;
        const bool saved = log.save();
        return std::to_string(loaded) + " " + std::to_string(saved) + " " + std::to_string(handler.calls);
    };
}

class ConsoleAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        host.reset(new dt::ModuleHost);
        ASSERT_TRUE(host->ready());
        product.settings({{"ADMIN", {"SESSION_EXPTIME=600", "ADMIN_GROUP=admin"}}});
        daemon.reset(new dt::Daemon(product, &sandbox));
        ASSERT_TRUE(daemon->waitRunning()) << daemon->stderrText();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(0, daemon->stop());
        }
    }
    unsigned servedDepth() {
        std::string payload, reply;
        CommandStreamOut(payload) << std::string("LOG");
        if (dt::rootCall(bridge::module::LocalParams, 1, payload, &reply) != 0) return 0;
        LPARAMS::Client::LOG log;
        CommandStreamIn in(reply);
        log.load(in);
        return log.BACKUP_DEPTH.value;
    }
    dt::Product product;
    dt::Sandbox sandbox;
    std::unique_ptr<dt::ModuleHost> host;
    std::unique_ptr<dt::Daemon> daemon;
};

TEST_F(ConsoleAsUser, ReadAndWriteLogInThroughTheHandler) {
    // One login covers the session's later commands.
    EXPECT_EQ(asUser(dt::user("carol"), "alice", "pw-alice", changeDepth(7)), "1 1 1");
    EXPECT_EQ(servedDepth(), 7u);
}

TEST_F(ConsoleAsUser, ARefusedLoginReadsAndWritesNothing) {
    const unsigned before = servedDepth();
    EXPECT_EQ(asUser(dt::user("carol"), "alice", "wrong", changeDepth(9)), "0 0 2");
    EXPECT_EQ(servedDepth(), before);
}

TEST_F(ConsoleAsUser, AnAdministratorNeedsNoLogin) {
    EXPECT_EQ(asUser(dt::user("alice"), "alice", "pw-alice", changeDepth(8)), "1 1 0");
    EXPECT_EQ(servedDepth(), 8u);
}

TEST_F(ConsoleAsUser, PolicyStatusIsOpenAndActivatingTheCurrentPolicyLogsIn) {
    const std::string line = asUser(dt::user("carol"), "alice", "pw-alice", [](LoginHandler& handler) {
        LSPController controller;
        LSPinfo_t info;
        LSPrequest_t request;
        std::string text;
        const bool status = controller.cmdGetPolicyInfo(info, request, &text, nullptr, false);
        const int before = handler.calls;
        std::string kept;
        const bool activated = controller.cmdActivateCurrent(kept, "policy test");
        return std::to_string(status) + " " + std::to_string(before) + " " + std::to_string(activated) + " " +
               std::to_string(handler.calls);
    });
    EXPECT_EQ(line, "1 0 1 1");
}

}  // namespace

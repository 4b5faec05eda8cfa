// A stand-in daemon for the console tools' tests: the real bridge server of
// libcmdlink in the test process (under the test's own product root, so its
// socket is private), with scripted listeners for any module, a scripted
// administrator-authentication module 21, and a record of what the clients
// did. One per process at a time: the bridge server is process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/appinfo.h"
#include "cmdlink/protocol.h"

class BridgeSession;
class CommandListener;

namespace kt {

// How the fake daemon answers one command.
struct FakeAnswer {
    enum Kind {
        Reply,  // response code 0 with the bytes
        Code,   // a response code without reply (4 refused, 5 authorisation required, others)
        Cut,    // the response frame of the bytes, cut after cutAt bytes, then the connection ends
        Never,  // no answer until the client hangs up or the daemon stops
    };
    Kind kind = Reply;
    std::string bytes;
    int code = CommandResponse::Success;
    size_t cutAt = 0;
    std::chrono::milliseconds delay{0};  // waited before answering
    bool privileged = false;             // passes the server's authorisation step first

    static FakeAnswer reply(std::string bytes = {});
    // A code other than 0, 4 and 5 is followed by the end of the connection:
    // the server's own answer would otherwise follow it on the stream.
    static FakeAnswer withCode(int code);
    static FakeAnswer cut(std::string bytes, size_t at);
    static FakeAnswer never();
    FakeAnswer after(std::chrono::milliseconds wait) const;
    FakeAnswer needsAdmin() const;
};

// One ordinary session's hello as the server read it.
struct FakeHello {
    uint32_t session = 0;  // the server's session number, as in FakeClose
    std::string name;
    std::string path;
    std::string pid;
    std::string user;
};

// One command a client sent (module 21 checks made by the server itself are not recorded).
struct FakeRequest {
    uint32_t session = 0;
    std::string sessionName;
    ModuleIdType module = 0;
    long command = 0;
    std::string payload;
};

// One ordinary session that ended.
struct FakeClose {
    uint32_t session = 0;
    std::string name;
    std::string pid;
};

// One module-25 notification pushed to a client and what came back.
struct FakeNotification {
    long id = 0;
    std::string payload;
    int code = CommandResponse::NoResponse;  // 3: no receive session or no answer
    std::string answer;
};

class FakeDaemon {
public:
    FakeDaemon();
    // Stops the server when it runs.
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Starts the bridge server and returns once it answers a hello; false
    // when it never did. The records start empty.
    [[nodiscard]] bool start();
    // Ends every connection (commands waiting in Never or a delay return) and
    // stops the server; the scripts and records stay.
    void stop();
    bool running() const { return running_; }

    // Scripts one command: its answers are used in order and the last one
    // repeats. A command of a scripted module that has no script is refused (4).
    void script(ModuleIdType module, long command, std::vector<FakeAnswer> answers);
    // What module 21 command 2 (login) answers: 1 granted (the session counts
    // as logged in), 0 refused, 2 expired password, 3 blocked. 0 unless set.
    // A script of module 21 command 2 takes its place (a refusal, a short reply).
    void scriptLogin(uint32_t answer);

    std::vector<FakeHello> hellos() const;
    std::vector<FakeRequest> requests() const;
    std::vector<FakeClose> closes() const;
    std::vector<FakeNotification> notifications() const;
    // Forgets the requests and notifications recorded so far (a long run,
    // such as a fuzzer's, would otherwise keep every one).
    void clearRecords();
    // How many hellos, requests and closes name this session name.
    size_t countHellos(const std::string& name) const;
    size_t countCloses(const std::string& name) const;

    // Pushes notification id with the payload to one client program's receive
    // session and waits for its answer (timeout 0: the bridge default);
    // records and returns the response code.
    int notify(long id, const std::string& payload, std::string* answer = nullptr, long timeout = 0);

    class Listener;
    class AuthListener;

private:
    friend class Listener;
    friend class AuthListener;

    bool answer(BridgeSession& session, ModuleIdType module, long command, const std::string& in, std::string& out);
    // Waits up to the delay (forever for a negative one) or until the peer
    // hangs up or the daemon stops; true when the whole delay passed.
    bool waitOnSession(BridgeSession& session, std::chrono::milliseconds delay);
    void record(const FakeRequest& request);
    void opened(BridgeSession& session);
    void closed(BridgeSession& session);
    bool checkAdmin(BridgeSession& session);
    uint32_t login(BridgeSession& session);

    mutable std::mutex lock_;
    bool running_ = false;
    int stopPipe_[2] = {-1, -1};  // readable once the daemon stops
    std::map<std::pair<ModuleIdType, long>, std::vector<FakeAnswer>> scripts_;
    std::map<std::pair<ModuleIdType, long>, size_t> used_;
    std::map<ModuleIdType, std::unique_ptr<Listener>> listeners_;
    std::unique_ptr<AuthListener> auth_;
    uint32_t loginAnswer_ = 0;
    std::set<const BridgeSession*> ordinary_;
    std::map<const BridgeSession*, bridge::PeerCredentials> loggedIn_;
    std::vector<FakeHello> hellos_;
    std::vector<FakeRequest> requests_;
    std::vector<FakeClose> closes_;
    std::vector<FakeNotification> notifications_;
};

}  // namespace kt

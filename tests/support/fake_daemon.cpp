// The stand-in daemon: scripted listeners over the real bridge server.
#include "kt/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmdlink/server.h"
#include "cmdlink/server_sender.h"
#include "cmdlink/stream.h"
#include "kt/wait.h"

namespace kt {

namespace {

// Module 21's commands: 0 and 1 ask whether a session may run a command, 2 logs in.
enum AuthCommand : long { kAuthCheck = 0, kAuthCheckAlso = 1, kAuthLogin = 2 };

void putWord(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

std::string helloFrame(const std::string& name) {
    std::string hello;
    CommandStreamOut(hello) << bridge::kHelloVersion << int32_t(0) << name << std::string("probe") << std::string("0")
                            << std::string("probe");
    std::string frame;
    putWord(frame, bridge::module::Hello);
    putWord(frame, 0);
    putWord(frame, static_cast<uint32_t>(hello.size()));
    return frame + hello;
}

// One hello on a raw connection, answered with code 0.
bool probeAnswers() {
    int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
    if (fd < 0) return false;
    const std::string frame = helloFrame("fake daemon probe");
    bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    int32_t code = -1;
    ok = ok && recv(fd, &code, 4, MSG_WAITALL) == 4 && code == 0;
    close(fd);
    return ok;
}

}  // namespace

FakeAnswer FakeAnswer::reply(std::string bytes) {
    FakeAnswer a;
    a.bytes = std::move(bytes);
    return a;
}

FakeAnswer FakeAnswer::withCode(int code) {
    FakeAnswer a;
    a.kind = Code;
    a.code = code;
    return a;
}

FakeAnswer FakeAnswer::cut(std::string bytes, size_t at) {
    FakeAnswer a;
    a.kind = Cut;
    a.bytes = std::move(bytes);
    a.cutAt = at;
    return a;
}

FakeAnswer FakeAnswer::never() {
    FakeAnswer a;
    a.kind = Never;
    return a;
}

FakeAnswer FakeAnswer::after(std::chrono::milliseconds wait) const {
    FakeAnswer a = *this;
    a.delay = wait;
    return a;
}

FakeAnswer FakeAnswer::needsAdmin() const {
    FakeAnswer a = *this;
    a.privileged = true;
    return a;
}

// A scripted module: every command goes to the daemon's scripts.
class FakeDaemon::Listener : public CommandListener {
public:
    Listener(FakeDaemon& daemon, ModuleIdType module) : CommandListener(module), daemon_(daemon) {}
    ~Listener() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        return daemon_.answer(session, ModuleId(), command, in, out);
    }

private:
    FakeDaemon& daemon_;
};

// Module 21, registered for the daemon's whole life: the server's
// authorisation step asks it, and it hears of every session's start and end.
class FakeDaemon::AuthListener : public CommandListener {
public:
    explicit AuthListener(FakeDaemon& daemon) : CommandListener(bridge::module::AdminAuth), daemon_(daemon) {}
    ~AuthListener() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        if (command == kAuthCheck || command == kAuthCheckAlso) return daemon_.checkAdmin(session);
        // A scripted login answers as its script says (a refusal, a short
        // reply), and is recorded there.
        if (command == kAuthLogin && scripted(command))
            return daemon_.answer(session, bridge::module::AdminAuth, command, in, out);
        daemon_.record({session.Id(), session.SessionName(), bridge::module::AdminAuth, command, in});
        if (command != kAuthLogin) return false;
        CommandStreamIn request(in);
        std::string user, password;
        request >> user >> password;  // a short payload ends the connection, as in the daemon
        CommandStreamOut(out) << daemon_.login(session);
        return true;
    }
    void OnOpenSession(BridgeSession* session) override { daemon_.opened(*session); }
    void OnCloseSession(BridgeSession* session) override { daemon_.closed(*session); }

private:
    bool scripted(long command) const {
        std::lock_guard<std::mutex> guard(daemon_.lock_);
        auto found = daemon_.scripts_.find({bridge::module::AdminAuth, command});
        return found != daemon_.scripts_.end() && !found->second.empty();
    }

    FakeDaemon& daemon_;
};

FakeDaemon::FakeDaemon() : auth_(new AuthListener(*this)) {}

FakeDaemon::~FakeDaemon() { stop(); }

bool FakeDaemon::start() {
    if (running_) return true;
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) return false;
    AddCommandListener(auth_.get());
    for (auto& entry : listeners_) AddCommandListener(entry.second.get());
    BridgeServerSide_init();
    running_ = true;
    // A connect alone may wait in the listening queue: a probe that is
    // answered shows that the server has really taken connections on.
    if (!eventually(probeAnswers) || !eventually([] { return bridge::server::RunningConnectionThreads() == 0; }))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    hellos_.clear();
    closes_.clear();
    return true;
}

void FakeDaemon::stop() {
    if (!running_) return;
    // Wakes every command waiting in Never or a delay before the server waits for their threads.
    close(stopPipe_[1]);
    BridgeServerSide_finit();
    DelCommandListener(auth_.get());
    for (auto& entry : listeners_) DelCommandListener(entry.second.get());
    close(stopPipe_[0]);
    stopPipe_[0] = stopPipe_[1] = -1;
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    ordinary_.clear();
    loggedIn_.clear();
}

void FakeDaemon::script(ModuleIdType module, long command, std::vector<FakeAnswer> answers) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        scripts_[{module, command}] = std::move(answers);
        used_[{module, command}] = 0;
        if (module == bridge::module::AdminAuth || listeners_.count(module) != 0) return;
    }
    Listener* listener = new Listener(*this, module);
    {
        std::lock_guard<std::mutex> guard(lock_);
        listeners_[module].reset(listener);
    }
    if (running_) AddCommandListener(listener);
}

void FakeDaemon::scriptLogin(uint32_t answer) {
    std::lock_guard<std::mutex> guard(lock_);
    loginAnswer_ = answer;
}

bool FakeDaemon::answer(BridgeSession& session, ModuleIdType module, long command, const std::string& in,
                        std::string& out) {
    record({session.Id(), session.SessionName(), module, command, in});
    FakeAnswer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = scripts_.find({module, command});
        if (found == scripts_.end() || found->second.empty()) return false;
        size_t& next = used_[{module, command}];
        answer = found->second[next < found->second.size() ? next : found->second.size() - 1];
        ++next;
    }
    if (answer.privileged && !_BridgeServerSide_AuthSession(session, module, command)) return false;
    if (answer.delay.count() > 0 && !waitOnSession(session, answer.delay)) return false;
    switch (answer.kind) {
        case FakeAnswer::Reply: out = answer.bytes; return true;
        case FakeAnswer::Never: waitOnSession(session, std::chrono::milliseconds(-1)); return false;
        case FakeAnswer::Cut: {
            std::string frame;
            putWord(frame, CommandResponse::Success);
            putWord(frame, static_cast<uint32_t>(answer.bytes.size()));
            frame += answer.bytes;
            const size_t at = answer.cutAt < frame.size() ? answer.cutAt : frame.size();
            if (at > 0) session.WriteData(frame.data(), at, 0);
            session.Disconnect();
            return false;
        }
        case FakeAnswer::Code:
            if (answer.code == CommandResponse::Success) return true;
            if (answer.code == CommandResponse::Refused) return false;
            // 5 is followed by the server's 4, as the daemon's refusal is; any
            // other code by the end of the connection.
            session.__SendResponse(answer.code, std::string());
            if (answer.code != CommandResponse::AuthRequired) session.Disconnect();
            return false;
    }
    return false;
}

bool FakeDaemon::waitOnSession(BridgeSession& session, std::chrono::milliseconds delay) {
    const auto end = std::chrono::steady_clock::now() + delay;
    for (;;) {
        int wait = -1;
        if (delay.count() >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            wait = static_cast<int>(left.count());
        }
        struct pollfd watch[2] = {{session.GetSysHandle(), POLLRDHUP, 0}, {stopPipe_[0], POLLIN, 0}};
        int ready = poll(watch, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready > 0) return false;  // the peer hung up or the daemon stops
    }
}

void FakeDaemon::record(const FakeRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
}

void FakeDaemon::opened(BridgeSession& session) {
    std::lock_guard<std::mutex> guard(lock_);
    ordinary_.insert(&session);
    const bridge::AppInfo& peer = session.PeerInfo();
    hellos_.push_back({session.Id(), session.SessionName(), peer.path, peer.pid, peer.user});
}

void FakeDaemon::closed(BridgeSession& session) {
    std::lock_guard<std::mutex> guard(lock_);
    ordinary_.erase(&session);
    loggedIn_.erase(&session);
    closes_.push_back({session.Id(), session.SessionName(), session.PeerInfo().pid});
}

// As the daemon's module 21: a logged-in session passes, and so does a
// receive session of the same program (same process and user) as one.
bool FakeDaemon::checkAdmin(BridgeSession& session) {
    std::lock_guard<std::mutex> guard(lock_);
    if (loggedIn_.count(&session) != 0) return true;
    if (ordinary_.count(&session) != 0) return false;
    const bridge::PeerCredentials& peer = session.Credentials();
    if (!peer.known) return false;
    for (const auto& entry : loggedIn_)
        if (entry.second.known && entry.second.pid == peer.pid && entry.second.uid == peer.uid) return true;
    return false;
}

uint32_t FakeDaemon::login(BridgeSession& session) {
    std::lock_guard<std::mutex> guard(lock_);
    if (loginAnswer_ == 1) loggedIn_[&session] = session.Credentials();
    return loginAnswer_;
}

int FakeDaemon::notify(long id, const std::string& payload, std::string* answer, long timeout) {
    FakeNotification sent;
    sent.id = id;
    sent.payload = payload;
    if (bridge::server::SendSession* channel = bridge::server::SendSession::Begin()) {
        sent.code = channel->SendServerCommand(bridge::module::Notifications, id, payload, &sent.answer, timeout);
        bridge::server::SendSession::End(channel);
    }
    if (answer != nullptr) *answer = sent.answer;
    std::lock_guard<std::mutex> guard(lock_);
    notifications_.push_back(sent);
    return sent.code;
}

void FakeDaemon::clearRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
    notifications_.clear();
}

std::vector<FakeHello> FakeDaemon::hellos() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hellos_;
}

std::vector<FakeRequest> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<FakeClose> FakeDaemon::closes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closes_;
}

std::vector<FakeNotification> FakeDaemon::notifications() const {
    std::lock_guard<std::mutex> guard(lock_);
    return notifications_;
}

size_t FakeDaemon::countHellos(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const FakeHello& hello : hellos_) n += hello.name == name ? 1 : 0;
    return n;
}

size_t FakeDaemon::countCloses(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const FakeClose& closed : closes_) n += closed.name == name ? 1 : 0;
    return n;
}

}  // namespace kt

// The bridge server: one accepting thread, one thread per ordinary
// connection, commands dispatched to listeners by module id.
//
// Lock order: registry lock first, manager lock second. The server never
// holds the manager lock while it takes the registry lock or calls a listener.
#include "connections_manager.h"

#include <sys/resource.h>

#include <algorithm>

#include "cmdlink/server_sender.h"
#include "cmdlink/stream.h"
#include "threads.h"

namespace {

const size_t kMaxConnections = 64;
const size_t kResumeConnections = 58;
// The server's troubles reach the log at most once a minute each.
const long kReportIntervalMs = 60 * 1000;

struct ConnectionStart {
    ConnectionsManager* manager;
    BridgeSession* session;
};

// Descriptors are handed out lowest first, so every one below fd is open:
// fd in the reserve means fewer than the reserve are left.
bool InDescriptorReserve(int fd) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const rlim_t reserve =
        std::max<rlim_t>(bridge::server::kServerMinReserve, limit.rlim_cur / bridge::server::kServerDescriptorReserve);
    return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

}  // namespace

ConnectionsManager& ConnectionsManager::Instance() {
    // Never destroyed: detached connection threads may still be returning
    // while the process exits.
    static ConnectionsManager* instance = new ConnectionsManager();
    return *instance;
}

ConnectionsManager::ConnectionsManager()
    : acceptReports_(kReportIntervalMs),
      connectionReports_(kReportIntervalMs),
      receiverReports_(kReportIntervalMs),
      reserveReports_(kReportIntervalMs) {}

ConnectionsManager::~ConnectionsManager() {
    bool running;
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        running = accepting_ || !connections_.empty() || liveThreads_ > 0;
    }
    if (running) Stop();
}

void ConnectionsManager::Start() {
    basekit::ConditionVariable::Lock guard(managerLock_);
    if (accepting_) return;
    stopping_ = false;
    accepting_ = true;
    transport_.Reset();
    // A new run of the server reports its first troubles at once.
    for (cmdlink::ReportGate* gate : {&acceptReports_, &connectionReports_, &receiverReports_, &reserveReports_})
        gate->Reset();
    if (!cmdlink::StartThread(&acceptThread_, &ConnectionsManager::ServerThreadProc, this, false)) accepting_ = false;
}

void ConnectionsManager::StopWaitClients() {
    bool wasAccepting;
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        wasAccepting = accepting_;
        if (accepting_) {
            accepting_ = false;
            transport_.Stop();
        }
        if (waiting_) guard.NotifyAll();
    }
    if (wasAccepting) pthread_join(acceptThread_, nullptr);
}

void ConnectionsManager::Stop() {
    StopWaitClients();
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        for (BridgeSession* session : connections_) session->Disconnect();
        stopping_ = true;
        while (!connections_.empty() || liveThreads_ > 0) guard.Wait();
    }
    transport_.Close();
}

void* ConnectionsManager::ServerThreadProc(void* self) {
    ConnectionsManager* manager = static_cast<ConnectionsManager*>(self);
    for (;;) {
        {
            basekit::ConditionVariable::Lock guard(manager->managerLock_);
            if (!manager->accepting_) return nullptr;
            while (manager->connections_.size() >= kMaxConnections) {
                manager->waiting_ = true;
                guard.Wait();
                manager->waiting_ = false;
                if (!manager->accepting_) return nullptr;
            }
        }
        int acceptError;
        BridgeSession* session = manager->transport_.WaitClientConnection(acceptError);
        if (session == nullptr) {
            if (acceptError != 0) manager->Report(bridge::server::server_event_t::accept_failing, acceptError, 0);
            continue;
        }
        if (InDescriptorReserve(session->GetSysHandle())) {
            manager->Report(bridge::server::server_event_t::descriptors_low, 0, session->Credentials().uid);
            delete session;
            continue;
        }
        manager->Classify(*session);
        bool admitted;
        {
            basekit::ConditionVariable::Lock guard(manager->managerLock_);
            admitted = manager->AdmitLocked(session);
            if (admitted) ++manager->liveThreads_;
        }
        if (!admitted) {
            // Closed before anything is read: an idle peer learns it at once.
            manager->Report(bridge::server::server_event_t::connection_refused, 0, session->Credentials().uid);
            delete session;
            continue;
        }
        ConnectionStart* start = new ConnectionStart{manager, session};
        if (!cmdlink::StartThread(nullptr, &ConnectionsManager::CommandRecieverThreadProc, start, true)) {
            delete start;
            {
                basekit::ConditionVariable::Lock guard(manager->managerLock_);
                manager->RemoveFromListLocked(session);
                --manager->liveThreads_;
            }
            delete session;
        }
    }
}

void* ConnectionsManager::CommandRecieverThreadProc(void* arg) {
    ConnectionStart start = *static_cast<ConnectionStart*>(arg);
    delete static_cast<ConnectionStart*>(arg);
    bool stillOurs = true;
    try {
        stillOurs = start.manager->ServeConnection(start.session);
    } catch (...) {
        // Nothing may end the daemon; the connection ends below.
    }
    if (stillOurs) start.manager->EndConnection(start.session);
    start.manager->ThreadEnded();
    return nullptr;
}

void ConnectionsManager::ThreadEnded() {
    basekit::ConditionVariable::Lock guard(managerLock_);
    --liveThreads_;
    if (stopping_ && liveThreads_ == 0) guard.NotifyAll();
}

// Version "1.0", kind, session name, program path, process id, user name.
// False (the connection ends unanswered) for another version; a payload too
// short for its fields throws the stream error.
bool ConnectionsManager::ReadHello(BridgeSession& session, const std::string& payload) {
    CommandStreamIn in(payload);
    std::string version;
    in >> version;
    if (version != bridge::kHelloVersion) return false;
    int32_t kind;
    std::string name;
    bridge::AppInfo peer;
    in >> kind >> name >> peer.path >> peer.pid >> peer.user;
    session.SetHello(kind, name, peer);
    return true;
}

bool ConnectionsManager::ServeConnection(BridgeSession* session) {
    bool registered = false;
    std::string payload;
    std::string reply;
    const std::string empty;
    ModuleIdType module;
    long command;
    while (session->__WaitCommand(module, command, payload)) {
        int code = CommandResponse::NoListener;
        try {
            if (module == bridge::module::Hello) {
                if (!ReadHello(*session, payload)) break;
                if (command == 1) {
                    // Becomes a receive session: nothing may keep pointing at it here.
                    if (registered) NotifyClosed(session);
                    bool destroy;
                    {
                        basekit::ConditionVariable::Lock guard(managerLock_);
                        RemoveFromListLocked(session);
                        destroy = stopping_;
                    }
                    if (destroy) {
                        delete session;
                        return false;
                    }
                    if (!bridge::server::AddSendSession(session)) {
                        Report(bridge::server::server_event_t::receiver_refused, 0, session->Credentials().uid);
                        session->__SendResponse(CommandResponse::Refused, empty);
                        delete session;
                    }
                    return false;
                }
                code = CommandResponse::Success;
            }
            if (!registered) {
                Register(session);
                registered = true;
            }
            if (module != bridge::module::Hello) {
                basekit::ReadWriteLockable::ReadLock read(registryLock_);
                if (CommandListener* listener = FindListenerUnlocked(module))
                    code = listener->ExecCommand(*session, command, payload, reply) ? CommandResponse::Success
                                                                                    : CommandResponse::Refused;
            }
        } catch (...) {
            // A short payload or a failing listener ends this connection only.
            break;
        }
        if (!session->__SendResponse(code, code == CommandResponse::Success ? reply : empty)) break;
        reply.clear();
    }
    return true;
}

void ConnectionsManager::Register(BridgeSession* session) {
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        threads_[pthread_self()] = session;
    }
    basekit::ReadWriteLockable::ReadLock read(registryLock_);
    for (auto& entry : registry_) {
        try {
            entry.second->OnOpenSession(session);
        } catch (...) {
        }
    }
}

// The close notifications of a connection: its thread entry goes, every
// listener hears of the close, and of the user's last connection.
void ConnectionsManager::NotifyClosed(BridgeSession* session) {
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        auto found = threads_.find(pthread_self());
        if (found != threads_.end() && found->second == session) threads_.erase(found);
    }
    {
        basekit::ReadWriteLockable::ReadLock read(registryLock_);
        for (auto& entry : registry_) {
            try {
                entry.second->OnCloseSession(session);
            } catch (...) {
            }
        }
    }
    bool otherOfUser = false;
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        for (BridgeSession* other : connections_)
            if (other != session && other->PeerInfo().user == session->PeerInfo().user) otherOfUser = true;
    }
    if (otherOfUser) return;
    basekit::ReadWriteLockable::ReadLock read(registryLock_);
    for (auto& entry : registry_) {
        try {
            entry.second->OnCloseLastSessionWithUser(session);
        } catch (...) {
        }
    }
}

void ConnectionsManager::EndConnection(BridgeSession* session) {
    NotifyClosed(session);
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        RemoveFromListLocked(session);
    }
    delete session;
}

void ConnectionsManager::Classify(BridgeSession& session) {
    bridge::server::server_ops_t ops;
    long idle;
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        ops = ops_;
        idle = limits_.idle_seconds;
    }
    const bridge::PeerCredentials& peer = session.Credentials();
    // The check may read the user and group databases: outside the lock.
    const bool privileged = peer.known && (peer.uid == 0 || (ops.privileged != nullptr && ops.privileged(peer)));
    session.SetPrivileged(privileged);
    if (privileged) return;
    // An outsider's silence ends its connection; its frames, once begun,
    // must come whole within the bridge's time-out.
    session.SetMode(RW_MODE_TIMEOUT);
    session.SetIdleTimeout(idle);
}

bool ConnectionsManager::AdmitLocked(BridgeSession* session) {
    if (!session->Privileged()) {
        const uint32_t uid = session->Credentials().uid;
        auto of = outsidersOf_.find(uid);
        const size_t ofUser = of == outsidersOf_.end() ? 0 : of->second;
        if (outsiders_ >= limits_.outsider_connections || ofUser >= limits_.user_connections) return false;
        ++outsiders_;
        ++outsidersOf_[uid];
    }
    connections_.push_back(session);
    return true;
}

void ConnectionsManager::RemoveFromListLocked(BridgeSession* session) {
    auto listed = std::find(connections_.begin(), connections_.end(), session);
    if (listed != connections_.end() && !session->Privileged()) {
        --outsiders_;
        auto of = outsidersOf_.find(session->Credentials().uid);
        if (of != outsidersOf_.end() && --of->second == 0) outsidersOf_.erase(of);
    }
    if (listed != connections_.end()) connections_.erase(listed);
    basekit::ConditionVariable::Lock guard(managerLock_);  // already held; the guard gives the wake-ups
    if (waiting_ && connections_.size() <= kResumeConnections) guard.NotifyAll();
    if (stopping_ && connections_.empty()) guard.NotifyAll();
}

CommandListener* ConnectionsManager::FindListenerUnlocked(ModuleIdType module) const {
    auto found = registry_.find(module);
    return found == registry_.end() ? nullptr : found->second;
}

void ConnectionsManager::AddListener(CommandListener* listener) {
    basekit::ReadWriteLockable::WriteLock write(registryLock_);
    if (registry_.count(listener->ModuleId()) != 0) throw bridge::DuplicateModule();
    registry_[listener->ModuleId()] = listener;
    if (listener->ModuleId() == bridge::module::AdminAuth) authListener_ = listener;
}

void ConnectionsManager::RemoveListener(CommandListener* listener) {
    basekit::ReadWriteLockable::WriteLock write(registryLock_);
    registry_.erase(listener->ModuleId());
    if (listener->ModuleId() == bridge::module::AdminAuth) authListener_ = nullptr;
}

// Runs under the registry's read lock, which the calling command holds.
bool ConnectionsManager::AuthSession(BridgeSession& session, ModuleIdType module, long command, bool answerRefusal) {
    CommandListener* auth = authListener_;
    if (auth == nullptr) return false;
    std::string payload;
    CommandStreamOut out(payload);
    out << static_cast<uint32_t>(module) << static_cast<int32_t>(command);
    std::string scratch;
    bool allowed = auth->ExecCommand(session, 0, payload, scratch);
    if (!allowed && answerRefusal) session.__SendResponse(CommandResponse::AuthRequired, std::string());
    return allowed;
}

BridgeSession* ConnectionsManager::CurrentThreadSession() {
    basekit::ConditionVariable::Lock guard(managerLock_);
    auto found = threads_.find(pthread_self());
    return found == threads_.end() ? nullptr : found->second;
}

// May run inside a command that already holds the registry's read lock; the
// platform's default read-write lock lets a reader take it again even while a
// writer waits.
bool ConnectionsManager::PeerIsAdmin(BridgeSession& session, ModuleIdType module, long command) {
    basekit::ReadWriteLockable::ReadLock read(registryLock_);
    try {
        return AuthSession(session, module, command, false);
    } catch (...) {
        return false;
    }
}

int ConnectionsManager::RunningThreads() {
    basekit::ConditionVariable::Lock guard(managerLock_);
    return liveThreads_;
}

void ConnectionsManager::SetOps(const bridge::server::server_ops_t& ops) {
    basekit::ConditionVariable::Lock guard(managerLock_);
    ops_ = ops;
}

void ConnectionsManager::SetLimits(const bridge::server::server_limits_t& limits) {
    basekit::ConditionVariable::Lock guard(managerLock_);
    limits_ = limits;
}

bridge::server::server_limits_t ConnectionsManager::Limits() {
    basekit::ConditionVariable::Lock guard(managerLock_);
    return limits_;
}

void ConnectionsManager::Report(bridge::server::server_event_t event, int error, uint32_t uid) {
    cmdlink::ReportGate& gate = event == bridge::server::server_event_t::accept_failing       ? acceptReports_
                                : event == bridge::server::server_event_t::connection_refused ? connectionReports_
                                : event == bridge::server::server_event_t::receiver_refused   ? receiverReports_
                                                                                              : reserveReports_;
    unsigned long count;
    if (!gate.Note(count)) return;
    void (*report)(bridge::server::server_event_t, int, uint32_t, unsigned long);
    {
        basekit::ConditionVariable::Lock guard(managerLock_);
        report = ops_.report;
    }
    if (report != nullptr) report(event, error, uid, count);
}

void BridgeServerSide_init() { ConnectionsManager::Instance().Start(); }

void BridgeServerSide_finit() {
    ConnectionsManager::Instance().Stop();
    bridge::server::StopAllSendSessions();
}

void AddCommandListener(CommandListener* listener) { ConnectionsManager::Instance().AddListener(listener); }

void DelCommandListener(CommandListener* listener) { ConnectionsManager::Instance().RemoveListener(listener); }

bool _BridgeServerSide_AuthSession(BridgeSession& session, ModuleIdType module, long command) {
    return ConnectionsManager::Instance().AuthSession(session, module, command, true);
}

namespace bridge {
namespace server {
BridgeSession* CurrentThreadSession() { return ConnectionsManager::Instance().CurrentThreadSession(); }
bool PeerPassesAuthCheck(BridgeSession& session, ModuleIdType module, long command) {
    return ConnectionsManager::Instance().PeerIsAdmin(session, module, command);
}
int RunningConnectionThreads() { return ConnectionsManager::Instance().RunningThreads(); }
void SetServerOps(const server_ops_t& ops) { ConnectionsManager::Instance().SetOps(ops); }
void SetServerLimits(const server_limits_t& limits) { ConnectionsManager::Instance().SetLimits(limits); }
server_limits_t ServerLimits() { return ConnectionsManager::Instance().Limits(); }
int ListenStatus() { return ConnectionsManager::Instance().ListenStatus(); }
}  // namespace server
}  // namespace bridge

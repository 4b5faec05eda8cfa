// The client command receiver: one thread per receive session, one idle
// session kept ready while others are busy, reconnection once a second while
// the daemon is away, and one attach or detach call per change.
//
// Lock order: registry lock first, then the state lock.
#include "cmdlink/receiver.h"

#include "cmdlink/client.h"
#include "cmdlink/stream.h"
#include "threads.h"

namespace bridge {
namespace client {

namespace {
// A new thread is started only while 32 or fewer run, so at most 33 run.
const unsigned kMaxThreadsBeforeStart = 32;
// Answer code meaning: end this session without answering.
const int kEndSession = -1;
}  // namespace

CommandReceiver* CommandReceiver::Instance() {
    static CommandReceiver* instance = new CommandReceiver();  // detached threads may outlive exit
    return instance;
}

void CommandReceiver::Start() {
    {
        basekit::ConditionVariable::Lock state(stateLock_);
        if (running_) return;
        running_ = true;
    }
    StartReceiverThread();
}

void CommandReceiver::Stop() {
    {
        basekit::ConditionVariable::Lock state(stateLock_);
        running_ = false;
        state.NotifyAll();
    }
    {
        basekit::ConditionVariable::Lock list(listLock_);
        // Shut down only: each thread closes its own connection when its read fails.
        for (RecvSession* holder : sessions_) holder->connection_->Disconnect();
        while (threads_ > 0) list.Wait();
    }
    // No session is left: a later start attaches afresh, so listeners added
    // in between hear OnServerAttach when its first session connects.
    basekit::ConditionVariable::Lock state(stateLock_);
    if (!running_) attached_ = false;
}

void CommandReceiver::AddListener(CommandListener* listener) {
    basekit::ReadWriteLockable::WriteLock write(registryLock_);
    if (registry_.count(listener->ModuleId()) != 0) throw bridge::DuplicateModule();
    bool attached;
    {
        basekit::ConditionVariable::Lock state(stateLock_);
        attached = running_ && attached_;
    }
    if (attached) listener->OnServerAttach();
    registry_[listener->ModuleId()] = listener;
}

void CommandReceiver::DelListener(CommandListener* listener) {
    basekit::ReadWriteLockable::WriteLock write(registryLock_);
    registry_.erase(listener->ModuleId());
}

CommandListener* CommandReceiver::FindListenerUnlocked(ModuleIdType module) const {
    auto found = registry_.find(module);
    return found == registry_.end() ? nullptr : found->second;
}

bool CommandReceiver::IncRunThreads() {
    basekit::ConditionVariable::Lock list(listLock_);
    if (threads_ > kMaxThreadsBeforeStart) return false;
    ++threads_;
    return true;
}

void CommandReceiver::DecRunThreads() {
    basekit::ConditionVariable::Lock list(listLock_);
    if (--threads_ == 0) list.NotifyAll();
}

bool CommandReceiver::StartReceiverThread() {
    if (!IncRunThreads()) return false;
    if (!cmdlink::StartThread(nullptr, &CommandReceiver::ThreadProc, this, true)) {
        DecRunThreads();
        return false;
    }
    return true;
}

void* CommandReceiver::ThreadProc(void* self) {
    CommandReceiver* receiver = static_cast<CommandReceiver*>(self);
    try {
        receiver->Serve();
    } catch (...) {
        // Nothing may end the program; the thread's session is given up.
    }
    receiver->DecRunThreads();
    return nullptr;
}

// A receive session with its hello answered, or null.
RecvSession* CommandReceiver::Connect() {
    BridgeSession* connection = CommandSender::Instance().OpenRecvSession(RW_MODE_WAIT);
    if (connection == nullptr) return nullptr;
    // Listed before the hello, so that Stop can wake a hello that hangs.
    RecvSession* holder = new RecvSession(connection);
    {
        basekit::ConditionVariable::Lock list(listLock_);
        sessions_.push_back(holder);
    }
    const AppInfo& self = AppInfo::get();
    std::string hello;
    CommandStreamOut out(hello);
    out << kHelloVersion << int32_t(1) << kReceiverSessionName << self.path << self.pid << self.user;
    if (!BridgeSession::WriteCommand_(*connection, module::Hello, 1, hello.data(), static_cast<uint32_t>(hello.size()),
                                      0) ||
        BridgeSession::ReadResponse_(*connection, nullptr, 0) != CommandResponse::Success) {
        Release(holder);
        return nullptr;
    }
    return holder;
}

// Calls OnServerAttach or OnServerDetach on every listener when the state changes.
void CommandReceiver::SetAttached(bool attached) {
    basekit::ReadWriteLockable::ReadLock read(registryLock_);
    {
        basekit::ConditionVariable::Lock state(stateLock_);
        if (attached_ == attached) return;
        attached_ = attached;
    }
    for (auto& entry : registry_) {
        try {
            if (attached)
                entry.second->OnServerAttach();
            else
                entry.second->OnServerDetach();
        } catch (...) {
        }
    }
}

BridgeSession* CommandReceiver::ConnectionOf(RecvSession* holder) {
    basekit::ConditionVariable::Lock list(listLock_);
    return holder->connection_;
}

int CommandReceiver::Answer(RecvSession* holder, ModuleIdType module, long command, const std::string& in,
                            std::string& out) {
    if (module == module::Hello) return CommandResponse::Success;
    basekit::ReadWriteLockable::ReadLock read(registryLock_);
    CommandListener* listener = FindListenerUnlocked(module);
    if (listener == nullptr) return CommandResponse::NoListener;
    try {
        return listener->ExecServerCommand(holder, command, in, out) ? CommandResponse::Success
                                                                     : CommandResponse::Refused;
    } catch (...) {
        // A short payload or a failing listener ends this session only.
        return kEndSession;
    }
}

void CommandReceiver::Release(RecvSession* holder) {
    {
        basekit::ConditionVariable::Lock list(listLock_);
        sessions_.remove(holder);
    }
    CommandSender::Instance().CloseSession(holder->connection_);
    delete holder;
}

void CommandReceiver::Serve() {
    RecvSession* holder = nullptr;
    bool successor = false;
    for (;;) {
        {
            basekit::ConditionVariable::Lock state(stateLock_);
            if (!running_) break;
        }
        if (holder == nullptr) {
            holder = Connect();
            if (holder == nullptr) {
                SetAttached(false);
                basekit::ConditionVariable::Lock state(stateLock_);
                if (running_) state.TimedWait(1);
                continue;
            }
            SetAttached(true);
        }
        {
            basekit::ConditionVariable::Lock state(stateLock_);
            if (!running_) break;
        }
        ModuleIdType module;
        long command;
        std::string in;
        std::string out;
        bool served = ConnectionOf(holder)->__WaitCommand(module, command, in);
        if (served) {
            // While this thread is busy another session waits for the daemon.
            if (!successor) successor = StartReceiverThread();
            int code = Answer(holder, module, command, in, out);
            served = code != kEndSession && ConnectionOf(holder)->__SendResponse(code, out);
        }
        if (!served) {
            Release(holder);
            holder = nullptr;
            if (successor) return;
        }
    }
    if (holder != nullptr) Release(holder);
}

void CommandReceiver_init() { CommandReceiver::Instance()->Start(); }
void CommandReceiver_fini() { CommandReceiver::Instance()->Stop(); }
void AddCommandListener(CommandListener* listener) { CommandReceiver::Instance()->AddListener(listener); }
void DelCommandListener(CommandListener* listener) { CommandReceiver::Instance()->DelListener(listener); }

void SwapSessions(RecvSession* a, RecvSession* b) {
    CommandReceiver* receiver = CommandReceiver::Instance();
    basekit::ConditionVariable::Lock list(receiver->listLock_);
    std::swap(a->connection_, b->connection_);
}

}  // namespace client
}  // namespace bridge

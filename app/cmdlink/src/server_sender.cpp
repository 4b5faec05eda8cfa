// The daemon's pool of receive sessions (channels), grouped by client
// program. Choosing and releasing happen under the sender lock; the command
// itself is sent and answered outside it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "basekit/locks.h"
#include "cmdlink/server.h"
#include "cmdlink/server_sender.h"
#include "threads.h"

namespace bridge {
namespace server {

class SendSessionImpl : public SendSession {
public:
    explicit SendSessionImpl(BridgeSession* connection) : connection_(connection) {}
    ~SendSessionImpl() { delete connection_; }

    // Take the sender lock; at 0 the entry and its connection go.
    void incref();
    void decref();

    BridgeSession* connection_;
    int refs_ = 1;  // the channel list's reference
    int busy_ = 0;
    bool closed_ = false;
    bool admin_ = false;  // the peer passed the administrator check at the last look
};

class Sender;

// A counted reference to a channel; the counts live under the sender lock.
template <class T>
class sptr {
public:
    sptr() : p_(nullptr) {}
    explicit sptr(T* p);  // takes a new reference
    sptr(const sptr& other);
    sptr& operator=(const sptr& other);
    ~sptr();
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

namespace {

typedef sptr<SendSessionImpl> Channel;
typedef std::function<bool(const SendSessionImpl*)> Predicate;

// PIN requests and login results only go to administrators' programs.
bool needsAdmin(ModuleIdType module, long command) {
    return module == bridge::module::Notifications &&
           (command == NOTIFY_PIN_NOT_ANSWERED || command == NOTIFY_PIN_REQUEST || command == NOTIFY_LOGIN_RESULT);
}

bool sameApp(const SendSessionImpl* a, const SendSessionImpl* b) {
    return a->connection_->Credentials().SameApplication(b->connection_->Credentials());
}

}  // namespace

class Sender {
public:
    static Sender& Instance() {
        static Sender* instance = new Sender();  // outlives every user at process exit
        return *instance;
    }

    bool Add(BridgeSession* connection) {
        const server_limits_t limits = ServerLimits();
        // The daemon bounds every wait for a client's answer.
        connection->SetMode(RW_MODE_TIMEOUT);
        SendSessionImpl* channel;
        {
            basekit::ConditionVariable::Lock guard(lock_);
            if (!connection->Privileged() && !WithinBoundsLocked(connection->Credentials().uid, limits)) return false;
            // Listed busy: no command may go out on it before the hello's answer.
            channel = new SendSessionImpl(connection);
            channel->busy_ = 1;
            channels_.push_back(channel);
            StartReaperLocked();
        }
        const bool answered = connection->__SendResponse(CommandResponse::Success, std::string());
        {
            basekit::ConditionVariable::Lock guard(lock_);
            if (answered)
                channel->busy_ = 0;
            else
                RemoveEntryLocked(channel);
            guard.NotifyAll();
        }
        WakeReaper();
        return true;
    }

    void StopAll() {
        pthread_t reaper;
        bool joinReaper;
        {
            basekit::ConditionVariable::Lock guard(lock_);
            for (SendSessionImpl* channel : channels_) {
                channel->closed_ = true;
                channel->connection_->Disconnect();
            }
            joinReaper = reaperRunning_;
            reaper = reaper_;
            reaperRunning_ = false;
        }
        if (!joinReaper) return;
        WakeReaper();
        pthread_join(reaper, nullptr);
    }

    int CountHealthy() {
        basekit::ConditionVariable::Lock guard(lock_);
        int healthy = 0;
        for (const SendSessionImpl* channel : channels_) healthy += HealthyLocked(channel) ? 1 : 0;
        return healthy;
    }

    bool Healthy(const SendSessionImpl* channel) {
        basekit::ConditionVariable::Lock guard(lock_);
        return HealthyLocked(channel);
    }

    Channel BeginSession(const Predicate& extra) { return lock_session_(extra); }

    Channel BeginSessionWithApp(const PeerCredentials& app, const Predicate& extra) {
        return lock_session_([&](const SendSessionImpl* channel) {
            return extra(channel) && channel->connection_->Credentials().SameApplication(app);
        });
    }

    Channel BeginSessionWithOtherApp(const std::list<Channel>& excluded, const Predicate& extra) {
        return lock_session_([&](const SendSessionImpl* channel) {
            if (!extra(channel)) return false;
            for (const Channel& other : excluded)
                if (other.get() == channel || sameApp(other.get(), channel)) return false;
            return true;
        });
    }

    void EndSession(SendSessionImpl* channel) {
        basekit::ConditionVariable::Lock guard(lock_);
        if (HealthyLocked(channel)) {
            // Each program keeps at most two idle channels.
            int idleOfApp = 0;
            for (auto it = channels_.begin(); it != channels_.end();) {
                SendSessionImpl* other = *it;
                if (other != channel && other->busy_ == 0) {
                    if (!HealthyLocked(other)) {
                        it = RemoveLocked(it);
                        continue;
                    }
                    if (sameApp(other, channel)) ++idleOfApp;
                }
                ++it;
            }
            if (idleOfApp >= 2)
                RemoveEntryLocked(channel);
            else
                channel->busy_ = 0;
        } else {
            RemoveEntryLocked(channel);
        }
        guard.NotifyAll();
        WakeReaper();  // a free channel again, or one fewer to watch
    }

    // Asks the authorisation listener about every channel's peer, outside the
    // sender lock (the check takes the registry lock).
    void RefreshAdmin(ModuleIdType module, long command) {
        std::list<Channel> all;
        {
            basekit::ConditionVariable::Lock guard(lock_);
            for (SendSessionImpl* channel : channels_) all.push_back(Channel(channel));
        }
        for (Channel& channel : all) {
            bool admin = PeerPassesAuthCheck(*channel->connection_, module, command);
            basekit::ConditionVariable::Lock guard(lock_);
            channel->admin_ = admin;
        }
    }

    basekit::ConditionVariable& Lock() { return lock_; }

private:
    Sender() {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }

    // A user outside the administrators' group holds fewer channels than its
    // share, and all such users fewer than theirs.
    bool WithinBoundsLocked(uint32_t uid, const server_limits_t& limits) const {
        size_t outsiders = 0, ofUser = 0;
        for (const SendSessionImpl* channel : channels_) {
            const BridgeSession& other = *channel->connection_;
            if (other.Privileged()) continue;
            ++outsiders;
            if (other.Credentials().uid == uid) ++ofUser;
        }
        return outsiders < limits.outsider_receivers && ofUser < limits.user_receivers;
    }

    // The new thread's first look at reaper_ waits for our lock, so it sees its own id there.
    void StartReaperLocked() {
        if (reaperRunning_ || wake_[0] < 0) return;
        reaperRunning_ = cmdlink::StartThread(&reaper_, &Sender::ReaperProc, this, false);
    }

    void WakeReaper() {
        char byte = 1;
        ssize_t ignored = write(wake_[1], &byte, 1);  // a full pipe wakes the reaper as well
        (void)ignored;
    }

    static void* ReaperProc(void* self) {
        static_cast<Sender*>(self)->Reap();
        return nullptr;
    }

    // Watches the free channels for their clients' hang-ups: a program that
    // exits or closes a receive session frees the daemon's descriptor at
    // once, not when a command next finds the channel broken. A busy channel
    // is its sender's to judge; it is watched again once released.
    void Reap() {
        for (;;) {
            std::vector<Channel> watched;
            std::vector<struct pollfd> waits;
            {
                basekit::ConditionVariable::Lock guard(lock_);
                // Stopped, or stopped and started again before this one saw it.
                if (!reaperRunning_ || !pthread_equal(reaper_, pthread_self())) return;
                for (auto it = channels_.begin(); it != channels_.end();) {
                    SendSessionImpl* channel = *it;
                    if (channel->busy_ == 0 && !HealthyLocked(channel)) {
                        it = RemoveLocked(it);
                        continue;
                    }
                    if (channel->busy_ == 0) {
                        watched.push_back(Channel(channel));
                        waits.push_back({channel->connection_->GetSysHandle(), POLLRDHUP, 0});
                    }
                    ++it;
                }
            }
            waits.push_back({wake_[0], POLLIN, 0});
            // The counted references keep every watched descriptor open meanwhile.
            if (poll(waits.data(), waits.size(), -1) < 0) continue;
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
            basekit::ConditionVariable::Lock guard(lock_);
            bool reaped = false;
            for (size_t i = 0; i < watched.size(); ++i) {
                SendSessionImpl* channel = watched[i].get();
                if ((waits[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0 || channel->busy_ != 0)
                    continue;
                channel->closed_ = true;
                RemoveEntryLocked(channel);
                reaped = true;
            }
            if (reaped) guard.NotifyAll();
        }
    }

    bool HealthyLocked(const SendSessionImpl* channel) const {
        return !channel->closed_ && channel->connection_->ErrorStateValue() == BridgeSession::ErrNone &&
               !channel->connection_->IsClosed();
    }

    // The connection is shut down at once: a counted reference (the reaper's
    // watch, a sending operation's exclusion list) may keep the entry a moment
    // longer, but its client sees the end now.
    std::list<SendSessionImpl*>::iterator RemoveLocked(std::list<SendSessionImpl*>::iterator it) {
        SendSessionImpl* channel = *it;
        channel->busy_ = 0;
        it = channels_.erase(it);
        channel->connection_->Disconnect();
        channel->decref();
        return it;
    }

    void RemoveEntryLocked(SendSessionImpl* channel) {
        for (auto it = channels_.begin(); it != channels_.end(); ++it)
            if (*it == channel) {
                RemoveLocked(it);
                return;
            }
        channel->busy_ = 0;
    }

    // One walk in order of arrival: the first free healthy channel that
    // qualifies, dropping free broken ones on the way; otherwise null, with
    // the first busy healthy one that qualifies as the candidate.
    SendSessionImpl* find_session_(const Predicate& qualifies, SendSessionImpl*& candidate) {
        candidate = nullptr;
        for (auto it = channels_.begin(); it != channels_.end();) {
            SendSessionImpl* channel = *it;
            if (!qualifies(channel)) {
                ++it;
                continue;
            }
            if (channel->busy_ == 0) {
                if (HealthyLocked(channel)) return channel;
                it = RemoveLocked(it);
                continue;
            }
            if (candidate == nullptr && HealthyLocked(channel)) candidate = channel;
            ++it;
        }
        return nullptr;
    }

    // Takes a channel and marks it busy. While only busy ones qualify, waits
    // for releases: any number of 5 s rounds, but once a release wakes us and
    // still nothing is free, gives up.
    Channel lock_session_(const Predicate& qualifies) {
        basekit::ConditionVariable::Lock guard(lock_);
        bool signalled = false;
        for (;;) {
            SendSessionImpl* candidate;
            if (SendSessionImpl* taken = find_session_(qualifies, candidate)) {
                taken->busy_ = 1;
                return Channel(taken);
            }
            if (candidate == nullptr || signalled) return Channel();
            if (guard.TimedWait(5)) signalled = true;
        }
    }

    std::list<SendSessionImpl*> channels_;
    basekit::ConditionVariable lock_;
    int wake_[2] = {-1, -1};  // written when the set of free channels changes
    pthread_t reaper_;
    bool reaperRunning_ = false;  // cleared to stop the reaper
};

void SendSessionImpl::incref() {
    basekit::ConditionVariable::Lock guard(Sender::Instance().Lock());
    ++refs_;
}
void SendSessionImpl::decref() {
    basekit::ConditionVariable::Lock guard(Sender::Instance().Lock());
    if (--refs_ == 0) delete this;
}

template <class T>
sptr<T>::sptr(T* p) : p_(p) {
    if (p_ != nullptr) p_->incref();
}
template <class T>
sptr<T>::sptr(const sptr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->incref();
}
template <class T>
sptr<T>& sptr<T>::operator=(const sptr& other) {
    if (other.p_ != nullptr) other.p_->incref();
    if (p_ != nullptr) p_->decref();
    p_ = other.p_;
    return *this;
}
template <class T>
sptr<T>::~sptr() {
    if (p_ != nullptr) p_->decref();
}

namespace {

Predicate any_session_check_() {
    return [](const SendSessionImpl*) { return true; };
}
Predicate adminSession() {
    return [](const SendSessionImpl* channel) { return channel->admin_; };
}

Predicate filterFor(ModuleIdType module, long command) {
    if (!needsAdmin(module, command)) return any_session_check_();
    Sender::Instance().RefreshAdmin(module, command);
    return adminSession();
}

// Hands a raw pointer out with a reference of its own, dropped by End.
SendSession* handOut(const Channel& channel) {
    if (!channel) return nullptr;
    channel->incref();
    return channel.get();
}

}  // namespace

SendSession* SendSession::Begin() { return handOut(Sender::Instance().BeginSession(any_session_check_())); }

SendSession* SendSession::BeginWithApp(const PeerCredentials& app) {
    return handOut(Sender::Instance().BeginSessionWithApp(app, any_session_check_()));
}

void SendSession::End(SendSession* session) {
    if (session == nullptr) return;
    SendSessionImpl* channel = static_cast<SendSessionImpl*>(session);
    Sender::Instance().EndSession(channel);
    channel->decref();
}

BridgeSession* SendSession::Connection() const { return static_cast<const SendSessionImpl*>(this)->connection_; }

int SendSession::SendServerCommand(ModuleIdType module, long command, const std::string& payload, std::string* reply,
                                   long timeout) {
    BridgeSession& connection = *Connection();
    if (!BridgeSession::WriteCommand_(connection, module, command, payload.data(),
                                      static_cast<uint32_t>(payload.size()), timeout))
        return CommandResponse::NoResponse;
    return BridgeSession::ReadResponse_(connection, reply, timeout);
}

bool AddSendSession(BridgeSession* session) { return Sender::Instance().Add(session); }

void StopAllSendSessions() { Sender::Instance().StopAll(); }

int CountSendSessions() { return Sender::Instance().CountHealthy(); }

void SendCommandToAllClients(ModuleIdType module, long command, const std::string& payload, long timeout) {
    Sender& sender = Sender::Instance();
    Predicate extra = filterFor(module, command);
    std::list<Channel> excluded;
    for (;;) {
        Channel channel = sender.BeginSessionWithOtherApp(excluded, extra);
        if (!channel) break;
        excluded.push_back(channel);
        for (;;) {
            channel->SendServerCommand(module, command, payload, nullptr, timeout);
            if (sender.Healthy(channel.get())) {
                sender.EndSession(channel.get());
                break;
            }
            // The channel broke: the program gets the command on another of its channels.
            Channel next = sender.BeginSessionWithApp(channel->connection_->Credentials(), extra);
            sender.EndSession(channel.get());
            if (!next) break;
            channel = next;
        }
    }
}

void NotifyClients(NotificationIdType id, const std::string& text, long timeout) {
    SendCommandToAllClients(bridge::module::Notifications, id, text, timeout);
}

bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, long timeout) {
    Sender& sender = Sender::Instance();
    Predicate extra = filterFor(bridge::module::Notifications, id);
    std::list<Channel> excluded;
    Channel channel;
    // The program whose command caused the question is asked first, and once.
    if (BridgeSession* current = CurrentThreadSession()) {
        channel = sender.BeginSessionWithApp(current->Credentials(), extra);
        if (channel) excluded.push_back(channel);
    }
    for (;;) {
        if (!channel) {
            channel = sender.BeginSessionWithOtherApp(excluded, extra);
            if (!channel) return false;
            excluded.push_back(channel);
        }
        std::string answer;
        int code = channel->SendServerCommand(bridge::module::Notifications, id, text, &answer, timeout);
        if (code == CommandResponse::Success) {
            text.swap(answer);  // no copy of an answer that may carry a PIN is left behind
            sender.EndSession(channel.get());
            return true;
        }
        if (channel->connection_->ErrorStateValue() == BridgeSession::ErrTimeout) {
            sender.EndSession(channel.get());
            return false;
        }
        if (sender.Healthy(channel.get())) {
            // Refused or no listener: the next program is asked.
            sender.EndSession(channel.get());
            channel = Channel();
            continue;
        }
        Channel next = sender.BeginSessionWithApp(channel->connection_->Credentials(), extra);
        sender.EndSession(channel.get());
        channel = next;
    }
}

}  // namespace server
}  // namespace bridge

// Bridge module 21: the administrator check of privileged commands and the
// administrators' logins, which expire after SESSION_EXPTIME idle seconds.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "basekit/locks.h"
#include "bridge_text.h"
#include "cmdlink/stream.h"
#include "frame/admin_auth.h"
#include "frame/login_throttle.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "listener_base.h"
#include "reactor.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace {

const ModuleIdType kModule = 21;
enum Command { CHECK = 0, CHECK_ALSO = 1, LOGIN = 2 };
// The answers of a login: 0 refused, 1 logged in, 3 blocked after too many failures.
enum LoginAnswer : uint32_t { LOGIN_REFUSED = 0, LOGIN_OK = 1, LOGIN_BLOCKED = 3 };

struct auth_session_t {
    std::string user;
    int64_t expires = 0;
    bool authenticated = false;
    uint32_t module = kModule;
    int32_t command = 0;
};

std::string admin_group() { return LPARAMS::server.ADMIN.ADMIN_GROUP.getValue(); }
unsigned session_exptime() { return LPARAMS::server.ADMIN.SESSION_EXPTIME.getValue(); }

void expsession_timer_proc(const _em_dest_t*);

class AuthManager : public RegisteredListener {
public:
    explicit AuthManager(const AdminLoginLimits& limits)
        : RegisteredListener(kModule), failureDelayMs_(limits.failureDelayMs), throttle_(limits.throttle) {}
    ~AuthManager() override { Unregister(); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        CommandStreamIn request(in);
        switch (command) {
            case CHECK:
            case CHECK_ALSO: {
                uint32_t module;
                int32_t id;
                request >> module >> id;
                return check(session, module, id);
            }
            case LOGIN: {
                std::string user;
                secret::String password;
                request >> user >> password;
                CommandStreamOut(out) << login(session, user, password);
                return true;
            }
            default: return false;
        }
    }

    void OnOpenSession(BridgeSession* session) override {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        ordinary_.insert(session);
    }

    void OnCloseSession(BridgeSession* session) override {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        ordinary_.erase(session);
        auto found = sessions_.find(session);
        if (found == sessions_.end()) return;
        if (found->second->authenticated)
            TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGOUT_REASON_CLOSE, no_log_ident())
                .addStr(found->second->user)
                .addStr(session_text(*session));
        sessions_.erase(found);
    }

    void Expire() {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        const int64_t now = time(nullptr);
        for (auto& entry : sessions_) expireIfDue(*entry.first, *entry.second, now);
        armTimer(now);
    }

private:
    bool check(BridgeSession& session, uint32_t module, int32_t command) {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        const int64_t now = time(nullptr);
        if (ordinary_.count(&session) != 0) {
            std::unique_ptr<auth_session_t>& record = sessions_[&session];
            if (!record) record.reset(new auth_session_t);
            record->module = module;
            record->command = command;
            expireIfDue(session, *record, now);
            if (record->authenticated) {
                logGranted(record->user, module, command, session);
                record->expires = now + session_exptime();
                return true;
            }
        } else if (const auth_session_t* login = loginOfSameProgram(session, now)) {
            // A receive session of a console whose own session has logged in.
            logGranted(login->user, module, command, session);
            return true;
        }
        if (IsAdminSocketPeer(session.GetSysHandle(), admin_group())) {
            TLogMessage message(LOG_MSG_ADMIN_PERMISSION_GRANTED_COMMAND_SESSION, no_log_ident());
            message << static_cast<int>(module) << command;
            message.addStr(session_text(session));
            return true;
        }
        return false;
    }

    // The password is checked outside the lock, and a failure is answered
    // late, so that neither a slow check nor a guesser's pause holds up
    // the checks of other sessions.
    uint32_t login(BridgeSession& session, const std::string& user, const secret::String& password) {
        const uint32_t uid = peer_uid(session);
        {
            basekit::ObjectLevelLockable::Lock guard(lock_);
            auto found = sessions_.find(&session);
            // Only a session that was refused a command may log in.
            if (found == sessions_.end()) return LOGIN_REFUSED;
            if (!throttle_.Begin(user, uid, time(nullptr))) {
                found->second->authenticated = false;
                return LOGIN_BLOCKED;
            }
        }
        const bool valid = IsAdminCredentials(user, password, admin_group());
        {
            basekit::ObjectLevelLockable::Lock guard(lock_);
            const int64_t now = time(nullptr);
            auto found = sessions_.find(&session);
            if (valid) throttle_.Succeeded(user, uid);
            if (found == sessions_.end()) return LOGIN_REFUSED;
            auth_session_t& record = *found->second;
            record.authenticated = valid;
            if (valid) {
                const uint32_t lifetime = session_exptime();
                record.user = user;
                record.expires = now + lifetime;
                TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_OK_NAME, no_log_ident())
                    .addStr(user)
                    .addStr(session_text(session))
                    .append_attr(elog::message_t::attr_t::u32, &lifetime, sizeof lifetime);
                armTimer(now);
                return LOGIN_OK;
            }
            // No user has a longer name: a guesser's name of any size makes a line of bounded size.
            const std::string shown = user.substr(0, LoginThrottle::kMaxNameKey);
            TLogMessage message(LOG_MSG_ADMIN_PERMISSION_DENIED_LOGIN_NAME, no_log_ident());
            message.addStr(shown) << static_cast<int>(record.module) << record.command;
            message.addStr(session_text(session));
            logBlocks(throttle_.Failed(user, uid, now), shown, uid, session);
        }
        pauseAfterFailure(session);
        return LOGIN_REFUSED;
    }

    // Each block is logged once, by the failure that starts it.
    static void logBlocks(const LoginThrottle::Blocks& started, const std::string& user, uint32_t uid,
                          const BridgeSession& session) {
        if (started.name)
            TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_BLOCKED_NAME, no_log_ident())
                .addStr(user)
                .addStr(session_text(session));
        if (started.uid)
            TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_BLOCKED_PEER, no_log_ident())
                .append_attr(elog::message_t::attr_t::u32, &uid, sizeof uid)
                .addStr(session_text(session));
    }

    // Peers whose credentials are unknown share one count.
    static uint32_t peer_uid(const BridgeSession& session) {
        const bridge::PeerCredentials& peer = session.Credentials();
        return peer.known ? peer.uid : UINT32_MAX;
    }

    // Holds the failed answer back, as PAM does, on this connection's thread
    // alone. A hang-up ends the pause: the peer has gone, or the server is
    // stopping and shuts its connections down. A peer that only stops
    // sending still waits.
    void pauseAfterFailure(const BridgeSession& session) const {
        using clock = std::chrono::steady_clock;
        const clock::time_point end = clock::now() + std::chrono::milliseconds(failureDelayMs_);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) return;
            struct pollfd hangup = {session.GetSysHandle(), 0, 0};
            const int rc = poll(&hangup, 1, static_cast<int>(left) + 1);
            if (rc < 0 && errno != EINTR) return;
            if (rc > 0) return;
        }
    }

    void logGranted(const std::string& user, uint32_t module, int32_t command, const BridgeSession& session) {
        TLogMessage message(LOG_MSG_ADMIN_PERMISSION_GRANTED_LOGIN_NAME, no_log_ident());
        message.addStr(user) << static_cast<int>(module) << command;
        message.addStr(session_text(session));
    }

    // The timer fires on whole seconds, so a check also ends a login that is due.
    void expireIfDue(const BridgeSession& session, auth_session_t& record, int64_t now) {
        if (!record.authenticated || now < record.expires) return;
        record.authenticated = false;
        TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGOUT_REASON_EXPIRE, no_log_ident())
            .addStr(record.user)
            .addStr(session_text(session));
    }

    const auth_session_t* loginOfSameProgram(const BridgeSession& session, int64_t now) const {
        const bridge::PeerCredentials& peer = session.Credentials();
        if (!peer.known) return nullptr;
        for (const auto& entry : sessions_) {
            const bridge::PeerCredentials& other = entry.first->Credentials();
            if (entry.second->authenticated && now < entry.second->expires && other.known && other.pid == peer.pid &&
                other.uid == peer.uid)
                return entry.second.get();
        }
        return nullptr;
    }

    // One event-manager timer for the earliest expiry of all logins.
    void armTimer(int64_t now) {
        int64_t earliest = 0;
        for (const auto& entry : sessions_)
            if (entry.second->authenticated && (earliest == 0 || entry.second->expires < earliest))
                earliest = entry.second->expires;
        if (earliest == 0) return;
        const int64_t delay = earliest > now ? earliest - now : 0;
        // EM_SetTimer fails only for a null callback or an unknown mode
        (void)EM_SetTimer(0, static_cast<int>(delay), expsession_timer_proc, 0);
    }

    const unsigned failureDelayMs_;
    basekit::ObjectLevelLockable lock_;
    LoginThrottle throttle_;  // under lock_
    std::map<BridgeSession*, std::unique_ptr<auth_session_t>> sessions_;
    std::set<BridgeSession*> ordinary_;  // the connections the server opened for commands
};

std::atomic<AuthManager*> g_authManager{nullptr};

void expsession_timer_proc(const _em_dest_t*) {
    if (AuthManager* manager = g_authManager.load()) manager->Expire();
}

}  // namespace

bool AdminAuth_init() { return AdminAuth_init(AdminLoginLimits()); }

bool AdminAuth_init(const AdminLoginLimits& limits) {
    std::unique_ptr<AuthManager> manager(new AuthManager(limits));
    if (!manager->Register()) return false;
    g_authManager = manager.release();
    return true;
}

void AdminAuth_finit() {
    AuthManager* manager = g_authManager.exchange(nullptr);
    if (manager == nullptr) return;
    manager->Unregister();
    // A running expiry may arm the timer again before it returns.
    EM_DelTimer(expsession_timer_proc);
    EM_DelTimer(expsession_timer_proc);
    delete manager;
}

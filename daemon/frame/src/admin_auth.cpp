// Bridge module 21: the administrator check of privileged commands and the
// administrators' logins, which expire after SESSION_EXPTIME idle seconds.
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "basekit/locks.h"
#include "bridge_text.h"
#include "cmdlink/stream.h"
#include "frame/admin_auth.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "listener_base.h"
#include "reactor.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace {

const ModuleIdType kModule = 21;
enum Command { CHECK = 0, CHECK_ALSO = 1, LOGIN = 2 };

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
    AuthManager() : RegisteredListener(kModule) {}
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
                const uint32_t ok = login(session, user, password) ? 1 : 0;
                CommandStreamOut(out) << ok;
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

    bool login(BridgeSession& session, const std::string& user, const secret::String& password) {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        auto found = sessions_.find(&session);
        // Only a session that was refused a command may log in.
        if (found == sessions_.end()) return false;
        auth_session_t& record = *found->second;
        record.authenticated = IsAdminCredentials(user, password, admin_group());
        if (!record.authenticated) {
            TLogMessage message(LOG_MSG_ADMIN_PERMISSION_DENIED_LOGIN_NAME, no_log_ident());
            message.addStr(user) << static_cast<int>(record.module) << record.command;
            message.addStr(session_text(session));
            return false;
        }
        const int64_t now = time(nullptr);
        const uint32_t lifetime = session_exptime();
        record.user = user;
        record.expires = now + lifetime;
        TLogMessage(LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_OK_NAME, no_log_ident())
            .addStr(user)
            .addStr(session_text(session))
            .append_attr(elog::message_t::attr_t::u32, &lifetime, sizeof lifetime);
        armTimer(now);
        return true;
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

    basekit::ObjectLevelLockable lock_;
    std::map<BridgeSession*, std::unique_ptr<auth_session_t>> sessions_;
    std::set<BridgeSession*> ordinary_;  // the connections the server opened for commands
};

std::atomic<AuthManager*> g_authManager{nullptr};

void expsession_timer_proc(const _em_dest_t*) {
    if (AuthManager* manager = g_authManager.load()) manager->Expire();
}

}  // namespace

bool AdminAuth_init() {
    std::unique_ptr<AuthManager> manager(new AuthManager);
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

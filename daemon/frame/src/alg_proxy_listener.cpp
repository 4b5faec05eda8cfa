// Bridge module 23: ALG proxies register their status records under their
// names and write lines into the event log; the monitor tool lists and reads
// the records. A record outlives its proxy's session, which only loses its
// binding. Registered while the program loads.
#include <map>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/stream.h"
#include "frame/alg_listeners.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "listener_base.h"

namespace {

const ModuleIdType kModule = 23;
enum Command { LOG = 5, REGISTER = 6, LIST = 7, READ = 8 };

// The proxy's status record, kept and returned without interpretation.
struct ProxyInfo {
    std::string texts[9];  // version, build date, listener port, requests, ... log levels
    uint32_t value = 0;
    std::string lastMessage;

    template <class S>
    void sync(S& s) {
        for (std::string& text : texts) s& text;
        s& value& lastMessage;
    }
};

struct ProxyEntry {
    ProxyInfo info;
    BridgeSession* session = nullptr;  // the registering session while it is open
};

class ALGProxyControlListener : public RegisteredListener {
public:
    ALGProxyControlListener() : RegisteredListener(kModule) { Register(); }
    ~ALGProxyControlListener() override { Unregister(); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        if ((command == LOG || command == REGISTER) && !peer_may_act(session, kModule, command)) return false;
        CommandStreamIn request(in);
        CommandStreamOut reply(out);
        switch (command) {
            case LOG: {
                uint32_t kind;
                std::string a, b;
                request >> kind >> a >> b;
                const log_msg_id id = kind == 2 ? LOG_MSG_ALG_WARN : kind == 3 ? LOG_MSG_ALG_ERROR : LOG_MSG_ALG_INFO;
                TLogMessage(id, no_log_ident()).addStr(a).addStr(b);
                return true;
            }
            case REGISTER: {
                std::string name;
                ProxyInfo info;
                request >> name >> info;
                basekit::ObjectLevelLockable::Lock guard(lock_);
                ProxyEntry& entry = proxies_[name];
                entry.info = info;
                entry.session = &session;
                return true;
            }
            case LIST: {
                basekit::ObjectLevelLockable::Lock guard(lock_);
                reply << static_cast<uint32_t>(proxies_.size());
                for (const auto& entry : proxies_) reply << entry.first;
                return true;
            }
            case READ: {
                std::string name;
                request >> name;
                basekit::ObjectLevelLockable::Lock guard(lock_);
                auto found = proxies_.find(name);
                if (found == proxies_.end()) return false;
                reply << found->second.info << static_cast<uint8_t>(found->second.session != nullptr);
                return true;
            }
            default: return false;
        }
    }

    void OnCloseSession(BridgeSession* session) override {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        for (auto& entry : proxies_)
            if (entry.second.session == session) entry.second.session = nullptr;
    }

private:
    basekit::ObjectLevelLockable lock_;
    std::map<std::string, ProxyEntry> proxies_;
};

ALGProxyControlListener g_algProxyControlListener;

}  // namespace

void ALGProxyControlListener_init() {}
void ALGProxyControlListener_fini() {}

// Module 25 on the receiver's threads: one notification of an id at a time,
// a repeated request answered at once.
#include "consolekit/vpnnotifslistener.h"

#include <vector>

namespace {
VpnNotificationsCommandListener* g_listener = nullptr;
}  // namespace

VpnNotificationsCommandListener::VpnNotificationsCommandListener(VpnNotificationsDispatcher& dispatcher)
    : bridge::client::CommandListener(bridge::module::Notifications), dispatcher_(dispatcher) {
    std::vector<NotificationIdType> ids;
    VpnNotificationsDispatcher::notificationsList(ids);
    for (NotificationIdType id : ids) notifications_[id];
}

VpnNotificationsCommandListener::~VpnNotificationsCommandListener() {
    // Removal goes by module id: a listener that never joined must not take another's place away.
    if (joined_) bridge::client::DelCommandListener(this);
}

bool VpnNotificationsCommandListener::Join() {
    try {
        bridge::client::AddCommandListener(this);
    } catch (const bridge::DuplicateModule&) {
        return false;
    }
    joined_ = true;
    return true;
}

bool VpnNotificationsCommandListener::ExecServerCommand(bridge::client::RecvSession* session, long command,
                                                        const std::string& in, std::string& out) {
    NotifDescr* entry;
    {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        auto found = notifications_.find(command);
        if (found == notifications_.end()) return false;
        entry = &found->second;
        if (entry->busy != 0) {
            if (entry->payload == in) bridge::client::SwapSessions(entry->session, session);
            return false;
        }
        entry->busy = 1;
        entry->payload = in;
        entry->session = session;
    }
    bool result = false;
    try {
        CommandStreamIn reader(in);
        CommandStreamOut writer(out);
        result = dispatcher_.handleNotification(static_cast<NotificationIdType>(command), reader, writer);
    } catch (...) {
        // No handler may end the receiver's thread; the daemon hears a refusal.
        out.clear();
        result = false;
    }
    basekit::ObjectLevelLockable::Lock guard(lock_);
    entry->busy = 0;
    entry->session = nullptr;
    entry->payload.clear();
    return result;
}

namespace VpnNotificationsListener {

bool init(VpnNotificationsDispatcher* dispatcher) {
    if (g_listener != nullptr) return false;
    auto* listener = new VpnNotificationsCommandListener(dispatcher != nullptr ? *dispatcher
                                                                               : VpnNotificationsDispatcher::Default());
    if (!listener->Join()) {
        delete listener;
        return false;
    }
    g_listener = listener;
    bridge::client::CommandReceiver_init();
    return true;
}

void fini() {
    if (g_listener == nullptr) return;
    // The listener's dispatcher is the one init was given.
    g_listener->Dispatcher().stopHandleNotifications();
    bridge::client::CommandReceiver_fini();
    delete g_listener;
    g_listener = nullptr;
}

}  // namespace VpnNotificationsListener

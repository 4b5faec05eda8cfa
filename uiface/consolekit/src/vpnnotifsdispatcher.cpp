// The process-wide registry of notification handlers and its dispatcher.
#include "consolekit/vpnnotifsdispatcher.h"

#include <map>

#include "basekit/locks.h"

namespace {

// Made with the library and gone with it; the handlers are their owners'.
struct Registry {
    basekit::ObjectLevelLockable lock;
    std::map<NotificationIdType, VpnNotificationHandler*> handlers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Constructed while the library loads, so that the first handler made on a
// second thread does not race its construction.
Registry& g_loaded = registry();

}  // namespace

VpnNotificationHandler::VpnNotificationHandler(NotificationIdType id) : id_(id) {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    registry().handlers[id] = this;
}

VpnNotificationHandler::~VpnNotificationHandler() {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    registry().handlers.erase(id_);
}

bool VpnNotificationsDispatcher::handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out) {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    auto found = registry().handlers.find(id);
    if (found == registry().handlers.end()) return false;
    return found->second->execute(in, out);
}

void VpnNotificationsDispatcher::stopHandleNotifications() {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    registry().handlers.clear();
}

bool VpnNotificationsDispatcher::noNeedGuiToHandle(NotificationIdType id) {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    auto found = registry().handlers.find(id);
    return found == registry().handlers.end() || found->second->noNeedGui();
}

void VpnNotificationsDispatcher::notificationsList(std::vector<NotificationIdType>& ids) {
    basekit::ObjectLevelLockable::Lock guard(registry().lock);
    ids.clear();
    for (const auto& entry : registry().handlers) ids.push_back(entry.first);
}

VpnNotificationsDispatcher& VpnNotificationsDispatcher::Default() {
    static VpnNotificationsDispatcher instance;
    return instance;
}

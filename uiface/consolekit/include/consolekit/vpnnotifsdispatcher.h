// What the daemon pushes to a console program (bridge module 25): handlers
// registered by notification id, and the dispatcher that runs them.
#pragma once

#include <vector>

#include "cmdlink/server_sender.h"  // NotificationIdType
#include "cmdlink/stream.h"

// Base of a program's handler of one notification id. Constructing one
// registers it under its id (replacing any handler of that id); destroying
// it removes the id's entry, whichever handler the entry holds then. The
// registry does not own its handlers.
class VpnNotificationHandler {
public:
    explicit VpnNotificationHandler(NotificationIdType id);
    virtual ~VpnNotificationHandler();
    VpnNotificationHandler(const VpnNotificationHandler&) = delete;
    VpnNotificationHandler& operator=(const VpnNotificationHandler&) = delete;

    // Reads the notification's payload from `in`, writes the answer to
    // `out`; the result is the daemon's response (true: code 0). A payload
    // too short throws CommandStreamError.
    virtual bool execute(CommandStreamIn& in, CommandStreamOut& out) = 0;

    NotificationIdType id() const { return id_; }
    bool noNeedGui() const { return noNeedGui_; }

protected:
    // Set by a handler that needs no graphical program.
    bool noNeedGui_ = false;

private:
    const NotificationIdType id_;
};

// Runs the registered handlers. The registry's lock is recursive and held
// while a handler runs: a handler may register or remove handlers, another
// thread doing so waits for it.
class VpnNotificationsDispatcher {
public:
    virtual ~VpnNotificationsDispatcher() {}

    // The result of the id's handler; false when none is registered.
    virtual bool handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out);
    // Called as the daemon attaches and detaches; nothing in the base.
    virtual void handleServerAttachNotification() {}
    virtual void handleServerDetachNotification() {}
    // Empties the registry; the handlers stay alive.
    virtual void stopHandleNotifications();

    // True when no handler is registered for the id, else the handler's flag.
    static bool noNeedGuiToHandle(NotificationIdType id);
    // The registered ids in ascending order; the list is resized to their number.
    static void notificationsList(std::vector<NotificationIdType>& ids);

    // The dispatcher used when a program gives none.
    static VpnNotificationsDispatcher& Default();
};

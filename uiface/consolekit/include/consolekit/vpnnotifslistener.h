// The console program's end of the daemon's notifications: the module-25
// listener of the bridge's command receiver.
#pragma once

#include <map>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/receiver.h"
#include "consolekit/vpnnotifsdispatcher.h"

// Runs each notification through the dispatcher on the receiver's thread. It
// accepts only the ids that had handlers when it was made, handles one
// notification of an id at a time, and answers false for anything else.
class VpnNotificationsCommandListener : public bridge::client::CommandListener {
public:
    explicit VpnNotificationsCommandListener(VpnNotificationsDispatcher& dispatcher);
    // Leaves the command receiver when Join put it there.
    ~VpnNotificationsCommandListener() override;

    // Joins the command receiver; false when another listener holds module 25.
    bool Join();
    VpnNotificationsDispatcher& Dispatcher() const { return dispatcher_; }

    // A repeated request of an id being handled is answered false at once;
    // when its payload equals the running one's (the daemon asking again on
    // another connection), the two connections are swapped so that the
    // running handler's answer goes out on the newer one. A handler that
    // throws, a short payload included, is answered false.
    bool ExecServerCommand(bridge::client::RecvSession* session, long command, const std::string& in,
                           std::string& out) override;
    void OnServerAttach() override { dispatcher_.handleServerAttachNotification(); }
    void OnServerDetach() override { dispatcher_.handleServerDetachNotification(); }

private:
    // The state of one notification id.
    struct NotifDescr {
        bridge::client::RecvSession* session = nullptr;
        unsigned busy = 0;
        std::string payload;
    };

    VpnNotificationsDispatcher& dispatcher_;
    bool joined_ = false;
    basekit::ObjectLevelLockable lock_;
    std::map<long, NotifDescr> notifications_;
};

namespace VpnNotificationsListener {
// Creates the listener with the dispatcher (the default one when null),
// accepting the ids registered now, adds it to the command receiver and
// starts the receiver. False when a listener of module 25 is there already.
bool init(VpnNotificationsDispatcher* dispatcher);
// Empties the registry, stops the receiver (its threads joined) and deletes
// the listener. Once, after init.
void fini();
}  // namespace VpnNotificationsListener

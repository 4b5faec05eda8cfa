// The interfaces manager over a network namespace where the module host
// captures: an INTERFACES entry naming one of its links, and one update
// cycle of the manager listing that namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "niid/niid_manager.h"
#include "settingstore/server.h"

namespace ft {

// The INTERFACES list naming one interface, emptied again at the end.
struct NamedInterface {
    NamedInterface(const std::string& real, const std::string& pseudo) {
        basekit::ObjectLevelLockable::Lock guard(LPARAMS::server.INTERFACES);
        LPARAMS::Server::INTERFACE_t* item = LPARAMS::Server::listAdd(LPARAMS::server.INTERFACES);
        item->REAL_NAME.setValue(real);
        item->PSEUDO_NAME.setValue(pseudo);
    }
    ~NamedInterface() {
        basekit::ObjectLevelLockable::Lock guard(LPARAMS::server.INTERFACES);
        LPARAMS::Server::listClear(LPARAMS::server.INTERFACES);
    }
};

// One update cycle of the manager with this thread in the named network
// namespace (where the module host captures), so it lists that one's links.
inline bool updateInterfacesIn(const std::string& netns, RNetworkInterfacesManager& manager) {
    const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (entered) {
        manager.UpdateInterfacesInfo();
        setns(original, CLONE_NEWNET);
    }
    if (target >= 0) close(target);
    if (original >= 0) close(original);
    return entered;
}

}  // namespace ft

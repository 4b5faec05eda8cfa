// The monitor's list protocol state of one listener: per bridge session the
// item ids created and deleted since the session's previous list call. The
// first call of a session answers every current item; later calls answer
// what changed in between. Every listener that lists items this way (routes,
// filters, IPsec SA bundles, IKE SAs, leases) keeps one per list, with its
// own item id type.
#pragma once

#include <vector>

#include "basekit/locks.h"
#include "cmdlink/session_cookies.h"

namespace MON {

template <class Id>
class EnumCookies {
public:
    struct gui_session_t {
        std::vector<Id> created;
        std::vector<Id> deleted;
        void add_created(Id id) { created.push_back(id); }
        void add_deleted(Id id) { deleted.push_back(id); }
    };

    // Records an event for every session that has listed once.
    void created(Id id) {
        basekit::ObjectLevelLockable::Lock guard(mutex_);
        sessions_.ForEach(&gui_session_t::add_created, id);
    }
    void deleted(Id id) {
        basekit::ObjectLevelLockable::Lock guard(mutex_);
        sessions_.ForEach(&gui_session_t::add_deleted, id);
    }

    // True with the session's recorded lists taken out (the state is left
    // empty); false when the session had no state, which is then created:
    // the caller answers every current item, enumerated after this returns
    // so that the mutex is never held while the item store is locked.
    [[nodiscard]] bool take(const BridgeSession* session, std::vector<Id>& created, std::vector<Id>& deleted) {
        basekit::ObjectLevelLockable::Lock guard(mutex_);
        gui_session_t* state = sessions_.Get(session);
        if (state == nullptr) {
            sessions_.Set(session, new gui_session_t);
            return false;
        }
        created.swap(state->created);
        deleted.swap(state->deleted);
        state->created.clear();
        state->deleted.clear();
        return true;
    }

    void forget(const BridgeSession* session) {
        basekit::ObjectLevelLockable::Lock guard(mutex_);
        sessions_.Erase(session);
    }

private:
    basekit::ObjectLevelLockable mutex_;
    BridgeSessionCookies<gui_session_t*> sessions_;
};

}  // namespace MON

// Per-session state of a listener: a map from a bridge session to a value
// pointer (P, e.g. state_t*) that the map owns and deletes. The listener
// guards it with its own lock.
#pragma once

#include <map>
#include <type_traits>

#include "cmdlink/session.h"

template <class P>
class BridgeSessionCookies {
    static_assert(std::is_pointer<P>::value, "the map holds owned pointers");
    typedef std::remove_pointer_t<P> T;

public:
    BridgeSessionCookies() = default;
    ~BridgeSessionCookies() {
        for (auto& entry : map_) delete entry.second;
    }
    BridgeSessionCookies(const BridgeSessionCookies&) = delete;
    BridgeSessionCookies& operator=(const BridgeSessionCookies&) = delete;

    // The session's value, or null.
    P Get(const BridgeSession* session) const {
        auto it = map_.find(session);
        return it != map_.end() ? it->second : nullptr;
    }
    // Stores the value, deleting the one it replaces.
    void Set(const BridgeSession* session, P value) {
        P& slot = map_[session];
        if (slot != value) delete slot;
        slot = value;
    }
    // Deletes the session's value and forgets the session.
    void Erase(const BridgeSession* session) {
        auto it = map_.find(session);
        if (it == map_.end()) return;
        delete it->second;
        map_.erase(it);
    }
    // Calls the member with the argument on every stored value.
    template <class Arg>
    void ForEach(void (T::*member)(Arg), Arg argument) {
        for (auto& entry : map_) (entry.second->*member)(argument);
    }
    size_t Count() const { return map_.size(); }

private:
    std::map<const BridgeSession*, P> map_;
};

#include "frame/login_throttle.h"

template <class Key>
LoginThrottle::Entry* LoginThrottle::Table<Key>::Current(const Key& key, int64_t now, const Limits& limits,
                                                         bool create) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (!create || !MakeRoom(now, limits)) return nullptr;
        Entry fresh;
        fresh.windowEnd = now + limits.windowSeconds;
        return &entries_.emplace(key, fresh).first->second;
    }
    Entry& entry = found->second;
    const bool blockOver = entry.blockedUntil != 0 && now >= entry.blockedUntil;
    const bool windowOver = entry.blockedUntil == 0 && now >= entry.windowEnd;
    if (blockOver || windowOver) {
        entry = Entry();
        entry.windowEnd = now + limits.windowSeconds;
    }
    return &entry;
}

// Idle entries go first; then the unblocked entry whose window ends first.
// Blocked entries stay until their block ends, so a full table of them
// refuses new keys: guessing must not outlast its blocks by crowding them out.
template <class Key>
bool LoginThrottle::Table<Key>::MakeRoom(int64_t now, const Limits& limits) {
    if (entries_.size() < limits.maxKeys) return true;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        const bool blocked = e.blockedUntil > now;
        if (!blocked && (e.count == 0 || now >= e.windowEnd || e.blockedUntil != 0)) {
            it = entries_.erase(it);
            continue;
        }
        if (!blocked && (oldest == entries_.end() || e.windowEnd < oldest->second.windowEnd)) oldest = it;
        ++it;
    }
    if (entries_.size() < limits.maxKeys) return true;
    if (oldest == entries_.end()) return false;
    entries_.erase(oldest);
    return true;
}

bool LoginThrottle::Admits(const Entry* entry, int64_t now) const {
    return entry != nullptr && entry->blockedUntil <= now && entry->count < limits_.failures;
}

bool LoginThrottle::Fail(Entry* entry, int64_t now) const {
    if (entry == nullptr || entry->blockedUntil > now) return false;
    if (entry->count == 0) entry->count = 1;  // its count was dropped while the check ran
    if (entry->count < limits_.failures) return false;
    entry->blockedUntil = now + limits_.blockSeconds;
    return true;
}

bool LoginThrottle::Begin(const std::string& name, uint32_t uid, int64_t now) {
    Entry* byName = names_.Current(NameKey(name), now, limits_, true);
    Entry* byUid = uids_.Current(uid, now, limits_, true);
    if (!Admits(byName, now) || !Admits(byUid, now)) return false;
    ++byName->count;
    ++byUid->count;
    return true;
}

LoginThrottle::Blocks LoginThrottle::Failed(const std::string& name, uint32_t uid, int64_t now) {
    Blocks started;
    started.name = Fail(names_.Current(NameKey(name), now, limits_, true), now);
    started.uid = Fail(uids_.Current(uid, now, limits_, true), now);
    return started;
}

void LoginThrottle::Succeeded(const std::string& name, uint32_t uid) {
    names_.Erase(NameKey(name));
    uids_.Erase(uid);
}

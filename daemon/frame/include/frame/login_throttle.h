// Failed administrator logins, counted by the user name tried and by the
// peer's user id, so that guessing a password through the bridge stops
// after a few tries: once one name or one peer user has failed `failures`
// times within a window, logins with that name or from that user are
// refused for a while without their password being looked at.
//
// The tables are bounded: a local user can try any number of names. An
// attempt counts as a failure from the moment it is admitted, so parallel
// sessions cannot check more passwords than the allowance between them.
// Not locked: the owner serialises the calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

class LoginThrottle {
public:
    struct Limits {
        unsigned failures = 5;         // failed logins within the window that start a block
        unsigned windowSeconds = 600;  // counted from a key's first failure
        unsigned blockSeconds = 600;   // how long a block lasts
        size_t maxKeys = 1024;         // names tracked, and user ids tracked, at most each
    };
    // What one failure started.
    struct Blocks {
        bool name = false;
        bool uid = false;
    };
    // Names longer than this are counted by their first bytes (no user name is as long).
    static constexpr size_t kMaxNameKey = 256;

    explicit LoginThrottle(const Limits& limits) : limits_(limits) {}

    // Before a password check: false when the name or the user id is blocked,
    // has its allowance taken by attempts still running, or no room is left
    // to count it; otherwise the attempt counts as a failure of both.
    bool Begin(const std::string& name, uint32_t uid, int64_t now);
    // After a check that failed: the blocks this failure started.
    Blocks Failed(const std::string& name, uint32_t uid, int64_t now);
    // After a check that succeeded: the name and the user id start afresh.
    void Succeeded(const std::string& name, uint32_t uid);

    size_t TrackedNames() const { return names_.Size(); }
    size_t TrackedUids() const { return uids_.Size(); }

private:
    struct Entry {
        unsigned count = 0;
        int64_t windowEnd = 0;
        int64_t blockedUntil = 0;
    };
    template <class Key>
    class Table {
    public:
        // The key's entry with its window current; null when a new key finds no room.
        Entry* Current(const Key& key, int64_t now, const Limits& limits, bool create);
        void Erase(const Key& key) { entries_.erase(key); }
        size_t Size() const { return entries_.size(); }

    private:
        bool MakeRoom(int64_t now, const Limits& limits);
        std::map<Key, Entry> entries_;
    };

    bool Admits(const Entry* entry, int64_t now) const;
    bool Fail(Entry* entry, int64_t now) const;
    static std::string NameKey(const std::string& name) { return name.substr(0, kMaxNameKey); }

    Limits limits_;
    Table<std::string> names_;
    Table<uint32_t> uids_;
};

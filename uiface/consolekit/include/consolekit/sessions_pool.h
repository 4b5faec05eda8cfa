// The bridge sessions of a console program: one cached session per kind,
// opened on first use, replaced when broken, and lent out whole to a caller
// that runs a long command on it.
#pragma once

#include <memory>

class BridgeSession;

// The kind of session a caller asks for. Ids 1, 2 and 4 have a session of
// their own; every other value shares "Common".
enum SessionId_t {
    SESSION_LPARAMS = 0,
    SESSION_CERTIFICATES = 1,
    SESSION_TOKENS = 2,
    SESSION_POLICY = 3,
    SESSION_MONITOR = 4,
    SESSION_INTERFACES = 5,
    SESSION_UPDATE = 6,
};

class SessionsPool {
public:
    // A counted hold on a session: while one exists the session object stays
    // valid, even after the pool has dropped it (its connection is then shut
    // down and every command on it fails).
    typedef std::shared_ptr<BridgeSession> Held;

    // The process-wide pool, created on first use with every slot empty; at
    // exit it closes the sessions in its slots (not those locked out of it).
    static SessionsPool& Instance();

    // The session of the id's slot, opened under the slot's name when the slot
    // is empty; a broken session in the slot first closes every slot. Null
    // when the daemon cannot be reached (the next call tries again). The pool
    // keeps ownership; the pointer is valid until the pool drops the session.
    BridgeSession* GetSession(SessionId_t id);
    // As GetSession, but the caller shares ownership: for a caller that keeps
    // the session across other calls of the pool. A held session must not be
    // locked out: the locker would close it under the holder.
    Held HoldSession(SessionId_t id);
    // Closes the session of the id's slot, if any, and empties the slot.
    void CloseSession(SessionId_t id);
    // Gets the session as GetSession does and takes it out of the slot: the
    // caller holds it alone and gives a non-null one back with UnlockSession.
    BridgeSession* LockSession(SessionId_t id);
    // Takes a locked session back: kept in its slot when it is healthy and the
    // slot is empty, otherwise closed.
    void UnlockSession(SessionId_t id, BridgeSession* session);

    // The session name of the id's slot: "Common", "Certificates", "Tokens" or "Monitor".
    static const char* SessionName(SessionId_t id);

    ~SessionsPool();
    SessionsPool(const SessionsPool&) = delete;
    SessionsPool& operator=(const SessionsPool&) = delete;

private:
    enum Slot { SLOT_COMMON, SLOT_CERTIFICATES, SLOT_TOKENS, SLOT_MONITOR, SLOT_COUNT };

    SessionsPool() = default;
    static Slot SlotOf(SessionId_t id);
    Held& Fetch(SessionId_t id);
    void DropAll();

    Held slots_[SLOT_COUNT];
};

// Locks a session out of the pool for the guard's scope.
class SessionsPoolLock {
public:
    explicit SessionsPoolLock(SessionId_t id) : id_(id), session_(SessionsPool::Instance().LockSession(id)) {}
    ~SessionsPoolLock() {
        if (session_ != nullptr) SessionsPool::Instance().UnlockSession(id_, session_);
    }
    SessionsPoolLock(const SessionsPoolLock&) = delete;
    SessionsPoolLock& operator=(const SessionsPoolLock&) = delete;

    // The locked session, null when none could be opened.
    BridgeSession* Session() const { return session_; }

private:
    SessionId_t id_;
    BridgeSession* session_;
};

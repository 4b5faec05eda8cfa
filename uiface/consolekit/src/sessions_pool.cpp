// The session pool: four slots, each empty or holding one open session.
#include "consolekit/sessions_pool.h"

#include <atomic>

#include "cmdlink/client.h"

namespace {

const char* const kSlotNames[] = {"Common", "Certificates", "Tokens", "Monitor"};

// Closes a slot's session once its last holder lets go, unless it was locked
// out of the pool meanwhile and so belongs to the locker.
struct PoolCloser {
    std::shared_ptr<std::atomic<bool>> poolOwns = std::make_shared<std::atomic<bool>>(true);
    void operator()(BridgeSession* session) const {
        if (poolOwns->load()) CommandSender::Instance().CloseSession(session);
    }
};

SessionsPool::Held adopt(BridgeSession* session) {
    if (session == nullptr) return SessionsPool::Held();
    return SessionsPool::Held(session, PoolCloser());
}

}  // namespace

SessionsPool& SessionsPool::Instance() {
    static SessionsPool pool;
    return pool;
}

SessionsPool::~SessionsPool() {
    for (Held& slot : slots_) slot.reset();
}

SessionsPool::Slot SessionsPool::SlotOf(SessionId_t id) {
    switch (id) {
        case SESSION_CERTIFICATES: return SLOT_CERTIFICATES;
        case SESSION_TOKENS: return SLOT_TOKENS;
        case SESSION_MONITOR: return SLOT_MONITOR;
        default: return SLOT_COMMON;
    }
}

const char* SessionsPool::SessionName(SessionId_t id) { return kSlotNames[SlotOf(id)]; }

// One broken session closes them all: the daemon has most likely gone or
// restarted, and the others would fail on their next command.
void SessionsPool::DropAll() {
    for (Held& slot : slots_) {
        if (!slot) continue;
        // A caller may still hold it: the object stays, but nothing more goes out on it.
        slot->Disconnect();
        slot.reset();
    }
}

SessionsPool::Held& SessionsPool::Fetch(SessionId_t id) {
    Held& slot = slots_[SlotOf(id)];
    if (slot && slot->ErrorStateValue() == BridgeSession::ErrNone) return slot;
    if (slot) DropAll();
    slot = adopt(CommandSender::Instance().OpenNewSession(SessionName(id), RW_MODE_TIMEOUT));
    return slot;
}

BridgeSession* SessionsPool::GetSession(SessionId_t id) { return Fetch(id).get(); }

SessionsPool::Held SessionsPool::HoldSession(SessionId_t id) { return Fetch(id); }

void SessionsPool::CloseSession(SessionId_t id) {
    Held& slot = slots_[SlotOf(id)];
    if (slot) slot->Disconnect();  // a holder keeps the object, not the connection
    slot.reset();
}

BridgeSession* SessionsPool::LockSession(SessionId_t id) {
    Held& slot = Fetch(id);
    BridgeSession* session = slot.get();
    if (session != nullptr) std::get_deleter<PoolCloser>(slot)->poolOwns->store(false);
    slot.reset();
    return session;
}

void SessionsPool::UnlockSession(SessionId_t id, BridgeSession* session) {
    if (session == nullptr) return;
    Held& slot = slots_[SlotOf(id)];
    if (session->ErrorStateValue() != BridgeSession::ErrNone || slot) {
        CommandSender::Instance().CloseSession(session);
        return;
    }
    slot = adopt(session);
}

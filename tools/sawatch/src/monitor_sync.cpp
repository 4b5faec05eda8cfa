// The request driver: passes, completion and the background dispatcher.
#include "sawatch/monitor_sync.h"

#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"

namespace MON {

std::atomic<unsigned long> AsyncCommand_t::constructions_{0};

// Makes one pass over the queue and returns how many requests still wait. The queue is moved to a
// local list first, so the lock is not held during the round trips and other threads can add
// requests meanwhile. Answered requests go to done, the rest back to the queue.
uint32_t synchronizable_t::processRequests(BridgeSession* session, uint32_t* finished) {
    if (finished != nullptr) *finished = 0;
    // Without a session nothing is sent; the call only refreshes and reports the number waiting.
    if (session == nullptr) {
        basekit::ObjectLevelLockable::Lock guard(lock);
        return pending = queue.count;
    }
    RequestList local;
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        local.appendAll(queue);
        pending = local.count + queue.count;
    }
    uint32_t result = pending;
    uint32_t finishedHere = 0;
    std::string payload, reply;
    request_link_t* node = local.head.next;
    try {
        while (node != &local.head) {
            // Taken before the node can move: once it is appended to done, its link leads into
            // that list and the walk would leave this one.
            request_link_t* next = node->next;
            AsyncCommand_t* request = node->data;
            ModuleIdType module = 0;
            long command = 0;
            payload.clear();
            reply.clear();
            request->formCmd(module, command, payload);
            const bool ok =
                session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply);
            // parseResp is called after a failed send too, with ok false, so the request itself
            // decides whether it is finished or stays for another pass.
            if (request->parseResp(ok, reply)) {
                local.remove(node);
                ++finishedHere;
                basekit::ObjectLevelLockable::Lock guard(lock);
                done.append(node);
                // queue.count is added because requests may have arrived since the pass began.
                pending = local.count + queue.count;
                result = pending;
            }
            node = next;
        }
    } catch (...) {
        // The pass's requests must not stay linked to this frame's list.
        basekit::ObjectLevelLockable::Lock guard(lock);
        queue.appendAll(local);
        pending = queue.count;
        // The caller learns how many finished even when the pass ends in an exception; those
        // requests are already in done and are not sent again.
        if (finished != nullptr) *finished = finishedHere;
        throw;
    }
    if (local.count != 0) {
        basekit::ObjectLevelLockable::Lock guard(lock);
        queue.appendAll(local);
        pending = queue.count;
        result = pending;
    }
    if (finished != nullptr) *finished = finishedHere;
    return result;
}

// Hands finished requests to their owners through commandDone, with no lock held during the call.
// A request whose commandDone returns true goes to repeat to be sent again; the others return to
// done. The result is the number left in done, or the number still waiting for a reply if done is
// empty.
uint32_t synchronizable_t::doneRequests(unsigned budget, bool all) {
    RequestList finished, waiting;
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        finished.appendAll(done);
    }
    // With all set, the budget covers every request taken; otherwise the caller's number is shared
    // by the calls, as commandDone gets the same variable each time.
    if (all) budget = finished.count;
    while (!finished.empty()) {
        request_link_t* node = finished.head.next;
        finished.remove(node);
        AsyncCommand_t* request = node->data;
        // A request no longer alive has been given up by its owner, so it is deleted here, after
        // its node has left the list.
        if (!request->isAlive()) {
            delete request;
            continue;
        }
        if (request->commandDone(budget)) {
            basekit::ObjectLevelLockable::Lock guard(lock);
            repeat.append(node);
        } else {
            waiting.append(node);
        }
    }
    uint32_t result;
    bool wake = false;
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        done.appendAll(waiting);
        result = done.count != 0 ? done.count : pending;
        // With all set, repeats are held back until nothing is done or pending, so a new round
        // starts only when the last one is complete. Without it they go out at once.
        if (!all || result == 0) {
            queue.appendAll(repeat);
            wake = true;
        }
    }
    // Called after the lock is released, since dispatcherWakeup takes that lock itself.
    if (wake) dispatcherWakeup();
    return result;
}

// Delivers one finished request by itself. The node is found by the request it points to, so the
// caller's link need not be the one in the list; if the request is not in done, nothing happens.
void synchronizable_t::doneRequest(request_link_t* link) {
    request_link_t* node = nullptr;
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        for (request_link_t* at = done.head.next; at != &done.head; at = at->next) {
            if (at->data == link->data) {
                node = at;
                break;
            }
        }
        if (node == nullptr) return;
        // Taking the node out under the lock makes this thread its only holder, so commandDone can
        // run unlocked.
        done.remove(node);
    }
    AsyncCommand_t* request = node->data;
    if (!request->isAlive()) {
        delete request;
        return;
    }
    unsigned budget = 1;
    const bool again = request->commandDone(budget);
    basekit::ObjectLevelLockable::Lock guard(lock);
    (again ? repeat : done).append(node);
}

// Sends everything around again: requests marked for repeat and those still in done, the repeats
// first.
void synchronizable_t::swapDoneRequests() {
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        queue.appendAll(repeat);
        queue.appendAll(done);
    }
    dispatcherWakeup();
}

// Wakes the background thread if there is work for it. The two locks are taken one after the other
// and never together, because the thread holds them in its own order.
void synchronizable_t::dispatcherWakeup() {
    if (dispatcher == nullptr) return;
    bool queued;
    {
        basekit::ObjectLevelLockable::Lock guard(lock);
        queued = !queue.empty();
    }
    if (!queued) return;
    basekit::ConditionVariable::Lock guard(dispatcher->wakeup);
    if (dispatcher->waiting) guard.NotifyAll();
}

// Starts the background thread; a call while it is running does nothing. running is set before the
// thread exists, because the thread ends as soon as it finds it false, and is taken back if
// creation fails.
void Dispatcher::start() {
    basekit::ConditionVariable::Lock guard(wakeup);
    if (running) return;
    running = true;
    pthread_attr_t attr;
    bool ok = pthread_attr_init(&attr) == 0;
    if (ok) {
        // The chain stops at the first failure, so no thread is created with half-set attributes,
        // while the attributes are destroyed either way.
        ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) == 0 &&
             pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0 &&
             pthread_attr_setstacksize(&attr, kStackSize) == 0 &&
             pthread_create(&thread, &attr, RequestsThreadProc, this) == 0;
        pthread_attr_destroy(&attr);
    }
    running = ok;
    joinable_ = ok;
}

// Asks the thread to end and waits until it has. The join comes after the lock is released: the
// thread needs wakeup to see that running is false, and holding it here would block both. A second
// call finds joinable_ false and returns.
void Dispatcher::stop() {
    {
        basekit::ConditionVariable::Lock guard(wakeup);
        if (running) {
            running = false;
            guard.NotifyAll();
        }
    }
    if (joinable_) {
        pthread_join(thread, nullptr);
        joinable_ = false;
    }
}

void Dispatcher::addSynchronizable(synchronizable_t* item) {
    basekit::ObjectLevelLockable::Lock guard(itemsLock);
    items.push_back(item);
    item->dispatcher = this;
}

// The thread holds itemsLock for a whole pass, so this waits for a running pass to end. Once it
// returns the thread no longer uses the item, and its owner may destroy it.
void Dispatcher::delSynchronizable(synchronizable_t* item) {
    basekit::ObjectLevelLockable::Lock guard(itemsLock);
    for (auto at = items.begin(); at != items.end(); ++at) {
        if (*at == item) {
            items.erase(at);
            item->dispatcher = nullptr;
            return;
        }
    }
}

namespace {

// A session "Monitor Sync", tried again each second while none can be
// opened; null once the dispatcher stops.
BridgeSession* openSyncSession(Dispatcher& self) {
    for (;;) {
        BridgeSession* session = CommandSender::Instance().OpenNewSession(Dispatcher::kSessionName, RW_MODE_TIMEOUT);
        if (session != nullptr) return session;
        basekit::ConditionVariable::Lock guard(self.wakeup);
        // Checked before the wait because a stop during the attempt to open has already sent its
        // notice, and again after it because the stop may be what ended the wait.
        if (!self.running) return nullptr;
        guard.TimedWait(1);
        if (!self.running) return nullptr;
    }
}

}  // namespace

// The thread's loop: replace a failed session, run one pass over each item, then rest if nothing
// is waiting. It owns its session and closes it before it returns.
void* Dispatcher::RequestsThreadProc(void* arg) {
    Dispatcher& self = *static_cast<Dispatcher*>(arg);
    BridgeSession* session = openSyncSession(self);
    if (session == nullptr) return nullptr;
    for (;;) {
        if (session->ErrorStateValue() != BridgeSession::ErrNone) {
            CommandSender::Instance().CloseSession(session);
            session = openSyncSession(self);
            if (session == nullptr) return nullptr;
        }
        uint32_t sum = 0;
        {
            basekit::ObjectLevelLockable::Lock guard(self.itemsLock);
            for (synchronizable_t* item : self.items) {
                {
                    // Held only for the test, so a stop takes effect between two items and need
                    // not wait for the whole list.
                    basekit::ConditionVariable::Lock wake(self.wakeup);
                    if (!self.running) break;
                }
                try {
                    sum += item->processRequests(session);
                } catch (const CommandStreamError&) {
                    // A reply shorter than its layout: its requests are back in
                    // the queue; the next pass asks again on a fresh session.
                    sum += 1;
                    CommandSender::Instance().CloseSession(session);
                    session = openSyncSession(self);
                    if (session == nullptr) return nullptr;
                }
            }
        }
        // The lock is held from the test of running until the wait begins, so a notice from stop
        // can't fall between them. Work queued just before the wait may go unannounced, but the
        // time limit makes the thread look again.
        basekit::ConditionVariable::Lock guard(self.wakeup);
        if (self.running && sum == 0) {
            self.waiting = true;
            guard.TimedWait(1);
            self.waiting = false;
        }
        if (!self.running) {
            CommandSender::Instance().CloseSession(session);
            return nullptr;
        }
    }
}

}  // namespace MON

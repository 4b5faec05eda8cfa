// The monitor's bridge requests and their driver. A request forms one bridge
// command and parses its reply; requests wait in the queue of a
// synchronizable, a pass sends them all, the finished ones move to `done`, and
// a completion lets each update the display and decides whether it goes out
// again next cycle (`repeat`). Requests move between lists by their embedded
// link: nothing is copied or allocated to move them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "cmdlink/protocol.h"

class BridgeSession;

namespace basekit {

// A node of an intrusive circular doubly-linked list. A list is a head whose
// next and prev point to itself when empty; a node in no list has null links.
template <class T>
struct link_t {
    link_t* next = nullptr;
    link_t* prev = nullptr;
    T* data = nullptr;

    // A list head (an empty ring).
    void makeHead() { next = prev = this; }
    bool linked() const { return next != nullptr; }
    // Appends node after the list's last node.
    void append(link_t* node) {
        node->prev = prev;
        node->next = this;
        prev->next = node;
        prev = node;
    }
    // Joins the neighbours; the node's own links become null.
    void unlink() {
        if (next == nullptr) return;
        next->prev = prev;
        prev->next = next;
        next = prev = nullptr;
    }
    // Moves every node of list from to the end of this list in constant time.
    void appendAll(link_t* from) {
        if (from->next == from) return;
        link_t* first = from->next;
        link_t* last = from->prev;
        from->makeHead();
        first->prev = prev;
        last->next = this;
        prev->next = first;
        prev = last;
    }
};

}  // namespace basekit

namespace MON {

class AsyncCommand_t;
typedef basekit::link_t<AsyncCommand_t> request_link_t;

// A list of requests with the count of its nodes.
struct RequestList {
    RequestList() { head.makeHead(); }
    RequestList(const RequestList&) = delete;
    RequestList& operator=(const RequestList&) = delete;

    bool empty() const { return head.next == &head; }
    void append(request_link_t* node) {
        head.append(node);
        ++count;
    }
    void remove(request_link_t* node) {
        node->unlink();
        --count;
    }
    void appendAll(RequestList& from) {
        head.appendAll(&from.head);
        count += from.count;
        from.count = 0;
    }

    request_link_t head;
    uint32_t count = 0;
};

// One bridge request. Each concrete request carries one link whose data points
// to itself, and sits in at most one request list at a time through it.
class AsyncCommand_t {
public:
    virtual ~AsyncCommand_t() {}
    AsyncCommand_t(const AsyncCommand_t&) = delete;
    AsyncCommand_t& operator=(const AsyncCommand_t&) = delete;

    // The command to send; payload arrives empty.
    virtual void formCmd(ModuleIdType& module, long& command, std::string& payload) = 0;
    // ok is true only for response code 0. True: finished for this cycle.
    // May throw CommandStreamError for a reply shorter than its layout.
    virtual bool parseResp(bool ok, const std::string& reply) = 0;
    // True: the request goes out again next cycle. budget: the updates left.
    virtual bool commandDone(unsigned& budget) = 0;
    // False: the request is destroyed instead of completed.
    virtual bool isAlive() = 0;

    // Requests made in this process so far (benchmarks and tests count them).
    static unsigned long Constructions() { return constructions_.load(); }

protected:
    AsyncCommand_t() { ++constructions_; }

private:
    static std::atomic<unsigned long> constructions_;
};

class Dispatcher;

// The queue of requests of one area and its completion.
class synchronizable_t {
public:
    synchronizable_t() = default;
    synchronizable_t(const synchronizable_t&) = delete;
    synchronizable_t& operator=(const synchronizable_t&) = delete;

    // One pass over the queue on session; the number of requests still
    // waiting. *finished (when given) receives the number that finished. A
    // stream error of a reply leaves through here after the pass's requests
    // went back into the queue. Without a session nothing is sent.
    uint32_t processRequests(BridgeSession* session, uint32_t* finished = nullptr);
    // Completes the finished requests; the number still waiting for
    // completion, or when none, the number still waiting to be sent.
    uint32_t doneRequests(unsigned budget, bool all);
    // Completes one finished request (nothing when it is not in done).
    void doneRequest(request_link_t* link);
    // Puts every request of repeat and done back into the queue.
    void swapDoneRequests();
    // Wakes the registered dispatcher when it sleeps and the queue is not empty.
    void dispatcherWakeup();

    RequestList queue;
    RequestList done;
    RequestList repeat;
    uint32_t pending = 0;
    Dispatcher* dispatcher = nullptr;
    basekit::ObjectLevelLockable lock;
};

// Drives registered synchronizables from a thread of its own on a session
// "Monitor Sync". Never completes requests: their owners do.
class Dispatcher {
public:
    Dispatcher() = default;
    ~Dispatcher() { stop(); }
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Starts the worker; running stays false when it cannot be started.
    void start();
    // Stops the worker and joins it.
    void stop();
    void addSynchronizable(synchronizable_t* item);
    // Nothing when item is not registered.
    void delSynchronizable(synchronizable_t* item);
    static void* RequestsThreadProc(void* self);

    bool running = false;
    pthread_t thread{};
    std::vector<synchronizable_t*> items;
    basekit::ObjectLevelLockable itemsLock;
    basekit::ConditionVariable wakeup;
    bool waiting = false;

    static constexpr const char* kSessionName = "Monitor Sync";
    static constexpr size_t kStackSize = 1048576;

private:
    bool joinable_ = false;
};

// The view's pass loop, shared by every view: passes over the
// synchronizables on session while any has requests waiting and the session
// is healthy. After a pass that finished nothing it calls idle (by default a
// wait of kIdlePassWaitMs), never after one that finished a request. When the
// session's time-out passes with no request finished the run ends as a
// bridge time-out. Stream errors of replies leave through here.
typedef void (*IdlePass)();
void runPasses(synchronizable_t* const* items, size_t count, BridgeSession* session, IdlePass idle = nullptr);
inline void runPasses(synchronizable_t& item, BridgeSession* session, IdlePass idle = nullptr) {
    synchronizable_t* one = &item;
    runPasses(&one, 1, session, idle);
}

constexpr unsigned kIdlePassWaitMs = 10;

}  // namespace MON

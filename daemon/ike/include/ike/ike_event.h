// The engine's unit of work: everything that happens to an IKE SA (a
// received message, a query answer, a request) runs as an event on that SA,
// one at a time. The SA's queue and run slot keep events by these operations.
#pragma once

class IkeSa;

class IkeEvent {
public:
    virtual ~IkeEvent() = default;
    // True for events the SA queues even when its queue is over its limit (timers).
    virtual bool critical() const { return false; }
    // The copy the SA keeps when it queues the event; null for markers.
    virtual IkeEvent* clone() = 0;
    virtual bool isClone() const { return false; }
    // Runs the event on the SA (on the thread that holds the SA's run slot).
    virtual void process(IkeSa* sa) = 0;
    // Ends a finished event: deletes the object.
    virtual void delEvent() { delete this; }
    // Ends an event that is thrown away unrun.
    virtual void killEvent() { delEvent(); }
    // Called instead of queuing on a dead SA.
    virtual void cancel(IkeSa* sa) { (void)sa; }
    // The SA the event belongs to, with a reference taken; null when none.
    virtual IkeSa* getSa() { return nullptr; }
    virtual bool cmpTarget(const void* target) const {
        (void)target;
        return false;
    }
    virtual void setTarget(const void* target) { (void)target; }
    // True when the SA drops a new event equal to one already queued.
    virtual bool comparable() const { return false; }
    virtual bool equal(IkeEvent* other, IkeSa* sa) {
        (void)other;
        (void)sa;
        return false;
    }
    virtual unsigned reqType() const { return 0; }
};

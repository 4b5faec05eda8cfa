// The engine's unit of work: everything that happens to an IKE SA (a
// received message, a query answer, a request, a timer) runs as an event on
// that SA, one at a time. The SA's queue and run slot keep events by these
// operations.
//
// Requests are the events the rest of the daemon posts: each asks the SA to
// run an exchange, is told when that exchange ends (`finish`) and then ends.
// A request built on a caller's stack is copied (`clone`) when the SA has to
// queue it, and the SA deletes the copy once it ran. Bit requests carry no
// data: ten process-wide objects the SA keeps as bits of a pending mask.
#pragma once

#include <stdint.h>

#include <string>

class IkeExchange;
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

// The event that stands in the run slot for an event the loop must not
// release (a caller's stack event, or one an exchange kept).
class IkeEventDummy : public IkeEvent {
public:
    IkeEvent* clone() override { return this; }
    void process(IkeSa*) override {}
    void delEvent() override {}
};

// Request flag bits.
enum : uint8_t {
    IKE_REQ_COPY = 0x01,    // a heap copy made by clone: the SA deletes it when it ends
    IKE_REQ_FORCED = 0x10,  // the completion action runs even when the exchange failed
    IKE_REQ_DONE = 0x40,    // done() has returned true
    IKE_REQ_HELD = 0x80,    // owned by a waiting list or an exchange: delEvent leaves it alone
};

// Request type numbers (`reqType`) and their bits (`reqBit`).
enum : unsigned {
    IKE_REQ_CREATE_IKE_SA = 0x401,
    IKE_REQ_DELETE_IKE_SA = 0x402,
    IKE_REQ_XAUTH = 0x403,
    IKE_REQ_RESPONDER_LIFETIME = 0x404,
    IKE_REQ_HA_SYNC = 0x405,
    IKE_REQ_SEND_QCD_TOKEN = 0x406,
    IKE_REQ_REKEY_IKE_SA = 0x408,
    IKE_REQ_CREATE_IPSEC_SA = 0x409,
    IKE_REQ_REKEY_IPSEC_SA = 0x40A,
    IKE_REQ_DELETE_IPSEC_SA = 0x40B,
    IKE_REQ_INITIATE_PMP = 0x40C,
    IKE_REQ_TRANSACTION = 0x40D,
    IKE_REQ_IKE_CFG = 0x40E,
    IKE_REQ_CHECK_LIVENESS = 0x40F,
    IKE_REQ_NOTIFY_PEER = 0x410,
};

class IkeRequest : public IkeEvent {
public:
    bool isClone() const override { return (reqFlags & IKE_REQ_COPY) != 0; }
    // Runs the exchange that serves the request: the version chooses the
    // exchange type, the SA makes (or finds) the exchange, which starts with
    // step code 1; the SA then examines it.
    void process(IkeSa* sa) override;
    // A request dropped unrun fails (unless a list holds it).
    void delEvent() override;
    void cancel(IkeSa* sa) override;
    using IkeEvent::getSa;

    // The request's bit in the SA's masks of requests in progress.
    virtual unsigned reqBit() const { return 0; }
    // Whether the SA's state suits the request (default: live and established).
    virtual bool saReady(const IkeSa* sa) const;
    // The copy a waiting list keeps: a clone with the held mark.
    virtual IkeRequest* hold();
    // The exchange that served the request ended (null: dropped without one).
    virtual void finish(const IkeExchange* x);
    // The completion action; false keeps the request unfinished (to be tried again).
    virtual bool done(const IkeExchange* x) {
        (void)x;
        return true;
    }
    virtual void setError(uint16_t code) { (void)code; }
    // What failed the creation the request waited for, as the failed IKE
    // SA's end names it (IkeSa::endText); kept by the requests that report it.
    virtual void setFailure(const std::string& text) { (void)text; }
    // How often the request was tried before the exchange it now runs on
    // the SA (0 for a first try): the exchange logs a restart by it.
    virtual unsigned attemptCount(const IkeSa* sa) const {
        (void)sa;
        return 0;
    }

    // Hands the request to the SA's version, which picks the exchange type;
    // false when the version chose none (or the SA has no known version).
    bool setExchangeType(IkeSa* sa);
    // The SA with that ref from the table, with a reference taken and the
    // exchange type chosen on it; null for ref 0 or no such SA. The caller
    // gives the reference back with IkeSaList::releaseSa.
    IkeSa* getSa(uint64_t ref);

    uint8_t reqFlags = 0;
    uint8_t exchangeType = 0;
    uint16_t word = 0;  // set by the version code, copied with the request

protected:
    IkeRequest() = default;
    // The copy's fields: everything but the copy-local flags.
    IkeRequest(const IkeRequest& o)
        : IkeEvent(o),
          reqFlags(IKE_REQ_COPY | (o.reqFlags & IKE_REQ_FORCED)),
          exchangeType(o.exchangeType),
          word(o.word) {}
    IkeRequest& operator=(const IkeRequest&) = delete;
};

// A request of no data: queuing one sets its bit in the SA's pending mask,
// so posting it twice before it runs has no further effect.
class IkeBitRequest : public IkeEvent {
public:
    explicit constexpr IkeBitRequest(unsigned bit) : bit_(bit) {}
    IkeEvent* clone() override { return nullptr; }
    void delEvent() override {}
    unsigned reqType() const override { return bit_; }

private:
    unsigned bit_;
};

// The marker bits, lowest first in the order the SA runs them.
enum : unsigned {
    IKE_MARK_NODE_PASSIVE = 0x001,
    IKE_MARK_SA_CREATED = 0x002,
    IKE_MARK_START_NEXT = 0x004,
    IKE_MARK_PAUSE = 0x008,
    IKE_MARK_CONTINUE = 0x010,
    IKE_MARK_EXPORT = 0x020,
    IKE_MARK_UPDATE_COUNTERS = 0x040,
    IKE_MARK_UPDATE_ADDRESS = 0x080,
    IKE_MARK_UPDATE_LIFETIME = 0x100,
    IKE_MARK_ACCESS_INFO = 0x200,
};

// The ten markers (the cluster node went passive; the SA was created; start
// the next exchange; IKE pause; continue with parked requests; the four
// cluster records; pending information accesses).
extern IkeBitRequest& reqNodePassive;
extern IkeBitRequest& reqSaCreated;
extern IkeBitRequest& reqStartNextExchange;
extern IkeBitRequest& reqPause;
extern IkeBitRequest& reqContinue;
extern IkeBitRequest& reqExportSa;
extern IkeBitRequest& reqUpdateCounters;
extern IkeBitRequest& reqUpdateAddress;
extern IkeBitRequest& reqUpdateLifetime;
extern IkeBitRequest& reqAccessSaInfo;
// The marker of a bit (one of the ten), null for any other value.
IkeBitRequest* ikeMarker(unsigned bit);

// Creation of IKE SAs for requests that found none: one creation in
// progress per IPsec rule (or redirect address), with up to eight trial IKE
// SAs tried by IKE version (IKEv2 first) and policy address, several at once
// when SERVERS_POLICY allows it; the first trial to authenticate wins, the
// others are deleted, and every request that waited for the creation moves
// to the winner. The process-wide list of creations is `createIkeSaReqList`.
//
// Lock order: the list mutex, a creation's mutex, then an IKE SA's lock; no
// SA event is posted while a creation's mutex is held.
#pragma once

#include <stdint.h>

#include <deque>
#include <list>
#include <string>

#include "basekit/locks.h"
#include "ike/ike_requests.h"

class IkeExchange;
class IkeSa;

// One trial of a creation.
struct IkeSaTrial {
    IkeSa* sa = nullptr;
    uint32_t flags = 0;      // bit 0: the trial runs on the NAT traversal ports
    uint8_t nattPolicy = 0;  // the NAT traversal policy of the attempt
};
enum : uint32_t { IKE_TRIAL_NATT_PORTS = 0x1 };

class IkeRequestCreateIkeSa : public IkeRequestGetIkeSa {
public:
    // A creation for the get request's versions and rules.
    IkeRequestCreateIkeSa(const IkeRequestGetIkeSa& from, uint32_t redirect);
    // Finishes every request still waiting (they fail: no IKE SA).
    ~IkeRequestCreateIkeSa() override;

    // Owned by its list node; every trial SA runs this object itself.
    IkeEvent* clone() override { return this; }
    IkeRequest* hold() override { return this; }
    void delEvent() override {}
    unsigned reqType() const override { return IKE_REQ_CREATE_IKE_SA; }
    unsigned reqBit() const override { return 0; }
    // Runs the trial's first exchange on the SA.
    void process(IkeSa* sa) override;
    bool saReady(const IkeSa* sa) const override;
    uint8_t nattPolicy(const IkeSa* sa) const override;
    // 1 on the retry of a trial (its slot's retry bit), else 0.
    unsigned attemptCount(const IkeSa* sa) const override;
    // A trial SA died before it ran the request.
    void cancel(IkeSa* sa) override;
    // A trial's exchange ended.
    void finish(const IkeExchange* x) override;
    // The failure code, and the end text of the failed trial, go to every
    // waiting request.
    void setError(uint16_t code) override;

    // Takes a request to wait for the creation; false when the creation is
    // stopped or has no version left.
    [[nodiscard]] bool processRequest(IkeRequestCreateSa* request);
    // Starts trials until SERVERS_POLICY's number runs (failed: a trial that
    // ended; redirected: a redirected SA to follow). True while the creation goes on.
    [[nodiscard]] bool createSa(const IkeExchange* x, IkeSa* redirected, IkeSa* failed);
    // Whether the version wants another trial to that peer (the version
    // fills the slot and may change the addresses).
    [[nodiscard]] bool nextSaTrial(const IkeExchange* x, IkeIpPort& remote, IkeIpPort& local);
    // The creation is over or won: deletes the other trials. True when no
    // trial is left.
    [[nodiscard]] bool stopAll();
    void excludeSa(IkeSa* sa);

    IkeSaTrial* currentTrial() { return &trials[currentSlot]; }
    IkeRequestCreateSa* firstRequest() const { return first; }
    unsigned trialsRunning() const;
    uint64_t winnerRef() const;

    mutable basekit::ObjectLevelLockable mutex;
    uint8_t pass = 0;
    uint8_t stopped = 0;
    uint16_t addressCursor = 0;  // bit 15: this version's addresses are exhausted
    uint8_t currentSlot = 0;
    uint8_t inProgress = 0;
    IkeSaTrial trials[8];
    uint64_t winner = 0;
    IkeRequestCreateSa* first = nullptr;  // held copies
    std::deque<IkeRequestCreateSa*> queue;
    uint32_t redirect = 0;

private:
    unsigned serversPolicy() const;
    // The steps of createSa, under the mutex: the ended trial's slot, what
    // its end means, the next trial.
    bool takeSlot(IkeSa* failed);
    bool endTrial(IkeSa* failed);
    bool startTrial(const IkeExchange* x, IkeSa* failed, IkeSa* redirected, unsigned policy, IkeSa*& post);
    // The over-decision of finish and cancel: the node leaves the list, at
    // once or, while a frame of its own still runs on it, when the last goes,
    // with the reason that ended the failed SA, or failed its last exchange x
    // (none without either).
    void end(const IkeSa* failed, const IkeExchange* x);

public:
    // A frame of the node's own that uses it after calls that may end the
    // creation (a trial's first exchange that fails at once ends it from
    // inside processEventNR): the end waits for the last such frame.
    class InUse {
    public:
        explicit InUse(IkeRequestCreateIkeSa& node);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

    private:
        IkeRequestCreateIkeSa& node_;
    };

private:
    unsigned frames_ = 0;  // InUse frames, under the mutex
    bool endDue_ = false;
    uint16_t endCode_ = 0;
    std::string failure_;  // the failed SA's end text, under the mutex
};

class IkeCreateIkeSaReqList {
public:
    IkeCreateIkeSaReqList() = default;
    ~IkeCreateIkeSaReqList();
    IkeCreateIkeSaReqList(const IkeCreateIkeSaReqList&) = delete;
    IkeCreateIkeSaReqList& operator=(const IkeCreateIkeSaReqList&) = delete;

    // Hands the request to an existing IKE SA, to the creation in progress
    // for its rule (or redirect address), or to a new creation. False when
    // nothing can serve it (the request then has failed).
    [[nodiscard]] bool processRequest(IkeRequestCreateSa* request, IkeRequestGetIkeSa* get,
                                      IkeSa* redirected = nullptr);
    // The creation is over: the code goes to its requests, the node is destroyed.
    void removeRequest(IkeRequestCreateIkeSa* node, uint16_t code);
    size_t size() const;
    // Ends every creation (program exit).
    void clear();

private:
    mutable basekit::ObjectLevelLockable mutex_;
    std::list<IkeRequestCreateIkeSa> nodes_;
};

extern IkeCreateIkeSaReqList createIkeSaReqList;

// Finding or creating the IKE SA that serves a request: the version choice,
// the lookup of an existing SA, the creations in progress with their trial
// SAs, and the list of creations.
#include "ike/ike_create.h"

#include <vector>

#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_log.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

IkeCreateIkeSaReqList createIkeSaReqList;

namespace {

using Lock = basekit::ObjectLevelLockable::Lock;

constexpr unsigned IKE_STATUS_ENABLED = 2;

IkeVersion versionAt(unsigned cursor) {
    return cursor == 1 ? IKE_VERSION_1 : cursor == 2 ? IKE_VERSION_2 : IKE_VERSION_ANY;
}

// Exchange type a creation of the version starts with.
uint8_t firstExchange(unsigned cursor) { return cursor == 1 ? IKE_XCHG_MAIN : IKE_XCHG_UNKNOWN; }

void setLow(IkeSa* sa, unsigned low) {
    Lock lock(*sa);
    sa->deleteWord = (sa->deleteWord & 0xFFFF0000u) | (low & 0xFFFFu);
}

}  // namespace

// ---- version choice and lookup ----

bool IkeRequestGetIkeSa::nextVersion(const IPSEC_RULE_ID& ipsecRule) {
    if (cursor == 0) return false;
    if (cursor-- == 1) return false;
    if (reqType() == IKE_REQ_CREATE_IKE_SA) {
        // A creation goes through the versions its lookup already chose.
        for (; cursor >= 1; --cursor)
            if (rules[cursor] != IKE_RULE_ID_INVALID) {
                exchangeType = firstExchange(cursor);
                return true;
            }
        return false;
    }
    auto& ike = LPARAMS::server.IKE;
    for (; cursor >= 1; --cursor) {
        const unsigned status = (unsigned)(cursor == 1 ? ike.IKE1_STATUS.getValue() : ike.IKE2_STATUS.getValue());
        if (status != IKE_STATUS_ENABLED) continue;  // disabled, or responder only
        IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
        if (ikeHost().lpGetIkeRuleAsInitiator(versionAt(cursor), (IkeSaGoal)goal, ipsecRule, rule) &&
            rule != IKE_RULE_ID_INVALID) {
            rules[cursor] = rule;
            exchangeType = firstExchange(cursor);
            return true;
        }
    }
    return false;
}

IkeSa* IkeRequestGetIkeSa::getIkeSa(IkeRequestCreateSa* request, uint32_t redirect) {
    if (redirect != 0) {
        IkePartner partner;
        partner.address = IkeIpPort(redirect, IKE_UDP_PORT);
        const IKE_RULE_ID rule = cursor >= 1 && cursor <= 2 ? rules[cursor] : IKE_RULE_ID_INVALID;
        IkeSa* sa = ikeSaList.getSa(partner, false, versionAt(cursor), (IkeSaGoal)goal, rule);
        if (sa != nullptr) setExchangeType(sa);
        return sa;
    }
    while (nextVersion(request->ipsecRule)) {
        for (uint32_t i = 0;; ++i) {
            IkeIpPort local, remote;
            if (!ikeHost().lpGetIkeAddrs(request->ipsecRule, rules[cursor], i, local, remote)) break;
            if (remote.address == 0) remote.address = request->dstIp();
            if (remote.port == 0) remote.port = IKE_UDP_PORT;
            IkePartner partner;
            partner.address = remote;
            IkeSa* sa = ikeSaList.getSa(partner, false, versionAt(cursor), (IkeSaGoal)goal, rules[cursor]);
            if (sa != nullptr) {
                setExchangeType(sa);
                return sa;
            }
        }
    }
    cursor = 3;
    return nullptr;
}

// ---- one creation ----

IkeRequestCreateIkeSa::IkeRequestCreateIkeSa(const IkeRequestGetIkeSa& from, uint32_t redirectAddress)
    : IkeRequestGetIkeSa((IkeSaGoal)from.goal), redirect(redirectAddress) {
    exchangeType = from.exchangeType;
    word = from.word;
    cursor = from.cursor;
    for (unsigned i = 0; i < 3; ++i) rules[i] = from.rules[i];
}

IkeRequestCreateIkeSa::~IkeRequestCreateIkeSa() {
    std::vector<IkeRequestCreateSa*> waiting;
    if (first != nullptr) waiting.push_back(first);
    waiting.insert(waiting.end(), queue.begin(), queue.end());
    first = nullptr;
    queue.clear();
    for (IkeRequestCreateSa* r : waiting) r->finish(nullptr);
}

bool IkeRequestCreateIkeSa::saReady(const IkeSa* sa) const { return sa->getState() == IKE_STATE_NEW; }

uint8_t IkeRequestCreateIkeSa::nattPolicy(const IkeSa* sa) const {
    Lock lock(mutex);
    for (const IkeSaTrial& t : trials)
        if (t.sa == sa) return t.nattPolicy;
    return 0;
}

unsigned IkeRequestCreateIkeSa::attemptCount(const IkeSa* sa) const {
    Lock lock(mutex);
    for (const IkeSaTrial& t : trials)
        if (t.sa == sa) return (t.flags & IKE_TRIAL_NATT_PORTS) ? 1 : 0;
    return 0;
}

unsigned IkeRequestCreateIkeSa::trialsRunning() const {
    Lock lock(mutex);
    return inProgress;
}

uint64_t IkeRequestCreateIkeSa::winnerRef() const {
    Lock lock(mutex);
    return winner;
}

unsigned IkeRequestCreateIkeSa::serversPolicy() const {
    return (unsigned)LPARAMS::server.IKE.SERVERS_POLICY.getValue();
}

bool IkeRequestCreateIkeSa::processRequest(IkeRequestCreateSa* request) {
    Lock lock(mutex);
    if (stopped || cursor == 0) return false;
    auto* held = static_cast<IkeRequestCreateSa*>(request->hold());
    if (first == nullptr)
        first = held;
    else
        queue.push_back(held);
    return true;
}

void IkeRequestCreateIkeSa::setError(uint16_t code) {
    Lock lock(mutex);
    if (first != nullptr) {
        first->setError(code);
        first->setFailure(failure_);
    }
    for (IkeRequestCreateSa* r : queue) {
        r->setError(code);
        r->setFailure(failure_);
    }
}

void IkeRequestCreateIkeSa::excludeSa(IkeSa* sa) {
    Lock lock(mutex);
    for (unsigned i = 0; i < 8; ++i)
        if (trials[i].sa == sa) {
            currentSlot = (uint8_t)i;
            trials[i] = IkeSaTrial();
            if (sa != nullptr) --inProgress;
            return;
        }
}

bool IkeRequestCreateIkeSa::nextSaTrial(const IkeExchange* x, IkeIpPort& remote, IkeIpPort& local) {
    IkeSaTrial* trial = currentTrial();
    if (x == nullptr) *trial = IkeSaTrial();
    const IkeVersionOps* version = ikeVersionOps(cursor);
    return version != nullptr && version->nextSaTrial(x, this, trial, remote, local);
}

void IkeRequestCreateIkeSa::process(IkeSa* sa) {
    setExchangeType(sa);
    IkeExchange* x = sa->getExchange(this);
    if (x != nullptr) x->step(this, 1);
    sa->step(x);
    // A trial that could not even make its first exchange is over; without
    // this its slot would keep the SA and the creation would never end.
    if (x == nullptr) cancel(sa);
}

// The slot of the trial that ended (failed), or a free one for the next
// trial: false when there is none. The caller holds the mutex.
bool IkeRequestCreateIkeSa::takeSlot(IkeSa* failed) {
    unsigned slot = 0;
    bool found = false;
    for (unsigned i = 0; i < 8; ++i)
        if (trials[i].sa == failed) {
            slot = i;
            found = true;
            break;
        }
    // A failed SA in no slot (its end was counted already) takes a
    // free slot: slot 0 may hold a trial that still runs, which a
    // new trial there would overwrite and so never be counted off.
    bool freeSlot = found;
    if (!found)
        for (unsigned i = 0; i < 8 && !freeSlot; ++i)
            if (trials[i].sa == nullptr) {
                slot = i;
                freeSlot = true;
            }
    currentSlot = (uint8_t)slot;
    if (found) {
        const bool held = trials[slot].sa != nullptr;
        // The flag word stays with the slot: its retry bit is what
        // lets the version retry a trial once and not on every end.
        // A fresh trial clears it (nextSaTrial without an exchange).
        trials[slot].sa = nullptr;
        if (held) --inProgress;
    }
    return freeSlot;
}

// What the end of a failed trial means: its place among the outcomes,
// and whether the creation stops. The caller holds the mutex.
bool IkeRequestCreateIkeSa::endTrial(IkeSa* failed) {
    const unsigned code = failed->getDeleteWord() >> 16;
    if (winner != 0 && failed->mySpi == winner) {
        if (code >= 1 && code <= 70) {
            setLow(failed, 1);
            stopped = 1;
        }
    } else if (code == IKE_DEL_CLEARING) {
        setLow(failed, 1);
        stopped = 1;
    } else {
        setLow(failed, inProgress + 1u);
    }
    return stopped != 0;
}

// The next address pair to try (from the failed trial, the redirect, or
// the policy's addresses of this version and then the next) and its new
// trial SA, registered in the current slot: post is that SA; without one
// the answer is createSa's. The caller holds the mutex.
bool IkeRequestCreateIkeSa::startTrial(const IkeExchange* x, IkeSa* failed, IkeSa* redirected, unsigned policy,
                                       IkeSa*& post) {
    IkeIpPort remote, local;
    enum { POLICY, EXHAUSTED, ASK, CREATE } next = POLICY;
    if (failed != nullptr) {
        {
            Lock saLock(*failed);
            remote = ikeSaPhase(failed->state) == IKE_STATE_WAITING && failed->indexed ? failed->indexedRemote
                                                                                       : failed->remote;
            local = failed->local;
        }
        if ((failed->getDeleteWord() >> 16) == 113)
            next = EXHAUSTED;
        else if (nextSaTrial(x, remote, local))
            next = CREATE;
        else if (redirect != 0 && (first == nullptr || first->ipsecRule == IPSEC_RULE_ID_INVALID))
            return inProgress > 0;
    } else if (redirected != nullptr) {
        next = ASK;
    }
    const IPSEC_RULE_ID ipsecRule = first != nullptr ? first->ipsecRule : IPSEC_RULE_ID_INVALID;
    for (;;) {
        if (next == POLICY) {
            const unsigned index = addressCursor & 0x7FFF;
            if ((addressCursor & 0x8000) || (index != 0 && policy == 0)) {
                next = EXHAUSTED;
                continue;
            }
            ++addressCursor;
            if (!ikeHost().lpGetIkeAddrs(ipsecRule, rules[cursor], index, local, remote)) {
                next = EXHAUSTED;
                continue;
            }
            if (remote.address == 0 && first != nullptr) remote.address = first->dstIp();
            if (remote.address == 0) {
                if (ikeLogger->level > 0)
                    ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE, "Internal error (LP, 301, 0)");
                return false;
            }
            next = ASK;
        } else if (next == EXHAUSTED) {
            const bool noneFound = (addressCursor & 0x7FFF) == 0;
            addressCursor |= 0x8000;
            if (inProgress > 0) return true;
            if (redirect != 0) return false;
            if (!nextVersion(ipsecRule)) {
                if (noneFound && ikeLogger->level > 0)
                    ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE, "Internal error (LP, 300, 0)");
                return false;
            }
            addressCursor = 0;
            next = POLICY;
        } else if (next == ASK) {
            if (!nextSaTrial(nullptr, remote, local)) {
                next = POLICY;
                continue;
            }
            if (remote.port == 0) remote.port = IKE_UDP_PORT;
            if (local.address == 0) ikeHost().getLocalAddr(remote, local);
            if (local.port == 0) local.port = LPARAMS::server.IKE.IKE_PORT.getValue();
            next = CREATE;
        } else {
            if (cursor != 1 && cursor != 2) return inProgress > 0;
            // A version with no table makes no SA: the next rule is tried.
            const IkeVersionOps* version = ikeVersionOps(cursor);
            IkeSa* sa = nullptr;
            if (version != nullptr)
                sa = version->createSa((IkeSaGoal)goal, (IkeExchangeType)exchangeType, rules[cursor], local, remote);
            if (sa == nullptr) {
                next = POLICY;
                continue;
            }
            sa->redirectIp = 0;
            if (ikeSaList.addSa(sa, nullptr, nullptr) == nullptr) return inProgress > 0;
            IkeSaTrial& trial = trials[currentSlot];
            trial.sa = sa;
            if (trial.flags & IKE_TRIAL_NATT_PORTS) sa->switchPorts(nullptr);
            sa->started(0, redirect != 0);
            ++inProgress;
            pass = 1;
            post = sa;
            return true;
        }
    }
}

bool IkeRequestCreateIkeSa::createSa(const IkeExchange* x, IkeSa* redirected, IkeSa* failed) {
    const InUse inUse(*this);
    if (x == nullptr && redirected == nullptr && failed == nullptr &&
        !nextVersion(first != nullptr ? first->ipsecRule : IPSEC_RULE_ID_INVALID)) {
        if (ikeLogger->level > 0)
            ikeLogger->logEvent(IkeLogger::lid, 0, LOG_MSG_IKE_CANNOT_INITIANE_EXCHANGE_INITIATOR);
        return false;
    }
    if (x != nullptr && failed == nullptr) failed = x->sa();
    const unsigned policy = serversPolicy();
    const unsigned limit = policy == 0 ? 1 : policy;  // FIRST and SEQ run one at a time
    bool startedOne = false;

    for (;;) {
        IkeSa* post = nullptr;
        bool runStopAll = false;
        {
            Lock lock(mutex);
            const bool freeSlot = takeSlot(failed);
            if (failed != nullptr) {
                if (endTrial(failed)) return pass ? true : inProgress > 0;
            } else if (x != nullptr && x->sa() != nullptr) {
                setLow(x->sa(), inProgress + 1u);
            }

            pass = 0;
            if (stopped || winner != 0) {
                runStopAll = true;
            } else if (inProgress >= limit || !freeSlot || (startedOne && (policy == 0 || redirect != 0))) {
                return inProgress > 0;
            } else {
                const bool answer = startTrial(x, failed, redirected, policy, post);
                if (post == nullptr) return answer;
            }
        }
        if (runStopAll) return !stopAll();
        // The trial's first exchange runs with no creation lock held.
        startedOne = true;
        post->processEventNR(this, false);
        ikeSaList.releaseSa(post);
        failed = nullptr;
        x = nullptr;
        redirected = nullptr;
    }
}

bool IkeRequestCreateIkeSa::stopAll() {
    std::vector<IkeSa*> others;
    {
        Lock lock(mutex);
        stopped = 1;
        if (pass) return false;
        pass = 1;
        for (const IkeSaTrial& t : trials)
            if (t.sa != nullptr && t.sa->mySpi != winner && ikeSaList.addRef(t.sa)) others.push_back(t.sa);
    }
    for (IkeSa* sa : others) {
        IkeRequestDeleteIkeSa del(ikeReason(IKE_DEL_ERRONEOUS));
        sa->processEventNR(&del, false);
        ikeSaList.releaseSa(sa);
    }
    Lock lock(mutex);
    pass = 0;
    return inProgress == 0;
}

void IkeRequestCreateIkeSa::cancel(IkeSa* sa) {
    const InUse inUse(*this);
    if (!createSa(nullptr, nullptr, sa)) end(sa, nullptr);
}

void IkeRequestCreateIkeSa::finish(const IkeExchange* x) {
    const InUse inUse(*this);
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    bool over;
    if (sa != nullptr && sa->reached(IKE_STATE_AUTHENTICATED)) {
        bool twin;
        uint64_t won;
        {
            Lock lock(mutex);
            if (winner == 0) winner = sa->mySpi;
            won = winner;
            twin = won != sa->mySpi;
        }
        if (twin) {
            Lock saLock(*sa);
            if (!(sa->deleteWord >= 1 && sa->deleteWord <= ikeReason(IKE_DEL_ERRONEOUS)))
                sa->deleteWord = ikeReason(IKE_DEL_ERRONEOUS);
        }
        sa->created(twin ? won : 0, redirect != 0);
        {
            Lock lock(mutex);
            for (IkeSaTrial& t : trials)
                if (t.sa == sa) {
                    t = IkeSaTrial();
                    --inProgress;
                    break;
                }
        }
        if (twin) {
            Lock lock(mutex);
            over = inProgress == 0 && !(stopped && pass);
        } else {
            // Every request that waited moves to the winner.
            std::vector<IkeRequestCreateSa*> waiting;
            {
                Lock lock(mutex);
                if (first != nullptr) waiting.push_back(first);
                waiting.insert(waiting.end(), queue.begin(), queue.end());
                first = nullptr;
                queue.clear();
            }
            for (IkeRequestCreateSa* r : waiting) {
                if (r->reqFlags & IKE_REQ_DONE) {
                    r->finish(nullptr);
                } else {
                    r->reqFlags &= (uint8_t)~IKE_REQ_HELD;
                    sa->processEventNR(r, false);
                }
            }
            over = stopAll();
        }
    } else if (sa != nullptr) {
        sa->updateCnd(x);
        over = !createSa(x, nullptr, nullptr);
    } else {
        Lock lock(mutex);
        over = inProgress == 0 && !(stopped && pass);
    }
    if (over) end(sa, x);
}

void IkeRequestCreateIkeSa::end(const IkeSa* failed, const IkeExchange* x) {
    const uint16_t code = failed != nullptr ? (uint16_t)(failed->getDeleteWord() >> 16) : 0;
    std::string text = failed != nullptr ? failed->endText() : std::string();
    // An SA whose deletion is still to come has no reason yet: its last exchange's failure stands for it.
    if (text.empty() && x != nullptr) text = x->failureText();
    {
        Lock lock(mutex);
        if (frames_ != 0) {
            if (!endDue_) {
                endCode_ = code;
                failure_ = text;
            }
            endDue_ = true;
            return;
        }
        failure_ = text;
    }
    createIkeSaReqList.removeRequest(this, code);
}

IkeRequestCreateIkeSa::InUse::InUse(IkeRequestCreateIkeSa& node) : node_(node) {
    Lock lock(node_.mutex);
    ++node_.frames_;
}

IkeRequestCreateIkeSa::InUse::~InUse() {
    uint16_t code;
    {
        Lock lock(node_.mutex);
        if (--node_.frames_ != 0 || !node_.endDue_) return;
        node_.endDue_ = false;
        code = node_.endCode_;
    }
    createIkeSaReqList.removeRequest(&node_, code);  // the node is gone after this
}

// ---- the list ----

IkeCreateIkeSaReqList::~IkeCreateIkeSaReqList() { clear(); }

bool IkeCreateIkeSaReqList::processRequest(IkeRequestCreateSa* request, IkeRequestGetIkeSa* get, IkeSa* redirected) {
    uint32_t redirect = 0;
    if (redirected != nullptr) {
        Lock lock(*redirected);
        redirect = redirected->redirectIp;
    }
    IkeSa* postOn = nullptr;
    IkeRequestCreateIkeSa* fresh = nullptr;
    {
        Lock lock(mutex_);
        postOn = get->getIkeSa(request, redirect);
        if (postOn == nullptr) {
            for (IkeRequestCreateIkeSa& node : nodes_) {
                if (node.goal != get->goal) continue;
                bool match;
                {
                    Lock nodeLock(node.mutex);
                    match = redirect != 0 ? node.redirect == redirect
                                          : node.firstRequest() != nullptr &&
                                                node.firstRequest()->ipsecRule == request->ipsecRule;
                }
                if (!match) continue;
                if (node.processRequest(request)) return true;
                const uint64_t won = node.winnerRef();
                if (won != 0 && (postOn = ikeSaList.getSa(won)) != nullptr) break;
            }
        }
        if (postOn == nullptr) {
            nodes_.emplace_back(*get, redirect);
            fresh = &nodes_.back();
            (void)fresh->processRequest(request);  // a creation made here is not stopped and has its versions left
        }
    }
    if (postOn != nullptr) {
        postOn->processEventNR(request, false);
        ikeSaList.releaseSa(postOn);
        return true;
    }
    bool going;
    {
        const IkeRequestCreateIkeSa::InUse inUse(*fresh);
        going = fresh->createSa(nullptr, redirected, nullptr);
        if (!going) fresh->finish(nullptr);  // removes it (when this frame ends): the request fails
    }
    return going;
}

void IkeCreateIkeSaReqList::removeRequest(IkeRequestCreateIkeSa* node, uint16_t code) {
    std::list<IkeRequestCreateIkeSa> gone;
    {
        Lock lock(mutex_);
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
            if (&*it == node) {
                node->setError(code);
                gone.splice(gone.begin(), nodes_, it);
                break;
            }
    }
    // Destroyed here, with no list lock held: it fails its waiting requests.
}

size_t IkeCreateIkeSaReqList::size() const {
    Lock lock(mutex_);
    return nodes_.size();
}

void IkeCreateIkeSaReqList::clear() {
    std::list<IkeRequestCreateIkeSa> gone;
    Lock lock(mutex_);
    gone.splice(gone.begin(), nodes_);
}

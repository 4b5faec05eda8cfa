// The synchronous query over a live exchange and its IKE SA, and the
// asynchronous copy a host answers later.
#include "ike/ike_query.h"

#include <atomic>

#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "settingstore/server.h"

// Lets a host inspect a live exchange and its IKE SA and give a verdict, at once or later. The
// getters reach the SA through the exchange and cope with there being none; done writes the
// verdict into the exchange's result. For a late answer, async makes a heap copy that both the
// host and exchange->pendingQuery point to. Its done queues it on the SA, whose thread runs
// process to set the verdict and resume the step. A null exchange in the copy, set under its lock,
// tells whichever side lets go second to delete it.
IkeQuery* IkeSyncQuery::async() {
    // Resume code 0: the asking row cannot be resumed. One pending query per exchange.
    if (resumeCode == 0 || exchange->pendingQuery != nullptr) return nullptr;
    IkeAsyncQuery* q = new IkeAsyncQuery(*this);
    exchange->pendingQuery = q;
    return q;
}

uint64_t IkeSyncQuery::getSaRef() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->mySpi : 0;
}

uint8_t IkeSyncQuery::getIkeVersion() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->version : 0;
}

uint8_t IkeSyncQuery::getSaGoal() const {
    IkeSa* sa = exchange->sa();
    if (sa == nullptr) return 0;
    basekit::ObjectLevelLockable::Lock lock(*sa);
    return sa->goal;
}

// The pointer leads into the SA itself, so it must not be used longer than the SA lives.
const IkeIpPort* IkeSyncQuery::getLocalIpPort() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->local : nullptr;
}

const IkeIpPort* IkeSyncQuery::getRemoteIpPort() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->remote : nullptr;
}

const IkeId* IkeSyncQuery::getMyId() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? &sa->myIdent : nullptr;
}

const IkeId* IkeSyncQuery::getPeerId() const {
    IkeSa* sa = exchange->sa();
    // IKE_ID_NONE means the SA holds no peer identity yet; the exchange's parameter for this slot
    // then stands in. getPeerIdRef has no such fallback.
    if (sa != nullptr && sa->peerIdent.type() != IKE_ID_NONE) return &sa->peerIdent;
    return static_cast<const IkeId*>(exchange->getQueryParam(IKE_QP_PEER_ID, slot));
}

uint64_t IkeSyncQuery::getPeerIdRef() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->peerIdent.idref() : 0;
}

IKE_RULE_ID IkeSyncQuery::getIkeRule() const {
    IkeSa* sa = exchange->sa();
    return sa != nullptr ? sa->ikeRule : IKE_RULE_ID_INVALID;
}

uint32_t IkeSyncQuery::getExchangeDeadline() const {
    IkeSa* sa = exchange->sa();
    auto& ike = LPARAMS::server.IKE;
    const uint32_t et = ike.EXCHANGE_TIMEOUT.getValue(), set = ike.SHORT_EXCHANGE_TIMEOUT.getValue();
    uint32_t deadline = (uint32_t)exchange->deadline;
    // For an initiator whose SA is not yet acked the deadline moves forward: with timeouts of 60
    // and 15, a deadline of 1000 becomes 955. Without the et >= set test the unsigned difference
    // would wrap and move it later instead.
    if (sa != nullptr && !sa->reached(IKE_STATE_ACKED) && !exchange->isResponder() && et >= set) deadline -= et - set;
    return deadline;
}

// Records a verdict unless the exchange already has one. A nonzero error takes precedence and is
// kept in resultValue; without an error, code 1 writes 91 << 16 and other codes change nothing.
void IkeSyncQuery::done(uint16_t code, int error) {
    uint32_t& verdict = exchange->result;
    if (error != 0) {
        if (verdict == 0) {
            verdict = ikeReason(IKE_DEL_QUERY) | code;
            exchange->resultValue = (uint32_t)error;
        } else if (verdict == IKE_RESULT_NOT_STARTED) {
            exchange->started();
            verdict = ikeReason(IKE_DEL_QUERY) | code;
            exchange->resultValue = (uint32_t)error;
        }
    } else if (code == 1) {
        if (verdict == 0) {
            verdict = 91u << 16;
            exchange->resultValue = 0;
        } else if (verdict == IKE_RESULT_NOT_STARTED) {
            exchange->started();
            verdict = 91u << 16;
            exchange->resultValue = 0;
        }
    }
}

void* IkeSyncQuery::getParam(IkeQueryParam kind, uint32_t index) { return exchange->getQueryParam(kind, slot, index); }

bool IkeSyncQuery::setParam(IkeQueryParam kind, const uint8_t* data) {
    return exchange->setQueryParam(kind, slot, data);
}

bool IkeSyncQuery::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    if (addFn != nullptr) return addFn(exchange, kind, slot, item, data, length);
    return exchange->addQueryParam(kind, slot, item, data, length);
}

// ---- IkeAsyncQuery ----

namespace {
std::atomic<int> liveQueries{0};
}

IkeAsyncQuery::IkeAsyncQuery(const IkeSyncQuery& sync) : IkeSyncQuery(sync) { ++liveQueries; }

IkeAsyncQuery::~IkeAsyncQuery() { --liveQueries; }

int IkeAsyncQuery::live() { return liveQueries.load(); }

bool IkeAsyncQuery::isAlive() const {
    Lock lock(*this);
    return exchange != nullptr;
}

// The lock is held across the call: exchangeEnded needs it to detach the query, so the exchange
// cannot go away in the middle.
bool IkeAsyncQuery::setParam(IkeQueryParam kind, const uint8_t* data) {
    Lock lock(*this);
    return exchange != nullptr && IkeSyncQuery::setParam(kind, data);
}

bool IkeAsyncQuery::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    Lock lock(*this);
    return exchange != nullptr && IkeSyncQuery::addParam(kind, item, data, length);
}

void IkeAsyncQuery::done(uint16_t code, int error) {
    IkeSa* sa;
    {
        // Reading the SA and taking the reference share one lock, so the exchange cannot be
        // detached between the two.
        Lock lock(*this);
        sa = exchange != nullptr ? exchange->sa() : nullptr;
        if (sa != nullptr && !ikeSaList.addRef(sa)) {
            // The SA is dead: its exchange's end deletes the query.
            exchange = nullptr;
            return;
        }
        answerCode_ = code;
        answerError_ = error;
    }
    if (sa == nullptr) {
        // The exchange ended first: nobody else holds the query.
        delete this;
        return;
    }
    // The verdict is set when the answer runs on the SA's thread: until then
    // the exchange may end (its deadline), and only that thread may touch it.
    sa->processEventNR(this, false);
    ikeSaList.releaseSa(sa);
}

void IkeAsyncQuery::process(IkeSa* sa) {
    IkeExchange* x;
    {
        Lock lock(*this);
        x = exchange;
        exchange = nullptr;
    }
    if (x == nullptr) return;  // ended while the answer waited; the SA drops it
    // Cleared before the step resumes, so that the step may ask another asynchronous query; async
    // refuses while one is pending.
    x->pendingQuery = nullptr;
    // This plain synchronous copy needs x put back, because the exchange here is already null. Its
    // done writes the verdict instead of queueing the answer again.
    IkeSyncQuery verdict(*this);
    verdict.exchange = x;
    verdict.IkeSyncQuery::done(answerCode_, answerError_);
    x->step(this, resumeCode);
    sa->step(x);
}

void IkeAsyncQuery::release() {
    {
        // The lock belongs to this object, so its scope has to close before the delete.
        Lock lock(*this);
        if (exchange != nullptr) {
            exchange = nullptr;  // the exchange still points here: its end deletes us
            return;
        }
    }
    delete this;
}

void IkeAsyncQuery::exchangeEnded(IkeExchange* x) {
    IkeAsyncQuery* q = x->pendingQuery;
    if (q == nullptr) return;
    x->pendingQuery = nullptr;
    {
        Lock lock(*q);
        if (q->exchange != nullptr) {
            q->exchange = nullptr;  // the host still holds it; its done deletes it
            return;
        }
    }
    delete q;
}

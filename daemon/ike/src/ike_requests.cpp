// Requests: the request protocol (run, finish, copies), the ten bit
// requests and what each kind of request does on its SA.
#include "ike/ike_requests.h"

#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_storage.h"
#include "ike/ike_version.h"
#include "settingstore/server.h"

namespace {
// Carries work to an IKE SA as requests. By default process has runExchange choose the exchange
// type, obtain an exchange and step it; when that exchange ends, finish calls done, which reports
// the outcome or queues follow-up requests. Kinds of request override process to drop, delay or
// replace the exchange, and saReady to name the SA states they can run in. Bit requests differ:
// they are shared static objects, picked by a mark, that act on the SA directly.
unsigned shortTimeout() { return LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue(); }

// Runs the request's exchange on the SA; the SA examines it afterwards.
// Returns whether there was one.
bool runExchange(IkeRequest* r, IkeSa* sa, uint16_t code) {
    // The type depends on the SA's IKE version and has to be set before getExchange looks at the
    // request.
    r->setExchangeType(sa);
    IkeExchange* x = sa->getExchange(r);
    if (x != nullptr) x->step(r, code);
    sa->step(x);
    return x != nullptr;
}

// A failure of an ended exchange, for the completion actions.
bool failed(const IkeExchange* x) { return x == nullptr || !x->succeeded(); }
}  // namespace

// ---- the request protocol ----

void IkeRequest::process(IkeSa* sa) { runExchange(this, sa, 1); }

void IkeRequest::delEvent() {
    // A held copy survives being dropped by a queue; its holder has to call finish. cancel makes
    // no such exception.
    if (!(reqFlags & IKE_REQ_HELD)) finish(nullptr);
}

void IkeRequest::cancel(IkeSa*) { finish(nullptr); }

bool IkeRequest::saReady(const IkeSa* sa) const { return sa->getState() > IKE_STATE_USER_AUTH; }

IkeRequest* IkeRequest::hold() {
    IkeRequest* copy = static_cast<IkeRequest*>(clone());
    if (copy != nullptr) copy->reqFlags |= IKE_REQ_HELD;
    return copy;
}

void IkeRequest::finish(const IkeExchange* x) {
    // The done bit keeps done from running again once it has returned true. For a copy that is not
    // held, finish(x) runs done and keeps the object, and a later finish(nullptr) just deletes it.
    // A held copy goes at the first completed finish, while an original is not deleted here.
    if (!(reqFlags & IKE_REQ_DONE) && done(x)) reqFlags |= IKE_REQ_DONE;
    if (!(reqFlags & IKE_REQ_DONE)) return;  // kept alive, to be tried again
    if (isClone() && (x == nullptr || (reqFlags & IKE_REQ_HELD))) delete this;
}

bool IkeRequest::setExchangeType(IkeSa* sa) {
    const IkeVersionOps* version = ikeVersionOps(sa->majorVersion());
    return version != nullptr && version->setExchangeType(this, sa);
}

// Also prepares the request for the SA found, since the exchange type depends on its version.
// Reference 0 is answered without a lookup.
IkeSa* IkeRequest::getSa(uint64_t ref) {
    if (ref == 0) return nullptr;
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa != nullptr) setExchangeType(sa);
    return sa;
}

const char* describeError(uint16_t code) {
    switch (code) {
        case 10: return "IKE is clearing";
        case 70: return "IKE Peer reported fatal error";
        case 78: return "IKE SA deleted";
        case 88: return "IKE Connection timeout";
        case 90: return "IKE Peer reported error";
        case 100:
        case 101: return "IKE Authentication failed";
        default: return "IKE Error";
    }
}

// ---- the bit requests ----

namespace {

// Writes the SA's cluster record of a section, for an SA meant for the
// cluster once established on an active node.
void clusterRecord(IkeSa* sa, unsigned short section) {
    uint16_t cf;
    IKE_RULE_ID rule;
    uint8_t s;
    uint32_t expiry;
    {
        // The fields are copied under one lock so that they agree with each other; the host is
        // called after it is released.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        cf = sa->constFlags;
        rule = sa->ikeRule;
        s = sa->state;
        expiry = (uint32_t)sa->expiryTime();
    }
    if (!(cf & IKE_SA_HA_ACTIVE) || rule == IKE_RULE_ID_PMP || !ikeSaReached(s, IKE_STATE_ESTABLISHED) ||
        ikeSaList.haMode() != IKE_HA_ACTIVE)
        return;
    // Section 1 creates the cluster record and needs the expiry; other sections update an existing
    // one. A null result means there is nothing to write to.
    IkeSaStorageExport* out =
        section == 1 ? ikeHost().haExportIkeSa(sa->mySpi, expiry) : ikeHost().haUpdateIkeSa(sa->mySpi);
    if (out != nullptr) out->commit(sa->exportSa(section, *out));
}

class NodePassive : public IkeBitRequest {
public:
    NodePassive() : IkeBitRequest(IKE_MARK_NODE_PASSIVE) {}
    void process(IkeSa* sa) override {
        if (sa->reached(IKE_STATE_ESTABLISHED))
            sa->clear();
        else
            sa->destroy(ikeReason(IKE_DEL_NODE_PASSIVE));
    }
};

class SaCreated : public IkeBitRequest {
public:
    SaCreated() : IkeBitRequest(IKE_MARK_SA_CREATED) {}
    void process(IkeSa* sa) override {
        // The state comes first, because requests judge by it in saReady whether they can run, and
        // processRequests then looks at the waiting ones.
        sa->status(IKE_STATE_ESTABLISHED);
        sa->created(0, false);
        sa->processRequests(0);
    }
};

class StartNextExchange : public IkeBitRequest {
public:
    StartNextExchange() : IkeBitRequest(IKE_MARK_START_NEXT) {}
    void process(IkeSa* sa) override {
        // The cast picks the getExchange overload for requests over the one for messages. The null
        // request means that no request asks for this exchange.
        IkeExchange* x = sa->getExchange(static_cast<IkeRequest*>(nullptr));
        if (x != nullptr) x->step(this, 1);
        sa->step(x);
    }
};

class Pause : public IkeBitRequest {
public:
    Pause() : IkeBitRequest(IKE_MARK_PAUSE) {}
    void process(IkeSa* sa) override { sa->shortenExchangesTimeouts(shortTimeout()); }
};

class Continue : public IkeBitRequest {
public:
    Continue() : IkeBitRequest(IKE_MARK_CONTINUE) {}
    void process(IkeSa* sa) override { sa->processRequests(0); }
};

class ClusterRecord : public IkeBitRequest {
public:
    ClusterRecord(unsigned bit, unsigned short section) : IkeBitRequest(bit), section_(section) {}
    void process(IkeSa* sa) override { clusterRecord(sa, section_); }

private:
    unsigned short section_;
};

class AccessSaInfo : public IkeBitRequest {
public:
    AccessSaInfo() : IkeBitRequest(IKE_MARK_ACCESS_INFO) {}
    void process(IkeSa* sa) override {
        IkeSaInfo info;
        sa->getInfo(info);
        IkeSaInfoAccessor access(sa, info);
        infoAccessIkeSa(access, 0);
    }
};

NodePassive g_nodePassive;
SaCreated g_saCreated;
StartNextExchange g_startNext;
Pause g_pause;
Continue g_continue;
ClusterRecord g_export(IKE_MARK_EXPORT, 1);
ClusterRecord g_counters(IKE_MARK_UPDATE_COUNTERS, 129);
ClusterRecord g_address(IKE_MARK_UPDATE_ADDRESS, 130);
ClusterRecord g_lifetime(IKE_MARK_UPDATE_LIFETIME, 131);
AccessSaInfo g_access;

}  // namespace

// These names refer to the same objects that ikeMarker returns, so a request has one address
// whichever way it is reached.
IkeBitRequest& reqNodePassive = g_nodePassive;
IkeBitRequest& reqSaCreated = g_saCreated;
IkeBitRequest& reqStartNextExchange = g_startNext;
IkeBitRequest& reqPause = g_pause;
IkeBitRequest& reqContinue = g_continue;
IkeBitRequest& reqExportSa = g_export;
IkeBitRequest& reqUpdateCounters = g_counters;
IkeBitRequest& reqUpdateAddress = g_address;
IkeBitRequest& reqUpdateLifetime = g_lifetime;
IkeBitRequest& reqAccessSaInfo = g_access;

IkeBitRequest* ikeMarker(unsigned bit) {
    switch (bit) {
        case IKE_MARK_NODE_PASSIVE: return &g_nodePassive;
        case IKE_MARK_SA_CREATED: return &g_saCreated;
        case IKE_MARK_START_NEXT: return &g_startNext;
        case IKE_MARK_PAUSE: return &g_pause;
        case IKE_MARK_CONTINUE: return &g_continue;
        case IKE_MARK_EXPORT: return &g_export;
        case IKE_MARK_UPDATE_COUNTERS: return &g_counters;
        case IKE_MARK_UPDATE_ADDRESS: return &g_address;
        case IKE_MARK_UPDATE_LIFETIME: return &g_lifetime;
        case IKE_MARK_ACCESS_INFO: return &g_access;
        default: return nullptr;
    }
}

// ---- requests that may need a new IKE SA ----

void IkeRequestCreateSa::processCreateIPsecSaRequest(IkeSa* sa, const FILTER_ID* filter) {
    // The configuration wait below concerns IKEv1 and new SAs only; a rekey passes a null filter
    // and goes straight to its exchange.
    if (sa->majorVersion() != 1 || filter == nullptr) {
        IkeRequest::process(sa);
        return;
    }
    const uint8_t prog = ikeSaProgress(sa->getState());
    if (prog >= IKE_STATE_CONFIGURED) {
        IkeRequest::process(sa);
    } else if (prog == IKE_STATE_CONFIGURING) {
        sa->scheduleRequest(this, false);  // configuring: wait for it
    } else if (!ikeHost().lpIkeCfgForceParams(sa->ikeRule, sa->peerIdent, nullptr, sa->logIdent())) {
        IkeRequest::process(sa);
    } else if (!sa->acceptsPushedConfig()) {
        // Fails at once; the run loop's release then only deletes the copy.
        if (done(nullptr)) reqFlags |= IKE_REQ_DONE;
    } else {
        IkeRequestIkeCfg push(3);
        sa->processEventNR(&push, true);
        sa->scheduleRequest(this, true);
        // This state sends further create requests into the waiting branch above, so the
        // configuration is not pushed once per request.
        sa->status(IKE_STATE_CONFIGURING);
    }
}

void IkeRequestCreateIPsecSa::process(IkeSa* sa) { processCreateIPsecSaRequest(sa, &filter); }

// Reports a failed creation to the host, unless reporting is off. It returns true on every path,
// so the request is not retried.
bool IkeRequestCreateIPsecSa::done(const IkeExchange* x) {
    if (noReport || !failed(x)) return true;
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    // Without an SA, or with one that never got as far as being configured, the failure is
    // reported as final.
    const bool final = sa == nullptr || !sa->reached(IKE_STATE_CONFIGURED);
    IkeSimpleTrSel selector;
    selector.side[0] = trsel.first[0];
    selector.side[1] = trsel.first[1];
    std::string why = x != nullptr ? x->failureText() : std::string();
    if (why.empty()) why = failure;
    ikeHost().sadbErrorCreateSaBundle(filter, selector, final, x != nullptr ? x->logIdent() : IkeLogger::lid, why);
    return true;
}

void IkeRequestRekeyIPsecSa::process(IkeSa* sa) {
    // Nothing to rekey when the SA is gone, the peer is rekeying or deleting
    // it, or the peer's rekey replaced it already (its deletion follows).
    for (unsigned p = 0; p < 3; ++p) {
        // An SPI of 0 means the old bundle has no SA of that protocol. One unusable SPI is enough
        // to drop the whole rekey.
        if (oldSpi[p] == 0) continue;
        if (ikeHost().sadbInSaStatus((IkeProtocolNumber)p, oldSpi[p]) != 2 ||
            sa->operationInProgress(IKE_ROLE_RESPONDER, 0x600, p, oldSpi[p], true) || sa->isChildReplaced(p, oldSpi[p]))
            return;
    }
    processCreateIPsecSaRequest(sa, nullptr);
}

bool IkeRequestRekeyIPsecSa::done(const IkeExchange* x) {
    // A failed rekey leaves the old SAs in place unless the request is forced. Otherwise the old
    // SPIs go into one delete request, so that the whole bundle is removed together.
    if (failed(x) && !(reqFlags & IKE_REQ_FORCED)) return true;
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    if (sa == nullptr || (oldSpi[0] | oldSpi[1] | oldSpi[2]) == 0) return true;
    if (reason == IKE_DELSA_FORCED && !(sa->constFlags & IKE_SA_V2_A)) return true;
    IkeRequestDeleteIPsecSa del(reason);
    for (unsigned p = 0; p < 3; ++p)
        if (oldSpi[p] != 0) del.addSpi((IkeProtocolNumber)p, oldSpi[p]);
    sa->processEventNR(&del, false);
    return true;
}

namespace {
// Ends the management session a request carried when its exchange ended:
// with the failure's text, without one on success unless the session goes on.
void endSession(void* session, uint16_t error, const IkeExchange* x) {
    if (session == nullptr) return;
    // No exchange was run, so the request's own error supplies the text and there is no SA to
    // name.
    if (x == nullptr) {
        ikeHost().endPmpSession(session, 0, describeError(error));
        return;
    }
    IkeSa* sa = x->sa();
    const uint64_t ref = sa != nullptr ? sa->mySpi : 0;
    if (!x->succeeded()) {
        // The delete word keeps its code in the upper half: 0x004E0000 gives 78, reported as "IKE
        // SA deleted".
        const uint16_t code = sa != nullptr ? (uint16_t)(sa->getDeleteWord() >> 16) : error;
        ikeHost().endPmpSession(session, ref, describeError(code));
    } else if (x->resultValue == 0) {
        ikeHost().endPmpSession(session, ref, nullptr);
    }
}
}  // namespace

bool IkeRequestInitiatePmpSession::done(const IkeExchange* x) {
    endSession(session, error, x);
    return true;
}

// ---- the IKE SA's own requests ----

void IkeRequestDeleteIkeSa::runDeleteExchange(IkeSa* sa) {
    // Without an exchange there is no end at which done would destroy the SA, so it is destroyed
    // here.
    if (!runExchange(this, sa, 1)) sa->destroy(reason);
}

// Picks the furthest stage of deletion possible now: let the host keep the SA, destroy it without
// a message, wait for running exchanges, delete its child SAs, or send the delete itself. The
// waiting stages schedule this request again, so it can enter here several times and must decide
// from the SA's current state.
void IkeRequestDeleteIkeSa::process(IkeSa* sa) {
    if (ikeSaList.pendingDeleteCount() != 0) {
        IkeSaInfo info;
        sa->getInfo(info);
        IkeSaInfoAccessor access(sa, info);
        if (ikeHost().lpSaveIkeSaOnClear(sa->mySpi, access)) {
            ikeSaList.keepOnClear();
            return;
        }
    }
    const uint8_t s = sa->getState();
    // A dead SA, or one that has not reached authentication, is dropped without a delete exchange.
    if (!ikeSaAlive(s) || !ikeSaReached(s, IKE_STATE_AUTHENTICATING)) {
        sa->destroy(reason);
        return;
    }
    // On a passive node a cluster SA is removed locally, with no delete exchange run for it.
    if ((sa->constFlags & IKE_SA_HA_ACTIVE) && sa->ikeRule != IKE_RULE_ID_PMP && ikeSaList.haMode() == IKE_HA_PASSIVE) {
        sa->destroy(reason);
        return;
    }
    const unsigned phase = ikeSaPhase(s);
    // The state was set to deleted by an earlier run, so only the exchange remains to be done.
    if (phase == IKE_STATE_DELETED) {
        runDeleteExchange(sa);
        return;
    }
    if (sa->shortenExchangesTimeouts(shortTimeout())) {
        // Exchanges still run: the deletion waits for them.
        if (phase != IKE_STATE_DELETING && phase != IKE_STATE_DELETE_WAITING) {
            sa->scheduleRequest(this, true);
            sa->status(IKE_STATE_DELETE_WAITING);
        }
        return;
    }
    const unsigned code = reason >> 16;
    // The code sits in the upper half of reason, so 0x20000 tests bit 1 of the code. Code 10
    // passes both code tests, 72 fails the bit test and 78 is above the limit; those two go
    // straight to the SA's own delete.
    if (!(sa->constFlags & IKE_SA_V2_B) && code <= 74 && (reason & 0x20000) && ikeSaReached(s, IKE_STATE_WITH_IPSEC) &&
        (s > IKE_STATE_LIVE || phase >= IKE_STATE_DELETE_WAITING)) {
        std::vector<uint32_t> spis[3];
        ikeHost().sadbGetSaList(sa->mySpi, spis[0], spis[1], spis[2], sa->logIdent());
        if (!spis[0].empty() || !spis[1].empty() || !spis[2].empty()) {
            // The child SAs go first, at most 100 SPIs per request.
            IkeRequestDeleteIPsecSa* batch = nullptr;
            unsigned inBatch = 0;
            for (unsigned p = 0; p < 3; ++p)
                for (uint32_t spi : spis[p]) {
                    if (batch == nullptr) batch = new IkeRequestDeleteIPsecSa(IKE_DELSA_IKE_SA_DELETED);
                    batch->addSpi((IkeProtocolNumber)p, spi);
                    // The count runs across the protocols, so a batch can mix them: 250 SPIs go
                    // out as 100, 100 and 50. The rest is sent after the loops.
                    if (++inBatch == 100) {
                        batch->process(sa);
                        delete batch;
                        batch = nullptr;
                        inBatch = 0;
                    }
                }
            if (batch != nullptr) {
                batch->process(sa);
                delete batch;
            }
            sa->status(IKE_STATE_DELETING);
            // The request comes back to finish the job. Once the host lists no more child SAs for
            // this SA, it falls through to the delete of the SA itself.
            sa->scheduleRequest(this, true);
            sa->delTimer();
            sa->addTimer(1);
            sa->step(nullptr);
            return;
        }
    }
    // Set before the exchange, so that another run takes the short branch for deleted SAs above.
    sa->status(IKE_STATE_DELETED);
    runDeleteExchange(sa);
}

bool IkeRequestDeleteIkeSa::done(const IkeExchange* x) {
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    // The SA goes whether the delete exchange succeeded or failed; an unanswered delete does not
    // keep it alive.
    if (sa != nullptr) sa->destroy(reason);
    return true;
}

// User authentication runs in exactly the state that the default saReady still excludes.
bool IkeRequestXauth::saReady(const IkeSa* sa) const { return sa->getState() == IKE_STATE_USER_AUTH; }

bool IkeRequestXauth::done(const IkeExchange* x) {
    IkeSa* sa = x != nullptr ? x->sa() : nullptr;
    // A failed user authentication takes the SA with it, and the exchange's result becomes the
    // reason for the deletion.
    if (sa != nullptr && !x->succeeded()) {
        IkeRequestDeleteIkeSa del(x->result);
        sa->scheduleRequest(&del, false);
    }
    return true;
}

void IkeRequestHaSync::process(IkeSa* sa) {
    if (sa->clusterSyncNegotiated()) IkeRequest::process(sa);
}

bool IkeRequestHaSync::saReady(const IkeSa* sa) const { return sa->getState() > IKE_STATE_AUTHENTICATING; }

void IkeRequestSendQcdToken::process(IkeSa* sa) {
    // The secret is read on each run, so a changed setting takes effect. The guard follows the
    // string directly and wipes this local copy on return, also when the feature is disabled and
    // nothing is sent.
    std::string current = LPARAMS::server.IKE.QCD_SECRET.getValue();
    const secret::WipeOnExit wipeCurrent(current);
    const bool disabled = ikeQcdDisabled(current, false);
    secret = current;
    if (!disabled) IkeRequest::process(sa);
}

bool IkeRequestSendQcdToken::saReady(const IkeSa* sa) const { return sa->getState() > IKE_STATE_AUTHENTICATING; }

// ---- IPsec SA deletion ----

void IkeRequestDeleteIPsecSa::addSpi(IkeProtocolNumber protocol, uint32_t value) {
    // A list is a plain run of 4-byte SPIs in memory order. With two stored it holds 8 bytes, and
    // the third is written at offset 8, making 12.
    IkeData<8>& list = spis[protocol];
    const uint16_t n = list.size();
    std::vector<uint8_t> bytes(list.data(), list.data() + n);
    bytes.resize(n + 4u);
    memcpy(bytes.data() + n, &value, 4);
    // The byte size is kept in 16 bits, which limits the list; batches of 100 SPIs need at most
    // 400 bytes.
    list.assign(bytes.data(), (uint16_t)bytes.size());
}

uint32_t IkeRequestDeleteIPsecSa::spi(unsigned protocol, unsigned i) const {
    uint32_t v;
    // memcpy, because the bytes have no guaranteed alignment for a 32-bit read. The index is not
    // checked, so i must be below count(protocol).
    memcpy(&v, spis[protocol].data() + 4 * i, 4);
    return v;
}

bool IkeRequestDeleteIPsecSa::contains(unsigned protocol, uint32_t value) const {
    for (unsigned i = 0; i < count(protocol); ++i)
        if (spi(protocol, i) == value) return true;
    return false;
}

bool IkeRequestDeleteIPsecSa::saReady(const IkeSa* sa) const { return sa->getState() >= IKE_STATE_DELETING; }

void IkeRequestDeleteIPsecSa::process(IkeSa* sa) {
    // For these reasons a single SPI that is unknown, being worked on by either side or already
    // named in a waiting request drops the whole request, not just that SPI. Other reasons, such
    // as the batches sent while an IKE SA is deleted, go out unchecked.
    if (reason == IKE_DELSA_FORCED || reason == IKE_DELSA_EXPIRED || reason == IKE_DELSA_SYSTEM) {
        for (unsigned p = 0; p < 3; ++p)
            for (unsigned i = 0; i < count(p); ++i) {
                const uint32_t s = spi(p, i);
                if (ikeHost().sadbInSaStatus((IkeProtocolNumber)p, s) == 0 ||
                    sa->operationInProgress(IKE_ROLE_INITIATOR, 0x600, p, s, true) ||
                    sa->operationInProgress(IKE_ROLE_RESPONDER, 0x600, p, s, true) ||
                    sa->waitingRequest(0x600, p, s, false))
                    return;
            }
    }
    IkeRequest::process(sa);
}

// ---- transactions ----

IkeEvent* IkeRequestTransaction::clone() {
    // Cloning a copy returns the copy itself, so a request passed on repeatedly is duplicated
    // once.
    if (isClone()) return this;
    auto* c = new IkeRequestTransaction;
    // Only the forced bit is taken over. A done or held bit from the original would make finish
    // skip done on the copy or delete it too early.
    c->reqFlags = (uint8_t)(IKE_REQ_COPY | (reqFlags & IKE_REQ_FORCED));
    c->exchangeType = exchangeType;
    c->word = word;
    c->identifier = identifier;
    c->attrClass = attrClass;
    c->awaitedType = awaitedType;
    c->value = value;
    if (!message.empty()) {
        memcpy(c->message.allocate(message.size()), message.data(), message.size());
        c->message.currentPld = message.currentPld;
        c->message.peerVids = message.peerVids;
        c->message.ownVids = message.ownVids;
        c->message.log.setLevel(message.log.level());
    }
    c->form = form;
    c->data = data;
    c->text = text;
    c->session = session;
    c->pmpCell = pmpCell;
    return c;
}

void IkeRequestTransaction::process(IkeSa* sa) { runExchange(this, sa, 0xF000); }

bool IkeRequestTransaction::saReady(const IkeSa* sa) const {
    // Class 2 belongs to user authentication and runs during that state alone; other classes wait
    // until it is over.
    return attrClass == 2 ? sa->getState() == IKE_STATE_USER_AUTH : sa->getState() > IKE_STATE_USER_AUTH;
}

bool IkeRequestTransaction::done(const IkeExchange* x) {
    endSession(session, error, x);
    return true;
}

// ---- liveness and notifications ----

bool IkeRequestCheckLiveness::saReady(const IkeSa* sa) const {
    const uint8_t s = sa->getState();
    return s >= IKE_STATE_REKEY_RUNNING && ikeSaReached(s, IKE_STATE_ESTABLISHED);
}

void IkeRequestCheckLiveness::process(IkeSa* sa) {
    time_t last;
    uint32_t features;
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        last = sa->lastLiveness;
        features = sa->vids;
    }
    // IKEv1 needs the peer's DPD vendor id for this check, while later versions have liveness
    // checks of their own.
    if (sa->majorVersion() <= 1 && !(features & IKE_VIDS_DPD)) return;  // the peer did not agree
    // force skips this test but not the idle time below.
    if (!force && sa->checkLivenessInProgress()) return;
    // The comparison is strict: with a last sign of life at 1000 and an idle time of 60, the check
    // runs from 1061 on, not at 1060.
    if (last + (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() < ikeNow()) IkeRequest::process(sa);
}

void IkeRequestNotifyPeer::process(IkeSa* sa) {
    // For type 11 the state is looked up when the request runs, not when it was made: if the SPI
    // has become known, or our own operation on it is under way, the notification is dropped.
    if (type == 11 && (ikeHost().sadbInSaStatus(protocol, spi) != 0 ||
                       sa->operationInProgress(IKE_ROLE_INITIATOR, 0x300, protocol, spi, false)))
        return;
    IkeRequest::process(sa);
}

// ---- plain events ----

IkeEvent* IkeRequestUpdateIkeRule::clone() {
    auto* c = new IkeRequestUpdateIkeRule(rule);
    c->copy_ = true;
    return c;
}

void IkeRequestUpdateIkeRule::process(IkeSa* sa) {
    // The same lock under which clusterRecord reads the rule together with the SA's other fields.
    basekit::ObjectLevelLockable::Lock lock(*sa);
    sa->ikeRule = rule;
}

IkeEvent* IkeRequestUpdateRemoteIpPort::clone() {
    auto* c = new IkeRequestUpdateRemoteIpPort(address);
    c->copy_ = true;
    return c;
}

void IkeRequestUpdateRemoteIpPort::process(IkeSa* sa) { sa->updateRemoteIpPort(address); }

// ---- IKE SA rekey ----

IkeRequestRekeyIkeSa::IkeRequestRekeyIkeSa(IkeSa* old, uint32_t reason, bool deleteOld, uint64_t newRef)
    : IkeRequestGetIkeSa((IkeSaGoal)old->goal),
      oldRef(old->mySpi),
      newRef(newRef),
      reason(reason),
      deleteOld(deleteOld ? 1 : 0),
      natt((uint8_t)LPARAMS::server.IKE.NATT_POLICY.getValue()) {}

bool IkeRequestRekeyIkeSa::saReady(const IkeSa* sa) const {
    // The state test applies to the old SA alone, which must be rekeying and authenticated; on
    // another SA the request can run at once.
    if (sa->mySpi != oldRef) return true;
    const uint8_t s = sa->getState();
    return ikeSaPhase(s) == IKE_STATE_REKEYING && ikeSaReached(s, IKE_STATE_AUTHENTICATED);
}

bool IkeRequestRekeyIkeSa::done(const IkeExchange* x) {
    if (failed(x) && !(reqFlags & IKE_REQ_FORCED)) return true;
    // Either SA may be gone by now, so both are looked up by reference. What is found stays
    // referenced until the releases at the end.
    IkeSa* old = ikeSaList.getSa(oldRef);
    IkeSa* heir = ikeSaList.getSa(newRef);
    if (heir != nullptr) {
        if (old != nullptr) {
            {
                basekit::ObjectLevelLockable::Lock lock(*old);
                old->successor = newRef;
            }
            // Moved before the new SA is told that it is created, because that event runs the
            // waiting requests, which then include the old SA's.
            old->transferRequests(heir);
        }
        // The peer holds the new SA whatever became of the old one meanwhile:
        // after a collision the old ref names our redundant SA, whose
        // deletion (sent before this) may already have ended it.
        heir->processEventNR(&reqSaCreated, false);
        if (heir->majorVersion() == 2) {
            IkeRequestSendQcdToken token;
            token.exchangeType = IKE_XCHG_INFO2;
            heir->processEventNR(&token, false);
        }
        // The old SA is deleted last, after its waiting requests have moved to the new one and its
        // successor is set.
        if (deleteOld && old != nullptr) {
            IkeRequestDeleteIkeSa del(reason);
            old->processEventNR(&del, false);
        }
    }
    if (old != nullptr) ikeSaList.releaseSa(old);
    if (heir != nullptr) ikeSaList.releaseSa(heir);
    return true;
}

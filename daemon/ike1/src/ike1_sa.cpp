// The IKEv1 SA and the IKEv1 entry points of the engine.
#include "ike/ike1_sa.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "basekit/locks.h"
#include "ike/ike1_notify.h"
#include "ike/ike_alg.h"
#include "ike/ike_clock.h"
#include "ike/ike_create.h"
#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_storage.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

// How long an SA the peer deleted still takes the peer's messages.
constexpr unsigned kPeerDeleteGrace = 1;

// Clearing the top bit starts the sequence in the lower half of the 32-bit range: 0xFFFFFFFF
// becomes 0x7FFFFFFF, so at least 2^31 increments remain before the counter wraps.
uint32_t randomSequence() {
    uint32_t v = 0;
    ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&v), 4);
    return v & 0x7FFFFFFFu;
}

// A message's log line of an invalid or inappropriate message (global
// logger or the SA's identity).
void logMessage(const TLogIdent& ident, unsigned id, IkeInMessage* m) {
    IkeLogBuffer why(3);
    m->describeError(why);
    // The argument types are packed four bits each, lowest first. Three strings need three
    // entries, in the order of the values that follow; adding a value means adding its type at the
    // next shift.
    ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, id, m->addressText, m->log.c_str(),
                        why.c_str());
}

}  // namespace

// Gives the seconds until the next liveness step. A count of 0 opens a new series and fixes its
// start and its limit, so peerVerified matters on that call alone. Later calls walk through the
// wait table and are cut to the time the series has left. With a limit of 30, 25 seconds gone and
// a table wait of 16, the result is 5.
uint32_t Ike1DPD::next(bool peerVerified) {
    const time_t now = ikeNow();
    if (count == 0) {
        seriesStart = now;
        limit = peerVerified ? (uint32_t)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue()
                             : (uint32_t)LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
    }
    const uint32_t w =
        ikeBackoffInitiator.waits[count < ikeBackoffInitiator.lastIndex ? count : ikeBackoffInitiator.lastIndex];
    // The count stops at the last index, so a long series repeats the longest step instead of
    // reading past the table.
    if (count < ikeBackoffInitiator.lastIndex) ++count;
    const time_t end = seriesStart + (time_t)limit;
    // Once the end has passed this is 0 instead of a negative time wrapped to a huge wait, and the
    // function then returns 0.
    const uint32_t left = end > now ? (uint32_t)(end - now) : 0;
    return w < left ? w : left;
}

// The initiating side: the rule is known from the start, the peer's SPI is still 0, and the
// responder flag is absent, which the lifetime and traffic checks below depend on.
Ike1Sa::Ike1Sa(IkeSaGoal goal, IkeExchangeType exchangeType, const IKE_RULE_ID& rule, const IkeIpPort& local,
               const IkeIpPort& remote)
    : IkeSa(IKE_VERSION_1, goal, exchangeType, 0, local, remote, rule, IKE_SA_V1, 0) {
    dpd.sequence = randomSequence();
}

// The responding side: the peer's SPI comes from its first message, while the rule stays
// IKE_RULE_ID_INVALID because none has been chosen yet.
Ike1Sa::Ike1Sa(uint8_t version, IkeExchangeType exchangeType, uint64_t peerSpi, const IkeIpPort& local,
               const IkeIpPort& remote, uint32_t conditionFlags)
    : IkeSa(version, IKE_GOAL_GENERIC, exchangeType, peerSpi, local, remote, IKE_RULE_ID_INVALID,
            IKE_SA_V1 | IKE_SA_RESPONDER, conditionFlags) {
    dpd.sequence = randomSequence();
}

// Used for an imported SA. The random sequence is a fallback: importDpd replaces it when the
// stored state holds one.
Ike1Sa::Ike1Sa(uint8_t version, uint64_t saRef, IkeExchangeType exchangeType, uint16_t constFlags)
    : IkeSa(version, saRef, exchangeType, constFlags | IKE_SA_V1) {
    dpd.sequence = randomSequence();
}

// The timer and the slots hold pointers to this object, so they are let go while the Ike1Sa part
// still exists; the base part is cleared last.
Ike1Sa::~Ike1Sa() {
    deleted();
    delDpdTimer();
    removeSlots();
    IkeSa::clear();
}

void Ike1Sa::removeSlots() {
    // Each slot drops its exchange (which completes and lets go of it).
    std::map<uint32_t, std::unique_ptr<IkeExchangeStub>> slots;
    // The map is emptied before any slot is cleared. If clearing a slot leads back into
    // delExchange, that call finds nothing under the message ID and cannot disturb this loop.
    slots.swap(exchanges);
    for (auto& s : slots) s.second->clear(true);
    for (auto& s : retired) s->clear(true);
    retired.clear();
}

void Ike1Sa::clear() {
    delDpdTimer();
    removeSlots();
    IkeSa::clear();
}

// Records a reason but does not end the SA itself. A word from 1 to 0x510385 is kept, so a reason
// set earlier in that range is not overwritten by the internal one.
void Ike1Sa::internalError() {
    Lock lock(*this);
    if (deleteWord == 0 || deleteWord > 0x510385u) deleteWord = ikeReason(IKE_DEL_INTERNAL);
}

// Takes ownership of x through the slot on success. On false, which means the message ID is
// already in use, x was not touched and the caller must still delete it, as both getExchange
// methods do.
bool Ike1Sa::addExchange(Ike1Exchange* x, uint32_t mid) {
    if (exchanges.count(mid) != 0) return false;
    auto slot = std::unique_ptr<IkeExchangeStub>(new Ike1ExchangeStub);
    slot->sa = this;
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards; the slot
    // itself stays at the same address inside the map.
    IkeExchangeStub* s = slot.get();
    exchanges.emplace(mid, std::move(slot));
    s->tieExchange(mid, x, x->exchangeGoal());
    return true;
}

// A slot may be returned whose exchange is already null. That is how a finished exchange is told
// from an unknown message ID, so callers must check both.
IkeExchangeStub* Ike1Sa::getExchangeStub(uint32_t mid) {
    auto it = exchanges.find(mid);
    return it == exchanges.end() ? nullptr : it->second.get();
}

// Phase 1, under message ID 0, takes precedence even if it is the excepted exchange. Otherwise
// there is an answer just when exactly two exchanges are active: with IDs 7 and 9 running and 7
// excepted it is 9, while with a third one running the choice would be ambiguous and the result is
// null.
IkeExchange* Ike1Sa::findExchange(IkeExchange* except) {
    auto phase1 = exchanges.find(0);
    if (phase1 != exchanges.end() && phase1->second->exchange != nullptr) return phase1->second->exchange;
    if (activeExchanges[IKE_ROLE_INITIATOR] + activeExchanges[IKE_ROLE_RESPONDER] != 2) return nullptr;
    for (auto& e : exchanges)
        if (e.second->exchange != nullptr && e.second->exchange != except) return e.second->exchange;
    return nullptr;
}

IkeExchange* Ike1Sa::findExchange(IkeProtocolNumber protocol, uint32_t spi) {
    for (auto& e : exchanges) {
        // A finished slot has a null exchange, for which dynamic_cast yields null, so it is
        // skipped here without a separate test.
        auto* x = dynamic_cast<Ike1Exchange*>(e.second->exchange);
        if (x != nullptr && x->related(protocol, spi, 0)) return x;
    }
    return nullptr;
}

// Takes a slot out of the map and tells whether other slots are left. The slot's memory outlives
// the call: it goes in a later delExchange, once its exchange pointer is null, or in removeSlots.
bool Ike1Sa::delExchange(const IkeExchangeStub* slot) {
    // Slots removed earlier go now, unless an exchange still points at one.
    for (auto it = retired.begin(); it != retired.end();) it = (*it)->exchange == nullptr ? retired.erase(it) : it + 1;
    slot->delTimer();
    auto it = exchanges.find(slot->mid);
    // The message ID alone is not enough: the map might hold a different slot under it, which must
    // stay.
    if (it != exchanges.end() && it->second.get() == slot) {
        // The caller may be the slot itself (its timer), which reads its SA
        // after this returns: the slot is freed later, not here.
        retired.push_back(std::move(it->second));
        exchanges.erase(it);
    }
    return !exchanges.empty();
}

// The index counts in message ID order, so it holds just as long as no slot is added or removed;
// an index past the end gives null, which ends an enumeration.
IkeExchangeStub* Ike1Sa::getExchangeInfo(unsigned index) {
    if (index >= exchanges.size()) return nullptr;
    auto it = exchanges.begin();
    std::advance(it, index);
    return it->second.get();
}

// Three classes of request are told apart once the request accepts the SA. Creating or rekeying an
// IKE SA needs no free window but waits during a pause; deletions need a free window but run
// during a pause; everything else needs both.
bool Ike1Sa::mayInitExchange(const IkeRequest* request, bool paused) {
    if (!request->saReady(this)) return false;
    const unsigned t = request->reqType();
    if (t == IKE_REQ_CREATE_IKE_SA || t == IKE_REQ_REKEY_IKE_SA) return !paused;
    const bool window = activeExchanges[IKE_ROLE_INITIATOR] < LPARAMS::server.IKE.WNDSIZE_INITIATOR.getValue();
    if (t == IKE_REQ_DELETE_IKE_SA || t == IKE_REQ_DELETE_IPSEC_SA) return window;
    return !paused && window;
}

// Starts an exchange for a local request. A null result has two meanings: the request was put back
// with scheduleRequest for later, or no exchange could be made and internalError recorded that.
IkeExchange* Ike1Sa::getExchange(IkeRequest* request) {
    if (!mayInitExchange(request, ikeSaList.paused())) {
        scheduleRequest(request, false);
        return nullptr;
    }
    uint32_t mid = 0;
    const unsigned t = request->reqType();
    // Message ID 0 belongs to phase 1, so creation and rekeying keep it. Other requests draw
    // random IDs until one is neither 0 nor in the map, which includes the IDs of finished
    // exchanges still held there.
    if (t != IKE_REQ_CREATE_IKE_SA && t != IKE_REQ_REKEY_IKE_SA) {
        do {
            ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&mid), 4);
        } while (mid == 0 || exchanges.count(mid) != 0);
    }
    Ike1Exchange* x = nullptr;
    switch (request->exchangeType) {
        case IKE_XCHG_MAIN: x = newIke1ExchangeMM(request, this); break;
        case IKE_XCHG_AGGRESSIVE: x = newIke1ExchangeAM(request, this); break;
        case IKE_XCHG_QUICK: x = newIke1ExchangeQM(request, this); break;
        case IKE_XCHG_INFO1: x = newIke1ExchangeIX(request, this); break;
        case IKE_XCHG_TRANSACTION: x = newIke1ExchangeTX(request, this); break;
        default: break;
    }
    // Null comes from a factory that refused or from an exchange type without a case above, such
    // as IKE_XCHG_NONE.
    if (x == nullptr) {
        internalError();
        return nullptr;
    }
    // A drawn ID was just checked against the map, so this guards mainly phase 1, where slot 0 may
    // be occupied already.
    if (!addExchange(x, mid)) {
        delete x;
        internalError();
        return nullptr;
    }
    // Started last, when the exchange is already tied to its slot and can be found by message ID.
    x->init(this, request);
    return x;
}

// Finds the exchange a received message belongs to, or opens one as responder. Null means the
// message needs no further handling by an exchange: it was a repeat, was ignored, or was refused.
IkeExchange* Ike1Sa::getExchange(IkeInMessage* m) {
    const IkeHeader h = m->header();
    // Slots opened by received messages are keyed by the htonl form of the header value, so a
    // lookup must convert in the same way. Phase 1 is 0 in either byte order.
    const uint32_t mid = htonl(h.messageId());
    const bool detail = logLevel() >= 2;
    IkeExchangeStub* slot = getExchangeStub(mid);
    if (slot != nullptr && slot->exchange != nullptr) return slot->exchange;
    // The exchange has ended but its slot remembers the last message. The peer may have missed
    // that answer, so it is sent again instead of opening a second exchange under the same ID.
    if (slot != nullptr) {
        {
            Lock lock(*this);
            ++stats.oldReceived;
        }
        if (detail) ikeLogger->logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_RCVD_OLD_MESSAGE, m->addressText);
        // The low seven bits hold the count; if they are 0, nothing was sent and there is nothing
        // to repeat.
        if ((slot->lastMessage.sendCount & 0x7F) != 0) slot->lastMessage.send(slot, m->local, m->remote, 0);
        return nullptr;
    }
    // Tested after the slot lookup, so a pause stops new exchanges but neither the running ones
    // nor the repeated answers.
    if (ikeSaList.paused()) {
        if (detail)
            ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4,
                                LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_2ARGS, m->addressText, "IKE is paused");
        return nullptr;
    }
    const uint32_t running = activeExchanges[IKE_ROLE_RESPONDER];
    // A full responder window drops the message without marking it invalid. As no slot was made, a
    // retransmission is judged afresh and can succeed once an exchange has ended.
    if (running >= LPARAMS::server.IKE.WNDSIZE_RESPONDER.getValue()) {
        if (detail)
            ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8,
                                LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_3ARGS, m->addressText, m->log.c_str(),
                                running);
        return nullptr;
    }
    // The state is read once so that the tests below agree with each other; s is the whole state
    // value, prog its progress part.
    const uint8_t s = getState(), prog = ikeSaProgress(s);
    Ike1Exchange* x = nullptr;
    bool allowed = false;
    switch (h.exchange()) {
        case IKE1_IDENTITY_PROTECTION:
            // Phase 1 can be opened just while the SA has made no progress; a second phase 1
            // exchange on the same SA is refused.
            allowed = prog == IKE_STATE_NEW;
            if (allowed) x = newIke1ExchangeMM(nullptr, this);
            break;
        case IKE1_AGGRESSIVE:
            allowed = prog == IKE_STATE_NEW;
            if (allowed) x = newIke1ExchangeAM(nullptr, this);
            break;
        case IKE1_INFORMATIONAL:
            // Informational exchanges have the loosest condition, so notifications and deletions
            // are still taken in states where new negotiations are not.
            allowed = !dead();
            if (allowed) x = newIke1ExchangeIX(nullptr, this);
            break;
        case IKE1_TRANSACTION:
            allowed = s >= IKE_STATE_REKEY_RUNNING && prog >= IKE_STATE_AUTHENTICATED;
            if (allowed) x = newIke1ExchangeTX(nullptr, this);
            break;
        case IKE1_QUICK_MODE:
            // Not while the SA's network parameters are being configured.
            allowed = s >= IKE_STATE_REKEY_RUNNING && prog >= IKE_STATE_ESTABLISHED && prog != IKE_STATE_CONFIGURING;
            if (allowed) x = newIke1ExchangeQM(nullptr, this);
            break;
        default: break;
    }
    if (!allowed) {
        // Quick Mode that arrives too early is not an error of the peer. It is dropped without
        // counting it as invalid, and a repeat after the configuration passes the state test
        // above.
        if (h.exchange() == IKE1_QUICK_MODE && prog == IKE_STATE_CONFIGURING) {
            if (detail)
                ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4,
                                    LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_2ARGS, m->addressText,
                                    "Network parameters are being configured for SA");
            return nullptr;
        }
        // An error found earlier is kept, since it describes the message better than the refusal
        // here.
        if (!m->hasError()) m->setError(120, IKE1_NTF_INVALID_EXCHANGE_TYPE);
        if (detail) logMessage(logIdent(), LOG_MSG_IKE_RCVD_INAPPROPRIATE_MESSAGE_REASON, m);
        countInvalid();
        endUnused();
        return nullptr;
    }
    if (x == nullptr) {
        endUnused();
        return nullptr;
    }
    if (!addExchange(x, mid)) {
        // The exchange is told of the failure before it is deleted; addExchange did not take it,
        // so it is still owned here.
        x->error(ikeReason(IKE_DEL_INTERNAL), 0xFFFE);
        delete x;
        endUnused();
        return nullptr;
    }
    // The null request marks the exchange as opened by the peer, in contrast to the request-driven
    // overload.
    x->init(this, nullptr);
    return x;
}

// Seconds after creation at which the SA timer is due. The initiator comes early enough to rekey:
// with a lifetime of 3600 and an exchange timeout of 60 that is 3540. If two timeouts do not fit,
// it uses just over half: lifetime 100 gives 51. The responder waits until one second after the
// end, 3601, and leaves rekeying to the peer.
uint32_t Ike1Sa::saTimerDue() const {
    const uint32_t l = expireTime, t = (uint32_t)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
    if (isResponder()) return l + 1;
    return 2 * t < l ? l - t : l / 2 + 1;
}

void Ike1Sa::setSaTimer() {
    // A lifetime of 0 means no limit, so no timer is needed.
    if (expireTime == 0) return;
    {
        Lock lock(*this);
        if (peerDeleteWord != 0) return;  // the SA timer ends it
    }
    const uint32_t d = saTimerDue();
    const time_t e = ikeNow() - creationTime;
    // The due time counts from creation, not from now: due at 3540 and 100 seconds old gives 3440.
    // A due time already passed becomes 1 second, never 0 or a negative value turned unsigned.
    addTimer(e < (time_t)d ? (unsigned)(d - e) : 1u);
}

// Handles the soft and the hard end of the lifetime. Before the hard end it may arrange a
// successor, then sets the timer for what remains, so with 3540 of 3600 seconds gone it runs again
// 60 seconds later and destroys the SA.
void Ike1Sa::expired(bool force) {
    if (successor == 0 && (force || goal == IKE_GOAL_PMP || goal == IKE_GOAL_PMPV2)) {
        // An SA that can already serve as heir spares a new negotiation. Its SPI is copied before
        // releaseSa, because the pointer must not be used afterwards.
        IkeSa* heir = ikeSaList.findHeir(this, 0);
        if (heir != nullptr) {
            {
                Lock lock(*this);
                successor = heir->mySpi;
            }
            ikeSaList.releaseSa(heir);
        } else {
            rekeySa(ikeReason(IKE_DEL_LIFETIME), false);
        }
    }
    const time_t hard = creationTime + (time_t)expireTime;
    if (ikeNow() >= hard) {
        destroy(ikeReason(IKE_DEL_LIFETIME));
    } else {
        addTimer((unsigned)(hard - ikeNow()));
    }
}

// Negotiates a replacement with the same goal, exchange type, rule and addresses. An SA below
// IKE_STATE_LIVE is left alone.
void Ike1Sa::rekeySa(uint32_t reasonWord, bool fromTraffic) {
    if (getState() < IKE_STATE_LIVE) return;
    auto* heir = new Ike1Sa((IkeSaGoal)goal, (IkeExchangeType)exchangeType, ikeRule, local, remote);
    heir->status(IKE_STATE_NEW);
    IkeSa* added = ikeSaList.addSa(heir, this, nullptr);
    // The old SA changes state after this test, so if the list does not take the heir, it stays as
    // it was and is not left marked as rekeying.
    if (added == nullptr) return;
    status(ikeSaInPhase(getState(), IKE_STATE_REKEYING));
    IkeRequestRekeyIkeSa request(this, reasonWord, fromTraffic, added->mySpi);
    // Presetting the type makes setExchangeType1 leave it alone, so the replacement uses the same
    // phase 1 exchange as this SA.
    request.exchangeType = exchangeType;
    added->started(mySpi, false);
    added->processEventNR(&request, true);
    ikeSaList.releaseSa(added);
}

// Compares encrypted traffic with the limits at two levels: close to a limit the initiator rekeys,
// at the limit either side destroys the SA. The counters are copied under the lock, and the
// actions run after it is released.
void Ike1Sa::checkTraffic() {
    uint64_t s;
    uint32_t m, a;
    {
        Lock lock(*this);
        s = stats.encBytesSent + stats.encBytesReceived;
        m = stats.encMessagesSent + stats.encMessagesReceived;
        a = activeExchanges[0] + activeExchanges[1];
    }
    // The margin leaves room for traffic still to come and grows with the active exchanges. With
    // two of them, a limit of 100000 bytes triggers at 100000 - 11264 - 6144 = 82592, and a limit
    // of 100 messages at 56. A limit of 0 is off. The 64-bit sums keep the additions from
    // wrapping.
    const bool soft = (expireTraffic != 0 && s + 11264u + 3072u * (uint64_t)a >= expireTraffic) ||
                      (expireEncMessages != 0 && (uint64_t)m + 36u + 4u * a >= expireEncMessages);
    if (!soft) return;
    if (!isResponder()) rekeySa(ikeReason(IKE_DEL_TRAFFIC_LIMIT), true);
    if ((expireTraffic != 0 && s >= expireTraffic) || (expireEncMessages != 0 && m >= expireEncMessages))
        destroy(ikeReason(IKE_DEL_TRAFFIC_LIMIT));
}

// The old timer is removed first, because timerKey can remember one timer only; a second would run
// without a way to cancel it.
void Ike1Sa::addDpdTimer(uint32_t seconds) {
    delDpdTimer();
    dpd.timerKey = timerService.addTimer(seconds, IKE_TIMER_VERSION, this);
}

void Ike1Sa::delDpdTimer() {
    if (dpd.timerKey == 0) return;
    // If the timer service can no longer take the timer back, it may have fired already, so the
    // event it left is withdrawn instead.
    if (!timerService.delTimer(dpd.timerKey, IKE_TIMER_VERSION, this)) removeEvent(&dftimer);
    dpd.timerKey = 0;
}

// Called when the peer ends the SA. The first reason wins, and an SA no longer alive is ignored.
// Instead of destroying at once, it sets the SA timer to the short grace time; processTimerEvent
// then destroys the SA with the recorded reason.
void Ike1Sa::endByPeer(uint32_t reasonWord) {
    {
        Lock lock(*this);
        if (peerDeleteWord != 0 || !ikeSaAlive(state)) return;
        peerDeleteWord = reasonWord;
    }
    // Probing for liveness makes no sense once the peer has said it is gone.
    delDpdTimer();
    // Deleting: no lookup for new work takes it; deletions of IPsec SAs still run.
    if (getState() >= IKE_STATE_DELETE_WAITING) status(IKE_STATE_DELETING);
    addTimer(kPeerDeleteGrace);
}

void Ike1Sa::processTimerEvent(unsigned kind) {
    uint32_t byPeer;
    {
        Lock lock(*this);
        byPeer = peerDeleteWord;
    }
    // This comes before the base class handling, so the SA timer set by endByPeer ends the SA and
    // is not taken for a lifetime event.
    if (kind == IKE_TIMER_SA && byPeer != 0) {
        destroy(byPeer);
        return;
    }
    // IKE_TIMER_VERSION is the kind addDpdTimer registers, so what remains below is liveness
    // checking; all other kinds belong to the base class.
    if (kind != IKE_TIMER_VERSION) {
        IkeSa::processTimerEvent(kind);
        return;
    }
    // The timer has fired, so its key is forgotten before anything below can set a new timer or
    // try to cancel this one.
    dpd.timerKey = 0;
    // A running series that has used up its limit ends the SA: with a start at 1000 and a limit of
    // 30, an event at 1030 or later declares the peer dead.
    if (dpd.seriesStart != 0 && ikeNow() - dpd.seriesStart >= (time_t)dpd.limit) {
        destroy(ikeReason(IKE_DEL_DEAD_PEER));
        return;
    }
    // With no series running and the peer verified, there is nothing to check; an unverified peer
    // is probed even then.
    if (dpd.seriesStart == 0 && (getFlags() & IKE_SA_VERIFIED)) return;
    IkeRequestCheckLiveness check(0);
    processEventNR(&check, false);
}

void Ike1Sa::getInfoLocked(IkeSaInfo& info, IkeInfoWords words) {
    IkeSa::getInfoLocked(info, words);
    if (!(words & IKE_INFO_WORD(features))) return;
    // Bit 0 stands for DPD and bit 1 for fragmentation, so a peer with both gives 3.
    info.features = ((vids & IKE_VIDS_DPD) ? 1u : 0u) | ((vids & IKE_VIDS_FRAGMENTATION) ? 2u : 0u);
}

void Ike1Sa::getFeatures(IkeLogBuffer& out) {
    uint32_t v, f;
    {
        // Both words are copied under one lock so that they match; the text is built without
        // holding it. With everything set it reads "DPD, IKEv1 Fragmentation (active)".
        Lock lock(*this);
        v = vids;
        f = flags;
    }
    if (v & IKE_VIDS_DPD) out << "DPD";
    if (v & IKE_VIDS_FRAGMENTATION) {
        if (v & IKE_VIDS_DPD) out << ", ";
        out << "IKEv1 Fragmentation";
        if (f & IKE_SA_FRAGMENTING) out << " (active)";
    }
}

// ---- cluster rows ----

namespace {

// Each key value is stored as two entries: typeTag holds its type number, tag its bytes. The name
// appears in the stored entry and in the log lines about missing or invalid fields.
struct Row {
    uint16_t typeTag, tag;
    const char* name;
};
// The position in this table is meaningful: keyField and reopenKey select the key by the same
// index, so the rows cannot be reordered on their own.
const Row kKeyRows[] = {{0x9881, 0x9081, "Last block"},
                        {0x9882, 0x9082, "SKEYID_d"},
                        {0x9883, 0x9083, "SKEYID_a"},
                        {0x9884, 0x9084, "SKEYID_e"}};
constexpr uint16_t kTagHashLen = 0x9080, kTagDpd = 0x9001;
// The provider exports key values as plain bytes (cryptoExportKey), so they
// come back as plain bytes, not as wrapped keys.
constexpr uint32_t kImportFlags = 0;

// Row 0 gives null because the last block is kept in phase1Block, outside the exported array; rows
// 1 to 3 map to exported[0] to exported[2]. Callers treat row 0 separately.
IkeData<32u>* keyField(Ike1Crypto& k, unsigned i) { return i == 0 ? nullptr : &k.exported[i - 1]; }

}  // namespace

bool Ike1Sa::exportSa(unsigned short section, IkeSaStorageExport& out) {
    if (!IkeSa::exportSa(section, out)) return false;
    exportFields(section, out);
    return true;
}

bool Ike1Sa::importSa(unsigned short section, IkeSaStorageImport& in, IkeIpPort* original) {
    // Held over the whole import, so no other holder of the lock sees a half-filled key set. The
    // base goes first, and nothing of the IKEv1 part is read if it fails.
    Lock lock(*this);
    if (!IkeSa::importSa(section, in, original)) return false;
    return importFields(section, in);
}

// Section 1 carries the keys and the DPD sequence, section 129 the sequence alone, so the sequence
// can be transferred without the keys. importFields must accept the same sections.
void Ike1Sa::exportFields(unsigned short section, IkeSaStorageExport& out) {
    if (section == 1) {
        out.setUint(kTagHashLen, keys.hashLen, "Hashlen");
        for (unsigned i = 0; i < 4; ++i) {
            const IkeData<32u>* d = keyField(keys, i);
            const uint16_t type = i == 0 ? keys.phase1Block.tag() : d->tag();
            const uint8_t* bytes = i == 0 ? keys.phase1Block.data() : d->data();
            const uint16_t n = i == 0 ? keys.phase1Block.size() : d->size();
            out.setUint(kKeyRows[i].typeTag, type, nullptr);
            out.setData(kKeyRows[i].tag, bytes, n, kKeyRows[i].name);
        }
    }
    if (section == 1 || section == 129) out.setUint(kTagDpd, dpd.sequence, "DPD Sequence");
}

// A missing field and a malformed one are treated differently: missing ones leave the present
// value, are logged together once, and the import still succeeds; a malformed one makes it fail.
bool Ike1Sa::importFields(unsigned short section, IkeSaStorageImport& in) {
    bool missing = false;
    if (section == 1 && !importKeys(in, missing)) return false;
    if ((section == 1 || section == 129) && !importDpd(in, missing)) return false;
    if (missing && logger.level >= 1) logger.logEvent(logIdent(), 0, LOG_MSG_IKE_INCOMPLETE_IKE_SA_SYNCHRONIZATION);
    return true;
}

namespace {

// A malformed field: the import fails with its name.
bool invalidField(IkeSa& sa, const char* name) {
    char text[96];
    snprintf(text, sizeof text, "Invalid sync message (invalid field <%s>)", name);
    sa.logger.logEvent(sa.logIdent(), IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
    return false;
}

// Like invalidField, it returns false so that a caller can log and fail in one return statement.
bool cryptoFailed(IkeSa& sa, int status) {
    char text[96];
    snprintf(text, sizeof text, "Internal error: (CRYPTO, 250, %08X)", (unsigned)status);
    sa.logger.logEvent(sa.logIdent(), IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
    return false;
}

}  // namespace

// The hash length and the key rows, each checked and taken into the key set.
bool Ike1Sa::importKeys(IkeSaStorageImport& in, bool& missing) {
    uint32_t error = 0;
    uint8_t hashLen = 0;
    // A false result means the field is absent; a present but unreadable one returns true with
    // error set. The two cases must be tested in this order.
    if (!in.getUint(kTagHashLen, hashLen, error)) {
        noField("Hashlen");
        missing = true;
    } else if (error != 0) {
        return invalidField(*this, "Hashlen");
    } else {
        keys.hashLen = hashLen;
    }
    for (unsigned i = 0; i < 4; ++i) {
        uint16_t type = 0;
        // An absent type is tolerated and leaves type 0; only a present, malformed one fails.
        if (in.getUint(kKeyRows[i].typeTag, type, error) && error != 0) return invalidField(*this, "");
        uint32_t n = 0;
        const uint8_t* bytes = in.getData(kKeyRows[i].tag, n);
        // Without its bytes the row is skipped whole, so neither the stored value nor the handle
        // made from it changes.
        if (bytes == nullptr) {
            noField(kKeyRows[i].name);
            missing = true;
            continue;
        }
        // A last block is one cipher block; a key value fits its buffer's length field.
        if ((i == 0 && n > 16) || n > 0xFFFF) return invalidField(*this, kKeyRows[i].name);
        IkeData<32u>* d = keyField(keys, i);
        if (i == 0)
            keys.phase1Block.assign(bytes, (uint16_t)n, type);
        else
            d->assign(bytes, (uint16_t)n, type);
        // Done for each row right after its bytes are stored, so handle and value stay in step;
        // row 0 has no handle and passes straight through.
        if (!reopenKey(i, bytes, n)) return false;
    }
    return true;
}

// The crypto handles of key row i made again from its bytes: SKEYID_d and
// SKEYID_a as PRF and integrity keys, the cipher key from SKEYID_e.
bool Ike1Sa::reopenKey(unsigned i, const uint8_t* bytes, uint32_t n) {
    if (i == 1 || i == 2) {
        IkeCryptoHandle& h = i == 1 ? keys.skeyidD : keys.skeyidA;
        // The handle made earlier is closed before the variable is reused, so importing into the
        // same SA again does not leak it.
        cryptoClose(h);
        // Both handles use the negotiated PRF algorithm; just the class differs, which decides
        // what the key may be used for.
        const uint32_t cls = i == 1 ? IKE_CLASS_PRF : IKE_CLASS_INTEGRITY;
        const int status = cryptoOpen(keys.prf, cls, kImportFlags, bytes, n, h);
        if (status != 0) return cryptoFailed(*this, status);
    } else if (i == 3) {
        // The cipher key again: cut from SKEYID_e, or expanded from it.
        const uint32_t keyLen = ikeCryptoKeyLen(keys.cipher);
        cryptoClose(keys.cipherKey);
        int status = 0;
        // If the PRF output covers the cipher key, the key is the front of SKEYID_e: 20 bytes of
        // SHA-1 are enough for 16 bytes of AES-128. AES-256 needs 32, so there the value must be
        // expanded.
        if (ikeCryptoOutLen(keys.prf) >= keyLen) {
            // Without this test a short value would make cryptoOpen read keyLen bytes from a
            // smaller buffer.
            if (n < keyLen) return invalidField(*this, kKeyRows[i].name);
            status = cryptoOpen(keys.cipher, IKE_CLASS_CIPHER, kImportFlags, bytes, keyLen, keys.cipherKey);
        } else {
            IkeCryptoHandle e = nullptr, km = nullptr;
            // Each step runs only if the one before succeeded, while the temporary PRF handle and
            // the key material are released on failure too.
            status = cryptoOpen(keys.prf, IKE_CLASS_PRF, kImportFlags, bytes, n, e);
            if (status == 0) status = keys.expandKeyedKeymat(keyLen, e, km);
            cryptoClose(e);
            if (status == 0) status = cryptoOpen(keys.cipher, IKE_CLASS_CIPHER, 0, km, keys.cipherKey);
            if (km != nullptr) cp_vpn_app_close_keymat(km);
        }
        if (status != 0) return cryptoFailed(*this, status);
    }
    return true;
}

bool Ike1Sa::importDpd(IkeSaStorageImport& in, bool& missing) {
    uint32_t error = 0;
    uint32_t seq = 0;
    // If the sequence is absent, the random one drawn by the constructor, or one imported earlier,
    // stays in use.
    if (!in.getUint(kTagDpd, seq, error)) {
        noField("DPD Sequence");
        missing = true;
    } else if (error != 0) {
        return invalidField(*this, "DPD Sequence");
    } else {
        dpd.sequence = seq;
    }
    return true;
}

// ---- the entry points ----

IkeSa* createSA1(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote) {
    return new Ike1Sa(goal, type, rule, local, remote);
}

IkeSa* importSa1(uint8_t version, uint64_t saRef, IkeExchangeType type, uint16_t constFlags) {
    return new Ike1Sa(version, saRef, type, constFlags);
}

// Finds the SA of a received message by its cookies, or creates a responder SA for a valid first
// phase 1 message. The tests are ordered so that an SA is allocated after all of them have passed.
IkeSa* getSA1(IkeInMessage* m) {
    const IkeHeader h = m->header();
    const bool detail = ikeLogger != nullptr && ikeLogger->level >= 2;
    const uint64_t icookie = h.initiatorSpi64(), rcookie = h.responderSpi64();
    if (icookie == 0) {
        if (!m->hasError()) m->setError(115, IKE1_NTF_INVALID_COOKIE);
        if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m);
        return nullptr;
    }
    IkeSa* found = ikeSaList.getSa(m->remote, rcookie, icookie, true);
    if (found != nullptr) return found;
    if (!ikeSaList.acceptNewSa(m->addressText)) return nullptr;
    // No SA matched, so the message can only be the start of phase 1, which has message ID 0;
    // anything else belongs to an SA not known here.
    if (h.messageId() != 0) {
        if (detail)
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, m->addressText);
        return nullptr;
    }
    IkeExchangeType type = IKE_XCHG_NONE;
    if (h.exchange() == IKE1_IDENTITY_PROTECTION)
        type = IKE_XCHG_MAIN;
    else if (h.exchange() == IKE1_AGGRESSIVE)
        type = IKE_XCHG_AGGRESSIVE;
    else if (!m->hasError())
        m->setError(120, IKE1_NTF_INVALID_EXCHANGE_TYPE);
    if (m->state() == 2) {
        if (!m->hasError()) m->setError(123, IKE1_NTF_INVALID_FLAGS);
    } else if (!m->hasError()) {
        // The ISAKMP header takes 28 bytes, so a length of 100 leaves 72 for the payloads. A
        // stated length below 28 gives 0 instead of wrapping to a huge unsigned value.
        const uint32_t len = h.length() >= 28 ? h.length() - 28 : 0;
        if (!m->checkStructure(h.nextPayload(), m->firstPayload(), len, (IkeCheckMsgStage)0, nullptr)) {
            if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m);
            return nullptr;
        }
    }
    // A first message cannot know our cookie yet. A nonzero one refers to an SA that was not
    // found.
    if (rcookie != 0 && !m->hasError()) m->setError(117, IKE1_NTF_INVALID_COOKIE);
    if (m->hasError()) {
        if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m);
        return nullptr;
    }
    // Refused once the count has reached the limit.
    const uint32_t halfOpen = ikeSaList.halfOpen();
    // Tested after the message has proved well formed, so malformed messages do not add to the
    // denied count. With a limit of 100, a count of 99 still admits one more.
    if (halfOpen >= LPARAMS::server.IKE.MAX_HALFOPEN.getValue()) {
        ikeSaList.incDeniedIkeSa(IKE_VERSION_1);
        if (detail)
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8,
                                LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_3ARGS, m->addressText, m->log.c_str(),
                                halfOpen);
        return nullptr;
    }
    auto* sa = new Ike1Sa(h.version(), type, icookie, m->local, m->remote, m->headerOffset);
    return ikeSaList.addSa(sa, nullptr, m->addressText);
}

bool setExchangeType1(IkeRequest* r, IkeSa*) {
    if (r->exchangeType != IKE_XCHG_NONE) return true;
    const uint32_t b = r->reqBit() & 0x7FFFFFFFu;
    // True if the request has no bits outside the mask. All bits must fit one exchange: 0x100
    // alone gives Quick Mode, but 0x104 fits none of the masks and the function returns false. Bit
    // 0x40000000 is in every mask, so alone it takes the first match, the transaction exchange.
    auto within = [b](uint32_t mask) { return (b & ~mask) == 0; };
    if (within(0x40002804))
        r->exchangeType = IKE_XCHG_TRANSACTION;
    else if (within(0x40000300))
        r->exchangeType = IKE_XCHG_QUICK;
    else if (within(0x4000C402))
        r->exchangeType = IKE_XCHG_INFO1;
    else if (within(0x60000000))
        r->exchangeType = IKE_XCHG_MAIN;
    else
        return false;
    return true;
}

namespace {

// The best phase-1 exchange for the request's rule (a tie keeps Main Mode).
bool rateExchanges(IkeRequestCreateIkeSa* request, IkeSaTrial* trial, const IkeIpPort& local, unsigned excluded) {
    // Lower ratings are better, and 4095 or more is never chosen. The strict comparison below lets
    // Main Mode, tried first, win a tie: 10 against 10 keeps it, 20 against 10 selects Aggressive
    // Mode.
    unsigned best = 4095;
    IkeExchangeType chosen = IKE_XCHG_NONE;
    for (IkeExchangeType t : {IKE_XCHG_MAIN, IKE_XCHG_AGGRESSIVE}) {
        if (t == excluded) continue;
        const unsigned r = ikeHost().lpRateIke1Exchange(request->rules[1], t);
        const bool ok =
            t == IKE_XCHG_MAIN ? allowedIke1ExchangeMM(request, local) : allowedIke1ExchangeAM(request, local);
        if (r < best && ok) {
            best = r;
            chosen = t;
        }
    }
    // Request and trial are still unchanged at this point, so a failed choice leaves no trace in
    // them.
    if (chosen == IKE_XCHG_NONE) return false;
    request->exchangeType = chosen;
    trial->nattPolicy = (uint8_t)LPARAMS::server.IKE.NATT_POLICY.getValue();
    return true;
}

}  // namespace

// Decides whether creating an SA is tried again and with what changes. True means request, trial
// or addresses are ready for the next attempt, false ends the creation. A null failed exchange
// stands for the first attempt.
bool nextSaTrial1(const IkeExchange* failed, IkeRequestCreateIkeSa* request, IkeSaTrial* trial, IkeIpPort& remote,
                  IkeIpPort& local) {
    if (failed == nullptr) return rateExchanges(request, trial, local, IKE_XCHG_NONE);
    // The upper 16 bits of the result hold the reason, the lower ones are dropped.
    const unsigned reason = failed->result >> 16;
    if (reason == IKE_DEL_TIMEOUT) {
        const uint8_t p = (uint8_t)LPARAMS::server.IKE.NATT_POLICY.getValue();
        IkeSa* sa = failed->sa();
        const bool answered = sa != nullptr && sa->reached(IKE_STATE_ACKED);
        if (answered) {
            if ((sa->getFlags() & IKE_SA_FOREIGN_PORT) && (p & 0x7F) == 4 && (trial->nattPolicy & 0x7F) != 3) {
                // The peer answered on the IKE ports, not on the NAT traversal
                // ports the SA moved to: the retry goes back to the IKE ports
                // of both ends (from our IKE port, never with the non-ESP
                // marker to the peer's) and stays there under the old variant.
                local.port = (uint16_t)LPARAMS::server.IKE.IKE_PORT.getValue();
                remote = sa->originalRemote();
                // The top bit of the policy is carried over, so 0x84 becomes 0x83. The 3 also
                // marks this retry as used: a further timeout fails the test above and ends the
                // creation.
                trial->nattPolicy = (uint8_t)(3 | (p & 0x80));
                return true;
            }
            // A peer that answered is reachable, so changing ports would not help, and the timeout
            // is final.
            return false;
        }
        // One retry, on the NAT traversal ports; none after a retry that
        // went back to the IKE ports under the old variant (the NAT
        // traversal ports were tried already), so the creation ends.
        if ((p & 0x7F) == 0 || (p & 0x7F) == 3 || (trial->nattPolicy & 0x7F) == 3 ||
            (trial->flags & IKE_TRIAL_NATT_PORTS))
            return false;
        // The flag is what limits this to one retry, since the test above refuses once it is set.
        trial->flags |= IKE_TRIAL_NATT_PORTS;
        return true;
    }
    // This is the number getSA1 and getExchange set for an unsuitable exchange type. The failed
    // type is excluded, so the retry uses the other phase 1 exchange if it is allowed.
    if (reason == 120) return rateExchanges(request, trial, local, failed->exchangeType());
    return false;
}

// The entries are matched by position, so their order must follow IkeVersionOps; the last two
// operations are not provided for IKEv1.
const IkeVersionOps ike1Version = {
    1, setExchangeType1, createSA1, nextSaTrial1, getSA1, importSa1, nullptr, nullptr,
};

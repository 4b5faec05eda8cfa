// The IKEv2 SA: its exchanges by message id, the SA's operations for the
// engine, and the IKEv2 entry points of the engine.
#include "ike2/ike2_sa.h"

#include <arpa/inet.h>
#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_create.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cluster.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_units.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

// Finds or creates the SA for an incoming IKEv2 message and ties its exchanges to message ids.
// getSA2 looks the SA up by its SPIs and, for a first request, applies the structure, half-open
// and cookie checks before making an Ike2Sa. Ike2Sa::getExchange then picks the exchange: ours
// live in initiatorWnd, the peer's in responderWnd, and message id synchronisation has a separate
// zero slot in both. A window is probed before an exchange is made for it, and the exchange gets
// its slot before init runs.
typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr unsigned kErrNtfInvalidMid = 3;
// Exchange goals of the responder's IPsec SA operations.
constexpr unsigned kGoalRekeyIPsec = 6, kGoalDeleteIPsec = 14;
// Upper bounds for internalError, one for a request whose exchange could not be started and one
// for a request without an exchange type.
constexpr uint32_t kAnsweredLimit = 0x510386, kNoTypeLimit = 0x510385;

bool logging(int atLeast) { return ikeLogger != nullptr && ikeLogger->level >= atLeast; }

// An invalid or inappropriate message's log line: addresses, message, reason.
void logMessage(const TLogIdent& ident, unsigned id, IkeInMessage* m) {
    IkeLogBuffer why(3);
    m->describeError(why);
    ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, id, m->addressText, m->log.c_str(),
                        why.c_str());
}

void logPaused(const TLogIdent& ident, IkeInMessage* m) {
    ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_2ARGS,
                        m->addressText, "IKE is paused");
}

// Takes the smaller of the claimed and the received length, so the chain check is not given more
// than the datagram holds: a claim of 300 with 280 received gives 280 - 28 = 252. A message no
// longer than the header gives 0.
uint32_t messageBody(IkeInMessage* m) {
    const uint32_t room = m->size() > m->headerOffset ? m->size() - m->headerOffset : 0;
    const uint32_t length = m->header().length();
    const uint32_t n = length < room ? length : room;
    return n > IKE_HEADER_SIZE ? n - IKE_HEADER_SIZE : 0;
}

bool checkChain(IkeInMessage* m) {
    return m->checkStructure(m->header().nextPayload(), m->firstPayload(), messageBody(m), (IkeCheckMsgStage)0,
                             nullptr);
}

// An IKE_SA_INIT request meets the same checks whether it makes a new SA or
// opens its exchange on an SA an earlier first message made: its whole chain,
// then the I and R flags. False, with the error recorded and logged, when not.
bool initRequestValid(IkeInMessage* m, const TLogIdent& ident, bool detail) {
    if (!checkChain(m)) {
        if (detail) logMessage(ident, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m);
        // Of the structure errors found here, only an unsupported critical payload is reported to
        // the peer; the others are at most logged.
        if (m->errorNotify() == IKE_MSG_N_UNSUPPORTED_CRITICAL && ikeProtocol.notifyPeer != nullptr)
            ikeProtocol.notifyPeer(m, IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD);
        return false;
    }
    if ((m->header().flags() & (IKE2_FLAG_INITIATOR | IKE2_FLAG_RESPONSE)) != IKE2_FLAG_INITIATOR) {
        m->setError(125);
        if (detail) logMessage(ident, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REQUESTING, m);
        return false;
    }
    return true;
}

// An unprotected INFORMATIONAL reporting an unknown IPsec SPI: a silent
// IKE SA that owns an SA of that SPI has its peer's liveness checked. False
// when the message is not such a report (it goes on as any other).
bool unprotectedInvalidSpi(IkeInMessage* m) {
    const IkeHeader h = m->header();
    if (h.exchange() != IKE2_INFORMATIONAL || h.flags() != IKE2_FLAG_INITIATOR) return false;
    const IkePayload ntf = ike2FindNotify(m, IKE2_N_INVALID_SPI);
    if (!ntf) return false;
    const bool detail = logging(2);
    // The notify carries exactly a 4-byte SPI and no data.
    if (!checkChain(m) || (ntf.length() != 12 && (m->setError(127), true))) {
        if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REQUESTING, m);
        return true;
    }
    if (detail)
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4,
                            LOG_MSG_IKE_RECEIVED_UNPROTECTED_INFORMAIONAL_MESSAGE, m->addressText, m->log.c_str());
    const uint8_t* field = ntf.body() + 4;
    // A message with headerOffset 0 is looked up with port 0, the form ipsecPeer gives to peers
    // whose IPsec SAs are not UDP-encapsulated.
    IkeIpPort sender = m->remote;
    if (m->headerOffset == 0) sender.port = 0;
    // The protocol is not taken from the notify, so the three are tried in turn until one has an
    // owner; the reference getSa gives is released below.
    for (IkeProtocolNumber p : {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP}) {
        const uint64_t ref = ikeHost().sadbGetSaref(sender, p, ikeSpiFieldAt(field, p == IKE_PROTO_IPCOMP));
        if (ref == 0) continue;
        IkeSa* owner = ikeSaList.getSa(ref);
        if (owner == nullptr) continue;
        time_t last;
        {
            Lock lock(*owner);
            last = owner->lastLiveness;
        }
        // The report is unprotected, so it deletes nothing and at most starts a liveness check.
        // With lastLiveness at 1000 and an idle time of 20, that happens from 1021 on.
        if (ikeNow() > last + (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue()) {
            IkeRequestCheckLiveness check(0);
            owner->processEventNR(&check, false);
        }
        ikeSaList.releaseSa(owner);
        break;
    }
    return true;
}

}  // namespace

// ---- construction ----

Ike2Sa::Ike2Sa(uint8_t version, IkeSaGoal goal, IkeExchangeType exchangeType, uint64_t peerSpi, const IkeIpPort& local,
               const IkeIpPort& remote, const IKE_RULE_ID& rule, uint16_t constFlags, uint32_t conditionFlags)
    : IkeSa(version, goal, exchangeType, peerSpi, local, remote, rule, constFlags | IKE_SA_V2_A | IKE_SA_V2_B,
            conditionFlags),
      initiatorWnd(this, false),
      responderWnd(this, true),
      timers(this) {}

Ike2Sa::Ike2Sa(uint8_t version, uint64_t mySpi, IkeExchangeType exchangeType, uint16_t constFlags)
    : IkeSa(version, mySpi, exchangeType, constFlags | IKE_SA_V2_A | IKE_SA_V2_B),
      initiatorWnd(this, false),
      responderWnd(this, true),
      timers(this) {}

// Builds the heir of a rekeyed SA. It takes over the parent's preferred group and its
// reauthentication time, so that rekeying does not postpone reauthentication.
Ike2Sa::Ike2Sa(Ike2Sa* parent, uint64_t peerSpi, IkeExchangeType exchangeType, uint16_t constFlags)
    : IkeSa(parent, peerSpi, exchangeType, constFlags),
      initiatorWnd(this, false),
      responderWnd(this, true),
      timers(this) {
    preferredDh = parent->preferredDh;
    const uint32_t reauth = parent->timers.reauthTime;
    timers.reauthTime = reauth;
    if (reauth == 0) return;
    // The heir ends no later than the peer's reauthentication time.
    const time_t hard = expireTime != 0 ? creationTime + (time_t)expireTime : 0;
    // With creationTime 1000 and expireTime 3600 the hard end is 4600; a reauthTime of 3000 seen
    // at 1000 cuts expireTime to 2000. A time already passed gives 1, because an expireTime of 0
    // stands for no end.
    if (hard == 0 || (time_t)reauth < hard) {
        const time_t now = ikeNow();
        expireTime = (time_t)reauth > now ? (uint32_t)((time_t)reauth - now) : 1u;
    }
}

// The windows and timers must be cleared here, as the base destructor can no longer reach this
// class's clear. The token and the keys, which Ike2Sa::clear does not touch itself, follow.
Ike2Sa::~Ike2Sa() {
    deleted();
    clear();
    qcdToken.wipe();
    keys.release();
}

// haSyncKey is reset along with the stored answers it belongs to, so a later request is not taken
// for a repetition of a forgotten one.
void Ike2Sa::clear() {
    haSyncKey = 0;
    timers.delDeferTimer();
    initiatorWnd.clear();
    responderWnd.clear();
    IkeSa::clear();
}

void Ike2Sa::processTimerEvent(unsigned kind) {
    if (kind != IKE2_TIMER_DEFER) {
        IkeSa::processTimerEvent(kind);
        return;
    }
    // deferFired must precede step, because mayInitExchange holds requests back while the timer
    // counts as armed.
    timers.deferFired();
    step(nullptr);
}

// Sets the delete reason to IKE2_DELETE_NO_EXCHANGE unless the present one lies above it and not
// beyond limit, so a more specific reason survives.
void Ike2Sa::internalError(uint32_t limit) {
    Lock lock(*this);
    if (deleteWord < IKE2_DELETE_NO_EXCHANGE + 1 || deleteWord > limit) deleteWord = IKE2_DELETE_NO_EXCHANGE;
}

// The caller sets the message's error first, since that is the reason logged. The result is null
// so that getExchange can return it directly.
IkeExchange* Ike2Sa::refuse(IkeInMessage* m) {
    if (logLevel() >= 2) logMessage(logIdent(), LOG_MSG_IKE_RCVD_INAPPROPRIATE_MESSAGE_REASON, m);
    countInvalid();
    endUnused();
    return nullptr;
}

// ---- exchanges ----

bool Ike2Sa::mayInitExchange(const IkeRequest* request, bool paused) {
    if (!request->saReady(this)) return false;
    const unsigned t = request->reqType();
    // Synchronisation uses the zero slot, so it needs that slot empty rather than room in the
    // window.
    if (t == IKE_REQ_HA_SYNC) return !paused && initiatorWnd.zeroExchange() == nullptr;
    // Passing null only probes the window and ties nothing; getExchange ties the exchange once it
    // exists.
    const bool free = initiatorWnd.addExchange(nullptr) == IKE2_WND_TAKEN;
    // Deletions go out even while IKE is paused or the SA defers.
    if (t == IKE_REQ_DELETE_IKE_SA || t == IKE_REQ_DELETE_IPSEC_SA) return free;
    return !paused && !timers.deferArmed() && free;
}

// Starts the exchange for a request of ours. A request that may not start yet goes to
// scheduleRequest and null is returned; null also follows when the unit makes no exchange, with
// internalError recording the reason. A null request asks for the exchange in the initiator's
// inline slot.
IkeExchange* Ike2Sa::getExchange(IkeRequest* request) {
    if (request == nullptr) return initiatorWnd.inlineSlot().exchange;
    if (!mayInitExchange(request, ikeSaList.paused())) {
        scheduleRequest(request, false);
        return nullptr;
    }
    if (request->reqType() == IKE_REQ_HA_SYNC) {
        Ike2Exchange* x = ike2Units().startINFO(request, this);
        if (x == nullptr) {
            internalError(kAnsweredLimit);
            return nullptr;
        }
        initiatorWnd.addZeroExchange(x);
        x->init(this, request);
        return x;
    }
    Ike2Exchange* x = nullptr;
    switch (request->exchangeType) {
        case IKE_XCHG_SA_INIT: x = ike2Units().startINIT(request, this); break;
        case IKE_XCHG_AUTH: x = ike2Units().startAUTH(request, this); break;
        case IKE_XCHG_CHILD: x = ike2Units().startCHILD(request, this); break;
        case IKE_XCHG_INFO2: x = ike2Units().startINFO(request, this); break;
        default: break;
    }
    if (x == nullptr) {
        internalError(request->exchangeType == IKE_XCHG_NONE ? kNoTypeLimit : kAnsweredLimit);
        return nullptr;
    }
    (void)initiatorWnd.addExchange(x);  // probed in mayInitExchange: the slot is free
    x->init(this, request);
    return x;
}

// A response belongs to an exchange we started and a request to one the peer started, so the R
// flag chooses the window.
IkeExchangeStub* Ike2Sa::getExchangeStub(IkeInMessage* m) {
    const IkeHeader h = m->header();
    const uint32_t mid = h.messageId();
    if (h.flags() & IKE2_FLAG_RESPONSE) return initiatorWnd.getExchangeStub(mid);
    IkeExchangeStub* s = responderWnd.getExchangeStub(mid);
    if (s != nullptr) return s;
    // The IKE_AUTH request reaches the IKE_SA_INIT exchange that answered.
    IkeExchangeStub& first = responderWnd.inlineSlot();
    // The initial exchange spans several ids: with IKE_SA_INIT at id 0, the IKE_AUTH request at id
    // 1 has no slot of its own and goes to the first slot if the exchange there accepts it in
    // nextMID.
    if (first.exchange != nullptr && mid == Ike2Exchanges::slotMid(first) + 1 &&
        static_cast<Ike2Exchange*>(first.exchange)->nextMID(m))
        return &first;
    return nullptr;
}

// Takes a message in stages: synchronisation, then a slot that already has this id, then a new
// request that must fit both the window and the SA's state. Null means that nothing is left to do
// with the message: it was dropped, refused, or met with the stored answer.
IkeExchange* Ike2Sa::getExchange(IkeInMessage* m) {
    const IkeHeader h = m->header();
    const uint32_t mid = h.messageId();
    const bool response = (h.flags() & IKE2_FLAG_RESPONSE) != 0;
    const bool detail = logLevel() >= 2;
    auto old = [&](const IkeExchangeStub* slot) {
        {
            Lock lock(*this);
            ++stats.oldReceived;
        }
        if (slot != nullptr && ike2Units().oldFragment(slot, m)) return;
        if (detail) ikeLogger->logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_RCVD_OLD_MESSAGE, m->addressText);
    };

    if (ike2Units().isHaSyncMessage(this, m)) {
        if (!reached(IKE_STATE_ESTABLISHED) || !(getFlags() & IKE2_SA_MID_SYNC)) return nullptr;
        if (response) return initiatorWnd.zeroExchange();
        // The request's key: the end of its integrity checksum.
        const uint32_t key = m->size() >= 4 ? ikeGet32(m->receivedData() + m->size() - 4) : 0;
        IkeExchangeStub* zero = responderWnd.zeroSlotIfAny();
        // Synchronisation requests share one slot, so a repetition is recognised by its last four
        // bytes. It gets the stored answer again instead of a second exchange.
        if (key == haSyncKey && zero != nullptr && !zero->lastMessage.empty()) {
            old(nullptr);
            zero->lastMessage.send(zero, m->local, m->remote, 0);
            return nullptr;
        }
        if (ikeSaList.paused()) {
            if (detail) logPaused(logIdent(), m);
            return nullptr;
        }
        Ike2Exchange* x = ike2Units().answerINFO(m, this);
        if (x == nullptr) return nullptr;
        x->requestLocal = m->local;
        x->requestRemote = m->remote;
        responderWnd.addZeroExchange(x);
        haSyncKey = key;
        x->init(this, nullptr);
        return x;
    }
    // Our own synchronisation request runs: nothing else is taken.
    if (initiatorWnd.zeroExchange() != nullptr) return nullptr;

    if (IkeExchangeStub* slot = getExchangeStub(m)) {
        auto* x = static_cast<Ike2Exchange*>(slot->exchange);
        // Only an open exchange that expects exactly this id continues. An IKE_AUTH request found
        // through the first slot must therefore have its id in messageId by now; anything else is
        // treated as old.
        if (x != nullptr && x->open() && x->messageId == mid) return x;
        {
            Lock lock(*this);
            ++stats.oldReceived;
        }
        if (ike2Units().oldFragment(slot, m)) return nullptr;
        if (detail) ikeLogger->logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_RCVD_OLD_MESSAGE, m->addressText);
        // Our previous answer goes again; a stored request of ours does not.
        if (!slot->lastMessage.empty() && (x == nullptr || x->isResponder()))
            slot->lastMessage.send(slot, m->local, m->remote, 0);
        return nullptr;
    }
    if (response) {
        m->setError(119, IKE_MSG_N_INVALID_MESSAGE_ID);
        return refuse(m);
    }
    if (ikeSaList.paused()) {
        if (detail) logPaused(logIdent(), m);
        return nullptr;
    }
    // Probed before the exchange is built, so that a request outside the window or behind it costs
    // no exchange.
    const int fit = responderWnd.addExchange(nullptr, mid);
    if (fit == IKE2_WND_OLD) {
        old(nullptr);
        return nullptr;
    }
    if (fit == IKE2_WND_OUTSIDE) {
        m->setError(119, IKE_MSG_N_INVALID_MESSAGE_ID);
        // The peer is told only on an established SA, and only when sendErrNtf agrees under the
        // error notification policy.
        if (reached(IKE_STATE_ESTABLISHED) &&
            ikeSaList.sendErrNtf(kErrNtfInvalidMid, (unsigned)LPARAMS::server.IKE.ERRNTF_POLICY.getValue())) {
            IkeRequestNotifyPeer notify(m->errorNotify(), 0, IKE_PROTO_IKE);
            notify.data.assign(h.bytes() + 20, 4);  // the message id as it stood in the header
            processEventNR(&notify, false);
        }
        return refuse(m);
    }
    Ike2Exchange* x = nullptr;
    bool admitted = false;
    switch (h.exchange()) {
        case IKE2_CREATE_CHILD_SA:
            // Each exchange type has its own range of SA states; a request outside it, or of a
            // type not listed here, is refused with error 121.
            admitted = eligible(IKE_STATE_REKEY_RUNNING, IKE_STATE_ESTABLISHED);
            if (admitted) x = ike2Units().answerCHILD(m, this);
            break;
        case IKE2_INFORMATIONAL:
            admitted = eligible(IKE_STATE_DELETED, IKE_STATE_KEYED_ACKED);
            if (admitted) x = ike2Units().answerINFO(m, this);
            break;
        case IKE2_SA_INIT:
            admitted = current(IKE_STATE_NEW);
            if (admitted && !initRequestValid(m, logIdent(), detail)) {
                countInvalid();
                endUnused();
                return nullptr;
            }
            if (admitted) x = ike2Units().answerINIT(m, this);
            break;
        default: break;  // IKE_AUTH only continues an IKE_SA_INIT exchange
    }
    if (!admitted) m->setError(121);
    if (x == nullptr) return refuse(m);
    x->requestLocal = m->local;
    x->requestRemote = m->remote;
    (void)responderWnd.addExchange(x, mid);  // probed above: the request fits
    x->init(this, nullptr);
    return x;
}

// Frees a slot and tells whether either window still has a tied exchange.
bool Ike2Sa::delExchange(const IkeExchangeStub* slot) {
    // A slot still showing an exchange type is tied; a second call (the
    // slot's timer of an empty slot) must not untie another exchange.
    if (slot->typeRole > 1) {
        Ike2Exchanges& w = slot->roleFlag() ? responderWnd : initiatorWnd;
        w.untie();
    }
    slot->clear(false);
    // A responder slot keeps its answer for retransmitted requests.
    if (!slot->roleFlag()) slot->lastMessage.clear();
    return initiatorWnd.tied() + responderWnd.tied() != 0;
}

// Numbers both windows as one list, the initiator's entries first: with two of those, index 3 is
// the responder's entry 1.
IkeExchangeStub* Ike2Sa::getExchangeInfo(unsigned index) {
    unsigned n = 0;
    while (IkeExchangeStub* s = initiatorWnd.getExchangeInfo(n)) {
        if (n == index) return s;
        ++n;
    }
    return responderWnd.getExchangeInfo(index - n);
}

// Counts any active exchange of ours as a liveness check, since an answer to it shows the peer
// alive just as well.
bool Ike2Sa::checkLivenessInProgress() {
    Lock lock(*this);
    return activeExchanges[IKE_ROLE_INITIATOR] != 0;
}

// index is left one past the entry returned, so passing it again continues the search.
Ike2Exchange* Ike2Sa::getInitiatedExchange(unsigned mask, unsigned& index) {
    while (IkeExchangeStub* s = initiatorWnd.getExchangeInfo(index)) {
        ++index;
        auto* x = static_cast<Ike2Exchange*>(s->exchange);
        if (x != nullptr && x->request != nullptr && (x->request->reqBit() & mask) != 0) return x;
    }
    return nullptr;
}

// For our own exchanges the request's bit decides, and spi 0 accepts any SA. For the peer's, the
// exchange goal decides, and spi is first translated through sadbGetOutSa because related is asked
// about that value; when the lookup gives 0, the answer is false.
bool Ike2Sa::operationInProgress(IkeRole role, unsigned mask, unsigned protocol, unsigned spi, bool flag) {
    if (role == IKE_ROLE_INITIATOR) {
        for (unsigned i = 0; IkeExchangeStub* s = initiatorWnd.getExchangeInfo(i); ++i) {
            auto* x = static_cast<Ike2Exchange*>(s->exchange);
            if (x == nullptr || x->request == nullptr || (x->request->reqBit() & mask) == 0) continue;
            if (spi == 0) return true;
            const unsigned t = x->request->reqType();
            // Requests outside this type range are not compared by SPI, so they never match a
            // given one.
            if (t >= IKE_REQ_CREATE_IPSEC_SA && t <= IKE_REQ_DELETE_IPSEC_SA && x->related(protocol, spi, flag))
                return true;
        }
        return false;
    }
    const uint32_t out = ikeHost().sadbGetOutSa((IkeProtocolNumber)protocol, spi);
    if (out == 0) return false;
    for (unsigned i = 0; IkeExchangeStub* s = responderWnd.getExchangeInfo(i); ++i) {
        auto* x = static_cast<Ike2Exchange*>(s->exchange);
        if (x == nullptr) continue;
        const unsigned goal = s->goal != 0 ? s->goal : x->exchangeGoal();
        const bool kind = (goal == kGoalRekeyIPsec && (mask & 0x200)) || (goal == kGoalDeleteIPsec && (mask & 0x400));
        if (kind && x->related(protocol, out, flag)) return true;
    }
    return false;
}

// Moves an exchange of ours to the id at the window's right edge and the margins past it: with
// right at 1 it gets id 1 and both margins become 2. The slot holds the id in network order, hence
// htonl.
void Ike2Sa::advanceMID(Ike2Exchange* x) {
    const uint32_t r = initiatorWnd.right();
    x->messageId = r;
    if (x->stub != nullptr) x->stub->mid = htonl(r);
    initiatorWnd.setMargins(r + 1, r + 1);
}

int Ike2Sa::encryptMessage(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset) {
    return ike2EncryptMessage(this, keys, in, out, ivOffset, icvOffset);
}

int Ike2Sa::decryptMessage(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset) {
    return ike2DecryptMessage(this, keys, in, out, ivOffset, icvOffset);
}

// ---- reports ----

void Ike2Sa::getInfoLocked(IkeSaInfo& info, IkeInfoWords words) {
    IkeSa::getInfoLocked(info, words);
    if (words & IKE_INFO_WORD(integrity)) info.integrity = keys.integrity;
    if (words & IKE_INFO_WORD(prf)) info.prf = keys.prf;
    if (!(words & IKE_INFO_WORD(features))) return;
    const uint32_t f = flags;
    uint32_t features = 0;
    if (f & IKE2_SA_MOBIKE) features |= IKE2_INFO_MOBIKE;
    if (f & IKE2_SA_REDIRECT) features |= IKE2_INFO_REDIRECT;
    if (f & IKE2_SA_MID_SYNC) features |= IKE2_INFO_MID_SYNC;
    if (f & IKE2_SA_SN_SYNC) features |= IKE2_INFO_SN_SYNC;
    if (f & (IKE_SA_V2_FRAG_A | IKE_SA_V2_FRAG_B)) features |= IKE2_INFO_FRAGMENTATION;
    if (!qcdToken.bytes.empty()) features |= IKE2_INFO_QCD;
    info.features = features;
}

void Ike2Sa::getFeatures(IkeLogBuffer& out) {
    const uint32_t f = getFlags();
    bool first = true;
    auto add = [&](const char* name) {
        if (!first) out << ", ";
        out << name;
        first = false;
    };
    if (f & IKE2_SA_MOBIKE) add("MOBIKE");
    if (f & IKE2_SA_REDIRECT) add("Redirect");
    if (f & IKE2_SA_MID_SYNC) add("MID Sync");
    if (f & IKE2_SA_SN_SYNC) add("SN Sync");
    if (f & (IKE_SA_V2_FRAG_A | IKE_SA_V2_FRAG_B)) {
        add("IKEv2 Fragmentation");
        if (f & IKE_SA_FRAGMENTING) out << " (active)";
    }
    if (!qcdToken.bytes.empty()) add("QCD");
}

// ---- cluster ----

bool Ike2Sa::exportSa(unsigned short section, IkeSaStorageExport& out) {
    if (!IkeSa::exportSa(section, out)) return false;
    // importSa lists the same members in the same order; a field added to one list belongs in the
    // other too.
    const Ike2ClusterFields f{&preferredDh, &timers.reauthTime, &qcdToken, &keys, &initiatorWnd, &responderWnd};
    return ike2ExportFields(section, out, f);
}

bool Ike2Sa::importSa(unsigned short section, IkeSaStorageImport& in, IkeIpPort* original) {
    // The lock is held across the base's import and ours, so another thread that locks the SA does
    // not see it half filled.
    Lock lock(*this);
    if (!IkeSa::importSa(section, in, original)) return false;
    Ike2ClusterFields f{&preferredDh, &timers.reauthTime, &qcdToken, &keys, &initiatorWnd, &responderWnd};
    return ike2ImportFields(section, in, f, this);
}

// ---- the entry points ----

IkeSa* getSA2(IkeInMessage* m) {
    const IkeHeader h = m->header();
    const uint64_t spiI = h.initiatorSpi64(), spiR = h.responderSpi64();
    const bool fromInitiator = (h.flags() & IKE2_FLAG_INITIATOR) != 0;
    const uint64_t own = fromInitiator ? spiR : spiI, peer = fromInitiator ? spiI : spiR;
    const bool detail = logging(2);

    // The reference from getSa passes to the caller when sa is returned; the paths that return
    // null release it first.
    if (IkeSa* sa = ikeSaList.getSa(m->remote, own, peer, false)) {
        const uint8_t s = sa->getState();
        if (s == ikeSaInPhase(IKE_STATE_NEW, IKE_STATE_WAITING)) {
            // A waiting SA (a rekey heir) keeps a few datagrams for later.
            {
                Lock lock(*sa);
                // Fewer than 16 queued: taken.
                if (sa->eventQueue.size() < 16 && ikeSaAlive(sa->state)) (void)sa->scheduleEventNL(m, -1);
            }
            ikeSaList.releaseSa(sa);
            return nullptr;
        }
        if (s >= ikeSaInPhase(IKE_STATE_KEYED, IKE_STATE_WAITING) &&
            s <= ikeSaInPhase(IKE_STATE_USER_AUTH, IKE_STATE_WAITING)) {
            if (detail)
                ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, m->addressText);
            ikeSaList.releaseSa(sa);
            return nullptr;
        }
        return sa;
    }
    if (!ikeSaList.acceptNewSa(m->addressText)) return nullptr;

    // Must come before the checks below, which expect a first request and could turn the report
    // away.
    if (unprotectedInvalidSpi(m)) return nullptr;

    if (spiI == 0) {
        m->setError(115, IKE_MSG_N_INVALID_IKE_SPI);
        if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m);
        return nullptr;
    }
    // A responder SPI names an existing SA, and none was found. Only a request is answered,
    // because answering responses could keep two ends replying to each other.
    if (spiR != 0) {
        if (detail)
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, m->addressText);
        if (!(h.flags() & IKE2_FLAG_RESPONSE) && ikeProtocol.notifyPeer != nullptr)
            ikeProtocol.notifyPeer(m, IKE2_N_INVALID_IKE_SPI);
        return nullptr;
    }
    if (h.messageId() != 0) {
        m->setError(119, IKE_MSG_N_INVALID_MESSAGE_ID);
        if (detail) logMessage(IkeLogger::lid, LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REQUESTING, m);
        return nullptr;
    }
    IkeExchangeType type = IKE_XCHG_NONE;
    if (h.exchange() == IKE2_SA_INIT) {
        if (!initRequestValid(m, IkeLogger::lid, detail)) return nullptr;
        type = IKE_XCHG_SA_INIT;
    } else {
        // The new SA refuses it with this reason.
        m->setError(121);
    }

    const uint32_t halfOpen = ikeSaList.halfOpen();
    const uint32_t limit = (uint32_t)LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
    // At the limit other exchange types get no SA, while an IKE_SA_INIT request needs a cookie
    // that ike2CookieCheck accepts. With a limit of 100 this starts when 100 SAs are half open.
    if (halfOpen >= limit) {
        if (type != IKE_XCHG_SA_INIT) {
            ikeSaList.incDeniedIkeSa(IKE_VERSION_2);
            if (detail)
                ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8,
                                    LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_3ARGS, m->addressText, m->log.c_str(),
                                    halfOpen);
            return nullptr;
        }
        if (ike2CookieCheck(m, halfOpen) != IKE2_COOKIE_ACCEPTED) return nullptr;
    }
    const uint16_t constFlags = type == IKE_XCHG_UNKNOWN ? 0x401 : IKE_SA_RESPONDER;
    auto* sa = new Ike2Sa(h.version(), IKE_GOAL_GENERIC, type, spiI, m->local, m->remote, IKE_RULE_ID_INVALID,
                          constFlags, m->headerOffset);
    return ikeSaList.addSa(sa, nullptr, m->addressText);
}

IkeSa* createSA2(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote) {
    const uint16_t constFlags = type == IKE_XCHG_UNKNOWN ? 0x406 : 0x006;
    return new Ike2Sa(IKE_VERSION_2, goal, type, 0, local, remote, rule, constFlags, 0);
}

IkeSa* importSa2(uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags) {
    return new Ike2Sa(version, ref, type, constFlags);
}

bool setExchangeType2(IkeRequest* r, IkeSa*) {
    if (r->exchangeType != IKE_XCHG_NONE) return true;
    const uint32_t b = r->reqBit() & 0x7FFFFFFFu;
    // A request fits a type when its bits all lie in that type's mask, and the order below decides
    // for shared bits: 0x40000000 is in the three masks and gives INFORMATIONAL, while 0x200 is
    // only in the second and gives CREATE_CHILD_SA.
    auto within = [b](uint32_t mask) { return (b & ~mask) == 0; };
    if (within(0x4000EC72))
        r->exchangeType = IKE_XCHG_INFO2;
    else if (within(0x40000380))
        r->exchangeType = IKE_XCHG_CHILD;
    else if (within(0x78000000))
        r->exchangeType = IKE_XCHG_SA_INIT;
    else
        return false;
    return true;
}

bool nextSaTrial2(const IkeExchange* failed, IkeRequestCreateIkeSa* request, IkeSaTrial* trial, IkeIpPort& remote,
                  IkeIpPort& local) {
    // A first attempt has no failed exchange and skips these tests. A retry sets the NAT traversal
    // flag in the trial, and that flag makes the next failure end here.
    if (failed != nullptr) {
        // One retry, and only after the peer never answered.
        if ((failed->result >> 16) != IKE_DEL_TIMEOUT) return false;
        IkeSa* sa = failed->sa();
        if (sa != nullptr && sa->reached(IKE_STATE_ACKED)) return false;
        if ((trial->flags & IKE_TRIAL_NATT_PORTS) != 0) return false;
        if (LPARAMS::server.IKE.NATT_POLICY.getValue() == 0) return false;
        trial->flags |= IKE_TRIAL_NATT_PORTS;
    }
    if (!ike2Units().allowedExchangeINIT(request, local, remote)) return false;
    request->exchangeType = IKE_XCHG_SA_INIT;
    trial->nattPolicy = (uint8_t)LPARAMS::server.IKE.NATT_POLICY.getValue();
    return true;
}

namespace {
// Quick Crash Detection is a unit of its own: the engine asks the unit table.
bool unitQcdDisabled(std::string& secret, bool create) { return ike2Units().qcdDisabled(secret, create); }
}  // namespace

// Initialised by position, so the entries must keep the member order of IkeVersionOps.
// unitQcdDisabled looks the unit up at each call, so this table does not depend on the units being
// set first.
const IkeVersionOps ike2Version = {
    2, setExchangeType2, createSA2, nextSaTrial2, getSA2, importSa2, unitQcdDisabled, notifyPeerInvalidSPI,
};

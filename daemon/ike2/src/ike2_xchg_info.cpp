// The INFORMATIONAL exchange: its script, the deletions of child SAs and of
// the IKE SA in both roles, the liveness check and the error report.
#include "ike2/ike2_xchg_info.h"

#include <stdio.h>
#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_cfg_rows.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "ike2_row_support.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

using ike2rows::kChildProtocols;

typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint16_t kF = 0xF000, kV1 = 0x1000;
constexpr uint16_t kOptSets = IKE_ROW_OPTIONAL_SETS, kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr uint16_t kWindow = IKE2_N_SET_WINDOW_SIZE, kQcdToken = IKE2_N_QCD_TOKEN, kMidSync = IKE2_N_MESSAGE_ID_SYNC,
                   kReplaySync = IKE2_N_REPLAY_COUNTER_SYNC;
constexpr uint32_t kCollision = 93u << 16;
// Deletion reasons of the IKE SA: the peer's Delete, the peer's fatal error.
constexpr unsigned kDelByPeer = 17, kDelPeerFatal = 70;
// Bits for the mask argument of getInitiatedExchange and operationInProgress. A request's own type
// is tested against the IKE_REQ_ constants through reqType() instead, so the two sets must not be
// mixed.
constexpr uint32_t kReqDeleteIkeSa = 0x0002, kReqDeleteIPsecSa = 0x0400, kReqRekeyIkeSa = 0x0080;
constexpr uint16_t kAppVersion = 0xFFF;  // the internal id of App.Version
// The code initF resumes with after the management query answered later.
constexpr uint16_t kPmpReplyResume = 197;
constexpr uint32_t kInitiatorClass = ikeReason(IKE_DEL_POLICY) | 801;

// The cast has no runtime check, so the row functions below may run only on an Ike2ExchangeINFO,
// the class whose resetScript installs their table.
Ike2ExchangeINFO* self(IkeExchange* x) { return static_cast<Ike2ExchangeINFO*>(x); }
uint16_t kindIs(uint8_t kind) { return ikeCondByte(4, kind); }
// Whatever is not AH is printed as ESP, so call it only with one of these two protocols.
const char* protoText(unsigned protocol) { return protocol == IKE_PROTO_AH ? "AH" : "ESP"; }
// The SPI's wire bytes, as the peer's own log shows them.
void logHex(IkeLogBuffer& log, uint32_t spi) { printSPI(spi, IKE_PROTO_ESP, log); }
const char* const kContinue = " \\\n\t\t";

// Null stands both for an exchange without a request, as on the responder's side, and for a
// request of another type. Callers test the result instead of checking the type themselves.
IkeRequestDeleteIPsecSa* deleteRequest(IkeExchange* x) {
    IkeRequest* r = x->request;
    return r != nullptr && r->reqType() == IKE_REQ_DELETE_IPSEC_SA ? static_cast<IkeRequestDeleteIPsecSa*>(r) : nullptr;
}

// One of the IKE SA's own running child-SA deletions lists that inbound SPI.
bool ownDeleteCovers(Ike2Sa* sa, unsigned protocol, uint32_t spi) {
    // The index lives outside the loop so that the search can go on behind the exchange found
    // last; a null result ends it.
    unsigned index = 0;
    while (Ike2Exchange* x = sa->getInitiatedExchange(kReqDeleteIPsecSa, index))
        if (x->related(protocol, spi, false)) return true;
    return false;
}

// ---- the initiator ----

// A second message logs at the level of the exchange that made it.
void init1(IkeExchange* x, IkeEvent*, uint16_t) {
    if (x->result == 0) self(x)->next.message.log.setLevel(x->resultLog.level());
}

bool formdel(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeINFO* e = self(x);
    // Deleting the IKE SA needs no SPI list. The initiator sends a Delete without one, while the
    // responder adds no payload and its reply stays empty.
    if (e->deleteIkeSa) return x->isResponder() || formPldDEL2(x, out, at, nullptr);
    // By the time the reply is formed, peerDeletesChildren has overwritten these lists: they no
    // longer hold the SPIs the peer named but our inbound partners, with 0 where there is nothing
    // to report.
    if (x->isResponder()) return formPldDEL2(x, out, at, e->spis);
    IkeRequestDeleteIPsecSa* r = deleteRequest(x);
    if (r == nullptr) return true;
    // The lists are indexed by protocol number, like the member spis. Only the first two are
    // filled from the request; the third stays empty.
    IkeIPsecSPIs lists[3];
    for (unsigned p = 0; p < 2; ++p)
        for (unsigned i = 0; i < r->count(p); ++i) lists[p].append(r->spi(p, i));
    return formPldDEL2(x, out, at, lists);
}

bool procdel(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    Ike2ExchangeINFO* e = self(x);
    // The same two members serve both roles: on the responder they take what the peer wants
    // deleted, on the initiator the SPIs it confirms, which deleteOwnChildren then compares with
    // its own outbound SAs.
    if (!processPldDEL2(x, msg, pld, e->spis, e->deleteIkeSa)) return false;
    // A responder starts without a request and so without a goal; the Delete payload is the first
    // thing to tell which of the two deletions this is. The initiator's goal was already set by
    // init and is left alone.
    if (x->isResponder() && !msg->hasError())
        e->setGoal(e->deleteIkeSa ? IKE2_GOAL_DELETE_IKE : IKE2_GOAL_DELETE_IPSEC);
    return true;
}

// Our child-SA deletion answered: our inbound SAs go, and the outbound SAs
// the peer confirmed (all of them when forced).
void deleteOwnChildren(Ike2ExchangeINFO* e) {
    // Works through the request's inbound SPIs, finds each one's outbound partner and ticks it off
    // in the peer's list. Example: we ask for inbound A with partner X and the peer confirms X and
    // Y. X is deleted with A and logged as A/X, the list becomes 0 and Y, and the closing loop
    // deletes Y and logs it as -/Y.
    IkeRequestDeleteIPsecSa* r = deleteRequest(e);
    if (r == nullptr) return;
    IkeSa* s = e->sa();
    const IkeIpPort peer = ike2rows::ipsecPeer(s);
    IkeLogBuffer& log = e->resultLog;
    log << "IPsec SA(s) deleted (request from system):";
    const IkeDeleteSaReason reason = (IkeDeleteSaReason)r->reason;
    for (IkeProtocolNumber protocol : kChildProtocols) {
        IkeIPsecSPIs& confirmed = e->spis[protocol];
        for (unsigned i = 0; i < r->count(protocol); ++i) {
            log << (i == 0 ? kContinue : ", ");
            if (i == 0) log << protoText(protocol) << " with SPI (in/out):\t";
            const uint32_t in = r->spi(protocol, i);
            // The partner is looked up by the inbound SPI, so this has to come before the inbound
            // SA is deleted.
            const uint32_t out = ikeHost().sadbGetOutSa(protocol, in);
            ikeHost().sadbDeleteInSa(protocol, in, false, reason);
            logHex(log, in);
            log << "/";
            bool listed = false;
            for (unsigned k = 0; k < confirmed.count() && out != 0; ++k)
                if (confirmed.at(k) == out) {
                    // Zeroing the entry keeps the closing loop from deleting and logging this SA a
                    // second time.
                    confirmed.set(k, 0);
                    listed = true;
                    break;
                }
            // An outbound SA the peer did not confirm is left in place unless the deletion is
            // forced. A peer may leave one out because its own deletion of that pair is under way,
            // as peerDeletesChildren does in the opposite role.
            if (out != 0 && (listed || reason == IKE_DELSA_FORCED)) {
                ikeHost().sadbDeleteOutSa(s->mySpi, peer, protocol, out, false, reason);
                logHex(log, out);
                if (!listed) log << " (forced)";
            } else {
                log << "-";
            }
        }
        // The peer deleted more than was asked.
        for (unsigned k = 0; k < confirmed.count(); ++k) {
            const uint32_t out = confirmed.at(k);
            if (out == 0) continue;
            log << ", -/";
            logHex(log, out);
            ikeHost().sadbDeleteOutSa(s->mySpi, peer, protocol, out, false, reason);
        }
    }
}

// The reply of a transaction: the management side reads it (once: not
// again when its later answer resumes this step) and may have opened the
// next request.
void transactionAnswered(Ike2ExchangeINFO* e, uint16_t code) {
    switch (e->cfg.group) {
        case IKE_CFG_PMP:
            // Any other code means the reply has not been shown to the management side yet. With
            // kPmpReplyResume the query has been answered and must not be made again, so only the
            // follow-up below remains.
            if (code != kPmpReplyResume) {
                IkeQueryProcessPmp query(e, IKE_CFG_PMP, kPmpReplyResume, e->logIdent(), addCfgAttribute);
                ikeHost().queryProcessPMP(query);
                // With a query still pending the step stops here and is run again through initF
                // once the answer is there. Going on would decide about a second message before
                // the management side had its chance to open one.
                if (e->aborted() || e->pendingQuery != nullptr) return;
            }
            // secondPending is set by openSecondMessage, which the management side reaches through
            // setQueryParam while it serves the query.
            if (e->secondPending) e->scheduleSecondMessage();
            break;
        case IKE_CFG_NETWORK: break;
        // A transaction reply for another attribute group cannot be delivered, so the exchange
        // fails with the group number as detail.
        default: e->error(kInitiatorClass, e->cfg.group); break;
    }
}

void initF(IkeExchange* x, IkeEvent*, uint16_t code) {
    // An exchange that failed or carried an error notify has nothing to apply. init sets the same
    // flag when it reports an error in place of an early Delete, so such an exchange stops here
    // too.
    if (x->result != 0 || x->variant() == 0 || (x->flags & IKE_XF_NOTIFY_SENT)) return;
    Ike2ExchangeINFO* e = self(x);
    if (e->kind() == IKE2_KIND_CONFIG) {
        transactionAnswered(e, code);
    } else if (e->kind() == IKE2_KIND_DELETE && !e->deleteIkeSa) {
        deleteOwnChildren(e);
    } else if (e->goal == IKE2_GOAL_LIVENESS) {
        // The answer proves the peer alive; the exchange's end records it.
        e->resultLog << "Peer alive";
    }
}

// ---- the responder ----

void resp1(IkeExchange* x, IkeEvent* event, uint16_t code) {
    // A nonzero code is a resumed step, and without an event there is no message to look at; the
    // cast below relies on this check.
    if (code != 0 || event == nullptr) return;
    auto* msg = static_cast<IkeInMessage*>(event);
    const IkeHeader h = msg->header();
    // In IKEv2 the Next Payload field of the Encrypted payload names the first payload inside it.
    // Zero there means an empty request, which is how a peer asks whether we are alive.
    if (h.nextPayload() == IKE2_PLD_E && msg->firstPayload().next() == 0) self(x)->setGoal(IKE2_GOAL_LIVENESS);
}

// The peer deletes the IKE SA: a deletion or rekey of our own gives way.
void peerDeletesIkeSa(Ike2ExchangeINFO* e) {
    Ike2Sa* s = e->sa2();
    const unsigned phase = ikeSaPhase(s->getState());
    // Only these two phases can have an exchange of ours that collides with the peer's Delete: a
    // deletion already begun, or a rekey in progress. The phase also picks the request type to
    // search for.
    if (phase == IKE_STATE_DELETED || phase == IKE_STATE_REKEY_RUNNING) {
        unsigned index = 0;
        const unsigned mask = phase == IKE_STATE_DELETED ? kReqDeleteIkeSa : kReqRekeyIkeSa;
        Ike2Exchange* own = s->getInitiatedExchange(mask, index);
        if (own != nullptr && own != e) {
            if (s->logLevel() > 0)
                ikeLogger->logEvent(e->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_COLLISION_DETECTED,
                                    phase == IKE_STATE_DELETED
                                        ? "simultaneous IKE SA deleting, let peer do it"
                                        : "peer tries to delete IKE SA that is being rekeyed, let peer do it");
            // An exchange that already has an outcome keeps it; only one still open or not yet
            // started is ended as a collision.
            if (own->result == 0 || own->result == IKE_RESULT_NOT_STARTED) own->error(kCollision, 0);
            if (own->stub != nullptr) own->stub->clear(true);
        }
    }
    // Only the state changes here. The reply rows still need the SA, so it is destroyed later, in
    // this exchange's destructor.
    s->status(IKE_STATE_DELETED);
}

// The peer deletes child SAs: our outbound SAs it names and their inbound
// partners go; the partners are reported back.
void peerDeletesChildren(Ike2ExchangeINFO* e) {
    // Each list is rewritten in place while it is read, since formdel sends the same lists back.
    // Example: the peer names outbound X and Y, whose inbound partners are A and B, and a deletion
    // of ours already covers B. The list turns from X, Y into A, 0, and the log reads A/X, (B)/Y.
    Ike2Sa* s = e->sa2();
    const IkeIpPort peer = ike2rows::ipsecPeer(s);
    IkeLogBuffer& log = e->resultLog;
    log << "IPsec SA(s) deleted (request from peer):";
    // Determined once, before the loops, so one value holds for the whole Delete: true only while
    // no child SA deletion started by us is in progress.
    const bool pair = !s->operationInProgress(IKE_ROLE_INITIATOR, kReqDeleteIPsecSa, 0, 0, false);
    bool collisionLogged = false;
    for (IkeProtocolNumber protocol : kChildProtocols) {
        IkeIPsecSPIs& list = e->spis[protocol];
        for (unsigned i = 0; i < list.count(); ++i) {
            log << (i == 0 ? kContinue : ", ");
            if (i == 0) log << protoText(protocol) << " with SPI (in/out):\t";
            const uint32_t out = list.at(i);
            // The partner is looked up through the outbound SPI, so this must stay ahead of the
            // deletion in the next line.
            const uint32_t in = ikeHost().sadbGetInSa(s->mySpi, peer, protocol, out);
            ikeHost().sadbDeleteOutSa(s->mySpi, peer, protocol, out, pair, IKE_DELSA_BY_PEER);
            // Stays 0 when there is no partner or when our own running deletion covers it; only an
            // inbound SA deleted right here is reported.
            uint32_t reported = 0;
            if (in == 0) {
                log << "-";
            } else if (ownDeleteCovers(s, protocol, in)) {
                // Our own deletion of it crosses this one: ours reports it.
                if (!collisionLogged && s->logLevel() > 0)
                    ikeLogger->logEvent(e->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_COLLISION_DETECTED,
                                        "simultaneous IPsec SA(s) deleting");
                // Set even when the log level suppresses the event, so a Delete naming many
                // crossing SAs logs the collision once at most.
                collisionLogged = true;
                log << "(";
                logHex(log, in);
                log << ")";
            } else {
                logHex(log, in);
                ikeHost().sadbDeleteInSa(protocol, in, false, IKE_DELSA_BY_PEER);
                reported = in;
            }
            log << "/";
            logHex(log, out);
            // Overwrites the peer's SPI, which is why out was copied first and is logged before
            // this line.
            list.set(i, reported);
        }
    }
}

void resp2(IkeExchange* x, IkeEvent*, uint16_t code) {
    // A nonzero code means the step is being resumed. The deletions below must not run twice,
    // because the lists then already hold the SPIs to report instead of those the peer named.
    if (code != 0 || x->result != 0 || x->variant() == 0 || (x->flags & IKE_XF_NOTIFY_SENT)) return;
    Ike2ExchangeINFO* e = self(x);
    switch (e->kind()) {
        case IKE2_KIND_DELETE:
            if (e->deleteIkeSa)
                peerDeletesIkeSa(e);
            else
                peerDeletesChildren(e);
            break;
        // The CP row of the reply is bound to the kind CONFIG, so changing the kind is enough to
        // drop that payload.
        case IKE2_KIND_CONFIG:
            // A request that names the client's version is answered without a CP.
            for (const IkeAttrList::Entry& a : e->cfg.entries)
                if (a.index == kAppVersion) e->setKind(IKE2_KIND_EMPTY);
            break;
        case IKE2_KIND_ERROR:
            // The same three values that init reports in place of an early Delete. They end the
            // IKE SA; any other error from the peer leaves it as it is.
            for (uint16_t n : x->errNotify)
                if (n == 1 || n == 16 || n == 24) {
                    e->sa()->status(IKE_STATE_DELETED);
                    // Makes logFinish report the deletion and the destructor destroy the SA, just
                    // as for a Delete of the IKE SA.
                    e->deleteIkeSa = true;
                }
            break;
        default: break;
    }
}

// The management side's request, opened while it served the peer's.
void respF(IkeExchange* x, IkeEvent*, uint16_t) {
    if (x->result != 0 || x->variant() == 0 || (x->flags & IKE_XF_NOTIFY_SENT)) return;
    Ike2ExchangeINFO* e = self(x);
    if (e->cfg.group == IKE_CFG_PMP && e->secondPending) e->scheduleSecondMessage();
}

bool proccfg(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    // A message without a CP payload is accepted as it is; only one that is present gets parsed.
    return !pld || processCfgPayload(x, msg, pld, self(x)->cfg, true, x->resultLog);
}
bool formcfg(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return formCfgPayload(x, out, resume, self(x)->cfg, nullptr, x->resultLog);
}

// The renewed QCD token of the SA (nothing while QCD is off).
bool formqcd(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    IkeSa* s = x->sa();
    uint8_t own[8], peer[8];
    // The SPIs are copied byte for byte as they lie in memory, without a change of byte order.
    const uint64_t mine = s->mySpi, theirs = s->getPeerSpi();
    memcpy(own, &mine, 8);
    memcpy(peer, &theirs, 8);
    // There is room for four notifies, but only the first is sent. Less than one full notify in
    // the result means there is no token, and the row then adds nothing.
    uint8_t notifies[4 * IKE2_QCD_NOTIFY_SIZE];
    if (ike2Units().fillQcdTokenNtf(own, peer, notifies) < IKE2_QCD_NOTIFY_SIZE) return true;
    uint8_t* p = ike2rows::appendRaw(out, IKE2_QCD_NOTIFY_SIZE);
    memcpy(p, notifies, IKE2_QCD_NOTIFY_SIZE);
    // These are the Next Payload field and the byte with the critical bit. They are cleared so
    // that the notify does not point to a neighbour from the buffer that is not sent with it.
    p[0] = p[1] = 0;
    return true;
}

bool formntf2e(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    return formNTF2E(x, out, at, event, param, resume);
}

}  // namespace

// Rows 1-9 are the request, rows 11-16 the response.
const IkeScript ike2InfoScript[] = {
    ikeStepRow(kF, init1, resp1),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets | IKE_ROW_REPEAT, kindIs(IKE2_KIND_ERROR), 1, formntf2e, procNTF2E),
    ikePldRow(IKE2_PLD_D, 0, kF | kOptSets | IKE_ROW_REPEAT, kindIs(IKE2_KIND_DELETE), 0, formdel, procdel),
    ikePldRow(IKE2_PLD_CP, 0, kF | 2 | kOptSets, kindIs(IKE2_KIND_CONFIG), 0, formcfg, proccfg),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, kindIs(IKE2_KIND_WINDOW), kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, kindIs(IKE2_KIND_QCD), kQcdToken, formqcd, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, kindIs(IKE2_KIND_SYNC), kMidSync, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, kindIs(IKE2_KIND_SYNC), kReplaySync, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets | IKE_ROW_REPEAT, kindIs(IKE2_KIND_NOTIFY), 0, formNTF2, procNTF2),
    ikeStepRow(kF, init_, resp2),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_N, 0, kF | 6 | kOpt, 0, 0, formntf2e, procNTF2E),
    ikePldRow(IKE2_PLD_D, 0, kV1 | kOpt | IKE_ROW_REPEAT, kindIs(IKE2_KIND_DELETE), 0, formdel, procdel),
    ikePldRow(IKE2_PLD_CP, 0, kV1 | 2 | kOpt, kindIs(IKE2_KIND_CONFIG), 0, formcfg, proccfg),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, kindIs(IKE2_KIND_WINDOW), kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, kindIs(IKE2_KIND_SYNC), kMidSync, formNTF2, procNTF2),
    ikeStepRow(kF, initF, respF),
    ikeEndRow(),
};

Ike2ExchangeINFO::Ike2ExchangeINFO(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, 0, request) {}

Ike2Sa* Ike2ExchangeINFO::sa2() const { return static_cast<Ike2Sa*>(sa()); }

void Ike2ExchangeINFO::resetScript() { script = ike2InfoScript; }

// The goal is kept in two places, here and in the stub when there is one. Set it through this
// method, or the two drift apart.
void Ike2ExchangeINFO::setGoal(uint8_t g) {
    goal = g;
    if (stub != nullptr) stub->goal = g;
}

void Ike2ExchangeINFO::init(Ike2Sa* s, IkeRequest* r) {
    resetScript();
    deleteIkeSa = false;
    secondPending = false;
    next.exchangeType = IKE_XCHG_INFO2;
    // A negative level is raised to 0 before the cast; -1 would otherwise turn into 4294967295 and
    // count as the highest level.
    resultLog.setLevel((uint32_t)(s->logLevel() > 0 ? s->logLevel() : 0));
    // No request means the peer opened the exchange. Kind and goal are then found out from its
    // message, by resp1 and procdel among others.
    if (r == nullptr) return;
    switch (r->reqType()) {
        case IKE_REQ_DELETE_IKE_SA: {
            // The low 16 bits of a deletion reason hold the notify number: a low half of 0x0018
            // gives 24. With that value an SA that has not reached ESTABLISHED sends an error,
            // while an established one sends a Delete.
            const uint16_t notify = (uint16_t)(static_cast<IkeRequestDeleteIkeSa*>(r)->reason & 0xFFFF);
            deleteIkeSa = true;
            if ((notify == 1 || notify == 16 || notify == 24) && !s->reached(IKE_STATE_ESTABLISHED)) {
                // Too early for a Delete: the peer hears of the error itself.
                flags |= IKE_XF_NOTIFY_SENT;
                setKind(IKE2_KIND_ERROR);
                errNotify[0] = notify;
                setGoal(IKE2_GOAL_NOTIFY);
            } else {
                setKind(IKE2_KIND_DELETE);
                setGoal(IKE2_GOAL_DELETE_IKE);
                // Only a real Delete gets the short deadline; the early error report above keeps
                // the one it has.
                deadline = ikeNow() + LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
            }
            break;
        }
        case IKE_REQ_HA_SYNC:
            setKind(IKE2_KIND_SYNC);
            setGoal(IKE2_GOAL_SYNC);
            break;
        case IKE_REQ_SEND_QCD_TOKEN:
            setKind(IKE2_KIND_QCD);
            setGoal(IKE2_GOAL_QCD);
            break;
        case IKE_REQ_DELETE_IPSEC_SA:
            setKind(IKE2_KIND_DELETE);
            setGoal(IKE2_GOAL_DELETE_IPSEC);
            break;
        case IKE_REQ_INITIATE_PMP:
            setKind(IKE2_KIND_CONFIG);
            cfg.group = IKE_CFG_PMP;
            // Both start out as the same session. The management side may replace session later
            // through the query parameters, while context keeps the original.
            context = session = static_cast<IkeRequestInitiatePmpSession*>(r)->session;
            setGoal(IKE2_GOAL_GET_LSP);
            break;
        case IKE_REQ_TRANSACTION: {
            auto* t = static_cast<IkeRequestTransaction*>(r);
            setKind(IKE2_KIND_CONFIG);
            cfg.group = t->attrClass;
            cfg.awaitedType = t->awaitedType;
            // The counterpart of openSecondMessage, which stores context as the request's session
            // and session as its pmpCell; the two assignments must mirror that order.
            context = t->session;
            session = t->pmpCell;
            if (t->attrClass == IKE_CFG_PMP) setGoal(IKE2_GOAL_TRANSFER_LSP);
            // The prepared message is this exchange's, with the SA's SPIs
            // where its role puts them; its Encrypted payload is still to seal.
            if (stub != nullptr && !t->message.empty()) {
                // The message is moved out of the request, which should not be expected to hold it
                // afterwards.
                stub->lastMessage = static_cast<IkeOutMessage&&>(t->message);
                IkeHeader h = stub->lastMessage.header();
                const uint64_t peer = s->getPeerSpi();
                // The header names the SPIs by who initiated the IKE SA, not by who started this
                // exchange. The role is therefore asked of the SA: if the peer initiated it, the
                // peer's SPI goes first although we are sending the request.
                h.setInitiatorSpi(s->isResponder() ? peer : s->mySpi);
                h.setResponderSpi(s->isResponder() ? s->mySpi : peer);
                // Brings along the progress saved when the message was prepared, so that forming
                // goes on after the rows already done instead of starting over.
                formState = t->form;
            }
            break;
        }
        case IKE_REQ_IKE_CFG:
            setKind(IKE2_KIND_CONFIG);
            cfg.group = IKE_CFG_NETWORK;
            // The forced address is pushed; otherwise the peer is asked.
            cfg.awaitedType = static_cast<IkeRequestIkeCfg*>(r)->mode == 3 ? IKE2_CFG_SET : IKE2_CFG_REQUEST;
            setGoal(IKE2_GOAL_CONFIGURE);
            resultLog << "Network parameters: "
                      << "\\\n\t";
            break;
        // Liveness has no payload of its own: the request is an empty Encrypted payload, the form
        // resp1 recognises on the other side.
        case IKE_REQ_CHECK_LIVENESS: setGoal(IKE2_GOAL_LIVENESS); break;
        case IKE_REQ_NOTIFY_PEER:
            setKind(IKE2_KIND_NOTIFY);
            setGoal(IKE2_GOAL_NOTIFY);
            break;
        default: break;
    }
}

bool Ike2ExchangeINFO::related(unsigned protocol, unsigned spi, bool) {
    // Also guards the index into spis below, so it must stay first.
    if (protocol != IKE_PROTO_AH && protocol != IKE_PROTO_ESP) return false;
    if (!isResponder()) {
        IkeRequestDeleteIPsecSa* r = deleteRequest(this);
        return r != nullptr && r->contains(protocol, spi);
    }
    // Until resp2 has run these are the outbound SPIs the peer named; after it they are the
    // inbound ones reported back. The initiator's branch compares with the inbound SPIs of its
    // request.
    return kind() == IKE2_KIND_DELETE && !deleteIkeSa && spis[protocol].contains(spi);
}

void Ike2ExchangeINFO::wndResize() {
    if (kind() != IKE2_KIND_WINDOW) return;
    const uint32_t wanted = (uint32_t)LPARAMS::server.IKE.WNDSIZE_RESPONDER.getValue();
    Ike2Sa* s = sa2();
    // The window only grows. With a size of 1 and a setting of 4 it becomes 4; with a size of 8 it
    // stays 8, and localWndSize is left unchanged as well.
    if (s != nullptr && wanted > s->responderWnd.size()) {
        s->responderWnd.wndSize(wanted);
        localWndSize = wanted;
    }
}

void Ike2ExchangeINFO::logFinish() {
    if (!deleteIkeSa) return;
    if (kind() == IKE2_KIND_ERROR)
        resultLog << (isResponder() ? "Peer reported fatal error" : "Peer informed about fatal error")
                  << ", IKE SA deleted";
    else if (kind() == IKE2_KIND_DELETE)
        resultLog << "IKE SA deleted (request from " << (isResponder() ? "peer)" : "system)");
}

Ike2ExchangeINFO::~Ike2ExchangeINFO() {
    // What the request's end reads: whether a next exchange carries the
    // management session on.
    if (result == 0) resultValue = secondPending ? 1 : 0;
    // Must follow the assignment above, and is called here because this class's members would
    // already be gone in the base destructor.
    completed();
    IkeSa* s = sa();
    // Only the side that was told of the deletion destroys the SA here; an initiator leaves after
    // completed().
    if (s == nullptr || !isResponder() || !deleteIkeSa) return;
    if (result != 0 && result != IKE_RESULT_NOT_STARTED) return;
    if (kind() == IKE2_KIND_ERROR) {
        // The deletion report names the error the peer reported.
        Lock lock(*s);
        // A deletion reason already recorded in the upper half takes precedence, and the peer's
        // error is then not stored. The lock ends with this block, before destroy is called.
        if ((s->deleteWord >> 16) == 0) s->peerError = peerError();
    }
    s->destroy(ikeReason(kind() == IKE2_KIND_ERROR ? kDelPeerFatal : kDelByPeer));
}

unsigned Ike2ExchangeINFO::numQueryParams(IkeQueryParam k, uint16_t slot) {
    switch (k) {
        case IKE_QP_CFG_TYPE: return cfg.receivedType;
        case IKE_QP_CFG_ATTRIBUTES: return (unsigned)cfg.entries.size();
        default: return Ike2Exchange::numQueryParams(k, slot);
    }
}

void* Ike2ExchangeINFO::getQueryParam(IkeQueryParam k, uint16_t index) {
    if (k == IKE_QP_OUT_MESSAGE && index == 2) return &cfg;
    // Without a second message this falls through to the base class, so a caller does not get hold
    // of an unprepared one.
    if (k == IKE_QP_OUT_MESSAGE && index == 1 && secondPending) return &next.message;
    // Hands out the address of the member, so the caller can replace the session.
    // scheduleSecondMessage reads it again for that reason.
    if (k == IKE_QP_PMP_SESSION) return &session;
    return Ike2Exchange::getQueryParam(k, index);
}

void* Ike2ExchangeINFO::getQueryParam(IkeQueryParam k, uint16_t slot, uint32_t index) {
    if (k == IKE_QP_CFG_ATTRIBUTES) return index < cfg.entries.size() ? &cfg.entries[index] : nullptr;
    return Ike2Exchange::getQueryParam(k, slot, index);
}

bool Ike2ExchangeINFO::setQueryParam(IkeQueryParam k, uint16_t slot, const uint8_t* data) {
    switch (k) {
        case IKE_QP_CFG_TYPE:
            if (data == nullptr) return false;
            // Once a message of the peer has been read, setting a type means opening a further
            // message. Before that it sets the type awaited in this exchange, and that works only
            // once: a second attempt returns false.
            if (cfg.receivedType != 0) return openSecondMessage(*data);
            if (cfg.awaitedType != 0) return false;
            cfg.awaitedType = *data;
            return true;
        // The pointer itself is stored, not the bytes behind it, and null is accepted here, unlike
        // for the type.
        case IKE_QP_PMP_SESSION: session = const_cast<uint8_t*>(data); return true;
        default: return Ike2Exchange::setQueryParam(k, slot, data);
    }
}

bool Ike2ExchangeINFO::openSecondMessage(uint8_t type) {
    // One exchange can prepare a single follow-up, and only when it is itself a configuration
    // exchange.
    if (secondPending || kind() != IKE2_KIND_CONFIG) return false;
    // The request rows of a transaction: the Encrypted payload (sealed when
    // the next exchange sends it, under its message ID) around one CP.
    IkeOutMessage& m = next.message;
    IkeFormOutMessageHelper& fs = next.form;
    m.newMessage(this, fs);
    // Positions are noted as offsets, not pointers, so they stay valid if appending moves the
    // message's buffer.
    const uint32_t sk = m.size();
    if (formENC(this, &m, 0, nullptr, 0, 0)) {  // no keys: nothing to seal with
        m.clear();
        return false;
    }
    (void)fs.save(1);  // the first row kept: there is room
    const uint32_t cp = m.size();
    // The fixed part of a CP payload: four bytes of payload header, the type, and three reserved
    // bytes. The length field therefore starts at 8, with no attributes counted yet.
    uint8_t* p = ike2rows::appendRaw(&m, 8);
    memset(p, 0, 8);
    ikePut16(p + 2, 8);
    p[4] = type;
    // The payload chain is linked by hand: the header points to the Encrypted payload, whose first
    // byte points to the CP inside it.
    m.header().setNextPayload(IKE2_PLD_E);
    m.data()[sk] = IKE2_PLD_CP;
    m.currentPld = cp;
    fs.lastPld = cp;
    fs.end = m.size();
    // Set only after the message is complete, so that a failure above leaves no half-built message
    // to be scheduled.
    secondPending = true;
    next.exchangeType = IKE_XCHG_INFO2;
    next.attrClass = (uint8_t)cfg.group;
    next.awaitedType = type;
    next.session = context;
    next.pmpCell = session;
    return true;
}

void Ike2ExchangeINFO::scheduleSecondMessage() {
    IkeSa* s = sa();
    if (s == nullptr) return;
    next.pmpCell = session;  // as the management side left it
    // On a dead SA nothing would send the request any more, so it is cancelled instead of queued.
    // In the other case false queues it without the priority that a repeated request gets.
    // secondPending stays set, because the destructor derives resultValue from it.
    if (s->dead())
        next.cancel(s);
    else
        s->scheduleRequest(&next, false);
}

// The message is not used here; the null request is what makes init treat the exchange as the
// peer's.
Ike2Exchange* newIke2ExchangeINFO(IkeInMessage*, Ike2Sa* sa) { return new Ike2ExchangeINFO(sa, nullptr); }
Ike2Exchange* newIke2ExchangeINFO(IkeRequest* request, Ike2Sa* sa) { return new Ike2ExchangeINFO(sa, request); }

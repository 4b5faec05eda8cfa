// The CREATE_CHILD_SA exchange: its script, a further child SA and the
// rekey of a child SA or of the IKE SA, in both roles. How the exchange
// ends (successor, collisions, deferral) is in ike2_xchg_child_end.cpp.
#include "ike2/ike2_xchg_child.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_proposal.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_rows.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_xchg_auth.h"
#include "ike2/ike2_xchg_init.h"
#include "ike2_row_support.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

using ike2rows::kChildProtocols;

constexpr uint16_t kF = 0xF000, kV1 = 0x1000;
constexpr uint16_t kOptSets = IKE_ROW_OPTIONAL_SETS, kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr uint16_t kWindow = IKE2_N_SET_WINDOW_SIZE, kAdditionalTs = IKE2_N_ADDITIONAL_TS_POSSIBLE,
                   kIpcomp = IKE2_N_IPCOMP_SUPPORTED, kTransport = IKE2_N_USE_TRANSPORT_MODE,
                   kRekeySa = IKE2_N_REKEY_SA, kNoTfc = IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED,
                   kNonFirst = IKE2_N_NON_FIRST_FRAGMENTS_ALSO, kQcd = IKE2_N_QCD_TOKEN;
constexpr uint32_t kChildSa = 0x10;
constexpr unsigned kReqRekeyIkeSa = 0x80, kReqRekeyIPsecSa = 0x200;
constexpr uint32_t kNoDh = 0;
constexpr unsigned kMaxProposals = 16;
constexpr uint32_t kTransformDh = 5;
constexpr uint8_t kCfgAsked = 4;  // condition byte 4: a configuration request
constexpr uint16_t kCfgResume = 370;
// A configuration request the server answers with nothing, and a peer that
// must be configured but asks for nothing.
constexpr uint32_t kCfgEmpty = 159u << 16 | 36, kCfgRequired = 160u << 16 | 37;

Ike2ExchangeCHILD* self(IkeExchange* x) { return static_cast<Ike2ExchangeCHILD*>(x); }
bool privateExtension(IkeExchange* x) { return (x->approvedVids & 1u) != 0; }
bool isChild(IkeExchange* x) { return (x->flags & kChildSa) != 0; }

// Adds a notify to the exchange's error notifications (newest first, once).
void recordNotify(IkeExchange* x, uint16_t notify) {
    for (uint16_t n : x->errNotify)
        if (n == notify) return;
    memmove(x->errNotify + 1, x->errNotify, sizeof x->errNotify - sizeof x->errNotify[0]);
    x->errNotify[0] = notify;
}

// IKE SPIs: the SA keeps the 8 bytes in wire order, the SA payload's codec
// takes them as a big-endian number.
uint64_t wireToNumber(uint64_t wire) {
    uint8_t b[8];
    memcpy(b, &wire, 8);
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
}
uint64_t numberToWire(uint64_t number) {
    uint8_t b[8];
    for (int i = 7; i >= 0; --i, number >>= 8) b[i] = (uint8_t)number;
    uint64_t wire;
    memcpy(&wire, b, 8);
    return wire;
}

void logMalformed(IkeExchange* x, const char* what, const char* why) {
    if (x->sa()->logLevel() >= 1)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED, what, why);
}

// The received KE group is not among the groups the peer proposed.
void checkKeGroup(Ike2ExchangeCHILD* e) {
    ike2CheckKeGroup(e->ke, e->approvedVids, e->logIdent(), (unsigned)std::max(0, e->sa()->logLevel()));
}

// The new IKE SA of an IKE SA rekey, added to the table as the current
// one's heir; null with result 79 when the table refuses it. The rekey's
// initiator is the heir's original initiator, whichever side began the
// current SA.
Ike2Sa* makeHeir(Ike2ExchangeCHILD* e, uint64_t peerSpi) {
    Ike2Sa* old = e->sa2();
    const uint16_t role = e->isResponder() ? IKE_SA_RESPONDER : 0;
    auto* heir = new Ike2Sa(old, peerSpi, IKE_XCHG_CHILD, role);
    if (ikeSaList.addSa(heir, old, nullptr) == nullptr) {
        e->error(IKE2_CANNOT_CREATE_IKE_SA, 0);
        return nullptr;
    }
    return heir;
}

// ---- the initiator ----

void init1(IkeExchange* x, IkeEvent*, uint16_t code) {
    if (code != 1 || x->result != 0) return;
    Ike2ExchangeCHILD* e = self(x);
    if (!e->rekeyingIke || e->heir != nullptr) return;
    e->heir = makeHeir(e, 0);
    if (e->heir == nullptr) return;
    if (x->request != nullptr && x->request->reqType() == IKE_REQ_REKEY_IKE_SA)
        static_cast<IkeRequestRekeyIkeSa*>(x->request)->newRef = e->heir->mySpi;
}

bool formrekey(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (!e->rekeyingIPsec) return true;
    for (IkeProtocolNumber p : kChildProtocols)
        if (e->rekeyedSpi[p] != 0) formIke2Ntf(x, out, p, e->rekeyedSpi[p], kRekeySa, 0);
    return true;
}

bool formsa(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (e->rekeyingIke) {
        if (e->heir == nullptr) return true;
        const uint64_t own = wireToNumber(e->heir->mySpi);
        return formPldSA2(e, out, e->proposal, nullptr, nullptr, &e->ke, nullptr, &own);
    }
    const unsigned old[3] = {e->rekeyedSpi[0], e->rekeyedSpi[1], 0};
    return formPldSA2(e, out, e->proposal, &e->ipsecRule, e, &e->ke, e->rekeyingIPsec ? old : nullptr, nullptr);
}

bool formnonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_NONCE(x, out, self(x)->nonces, kNoDh);
}
bool procnonce(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    if (!pld) return false;
    self(x)->nonces.set(x->isResponder() ? 0 : 1, pld.body(), (uint16_t)pld.bodyLength());
    return true;
}

// The own KE; the responder of an IKE SA rekey then derives the heir's keys.
bool formke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    formPld_KE2(x, out, e->ke);
    if (x->isResponder() && e->rekeyingIke && x->result == 0) e->rekeyIkeSa();
    return true;
}

// The peer's KE: optional for a child SA, required for the IKE SA rekey.
bool procke(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (!pld) return isChild(x) || (msg->msgFlags & kChildSa) != 0;
    // An initiator without a group asked for none: a KE in the answer is ignored.
    if (!x->isResponder() && e->ke.algorithm == 0) return true;
    procPld_KE2(x, msg, pld, e->ke);
    if (msg->hasError()) return true;
    e->peerKe.assign(e->ke.receivedValue, e->ke.receivedValue + e->ke.receivedLength);
    e->ke.receivedValue = e->peerKe.data();
    return true;
}

// The initiator of a new child SA proposes the policy's selectors (the
// packet's first), as IKE_AUTH does: the packet's alone would leave the
// replies without an SA. A rekey keeps the bundle's selectors.
bool formts(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    return formPld_TS(x, out, param, !x->isResponder() && !self(x)->rekeyingIPsec);
}
bool procts(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    return procPld_TS(x, msg, pld, param);
}
bool formntfts(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    if (!(x->flags & IKE2_XF_ADDITIONAL_TS)) return true;
    return formNTF2(x, out, at, event, param, resume);
}

bool formntfke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (e->ke.receivedGroup == 0) return true;  // no KE received: nothing to correct
    return formPld_NTFKE(x, out, e->ke, e->proposal);
}
bool procntfke(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return procPld_NTFKE(x, msg, pld, self(x)->ke);
}

// The answer's SA: the chosen child proposal, or the heir's algorithms and
// the responder's SPI of it.
bool procsar(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    IkeLogBuffer log(ike2rows::levelOf(x));
    uint32_t code;
    if (e->rekeyingIke) {
        uint64_t peer = 0;
        code = processPldSA2(e, pld, e->proposal, nullptr, nullptr, &e->ke, &peer, privateExtension(x) ? 1u : 0u, log);
        e->peerNewSpi = numberToWire(peer);
    } else {
        code = processPldSA2(e, pld, e->proposal, &e->ipsecRule, e, e->ke.algorithm != 0 ? &e->ke : nullptr, nullptr,
                             privateExtension(x) ? 1u : 0u, log);
    }
    if (code != 0) msg->setError(code >> 16, (uint16_t)code);
    return true;
}

// The child SA a REKEY_SA or CHILD_SA_NOT_FOUND notify names: false (with
// the message error set where one applies) when it names none.
bool notifiedChildSpi(IkeInMessage* msg, IkePayload pld, uint8_t& protocol, uint32_t& spi) {
    const uint8_t* b = pld.body();
    protocol = Ike2getProtoNum(msg, b[0], b[1]);
    if (protocol == 255) return false;
    if (protocol == IKE_PROTO_IKE) {
        msg->setError(137, 16, b[0]);
        return false;
    }
    if (pld.length() < 12) {
        msg->setError(127, 16);
        return false;
    }
    spi = ikeChildSpiAt(b + 4);
    if (spi == 0) {
        msg->setError(131, 16);
        return false;
    }
    return true;
}

// CHILD_SA_NOT_FOUND answering our rekey: the peer has no SA of that SPI
// any more, so our inbound SA of it goes too, but only when it is the SA
// this exchange asked to rekey and it belongs to this IKE SA.
bool procnochild(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || Ike2Notify(pld).type() != param) return false;
    Ike2ExchangeCHILD* e = self(x);
    if (x->isResponder() || e->goal != IKE2_GOAL_REKEY_CHILD) return procNTF2E(x, msg, pld, param);
    uint8_t protocol = 0;
    uint32_t spi = 0;
    if (!notifiedChildSpi(msg, pld, protocol, spi)) return true;
    // The exchange fails as for any error notify (whose own checks would
    // refuse the SPI this one carries).
    x->resultLog.clear();
    x->resultLog.setLevel(0);
    x->flags &= ~IKE_XF_VARIANT_MASK;
    x->result = IKE2_PEER_REPORTED_ERROR;
    x->resultValue = param;
    IkeSa* s = x->sa();
    const IkeProtocolNumber p = (IkeProtocolNumber)protocol;
    const uint32_t out = spi == e->rekeyedSpi[p] ? ikeHost().sadbGetOutSa(p, spi) : 0;
    const bool ours = out != 0 && ikeHost().sadbGetSaref(ike2rows::ipsecPeer(s), p, out) == s->mySpi;
    if (e->resultLog.text().empty())
        e->resultLog << "Peer reported IPsec SA(s) to be rekeyed no longer exist(s), SA(s) deleted:";
    e->resultLog << " \\\n\t\t" << (p == IKE_PROTO_AH ? "AH" : "ESP") << " with SPI (in/out):\t";
    printSPI(spi, p, e->resultLog);
    e->resultLog << "/";
    if (ours) {
        ikeHost().sadbDeleteInSa(p, spi, false, IKE_DELSA_INVALID_SPI);
        printSPI(out, p, e->resultLog);
    } else {
        e->resultLog << "-";  // not the SA asked for, or not this IKE SA's: left alone
    }
    return true;
}

// The answer's error notifies end the exchange (INVALID_KE_PAYLOAD first).
bool procntf2e(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    return procNTF2E(x, msg, pld, param);
}

// TEMPORARY_FAILURE answering our rekey: the exchange ends without a
// result, and its end queues the request again under the SA's defer timer.
bool proctmpfail(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || Ike2Notify(pld).type() != param) return false;
    Ike2ExchangeCHILD* e = self(x);
    if (x->isResponder() || !(e->rekeyingIke || e->rekeyingIPsec)) return procNTF2E(x, msg, pld, param);
    if (!checkIke2Ntf(msg, pld)) return true;
    x->flags &= ~IKE_XF_VARIANT_MASK;
    recordNotify(x, param);
    e->tempFailure = true;
    e->resultLog.clear();
    e->resultLog << "Peer reported request cannot be processed now, it will be retried later";
    return true;
}

// The peer asked for another DH group: the request goes again in a new
// exchange with that group (up to three retries); this exchange ends failed
// either way, so that it deletes none of the SAs a rekey was to replace.
void retryWithPeersGroup(IkeExchange* x) {
    Ike2ExchangeCHILD* e = self(x);
    x->flags &= ~IKE_XF_VARIANT_MASK;
    recordNotify(x, IKE2_N_INVALID_KE_PAYLOAD);
    uint32_t* group = nullptr;
    uint8_t* attempts = nullptr;
    if (x->request != nullptr && (e->goal == IKE2_GOAL_CREATE_CHILD || e->goal == IKE2_GOAL_REKEY_CHILD)) {
        auto* r = static_cast<IkeRequestCreateSa*>(x->request);
        group = &r->pfsGroup;
        attempts = &r->attempts;
    } else if (x->request != nullptr && x->request->reqType() == IKE_REQ_REKEY_IKE_SA) {
        auto* r = static_cast<IkeRequestRekeyIkeSa*>(x->request);
        group = &r->dhGroup;
        attempts = &r->attempts;
    }
    if (group == nullptr) {
        x->result = IKE2_PEER_REPORTED_ERROR;
        x->resultValue = IKE2_N_INVALID_KE_PAYLOAD;
        return;
    }
    if (*attempts > 2) {
        x->error(IKE2_DH_GUESS_FAILED, 0);
        return;
    }
    *group = e->ke.algorithm;
    ++*attempts;
    IkeRequest* r = x->request;
    x->request = nullptr;
    x->resultLog.clear();
    IkeSa* s = x->sa();
    if (!ikeSaAlive(s->getState()))
        r->cancel(s);
    else
        s->scheduleRequest(r, true);
}

void initF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    if (code == 0 && x->result == 0 && x->variant() == IKE2_VARIANT_RETRY_KE) {
        retryWithPeersGroup(x);
        return;
    }
    if (code != 0 || x->result != 0 || x->variant() != 1 || event == nullptr) return;
    Ike2ExchangeCHILD* e = self(x);
    (void)x->approveVids(static_cast<IkeInMessage*>(event)->vids);  // the IKEv2 approval always succeeds
    if (e->rekeyingIke) {
        if (e->heir == nullptr) return;
        e->heir->peerSPI(e->peerNewSpi);
        e->rekeyIkeSa();
        return;
    }
    if (e->encap.mode == 0) e->encap.mode = 1;
    e->dh = e->ke.instance;
    e->loadBundle(e->peerKe.empty() ? nullptr : e->peerKe.data(), (uint32_t)e->peerKe.size());
}

// ---- the responder ----

bool proctscheck(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return true;
    msg->msgFlags |= kChildSa;
    x->flags |= kChildSa | IKE2_XF_CHILD_WANTED;
    return false;  // left for the selector row
}

bool procrekey(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || Ike2Notify(pld).type() != param) return false;
    Ike2ExchangeCHILD* e = self(x);
    if (e->rekeyingIPsec && !privateExtension(x)) return false;  // one REKEY_SA without the extension
    uint8_t protocol = 0;
    uint32_t spi = 0;
    if (!notifiedChildSpi(msg, pld, protocol, spi)) return true;
    e->rekeyedSpi[protocol] = spi;
    IkeSa* s = x->sa();
    e->rekeyedInSpi[protocol] =
        ikeHost().sadbGetInSa(s->mySpi, ike2rows::ipsecPeer(s), (IkeProtocolNumber)protocol, spi);
    e->rekeyingIPsec = true;
    return true;
}

bool procsa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return false;
    Ike2ExchangeCHILD* e = self(x);
    if (msg->msgFlags & kChildSa) {
        e->proposal.protocols = IKE2_PB_AH | IKE2_PB_ESP;
        e->setGoal(e->rekeyingIPsec ? IKE2_GOAL_REKEY_CHILD : IKE2_GOAL_CREATE_CHILD);
        e->requestSa.assign(pld.bytes(), pld.bytes() + pld.length());
        return true;
    }
    e->proposal.protocols = IKE2_PB_IKE;
    e->setGoal(IKE2_GOAL_REKEY_IKE);
    e->rekeyingIke = true;
    IkeLogBuffer log(ike2rows::levelOf(x));
    uint64_t peer = 0;
    const uint32_t code =
        processPldSA2(e, pld, e->proposal, nullptr, nullptr, &e->ke, &peer, privateExtension(x) ? 1u : 0u, log);
    e->peerNewSpi = numberToWire(peer);
    if (code != 0) msg->setError(code >> 16, (uint16_t)code);
    return true;
}

// Whether every proposal of the child's rule names a Diffie-Hellman group:
// the rule requires PFS.
bool rulePfsRequired(Ike2ExchangeCHILD* e) {
    Ike2SaPolicy* policy = ike2SaPolicy();
    if (policy == nullptr) return false;
    bool any = false;
    for (unsigned index = 0; index < kMaxProposals; ++index) {
        IkeSaSingleProposal p;
        if (!policy->getProposal(e, &e->ipsecRule, index, p) || p.protocols() == 0) break;
        for (uint32_t protocol : {(uint32_t)IKE2_PB_AH, (uint32_t)IKE2_PB_ESP}) {
            if (!(p.protocols() & protocol)) continue;
            for (uint32_t set = 0; set < p.numParamSets(protocol); ++set)
                if (p.getParam(protocol, kTransformDh, set, 0) == 0) return false;
            any = true;
        }
    }
    return any;
}

// The child SA's selectors and proposal: every problem fails the exchange
// with its notify to the peer.
void negotiateChild(Ike2ExchangeCHILD* e) {
    uint32_t code = e->processTrSel();
    if (code != 0) {
        logMalformed(e, "TSi/TSr", "");
        e->reportError(code, 0);
        return;
    }
    // Later child SAs under a rule that requires PFS need a KE (only the
    // child SA made in IKE_AUTH may go without).
    if (e->ke.receivedGroup == 0 && rulePfsRequired(e)) {
        logMalformed(e, "KE", "the rule requires PFS");
        e->reportError(IKE2_PFS_REQUIRED, 0);
        return;
    }
    IkeLogBuffer log(ike2rows::levelOf(e));
    // A KE asks for a new Diffie-Hellman exchange: only proposals with its group fit.
    code = processPldSA2(e, IkePayload(e->requestSa.data()), e->proposal, &e->ipsecRule, e,
                         e->ke.receivedGroup != 0 ? &e->ke : nullptr, nullptr, privateExtension(e) ? 1u : 0u, log);
    if (code != 0 || e->result != 0) {
        logMalformed(e, "SA", log.c_str());
        if (code != 0) e->reportError(code, 0);
        return;
    }
    checkKeGroup(e);
    if (e->goal == IKE2_GOAL_CREATE_CHILD) e->saStatus = 0xFA;
    if (LPARAMS::server.IKE.IPSEC_TFC_PADDING.getValue() == 0) e->flags |= IKE2_XF_NO_TFC;
}

// The answer carries only the notify just formed (with the recorded errors
// and vendor IDs); the final step records it.
void answerOnly(Ike2ExchangeCHILD* e, uint16_t notify) {
    e->flags = (e->flags & ~IKE_XF_VARIANT_MASK) | 8u << 28;
    e->refusal = notify;
}

// CHILD_SA_NOT_FOUND for each SA the peer rekeys that we no longer have (or
// have rekeyed already: that outbound SA goes).
bool formnochild(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (e->goal != IKE2_GOAL_REKEY_CHILD || x->variant() != 1) return true;
    IkeSa* s = x->sa();
    bool formed = false;
    for (IkeProtocolNumber p : kChildProtocols) {
        const uint32_t spi = e->rekeyedSpi[p];
        if (spi == 0) continue;
        const unsigned status = ikeHost().sadbOutSaStatus(p, spi);
        const char* heading = nullptr;
        if (status == 0) {
            heading = "Peer tried to rekey nonexistent IPsec SA(s)";
        } else if (status == 1) {
            heading = "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted:";
        } else if (s->waitingRequest(0x200, p, e->rekeyedInSpi[p], false)) {
            heading = "Peer tried to rekey erroneously created IPsec SA(s), SA(s) deleted:";
        } else {
            continue;  // alive: rekeyed as asked
        }
        if (!formed) e->resultLog << heading;
        if (status != 0) {
            ikeHost().sadbDeleteOutSa(s->mySpi, ike2rows::ipsecPeer(s), p, spi, false, IKE_DELSA_INVALID_SPI);
            e->resultLog << " \\\n\t\t" << (p == IKE_PROTO_AH ? "AH" : "ESP") << " with SPI (out):\t";
            printSPI(spi, p, e->resultLog);
        }
        formIke2Ntf(x, out, p, spi, param, 0);
        formed = true;
    }
    if (formed) answerOnly(e, param);
    return true;
}

// TEMPORARY_FAILURE while the IKE SA is being rekeyed or deleted, or busy
// with the child SAs an IKE SA rekey would move.
bool formtmpfail(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (x->variant() != 1) return true;
    Ike2Sa* s = e->sa2();
    const uint8_t state = s->getState();
    const char* why = nullptr;
    if (isChild(x) && ikeSaPhase(state) == IKE_STATE_REKEY_RUNNING)
        why = "Peer tried to create or rekey IPsec SA(s) while IKE SA is being rekeyed";
    else if (e->rekeyingIke && ikeSaPhase(state) == IKE_STATE_DELETED)
        why = "Peer tried to rekey IKE SA while it is being deleted";
    else if (e->rekeyingIke && s->operationInProgress(IKE_ROLE_INITIATOR, 0x700, 0, 0, false))
        why = "Peer tried to rekey IKE SA while it is busy with creating/rekeying/deleting IPsec SA(s)";
    else if (e->rekeyingIke && e->heir == nullptr)
        why = "Cannot create IKE SA";
    else if (e->rekeyingIPsec)
        for (IkeProtocolNumber p : kChildProtocols)
            if (e->rekeyedInSpi[p] != 0 &&
                s->operationInProgress(IKE_ROLE_INITIATOR, 0x400, p, e->rekeyedInSpi[p], false))
                why = "Peer tried to rekey IPsec SA(s) that is/are being deleted";
    if (why == nullptr) return true;
    e->resultLog << why;
    formIke2Ntf(x, out, param, 0);
    answerOnly(e, param);
    return true;
}

// Whether our own rekey exchange rekeys the child SA this answer rekeys:
// the outbound SA paired with its request's first SPI is the one named here.
bool rekeysSameChild(Ike2ExchangeCHILD* e, Ike2Exchange* own) {
    auto* r = static_cast<IkeRequestRekeyIPsecSa*>(own->request);
    for (IkeProtocolNumber p : kChildProtocols) {
        if (r->oldSpi[p] == 0) continue;
        const uint32_t out = ikeHost().sadbGetOutSa(p, r->oldSpi[p]);
        return out != 0 && out == e->rekeyedSpi[p];
    }
    return false;
}

// The peer rekeys what our own running exchange rekeys: the two become
// partners, and whichever ends second keeps one of the two new SAs.
void findRekeyPartner(Ike2ExchangeCHILD* e) {
    Ike2Sa* s = e->sa2();
    const bool ike = e->rekeyingIke;
    for (unsigned index = 0; e->partner == nullptr;) {
        Ike2Exchange* own = s->getInitiatedExchange(ike ? kReqRekeyIkeSa : kReqRekeyIPsecSa, index);
        if (own == nullptr) return;
        auto* mine = dynamic_cast<Ike2ExchangeCHILD*>(own);
        if (mine == nullptr || mine->partner != nullptr || (!ike && !rekeysSameChild(e, own))) continue;
        e->partner = mine;
        mine->partner = e;
        if (s->logLevel() >= 1)
            ikeLogger->logEvent(e->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_COLLISION_DETECTED,
                                ike ? "simultaneous IKE SA rekeying" : "simultaneous IPsec SA(s) rekeying");
    }
}

void respF(IkeExchange* x, IkeEvent*, uint16_t) {
    Ike2ExchangeCHILD* e = self(x);
    if (x->variant() != 8) return;
    // The refusal went out: the exchange ends failed, its notify recorded as sent.
    recordNotify(x, e->refusal);
    x->flags = (x->flags & ~IKE_XF_VARIANT_MASK) | IKE_XF_NOTIFY_SENT;
}

bool proccfg(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return !pld || self(x)->cfg.process(x, msg, pld);
}
bool formcfg(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return self(x)->cfg.form(x, out, resume);
}

// The peer's configuration before its child SA: a request is answered from
// the address server (a server that configures nobody of that identity
// leaves the answer empty); false when the exchange fails or waits.
bool configurePeer(Ike2ExchangeCHILD* e, uint16_t code) {
    if (e->condBytes[4] != kCfgAsked) {
        if (!Ike2CfgAnswer::required(e, e->peerSel)) return true;
        e->reportError(kCfgRequired, 0);
        return false;
    }
    switch (e->cfg.fetch(e, e->peerSel, kCfgResume, code == kCfgResume)) {
        case Ike2CfgAnswer::CFG_WAITING: return false;
        case Ike2CfgAnswer::CFG_EMPTY: e->reportError(kCfgEmpty, 0); return false;
        default: return true;
    }
}

void resp2(IkeExchange* x, IkeEvent*, uint16_t code) {
    Ike2ExchangeCHILD* e = self(x);
    if (code == 2) {
        // The answer is formed: the child SA goes in, the IKE SA rekey starts.
        if (x->result != 0 || x->variant() != 1) return;
        if (e->rekeyingIke) {
            const uint8_t state = e->sa()->getState();
            if (ikeSaPhase(state) == IKE_STATE_REKEY_RUNNING) {
                findRekeyPartner(e);
            } else {
                e->phaseBefore = ikeSaPhase(state) == IKE_STATE_REKEYING ? IKE_STATE_REKEYING : IKE_STATE_LIVE;
                e->sa()->status(IKE_STATE_REKEY_RUNNING);
            }
            return;
        }
        if (e->goal == IKE2_GOAL_REKEY_CHILD) findRekeyPartner(e);
        if (e->encap.mode == 0) e->encap.mode = 1;
        e->dh = e->ke.instance;
        e->loadBundle(e->peerKe.empty() ? nullptr : e->peerKe.data(), (uint32_t)e->peerKe.size());
        if (e->goal == IKE2_GOAL_REKEY_CHILD && (e->flags & IKE2_XF_BUNDLE_LOADED))
            for (IkeProtocolNumber p : kChildProtocols)
                if (e->rekeyedInSpi[p] != 0) e->sa()->childReplaced(p, e->rekeyedInSpi[p]);
        return;
    }
    if ((code != 0 && code != kCfgResume) || x->result != 0 || x->variant() != 1) return;
    if (e->rekeyingIke) {
        e->heir = makeHeir(e, e->peerNewSpi);
        checkKeGroup(e);
        return;
    }
    if (configurePeer(e, code)) negotiateChild(e);
}

}  // namespace

// Rows 1-15 are the request, rows 17-36 the response.
const IkeScript ike2ChildScript[] = {
    ikeStepRow(kF, init1, resp_),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_TSI, 0, kF | 2 | kOpt, 0, 0, form_, proctscheck),
    ikePldRow(IKE2_PLD_N, 0, kF | 2 | kOpt | IKE_ROW_REPEAT, kChildSa, kRekeySa, formrekey, procrekey),
    ikePldRow(IKE2_PLD_CP, 0, kF | 2 | kOptSets, ikeCondByte(4, kCfgAsked), IKE2_CFG_REQUEST, formcfg, proccfg),
    ikePldRow(IKE2_PLD_N, 0, kF | 1 | kOpt | IKE_ROW_REPEAT, kChildSa, kIpcomp, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | 2 | kOpt, kChildSa, kTransport, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_SA, 0, kF | 1, 0, 0, formsa, procsa),
    ikePldRow(IKE2_PLD_NONCE, 0, kF, 0, 0, formnonce, procnonce),
    ikePldRow(IKE2_PLD_KE, 0, kF | 1 | IKE_ROW_CALL_IF_ABSENT, 0, 0, formke, procke),
    ikePldRow(IKE2_PLD_TSI, 0, kF | 2, kChildSa, 0, formts, procts),
    ikePldRow(IKE2_PLD_TSR, 0, kF | 2, kChildSa, 1, formts, procts),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, IKE2_XF_NO_TFC, kNoTfc, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOpt, kChildSa, kNonFirst, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOpt | IKE_ROW_INVERT, kChildSa, kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, form_, proc_),
    ikeStepRow(kF | IKE_ROW_POST_FORM, init_, resp2),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 6 | kOpt, 0, 17, formntfke, procntfke),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 6 | kOpt | IKE_ROW_REPEAT, 0, 44, formnochild, procnochild),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 6 | kOpt, 0, 43, formtmpfail, proctmpfail),
    ikePldRow(IKE2_PLD_N, 0, kF | 6 | kOpt, 0, 0, formNTF2E, procntf2e),
    ikePldRow(IKE2_PLD_CP, 0, kV1 | 2 | IKE_ROW_OPTIONAL_CLEARS, ikeCondByte(4, kCfgAsked), IKE2_CFG_REPLY, formcfg,
              proccfg),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 1 | kOpt | IKE_ROW_REPEAT, kChildSa, kIpcomp, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 2 | kOpt, kChildSa, kTransport, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_SA, 0, kV1 | 1, 0, 0, formsa, procsar),
    ikePldRow(IKE2_PLD_NONCE, 0, kV1, 0, 0, formnonce, procnonce),
    ikePldRow(IKE2_PLD_KE, 0, kV1 | 1 | IKE_ROW_CALL_IF_ABSENT, 0, 0, formke, procke),
    ikePldRow(IKE2_PLD_TSI, 0, kV1 | 2, kChildSa, 0, formts, procts),
    ikePldRow(IKE2_PLD_TSR, 0, kV1 | 2, kChildSa, 1, formts, procts),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, kChildSa, kAdditionalTs, formntfts, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptSets, IKE2_XF_NO_TFC, kNoTfc, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, kChildSa, kNonFirst, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt | IKE_ROW_INVERT, kChildSa, kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt | IKE_ROW_INVERT, kChildSa, kQcd, form_, procNTF2),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, formVID, proc_),
    ikeStepRow(kF, initF, respF),
    ikeEndRow(),
};

Ike2ExchangeCHILD::Ike2ExchangeCHILD(Ike2Sa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, 0, request) {}

Ike2Sa* Ike2ExchangeCHILD::sa2() const { return static_cast<Ike2Sa*>(sa()); }

void* Ike2ExchangeCHILD::getQueryParam(IkeQueryParam kind, uint16_t index) {
    if (kind == IKE_QP_OUT_MESSAGE)
        if (void* p = cfg.queryParam(index)) return p;
    return Ike2ExchangeCreateSa::getQueryParam(kind, index);
}

void Ike2ExchangeCHILD::resetScript() { script = ike2ChildScript; }

void Ike2ExchangeCHILD::setGoal(uint8_t g) {
    goal = g;
    if (stub != nullptr) stub->goal = g;
}

void Ike2ExchangeCHILD::init(Ike2Sa* s, IkeRequest* r) {
    resetScript();
    rekeyingIPsec = rekeyingIke = false;
    resultLog.setLevel((uint32_t)(s->logLevel() > 0 ? s->logLevel() : 0));
    if (r == nullptr) return;  // the responder learns the goal from the request
    switch (r->reqType()) {
        case IKE_REQ_CREATE_IPSEC_SA: {
            auto* c = static_cast<IkeRequestCreateIPsecSa*>(r);
            setGoal(IKE2_GOAL_CREATE_CHILD);
            ipsecRule = c->ipsecRule;
            filter = c->filter;
            ownSel = c->trsel;
            proposal.protocols = IKE2_PB_AH | IKE2_PB_ESP;
            ke.algorithm = c->pfsGroup;
            saStatus = 0xFA;
            flags |= IKE2_XF_CHILD_WANTED | kChildSa;
            break;
        }
        case IKE_REQ_REKEY_IPSEC_SA: {
            auto* c = static_cast<IkeRequestRekeyIPsecSa*>(r);
            setGoal(IKE2_GOAL_REKEY_CHILD);
            ipsecRule = c->ipsecRule;
            filter = c->filter;
            ownSel = c->trsel;
            proposal.protocols = IKE2_PB_AH | IKE2_PB_ESP;
            rekeyingIPsec = true;
            ke.algorithm = c->pfsGroup;
            for (IkeProtocolNumber p : kChildProtocols) rekeyedSpi[p] = c->oldSpi[p];
            flags |= IKE2_XF_CHILD_WANTED | kChildSa;
            break;
        }
        case IKE_REQ_REKEY_IKE_SA:
            s->status(IKE_STATE_REKEY_RUNNING);
            setGoal(IKE2_GOAL_REKEY_IKE);
            proposal.protocols = IKE2_PB_IKE;
            rekeyingIke = true;
            ke.algorithm = static_cast<IkeRequestRekeyIkeSa*>(r)->dhGroup;
            break;
        default: break;
    }
    if (isChild(this) && LPARAMS::server.IKE.IPSEC_TFC_PADDING.getValue() == 0) flags |= IKE2_XF_NO_TFC;
}

bool Ike2ExchangeCHILD::related(unsigned protocol, unsigned spi, bool flag) {
    if (protocol != IKE_PROTO_AH && protocol != IKE_PROTO_ESP) return false;
    if (goal == IKE2_GOAL_REKEY_CHILD && flag) return rekeyedSpi[protocol] == spi;
    return entries.slots[protocol].spi[1] == spi;
}

void Ike2ExchangeCHILD::wndResize() {
    const uint32_t wanted = (uint32_t)LPARAMS::server.IKE.WNDSIZE_RESPONDER.getValue();
    Ike2Sa* s = sa2();
    if (s != nullptr && s->responderWnd.size() < wanted) {
        s->responderWnd.wndSize(wanted);
        localWndSize = wanted;
    }
}

void Ike2ExchangeCHILD::rekeyIkeSa() {
    if (heir == nullptr) return;
    Ike2Sa* old = sa2();
    heir->keys.setAlgs(proposal.params[0].transform);
    heir->preferredDh = heir->keys.dhGroup;
    IkeCryptoHandle secret = nullptr;
    int st = cryptoDhImportPubKey(ke.instance, peerKe.data(), (uint32_t)peerKe.size(), secret);
    if (st != 0 || secret == nullptr) {
        error(IKE2_CRYPTO_DH_IMPORT, (uint32_t)st);
        cryptoClose(secret);
        return;
    }
    IkeCryptoHandle skeyseed = nullptr;
    st = heir->keys.prf == old->keys.prf ? old->keys.computeNewSKEYSEED(secret, nonces, skeyseed)
                                         : old->keys.computeNewSKEYSEED(secret, nonces, skeyseed, heir->keys.prf);
    cryptoClose(secret);
    if (st == 0) st = heir->keys.computeSKs(skeyseed, heir, isResponder(), nullptr, nonces);
    cryptoClose(skeyseed);
    if (st != 0) {
        error(IKE2_CRYPTO_NEW_KEYS, (uint32_t)st);
        return;
    }
    heir->setSaLifetime(proposal.params[0]);
}

Ike2Exchange* newIke2ExchangeCHILD(IkeInMessage*, Ike2Sa* sa) { return new Ike2ExchangeCHILD(sa, nullptr); }
Ike2Exchange* newIke2ExchangeCHILD(IkeRequest* request, Ike2Sa* sa) { return new Ike2ExchangeCHILD(sa, request); }

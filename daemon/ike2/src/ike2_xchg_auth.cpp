// The IKE_AUTH exchange: its script, the row handlers over the ID, AUTH,
// CERT, SA and TS codecs, the responder's authentication of the initiator
// and the child SA's installation.
#include "ike2/ike2_xchg_auth.h"

#include <stdio.h>
#include <string.h>

#include "ike/ike_attributes.h"
#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_query.h"
#include "ike/ike_create.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_auth_rows.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_rows.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_xchg_init.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_ike.h"
#include "settingstore/server.h"

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint16_t kF = 0xF000, kV1 = 0x1000, kV2 = 0x2000, kV4 = 0x4000;
constexpr uint16_t kOptSets = IKE_ROW_OPTIONAL_SETS, kOptUnder = IKE_ROW_OPTIONAL_CLEARS,
                   kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr uint16_t kInitialContact = IKE2_N_INITIAL_CONTACT, kWindow = IKE2_N_SET_WINDOW_SIZE,
                   kAdditionalTs = IKE2_N_ADDITIONAL_TS_POSSIBLE, kIpcomp = IKE2_N_IPCOMP_SUPPORTED,
                   kTransport = IKE2_N_USE_TRANSPORT_MODE, kHttpCert = IKE2_N_HTTP_CERT_LOOKUP_SUPPORTED,
                   kNoTfc = IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED, kNonFirst = IKE2_N_NON_FIRST_FRAGMENTS_ALSO,
                   kMidSyncSupported = IKE2_N_MESSAGE_ID_SYNC_SUPPORTED,
                   kReplaySyncSupported = IKE2_N_REPLAY_COUNTER_SYNC_SUPPORTED, kQcd = IKE2_N_QCD_TOKEN;
constexpr uint32_t kChildSa = 0x10;
constexpr uint8_t kCfgAsked = 4;  // condition byte 4: a configuration request
constexpr uint16_t kCfgResume = 742;
constexpr uint16_t kInternalAddressFailure = IKE2_N_INTERNAL_ADDRESS_FAILURE,
                   kFailedCpRequired = IKE2_N_FAILED_CP_REQUIRED;

Ike2ExchangeAUTH* self(IkeExchange* x) { return static_cast<Ike2ExchangeAUTH*>(x); }
unsigned classOf(uint32_t code) { return code >> 24 & 0x1F; }
void setVariant(IkeExchange* x, unsigned v) { x->flags = (x->flags & ~IKE_XF_VARIANT_MASK) | (uint32_t)v << 28; }

// A sync query of the exchange, answered at once by the host.
struct Query : IkeSyncQuery {
    Query(IkeExchange* x, uint16_t resume, uint16_t slot = 0) : IkeSyncQuery(x, slot, resume, x->logIdent()) {}
};

void logAuth(IkeExchange* x, unsigned id) {
    IkeSa* sa = x->sa();
    if (sa->logLevel() < 1) return;
    if (id == LOG_MSG_IKE_PEER_IP_ADDRESS_NOT) {
        IkeLogBuffer who(1), where(1);
        sa->peerIdent.print(who);
        const uint32_t a = sa->getRemote().address;
        printIp(a, where);
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, id, who.c_str(), where.c_str());
    } else {
        ikeLogger->logEvent(x->logIdent(), 0, id);
    }
}

// ---- message 3 at the responder ----

bool procsacheck(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return true;
    Ike2ExchangeAUTH* e = self(x);
    e->requestSa.assign(pld.bytes(), pld.bytes() + pld.length());
    msg->msgFlags |= kChildSa;
    x->flags |= kChildSa | IKE2_XF_CHILD_WANTED;
    IkeSa* sa = x->sa();
    if (sa->goal == IKE_GOAL_GENERIC) sa->saGoal(IKE_GOAL_IPSEC);
    return false;  // left for the child SA's row, which takes it unread
}

// The responder settles on its rule once the initiator's identity, the
// identity it asked for and its AUTH method are known: false when the
// exchange ends (no rule, or the identity is refused with
// AUTHENTICATION_FAILED).
bool clarifyRule(Ike2ExchangeAUTH* e, IkeInMessage* msg) {
    IkeSa* sa = e->sa();
    Ike2IkeSaTransform t;
    if (e->previous != nullptr) {
        const IkeSaParams& chosen = e->previous->proposal.params[0];
        t.integrity = chosen.transform[1];
        t.cipher = chosen.transform[2];
        t.prf = chosen.transform[4];
        t.group = chosen.transform[5];
        t.life_seconds = chosen.lifeSeconds();
        t.life_kbytes = chosen.lifeKbytes();
    }
    IKE_RULE_ID rule;
    uint32_t peerAuth;
    IkeIpPort local, remote;
    {
        Lock lock(*sa);
        rule = sa->ikeRule;
        peerAuth = sa->peerAuth;
        local = sa->local;
        remote = sa->remote;
    }
    if (!ikeHost().lpClarifyIke2RuleAsResponder((IkeSaGoal)sa->goal, local, remote, e->idr.view(),
                                                e->peerIdentity.view(), t, (peerAuth >> 8) & 0xFFFF, classOf(peerAuth),
                                                rule, e->logIdent())) {
        e->error(IKE2_LP_NO_CLARIFIED_RULE, 0);
        return false;
    }
    if (rule == IKE_RULE_ID_INVALID) {
        msg->setError(IKE2_AUTH_NO_CREDENTIAL >> 16, IKE2_AUTH_NO_CREDENTIAL & 0xFFFF);
        logAuth(e, LOG_MSG_IKE_PEER_IP_ADDRESS_NOT);
        return false;
    }
    msg->log.setLevel((uint32_t)e->takeRuleLogLevel(sa, &rule));
    return true;
}

bool procid2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return true;
    Ike2ExchangeAUTH* e = self(x);
    if (procPldID2(x, msg, pld, e->peerIdentity) == 0) return true;
    e->peerIdHeader = ikeGet32(pld.body());
    IkeSa* sa = x->sa();
    sa->peerId(e->peerIdentity.type(), e->peerIdentity.data(), e->peerIdentity.length());
    if (x->isResponder()) clarifyRule(e, msg);
    return true;
}

bool procid2p(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return true;
    IkeId id;
    if (procPldID2(x, msg, pld, id) != 0) self(x)->idr = id;
    return true;
}

bool procauth(IkeExchange* x, IkeInMessage* msg, IkePayload pld, unsigned condByte) {
    if (!pld) return false;  // the engine reports the missing payload
    Ike2ExchangeAUTH* e = self(x);
    uint32_t code = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (pld.length() > 4 && pld.body()[0] == 14) {
        Ike2SignedAuth sig;
        if (!processPldAUTH_Sign(x, msg, pld, code, sig, e->peerHashes)) return true;
        data = sig.signature;
        length = sig.signatureLength;
        e->peerAlgorithm.assign(sig.algorithm, sig.algorithm + sig.algorithmLength);
    } else if (!processPldAUTH(x, msg, pld, code, data, length)) {
        return true;
    }
    e->receivedAuthData.assign(data, data + length);
    e->receivedAuth = IkeDataPtr{(uint16_t)length, 0, e->receivedAuthData.data()};
    msg->condBytes[condByte] = (uint8_t)classOf(code);
    x->condBytes[condByte] = (uint8_t)classOf(code);
    IkeSa* sa = x->sa();
    Lock lock(*sa);
    sa->peerAuth = code;
    return true;
}
bool procauthr1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) { return procauth(x, msg, pld, 1); }
bool procauthi1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) { return procauth(x, msg, pld, 2); }
// After the responder's AUTH and IDr: the rest of message 4 is read in variant 4.
bool procscript(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    setVariant(x, 4);
    return !pld;
}

bool formcrt(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) { return formCertPayload(x, 1); }
bool proccrt(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return !pld || processCertPayload(x, msg, pld, 0, self(x)->peerCerts);
}
bool formcr(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t param, uint16_t resume) {
    return formCertRequestPayload(x, param, resume);
}
bool proccr(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return !pld || processCertPayload(x, msg, pld, 1, self(x)->peerCertRequests);
}

bool procntfic(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld) return true;
    if (Ike2Notify(pld).type() != param) return false;
    if (procNTF2(x, msg, pld, param)) x->sa()->setFlags(IKE2_SA_INITIAL_CONTACT);
    return true;
}

bool proctscc(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (x->flags & IKE2_XF_CHILD_ERRORS) return true;
    procPld_TS(x, msg, pld, param);
    self(x)->checkChild(msg, param == 0 ? IKE2_PLD_TSI : IKE2_PLD_TSR);
    return true;
}
bool procntfcc(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (x->flags & IKE2_XF_CHILD_ERRORS) return true;
    const bool claimed = procNTF2(x, msg, pld, param);
    self(x)->checkChild(msg, IKE2_PLD_N);
    return claimed;
}

bool proccfgcc(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld || (x->flags & IKE2_XF_CHILD_ERRORS)) return true;
    Ike2ExchangeAUTH* e = self(x);
    (void)e->cfg.process(x, msg, pld);  // refusals are the message's: checkChild reads them
    e->checkChild(msg, IKE2_PLD_CP);
    return true;
}
bool proccfg(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return !pld || self(x)->cfg.process(x, msg, pld);
}
bool formcfg(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return self(x)->cfg.form(x, out, resume);
}

// ---- the responder's steps ----

// A failed authentication: the responder tells the initiator, the
// initiator ends with it.
void failAuth(Ike2ExchangeAUTH* e, uint32_t code, unsigned logId) {
    if (e->isResponder())
        e->reportError(code, 0);
    else
        e->error(code, 0);
    logAuth(e, logId);
}

// Verifies the peer's AUTH over its signed octets: received AUTH marked
// verified (type 1), or a failure recorded. False while a query waits: the
// exchange resumes with `opened` once the credential service has given the
// peer's credential and with `checked` once it has checked the signature.
bool verifyPeer(Ike2ExchangeAUTH* e, uint16_t code, uint16_t opened, uint16_t checked) {
    Ike2Sa* sa = e->sa2();
    if (code != opened && code != checked) {
        e->peer.macId(sa->keys, e->peerIdHeader, e->peerIdentity.data(), e->peerIdentity.length());
        Query q(e, opened);
        ikeHost().queryOpenPeerCredential(q);
    }
    if (e->result != 0) return true;
    if (e->pendingQuery != nullptr) return false;
    bool verified = false;
    // The class of the peer's method: the initiator's in byte 1, the responder's in byte 2.
    const unsigned cls = e->condBytes[e->isResponder() ? 1 : 2];
    if (code == checked) {
        verified = e->receivedAuth.type == 1;
    } else if (e->peerCredential.kind == IKE_CRD_NONE) {
        failAuth(e, IKE2_AUTH_NO_CREDENTIAL, LOG_MSG_IKE_PEER_IP_ADDRESS_NOT);
        return true;
    } else if (cls == 3) {
        // The credential service checks the signature and marks it (parameter 10).
        e->peer.credential = e->peerCredential;
        {
            Query q(e, checked, 1);  // slot 1: the peer's signed octets
            ikeHost().queryVerifyAuth(q);
        }
        if (e->result != 0) return true;
        if (e->pendingQuery != nullptr) return false;
        verified = e->receivedAuth.type == 1;
    } else if (cls == 2) {
        e->peer.credential = e->peerCredential;
        const int st =
            e->peer.verifyAuthSK(sa->keys, e->receivedAuth.data, e->receivedAuth.length, sa->peerAuth, &verified);
        if (st != 0) {
            e->error(IKE2_AUTH_MAC_FAILED, 0);
            e->resultValue = (uint32_t)st;
            return true;
        }
    }
    if (!verified) {
        failAuth(e, IKE2_AUTH_FAILED, LOG_MSG_IKE_AUTHENTICATION_FAILED);
        return true;
    }
    e->receivedAuth.type = 1;
    return true;
}

// A recorded child error refuses the child SA: the answer carries no SA
// and TS and nothing is installed (an unnegotiated child would be); a
// refused configuration gets no CP.
void clearRefusedChild(Ike2ExchangeAUTH* e) {
    if (!(e->flags & IKE2_XF_CHILD_ERRORS)) return;
    e->flags &= ~(IKE2_XF_CHILD_WANTED | kChildSa);
    for (uint16_t n : e->errNotify)
        if (n == kInternalAddressFailure || n == kFailedCpRequired) e->condBytes[4] = 0;
}

// The responder's resume codes of the initiator's verification.
constexpr uint16_t kPeerOpened = 818, kPeerChecked = 829;

// After message 3 (or the answer of a query it asked): authenticates the
// initiator. False while a query waits.
bool authenticatePeer(Ike2ExchangeAUTH* e, IkeEvent* event, uint16_t code) {
    if (code == 0) {
        Ike2Sa* sa = e->sa2();
        auto* msg = static_cast<IkeInMessage*>(event);
        e->selectVids(msg);
        sa->switchPorts(msg);
        sa->delTimer();
    }
    return e->receivedAuth.data == nullptr || verifyPeer(e, code, kPeerOpened, kPeerChecked);
}

// The initiator's configuration: its request answered from the address
// server, or a peer that must be configured refused its child SA.
void configurePeer(Ike2ExchangeAUTH* e, uint16_t code) {
    if (e->condBytes[4] != kCfgAsked) {
        if (Ike2CfgAnswer::required(e, e->peerSel)) e->skipIPsec(kFailedCpRequired);
        return;
    }
    // A CP left unread after a child error, or one that asks nothing, gets no answer.
    if (e->cfg.list.receivedType != IKE2_CFG_REQUEST) {
        e->condBytes[4] = 0;
        return;
    }
    switch (e->cfg.fetch(e, e->peerSel, kCfgResume, code == kCfgResume)) {
        case Ike2CfgAnswer::CFG_NOT_PROVIDED: e->condBytes[4] = 0; break;  // no CP in the answer
        case Ike2CfgAnswer::CFG_EMPTY: e->skipIPsec(kInternalAddressFailure); break;
        default: break;
    }
}

void negotiateChild(Ike2ExchangeAUTH* e, uint16_t step) {
    if (step != kCfgResume && e->receivedAuth.type == 1) e->killStale();
    if (e->receivedAuth.type == 1) configurePeer(e, step);
    if (e->result != 0 || e->pendingQuery != nullptr) return;
    if (!(e->flags & IKE2_XF_CHILD_WANTED) || (e->flags & IKE2_XF_CHILD_ERRORS)) {
        clearRefusedChild(e);
        return;
    }
    uint32_t code = e->processTrSel();
    IkeLogBuffer log((uint32_t)(e->sa()->logLevel() > 0 ? e->sa()->logLevel() : 0));
    if (code == 0 && !e->requestSa.empty()) {
        code = processPldSA2(e, IkePayload(e->requestSa.data()), e->child, &e->ipsecRule, e, nullptr, nullptr,
                             (e->approvedVids & 1u) ? 1u : 0u, log);
        if (code == 0 && e->result == 0 && e->sa()->goal != IKE_GOAL_PMPV2) e->saStatus = 0xFA;
    }
    if (code != 0) {
        if (e->sa()->logLevel() >= 1)
            ikeLogger->logEvent(e->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED, "SA",
                                log.c_str());
        e->skipIPsec((uint16_t)code);
    }
    if (LPARAMS::server.IKE.IPSEC_TFC_PADDING.getValue() == 0) e->flags |= IKE2_XF_NO_TFC;
    clearRefusedChild(e);
}

void resp21(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike2ExchangeAUTH* e = self(x);
    if (code == 2) {
        // Message 4 is formed: shared-key and signature initiators get their child SA now.
        const unsigned cls = x->condBytes[1];
        if (cls == 1 || cls == 6) {
            setVariant(x, 2);
            return;
        }
        if ((x->flags & IKE2_XF_CHILD_WANTED) && x->result == 0 && e->receivedAuth.type == 1) {
            if (e->encap.mode == 0) e->encap.mode = 1;
            e->loadBundle(nullptr, 0);
        }
        return;
    }
    if (code == 0 || code == kPeerOpened || code == kPeerChecked) {
        if (x->result != 0 || x->variant() == 0) return;
        if (!authenticatePeer(e, event, code)) return;
        if (x->result != 0 || x->errNotify[0] == IKE_MSG_N_AUTHENTICATION_FAILED) return;
    }
    // Nothing is installed or established without a verified AUTH, whatever
    // answer resumed the step.
    if (e->receivedAuth.type != 1) {
        if (x->result != 0 || x->errNotify[0] == IKE_MSG_N_AUTHENTICATION_FAILED) return;
        e->reportError(IKE2_AUTH_FAILED, 0);
        logAuth(e, LOG_MSG_IKE_AUTHENTICATION_FAILED);
        return;
    }
    negotiateChild(e, code);
}

// ---- message 4 ----

bool formid2(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    Ike2ExchangeAUTH* e = self(x);
    if (resume != 0) {
        Query q(x, resume);
        ikeHost().queryOpenMyCredential(q);
        if (x->result != 0) return true;
    }
    Ike2Sa* sa = e->sa2();
    if (sa->myIdent.length() == 0 || e->ownCredential.kind == IKE_CRD_NONE) {
        // The whole result word: a bare reason would not end the exchange, and
        // IKE_AUTH would go out without the ID payload.
        x->error(IKE2_CRD_NO_IDENTITY, 0);
        return true;
    }
    IkePayload id = formPldID2(x, out, sa->myIdent);
    if (!id) return true;
    e->ownIdHeader = ikeGet32(id.body());
    e->own.macId(sa->keys, e->ownIdHeader, id.body() + 4, id.length() - 8);
    return true;
}

// The own AUTH: method 14 when the credential gave an AlgorithmIdentifier,
// else the method of the own code.
bool formOwnAuth(Ike2ExchangeAUTH* e, IkeOutMessage* out, uint16_t resume) {
    e->own.credential = e->ownCredential;
    const uint32_t code = e->sa()->myAuth;
    if (formPldAUTH_Sign(e, out, code, e->ownAlgorithm.data(), (uint32_t)e->ownAlgorithm.size(), resume)) return true;
    return formPldAUTH(e, out, e->own, code, resume);
}

bool formauthr1(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    setVariant(x, 4);
    return formOwnAuth(self(x), out, resume);
}

bool formid2p(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeAUTH* e = self(x);
    if (e->idr.length() != 0) formPldID2(x, out, e->idr);
    return true;
}

bool formauthi1(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return formOwnAuth(self(x), out, resume);
}

// ---- message 4 at the initiator ----

// The responder refused or spoilt the child SA: only the child goes.
void dropChild(Ike2ExchangeAUTH* e) {
    e->deleteIPsecSAs(6);
    e->flags &= ~(IKE2_XF_CHILD_WANTED | kChildSa);
    e->saStatus = 0xF7;
}

bool procsarm(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    Ike2ExchangeAUTH* e = self(x);
    IkeLogBuffer log((uint32_t)(x->sa()->logLevel() > 0 ? x->sa()->logLevel() : 0));
    const uint32_t code =
        processPldSA2(e, pld, e->child, &e->ipsecRule, e, nullptr, nullptr, (e->approvedVids & 1u) ? 1u : 0u, log);
    if (code != 0 || x->result != 0) {
        if (x->sa()->logLevel() >= 1)
            ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED, "SA",
                                log.c_str());
        if (x->result == 0) dropChild(e);
    }
    return true;
}

bool proctsrm(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    Ike2ExchangeAUTH* e = self(x);
    if (!(x->flags & IKE2_XF_CHILD_WANTED)) return true;
    procPld_TS(x, msg, pld, param);
    if (!msg->hasError()) return true;
    if (x->sa()->logLevel() >= 1) {
        IkeLogBuffer why(1);
        msg->describeError(why);
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED, "TSi/TSr",
                            why.c_str());
    }
    dropChild(e);
    msg->errorWord &= 0x0F;
    return true;
}

// The initiator's final step: the responder is authenticated, then the
// child SA installed.
void init3(IkeExchange* x, IkeEvent* event, uint16_t code) {
    constexpr uint16_t kOpened = 641, kChecked = 652;  // resumed by the credential service's answers
    if (x->result != 0 || x->variant() == 0 || event == nullptr) return;
    Ike2ExchangeAUTH* e = self(x);
    if (code == 0) {
        (void)x->approveVids(static_cast<IkeInMessage*>(event)->vids);  // the IKEv2 approval always succeeds
        if (e->receivedAuth.data == nullptr) {
            failAuth(e, IKE2_AUTH_FAILED, LOG_MSG_IKE_AUTHENTICATION_FAILED);
            return;
        }
    } else if (code != kOpened && code != kChecked) {
        // No other answer resumes this step; it never establishes unverified.
        if (e->receivedAuth.type != 1) failAuth(e, IKE2_AUTH_FAILED, LOG_MSG_IKE_AUTHENTICATION_FAILED);
        return;
    }
    if (!verifyPeer(e, code, kOpened, kChecked)) return;
    if (x->result != 0 || e->receivedAuth.type != 1) return;
    e->killStale();
    if (x->flags & IKE2_XF_CHILD_WANTED) {
        if (e->encap.mode == 0) e->encap.mode = 1;
        e->loadBundle(nullptr, 0);
    }
}

bool formntf2e(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t, uint16_t resume) {
    return formNTF2E(x, out, at, event, 1, resume);
}
// An error notify in message 4: a refused child SA or configuration leaves
// the IKE SA to be established; any other error ends the exchange.
bool procntf2e(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!procNTF2E(x, msg, pld, param)) return false;
    if (x->isResponder()) return true;
    Ike2ExchangeAUTH* e = self(x);
    const uint16_t type = Ike2Notify(pld).type();
    const bool cfgRefused = type == kInternalAddressFailure || type == kFailedCpRequired;
    if (type == 14 || type == 34 || type == 35 || type == 38 || cfgRefused) {
        // The responder built no child SA (a refused configuration refuses it
        // too): the answer has no SA and TS to wait for.
        x->flags &= ~(IKE2_XF_CHILD_WANTED | kChildSa);
        msg->msgFlags &= ~kChildSa;
        e->saStatus = 0xF7;
        e->releaseReservedSpis();
        if (cfgRefused) {
            x->condBytes[4] = 0;
            msg->condBytes[4] = 0;
        }
    } else {
        if (type == 24 && x->sa()->logLevel() >= 1)
            ikeLogger->logEvent(x->logIdent(), 0, LOG_MSG_IKE_PEER_REPORTED_AUTHENTICATION_FAILED);
        if (x->result == 0) {
            x->result = IKE2_PEER_REPORTED_ERROR;
            x->resultValue = type;
        }
        setVariant(x, 0);
    }
    return true;
}

bool formsa(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeAUTH* e = self(x);
    return formPldSA2(e, out, e->child, &e->ipsecRule, e, nullptr, nullptr, nullptr);
}
bool formts(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    // The initiator proposes what the policy covers (the packet's selector
    // first), not the packet alone: a tunnel for one ping carries no answer.
    return formPld_TS(x, out, param, !x->isResponder());
}
bool formntfts(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    if (!(x->flags & IKE2_XF_ADDITIONAL_TS)) return true;
    return formNTF2(x, out, at, event, param, resume);
}
bool formntfic(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    IkeSa* sa = x->sa();
    const IkeId& who = x->isResponder() ? sa->peerKeyIdent() : self(x)->idr;
    if (ikeSaList.isTheOnlySa(who, sa)) formIke2Ntf(x, out, param, 0);
    return true;
}

}  // namespace

// Rows 1-23 are message 3 (request), rows 27-48 message 4 (response).
const IkeScript ike2AuthScript[] = {
    ikeStepRow(kF | IKE_ROW_PROT_ENCRYPTED, init_, resp_),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_SA, 0, kV1 | 3 | kOpt, 0, 0, form_, procsacheck),
    ikePldRow(IKE2_PLD_IDI, 0, kV1 | 3, 0, 0, formid2, procid2),
    ikePldRow(IKE2_PLD_CERT, 0, kV1 | kOpt | IKE_ROW_REPEAT, ikeCondByte(1, 3), 0, formcrt, proccrt),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kHttpCert, form_, procNTF2),
    ikePldRow(IKE2_PLD_CERTREQ, 0, kV1 | kOpt | IKE_ROW_REPEAT, 0, 1, formcr, proccr),
    ikePldRow(IKE2_PLD_IDR, 0, kV1 | 4 | kOpt, 0, 0, formid2p, procid2p),
    ikePldRow(IKE2_PLD_AUTH, 0, kV1 | 5 | IKE_ROW_CALL_IF_ABSENT, 0, 0, formauthi1, procauthr1),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kInitialContact, formntfic, procntfic),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptSets, 0x400, kMidSyncSupported, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptSets, 0x800, kReplaySyncSupported, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_CP, 0, kV1 | 2 | kOptSets, ikeCondByte(4, kCfgAsked), IKE2_CFG_REQUEST, formcfg, proccfgcc),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 1 | kOpt | IKE_ROW_REPEAT, kChildSa, kIpcomp, formNTF2, procntfcc),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 2 | kOpt, kChildSa, kTransport, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_SA, 0, kV1 | 1, kChildSa, 0, formsa, proc_),
    ikePldRow(IKE2_PLD_TSI, 0, kV1 | 2, kChildSa, 0, formts, proctscc),
    ikePldRow(IKE2_PLD_TSR, 0, kV1 | 2, kChildSa, 1, formts, proctscc),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptSets, IKE2_XF_NO_TFC, kNoTfc, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, kChildSa, kNonFirst, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kQcd, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, form_, proc_),
    // The responder's step after message 3 and, post-form, after message 4.
    // The walk takes the first step row whose variant matches, so the
    // variant-4 and plain step rows that would follow (both with nothing to
    // do) are folded into this one.
    ikeStepRow(kF | IKE_ROW_POST_FORM, init_, resp21),
    ikePldRow(IKE2_PLD_E, 0, kF | 7 | IKE_ROW_ORDERED, 0, 0, formENC, procENC),
    ikePldRow(IKE2_PLD_IDR, 0, kV1 | 3, 0, 0, formid2, procid2),
    ikePldRow(IKE2_PLD_CERT, 0, kV1 | 3 | kOpt | IKE_ROW_REPEAT, ikeCondByte(2, 3), 0, formcrt, proccrt),
    ikePldRow(IKE2_PLD_AUTH, 0, kV1 | 5 | IKE_ROW_CALL_IF_ABSENT, 0, 0, formauthr1, procauthi1),
    ikePldRow(IKE2_PLD_AUTH, 0, kV1 | 3 | IKE_ROW_CALL_IF_ABSENT, 0, 0, form_, procscript),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOpt, 0, kInitialContact, formntfic, procntfic),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOptUnder, 0x400, kMidSyncSupported, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOptUnder, 0x800, kReplaySyncSupported, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOpt, 0, kWindow, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_CP, 0, kV4 | 2 | kOptUnder, ikeCondByte(4, kCfgAsked), IKE2_CFG_REPLY, formcfg, proccfg),
    ikePldRow(IKE2_PLD_N, 0, kF | 6 | kOpt, 0, 1, formntf2e, procntf2e),
    ikePldRow(IKE2_PLD_N, 0, kV4 | 1 | kOpt | IKE_ROW_REPEAT, kChildSa, kIpcomp, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | 2 | kOpt, kChildSa, kTransport, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_SA, 0, kV4 | 1, kChildSa, 0, formsa, procsarm),
    ikePldRow(IKE2_PLD_TSI, 0, kV4 | 2, kChildSa, 0, formts, proctsrm),
    ikePldRow(IKE2_PLD_TSR, 0, kV4 | 2, kChildSa, 1, formts, proctsrm),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOpt, kChildSa, kAdditionalTs, formntfts, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOptSets, IKE2_XF_NO_TFC, kNoTfc, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOpt, kChildSa, kNonFirst, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV4 | kOpt, 0, kQcd, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, formVID, proc_),
    ikeStepRow(kV2, init_, resp_),
    ikeStepRow(kF, init3, resp_),
    ikeEndRow(),
};

namespace {
// The initiator's create request passes from IKE_SA_INIT to IKE_AUTH.
IkeRequest* takeRequest(Ike2ExchangeINIT* init) {
    if (init->isResponder()) return nullptr;
    IkeRequest* r = init->request;
    init->request = nullptr;
    return r;
}
}  // namespace

Ike2ExchangeAUTH::Ike2ExchangeAUTH(Ike2ExchangeINIT* init, IkeInMessage* msg, IkeCryptoHandle skeyseed)
    : Ike2ExchangeCreateSa(init->sa(), 0, takeRequest(init)) {
    Ike2Sa* s = init->sa2();
    IkeExchangeStub* slot = init->stub;
    // The own IKE_SA_INIT message as last sent, without the non-ESP marker.
    if (slot != nullptr && slot->lastMessage.size() > IKE_NON_ESP_MARKER_SIZE)
        own.firstMessage.assign(slot->lastMessage.data() + IKE_NON_ESP_MARKER_SIZE,
                                slot->lastMessage.data() + slot->lastMessage.size());
    approvedVids = init->approvedVids;
    memcpy(condBytes, init->condBytes, sizeof condBytes);
    flags = (flags & ~IKE_XF_CONDITIONS) | (init->flags & IKE_XF_CONDITIONS);
    if ((flags & (IKE2_XC_FRAG | IKE2_XC_FRAG_PRIVATE)) && LPARAMS::server.IKE.IKE2_FRAGMENTATION.getValue() == 2)
        s->setFlags(0x200000);
    if ((flags & IKE2_XC_NATD) && condBytes[3] == 0) condBytes[3] = 3;
    nonces = init->nonces;
    child.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    // Each side signs its first message and the other side's nonce.
    const int ownSide = isResponder() ? 1 : 0;
    own.padKey = peer.padKey = &padKey;
    peer.firstMessage = init->savedMessage;
    peer.nonce = nonces.nonce(ownSide);
    peer.nonceLength = nonces.length(ownSide);
    own.nonce = nonces.nonce(1 - ownSide);
    own.nonceLength = nonces.length(1 - ownSide);
    saStatus = 0xF7;
    if (init->peerHashList) convertHashAlgs(init->peerHashList, peerHashes, approvedVids);
    if (!isResponder()) takeCreateRequest();
    if (msg != nullptr) {
        requestLocal = msg->local;
        requestRemote = msg->remote;
        messageId = msg->header().messageId();
    }
    // The slot passes to this exchange; the IKE_SA_INIT exchange goes with it.
    if (slot != nullptr) {
        const unsigned goal = slot->goal;
        slot->exchange = nullptr;
        init->stub = nullptr;
        slot->tieExchange(__builtin_bswap32(messageId), this, goal);
        stub = slot;
    }
    window = init->window;
    if (isResponder())
        previous.reset(init);
    else
        s->advanceMID(this);
    script = ike2AuthScript;
    if (init->result != 0) {
        result = init->result;
        resultValue = init->resultValue;
        init->result = 0;
    } else if (skeyseed != nullptr) {
        Ike2CryptoAuth parts[2];
        const int st = s->keys.computeSKs(skeyseed, s, isResponder(), parts, nonces);
        if (st != 0) {
            error(IKE2_CRYPTO_SKEYSEED, 0);
            resultValue = (uint32_t)st;
        } else {
            own.skP = parts[0].skP;
            peer.skP = parts[1].skP;
            parts[0].skP = parts[1].skP = nullptr;
            s->status(IKE_STATE_KEYED_ACKED);
            if (ikeSaList.paused()) deadline = ikeNow() + LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
        }
    }
}

IkeRequestCreateIPsecSa* Ike2ExchangeAUTH::childRequest() const {
    IkeRequest* r = request;
    if (r != nullptr && r->reqType() == IKE_REQ_CREATE_IKE_SA) {
        // A new IKE SA's first exchanges run the creation; the request
        // that asked for it waits there first.
        auto* creation = static_cast<IkeRequestCreateIkeSa*>(r);
        Lock lock(creation->mutex);
        r = creation->firstRequest();
    }
    return r != nullptr && r->reqType() == IKE_REQ_CREATE_IPSEC_SA ? static_cast<IkeRequestCreateIPsecSa*>(r) : nullptr;
}

void Ike2ExchangeAUTH::takeCreateRequest() {
    flags |= 0x400;  // message-ID synchronisation is offered
    IkeRequestCreateIPsecSa* r = childRequest();
    if (r == nullptr) return;
    ipsecRule = r->ipsecRule;
    filter = r->filter;
    if (filter == FILTER_ID_INVALID) {
        saStatus = 0xF9;
        return;
    }
    ownSel = r->trsel;
    saStatus = 0xFA;
    IkeSa* s = sa();
    if (ikeHost().lpIkeCfgRequestParams(filter, ipsecRule, s->ikeRule, s->peerIdent, logIdent())) {
        // An empty CFG_REQUEST: the responder's address server decides what we get.
        condBytes[4] = kCfgAsked;
        cfg.list.group = IKE_CFG_NETWORK;
        cfg.list.awaitedType = IKE2_CFG_REQUEST;
    }
    flags |= IKE2_XF_CHILD_WANTED | kChildSa;
    if (LPARAMS::server.IKE.IPSEC_TFC_PADDING.getValue() == 0) flags |= IKE2_XF_NO_TFC;
}

Ike2ExchangeAUTH::~Ike2ExchangeAUTH() {
    if (errNotify[0] != 0 && errNotify[0] != IKE_MSG_N_AUTHENTICATION_FAILED) setVariant(this, 0);
    completed();
    // The child SA asked for came with this exchange: the request is served
    // here and does not move on to the established SA.
    IkeRequestCreateIPsecSa* served = isResponder() || result != 0 ? nullptr : childRequest();
    if (served != nullptr && ((flags & kChildSa) || served->filter == FILTER_ID_INVALID) &&
        !(served->reqFlags & IKE_REQ_DONE) && served->done(this))
        served->reqFlags |= IKE_REQ_DONE;
    IkeSa* s = sa();
    if (s != nullptr && !isResponder() && (result == IKE2_AUTH_FAILED || result == IKE2_AUTH_NO_CREDENTIAL)) {
        // The responder took our AUTH and holds an established SA: it hears
        // of the refusal (an INFORMATIONAL) before ours goes.
        s->status(IKE_STATE_AUTHENTICATING);
        IkeRequestDeleteIkeSa del(result);
        s->processEventNR(&del, false);
    } else if (s != nullptr && result != 0 && (result >> 16) != 76 && (result >> 16) != 77) {
        const uint32_t reason = result & 0xFFFF0000u;
        s->takeFailure(reason, reason == IKE2_PEER_REPORTED_ERROR ? peerError() : 0);
    }
    // The credentials the open queries gave are this exchange's own.
    ikeHost().closeCredential(ownCredential);
    ikeHost().closeCredential(peerCredential);
}

Ike2Sa* Ike2ExchangeAUTH::sa2() const { return static_cast<Ike2Sa*>(sa()); }

void Ike2ExchangeAUTH::resetScript() { script = ike2AuthScript; }

void Ike2ExchangeAUTH::wndResize() { localWndSize = (uint32_t)LPARAMS::server.IKE.WNDSIZE_RESPONDER.getValue(); }

IkeInMessage* Ike2ExchangeAUTH::saveMessage(IkeInMessage* msg) {
    if (isResponder() && msg->header().messageId() == 1) {
        keptRequest.assign(msg->bytes(), msg->bytes() + msg->size());
        return nullptr;
    }
    return Ike2ExchangeCreateSa::saveMessage(msg);
}

bool Ike2ExchangeAUTH::processInvMsg(IkeInMessage* msg) {
    if (isResponder()) {
        if (msg->state() != 6) {
            if (result == IKE_RESULT_NOT_STARTED) result = IKE2_END_REPORTED;
            return false;
        }
        sa()->switchPorts(msg);
    }
    return Ike2Exchange::processInvMsg(msg);
}

void Ike2ExchangeAUTH::skipIPsec(uint16_t notify) {
    bool known = false;
    for (uint16_t n : errNotify) known = known || n == notify;
    if (!known) {
        memmove(errNotify + 1, errNotify, sizeof errNotify - sizeof errNotify[0]);
        errNotify[0] = notify;
    }
    flags |= IKE2_XF_CHILD_ERRORS;
    saStatus = 0xF9;
}

void Ike2ExchangeAUTH::checkChild(IkeInMessage* msg, uint8_t payloadType) {
    if (!msg->hasError()) return;
    if (sa()->logLevel() >= 1) {
        IkeLogBuffer why(1);
        msg->describeError(why);
        ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED,
                            payloadType == IKE2_PLD_TSI || payloadType == IKE2_PLD_TSR ? "TSi/TSr" : "N", why.c_str());
    }
    skipIPsec(msg->errorNotify());
    msg->errorWord &= 0x0F;
}

void Ike2ExchangeAUTH::killStale() {
    IkeSa* s = sa();
    if (!(s->getFlags() & IKE2_SA_INITIAL_CONTACT)) return;
    bool spared = false;
    const IkeId& who = s->peerKeyIdent();
    if (ikeSaList.killById(s, who.idref(), ikeReason(IKE_DEL_INITIAL_CONTACT), &spared) != 0)
        ikeHost().lpIkeCfgReleaseParams(who, logIdent());
    if (spared) ikeSaList.checkTwins(s);
}

unsigned Ike2ExchangeAUTH::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    switch (kind) {
        case 15: return peerCerts.count();
        case 16: return peerCertRequests.count();
        case 26: return 0;
        case 35: return (unsigned)peerHashes.size();
        case IKE_QP_CFG_TYPE: return cfg.list.receivedType;
        case IKE_QP_CFG_ATTRIBUTES: return (unsigned)cfg.list.entries.size();
        case 9: return receivedAuth.data != nullptr ? 1 : 0;
        case 36: return peerAlgorithm.empty() ? 0 : 1;
        // The peer's credential type and method, from its AUTH payload's word.
        case 3:
        case 5: {
            IkeSa* s = sa();
            if (s == nullptr) return 0;
            Lock lock(*s);
            return kind == 3 ? (s->peerAuth >> 8) & 0xFFFF : (s->peerAuth >> 24) & 0x1F;
        }
        default: return Ike2ExchangeCreateSa::numQueryParams(kind, slot);
    }
}

void* Ike2ExchangeAUTH::getQueryParam(IkeQueryParam kind, uint16_t index) {
    switch (kind) {
        case 9: return &receivedAuth;
        case 11: return &ownCredential;
        case 12: return &peerCredential;
        case 14: return &peerIdentity;
        case 36: return getQueryParam(kind, 0, 0);
        // While the configuration query runs, its attributes go to the CP reply.
        case IKE_QP_OUT_MESSAGE:
            if (void* p = cfg.queryParam(index)) return p;
            return Ike2ExchangeCreateSa::getQueryParam(kind, index);
        default: return Ike2ExchangeCreateSa::getQueryParam(kind, index);
    }
}

void* Ike2ExchangeAUTH::getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) {
    switch (kind) {
        case 15: return index < peerCerts.count() ? &peerCerts.entries[index] : nullptr;
        case 16: return index < peerCertRequests.count() ? &peerCertRequests.entries[index] : nullptr;
        case 35: return index < peerHashes.size() ? &peerHashes[index] : nullptr;
        case IKE_QP_CFG_ATTRIBUTES: return index < cfg.list.entries.size() ? &cfg.list.entries[index] : nullptr;
        case 9: return index == 0 ? &receivedAuth : nullptr;
        case 36:
            peerAlgorithmView = IkeDataPtr{(uint16_t)peerAlgorithm.size(), 0, peerAlgorithm.data()};
            return index == 0 ? &peerAlgorithmView : nullptr;
        case 8: {
            // A piece of a side's signed octets: first message, nonce, MAC of the ID.
            const Ike2CryptoAuth& a = slot == 0 ? own : peer;
            signedPiece = IkeDataPtr{};
            if (index == 0) signedPiece = IkeDataPtr{(uint16_t)a.firstMessage.size(), 0, a.firstMessage.data()};
            if (index == 1) signedPiece = IkeDataPtr{(uint16_t)a.nonceLength, 0, a.nonce};
            if (index == 2) signedPiece = IkeDataPtr{(uint16_t)a.macedId.size(), 0, a.macedId.data()};
            return index < 3 ? &signedPiece : nullptr;
        }
        default: return IkeExchange::getQueryParam(kind, slot, index);
    }
}

bool Ike2ExchangeAUTH::setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) {
    IkeSa* s = sa();
    switch (kind) {
        case 10: receivedAuth.type = *data == 1 ? 1 : 0; return true;
        case 11: memcpy(&ownCredential, data, sizeof ownCredential); return true;
        case 12: memcpy(&peerCredential, data, sizeof peerCredential); return true;
        case 33: {
            uint32_t code;
            memcpy(&code, data, 4);
            if (code == 0x2000100 || code == 0x3000200 || code == 0x3000300) return true;
            return code >= 0x3000500 && code <= 0x3000800 && (approvedVids & 1u) != 0;
        }
        case 34: {
            uint32_t code;
            memcpy(&code, data, 4);
            {
                Lock lock(*s);
                s->myAuth = code;
            }
            condBytes[isResponder() ? 2 : 1] = (uint8_t)classOf(code);
            return true;
        }
        default: return Ike2ExchangeCreateSa::setQueryParam(kind, slot, data);
    }
}

bool Ike2ExchangeAUTH::addQueryParam(IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                                     uint32_t length) {
    if (kind == 13) {
        // The own identity the credential names.
        IkeSa* s = sa();
        Lock lock(*s);
        s->myIdent.set((IkeIdentityType)item, data, (uint16_t)length);
        return true;
    }
    if (kind == 36) {
        // The own AlgorithmIdentifier: method 14 only toward a peer that listed its hashes.
        if (!peerHashes.empty()) ownAlgorithm.assign(data, data + length);
        return true;
    }
    if (kind == 14 && !isResponder()) {
        idr.set((IkeIdentityType)item, data, (uint16_t)length);
        return true;
    }
    return Ike2ExchangeCreateSa::addQueryParam(kind, slot, item, data, length);
}

Ike2Exchange* createExchangeAUTH(Ike2ExchangeINIT* init, IkeInMessage* msg, IkeCryptoHandle skeyseed) {
    return new Ike2ExchangeAUTH(init, msg, skeyseed);
}

// Aggressive Mode: its script, steps and transform restrictions.
#include "ike/ike1_aggressive_mode.h"

#include <string.h>

#include "ike1_phase1_rows.h"
#include "ike1_sa_walk.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_policy.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"

using namespace ike1ph1;
using namespace ike1sa;

namespace {

Ike1ExchangeAM* am(IkeExchange* x) { return static_cast<Ike1ExchangeAM*>(x); }
uint8_t classOf(uint32_t method) { return (uint8_t)((method >> 24) & 0x1F); }

// The first authentication method word once both classes were offered.
constexpr uint32_t kMixedMethods = 0xFF000000u;

// ---- payload wrappers of message 1 ----

// The negotiated group does not exist yet: the first transform's.
bool formkeam(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_KE1(x, out, am(x)->ke, am(x)->firstGroup);
}
bool forminonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_NONCE(x, out, am(x)->nonces, 0);
}
bool formid1am(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t, uint16_t resume) {
    Ike1ExchangeAM* a = am(x);
    // Resume 0: the credential query that this row asked has answered.
    if (resume != 0 && !a->openMyCredential(resume, 0)) return true;
    IkeSa* s = x->sa();
    if (a->myCredential.kind == IKE_CRD_NONE || s == nullptr || s->myIdent.type() == IKE_ID_NONE) {
        x->error(kCredentials | 501u, 0);
        return true;
    }
    a->auth.own = a->myCredential;
    return formPldID1(x, out, at, a->id);
}

// ---- initiator steps ----

void init3(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeAM* a = am(x);
    if (code == 0) {
        IkeInMessage* msg = messageOf(event, code);
        x->sa()->switchPorts(msg);
        if (!approve(x, msg)) return;
        a->auth.setAlgs(a->algs, sa1(x)->keys);
        if (!a->makeKeys()) return;
    }
    if (!peerChecked(a, 132, 142, code)) return;
    applyPeer(a);
    // Message 3 goes encrypted.
    x->flags |= 1;
}

// ---- responder steps ----

// The class of the first transform decides which rows message 1 needs.
void resp1(IkeExchange* x, IkeEvent* event, uint16_t code) {
    IkeInMessage* msg = messageOf(event, code);
    if (msg == nullptr) return;
    // The SA payload, found by a walk bounded by the message's length and
    // the datagram.
    const IkeHeader h = msg->header();
    uint8_t t = h.nextPayload();
    IkePayload p = msg->firstPayload();
    const uint8_t* end = h.bytes() + msg->messageLength();
    auto fits = [&](IkePayload q) {
        return end - q.bytes() >= (ptrdiff_t)IKE_PAYLOAD_HEADER_SIZE && q.length() >= IKE_PAYLOAD_HEADER_SIZE &&
               q.length() <= end - q.bytes();
    };
    while (t != 0 && t != IKE1_PLD_SA && fits(p)) {
        t = p.next();
        p = p.following();
    }
    if (t != IKE1_PLD_SA || !fits(p)) return;
    const ProposalWalk proposal = proposals(p);
    if (proposal.done()) {
        ikeRefusePayload(msg);
        return;
    }
    const TransformWalk first = transforms(proposal.at);
    if (first.broken) {
        ikeRefusePayload(msg);
        return;
    }
    uint8_t cls = 0;
    if (!first.done()) {
        const Ike1PayloadTRANSFORM transform(first.at);
        CrossDeps deps;
        IkeSaParams params;
        if (processTransformIKE(&transform, msg->vids, deps, &params)) cls = classOf(params.transform[0]);
    }
    msg->condBytes[1] = cls;
    if (cls != 0) return;
    msg->setError(99, IKE1_NTF_NO_PROPOSAL_CHOSEN);
    if (logs(x)) {
        IkeLogBuffer dump(msg->log.level() != 0 ? msg->log.level() : 1);
        p.printHdr("SA", dump, 1);
        printPldSA1(p, dump, msg->vids, x->sa());
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_NO_PROPOSAL_CHOSEN_FOLLOWING, dump.c_str());
    }
    msg->log.text().clear();
}

void resp2(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeAM* a = am(x);
    IkeSa* s = x->sa();
    if (code == 0) {
        x->selectVids(messageOf(event, code));
        a->auth.setAlgs(a->algs, sa1(x)->keys);
        if (!a->openMyCredential(187, 0)) return;
    }
    if (code == 0 || code == 187) {
        if (a->myCredential.kind == IKE_CRD_NONE || s->myIdent.type() == IKE_ID_NONE) {
            x->error(kCredentials | 501u, 0);
            return;
        }
        a->auth.own = a->myCredential;
    }
    if (!a->makeKeys()) return;
    s->peerId(a->id.peer.type, a->id.peer.data, a->id.peer.length);
    s->status(IKE_STATE_KEYED_ACKED);
}

void respF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeAM* a = am(x);
    IkeSa* s = x->sa();
    if (code == 0) {
        IkeInMessage* msg = messageOf(event, code);
        if (msg != nullptr) {
            Lock lock(*s);
            uint32_t v = s->peerVendors | msg->vids;
            if (v & 1u) v &= ~(1u << 14);
            s->peerVendors = v;
        }
        s->switchPorts(msg);
    }
    if (!peerChecked(a, 228, 238, code)) return;
    // The shortened lifetime follows in an informational exchange.
    if (a->chosen.respLifetime()) {
        IkeRequestResponderLifetime r(a->chosen.lifeSeconds(), a->chosen.lifeKbytes());
        s->scheduleRequest(&r, false);
    }
    applyPeer(a);
    checkTwinsOfGoal(s);
}

}  // namespace

const IkeScript Ike1ExchangeAM::xchgScript[] = {
    // message 1
    ikeStepRow(kVarF | kPlain, init1, resp1),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | kMand | kOrd, kAlways, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kPsk, 0, formkeam, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kPsk, 0, forminonce, procnonce),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 6 | kMand, kPsk, 0, formid1am, procid1),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kSig, 0, formkeam, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kSig, 0, forminonce, procnonce),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 6 | kMand, kSig, 0, formid1am, procid1),
    ikePldRow(IKE1_PLD_CERTREQ, 0, kVar1 | kOpt | kRep, kSig, 0, formcr, proccr),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    // message 2
    ikeStepRow(kVarF | kPlain, init2, resp2),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | kMand | kOrd, kAlways, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kPsk, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kPsk, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 6 | kMand, kPsk, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kMand, kPsk, 0, formhash1, procauth),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kSig, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kSig, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 6 | kMand, kSig, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_CERTREQ, 0, kVar1 | kOpt | kRep, kSig, 0, formcr, proccr),
    ikePldRow(IKE1_PLD_CERT, 0, kVar1 | kOpt | kRep, kSig, 0, formcrt, proccrt),
    ikePldRow(IKE1_PLD_SIG, 0, kVar1 | kMand, kSig, 0, formsign, procauth),
    NATD_PAIR(IKE1_PLD_NATD, 12, 0x83),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 18, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 22, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 20, 0x82),
    ikePldRow(IKE1_PLD_NATD_DRAFT, 6, kVar1 | kMand, kAlways, 0, formNATDH, procNATDH),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    ikePldRow(IKE1_PLD_N, 0, kVarF | 7 | kOpt, kAlways, 0, form_, procerrntf),
    // message 3
    ikeStepRow(kVar1 | kPlain | kEnc, init3, resp_),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kMand, kPsk, 0, formhash1, procauth),
    ikePldRow(IKE1_PLD_CERT, 0, kVar1 | kOpt | kRep, kSig, 0, formcrt, proccrt),
    ikePldRow(IKE1_PLD_SIG, 0, kVar1 | kMand, kSig, 0, formsign, procauth),
    NATD_PAIR(IKE1_PLD_NATD, 12, 0x83),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 18, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 22, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 20, 0x82),
    ikePldRow(IKE1_PLD_NATD_DRAFT, 6, kVar1 | kMand, kAlways, 0, formNATDH, procNATDH),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, kAlways, 0x6002, form_, procicont),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, form_, proc_),
    // the end
    ikeStepRow(kVarF | kNoCheck, init_, respF),
    ikeEndRow(),
};
#undef NATD_PAIR

static_assert(sizeof Ike1ExchangeAM::xchgScript / sizeof(IkeScript) == 50, "Aggressive Mode has 50 rows");

Ike1ExchangeAM::Ike1ExchangeAM(IkeRequest* request, IkeSa* sa) : Ike1ExchangePh1(request, sa) {}

void Ike1ExchangeAM::init(IkeSa* s, IkeRequest* r) {
    Ike1ExchangePh1::init(s, r);
    flags |= IKE_XF_REQUESTER;
    initialContact = false;
    firstMethod = 0;
    firstGroup = 0;
}

unsigned Ike1ExchangeAM::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    if (algs[0] == 0 && kind >= 2 && kind <= 5) return kind <= 3 ? (firstMethod >> 8) & 0xFFFF : classOf(firstMethod);
    return Ike1ExchangePh1::numQueryParams(kind, slot);
}

bool Ike1ExchangeAM::setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) {
    if (algs[0] != 0 || (kind != 33 && kind != 34)) return Ike1ExchangePh1::setQueryParam(kind, slot, data);
    if (data == nullptr) return false;
    uint32_t v;
    memcpy(&v, data, 4);
    return v == (firstMethod & ~0xFFu);
}

const char* Ike1ExchangeAM::saParamsInconsistent(uint16_t protocols, IkeSaParams* params, IkeInMessage* msg) {
    (void)protocols;
    (void)msg;
    const uint32_t method = params->transform[0], group = params->transform[5];
    const uint8_t c = classOf(firstMethod), own = classOf(method);
    if (c == 0) {
        if (!isResponder()) condBytes[1] = own;
        firstMethod = method;
        firstGroup = group;
        return nullptr;
    }
    // Once preshared keys and signatures are mixed, a third class is still
    // refused: message 1's rows carry only those two.
    if (c == kPskClass || c == kSigClass || firstMethod == kMixedMethods) {
        if (own != kPskClass && own != kSigClass)
            return "Mutually exclusive Authentication Methods for use in Aggressive Mode";
        if (own != c) firstMethod = kMixedMethods;
    }
    return group == firstGroup ? nullptr : "Multiple DH Groups";
}

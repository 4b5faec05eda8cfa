// Main Mode: its script and steps.
#include "ike/ike1_main_mode.h"

#include <string.h>

#include "ike1_phase1_rows.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_policy.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"

using namespace ike1ph1;

namespace {

// Drives IKEv1 Main Mode from a table of rows, grouped by message. A step row pairs an initiator
// and a responder function, which judge the message just received and prepare the next one;
// payload rows pair a forming and a processing function. Steps that wait for a credential or a
// peer check are entered again with a code: 0 is the first entry, another number the answer to
// that wait. Keys must exist before message 5, since messages 5 and 6 are encrypted. Facts found
// in one step, such as a due lifetime notification, are kept on the exchange for a later row.
Ike1ExchangeMM* mm(IkeExchange* x) { return static_cast<Ike1ExchangeMM*>(x); }

// Sends the vendor ID only to a peer whose own vendor IDs set bit 2. Without an SA the mask is 0
// and nothing is formed; true is returned all the same.
bool formcisco(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    IkeSa* s = x->sa();
    uint32_t peer = 0;
    if (s != nullptr) {
        Lock lock(*s);
        peer = s->peerVendors;
    }
    if (!(peer & (1u << 2))) return true;
    return formVID(x, out, at, event, param, resume);
}
bool formresplt(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike1ExchangeMM* m = mm(x);
    // Set by resp6, and only when the chosen proposal calls for a responder lifetime.
    if (m->respLifetimeDue == 0) return true;
    IkeSa* s = x->sa();
    uint32_t peer = 0;
    if (s != nullptr) {
        Lock lock(*s);
        peer = s->peerVendors;
    }
    IkeRequestResponderLifetime r(m->chosen.lifeSeconds(), m->chosen.lifeKbytes());
    // A peer of the Unity vendor ID takes it only in an informational
    // exchange after this one.
    if (peer & (1u << 2)) {
        // s cannot be null here: without an SA, peer would still be 0.
        s->scheduleRequest(&r, false);
        return true;
    }
    return formNtf1_RESP_LIFETIME(x, out, r.seconds, r.kbytes);
}
bool procresplt(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    // Behind the generic header come the DOI (4 bytes), protocol (1) and SPI size (1), so the type
    // stands at offset 6 and 8 bytes must be present. 24576 is 0x6000, the type in this function's
    // script row.
    if (!pld || pld.bodyLength() < 8 || ikeGet16(pld.body() + 6) != 24576) return false;
    // Only remembered here. initF applies it once message 6 has been approved.
    mm(x)->respLifetime = pld;
    return true;
}

void init3(IkeExchange* x, IkeEvent* event, uint16_t code) {
    (void)approve(x, messageOf(event, code));  // a refusal marks the message malformed itself
}

// Code 0 handles message 4 and asks for our credential; if that has to wait, the step ends and is
// entered again with 120. Any other code is ignored. The approval, port switch and algorithm
// choice therefore happen once, before the wait.
void init5(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangePh1* p = ph1(x);
    if (code == 0) {
        IkeInMessage* msg = messageOf(event, code);
        if (!approve(x, msg)) return;
        x->sa()->switchPorts(msg);
        p->auth.setAlgs(p->algs, sa1(x)->keys);
        if (!p->openMyCredential(120, 0)) return;
    } else if (code != 120) {
        return;
    }
    IkeSa* s = x->sa();
    // Message 5 carries our ID and a HASH or SIG made with the credential, so the exchange ends if
    // either is missing.
    if (p->myCredential.kind == IKE_CRD_NONE || s->myIdent.type() == IKE_ID_NONE) {
        x->error(kCredentials | 501u, 0);
        return;
    }
    p->auth.own = p->myCredential;
    // The keyed state is reported only after the keys exist, since message 5 is the first
    // encrypted one.
    if (p->makeKeys()) s->status(IKE_STATE_KEYED_ACKED);
}

void initF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeMM* m = mm(x);
    if (code == 0) {
        IkeInMessage* msg = messageOf(event, code);
        if (!approve(x, msg)) return;
        // The lifetime that procresplt set aside is processed only after the message was approved,
        // and only on the first entry, while the message is at hand.
        if (m->respLifetime && msg != nullptr) (void)procNTF1(x, msg, m->respLifetime, 0);  // errors go to the message
    }
    // The peer's check may pause the step, which then returns with 158 or 168. applyPeer must not
    // run before the check has passed.
    if (!peerChecked(m, 158, 168, code)) return;
    applyPeer(m);
}

// ---- responder steps ----

void resp1(IkeExchange* x, IkeEvent* event, uint16_t code) {
    IkeInMessage* msg = messageOf(event, code);
    IkeSa* s = x->sa();
    if (s == nullptr) return;
    IkeSaGoal goal;
    {
        Lock lock(*s);
        s->ikeRule = IKE_RULE_ID_INVALID;
        goal = (IkeSaGoal)s->goal;
    }
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    const TLogIdent ident = s->logIdent();
    // The identity argument is empty because in Main Mode the peer names itself only in message 5.
    // The rule has to be found from the goal and the two addresses.
    if (!ike1Policy().getIkeRuleAsResponder(goal, x->localIpPort(), x->remoteIpPort(), IkeIdPtr(), rule, ident)) {
        x->error(kPolicy | 311u, 0);
        return;
    }
    // The rule found decides how much is logged, both for the exchange and for the message already
    // being handled.
    const int level = x->takeRuleLogLevel(s, &rule);
    if (msg != nullptr) msg->log.setLevel((uint32_t)level);
}

void resp2(IkeExchange* x, IkeEvent* event, uint16_t code) {
    if (IkeInMessage* msg = messageOf(event, code)) x->selectVids(msg);
}

void resp4(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeMM* m = mm(x);
    IkeSa* s = x->sa();
    if (code == 0) {
        x->selectVids(messageOf(event, code));
        m->auth.setAlgs(m->algs, sa1(x)->keys);
        // A pre-shared key goes into the key derivation itself, so it must be at hand before
        // makeKeys. With signatures the keys come from the nonces and the Diffie-Hellman secret,
        // and our credential is opened later, in resp6.
        if (m->authClass() == kPskClass && !m->openMyCredential(203, 0)) return;
    } else if (code != 203) {
        return;
    }
    if (m->authClass() == kPskClass) {
        if (m->myCredential.kind == IKE_CRD_NONE) {
            x->error(kCredentials | 501u, 0);
            return;
        }
        m->auth.own = m->myCredential;
    }
    if (!m->makeKeys()) return;
    // The requests must outlive message 3.
    size_t total = 0;
    // The buffer gets its full size before any entry is pointed into it, because a later resize
    // could move it and leave the earlier pointers dangling.
    for (const auto& e : m->certRequests.entries) total += e.length;
    m->certRequestBuffer.resize(total);
    size_t at = 0;
    for (auto& e : m->certRequests.entries) {
        // Entries of 10, 0 and 6 bytes need 16 bytes and land at offsets 0, 10 and 10. An empty
        // entry copies nothing, so its old pointer is not read.
        if (e.length != 0) memcpy(m->certRequestBuffer.data() + at, e.data, e.length);
        e.data = m->certRequestBuffer.data() + at;
        at += e.length;
    }
    s->status(IKE_STATE_KEYED_ACKED);
}

// Judges message 5 and prepares message 6. The peer's check may resume the step with 254 or 264
// and our credential with 271. The peer check is consulted on each entry, and the credential is
// not requested again on 271, which is its own answer.
void resp6(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeMM* m = mm(x);
    IkeSa* s = x->sa();
    if (code == 0) {
        IkeInMessage* msg = messageOf(event, code);
        x->selectVids(msg);
        s->switchPorts(msg);
    }
    if (!peerChecked(m, 254, 264, code)) return;
    if (code != 271) {
        if (!m->openMyCredential(271, code)) return;
    }
    if (s->myIdent.type() == IKE_ID_NONE) {
        x->error(kCredentials | 501u, 0);
        return;
    }
    // Must be set before message 6 is formed: formresplt reads it there.
    if (m->chosen.respLifetime()) m->respLifetimeDue = 1;
    applyPeer(m);
    // The responder's message 6 continues the chain from message 5.
    m->protect.acceptLastBlock();
}

void respF(IkeExchange* x, IkeEvent*, uint16_t) {
    Ike1ExchangeMM* m = mm(x);
    // Liveness timing and the search for twin SAs start only for a verified peer and an exchange
    // that ended without error.
    if (!m->verified() || x->result != 0) return;
    sa1(x)->addDpdTimer(5);
    checkTwinsOfGoal(x->sa());
}

}  // namespace

// Row order is message order. Authentication rows come in two sets, kPsk and kSig, of which the
// agreed class selects one. Each step row stands before the payloads of the message it prepares:
// resp4 judges message 3 and makes the keys, then the message 4 rows follow.
const IkeScript Ike1ExchangeMM::xchgScript[] = {
    // message 1
    ikeStepRow(kVarF | kPlain, init1, resp1),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | kMand | kOrd, kAlways, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    // message 2
    ikeStepRow(kVarF | kPlain, init2, resp2),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | kMand | kOrd, kAlways, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt, kAlways, 0x3, formcisco, proc_),
    ikePldRow(IKE1_PLD_NATD_DRAFT, 6, kVar1 | kMand, kAlways, 0, formNATDH, procNATDH),
    ikePldRow(IKE1_PLD_N, 0, kVarF | 7 | kOpt, kAlways, 0, form_, procerrntf),
    // message 3
    ikeStepRow(kVarF | kPlain, init3, resp_),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kPsk, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kPsk, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kSig, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kSig, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_CERTREQ, 0, kVar1 | kOpt | kRep, kSig, 0, formcr, proccr),
    NATD_PAIR(IKE1_PLD_NATD, 12, 0x83),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 18, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 22, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 20, 0x82),
    ikePldRow(IKE1_PLD_NATD_DRAFT, 6, kVar1 | kMand, kAlways, 0, formNATDH, procNATDH),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, form_, proc_),
    // message 4
    ikeStepRow(kVarF | kPlain, init_, resp4),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kPsk, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kPsk, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | kMand, kSig, 0, formke, procke),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1 | kMand, kSig, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_CERTREQ, 0, kVar1 | kOpt | kRep, kSig, 0, formcr, proccr),
    NATD_PAIR(IKE1_PLD_NATD, 12, 0x83),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 18, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 22, 0x82),
    NATD_PAIR(IKE1_PLD_NATD_DRAFT, 20, 0x82),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    // message 5
    ikeStepRow(kVarF | kEnc, init5, resp_),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | kMand, kPsk, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kMand, kPsk, 0, formhash1, procauth),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | kMand, kSig, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_CERT, 0, kVar1 | kOpt | kRep, kSig, 0, formcrt, proccrt),
    ikePldRow(IKE1_PLD_CERTREQ, 0, kVar1 | kOpt | kRep, kSig, 0, form_, proccr),
    ikePldRow(IKE1_PLD_SIG, 0, kVar1 | kMand, kSig, 0, formsign, procauth),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, kAlways, 0x6002, form_, procicont),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, form_, proc_),
    // message 6
    ikeStepRow(kVarF | kEnc, init_, resp6),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | kMand, kPsk, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kMand, kPsk, 0, formhash1, procauth),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | kMand, kSig, 0, formid1, procid1),
    ikePldRow(IKE1_PLD_CERT, 0, kVar1 | kOpt | kRep, kSig, 0, formcrt, proccrt),
    ikePldRow(IKE1_PLD_SIG, 0, kVar1 | kMand, kSig, 0, formsign, procauth),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, kAlways, 0x6000, formresplt, procresplt),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, kAlways, 0x6002, form_, procicont),
    ikePldRow(IKE1_PLD_VID, 0, kVarF | kOpt | kRep, kAlways, 0, formVID, proc_),
    // the end
    ikeStepRow(kVarF | kNoCheck, initF, respF),
    ikeEndRow(),
};
#undef NATD_PAIR

// The six messages take 3, 6, 16, 15, 9 and 9 rows and the end takes 2; a NATD_PAIR counts as two.
// Adding or removing a row means changing this number.
static_assert(sizeof Ike1ExchangeMM::xchgScript / sizeof(IkeScript) == 60, "Main Mode has 60 rows");

// ---- Main Mode ----

Ike1ExchangeMM::Ike1ExchangeMM(IkeRequest* request, IkeSa* sa) : Ike1ExchangePh1(request, sa) {}

// The transaction exchange: its script, the forming of its Attribute
// payload over the address server's and the management side's queries,
// and what its end does to the IKE SA.
#include "ike/ike1_transaction.h"

#include <string.h>

#include "ike/ike1_attr.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_neighbours.h"
#include "ike/ike1_sa.h"
#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_query.h"
#include "ike/ike_vid.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

using Lock = basekit::ObjectLevelLockable::Lock;

constexpr uint32_t kProtected = 0x11;  // condition bits 0 (encrypted) and 4 (HASH)
constexpr uint32_t kAttrHeader = 8;
constexpr uint32_t kConfigured = 0x1000000;  // SA flag: network parameters given
constexpr uint8_t kConfiguring = 0xF8, kActive = 0xF9;
constexpr uint8_t kGoalNetwork = 8, kGoalContinueXauth = 10, kGoalGetLsp = 15, kGoalTransferLsp = 16;
constexpr uint32_t kNoAddress = 96;  // "Cannot allocate IP address for peer"
constexpr uint32_t kUnsupportedClass = ikeReason(IKE_DEL_CONFIG) | 801,
                   kUnsupportedType = ikeReason(IKE_DEL_CONFIG) | 802;
constexpr uint32_t kInitiatorClass = ikeReason(IKE_DEL_POLICY) | 801;
constexpr uint16_t kResumeAttr = 0xE002;  // the Attribute row of either message
constexpr uint16_t kResumeReply = 197;    // initF, after the reply was read later

Ike1ExchangeTX* tx(IkeExchange* x) { return static_cast<Ike1ExchangeTX*>(x); }

uint32_t vidsOf(IkeExchange* x) {
    IkeSa* s = x->sa();
    if (s == nullptr) return x->approvedVids;
    Lock lock(*s);
    return x->approvedVids | s->vids;
}

bool formhash(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    return formPldHASH(static_cast<Ike1Exchange*>(x), out, at, nullptr, param);
}
// Only an authenticated SA has the keys a HASH is checked with.
bool procifhash(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    IkeSa* s = x->sa();
    if (!pld || s == nullptr || !s->reached(IKE_STATE_AUTHENTICATED)) return false;
    return processPldHASH(static_cast<Ike1Exchange*>(x), msg, pld, nullptr, param);
}
bool formattr(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return formAttrPayload(tx(x), out, resume, tx(x)->attrs);
}
bool procattr(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return false;
    return processAttrPayload(x, msg, pld, tx(x)->attrs);
}

// The management side answers through the query (or later, resuming the row).
void runPmpQuery(Ike1ExchangeTX* x, uint16_t resume) {
    IkeQueryProcessPmp query(x, IKE_CFG_PMP, resume, x->logIdent(), addCfgAttribute);
    ikeHost().queryProcessPMP(query);
}

// A second message logs at the level of the exchange that made it.
void init1(IkeExchange* x, IkeEvent* event, uint16_t code) {
    init_(x, event, code);
    tx(x)->next.message.log.setLevel(x->resultLog.level());
}
// The responder configures the peer from here until the exchange ends.
void resp2(IkeExchange* x, IkeEvent* event, uint16_t code) {
    resp_(x, event, code);
    IkeSa* s = x->sa();
    if (tx(x)->attrs.group == IKE_CFG_NETWORK && s != nullptr && !s->dead()) s->status(kConfiguring);
}
// The initiator has the reply: the management side reads it.
void initF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    if (code != 0) return;  // resumed after the query: done already
    init_(x, event, code);
    Ike1ExchangeTX* t = tx(x);
    switch (t->attrs.group) {
        case IKE_CFG_PMP: runPmpQuery(t, kResumeReply); break;
        case IKE_CFG_NETWORK: break;
        default: x->error(kInitiatorClass, t->attrs.group); break;
    }
}

}  // namespace

bool formAttrPayload(Ike1ExchangeTX* x, IkeOutMessage* out, uint16_t resume, IkeAttrList& list) {
    IkeSa* s = x->sa();
    bool refused = false;  // the address server gave the peer nothing
    if (resume != 0) {
        x->attrAt = out->size();
        uint8_t* p = out->allocate(kAttrHeader);
        memset(p, 0, kAttrHeader);
        ikePut16(p + 2, kAttrHeader);
        ikePut16(p + 6, list.identifier);
        out->currentPld = x->attrAt;
        switch (list.group) {
            case IKE_CFG_NETWORK: {
                // Answering a request: the address server must have parameters
                // for the peer first; a SET of ours carries what it has. This
                // side takes no configuration: nothing answers a SET.
                bool ask = list.receivedType == 0 && list.awaitedType == IKE1_ATTR_SET;
                if (list.receivedType == IKE1_ATTR_REQUEST && s != nullptr) {
                    IKE_RULE_ID rule;
                    IkeId peer;
                    {
                        Lock lock(*s);
                        rule = s->ikeRule;
                        peer = s->peerIdent;
                    }
                    ask = ikeHost().lpIkeCfgProvideParams(rule, peer, IkeTrSel(), s->logIdent());
                    refused = !ask;
                }
                if (ask) {
                    IkeQueryGetIkeCfgParams query(x, IKE_CFG_NETWORK, kResumeAttr, x->logIdent(), addCfgAttribute);
                    ikeHost().queryGetIkeCfgParams(query);
                }
                break;
            }
            case IKE_CFG_PMP: runPmpQuery(x, kResumeAttr); break;
            default: x->error(kUnsupportedClass, list.group); return true;
        }
        if (x->aborted() || x->pendingQuery != nullptr) return true;
    }
    uint8_t* header = out->data() + x->attrAt;
    const uint32_t length = out->size() - x->attrAt;
    if (list.group == IKE_CFG_NETWORK && length <= kAttrHeader && !refused) {
        x->error(ikeReason(kNoAddress), 0);
        if (s != nullptr) {
            IkeRequestDeleteIkeSa del(ikeReason(kNoAddress));
            if (s->dead())
                del.cancel(s);
            else
                s->scheduleRequest(&del, false);
        }
        return true;
    }
    uint8_t type = 0;
    if (list.receivedType == 0)
        type = list.awaitedType;
    else if (list.receivedType == IKE1_ATTR_REQUEST)
        type = IKE1_ATTR_REPLY;
    else if (list.receivedType == IKE1_ATTR_SET)
        type = IKE1_ATTR_ACK;
    if (type == 0) {
        x->error(kUnsupportedType, list.receivedType);
        return true;
    }
    header[4] = type;
    x->sentType = type;
    if (list.group == IKE_CFG_NETWORK)
        printSentCfgAttributes(type, header + kAttrHeader, length - kAttrHeader, x->resultLog, vidsOf(x), 1);
    return true;
}

const IkeScript Ike1ExchangeTX::xchgScript[] = {
    ikeStepRow(0xF003, init1, resp_),
    ikePldRow(IKE1_PLD_HASH, 0, 0xF116, 0x0010, 1, formhash, procifhash),
    ikePldRow(IKE1_PLD_ATTR, 0, 0xF000, 0, 0, formattr, procattr),
    ikeStepRow(0xF003, init_, resp2),
    ikePldRow(IKE1_PLD_HASH, 0, 0xF106, 0x0010, 1, formhash, procifhash),
    ikePldRow(IKE1_PLD_ATTR, 0, 0xF000, 0, 0, formattr, procattr),
    ikeStepRow(0xF000, initF, resp_),
    ikeEndRow(),
};

Ike1ExchangeTX::Ike1ExchangeTX(IkeRequest* request, IkeSa* sa) : Ike1Exchange(sa, 0, request) {}

Ike1ExchangeTX::~Ike1ExchangeTX() {
    IkeSa* s = sa();
    const bool failed = result != 0 || !scriptDone();
    if (attrs.group == IKE_CFG_NETWORK && s != nullptr && !s->dead()) {
        bool configured = !failed;
        if (failed) {
            // A peer of that make may refuse our request and go on without it.
            const bool tolerant = (vidsOf(this) & ikeVidBit(IKE_VID_STRONGSWAN)) != 0;
            configured = tolerant && sentType == IKE1_ATTR_REQUEST;
            if (!configured) s->failCreateIPsecSaRequests();
        }
        if (configured) {
            {
                Lock lock(*s);
                s->flags |= kConfigured;
            }
            s->status(kActive);
        }
    }
    // The second message goes in the next transaction exchange.
    // Parameter 23 as the management side left it travels on.
    next.pmpCell = session;
    if (secondPending && !failed && s != nullptr && !s->dead())
        s->scheduleRequest(&next, false);
    else if (secondPending && !failed && s != nullptr)
        next.cancel(s);  // the SA went first: the session ends here, with an error
    if (result == 0) resultValue = secondPending ? 1 : 0;
    completed();
}

bool Ike1ExchangeTX::openSecondMessage(uint8_t type) {
    if (secondPending) return false;
    secondPending = true;
    next.exchangeType = IKE_XCHG_TRANSACTION;
    next.attrClass = (uint8_t)attrs.group;
    next.awaitedType = type;
    next.session = context;
    next.pmpCell = session;
    while (next.identifier == 0) ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&next.identifier), 2);
    // The rows of a request: the HASH (filled when it is sent, under its
    // message ID) and the Attribute payload the query goes on to fill.
    IkeOutMessage& m = next.message;
    IkeFormOutMessageHelper& fs = next.form;
    m.newMessage(this, fs);
    const uint32_t hash = m.size();
    (void)formPldHASH(this, &m, 0, nullptr, 1);  // room for it, filled later (this pass answers false)
    (void)fs.save(1);                            // the first row kept: there is room
    const uint32_t at = m.size();
    uint8_t* p = m.allocate(kAttrHeader);
    memset(p, 0, kAttrHeader);
    ikePut16(p + 2, kAttrHeader);
    p[4] = type;
    ikePut16(p + 6, next.identifier);
    m.header().setNextPayload(IKE1_PLD_HASH);
    m.data()[hash] = IKE1_PLD_ATTR;
    m.currentPld = at;
    fs.lastPld = at;
    fs.end = m.size();
    return true;
}

bool Ike1ExchangeTX::isConsistent(IkeInMessage* msg) {
    if (msg->header().exchange() != IKE1_TRANSACTION) {
        if (!msg->hasError()) msg->setError(120, 7);
        return false;
    }
    return Ike1Exchange::isConsistent(msg);
}

void Ike1ExchangeTX::init(IkeSa* s, IkeRequest* request) {
    resetScript();
    if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
    xauthResult = 0;
    if (request != nullptr) {
        uint8_t goal = 0;
        switch (request->reqType()) {
            case IKE_REQ_TRANSACTION: {
                auto* t = static_cast<IkeRequestTransaction*>(request);
                attrs.group = t->attrClass;
                attrs.awaitedType = t->awaitedType;
                attrs.identifier = t->identifier;
                context = t->session;
                session = t->pmpCell;
                goal = t->attrClass == IKE_CFG_XAUTH ? kGoalContinueXauth : kGoalTransferLsp;
                // The prepared message is this exchange's, with the SA's
                // cookies where its role puts them; its HASH is still due.
                if (stub != nullptr && !t->message.empty()) {
                    stub->lastMessage = static_cast<IkeOutMessage&&>(t->message);
                    IkeHeader h = stub->lastMessage.header();
                    const uint64_t peer = s->getPeerSpi();
                    h.setInitiatorSpi(s->isResponder() ? peer : s->mySpi);
                    h.setResponderSpi(s->isResponder() ? s->mySpi : peer);
                    formState = t->form;
                    sentType = t->awaitedType;
                }
                break;
            }
            case IKE_REQ_IKE_CFG: {
                attrs.group = IKE_CFG_NETWORK;
                attrs.awaitedType = (uint8_t) static_cast<IkeRequestIkeCfg*>(request)->mode;
                goal = kGoalNetwork;
                resultLog << "Network parameters: "
                          << " \\\n\t";
                // That peer gives up on our request soon; so do we.
                if ((vidsOf(this) & ikeVidBit(IKE_VID_STRONGSWAN)) && attrs.awaitedType == IKE1_ATTR_REQUEST)
                    deadline = ikeNow() + LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
                break;
            }
            case IKE_REQ_INITIATE_PMP:
                attrs.group = IKE_CFG_PMP;
                context = session = static_cast<IkeRequestInitiatePmpSession*>(request)->session;
                goal = kGoalGetLsp;
                break;
            default: break;
        }
        if (goal != 0 && stub != nullptr) stub->goal = goal;
        while (attrs.identifier == 0) ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&attrs.identifier), 2);
    }
    if (s != nullptr && s->reached(IKE_STATE_AUTHENTICATED)) {
        // Protected: HASH and encryption under this message ID's IV,
        // derived from the last block of phase 1.
        auto* sa1 = static_cast<Ike1Sa*>(s);
        flags |= kProtected;
        // A hash failure leaves an IV the peer does not share: its check then fails the exchange.
        (void)protect.initIV(sa1->keys, MID(), sa1->keys.phase1Block);
    }
}

unsigned Ike1ExchangeTX::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    switch (kind) {
        case IKE_QP_CFG_TYPE: return attrs.receivedType;
        case IKE_QP_CFG_ATTRIBUTES: return (unsigned)attrs.entries.size();
        default: return Ike1Exchange::numQueryParams(kind, slot);
    }
}

void* Ike1ExchangeTX::getQueryParam(IkeQueryParam kind, uint16_t index) {
    if (kind == IKE_QP_OUT_MESSAGE && index == 2) return &attrs;
    if (kind == IKE_QP_OUT_MESSAGE && index == 1 && secondPending) return &next.message;
    if (kind == IKE_QP_PMP_SESSION) return &session;
    return Ike1Exchange::getQueryParam(kind, index);
}

void* Ike1ExchangeTX::getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) {
    if (kind == IKE_QP_CFG_ATTRIBUTES) return index < attrs.entries.size() ? &attrs.entries[index] : nullptr;
    return Ike1Exchange::getQueryParam(kind, slot, index);
}

bool Ike1ExchangeTX::setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) {
    switch (kind) {
        case IKE_QP_CFG_TYPE:
            // Before anything was received: the type of this message; after:
            // a new request in a second message.
            if (data == nullptr) return false;
            if (attrs.receivedType != 0) return openSecondMessage(*data);
            if (attrs.awaitedType != 0) return false;
            attrs.awaitedType = *data;
            return true;
        case 10:
            if (data == nullptr) return false;
            xauthResult = *data;
            if (xauthResult == 0 && resultLog.level() > 0 && ikeLogger != nullptr)
                ikeLogger->logEvent(logIdent(), 0, LOG_MSG_IKE_USER_AUTHENTICATION_FAILED);
            return true;
        case IKE_QP_PMP_SESSION: session = const_cast<uint8_t*>(data); return true;
        default: return Ike1Exchange::setQueryParam(kind, slot, data);
    }
}

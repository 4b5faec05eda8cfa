// The IKEv1 phase-1 identification payload.
#include "ike/ike1_id.h"

#include <string.h>

#include "ike/ike1_notify.h"
#include "ike/ike1_policy.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_print.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "journal/log_ids.h"

namespace {

constexpr uint32_t kPolicy = ikeReason(IKE_DEL_POLICY);

// Engine identity type -> wire ID type (index: the engine type).
const uint8_t kIdTypes[] = {0, 0, 11, 1, 5, 2, 3, 9, 10};

const char* idLabel(uint8_t t) {
    static const char* const kLabels[] = {nullptr,      "IP4",       "FQDN",      "E-Mail", "IP4 Subnet", "IP6",
                                          "IP6 Subnet", "IP4 Range", "IP6 Range", "DN",     "GN",         "KeyID"};
    return t >= 1 && t <= 11 ? kLabels[t] : nullptr;
}

void printProtocol(uint8_t protocol, IkeLogBuffer& out) {
    switch (protocol) {
        case 0: break;
        case 1: out << "icmp"; break;
        case 6: out << "tcp"; break;
        case 17: out << "udp"; break;
        case 132: out << "sctp"; break;
        default: out.format("%u", protocol); break;
    }
}

}  // namespace

uint8_t ike1IdType(uint16_t identityType) { return identityType < sizeof kIdTypes ? kIdTypes[identityType] : 0; }

uint16_t ike1IdentityType(uint8_t idType) {
    for (uint16_t t = 2; t < sizeof kIdTypes; ++t)
        if (kIdTypes[t] == idType) return t;
    return IKE_ID_NONE;
}

bool checkPldID1(IkeInMessage* msg, IkePayload pld) {
    (void)msg;
    return pld.length() > 8;
}

void printPldID1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)vids;
    (void)sa;
    if (!out.on() || pld.length() < 8) return;
    const uint8_t* b = pld.body();
    const uint8_t type = b[0];
    const char* label = idLabel(type);
    out << "(";
    if (label != nullptr)
        out << label;
    else
        out.format("%u", type);
    out << ":";
    printProtocol(b[1], out);
    out << ":";
    if (ikeGet16(b + 2) != 0) out.format("%u", ikeGet16(b + 2));
    out << ")";
    if (label == nullptr) return;
    const uint8_t* d = b + 4;
    const uint32_t n = pld.length() - 8u;
    out << "{";
    switch (type) {
        case 1:
        case 5: printDataAsIP(d, n, out, 0); break;
        case 2:
        case 3: printDataAsText(d, n, out, 0); break;
        case 4:
        case 6: printDataAsIPSubnet(d, n, out, 0); break;
        case 7:
        case 8: printDataAsIPRange(d, n, out, 0); break;
        case 9: printDataAsDN(d, n, out, 0); break;
        default: printDataAsKeyID(d, n, out, 0); break;
    }
    out << "}";
}

bool formPldID1(IkeExchange* x, IkeOutMessage* out, uint32_t at, Ike1IdBody& body) {
    (void)at;
    IkeSa* s = x->sa();
    if (s == nullptr) return true;
    IkeId own;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        own = s->myIdent;
    }
    const IkeIdPtr id = own.view();
    const uint8_t type = ike1IdType(id.type);
    if (type == 0) {
        x->error(kPolicy | 601u, id.type);
        return true;
    }
    if ((type == 1 && id.length != 4) || (type == 5 && id.length != 16)) {
        x->error(kPolicy | 602u, id.length);
        return true;
    }
    out->currentPld = out->size();
    IkePayload p(out->allocate(8u + id.length));
    p.setNext(0);
    p.setFlags(0);
    p.setLength((uint16_t)(8u + id.length));
    uint8_t* b = p.body();
    b[0] = type;
    b[1] = 0;
    ikePut16(b + 2, 0);
    if (id.length != 0) memcpy(b + 4, id.data, id.length);
    memcpy(&body.localHeader, b, 4);
    return true;
}

bool procPldID1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, Ike1IdBody& body, const IkeSaParams& chosen) {
    if (pld.length() < 8) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    const uint8_t* b = pld.body();
    const uint16_t type = ike1IdentityType(b[0]);
    const uint16_t n = (uint16_t)(pld.length() - 8);
    if (type == IKE_ID_NONE) {
        msg->setError(145, IKE1_NTF_INVALID_ID_INFORMATION, b[0]);
        return true;
    }
    if ((type == IKE_ID_IPV4 && n != 4) || (type == IKE_ID_IPV6 && n != 16)) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    body.peer = IkeIdPtr{n, type, b + 4};
    memcpy(&body.peerHeader, b, 4);
    if (!x->isResponder()) return true;

    IkeSa* s = x->sa();
    if (s == nullptr) return true;
    const IkeIpPort local = x->localIpPort(), remote = x->remoteIpPort();
    IKE_RULE_ID rule;
    IkeSaGoal goal;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        rule = s->ikeRule;
        goal = (IkeSaGoal)s->goal;
    }
    const TLogIdent ident = s->logIdent();
    const bool aggressive = x->exchange() == IKE1_AGGRESSIVE;
    const bool found =
        aggressive ? ike1Policy().getIkeRuleAsResponder(goal, local, remote, body.peer, rule, ident)
                   : ike1Policy().clarifyIke1RuleAsResponder(goal, local, remote, body.peer, chosen, rule, ident);
    if (!found) {
        x->error(kPolicy | 310u, 0);
        return true;
    }
    if (rule != IKE_RULE_ID_INVALID) {
        msg->log.setLevel((uint32_t)x->takeRuleLogLevel(s, &rule));
        return true;
    }
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        s->ikeRule = rule;
    }
    msg->setError(101, IKE1_NTF_AUTHENTICATION_FAILED);
    if (s->logLevel() >= 1 && ikeLogger != nullptr) {
        IkeLogBuffer who((uint32_t)(x->resultLog.level() > 0 ? x->resultLog.level() : 1));
        body.peer.print(who);
        char address[24];
        printIp(remote.address, address);
        ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PEER_IP_ADDRESS_NOT, who.text().c_str(),
                            address);
    }
    // The event says it all: the message is not logged on its own.
    msg->log.text().clear();
    return true;
}

// Quick Mode: client identities (traffic selectors).
namespace {

constexpr uint8_t kIcmp = 1;

bool portedProtocol(uint8_t p) { return p == 6 || p == 17 || p == 132; }

bool sameSelector(const IkeSingleTrSel& a, const IkeSingleTrSel& b) {
    return a.kind == b.kind && a.protocol == b.protocol && a.first == b.first && a.second == b.second &&
           a.portFrom == b.portFrom && a.portTo == b.portTo;
}

// The selector of a received ID payload; false with the message verdict
// set when the payload cannot be one.
bool selectorOf(IkeInMessage* msg, IkePayload pld, IkeSingleTrSel& sel) {
    if (pld.length() < 8) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return false;
    }
    const uint8_t* b = pld.body();
    const uint32_t n = pld.length() - 8u;
    uint32_t need;
    switch (b[0]) {
        case 1: sel.kind = IkeSingleTrSel::SINGLE, need = 4; break;
        case 4: sel.kind = IkeSingleTrSel::SUBNET, need = 8; break;
        case 7: sel.kind = IkeSingleTrSel::RANGE, need = 8; break;
        case 5: sel.kind = IkeSingleTrSel::SINGLE, need = 16; break;
        case 6: sel.kind = IkeSingleTrSel::SUBNET, need = 32; break;
        case 8: sel.kind = IkeSingleTrSel::RANGE, need = 32; break;
        default: msg->setError(145, IKE1_NTF_INVALID_ID_INFORMATION, b[0]); return false;
    }
    if (n != need) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return false;
    }
    sel.protocol = b[1];
    const uint16_t port = ikeGet16(b + 2);
    if (portedProtocol(sel.protocol)) {
        sel.portFrom = port;
        sel.portTo = port != 0 ? port : 0xFFFF;
    } else if (port != 0) {
        msg->setError(153, IKE_MSG_N_TS_UNACCEPTABLE, sel.protocol == kIcmp ? 1u : sel.protocol);
        return false;
    } else {
        sel.portFrom = 0;
        sel.portTo = sel.protocol == kIcmp ? 0xFFFF : 0;
    }
    if (need > 8) {
        msg->setError(150, IKE_MSG_N_TS_UNACCEPTABLE);
        return false;
    }
    sel.first = ikeGet32(b + 4);
    sel.second = sel.kind == IkeSingleTrSel::SINGLE ? sel.first : ikeGet32(b + 8);
    return true;
}

}  // namespace

bool formPldIDQM(IkeExchange* x, IkeOutMessage* out, uint32_t at, uint16_t index, Ike1IdQM& ids,
                 const FILTER_ID& filter, const IPSEC_RULE_ID& ipsecRule) {
    (void)at;
    if (index > 1) return true;
    if (x->isResponder()) {
        const std::vector<uint8_t>& echo = ids.received[index];
        if (echo.empty()) return true;
        out->currentPld = out->size();
        uint8_t* p = out->allocate((uint32_t)echo.size());
        memcpy(p, echo.data(), echo.size());
        IkePayload(p).setNext(0);
        return true;
    }
    IkeSa* s = x->sa();
    if (s == nullptr) return true;
    if (index == 0) {
        IkeId peer;
        {
            basekit::ObjectLevelLockable::Lock lock(*s);
            peer = s->peerIdent;
        }
        if (!ike1Policy().getIke1IPsecTrSel(filter, ipsecRule, peer, ids.requested, ids.negotiated, ids.transport,
                                            s->logIdent())) {
            x->error(kPolicy | 604u, 0);
            return true;
        }
    }
    const IkeSingleTrSel& e = ids.negotiated.side[index];
    if ((e.kind == IkeSingleTrSel::SINGLE && e.first != e.second) ||
        (e.protocol == 0 && (e.portFrom != 0 || e.portTo != 0))) {
        x->error(kPolicy | (700u + index), 0);
        return true;
    }
    if (e.kind < IkeSingleTrSel::SINGLE || e.kind > IkeSingleTrSel::SUBNET) {
        x->error(kPolicy | (702u + index), e.kind);
        return true;
    }
    const IkeSingleTrSel& own = ids.negotiated.side[0];
    const IkeSingleTrSel& peer = ids.negotiated.side[1];
    if (ids.transport && own.kind == IkeSingleTrSel::SINGLE && peer.kind == IkeSingleTrSel::SINGLE &&
        own.first == x->localIpPort().address && peer.first == x->remoteIpPort().address && own.protocol == 0 &&
        peer.protocol == 0) {
        // Transport between the two peers for all traffic: the IDs would
        // only repeat the IKE addresses, so Quick Mode sends none.
        x->flags &= ~(uint32_t)IKE1_XF_QM_IDS;
        return true;
    }
    const uint32_t length = e.kind == IkeSingleTrSel::SINGLE ? 12u : 16u;
    out->currentPld = out->size();
    IkePayload p(out->allocate(length));
    p.setNext(0);
    p.setFlags(0);
    p.setLength((uint16_t)length);
    uint8_t* b = p.body();
    b[0] = e.kind == IkeSingleTrSel::SINGLE ? 1 : e.kind == IkeSingleTrSel::RANGE ? 7 : 4;
    b[1] = e.protocol;
    ikePut16(b + 2, 0);
    ikePut32(b + 4, e.first);
    if (length == 16) ikePut32(b + 8, e.second);
    const uint32_t span = (uint32_t)e.portTo << 16 | e.portFrom;
    if (portedProtocol(e.protocol)) {
        if (e.portFrom == e.portTo)
            ikePut16(b + 2, e.portFrom);
        else if (e.portFrom != 0 || e.portTo != 0xFFFF)
            x->error(kPolicy | (704u + index), span);
    } else if (e.protocol == kIcmp) {
        if (e.portFrom != 0 || e.portTo != 0xFFFF) x->error(kPolicy | (706u + index), span);
    } else if (span != 0) {
        x->error(kPolicy | 708u, 0);
    }
    return true;
}

bool procPldIDQM(IkeExchange* x, IkeInMessage* msg, const uint8_t* pld, uint16_t index, Ike1IdQM& ids,
                 FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule) {
    if (index > 1) return true;
    IkeSa* s = x->sa();
    if (s == nullptr) return true;
    const bool responder = x->isResponder();
    if (pld != nullptr) {
        IkePayload p(pld);
        IkeSingleTrSel sel;
        if (!selectorOf(msg, p, sel)) return true;
        if (!responder) {
            if (!sameSelector(sel, ids.negotiated.side[index])) msg->setError(147, IKE1_NTF_INVALID_ID_INFORMATION);
            return true;
        }
        ids.received[index].assign(pld, pld + p.length());
        if (index == 0) {
            ids.negotiated.side[1] = sel;
            return true;  // the lookup waits for IDcr
        }
        ids.negotiated.side[0] = sel;
        const uint8_t a = ids.negotiated.side[0].protocol, b = ids.negotiated.side[1].protocol;
        if ((a == 0) != (b == 0)) {
            msg->warnings |= 0x400;
        } else if (a != b) {
            msg->setError(152, IKE_MSG_N_TS_UNACCEPTABLE);
            return true;
        }
    } else if (responder) {
        IkeSingleTrSel own, peer;
        own.kind = peer.kind = IkeSingleTrSel::SINGLE;
        own.first = own.second = x->localIpPort().address;
        peer.first = peer.second = x->remoteIpPort().address;
        ids.negotiated.side[0] = own;
        ids.negotiated.side[1] = peer;
    }
    IKE_RULE_ID rule;
    IkeId peer;
    uint32_t vendors, saFlags;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        rule = s->ikeRule;
        peer = s->peerIdent;
        vendors = s->peerVendors;
        saFlags = s->flags;
    }
    if (responder) {
        // A peer that takes pushed configuration may have to get its
        // address before any IPsec SA.
        if ((vendors & 0x4000) != 0 && (saFlags & 0x1000000) == 0 &&
            ikeHost().lpIkeCfgForceParams(rule, peer, &ids.negotiated, s->logIdent())) {
            x->error(94u << 16, 0);
            if (!s->reached(IKE_STATE_CONFIGURING)) s->status(IKE_STATE_CONFIGURING);
            IkeRequestIkeCfg push(3);
            bool noPhase;
            {
                basekit::ObjectLevelLockable::Lock lock(*s);
                noPhase = s->state < 16;
            }
            if (noPhase)
                push.cancel(s);
            else
                s->scheduleRequest(&push, false);
            return true;
        }
        s->status(IKE_STATE_CONFIGURED);
    }
    if (!ike1Policy().getIke1FilterAndIPsecRule(rule, peer, x->localIpPort().address, ids.negotiated, filter, ipsecRule,
                                                s->logIdent())) {
        x->error(kPolicy | 313u, 0);
        return true;
    }
    if (ipsecRule == IPSEC_RULE_ID_INVALID) msg->setError(144, IKE1_NTF_INVALID_ID_INFORMATION);
    return true;
}

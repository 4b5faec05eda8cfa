// The IKEv1 phase-1 identification payload.
#include "ike/ike1_id.h"

#include <string.h>

#include "ike/ike1_policy.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"

namespace {

constexpr uint32_t kPolicy = 82u << 16;
constexpr uint16_t kPayloadMalformed = 16, kInvalidId = 18, kAuthFailed = 24;
enum : unsigned { LOG_NOT_AUTHORIZED = 100 };

// Engine identity type -> wire ID type (index: the engine type).
const uint8_t kIdTypes[] = {0, 0, 11, 1, 5, 2, 3, 9, 10};

const char* idLabel(uint8_t t) {
    static const char* const kLabels[] = {nullptr, "IP4", "FQDN", "E-Mail", "IP4 Subnet", "IP6", "IP6 Subnet",
                                          "IP4 Range", "IP6 Range", "DN", "GN", "KeyID"};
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

uint8_t ike1IdType(uint16_t identityType) {
    return identityType < sizeof kIdTypes ? kIdTypes[identityType] : 0;
}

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
        msg->setError(127, kPayloadMalformed);
        return true;
    }
    const uint8_t* b = pld.body();
    const uint16_t type = ike1IdentityType(b[0]);
    const uint16_t n = (uint16_t)(pld.length() - 8);
    if (type == IKE_ID_NONE) {
        msg->setError(145, kInvalidId, b[0]);
        return true;
    }
    if ((type == IKE_ID_IPV4 && n != 4) || (type == IKE_ID_IPV6 && n != 16)) {
        msg->setError(127, kPayloadMalformed);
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
    const bool aggressive = x->exchange() == 4;
    const bool found = aggressive ? ike1Policy().getIkeRuleAsResponder(goal, local, remote, body.peer, rule, ident)
                                  : ike1Policy().clarifyIke1RuleAsResponder(goal, local, remote, body.peer, chosen,
                                                                            rule, ident);
    if (!found) {
        x->error(kPolicy | 310u, 0);
        return true;
    }
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        s->ikeRule = rule;
    }
    if (rule != IKE_RULE_ID_INVALID) {
        const int level = lpGetLogLevel(rule);
        {
            basekit::ObjectLevelLockable::Lock lock(*s);
            s->logger.level = level;
        }
        x->resultLog.setLevel((uint32_t)level);
        msg->log.setLevel((uint32_t)level);
        return true;
    }
    msg->setError(101, kAuthFailed);
    if (s->logLevel() >= 1 && ikeLogger != nullptr) {
        IkeLogBuffer who((uint32_t)(x->resultLog.level() > 0 ? x->resultLog.level() : 1));
        body.peer.print(who);
        char address[24];
        printIp(remote.address, address);
        ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_NOT_AUTHORIZED, who.text().c_str(), address);
    }
    // The event says it all: the message is not logged on its own.
    msg->log.text().clear();
    return true;
}

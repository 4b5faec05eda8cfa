// The IKEv1 Attribute payload. The attribute table is IKEv1's own: the
// internal ids are the configuration parameters' numbers in each class.
#include "ike/ike1_attr.h"

#include <stdio.h>
#include <string.h>

#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_log.h"
#include "ike/ike_sa.h"
#include "ike/ike_vid.h"
#include "ike/ike_wire.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa_payload.h"
#include "journal/log_ids.h"

namespace {

constexpr uint32_t kAttrHeader = 8;
constexpr uint32_t kInvalidPayloadClass = 136;
constexpr uint8_t kGoalNetwork = 8, kGoalXauth = 9, kGoalGetLsp = 15;
constexpr uint32_t kPeerCiscoIphone = 1u << 24;

// Who may use an attribute: everyone, or a peer with the vendor ID.
enum Bound : uint8_t { ANYONE, XAUTH, PMPV2, LSP };

struct AttrRow {
    uint16_t type;
    const char* name;
    uint8_t group;
    uint16_t id;
    uint16_t length;  // 0 any
    Bound bound;
};

const AttrRow kRows[] = {
    {1, "IP4.Address", IKE_CFG_NETWORK, 1, 4, ANYONE},
    {2, "IP4.Netmask", IKE_CFG_NETWORK, 2, 4, ANYONE},
    {3, "IP4.DNS", IKE_CFG_NETWORK, 3, 4, ANYONE},
    {4, "IP4.NBNS", IKE_CFG_NETWORK, 4, 4, ANYONE},
    {5, "Address.Expire", IKE_CFG_NETWORK, 5, 4, ANYONE},
    {6, "IP4.DHCP", IKE_CFG_NETWORK, 6, 4, ANYONE},
    {7, "App.Version", IKE_CFG_NETWORK, 4095, 0, ANYONE},
    {13, "IP4.Subnet", IKE_CFG_NETWORK, 7, 8, ANYONE},
    {14, "Supported.Attrs", IKE_CFG_NETWORK, 8, 0, ANYONE},
    {16520, "XAUTH.Type", IKE_CFG_XAUTH, 1, 2, XAUTH},
    {16521, "Username", IKE_CFG_XAUTH, 2, 0, XAUTH},
    {16522, "Password", IKE_CFG_XAUTH, 3, 0, XAUTH},
    {16523, "Passcode", IKE_CFG_XAUTH, 4, 0, XAUTH},
    {16524, "Message", IKE_CFG_XAUTH, 5, 0, XAUTH},
    {16525, "Challenge", IKE_CFG_XAUTH, 6, 0, XAUTH},
    {16526, "Domain", IKE_CFG_XAUTH, 7, 0, XAUTH},
    {16527, "Status", IKE_CFG_XAUTH, 8, 2, XAUTH},
    {16528, "Next.PIN", IKE_CFG_XAUTH, 9, 0, XAUTH},
    {16529, "Answer", IKE_CFG_XAUTH, 10, 0, XAUTH},
    {29996, "JK.Header", IKE_CFG_PMP, 11, 0, PMPV2},
    {29997, "PMP.Agent", IKE_CFG_PMP, 10, 0, PMPV2},
    {29998, "JK.Cookie", IKE_CFG_PMP, 8, 0, PMPV2},
    {29999, "PMP.Version", IKE_CFG_PMP, 9, 2, PMPV2},
    {30000, "LSP.Body", IKE_CFG_PMP, 1, 0, LSP},
    {30001, "LSP.Body.Last", IKE_CFG_PMP, 2, 0, LSP},
    {30002, "LSP.Position", IKE_CFG_PMP, 3, 0, LSP},
    {30003, "LSP.Hash", IKE_CFG_PMP, 4, 0, LSP},
    {30004, "LSP.Code", IKE_CFG_PMP, 5, 0, LSP},
    {30005, "LSP.Message", IKE_CFG_PMP, 6, 0, LSP},
    {30006, "Status", IKE_CFG_PMP, 7, 0, LSP},
};

// Known by name, never supported.
const char* ipv6Name(uint16_t type) {
    switch (type) {
        case 8: return "IP6.Address";
        case 9: return "IP6.Netmask";
        case 10: return "IP6.DNS";
        case 11: return "IP6.NBNS";
        case 12: return "IP6.DHCP";
        case 15: return "IP6.Subnet";
    }
    return nullptr;
}

const AttrRow* rowOf(uint16_t type) {
    for (const AttrRow& r : kRows)
        if (r.type == type) return &r;
    return nullptr;
}

bool allowed(const AttrRow& r, uint32_t vids) {
    switch (r.bound) {
        case ANYONE: return true;
        case XAUTH: return (vids & ikeVidBit(IKE_VID_XAUTH)) != 0;
        case PMPV2: return (vids & ikeVidBit(IKE_VID_PMPV2)) != 0;
        case LSP: return (vids & (ikeVidBit(IKE_VID_PMPV2) | ikeVidBit(IKE_VID_MRV))) != 0;
    }
    return false;
}

const char* typeName(uint8_t t) {
    static const char* const kTypes[] = {"REQUEST", "RERLY", "SET", "ACK"};
    return t >= 1 && t <= 4 ? kTypes[t - 1] : nullptr;
}

struct Exchange {
    IkeExchange* x;
    unsigned level;
};

void logIgnored(void* context, const char* name, const char* why) {
    const Exchange* e = static_cast<const Exchange*>(context);
    if (e->level > 1 && ikeLogger != nullptr)
        ikeLogger->logEvent(e->x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED, name, why);
}

// The Cisco client on an iPhone names itself in App.Version.
bool ciscoIphone(const IkeAttrList& list) {
    static const char kPrefix[] = "Cisco Systems VPN Client 6.", kSuffix[] = "iPhone OS";
    for (const IkeAttrList::Entry& e : list.entries) {
        if (e.index != 4095 || e.length <= 36) continue;
        const size_t p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
        if (memcmp(e.value, kPrefix, p) == 0 && memcmp(e.value + e.length - s, kSuffix, s) == 0) return true;
    }
    return false;
}

}  // namespace

bool checkPldATTR(IkeInMessage*, IkePayload pld) {
    return pld.length() >= kAttrHeader && checkAttrList(pld.bytes() + kAttrHeader, pld.length() - kAttrHeader, false);
}

void printPldATTR(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    if (!out.on() || pld.length() < kAttrHeader) return;
    const uint8_t* p = pld.bytes();
    out << "(";
    if (const char* name = typeName(p[4]))
        out << name;
    else
        out.format("%u", p[4]);
    out.format(":%u){", ikeGet16(p + 6));
    printCfgAttributeRun(p + kAttrHeader, pld.length() - kAttrHeader, out, vids, 1);
    out << "}";
}

bool ike1ReadAttributes(const uint8_t* data, uint32_t length, uint32_t vids, IkeAttrList& list,
                        const Ike1AttrRead& read) {
    for (uint32_t at = 0; length - at > 3;) {
        const IkeAttribute a(data + at);
        if (!a.fits(length - at)) break;
        at += a.size();
        const AttrRow* row = rowOf(a.type());
        const uint16_t n = a.valueLength();
        if (row == nullptr || !allowed(*row, vids) || (row->length != 0 && n != 0 && n != row->length)) {
            if (read.ignored == nullptr) continue;
            char name[16], why[64];
            const char* shown = row != nullptr ? row->name : ipv6Name(a.type());
            if (shown == nullptr) {
                snprintf(name, sizeof name, "<%u>", a.type());
                shown = name;
            }
            if (row == nullptr || !allowed(*row, vids))
                snprintf(why, sizeof why, "unsupported");
            else
                snprintf(why, sizeof why, "invalid data length (%u, expected %u)", n, row->length);
            read.ignored(read.context, shown, why);
            continue;
        }
        if (list.group == 0)
            list.group = row->group;
        else if (list.group != row->group)
            return false;
        list.add(row->id, a.value(), n);
    }
    return true;
}

bool processAttrPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeAttrList& list) {
    // The attributes are read in place: their framing must fit the payload.
    if (!checkPldATTR(msg, pld)) {
        ikeRefusePayload(msg);
        return true;
    }
    const uint8_t* p = pld.bytes();
    const uint8_t type = p[4];
    const uint16_t identifier = ikeGet16(p + 6);
    IkeSa* s = x->sa();
    uint32_t vids = x->approvedVids, peer = 0;
    unsigned level = 0;
    if (s != nullptr) {
        basekit::ObjectLevelLockable::Lock lock(*s);
        vids |= s->vids;
        peer = s->peerVendors;
    }
    if (s != nullptr) level = s->logLevel();
    const bool responder = x->isResponder();
    const bool sameId = identifier == list.identifier || (peer & (IKE1_VB_CISCO_UNITY | IKE1_VB_MRV_PEER)) != 0;
    bool fits = false;
    switch (type) {
        case IKE1_ATTR_REQUEST:
        case IKE1_ATTR_SET: fits = responder; break;
        case IKE1_ATTR_REPLY: fits = !responder && list.awaitedType == IKE1_ATTR_REQUEST && sameId; break;
        case IKE1_ATTR_ACK: fits = !responder && list.awaitedType == IKE1_ATTR_SET && sameId; break;
    }
    if (!fits) {
        msg->setError(kInvalidPayloadClass, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    list.receivedType = type;
    if (responder)
        list.identifier = identifier;
    else
        list.awaitedType = 0;
    const uint8_t before = list.group;
    Exchange e{x, level};
    Ike1AttrRead read;
    read.ignored = logIgnored;
    read.context = &e;
    const bool one = ike1ReadAttributes(p + kAttrHeader, pld.length() - kAttrHeader, vids, list, read);
    if (before == 0 && list.group != 0 && x->stub != nullptr) {
        switch (list.group) {
            case IKE_CFG_NETWORK:
                x->stub->goal = kGoalNetwork;
                x->resultLog << "Network parameters: "
                             << " \\\n\t";
                break;
            case IKE_CFG_XAUTH: x->stub->goal = kGoalXauth; break;
            case IKE_CFG_PMP: x->stub->goal = kGoalGetLsp; break;
        }
    }
    if (!one) {
        msg->setError(kInvalidPayloadClass, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    if (list.group == IKE_CFG_NETWORK) {
        processRcvdCfgAttributes(x, type, list, vids, 1);
        if (s != nullptr && ciscoIphone(list)) {
            basekit::ObjectLevelLockable::Lock lock(*s);
            s->peerVendors |= kPeerCiscoIphone;
            if (s->peerVendors & IKE1_VB_OWN) s->peerVendors &= ~IKE1_VB_MRV_PEER;
        }
    } else if (list.group == IKE_CFG_PMP && s != nullptr) {
        s->saGoal(IKE_GOAL_PMP);
    }
    return true;
}

void ike1SetAttrHandlers() { ikeSetPayloadHandlers(1, IKE1_PLD_ATTR, checkPldATTR, printPldATTR); }

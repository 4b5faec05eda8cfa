// The informational exchange: its script, its row handlers and its start.
#include "ike/ike1_informational.h"

#include <string.h>

#include "ike/ike1_crypto.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_wire.h"

namespace {

using Lock = basekit::ObjectLevelLockable::Lock;

constexpr uint8_t kGoalCheckLiveness = 11, kGoalDeleteIkeSa = 13, kGoalDeleteIPsecSa = 14;
constexpr uint32_t kProtected = 0x11;  // condition bits 0 (encrypted) and 4 (HASH)
constexpr uint32_t kDeleteHeader = 12;
constexpr unsigned kDeletedByPeer = 17;  // deletion reason class "DELETE Payload from peer"
constexpr uint32_t kDoiNotSupportedClass = 140;
constexpr IkeProtocolNumber kProtocols[] = {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP};

// HASH(1) over the payloads after it, without nonces.
bool formhash(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    return formPldHASH(static_cast<Ike1Exchange*>(x), out, at, nullptr, param);
}
// Only an SA with keys can check a HASH; before, the payload is refused.
bool procifhash(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    IkeSa* s = x->sa();
    if (!pld || s == nullptr || !s->reached(IKE_STATE_KEYED_ACKED)) return false;
    return processPldHASH(static_cast<Ike1Exchange*>(x), msg, pld, nullptr, param);
}
bool procifntf(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || msg->condBytes[4] == Ike1ExchangeIX::kDeletions) return false;
    msg->condBytes[4] = Ike1ExchangeIX::kNotifies;
    return procNTF1(x, msg, pld, param);
}

// A Delete payload's head: DOI 0 for the IKE SA, 1 for IPsec SAs; the wire
// protocol id, the SPI size and the count.
uint8_t* appendDelete(IkeOutMessage* out, uint32_t doi, uint8_t protocol, uint8_t spiSize, uint16_t count) {
    const uint32_t length = kDeleteHeader + (uint32_t)spiSize * count;
    const uint32_t spis = ike1AppendDoiPayload(out, length, doi, protocol, spiSize, count);
    return out->data() + spis;  // after the allocation, which may move the buffer
}

// SPIs are held as they go on the wire; an IPComp CPI in its first two bytes.
uint8_t spiSizeOf(IkeProtocolNumber protocol) { return protocol == IKE_PROTO_IPCOMP ? 2 : 4; }

// Our inbound SAs of the request, each with its outbound partner, deleted
// and announced: one payload per protocol that has any.
void formIPsecDeletes(IkeExchange* x, IkeOutMessage* out, const IkeRequestDeleteIPsecSa& r) {
    IkeLogBuffer& log = x->resultLog;
    log << "IPsec SA(s) deleted (peer notified):";
    for (IkeProtocolNumber protocol : kProtocols) {
        const unsigned n = r.count(protocol);
        if (n == 0) continue;
        log << " \\\n\t" << ike1NtfProtoName(protocol) << " with SPI (in/out):\t";
        const uint8_t size = spiSizeOf(protocol);
        uint8_t* spis = appendDelete(out, 1, Ike1ProtoNum2Proto(protocol), size, (uint16_t)n);
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t in = r.spi(protocol, i);
            memcpy(spis + i * size, &in, size);
            const uint32_t outSpi = ikeHost().sadbGetOutSa(protocol, in);
            ikeHost().sadbDeleteInSa(protocol, in, true, (IkeDeleteSaReason)r.reason);
            if (!log.on()) continue;
            if (i != 0) log << ", ";
            printSPI(in, protocol, log);
            log << "/";
            if (outSpi != 0)
                printSPI(outSpi, protocol, log);
            else
                log << "-";
        }
    }
}

// A peer that takes no INVALID-SPI notify is told to delete its SA instead.
bool formInvalidSpiDelete(IkeExchange* x, IkeOutMessage* out, const IkeRequestNotifyPeer& r) {
    if (r.protocol != IKE_PROTO_AH && r.protocol != IKE_PROTO_ESP && r.protocol != IKE_PROTO_IPCOMP) {
        // An IKE SA would need the whole cookie pair, which the request lacks.
        x->error(ikeReason(IKE_DEL_POLICY) | 403, r.protocol);
        return true;
    }
    IkeLogBuffer& log = x->resultLog;
    log << "Peer advised to delete non-existing IPsec SA: \\\n\t" << ike1NtfProtoName(r.protocol)
        << " with SPI (in):\t";
    printSPI(r.spi, r.protocol, log);
    const uint8_t size = spiSizeOf(r.protocol);
    memcpy(appendDelete(out, 1, Ike1ProtoNum2Proto(r.protocol), size, 1), &r.spi, size);
    return true;
}

// The Delete payloads of the driving request: the IKE SA (DOI 0, ISAKMP,
// the cookie pair as one 16-byte SPI), IPsec SAs, or the deletion an MRV
// peer gets for an unknown SPI.
bool formDEL1(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent* event, uint16_t, uint16_t) {
    IkeEvent* r = event != nullptr ? event : x->request;
    if (r == nullptr) return true;
    switch (r->reqType()) {
        case IKE_REQ_DELETE_IKE_SA: {
            x->resultLog << "IKE SA deleted (peer notified)";
            uint8_t* spi = appendDelete(out, 0, 1, 16, 1);
            memcpy(spi, out->data() + IKE_NON_ESP_MARKER_SIZE, 16);
            return true;
        }
        case IKE_REQ_NOTIFY_PEER: return formInvalidSpiDelete(x, out, *static_cast<IkeRequestNotifyPeer*>(r));
        case IKE_REQ_DELETE_IPSEC_SA: formIPsecDeletes(x, out, *static_cast<IkeRequestDeleteIPsecSa*>(r)); return true;
        default: return true;
    }
}

bool procifdel(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld || msg->condBytes[4] == Ike1ExchangeIX::kNotifies) return false;
    auto* ix = static_cast<Ike1ExchangeIX*>(x);
    if (!processPldDEL1(ix, msg, pld, ix->deletes, ix->deleteSelf)) return false;
    msg->condBytes[4] = Ike1ExchangeIX::kDeletions;
    if (x->stub != nullptr) x->stub->goal = ix->deleteSelf ? kGoalDeleteIkeSa : kGoalDeleteIPsecSa;
    return true;
}

// The receiver's end: our inbound partners of the SAs the peer deleted go
// too (and the peer is told), then this IKE SA when the peer deleted it.
void respF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    IkeInMessage* msg = code == 0 ? static_cast<IkeInMessage*>(event) : nullptr;
    const uint8_t kind = msg != nullptr ? msg->condBytes[4] : x->condBytes[4];
    if (kind != Ike1ExchangeIX::kDeletions) return;
    auto* ix = static_cast<Ike1ExchangeIX*>(x);
    IkeSa* s = x->sa();
    bool any = false;
    for (IkeProtocolNumber protocol : kProtocols) any = any || ix->deletes.count(protocol) != 0;
    if (any && s != nullptr) {
        x->started();
        s->processEventNR(&ix->deletes, false);
    }
    if (ix->deleteSelf && s != nullptr) static_cast<Ike1Sa*>(s)->endByPeer(ikeReason(kDeletedByPeer));
    if (x->stub != nullptr) x->stub->goal = ix->deleteSelf ? kGoalDeleteIkeSa : kGoalDeleteIPsecSa;
}

bool sameIdentity(const IkeId& a, const IkeId& b) {
    return a.type() == b.type() && a.length() == b.length() && memcmp(a.data(), b.data(), a.length()) == 0;
}

// Another IKE SA named by the peer: deleted only when it belongs to the same
// peer (address and identity), else a peer could end anybody's SA.
bool deleteOtherIkeSa(IkeSa* carrier, const uint8_t* cookies, IkeLogBuffer& log) {
    IkeSa* other = ikeSaList.getSa(IkeIpPort(), ikeSpiAt(cookies + 8), ikeSpiAt(cookies), true);
    if (other == nullptr) return false;
    bool same;
    {
        Lock a(*carrier);
        const uint32_t address = carrier->remote.address;
        const IkeId identity = carrier->peerIdent;
        Lock b(*other);
        same = other->remote.address == address && sameIdentity(other->peerIdent, identity);
    }
    if (same) {
        other->destroy(ikeReason(kDeletedByPeer));
        printSPI(cookies, 16, log);
    } else {
        log << "(";
        printSPI(cookies, 16, log);
        log << " of another peer: ignored)";
    }
    ikeSaList.releaseSa(other);
    return true;
}

uint32_t peerVendors(IkeSa* s) {
    Lock lock(*s);
    return s->peerVendors;
}

bool authenticated(const IkeInMessage* msg) { return msg->state() == IKE1_MSG_AUTHENTICATED; }

// The ISAKMP SPIs of a Delete: this IKE SA (kept for the end of the
// message) or another one of the same peer.
void deleteIkeSas(IkeExchange* x, IkeInMessage* msg, const uint8_t* spis, unsigned count, bool& deleteSelf) {
    IkeLogBuffer& log = x->resultLog;
    log << "IKE: \t";
    const uint8_t* own = msg->header().initiatorSpi();  // and the responder's cookie after it
    IkeSa* s = x->sa();
    bool first = true;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* cookies = spis + 16u * i;
        if (memcmp(cookies, own, 16) == 0) {
            deleteSelf = true;
            if (!first) log << ", ";
            log << "self";
            first = false;
            continue;
        }
        if (s == nullptr) continue;
        IkeLogBuffer one(log.level());
        if (!deleteOtherIkeSa(s, cookies, one)) continue;
        if (!first) log << ", ";
        log << one.c_str();
        first = false;
    }
}

}  // namespace

bool processPldDEL1(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, IkeRequestDeleteIPsecSa& deletes,
                    bool& deleteSelf) {
    // The SPIs are read by the count: it must match the payload's length.
    if (!checkPldDEL1(msg, pld)) {
        ikeRefusePayload(msg);
        return true;
    }
    const uint8_t* p = pld.bytes();
    const uint32_t doi = ikeGet32(p + 4);
    const uint8_t spiSize = p[9];
    const uint16_t count = ikeGet16(p + 10);
    const uint8_t protocol = Ike1getProtoNum(msg, p[8], spiSize);
    if (protocol == 255) return true;
    // Only a peer that proved itself may delete; anything else is read and ignored.
    if (!authenticated(msg)) return true;
    IkeLogBuffer& log = x->resultLog;
    if (log.empty()) log << "SA(s) deleted:";
    log << " \\\n\t";
    const uint8_t* spis = p + kDeleteHeader;
    if (protocol == IKE_PROTO_IKE) {
        if (spiSize == 16) deleteIkeSas(x, msg, spis, count, deleteSelf);
        return true;
    }
    if (doi != 1) {
        msg->setError(kDoiNotSupportedClass, IKE1_NTF_DOI_NOT_SUPPORTED, doi);
        return true;
    }
    IkeSa* s = x->sa();
    if (s == nullptr) return true;
    const IkeIpPort peer = ike1IpsecPeer(s);
    const auto proto = (IkeProtocolNumber)protocol;
    log << ike1NtfProtoName(proto) << " with SPI (out):\t";
    deletes.reason = IKE_DELSA_BY_PEER;
    for (unsigned i = 0; i < count; ++i) {
        // A CPI in four bytes is their low half.
        const uint8_t* at = spis + (size_t)spiSize * i;
        uint32_t spi = 0;
        if (proto == IKE_PROTO_IPCOMP)
            memcpy(&spi, at + spiSize - 2, 2);
        else
            memcpy(&spi, at, 4);
        if (i != 0) log << ", ";
        printSPI(spi, proto, log);
        const uint32_t partner = ikeHost().sadbGetInSa(s->mySpi, peer, proto, spi);
        ikeHost().sadbDeleteOutSa(s->mySpi, peer, proto, spi, false, IKE_DELSA_BY_PEER);
        if (partner != 0 && !deletes.contains(proto, partner)) deletes.addSpi(proto, partner);
    }
    return true;
}

const IkeScript Ike1ExchangeIX::xchgScript[] = {
    ikeStepRow(0xF003, init_, resp_),
    ikePldRow(IKE1_PLD_HASH, 0, 0xF116, 0x0010, 1, formhash, procifhash),
    ikePldRow(IKE1_PLD_N, 0, 0xF210, ikeCondByte(4, kNotifies), 0, formNTF1, procifntf),
    ikePldRow(IKE1_PLD_D, 0, 0xF210, ikeCondByte(4, kDeletions), 0, formDEL1, procifdel),
    ikeStepRow(0xF000, init_, respF),
    ikeEndRow(),
};

Ike1ExchangeIX::Ike1ExchangeIX(IkeRequest* request, IkeSa* sa) : Ike1Exchange(sa, 0, request) {}

void Ike1ExchangeIX::init(IkeSa* s, IkeRequest* request) {
    resetScript();
    if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
    auto* sa1 = static_cast<Ike1Sa*>(s);
    if (request != nullptr) {
        condBytes[4] = kNotifies;
        uint8_t goal = 0;
        switch (request->reqType()) {
            case IKE_REQ_CHECK_LIVENESS: goal = kGoalCheckLiveness; break;
            case IKE_REQ_DELETE_IKE_SA:
                goal = kGoalDeleteIkeSa;
                condBytes[4] = kDeletions;
                break;
            case IKE_REQ_DELETE_IPSEC_SA:
                goal = kGoalDeleteIPsecSa;
                condBytes[4] = kDeletions;
                break;
            case IKE_REQ_NOTIFY_PEER:
                // A peer of that make takes no INVALID-SPI notify but a deletion
                // (unless it is one of ours).
                if (static_cast<IkeRequestNotifyPeer*>(request)->type == IKE1_NTF_INVALID_SPI && sa1 != nullptr &&
                    (peerVendors(sa1) & (IKE1_VB_MRV | IKE1_VB_OWN)) == IKE1_VB_MRV) {
                    goal = kGoalDeleteIPsecSa;
                    condBytes[4] = kDeletions;
                }
                break;
            default: break;
        }
        if (goal != 0 && stub != nullptr) stub->goal = goal;
    }
    deleteSelf = false;
    if (sa1 != nullptr && sa1->reached(IKE_STATE_AUTHENTICATED)) {
        // Protected: HASH(1) and encryption under this message ID's IV,
        // derived from the last block of phase 1.
        flags |= kProtected;
        // A hash failure leaves an IV the peer does not share: its check then fails the exchange.
        (void)protect.initIV(sa1->keys, MID(), sa1->keys.phase1Block);
    }
    // Sent once: no retransmission, no responder timer.
    flags &= ~(IKE_XF_REQUESTER | IKE_XF_DEADLINE_TIMER);
}

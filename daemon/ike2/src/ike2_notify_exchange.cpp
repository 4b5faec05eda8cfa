// The generic notify rows of the IKEv2 exchanges: which types a row
// claims, what each received type does to the exchange and its message,
// and what each type's writer puts into the outgoing message.
#include "ike2/ike2_notify_exchange.h"

#include <stdio.h>
#include <string.h>

#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_units.h"
#include "ike2_row_support.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

using ike2rows::ipsecPeer;
using ike2rows::levelOf;
using ike2rows::slotCpi;
using ike2rows::wireCpi;

namespace {

constexpr uint32_t kBadLength = 127;

bool knownError(uint16_t t) {
    switch (t) {
        case 1:
        case 4:
        case 5:
        case 7:
        case 14:
        case 17:
        case 24:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38: return true;
        default: return false;
    }
}
// Types whose receipt is the generic check only.
bool checkOnly(uint16_t t) {
    switch (t) {
        case 43:
        case 44:
        case 16384:
        case 16386:
        case 16390:
        case 16392:
        case 16393:
        case 16394:
        case 16395:
        case 16403:
        case 16404:
        case 16405:
        case 16420:
        case 16421:
        case 16430:
        case 16431:
        case IKE2_N_PRIVATE_FRAGMENTATION: return true;
        default: return false;
    }
}

bool authenticated(const IkeInMessage* msg) { return msg->state() == 6; }

// A received error type joins the exchange's error notifications (newest first, once).
void recordError(IkeExchange* x, uint16_t type) {
    if (type == IKE2_N_INVALID_SYNTAX) type = IKE_MSG_N_INVALID_SYNTAX;
    for (uint16_t n : x->errNotify)
        if (n == type) return;
    for (int i = 3; i > 0; --i) x->errNotify[i] = x->errNotify[i - 1];
    x->errNotify[0] = type;
}

bool noData(IkeInMessage* msg, IkePayload pld) {
    if (Ike2Notify(pld).dataLength() == 0) return true;
    msg->setError(kBadLength, 16);
    return false;
}

void procError(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t type, bool other) {
    if (!checkIke2Ntf(msg, pld)) return;
    recordError(x, type);
    if (x->isResponder()) return;
    if (!authenticated(msg)) {
        msg->setState(5);
        return;
    }
    if (other && !msg->hasError()) x->error(IKE2_PEER_REPORTED_ERROR, type);
}

const char* protoName(uint32_t protocol) {
    switch (protocol) {
        case IKE_PROTO_AH: return "AH";
        case IKE_PROTO_ESP: return "ESP";
        case IKE_PROTO_IPCOMP: return "IPcomp";
        default: return "?";
    }
}

// INVALID_SPI from the peer: the outbound SA of that SPI (AH, ESP or IPComp)
// is of no use to it any more; only a protected notification may delete it.
void procInvalidSpi(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    if (!checkIke2Ntf(msg, pld) || x->exchangeType() != IKE_XCHG_INFO2) return;
    const Ike2Notify n(pld);
    if (n.dataLength() != 4) {
        msg->setError(kBadLength, 16);
        return;
    }
    IkeSa* s = x->sa();
    if (s == nullptr || !authenticated(msg)) return;
    const IkeIpPort peer = ipsecPeer(s);
    IkeLogBuffer& log = x->resultLog;
    for (IkeProtocolNumber protocol : {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP}) {
        const uint32_t spi = ikeSpiFieldAt(n.data(), protocol == IKE_PROTO_IPCOMP);
        if (ikeHost().sadbOutSaStatus(protocol, spi) == 0) continue;
        ikeHost().sadbDeleteOutSa(s->mySpi, peer, protocol, spi, true, IKE_DELSA_INVALID_SPI);
        if (!log.on()) continue;
        // The host's deletion does not name the inbound partner, hence "-".
        log << "Received protected Notification INVALID_SPI for " << protoName(protocol) << " with SPI ";
        printSPI(spi, protocol, log);
        log << " \\\n\tSA(s) deleted:\t" << protoName(protocol) << " with SPI (in/out): -/";
        printSPI(spi, protocol, log);
    }
}

void logIgnoredIpComp(IkeExchange* x, const char* why) {
    if (levelOf(x) > 0 && ikeLogger != nullptr)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4,
                            LOG_MSG_IKE_WHILE_PARSING_NOTIFICATION_PAYLOAD, "IPCOMP_SUPPORTED", why);
}

// IPCOMP_SUPPORTED: the responder collects the initiator's offers; the
// initiator takes the answer's CPI for the entry of that algorithm, which
// becomes the chosen one (the IPComp slot of the IPsec SA record).
void procIpComp(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x);
    if (cs == nullptr) {
        (void)checkIke2Ntf(msg, pld);  // a refusal records its error on the message
        return;
    }
    if (!x->isResponder() && cs->ipcomp.size() == 0) {
        if (!checkIke2Ntf(msg, pld)) return;
        if (Ike2Notify(pld).dataLength() < 3) {
            msg->setError(kBadLength, 16);
            return;
        }
        logIgnoredIpComp(x, "Payload is unexpected, no IPComp proposals were sent.");
        return;
    }
    uint16_t cpi = 0;
    uint32_t algorithm = 0;
    if (!ike2ReadIpComp(msg, pld, cpi, algorithm, x->logIdent(), levelOf(x))) return;
    if (x->isResponder()) {
        cs->ipcomp.add(algorithm, cpi);
        return;
    }
    for (size_t i = 0; i < cs->ipcomp.size(); ++i) {
        if (cs->ipcomp.at(i).first != algorithm) continue;
        IkeIPsecSa::Slot& slot = cs->entries.slots[IKE_PROTO_IPCOMP];
        slot.spi[0] = slotCpi(cpi);
        slot.spi[1] = slotCpi(cs->ipcomp.at(i).second);
        slot.words[3] = algorithm;
        return;
    }
    char why[96];
    snprintf(why, sizeof why, "Unexpected IPComp Transform ID (%s), no such Transform ID were proposed.",
             algorithm == IKE2_COMP_DEFLATE ? "DEFLATE" : "LZS");
    logIgnoredIpComp(x, why);
}

// The initiator offers every entry of its list, the responder answers with
// the chosen one under its own CPI. False for an algorithm IKEv2 cannot name.
bool formIpComp(IkeExchange* x, IkeOutMessage* out) {
    auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x);
    if (cs == nullptr) return true;
    uint8_t body[7];
    auto one = [&](uint16_t cpi, uint32_t algorithm) {
        const uint32_t result = ike2FormIpCompBody(cpi, algorithm, body);
        if (result != 0) {
            x->error(result, algorithm);
            return false;
        }
        ike2rows::appendPayload(out, body, sizeof body);
        return true;
    };
    if (x->isResponder()) {
        const IkeIPsecSa::Slot& slot = cs->entries.slots[IKE_PROTO_IPCOMP];
        return slot.words[3] == 0 || one(wireCpi(slot.spi[1]), slot.words[3]);
    }
    for (size_t i = 0; i < cs->ipcomp.size(); ++i)
        if (!one(cs->ipcomp.at(i).second, cs->ipcomp.at(i).first)) return false;
    return true;
}

void procByType(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t type) {
    auto* x2 = static_cast<Ike2Exchange*>(x);
    if (knownError(type)) return procError(x, msg, pld, type, false);
    if (checkOnly(type)) {
        (void)checkIke2Ntf(msg, pld);  // a refusal records its error on the message
        return;
    }
    switch (type) {
        case IKE2_N_INVALID_MESSAGE_ID:
            if (checkIke2Ntf(msg, pld) && x->exchangeType() == IKE_XCHG_INFO2 && Ike2Notify(pld).dataLength() != 4)
                msg->setError(kBadLength, 16);
            return;
        case IKE2_N_INVALID_SPI: procInvalidSpi(x, msg, pld); return;
        case 39:  // INVALID_SELECTORS: nothing to do
            return;
        case IKE2_N_SET_WINDOW_SIZE: {
            if (!checkIke2Ntf(msg, pld)) return;
            IkeSa* s = x->sa();
            const uint32_t current =
                s != nullptr && s->version == IKE_VERSION_2 ? static_cast<Ike2Sa*>(s)->initiatorWnd.size() : 0;
            (void)ike2ProcSetWindowSize(msg, pld, current, x2->peerWndSize);  // a refusal records its error
            return;
        }
        case IKE2_N_NATD_SOURCE:
        case IKE2_N_NATD_DESTINATION:
            // A refusal records its error.
            if (checkIke2Ntf(msg, pld)) (void)ike2ProcNatd(msg, pld, x->logIdent(), levelOf(x));
            return;
        case IKE2_N_USE_TRANSPORT_MODE:
            if (checkIke2Ntf(msg, pld) && noData(msg, pld)) {
                if (auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x)) cs->encap.mode = 2;
            }
            return;
        case IKE2_N_CHILDLESS_IKEV2_SUPPORTED:
            if (checkIke2Ntf(msg, pld) && noData(msg, pld)) x->flags |= IKE2_XF_CHILDLESS_PEER;
            return;
        case IKE2_N_IPCOMP_SUPPORTED: procIpComp(x, msg, pld); return;
        case IKE2_N_QCD_TOKEN:
            if (checkIke2Ntf(msg, pld)) ike2Units().procNtf2_QCD(x, msg, pld);
            return;
        case IKE2_N_MESSAGE_ID_SYNC:
            // The zero-slot check comes before the generic ones.
            ike2Units().procNtf2_MID_SYNC(x, msg, pld);
            return;
        case IKE2_N_REPLAY_COUNTER_SYNC:
            if (checkIke2Ntf(msg, pld)) ike2Units().procNtf2_SN_SYNC(x, msg, pld);
            return;
        default: break;
    }
    if (type < IKE2_N_FIRST_STATUS) return procError(x, msg, pld, type, true);
    if (levelOf(x) > 1 && ikeLogger != nullptr)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_U32, LOG_MSG_IKE_RECEIVED_UNKNOWN_STATUS_NOTIFICATION,
                            (uint32_t)type);
}

IkeRequestNotifyPeer* notifyRequest(IkeExchange* x, IkeEvent* event) {
    IkeEvent* e = event != nullptr ? event : x->request;
    if (e == nullptr || e->reqType() != IKE_REQ_NOTIFY_PEER) return nullptr;
    return static_cast<IkeRequestNotifyPeer*>(e);
}

// The writer of one type; false when it failed.
bool formByType(IkeExchange* x, IkeOutMessage* out, IkeRequestNotifyPeer* request, uint16_t type) {
    auto* x2 = static_cast<Ike2Exchange*>(x);
    IkeSa* s = x->sa();
    if (type == IKE_MSG_N_INVALID_SYNTAX) type = IKE2_N_INVALID_SYNTAX;
    switch (type) {
        case IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD:
            formIke2Ntf(x, out, type, 1)[0] = (uint8_t)x->resultValue;
            return true;
        case IKE2_N_INVALID_MESSAGE_ID:
            if (request != nullptr) ikePut32(formIke2Ntf(x, out, type, 4), request->spi);
            return true;
        case IKE2_N_INVALID_SPI:
            if (request == nullptr) return true;
            ikePutSpiField(formIke2Ntf(x, out, type, 4), request->spi, request->protocol == IKE_PROTO_IPCOMP);
            if (x->resultLog.on()) {
                x->resultLog << "Send Notification INVALID_SPI for " << protoName(request->protocol) << " with SPI ";
                printSPI(request->spi, request->protocol, x->resultLog);
            }
            return true;
        case 39:
            if (request != nullptr && (request->protocol == IKE_PROTO_AH || request->protocol == IKE_PROTO_ESP)) {
                uint8_t* d = formIke2Ntf(x, out, request->protocol, request->spi, type, (uint16_t)request->data.size());
                if (request->data.size() != 0) memcpy(d, request->data.data(), request->data.size());
            }
            return true;
        case IKE2_N_SET_WINDOW_SIZE:
            if (x2->localWndSize != 0) ikePut32(formIke2Ntf(x, out, type, 4), x2->localWndSize);
            return true;
        case IKE2_N_NATD_SOURCE:
        case IKE2_N_NATD_DESTINATION: {
            const bool source = type == IKE2_N_NATD_SOURCE;
            const bool forced = source && s != nullptr && (s->flags & IKE_SA_FORCED_NATT) != 0;
            const IkeIpPort a = source ? x->localIpPort() : x->remoteIpPort();
            uint8_t* p = ike2rows::appendRaw(out, 28);
            formNatdPld(p, out->data() + IKE_NON_ESP_MARKER_SIZE, a.address, forced ? 0 : a.port, type);
            if (forced) x->condBytes[3] = IKE2_NATT_DETECTED;
            return true;
        }
        case IKE2_N_USE_TRANSPORT_MODE: {
            auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x);
            if (cs == nullptr || cs->encap.mode != 2) return true;
            formIke2Ntf(x, out, type, 0);
            // The initiator uses transport mode only when the answer repeats it.
            if (!x->isResponder()) cs->encap.mode = 1;
            return true;
        }
        case IKE2_N_CHILDLESS_IKEV2_SUPPORTED:
            if (s != nullptr && s->goal <= 1) formIke2Ntf(x, out, type, 0);
            return true;
        case IKE2_N_IPCOMP_SUPPORTED: return formIpComp(x, out);
        default: formIke2Ntf(x, out, type, 0); return true;
    }
}

// IPCOMP_SUPPORTED and USE_TRANSPORT_MODE follow from the SA payload, whose
// row comes after theirs: the first pass defers them, the deferred pass
// forms them apart and inserts each notification at the row's place, in order.
bool formAtPlace(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeRequestNotifyPeer* request, uint16_t type) {
    if (at == 0) return false;
    IkeOutMessage formed;
    const bool done = formByType(x, &formed, request, type);
    uint32_t offsets[16], count = 0;
    for (uint32_t o = 0; o + IKE_PAYLOAD_HEADER_SIZE <= formed.size() && count < 16;) {
        const uint16_t length = ikeGet16(formed.data() + o + 2);
        if (length < IKE_PAYLOAD_HEADER_SIZE || o + length > formed.size()) break;
        offsets[count++] = o;
        o += length;
    }
    // Inserted last first at the same place, they end up in the order formed.
    while (count-- > 0) {
        const uint8_t* p = formed.data() + offsets[count];
        const uint16_t length = ikeGet16(p + 2);
        out->insPld(IKE2_PLD_N, at, length);
        memcpy(out->data() + at + IKE_PAYLOAD_HEADER_SIZE, p + IKE_PAYLOAD_HEADER_SIZE,
               length - IKE_PAYLOAD_HEADER_SIZE);
    }
    return done;
}

}  // namespace

uint8_t* formIke2Ntf(IkeExchange* x, IkeOutMessage* out, uint16_t type, uint16_t dataLength) {
    (void)x;
    return ike2rows::appendNotify(out, type, dataLength);
}

uint8_t* formIke2Ntf(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol, uint32_t spi, uint16_t type,
                     uint16_t dataLength) {
    (void)x;
    uint8_t* p = ike2rows::appendRaw(out, 12u + dataLength);
    memset(p, 0, 12);
    ikePut16(p + 2, (uint16_t)(12u + dataLength));
    p[4] = Ike2ProtoNum2Proto(protocol);
    p[5] = 4;
    ikePut16(p + 6, type);
    ikePutChildSpi(p + 8, spi);
    return p + 12;
}

bool procNTF2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld) return false;
    const Ike2Notify n(pld);
    // Refused as the structure check refuses it, whether or not that ran.
    if (!n.fits()) {
        msg->setError(kBadLength, 16);
        return false;
    }
    if (Ike2getProtoNum(msg, n.protocol(), n.spiSize()) == 255) return false;
    const uint16_t type = n.type();
    if (param == IKE2_NTF_ERRORS) {
        if (type >= IKE2_N_FIRST_STATUS) return false;
    } else if (param != IKE2_NTF_ANY) {
        if (type != param) return false;
    } else if (knownError(type)) {
        return false;
    }
    procByType(x, msg, pld, type);
    return true;
}

bool procNTF2E(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!procNTF2(x, msg, pld, IKE2_NTF_ERRORS)) return false;
    if (param != 0) return true;
    x->resultLog.clear();
    x->resultLog.setLevel(0);
    x->flags &= 0x0FFFFFFFu;  // variant 0: the exchange fails
    if (!x->isResponder() && authenticated(msg)) {
        x->result = IKE2_PEER_REPORTED_ERROR;
        x->resultValue = Ike2Notify(pld).type();
    }
    return true;
}

bool formNTF2(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    (void)resume;
    IkeRequestNotifyPeer* request = notifyRequest(x, event);
    if (param == IKE2_NTF_ANY || param == IKE2_NTF_ERRORS) {
        if (request == nullptr) return true;
        return formByType(x, out, request, request->type);
    }
    // The synchronisation units own these notifies; the replay counter
    // notify is accepted but never sent.
    if (param == IKE2_N_QCD_TOKEN) return ike2Units().formNtf2_QCD(x, out, event);
    if (param == IKE2_N_MESSAGE_ID_SYNC) return ike2Units().formNtf2_MID_SYNC(x, out);
    if (param == IKE2_N_REPLAY_COUNTER_SYNC) return true;
    if (param == IKE2_N_IPCOMP_SUPPORTED || param == IKE2_N_USE_TRANSPORT_MODE)
        return formAtPlace(x, out, at, request, param);
    return formByType(x, out, request, param);
}

bool formNTF2E(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    (void)at;
    (void)resume;
    if ((x->flags & IKE_XF_NOTIFY_SENT) == 0) return true;
    if (param == 0) x->flags &= 0x0FFFFFFFu;
    IkeRequestNotifyPeer* request = notifyRequest(x, event);
    for (uint16_t type : x->errNotify) {
        if (type == 0) break;
        if (!formByType(x, out, request, type)) return false;
    }
    return true;
}

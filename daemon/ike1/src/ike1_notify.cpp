// The IKEv1 Notification payload: forming.
#include "ike/ike1_notify.h"

#include <string.h>

#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_attributes.h"
#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"

namespace {

// Builds IKEv1 Notification payloads, each starting with the common block written by
// ike1AppendDoiPayload. formNTF1 is the entry for scripts: it takes the type from its row or from
// the queued request and passes it to the function that knows the body. Notifications about the
// IKE SA carry the 16 cookie bytes as SPI, those about a child SA carry its own SPI. The peer's
// vendor IDs decide the DOI value, the attribute numbers and whether liveness messages carry a
// sequence. Where attributes follow, the length is written last.
constexpr uint32_t kHeader = 12;  // generic header, DOI, protocol, SPI size, type

uint32_t peerVendorsOf(IkeExchange* x) {
    IkeSa* s = x->sa();
    if (s == nullptr) return 0;
    basekit::ObjectLevelLockable::Lock lock(*s);
    return s->peerVendors;
}

// The vendor ids agreed for the exchange (the SA's and its own).
uint32_t agreedVids(IkeExchange* x) {
    IkeSa* s = x->sa();
    // Vendor IDs approved in this exchange may not be in the SA's own mask yet, so both are
    // joined.
    uint32_t v = x->approvedVids;
    if (s != nullptr) {
        basekit::ObjectLevelLockable::Lock lock(*s);
        v |= s->vids;
    }
    return v;
}

bool informational(IkeExchange* x) { return x->exchange() == IKE1_INFORMATIONAL; }

void logSent(IkeExchange* x, uint16_t type) {
    // Sending is logged only for informational exchanges with result logging on.
    if (!informational(x) || !x->resultLog.on()) return;
    x->resultLog << "Send Notification ";
    const char* name = Ike1Ntf2Name(type, agreedVids(x));
    if (name != nullptr)
        x->resultLog << name;
    else
        x->resultLog.format("%u", type);
}

}  // namespace

// Appends the 12 fixed bytes and zeroes the rest, so the SPI area and any data behind it start as
// zeros. Returns the offset of the SPI. length must be at least 12, and must count the SPI and any
// data the caller will fill in without appending.
uint32_t ike1AppendDoiPayload(IkeOutMessage* out, uint32_t length, uint32_t doi, uint8_t protocol, uint8_t spiSize,
                              uint16_t word) {
    const uint32_t at = out->size();
    out->currentPld = at;
    uint8_t* p = out->allocate(length);
    memset(p, 0, length);
    ikePut16(p + 2, (uint16_t)length);
    ikePut32(p + 4, doi);
    p[8] = protocol;
    p[9] = spiSize;
    ikePut16(p + 10, word);
    return at + kHeader;
}

const char* ike1NtfProtoName(IkeProtocolNumber p) {
    switch (p) {
        case IKE_PROTO_AH: return "AH";
        case IKE_PROTO_ESP: return "ESP";
        case IKE_PROTO_IPCOMP: return "IPcomp";
        default: return "?";
    }
}

uint32_t formIke1Ntf(IkeExchange* x, IkeOutMessage* out, uint16_t type, uint16_t n) {
    // A peer with the Unity vendor ID gets DOI 1 (IPsec), others get 0 (ISAKMP).
    const uint32_t doi = (peerVendorsOf(x) & IKE1_VB_CISCO_UNITY) ? 1 : 0;
    const uint32_t spi = ike1AppendDoiPayload(out, kHeader + 16u + n, doi, 1, 16, type);
    // The SPI of the IKE SA is its two cookies, copied from the header of this same message, so
    // the header must already be filled in.
    memcpy(out->data() + spi, out->data() + IKE_NON_ESP_MARKER_SIZE, 16);
    // The offset of the n data bytes. With n = 4 the payload is 32 bytes long and its data starts
    // at byte 28.
    return spi + 16;
}

void formIke1Ntf(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol, uint32_t spi, uint16_t type) {
    (void)x;
    const uint8_t id = Ike1ProtoNum2Proto(protocol);
    // AH and ESP have 4-byte SPIs and IPcomp a 2-byte CPI. Any other protocol gets size 0 and no
    // SPI at all.
    const uint8_t size = protocol == IKE_PROTO_AH || protocol == IKE_PROTO_ESP ? 4
                         : protocol == IKE_PROTO_IPCOMP                        ? 2
                                                                               : 0;
    const uint32_t at = ike1AppendDoiPayload(out, kHeader + size, 1, id, size, type);
    if (size == 4) ikePutChildSpi(out->data() + at, spi);
    if (size == 2) ikePutCpi(out->data() + at, spi);
}

bool formNtf1_(IkeExchange* x, IkeOutMessage* out, uint16_t type) {
    formIke1Ntf(x, out, type, 0);
    return true;
}

bool formNtf1_ERR(IkeExchange* x, IkeOutMessage* out, uint16_t type, IkeEvent* request) {
    // The cast is made only after the request type has been tested. Without such a request, or
    // when it concerns IKE itself, the notification refers to the IKE SA; otherwise it names the
    // child SA's protocol and SPI.
    IkeRequestNotifyPeer* r = request != nullptr && request->reqType() == IKE_REQ_NOTIFY_PEER
                                  ? static_cast<IkeRequestNotifyPeer*>(request)
                                  : nullptr;
    if (r == nullptr || r->protocol == IKE_PROTO_IKE)
        formIke1Ntf(x, out, type, 0);
    else
        formIke1Ntf(x, out, r->protocol, r->spi, type);
    logSent(x, type);
    return true;
}

bool formNtf1_INV_SPI(IkeExchange* x, IkeOutMessage* out, IkeEvent* request) {
    // The SPI to report is known only from the request, so without one no payload is formed, which
    // is not an error.
    if (request == nullptr || request->reqType() != IKE_REQ_NOTIFY_PEER) return true;
    IkeRequestNotifyPeer* r = static_cast<IkeRequestNotifyPeer*>(request);
    formIke1Ntf(x, out, r->protocol, r->spi, IKE1_NTF_INVALID_SPI);
    if (x->resultLog.on()) {
        x->resultLog << "Send Notification INVALID-SPI for " << ike1NtfProtoName(r->protocol) << " with SPI ";
        printSPI(r->spi, r->protocol, x->resultLog);
    }
    return true;
}

bool formNtf1_ICONTACT(IkeExchange* x, IkeOutMessage* out) {
    IkeSa* s = x->sa();
    // The flag makes this a one-time message: without it nothing is formed, and it is cleared
    // after the payload has been written.
    if (s == nullptr || !(s->getFlags() & IKE1_SA_SEND_INITIAL_CONTACT)) return true;
    const uint32_t vendors = peerVendorsOf(x);
    // Unlike the other notifications here, this one also uses DOI 1 for a Microsoft peer.
    const uint32_t doi = (vendors & (IKE1_VB_CISCO_UNITY | IKE1_VB_MICROSOFT)) ? 1 : 0;
    const uint32_t spi = ike1AppendDoiPayload(out, kHeader + 16u, doi, 1, 16, IKE1_NTF_INITIAL_CONTACT);
    memcpy(out->data() + spi, out->data() + IKE_NON_ESP_MARKER_SIZE, 16);
    // Consumed by the first payload that carries it.
    s->setFlags(0, IKE1_SA_SEND_INITIAL_CONTACT);
    return true;
}

bool formNtf1_DPDREQUEST(IkeExchange* x, IkeOutMessage* out) {
    Ike1Sa* s = dynamic_cast<Ike1Sa*>(x->sa());
    if (s == nullptr) return true;  // only an IKEv1 SA keeps a DPD record
    // The 4 data bytes are the sequence number, which the peer has to return in its reply.
    const uint32_t at = formIke1Ntf(x, out, IKE1_NTF_R_U_THERE, 4);
    uint32_t sequence, wait;
    {
        basekit::ObjectLevelLockable::Lock lock(*s);
        sequence = s->dpd.sequence;
    }
    ikePut32(out->data() + at, sequence);
    // The DPD record supplies the wait before the next check, so each request formed also arms the
    // timer that follows it.
    wait = s->dpd.next((s->getFlags() & 0x10000) != 0);
    s->addDpdTimer(wait);
    return true;
}

bool formNtf1_DPDREPLY(IkeExchange* x, IkeOutMessage* out, uint32_t sequence) {
    const uint32_t at = formIke1Ntf(x, out, IKE1_NTF_R_U_THERE_ACK, 4);
    // Echoes the number from the peer's request so that it can match the reply.
    ikePut32(out->data() + at, sequence);
    return true;
}

// Holds the request back until the SA has passed the authenticating state.
bool IkeRequestResponderLifetime::saReady(const IkeSa* sa) const { return sa->getState() > IKE_STATE_AUTHENTICATING; }

bool formNtf1_RESP_LIFETIME(IkeExchange* x, IkeOutMessage* out, uint32_t seconds, uint64_t kbytes) {
    const uint32_t start = out->size();
    const uint32_t doi = (peerVendorsOf(x) & IKE1_VB_CISCO_UNITY) ? 1 : 0;
    const uint32_t spi = ike1AppendDoiPayload(out, kHeader + 16u, doi, 1, 16, IKE1_NTF_RESPONDER_LIFETIME);
    memcpy(out->data() + spi, out->data() + IKE_NON_ESP_MARKER_SIZE, 16);
    // An MRV peer gets an additional attribute in front of the lifetimes.
    if (peerVendorsOf(x) & IKE1_VB_MRV_PEER) formShortAttr(*out, 10, 1);
    uint8_t v[8];
    // A limit of 0 is left out. Each limit is a pair, attribute 11 for the unit (1 seconds, 2
    // kilobytes) and then 12 for the amount, and this order must be kept because the amount is
    // read in the unit before it.
    if (seconds != 0) {
        formShortAttr(*out, 11, 1);
        ikePut32(v, seconds);
        formLongAttr(*out, 12, v, 4);
    }
    if (kbytes != 0) {
        formShortAttr(*out, 11, 2);
        // Amounts up to 0xFFFFFFFF are sent in 4 bytes; 0x100000000 is the first that needs 8.
        if (kbytes <= 0xFFFFFFFFu) {
            ikePut32(v, (uint32_t)kbytes);
            formLongAttr(*out, 12, v, 4);
        } else {
            ikePut64(v, kbytes);
            formLongAttr(*out, 12, v, 8);
        }
    }
    const uint32_t length = out->size() - start;
    if (length > 0xFFFF) {
        x->error(ikeReason(IKE_DEL_INTERNAL) | 1u, length);
        return true;
    }
    // The header was written before the attributes existed, so its length is corrected now. With
    // only a lifetime in seconds and no MRV attribute it grows from 28 to 28 + 4 + 8 = 40.
    ikePut16(out->data() + start + 2, (uint16_t)length);
    out->currentPld = start;
    return true;
}

bool formNtf1_QM_RESP_LIFETIME(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol,
                               const IkeIPsecSa::Slot& slot) {
    const uint32_t vendors = peerVendorsOf(x);
    const bool mrv = (vendors & IKE1_VB_MRV_PEER) != 0;
    const uint8_t size = protocol == IKE_PROTO_IPCOMP ? 2 : 4;
    const uint32_t start = out->size();
    const uint32_t at =
        ike1AppendDoiPayload(out, kHeader + size, 1, Ike1ProtoNum2Proto(protocol), size, IKE1_NTF_RESPONDER_LIFETIME);
    // Which of the two SPIs identifies the SA depends on the peer: MRV and Microsoft peers get
    // spi[0], others spi[1].
    const uint32_t spi = mrv || (vendors & IKE1_VB_MICROSOFT) ? slot.spi[0] : slot.spi[1];
    memcpy(out->data() + at, &spi, size);
    // An MRV peer reads the ISAKMP attribute numbers.
    const uint16_t lifeType = mrv ? 11 : 1, duration = mrv ? 12 : 2;
    if (mrv) formShortAttr(*out, 10, 1);
    const uint32_t* w = slot.words;
    uint8_t v[8];
    if (w[6] != 0) {
        formShortAttr(*out, lifeType, 1);
        ikePut32(v, w[6]);
        formLongAttr(*out, duration, v, 4);
    }
    if (w[7] != 0 || w[8] != 0) {
        formShortAttr(*out, lifeType, 2);
        // w[8] is the high half of the kilobyte count and w[7] the low half. With w[8] = 1 and
        // w[7] = 0 all 8 bytes go out, meaning 0x100000000; with w[8] = 0 only the low 4 bytes,
        // from v + 4, are sent.
        ikePut32(v, w[8]);
        ikePut32(v + 4, w[7]);
        if (w[8] != 0)
            formLongAttr(*out, duration, v, 8);
        else
            formLongAttr(*out, duration, v + 4, 4);
    }
    const uint32_t length = out->size() - start;
    if (length > 0xFFFF) {
        x->error(ikeReason(IKE_DEL_INTERNAL) | 1u, 0);
        return true;
    }
    ikePut16(out->data() + start + 2, (uint16_t)length);
    out->currentPld = start;
    return true;
}

bool formNTF1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t type, uint16_t resume) {
    (void)at;
    (void)resume;
    uint32_t sequence = 0;
    // A row with type 0 or the any-error marker leaves the choice to the queued request. If there
    // is no request of a known kind, type stays 0 and nothing is formed.
    if (type == 0 || type == IKE1_NTF_ANY_ERROR) {
        type = 0;
        if (event != nullptr && event->reqType() == IKE_REQ_CHECK_LIVENESS) {
            sequence = static_cast<IkeRequestCheckLiveness*>(event)->sequence;
            // A liveness request with a sequence number answers the peer's check; 0 stands for a
            // check of our own.
            type = sequence != 0 ? IKE1_NTF_R_U_THERE_ACK : IKE1_NTF_R_U_THERE;
        } else if (event != nullptr && event->reqType() == IKE_REQ_NOTIFY_PEER) {
            type = static_cast<IkeRequestNotifyPeer*>(event)->type;
        } else if (event != nullptr && event->reqType() == IKE_REQ_RESPONDER_LIFETIME) {
            const auto* r = static_cast<IkeRequestResponderLifetime*>(event);
            return formNtf1_RESP_LIFETIME(x, out, r->seconds, r->kbytes);
        }
    } else {
        // The row fixed the type, so the request is dropped and its protocol and SPI cannot slip
        // into an unrelated notification.
        event = nullptr;
    }
    // The sequence number is sent only when DPD was agreed; otherwise the same types go out as
    // plain notifications without data.
    const bool dpd = (agreedVids(x) & IKE1_VB_DPD) != 0;
    switch (type) {
        case 0: return true;
        case IKE1_NTF_INVALID_SPI: return formNtf1_INV_SPI(x, out, event);
        case IKE1_NTF_INITIAL_CONTACT: return formNtf1_ICONTACT(x, out);
        // Zero for both limits gives a payload without lifetime attributes.
        case IKE1_NTF_RESPONDER_LIFETIME: return formNtf1_RESP_LIFETIME(x, out, 0, 0);
        case IKE1_NTF_R_U_THERE: return dpd ? formNtf1_DPDREQUEST(x, out) : formNtf1_(x, out, type);
        case IKE1_NTF_R_U_THERE_ACK: return dpd ? formNtf1_DPDREPLY(x, out, sequence) : formNtf1_(x, out, type);
        default: break;
    }
    // Types up to 30 are errors, which may concern a child SA and so get the request passed along.
    // Higher ones are status messages about the IKE SA.
    if (type <= 30) return formNtf1_ERR(x, out, type, event);
    return formNtf1_(x, out, type);
}

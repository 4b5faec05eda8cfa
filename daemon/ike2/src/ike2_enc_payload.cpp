// The script handlers of the Encrypted payload: check, forming and
// processing inside an exchange's message.
#include <string.h>

#include "cp/cryptofront.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_units.h"
#include "ike2/ike2_window.h"

namespace {

constexpr uint32_t kStatusUnverified = 0x4C0000;
constexpr uint32_t kStatusCreated = 0x4D0000;
constexpr uint8_t kStageAuthenticated = 6;

Ike2Crypto* keysOf(IkeSa* sa) { return sa != nullptr ? dynamic_cast<Ike2Crypto*>(sa->crypto()) : nullptr; }

// The inner payloads of an Encrypted payload still in plain text, nested one
// level inside it; msg is the IKE header, the payloads run from head to end.
void renderInner(const uint8_t* msg, uint32_t encOffset, uint32_t head, uint32_t end, uint32_t vids, IkeSa* sa,
                 IkeLogBuffer& out) {
    out.indent = 1;
    uint8_t type = IkePayload(msg + encOffset).next();
    for (uint32_t o = head; type != 0 && o + IKE_PAYLOAD_HEADER_SIZE <= end;) {
        const IkePayload p(msg + o);
        if (p.length() < IKE_PAYLOAD_HEADER_SIZE || o + p.length() > end) break;
        p.printPld(type, out, 2, vids, sa, true);
        type = p.next();
        o += p.length();
    }
}

}  // namespace

bool checkPldENC(IkeInMessage* msg, IkePayload pld) {
    if (pld.length() <= 3) {
        msg->setError(IKE2_ERR_PAYLOAD_LENGTH);
        return false;
    }
    return true;
}

bool formENC(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    (void)event;
    (void)param;
    (void)resume;
    IkeSa* sa = x->sa();
    Ike2Crypto* keys = keysOf(sa);
    if (keys == nullptr || !keys->keyed()) {
        x->error(IKE2_RESULT_ENCRYPT, 0);
        return true;
    }
    if (at == 0) {
        // First pass: the payload's header and IV field; the inner payloads follow.
        out->currentPld = out->size();
        uint8_t* p = out->allocate(IKE_PAYLOAD_HEADER_SIZE + keys->ivLen);
        memset(p, 0, IKE_PAYLOAD_HEADER_SIZE + keys->ivLen);
        ikePut16(p + 2, (uint16_t)(IKE_PAYLOAD_HEADER_SIZE + keys->ivLen));
        return false;
    }
    // The deferred call, after the inner payloads: pad, finish the header, protect.
    const uint32_t encOffset = at - IKE_NON_ESP_MARKER_SIZE;
    uint32_t length = out->size() - IKE_NON_ESP_MARKER_SIZE;
    const uint32_t head = encOffset + IKE_PAYLOAD_HEADER_SIZE + keys->ivLen;
    const unsigned grow = ike2EncPad(length > head ? length - head : 0, keys->blockLen) + 1 + keys->icvLen;
    if (length + grow - encOffset > 0xFFFF) {
        x->error(IKE2_RESULT_TOO_LONG, 0);
        return true;
    }
    // The inner payloads are rendered now: protection overwrites them.
    IkeLogBuffer inner(out->log.level());
    if (inner.on())
        renderInner(out->data() + IKE_NON_ESP_MARKER_SIZE, encOffset, head, length, out->peerVids | out->ownVids, sa,
                    inner);
    // A message too large for one datagram goes out in fragments.
    if (Ike2Exchange* x2 = dynamic_cast<Ike2Exchange*>(x)) {
        if (ike2Units().fragmentMessage(out, sa, x2, IkePayload(out->data() + at), grow, &inner)) return true;
        if (x->aborted()) return true;
    }
    out->allocate(grow);
    uint8_t* msg = out->data() + IKE_NON_ESP_MARKER_SIZE;
    int s = ike2PadEncrypted(*keys, msg, length, length + grow, encOffset);
    if (s != 0) {
        x->error(s == (int)IKE2_RESULT_TOO_LONG ? IKE2_RESULT_TOO_LONG : IKE2_RESULT_ENCRYPT, s);
        return true;
    }
    if (!x->postform(out)) return true;  // the error is recorded on the exchange
    s = ike2EncryptMessage(sa, *keys, msg, msg, encOffset + IKE_PAYLOAD_HEADER_SIZE, length - keys->icvLen);
    if (s != 0) {
        x->error(IKE2_RESULT_ENCRYPT, (uint32_t)s);
        return true;
    }
    if (out->log.on()) {
        const IkePayload enc(msg + encOffset);
        enc.printHdr("E", out->log, 2);
        printPldENC(enc, out->log, keys, length - keys->icvLen - encOffset);
        out->log << "{" << inner.text() << "}";
        out->log.indent = (uint8_t)(((out->log.indent & 0x7F) ? (out->log.indent & 0x7F) - 1 : 0) | 0x80);
    }
    return true;
}

bool procENC(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    (void)param;
    IkeSa* sa = x->sa();
    Ike2Crypto* keys = keysOf(sa);
    if (!pld) return true;
    if (keys == nullptr || !keys->keyed()) {
        msg->setError(IKE2_ERR_TAMPERED);
        return true;
    }
    const uint32_t offset = msg->headerOffset;
    const uint8_t* in = msg->bytes() + offset;
    const uint32_t encOffset = (uint32_t)(pld.bytes() - in);
    Ike2Opened opened;
    if (msg->state() == IKE_MSG_REASSEMBLED) {
        // The fragments were decrypted and rebuilt already.
        // The rebuilt payload carries zero padding, the Pad Length byte and
        // a zeroed checksum area like one received whole.
        const uint32_t plen = pld.length();
        if (plen < IKE_PAYLOAD_HEADER_SIZE + keys->ivLen + 1u + keys->icvLen) {
            msg->setError(IKE2_ERR_PAYLOAD_LENGTH);
            return true;
        }
        const uint32_t pad = pld.bytes()[plen - keys->icvLen - 1];
        const uint32_t data = plen - IKE_PAYLOAD_HEADER_SIZE;
        if (pad + keys->ivLen + 1 + keys->icvLen > data) {
            msg->setError(IKE2_ERR_PAYLOAD_LENGTH);
            return true;
        }
        opened.firstType = pld.next();
        opened.innerOffset = encOffset + IKE_PAYLOAD_HEADER_SIZE + keys->ivLen;
        opened.innerLength = data - keys->ivLen - pad - 1 - keys->icvLen;
        // Read on through the decrypted copy, as for a message received
        // whole, where the chain continues into the inner payloads.
        uint8_t* copy = msg->prepareDecrypt();
        if (copy == nullptr) {
            x->error(IKE2_RESULT_DECRYPT, CP_NO_MEMORY);
            return true;
        }
        memcpy(copy + offset, in, msg->size() - offset);
        ikePut16(copy + offset + encOffset + 2, (uint16_t)(IKE_PAYLOAD_HEADER_SIZE + keys->ivLen));
    } else {
        if (pld.length() < IKE_PAYLOAD_HEADER_SIZE + keys->ivLen + 1u + keys->icvLen) {
            msg->setError(IKE2_ERR_PAYLOAD_LENGTH);
            return true;
        }
        msg->log << "{...}";
        const uint32_t end = msg->size() - offset - msg->trailing;
        printPldENC(pld, msg->log, keys, end - keys->icvLen - encOffset);
        uint8_t* copy = msg->prepareDecrypt();
        if (copy == nullptr) {
            x->error(IKE2_RESULT_DECRYPT, CP_NO_MEMORY);
            return true;
        }
        const int r = ike2OpenEncrypted(*keys, in, copy + offset, end, encOffset, opened, sa);
        if (r != 0) msg->msgFlags &= ~IKE_MF_DECRYPT_COPY;  // later reads see the datagram as received
        if (r == (int)IKE2_ERR_PAYLOAD_LENGTH) {
            msg->setError(IKE2_ERR_PAYLOAD_LENGTH);
            return true;
        }
        if (r == (int)IKE2_ERR_TAMPERED) {
            msg->log << "{...}";
            if (sa->logLevel() > 0)
                ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4,
                                    LOG_MSG_IKE_RCVD_TAMPERED_MESSAGE_INTEGRITY, msg->addressText, msg->log.c_str());
            msg->log.clear();
            msg->setError(IKE2_ERR_TAMPERED);
            return true;
        }
        if (r != 0) {
            msg->log << "{...}";
            msg->logReceived(x);
            if (x->result == 0 || x->result == IKE_RESULT_NOT_STARTED || x->result == kStatusCreated)
                x->error(IKE2_RESULT_DECRYPT, (uint32_t)opened.status);
            return true;
        }
        // Only a request whose integrity was verified moves the responder window.
        Ike2Exchange* x2 = dynamic_cast<Ike2Exchange*>(x);
        if (x->isResponder() && x2 != nullptr && x2->window != nullptr) x2->window->approveExchange(x2);
    }
    msg->lookupVids(IKE2_PLD_VID);
    msg->setState(kStageAuthenticated);
    sa->setFlags(IKE_SA_VERIFIED);
    if (x->result == kStatusUnverified) x->result = kStatusCreated;
    const uint8_t* plain = msg->bytes() + offset;
    if (msg->checkStructure(opened.firstType, IkePayload(plain + opened.innerOffset), opened.innerLength,
                            IKE_CHECK_DECRYPTED, sa)) {
        sa->updateRemoteIpPort(msg->remote);
        // The fragments a valid rebuilt message came from are no longer needed.
        if (Ike2Exchange* x2 = dynamic_cast<Ike2Exchange*>(x)) x2->fragments.release();
    } else if (sa->logLevel() > 1) {
        IkeLogBuffer why(3);
        msg->describeError(why);
        ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, msg->addressText, msg->log.c_str(), why.c_str());
    }
    return true;
}

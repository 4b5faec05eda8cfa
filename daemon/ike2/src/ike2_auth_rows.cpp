// ID and AUTH rows over the payload codecs.
#include "ike2/ike2_auth_rows.h"

#include <string.h>

#include "ike/ike_alg.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2_row_support.h"

using ike2rows::levelOf;
using ike2rows::vidsOf;

namespace {

constexpr uint8_t kSharedKeyMethod = 2, kDigitalSignature = 14;

// Bits 24 to 28 of an authentication code hold its class, so 0x2000100 gives 2; the three bits
// above them are dropped.
unsigned classOf(uint32_t code) { return code >> 24 & 0x1F; }

// The PRF output length of the IKE SA's keys (0 before they exist).
uint32_t prfLength(IkeExchange* x) {
    IkeSa* s = x->sa();
    const IkeCrypto* c = s != nullptr ? s->crypto() : nullptr;
    return c != nullptr && c->prf != 0 ? ikeCryptoOutLen(c->prf) : 0;
}

// The 8-byte AUTH header (method, three zero bytes) as the current payload.
uint8_t* appendAuthHeader(IkeOutMessage* out, uint8_t method, uint32_t extra) {
    // The length field counts header and extra together: extra 32 gives 40. The extra bytes are
    // left for the caller to fill.
    uint8_t* p = ike2rows::appendRaw(out, 8u + extra);
    p[0] = 0;
    p[1] = 0;
    ikePut16(p + 2, (uint16_t)(8u + extra));
    p[4] = method;
    p[5] = p[6] = p[7] = 0;
    return p;
}

// Asks the credential service for the signature of this side's octets.
void askSignature(IkeExchange* x, uint16_t resume) {
    const uint32_t mid = x->stub != nullptr ? x->stub->mid : 0;
    // The signature comes back through formSignature, so the AUTH header must already be the
    // current payload of the outgoing message.
    IkeQueryMakeAuth query(x, resume, x->logIdent(), formSignature, mid, (int)levelOf(x));
    ikeHost().queryMakeAuth(query);
}

}  // namespace

uint16_t procPldID2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeId& id) {
    (void)x;  // the identity is the caller's to store
    return ike2ProcId(msg, pld, id);
}

IkePayload formPldID2(IkeExchange* x, IkeOutMessage* out, const IkeId& id) {
    std::vector<uint8_t> body;
    uint32_t value = 0;
    const uint32_t result = ike2FormIdBody(id, body, &value);
    if (result != 0) {
        // On failure nothing has been appended; the caller gets an empty payload and the exchange
        // holds the error.
        x->error(result, value);
        return IkePayload();
    }
    ike2rows::appendPayload(out, body.data(), body.size());
    return IkePayload(out->data() + out->currentPld);
}

bool processPldAUTH(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint32_t& code, const uint8_t*& data,
                    uint32_t& length) {
    return ike2ProcAuth(msg, pld, code, data, length, prfLength(x));
}

bool processPldAUTH_Sign(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint32_t& code, Ike2SignedAuth& out,
                         const std::vector<uint32_t>& peerHashes) {
    (void)x;  // the credential lookup logs the parse under the exchange's identity
    return ike2ProcAuthSign(msg, pld, code, out, peerHashes);
}

// Classes 1 and 2 are finished here, with the MAC computed straight into the message. Class 3
// writes the bare header and leaves the signature to formSignature. Every path returns true, even
// a failed one, so failure shows only in the error recorded on the exchange.
bool formPldAUTH(IkeExchange* x, IkeOutMessage* out, Ike2CryptoAuth& auth, uint32_t code, uint16_t resume) {
    const unsigned cls = classOf(code);
    if (cls == 1 || cls == 2) {
        // An EAP-keyed MAC travels as a shared-key MAC; class 2 knows only the one code.
        if (cls == 2 && (code & ~0xFFu) != 0x2000100u) {
            // The low byte is not compared: 0x2000102 passes the test, 0x2000200 ends here.
            x->error(IKE2_AUTH_UNSUPPORTED_CODE, code);
            return true;
        }
        IkeSa* s = x->sa();
        const Ike2Crypto* keys = s != nullptr ? dynamic_cast<const Ike2Crypto*>(s->crypto()) : nullptr;
        const uint32_t n = prfLength(x);
        if (keys == nullptr || n == 0) {
            x->error(IKE2_AUTH_MAC_FAILED, 0);
            return true;
        }
        // An offset, not a pointer, is kept across the append, so the MAC's place stays right even
        // if the buffer moves.
        const uint32_t at = out->size();
        appendAuthHeader(out, kSharedKeyMethod, n);
        const int status = auth.createAuthSK(*keys, out->data() + at + 8, n, code);
        if (status != 0) x->error(IKE2_AUTH_MAC_FAILED, (uint32_t)status);
        return true;
    }
    if (cls != 3) {
        x->error(IKE2_AUTH_UNSUPPORTED_CLASS, cls);
        return true;
    }
    const uint8_t method = ike2AuthMethod(code, vidsOf(x));
    // The method is mapped back to a code as a cross-check: one that does not lead to class 3
    // again is refused.
    if (method == 0 || classOf(ike2AuthCode(method, vidsOf(x))) != 3) {
        x->error(IKE2_AUTH_UNSUPPORTED_CODE, code);
        return true;
    }
    appendAuthHeader(out, method, 0);
    askSignature(x, resume);
    return true;
}

// False means that nothing was appended and no error recorded, because the code or the algorithm
// does not fit this form. True means a payload was started or an error recorded.
bool formPldAUTH_Sign(IkeExchange* x, IkeOutMessage* out, uint32_t code, const uint8_t* algorithm,
                      uint32_t algorithmLength, uint16_t resume) {
    if (classOf(code) != 3 || algorithm == nullptr || algorithmLength == 0) return false;
    // The identifier's length travels in a single byte, so 255 is the largest that fits.
    if (algorithmLength >= 256) {
        x->error(IKE2_AUTH_ALGID_TOO_LONG, algorithmLength);
        return true;
    }
    // A 15-byte identifier gives extra 16 and a length field of 24: header in bytes 0 to 7, the
    // length 15 in byte 8, the identifier in 9 to 23. The signature follows from byte 24.
    uint8_t* p = appendAuthHeader(out, kDigitalSignature, 1u + algorithmLength);
    p[8] = (uint8_t)algorithmLength;
    memcpy(p + 9, algorithm, algorithmLength);
    askSignature(x, resume);
    return true;
}

// Completes the payload begun by formPldAUTH or formPldAUTH_Sign. It gets only the exchange, so it
// asks that for the outgoing message.
bool formSignature(IkeExchange* x, IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data, uint32_t length) {
    (void)kind;
    (void)slot;
    (void)item;
    auto* out = static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1));
    if (out == nullptr) return false;
    if (length != 0) memcpy(out->allocate(length), data, length);
    // The header's length was written before the signature's size was known and has to be brought
    // up to date here.
    if (!out->updatePldLen()) {
        x->error(IKE2_PAYLOAD_TOO_LONG, 0);
        return false;
    }
    return true;
}

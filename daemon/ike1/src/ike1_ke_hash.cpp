// The KE, HASH and SIG payloads of IKEv1.
#include "ike/ike1_ke_hash.h"

#include <string.h>

#include <vector>

#include "ike/ike1_notify.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"

namespace {

// Forms, checks and prints the KE, HASH and SIG payloads. In phase 1, formPld_KE1 puts our public
// value into the exchange's key record, and the HASH and SIG functions then feed both public
// values, the SA body and our identity to computePh1Hash. A signature is made by a host query,
// whose answer comes back through formSignature. The later hashes go through computePh2Hash and
// cover what stands behind the HASH payload, so they are filled in after those payloads exist.
// Forming errors are recorded on the exchange, not returned: the bool result does not tell success
// from failure.
constexpr uint32_t kCrypto = ikeReason(IKE_DEL_CRYPTO);

// Appends an empty-bodied payload of 4 + n bytes at the end; its offset.
uint32_t appendPayload(IkeOutMessage* out, uint32_t n) {
    // Returns an offset, not a pointer, because a later allocation may move the buffer. The length
    // field has 16 bits, so n must not exceed 65531.
    const uint32_t at = out->size();
    out->currentPld = at;
    IkePayload p(out->allocate(4u + n));
    p.setNext(0);
    p.setFlags(0);
    p.setLength((uint16_t)(4u + n));
    return at;
}

Ike1Crypto* keysOf(IkeExchange* x) {
    IkeSa* s = x->sa();
    return s != nullptr ? static_cast<Ike1Crypto*>(s->crypto()) : nullptr;
}

}  // namespace

bool checkPldKE1(IkeInMessage* msg, IkePayload pld) {
    (void)msg;
    // The generic header takes 4 bytes, so a payload with an empty body (length 4) is refused and
    // length 5 is the smallest accepted.
    return pld.length() > 4;
}
bool checkPldHASH(IkeInMessage* msg, IkePayload pld) { return checkPldKE1(msg, pld); }
bool checkPldSIGN(IkeInMessage* msg, IkePayload pld) { return checkPldKE1(msg, pld); }

void printPldKE1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)vids;
    (void)sa;
    printPldDataAsHex(pld.body(), pld.bodyLength(), out, 2);
}
void printPldHASH(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) { printPldKE1(pld, out, vids, sa); }
void printPldSIGN(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) { printPldKE1(pld, out, vids, sa); }

void ike1SetKeHashHandlers() {
    ikeSetPayloadHandlers(1, IKE1_PLD_KE, checkPldKE1, printPldKE1);
    ikeSetPayloadHandlers(1, IKE1_PLD_HASH, checkPldHASH, printPldHASH);
    ikeSetPayloadHandlers(1, IKE1_PLD_SIG, checkPldSIGN, printPldSIGN);
}

Ike1KeyContext ike1KeyContext(IkeExchange* x) {
    Ike1KeyContext c;
    IkeSa* s = x->sa();
    if (s != nullptr) {
        // The SPIs are kept as they stand in the header.
        const uint64_t own = s->mySpi, peer = s->getPeerSpi();
        memcpy(c.ownSpi, &own, 8);
        memcpy(c.peerSpi, &peer, 8);
    }
    c.responder = x->isResponder();
    c.authClass = x->condBytes[1];
    return c;
}

bool formPld_KE1(IkeExchange* x, IkeOutMessage* out, IkeKe1& k, uint32_t group) {
    // Slot 0 holds the initiator's public value and slot 1 the responder's. A filled slot is sent
    // again as it stands, so the value on the wire keeps matching the private key in dhContext.
    const int r = x->isResponder() ? 1 : 0;
    IkeData<0u>& own = k.ke[r];
    if (own.size() == 0) {
        // A failed earlier attempt may have left a pair open: start afresh.
        cryptoClose(k.dhContext);
        int status = cryptoDhOpen(group, 0, k.dhContext);
        uint32_t n = 0;
        if (status == 0) {
            // The size query answers "buffer too small" with the length:
            // a length is the answer, whatever the status.
            const int probe = cryptoDhExportPubKey(k.dhContext, nullptr, n);
            // A zero length must not pass as success: if the probe itself reported no error, -1
            // stands in for one.
            if (n == 0) status = probe != 0 ? probe : -1;
        }
        // 65531 is the largest value whose payload, with its 4 header bytes, still fits the 16-bit
        // length.
        if (status == 0 && n > 0xFFFFu - 4) status = -1;
        if (status == 0) {
            IkeData<0u> value;
            value.assign(nullptr, (uint16_t)n);
            status = cryptoDhExportPubKey(k.dhContext, value.data(), n);
            // The provider may write fewer bytes than it first asked for.
            if (status == 0) own.assign(value.data(), (uint16_t)n);
        }
        if (status != 0) {
            // An empty slot is what makes a later call generate a new pair.
            own.clear();
            x->error(kCrypto | 205u, (uint32_t)status);
            return true;
        }
    }
    const uint32_t at = appendPayload(out, own.size());
    memcpy(out->data() + at + 4, own.data(), own.size());
    return true;
}

bool formHashPayloadPh1(IkeExchange* x, IkeOutMessage* out, uint32_t at, Ike1CryptoAuth& auth, const IkeKe1& k,
                        const Ike1SaInfo& info, const Ike1IdBody& id) {
    (void)at;
    // The payload is appended before the hash is computed, so data() below is read after the last
    // allocation and the digest can be written straight into the body. If the hash fails, the
    // payload stays in the message and the exchange carries the error.
    const uint32_t p = appendPayload(out, auth.outLen);
    IkeDataPtr ke[2];
    k.views(ke);
    IkeSa* s = x->sa();
    const IkeIdPtr own = s != nullptr ? s->myIdent.view() : IkeIdPtr();
    const int status = auth.computePh1Hash(ike1KeyContext(x), x->isResponder() ? 1 : 0, ke, info.saBody.view(),
                                           id.localHeader, own, out->data() + p + 4);
    if (status != 0) x->error(kCrypto | 203u, (uint32_t)status);
    return true;
}

namespace {

// The make-authentication answer: the signature bytes as a SIG payload at
// the end of the message being formed.
bool formSignature(IkeExchange* x, IkeQueryParam, uint16_t, int, const uint8_t* data, uint32_t length) {
    // The callback is handed only the exchange, so the message being formed is fetched from its
    // query parameters.
    auto* out = static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1));
    // A signature of 65531 bytes gives 65535 and passes; 65532 gives 65536, which the length field
    // cannot hold.
    if (out == nullptr || length + 4u > 0xFFFFu) return false;
    const uint32_t at = appendPayload(out, length);
    if (length != 0) memcpy(out->data() + at + 4, data, length);
    return true;
}

}  // namespace

bool formPld_SIGN(IkeExchange* x, Ike1CryptoAuth& a, const IkeKe1& k, const Ike1SaInfo& s, const Ike1IdBody& b,
                  IkeData<32u>& h, uint16_t resume) {
    // Resumed here after a later answer: the payload is already in the message.
    if (resume == 0) return true;
    IkeDataPtr ke[2];
    k.views(ke);
    IkeSa* sa = x->sa();
    const IkeIdPtr own = sa != nullptr ? sa->myIdent.view() : IkeIdPtr();
    // The digest goes into the caller's buffer, which outlives this call; it must have outLen
    // bytes before computePh1Hash writes to it.
    h.assign(nullptr, a.outLen);
    const int status =
        a.computePh1Hash(ike1KeyContext(x), x->isResponder() ? 1 : 0, ke, s.saBody.view(), b.localHeader, own, h);
    if (status != 0) {
        x->error(kCrypto | 203u, (uint32_t)status);
        return true;
    }
    // The SIG payload is not appended here but in formSignature, when the host answers. The resume
    // code travels with the query.
    IkeQueryMakeAuth query(x, resume, x->logIdent(), formSignature, x->MID(), (int)x->resultLog.level());
    ikeHost().queryMakeAuth(query);
    return true;
}

bool formPldHASH(Ike1Exchange* x, IkeOutMessage* out, uint32_t at, IkeNonces* nonces, uint16_t variant) {
    Ike1Crypto* keys = keysOf(x);
    const uint32_t L = keys != nullptr ? keys->hashLen : 0;
    // Forming takes two calls. With at == 0 the payload is only reserved, hashLen bytes long, and
    // false says it is unfinished; a call with its offset, made once the following payloads are in
    // place, computes the hash.
    if (at == 0) {
        appendPayload(out, L);
        return false;
    }
    int status = -1;
    // With at = 32 and a 20-byte hash, the digest fills bytes 36 to 55 and the hashed data runs
    // from byte 56 to the end of the message. If the keys are missing or the range does not fit,
    // status keeps its -1 and is reported below.
    if (keys != nullptr && L != 0 && at + 4 + L <= out->size()) {
        uint8_t* start = out->data() + at + 4 + L;
        status = keys->computePh2Hash(variant, x->MID(), nonces, start, (uint32_t)(out->data() + out->size() - start),
                                      out->data() + at + 4);
    }
    if (status != 0) x->error(kCrypto | 204u, (uint32_t)status);
    return true;
}

bool processPldHASH(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, IkeNonces* nonces, uint16_t variant) {
    Ike1Crypto* keys = keysOf(x);
    const uint32_t L = keys != nullptr ? keys->hashLen : 0;
    // Without keys there is nothing to compare against, so that case is refused like a wrong
    // length. Equal lengths also keep the memcmp below inside the payload.
    if (L == 0 || pld.bodyLength() != L) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    // The data: every payload behind the HASH, the padding left out.
    const uint8_t* start = pld.bytes() + pld.length();
    const uint8_t* end = msg->bytes() + msg->size() - msg->trailing;
    // When the HASH is the last payload, n is 0 and the hash covers no message data.
    const uint32_t n = end > start ? (uint32_t)(end - start) : 0;
    uint8_t inline_[32];
    std::vector<uint8_t> heap;
    uint8_t* computed = inline_;
    // Digests of up to 32 bytes, such as SHA-256, stay on the stack; a longer one, such as the 64
    // bytes of SHA-512, takes the heap.
    if (L > sizeof inline_) {
        heap.assign(L, 0);
        computed = heap.data();
    } else {
        memset(inline_, 0, sizeof inline_);
    }
    const int status = keys->computePh2Hash(variant, x->MID(), nonces, const_cast<uint8_t*>(start), n, computed);
    // A computation that fails is our own trouble and goes to the exchange, while a digest that
    // differs is blamed on the message.
    if (status != 0) {
        x->error(kCrypto | 204u, (uint32_t)status);
        return true;
    }
    if (memcmp(computed, pld.body(), L) != 0) {
        msg->setError(111, IKE1_NTF_INVALID_HASH_INFORMATION);
        return true;
    }
    // Everything from here on depends on the matching hash. A message that fails it must not move
    // the cipher chain, mark the peer as verified or change the peer's address.
    msg->setState(IKE1_MSG_AUTHENTICATED);
    IkeSa* s = x->sa();
    // Only a decrypted message set a block aside for the chain.
    if (msg->msgFlags & IKE_MF_DECRYPT_COPY) x->protect.acceptLastBlock();
    if (s != nullptr) {
        s->setFlags(IKE1_SA_PEER_VERIFIED);
        s->updateRemoteIpPort(msg->remote);
    }
    return true;
}

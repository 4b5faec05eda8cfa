// The IKEv1 NAT traversal payloads.
#include "ike/ike1_natt.h"

#include <string.h>

#include <vector>

#include "ike/ike1_crypto.h"
#include "ike/ike1_notify.h"
#include "ike/ike_alg.h"
#include "ike/ike_crypto.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "journal/log_ids.h"

namespace {

// Detects NAT between the peers and carries their original addresses. Each side sends hashes over
// the addresses and ports it sees; the receiver hashes its own view and takes a difference as a
// sign of translation. The standard form hashes the cookies with one address and port per payload,
// using the negotiated hash, while the Huttunen form puts both pairs into a single MD5. Findings
// go into condBytes[3] and the message flags. When NAT is forced, a zeroed hash goes out, so that
// the peer sees a mismatch too.
constexpr uint32_t kCrypto = ikeReason(IKE_DEL_CRYPTO);

Ike1Crypto* keysOf(IkeSa* sa) { return sa != nullptr ? static_cast<Ike1Crypto*>(sa->crypto()) : nullptr; }

// Returns 0 when there is no SA or no keys yet; checkStandard then refuses the payload as
// malformed.
unsigned hashLength(IkeSa* sa) {
    Ike1Crypto* k = keysOf(sa);
    return k != nullptr ? k->hashLen : 0;
}

uint8_t* appendPayload(IkeOutMessage* out, uint32_t n) {
    out->currentPld = out->size();
    IkePayload p(out->allocate(4u + n));
    p.setNext(0);
    p.setFlags(0);
    p.setLength((uint16_t)(4u + n));
    // Points into the message buffer, so it holds only until the next allocation.
    return p.body();
}

// Both overloads yield the start of the IKE header, whose first 16 bytes are the two cookies. An
// outgoing buffer keeps room for the non-ESP marker in front of it.
const uint8_t* cookiesOf(IkeOutMessage* out) { return out->data() + IKE_NON_ESP_MARKER_SIZE; }
const uint8_t* cookiesOf(IkeInMessage* msg) { return msg->bytes() + msg->headerOffset; }

void putPair(uint8_t* p, const IkeIpPort& a) {
    ikePut32(p, a.address);
    ikePut16(p + 4, a.port);
}

bool formStandard(IkeExchange* x, IkeOutMessage* out, const IkeIpPort& pair, bool local, uint16_t param) {
    IkeSa* s = x->sa();
    const unsigned L = hashLength(s);
    uint8_t* body = appendPayload(out, L);
    if (local && s != nullptr && (s->getFlags() & IKE_SA_FORCED_NATT)) {
        // Forced: the peer's check of our own pair fails, and we count NAT as seen.
        memset(body, 0, L);
        x->condBytes[3] = (uint8_t)param;
        return true;
    }
    // The buffer may move while appending: hash into a copy first.
    std::vector<uint8_t> h(L > 0 ? L : 1);
    unsigned n = L;
    const int status = ike1NatdHash(s, cookiesOf(out), pair.address, pair.port, h.data(), n);
    if (status != 0) {
        x->error(kCrypto | 211u, (uint32_t)status);
        return true;
    }
    memcpy(body, h.data(), L);
    return true;
}

// 1 NAT (hashes differ), 0 none, -1 malformed (verdict recorded).
int checkStandard(IkeExchange* x, IkeInMessage* msg, IkePayload pld, const IkeIpPort& pair) {
    IkeSa* s = x->sa();
    const unsigned L = hashLength(s);
    // The length must match exactly, or the memcmp at the end could read past the payload.
    if (L == 0 || pld.bodyLength() != L) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return -1;
    }
    uint8_t inline_[32];
    std::vector<uint8_t> heap;
    uint8_t* h = inline_;
    if (L > sizeof inline_) {
        heap.resize(L);
        h = heap.data();
    }
    unsigned n = L;
    const int status = ike1NatdHash(s, cookiesOf(msg), pair.address, pair.port, h, n);
    if (status != 0) {
        // A failed computation counts as no NAT.
        x->error(kCrypto | 211u, (uint32_t)status);
        return 0;
    }
    return memcmp(h, pld.body(), L) != 0 ? 1 : 0;
}

void logNat(IkeSa* s, unsigned id) {
    // Logging is optional: it needs an SA, a log level of at least 1 and an installed logger.
    if (s != nullptr && s->logLevel() >= 1 && ikeLogger != nullptr) ikeLogger->logEvent(s->logIdent(), 0, id);
}

}  // namespace

bool checkPldNATD(IkeInMessage* msg, IkePayload pld) {
    (void)msg;
    return pld.length() > 4;
}

void printPldNATD(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)vids;
    (void)sa;
    printHexBuffer(pld.body(), pld.bodyLength(), out, true);
}

bool checkPldOA(IkeInMessage* msg, IkePayload pld) {
    (void)msg;
    // Ensures that the type byte exists before it is read.
    if (pld.length() < 5) return false;
    const uint8_t type = pld.body()[0];
    // The body is a type byte, three reserved bytes and the address: 4 + 4 + 4 = 12 for IPv4 (type
    // 1), 4 + 4 + 16 = 24 for IPv6 (type 5).
    return (pld.length() == 12 && type == 1) || (pld.length() == 24 && type == 5);
}

void printPldOA(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)vids;
    (void)sa;
    // The printer tests the lengths itself instead of relying on checkPldOA. A type and length
    // that do not fit print just the type number.
    if (pld.length() < 5) return;
    const uint8_t type = pld.body()[0];
    if (type == 1 && pld.length() >= 12) {
        out << "(IP4){";
        printIP4(pld.body() + 4, out);
        out << "}";
    } else if (type == 5 && pld.length() >= 24) {
        out << "(IP6){";
        printIP6(pld.body() + 4, out);
        out << "}";
    } else {
        out.format("(%u)", (unsigned)type);
    }
}

void ike1SetNattHandlers() {
    // The draft payload numbers share their handlers with the final ones, as the bodies have the
    // same layout.
    ikeSetPayloadHandlers(1, IKE1_PLD_NATD, checkPldNATD, printPldNATD);
    ikeSetPayloadHandlers(1, IKE1_PLD_NATD_DRAFT, checkPldNATD, printPldNATD);
    ikeSetPayloadHandlers(1, IKE1_PLD_NATOA, checkPldOA, printPldOA);
    ikeSetPayloadHandlers(1, IKE1_PLD_NATOA_DRAFT, checkPldOA, printPldOA);
}

int ike1NatdHash(IkeSa* sa, const uint8_t* cookies, uint32_t address, uint16_t port, uint8_t* out, unsigned& length) {
    Ike1Crypto* k = keysOf(sa);
    // The hash algorithm is known only once a proposal has been agreed, so this fails before that
    // point.
    if (k == nullptr || k->integrity == 0) return -1;
    // 16 bytes of cookies, 4 of address and 2 of port.
    uint8_t data[22];
    memcpy(data, cookies, 16);
    putPair(data + 16, IkeIpPort(address, port));
    IkeCryptoHandle h = nullptr;
    int status = cryptoOpen(k->integrity, IKE_CLASS_HASH, 0, IkeCryptoHandle(nullptr), h);
    // Each step runs only if the one before succeeded, and the first error is what the caller
    // gets. The close below is reached on every one of these paths.
    if (status == 0) status = cryptoHash(h, data, sizeof data);
    if (status == 0) status = cryptoFini(h, out, length);
    cryptoClose(h);
    return status;
}

int ike1NatdHashHuttunen(IkeSa* sa, bool responder, uint8_t out[16]) {
    if (sa == nullptr) return -1;
    IkeIpPort local, remote;
    {
        // Both addresses are copied under one lock, so they belong to the same moment.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        local = sa->local;
        remote = sa->remote;
    }
    uint8_t data[12];
    // The initiator's pair comes first on both sides: an initiator writes local at 0 and remote at
    // 6, a responder the reverse. Without translation both therefore hash the same 12 bytes. MD5
    // is fixed, so no agreed algorithm is needed and the payload can already go into message 2.
    putPair(data + (responder ? 6 : 0), local);
    putPair(data + (responder ? 0 : 6), remote);
    return cryptoComputeMD5(data, sizeof data, out);
}

bool formNATDR(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    // Hashes the address we send to. The peer compares it with its own local address, as procNATDR
    // does here.
    return formStandard(x, out, x->remoteIpPort(), false, param);
}

bool formNATDL(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    return formStandard(x, out, x->localIpPort(), true, param);
}

bool formNATDH(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    IkeSa* s = x->sa();
    uint8_t* body = appendPayload(out, 16);
    // The zeroed body makes the peer's comparison fail, and our side records the detection without
    // waiting for the peer's payload.
    if (s != nullptr && (s->getFlags() & IKE_SA_FORCED_NATT)) {
        memset(body, 0, 16);
        x->condBytes[3] = IKE1_NATT_HUTTUNEN_DETECTED;
        return true;
    }
    uint8_t h[16];
    const int status = ike1NatdHashHuttunen(s, x->isResponder(), h);
    if (status != 0) {
        x->error(kCrypto | 212u, (uint32_t)status);
        return true;
    }
    // The body is located again through the message's offset rather than the pointer from before
    // the hash.
    memcpy(out->data() + out->currentPld + 4, h, 16);
    return true;
}

bool procNATDR(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    // The peer hashed the address it sends to. If that is not our local address, we are the side
    // behind a NAT, hence the extra flag. Malformed payloads and failed computations also leave
    // here, without marking a NAT.
    if (checkStandard(x, msg, pld, x->localIpPort()) != 1) return true;
    msg->condBytes[3] = (uint8_t)param;
    msg->msgFlags |= IKE1_MF_BEHIND_NAT;
    logNat(x->sa(), LOG_MSG_IKE_PRESENCE_NAT_DETECTED_HOST);
    return true;
}

bool procNATDL(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    // A difference here means that the peer's own address was changed on the way, so NAT is noted
    // but we are not marked as being behind it.
    if (checkStandard(x, msg, pld, x->remoteIpPort()) != 1) return true;
    msg->condBytes[3] = (uint8_t)param;
    logNat(x->sa(), LOG_MSG_IKE_PRESENCE_NAT_DETECTED);
    return true;
}

bool procNATDH(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (pld.length() != 20) {
        msg->setError(127, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    uint8_t h[16];
    // A hash that cannot be computed counts as no NAT and, unlike in the standard form, records no
    // error.
    if (ike1NatdHashHuttunen(x->sa(), x->isResponder(), h) != 0) return true;
    if (memcmp(h, pld.body(), 16) == 0) return true;
    // One hash covers both pairs, so a mismatch cannot tell which side is translated; we mark
    // ourselves as behind the NAT.
    msg->condBytes[3] = IKE1_NATT_HUTTUNEN_DETECTED;
    msg->msgFlags |= IKE1_MF_BEHIND_NAT;
    logNat(x->sa(), LOG_MSG_IKE_PRESENCE_NAT_DETECTED);
    return true;
}

bool formOA(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    const unsigned r = x->isResponder() ? 1 : 0;
    // param names the side whose address is meant, 0 for the initiator and 1 for the responder.
    // For an initiator r is 0, so param 1 picks the remote address and param 0 the local one.
    const IkeIpPort a = param == 1 - r ? x->remoteIpPort() : x->localIpPort();
    uint8_t* body = appendPayload(out, 8);
    memset(body, 0, 8);
    body[0] = 1;  // ID_IPV4_ADDR
    ikePut32(body + 4, a.address);
    return true;
}

bool procPldOA(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param, IkeIPsecEncap& encap) {
    if (!checkPldOA(msg, pld)) {
        ikeRefusePayload(msg);
        return true;
    }
    // An IPv6 address is well formed but still refused, since the address is handled as 32 bits
    // from here on.
    if (pld.body()[0] == 5) {
        msg->setError(136, IKE1_NTF_PAYLOAD_MALFORMED);
        return true;
    }
    const uint32_t address = ikeGet32(pld.body() + 4);
    const unsigned r = x->isResponder() ? 1 : 0;
    // The same numbering as in formOA: a param equal to our own role describes our address, the
    // other one the peer's.
    if (param == r)
        encap.localAddr = address;
    else
        encap.remote.address = address;
    return true;
}

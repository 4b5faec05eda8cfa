// The IKEv1 Notification payload: what a received notify means (errors
// that end an exchange, INVALID-SPI, dead-peer detection).
#include <stdio.h>
#include <string.h>

#include "ike/ike1_ke_hash.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_attributes.h"
#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_log.h"
#include "ike/ike_print.h"
#include "ike/ike_proposal.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

using Lock = basekit::ObjectLevelLockable::Lock;

// Acts on notifies received from the peer. procNTF1 is the entry point: it applies the caller's
// filter, checks DOI and protocol, and passes the payload to a handler chosen by type, which
// parses it again through Ntf. The handlers weigh how far the message is protected before they end
// exchanges, delete SAs or reset dead-peer detection. Liveness times, DPD counters and vendor IDs
// live in the SA; its lock is held just while such fields are read or written and is released
// before calls to the host or into event processing.
constexpr uint8_t kGoalCheckLiveness = 11;

// The fields of a notify payload, read only when its head and SPI fit the
// payload's length (valid); otherwise all stay empty.
struct Ntf {
    explicit Ntf(IkePayload p) {
        const uint32_t n = p.bodyLength();
        const uint8_t* b = p.body();
        // The first test guarantees the eight fixed bytes, so b[5] may be read in the second. With
        // a 4-byte SPI and 4 bytes of data the body is 16 bytes long: 16 - 8 - 4 = 4.
        if (p.length() < IKE_PAYLOAD_HEADER_SIZE + 8u || n < 8u + b[5]) return;
        valid = true;
        doi = ikeGet32(b);
        protocol = b[4];
        spiSize = b[5];
        type = ikeGet16(b + 6);
        spi = b + 8;
        data = spi + spiSize;
        dataLength = n - 8u - spiSize;
    }
    // The SPI field as the SA database holds it; 0 for a size that names none.
    uint32_t childSpi(uint8_t proto) const {
        // The four-byte field is read with the knowledge whether it belongs to IPComp, whose
        // identifier (CPI) has just two bytes; the next line takes a CPI sent in its short form.
        if (spiSize == 4) return ikeSpiFieldAt(spi, proto == IKE_PROTO_IPCOMP);
        return spiSize == 2 ? ikeCpiAt(spi) : 0;
    }
    bool valid = false;
    uint32_t doi = 0;
    uint8_t protocol = 0, spiSize = 0;
    uint16_t type = 0;
    // spi and data point into the payload's bytes, so an Ntf must not outlive the message it was
    // made from.
    const uint8_t* spi = nullptr;
    const uint8_t* data = nullptr;
    unsigned dataLength = 0;
};

bool authenticated(const IkeInMessage* msg) { return msg->state() == IKE1_MSG_AUTHENTICATED; }
bool informational(const IkeExchange* x) { return x->exchange() == IKE1_INFORMATIONAL; }

uint32_t peerVendorsOf(IkeSa* s) {
    if (s == nullptr) return 0;
    Lock lock(*s);
    return s->peerVendors;
}

int logLevelOf(IkeSa* s) { return s != nullptr ? s->logLevel() : 0; }

void appendName(IkeLogBuffer& out, uint16_t type, uint32_t vids) {
    const char* name = Ike1Ntf2Name(type, vids);
    if (name != nullptr)
        out << name;
    else
        out.format("%u", type);
}

// Event 71 "N:<type> Payload ignored: <why>" at a log level above 1.
void ignored(IkeExchange* x, const char* what, const char* why) {
    if (logLevelOf(x->sa()) < 2) return;
    ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, LOG_MSG_IKE_PAYLOAD_IGNORED,
                        "N", what, why);
}

void setGoal(IkeExchange* x, uint8_t goal) {
    // An exchange may have no stub; the goal is then dropped.
    if (x->stub != nullptr) x->stub->goal = goal;
}

// The peer proved it is alive: the time, and the SA database when established.
void peerAlive(IkeSa* s) {
    bool established;
    {
        // The inner scope ends the lock before the host is called; the state is carried out in a
        // local.
        Lock lock(*s);
        s->lastLiveness = ikeNow();
        established = s->current(IKE_STATE_WITH_IPSEC);
    }
    if (established) ikeHost().sadbPeerAlive(s->mySpi, s->logIdent());
}

// Most recent first, no duplicates, at most four.
void recordNotify(IkeExchange* x, uint16_t type) {
    uint16_t* n = x->errNotify;
    // Without a match the last slot is the one given up: 18 on {14, 16, 24, 9} gives {18, 14, 16,
    // 24}. With a match only the entries before it move: 16 on {14, 16, 24, 9} gives {16, 14, 24,
    // 9}.
    unsigned at = 3;
    for (unsigned i = 0; i < 4; ++i)
        if (n[i] == type) at = i;
    for (unsigned i = at; i > 0; --i) n[i] = n[i - 1];
    n[0] = type;
}

}  // namespace

// Returns the peer's address as the IPsec SAs are keyed by it: the port counts only when NAT
// traversal is in use, otherwise it is 0.
IkeIpPort ike1IpsecPeer(IkeSa* s) {
    Lock lock(*s);
    IkeIpPort peer = s->remote;
    const bool natt =
        (s->getFlags() & IKE_SA_NATT_PORT) != 0 || s->local.port == (uint16_t)LPARAMS::server.IKE.NATT_PORT.getValue();
    if (!natt) peer.port = 0;
    return peer;
}

// A copy returns itself, so cloning twice allocates once. Of the request flags only IKE_REQ_FORCED
// is carried over, next to the mark that this is a copy.
IkeEvent* Ike1RequestDpdAnswer::clone() {
    if (isClone()) return this;
    auto* c = new Ike1RequestDpdAnswer(sequence);
    c->reqFlags = IKE_REQ_COPY | (reqFlags & IKE_REQ_FORCED);
    c->exchangeType = exchangeType;
    c->word = word;
    return c;
}

// The result tells whether the payload was taken, not whether it was good: malformed or refused
// notifies also return true, and false means that the filter did not match.
bool procNTF1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t filter) {
    const Ntf n(pld);
    if (!n.valid) {
        ikeRefusePayload(msg);
        return true;
    }
    // Filter 0 takes every type, IKE1_NTF_ANY_ERROR every type up to and including itself, and
    // another value just that one type.
    if (filter == IKE1_NTF_ANY_ERROR ? n.type > IKE1_NTF_ANY_ERROR : filter != 0 && n.type != filter) return false;
    IkeSa* s = x->sa();
    // DOI 0 (generic ISAKMP) and 1 (IPsec) are accepted. For a peer with IKE1_VB_MRV_PEER a higher
    // one is skipped without marking the message as bad.
    if (n.doi > 1) {
        if (!(peerVendorsOf(s) & IKE1_VB_MRV_PEER)) msg->setError(140, IKE1_NTF_DOI_NOT_SUPPORTED, n.doi);
        return true;
    }
    const uint8_t protocol = Ike1getProtoNum(msg, n.protocol, n.spiSize);
    // 255 stands for a protocol and SPI size that give no usable protocol number; no handler runs
    // then.
    if (protocol == 255) return true;
    // The DPD types are understood when the DPD vendor ID was agreed (in
    // phase 1, for the SA) or comes with this message: a probe in an
    // informational message carries no vendor ID of its own.
    uint32_t agreed = msg->vids | x->approvedVids;
    if (s != nullptr) {
        Lock lock(*s);
        agreed |= s->vids;
    }
    const bool dpd = (agreed & IKE1_VB_DPD) != 0;
    switch (n.type) {
        case IKE1_NTF_INVALID_SPI: procNtf1_INV_SPI(x, msg, pld, (IkeProtocolNumber)protocol); break;
        case IKE1_NTF_RESPONDER_LIFETIME: procNtf1_RESP_LIFETIME(x, msg, pld); break;
        case IKE1_NTF_INITIAL_CONTACT: procNtf1_ICONTACT(x, msg); break;
        case IKE1_NTF_CONNECTED:
        case IKE1_NTF_REPLAY_STATUS: break;
        case IKE1_NTF_R_U_THERE:
            if (dpd)
                procNtf1_DPDREQUEST(x, msg, pld);
            else
                procNtf1_UnknownNotification(x, msg, pld);
            break;
        case IKE1_NTF_R_U_THERE_ACK:
            if (dpd)
                procNtf1_DPDREPLY(x, msg, pld);
            else
                procNtf1_UnknownNotification(x, msg, pld);
            break;
        default:
            // Types outside the named range, such as 0 or 40, go to the unknown handler, which
            // hands those below CONNECTED back to procNtf1_ERR. So an error without a name still
            // counts as an error.
            if (n.type >= 1 && n.type <= 30)
                procNtf1_ERR(x, msg, pld);
            else
                procNtf1_UnknownNotification(x, msg, pld);
            break;
    }
    return true;
}

void procNtf1_UnknownNotification(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    const Ntf n(pld);
    if (!n.valid) return;
    if (n.type < IKE1_NTF_CONNECTED) {
        procNtf1_ERR(x, msg, pld);
        return;
    }
    if (logLevelOf(x->sa()) >= 2)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_U32, LOG_MSG_IKE_RECEIVED_UNKNOWN_STATUS_NOTIFICATION,
                            (uint32_t)n.type);
}

namespace {

// The exchange an error notify that names no IPsec SA concerns: the
// running phase 1 (or the other of two running exchanges), else the only
// exchange of the SA besides the informational one that carries the notify
// (which does not count as running yet).
IkeExchange* unnamedExchange(Ike1Sa* s, IkeExchange* x) {
    // A null result means that no exchange could be singled out, and the caller then ends nothing.
    IkeExchange* found = s->findExchange(x);
    if (found != nullptr) return found;
    for (const auto& slot : s->exchanges) {
        IkeExchange* e = slot.second->exchange;
        if (e == nullptr || e == x) continue;
        // A second candidate makes the choice ambiguous; ending the wrong exchange would be worse
        // than ending none.
        if (found != nullptr) return nullptr;
        found = e;
    }
    return found;
}

}  // namespace

void procNtf1_ERR(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    const Ntf n(pld);
    if (!n.valid) return;
    // Outside an informational exchange the error is about the exchange that received it. Inside
    // one, the SPI field decides.
    IkeExchange* concerned = x;
    if (informational(x)) {
        Ike1Sa* s = dynamic_cast<Ike1Sa*>(x->sa());
        concerned = nullptr;
        if (s != nullptr) {
            // Sizes 2 and 4 name an IPsec SA (CPI or SPI), while 0 and 16 mean the IKE SA, by
            // omission or by its cookie pair.
            if (n.spiSize == 2 || n.spiSize == 4) {
                const uint8_t p = Ike1getProtoNum(msg, n.protocol, n.spiSize);
                const uint32_t spi = p != 255 ? n.childSpi(p) : 0;
                // A responder that refuses a Quick Mode before choosing a
                // proposal names no SPI (0): it means the exchange under way.
                if (p != 255) concerned = spi != 0 ? s->findExchange((IkeProtocolNumber)p, spi) : unnamedExchange(s, x);
            } else if (n.spiSize == 0 || (n.spiSize == 16 && memcmp(n.spi, msg->header().initiatorSpi(), 16) == 0)) {
                // Another SA's cookies concern no exchange of this one.
                concerned = unnamedExchange(s, x);
            }
        }
        if (x->resultLog.on()) {
            x->resultLog << "Received Notification ";
            appendName(x->resultLog, n.type, msg->vids);
        }
    }
    if (concerned == nullptr) return;
    // Recorded even when the message is not authenticated, so the error stays known as a possible
    // cause although it ends nothing.
    recordNotify(concerned, n.type);
    // Only a verified peer may end an exchange.
    if (!authenticated(msg)) return;
    // The informational exchange did its work by delivering the error, so it is marked as started
    // while the other one fails.
    if (concerned != x) x->started();
    concerned->error(ikeReason(IKE_DEL_PEER_ERROR), n.type);
    // The failed exchange is not the one being processed now, so the SA has to be told about it
    // explicitly.
    if (concerned != x && x->sa() != nullptr) x->sa()->event(concerned);
}

void procNtf1_INV_SPI(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeProtocolNumber protocol) {
    if (!informational(x)) return;
    const Ntf n(pld);
    if (!n.valid) return;
    // INVALID-SPI is about IPsec SAs; for the IKE protocol the message is refused with notify 16,
    // PAYLOAD-MALFORMED.
    if (protocol == IKE_PROTO_IKE) {
        msg->setError(137, 16, n.protocol);
        return;
    }
    IkeSa* s = x->sa();
    if (s == nullptr) return;
    const uint32_t spi = n.childSpi(protocol);
    IkeLogBuffer& log = x->resultLog;
    const bool logOn = log.on();
    auto head = [&](const char* how) {
        if (!logOn) return;
        log << "Received " << how << "Notification INVALID-SPI for " << ike1NtfProtoName(protocol) << " with SPI ";
        printSPI(spi, protocol, log);
    };
    if (authenticated(msg)) {
        head("protected ");
        // The peer no longer knows the SPI we send with, so our outbound SA to it is useless and
        // is deleted.
        ikeHost().sadbDeleteOutSa(s->mySpi, ike1IpsecPeer(s), protocol, spi, true, IKE_DELSA_INVALID_SPI);
        return;
    }
    // Unprotected: anyone could have sent it. Only check whether the peer
    // still lives, and only after it was silent for a while.
    head("unprotected ");
    time_t last;
    {
        Lock lock(*s);
        last = s->lastLiveness;
    }
    // With an idle time of 60 and the last sign of life at 1000, nothing happens up to and
    // including 1060; from 1061 on a probe may start. This keeps a flood of forged notifies from
    // causing a flood of probes.
    if (last + (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() >= ikeNow()) return;
    // One running check is enough; a second would disturb its count and timer.
    if (s->checkLivenessInProgress()) {
        if (logOn) log << " \\\n\tDPD in progress";
        return;
    }
    if (logOn) log << " \\\n\tDPD initiated";
    IkeRequestCheckLiveness check(0);
    s->processEventNR(&check, false);
}

void procNtf1_DPDREQUEST(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    if (!authenticated(msg)) {
        ignored(x, ":R-U-THERE", "unprotected message");
        return;
    }
    const Ntf n(pld);
    Ike1Sa* s = dynamic_cast<Ike1Sa*>(x->sa());
    // The data must hold the 32-bit sequence number.
    if (!n.valid || s == nullptr || n.dataLength < 4) return;
    const uint32_t sequence = ikeGet32(n.data);
    {
        Lock lock(*s);
        // A retransmitted probe (equal) is answered again; an older one not.
        if (sequence < s->dpd.peerSequence) return;
        // Stored under the same lock as the comparison, so two probes handled at once cannot move
        // it backwards. After 100, both 100 and 101 are answered and 99 is dropped.
        s->dpd.peerSequence = sequence;
    }
    setGoal(x, kGoalCheckLiveness);
    x->started();
    Ike1RequestDpdAnswer answer(sequence);
    s->processEventNR(&answer, false);
    peerAlive(s);
}

void procNtf1_DPDREPLY(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    setGoal(x, kGoalCheckLiveness);
    if (!authenticated(msg)) {
        ignored(x, ":R-U-THERE-ACK", "unprotected message");
        return;
    }
    const Ntf n(pld);
    Ike1Sa* s = dynamic_cast<Ike1Sa*>(x->sa());
    if (!n.valid || s == nullptr || n.dataLength < 4) return;
    {
        Lock lock(*s);
        // Only the answer to our current probe counts.
        if (ikeGet32(n.data) != s->dpd.sequence) return;
    }
    if (x->resultLog.on()) x->resultLog << "Peer alive";
    // peerAlive takes the SA's lock itself, which is why the scope above has ended by now.
    peerAlive(s);
    s->delDpdTimer();
    Lock lock(*s);
    s->dpd.count = 0;
    s->dpd.seriesStart = 0;
    // Moving on makes a repeated answer stale: after the reply to 7 the SA expects 8, and another
    // 7 fails the comparison above.
    ++s->dpd.sequence;
}

// Walks the attributes in the notify's data and gives each to attr, which fills deps and params.
// After false these may be half filled and must not be used; empty data returns true with nothing
// filled in.
bool procNtfAttributes(IkeExchange* x, IkePayload pld, CrossDeps& deps, IkeSaParams* params,
                       bool (*attr)(IkeAttribute, uint32_t, CrossDeps&, IkeSaParams*)) {
    const Ntf n(pld);
    if (!n.valid) return false;
    const uint8_t* p = n.data;
    const uint8_t* end = n.data + n.dataLength;
    IkeSa* s = x->sa();
    uint32_t vids = x->approvedVids;
    if (s != nullptr) {
        Lock lock(*s);
        vids |= s->vids;
    }
    while (p < end) {
        // The size must be checked against the bytes left before a.size() moves p, or the walk
        // could leave the payload.
        if (!IkeAttribute(p).fits((uint32_t)(end - p))) {
            ignored(x, ":RESPONDER-LIFETIME", "invalid data length");
            return false;
        }
        const IkeAttribute a(p);
        p += a.size();
        // The same two types that the printer treats apart; they are stepped over, not treated as
        // errors.
        if (a.type() == 6 || a.type() == 10) continue;
        if (!attr(a, vids, deps, params)) {
            char why[64];
            snprintf(why, sizeof why, "parse error (%u)", deps.error);
            ignored(x, ":RESPONDER-LIFETIME", why);
            return false;
        }
    }
    return true;
}

void procNtf1_RESP_LIFETIME(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    const Ntf n(pld);
    IkeSa* s = x->sa();
    if (!n.valid || s == nullptr) return;
    // Two ways count as protected: an authenticated informational message, or a Main Mode message
    // that arrived encrypted.
    const bool protectedMsg = (informational(x) && authenticated(msg)) ||
                              (x->exchange() == IKE1_IDENTITY_PROTECTION && (msg->msgFlags & IKE_MF_DECRYPT_COPY) != 0);
    // The notify is the responder's way to shorten the lifetime, so only an initiator obeys it,
    // and here only for protocol 1, the IKE SA itself.
    if (!protectedMsg || s->isResponder() || n.protocol != 1) {
        ignored(x, ":RESPONDER-LIFETIME", "misplaced request to change SA Life Duration");
        return;
    }
    // One change per SA. The flag is set after the attributes parsed, so a broken notify does not
    // use up the chance.
    if (s->getFlags() & IKE1_SA_RESP_LIFETIME_APPLIED) {
        ignored(x, ":RESPONDER-LIFETIME", "repeated request to change SA Life Duration");
        return;
    }
    CrossDeps deps;
    IkeSaParams params;
    if (!procNtfAttributes(x, pld, deps, &params, processAttrIKE)) return;
    uint32_t seconds;
    uint64_t bytes;
    {
        Lock lock(*s);
        // The old limits are copied for the log messages below; the limit itself is enforced in
        // setSaLifetime.
        seconds = s->expireTime;
        bytes = s->expireTraffic;
    }
    const bool verbose = logLevelOf(s) >= 2;
    const uint32_t newSeconds = params.lifeSeconds();
    const uint64_t newKbytes = params.lifeKbytes();
    // A kind the notify does not give (0) is left as it is, not refused.
    if (verbose && newSeconds != 0 && seconds != 0 && newSeconds > seconds)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED,
                            "LifeDuration/Sec", "Life Time extending not permitted");
    // The notify counts in kilobytes, the SA in bytes: 100 is compared as 102400.
    if (verbose && newKbytes != 0 && bytes != 0 && newKbytes * 1024 > bytes)
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED,
                            "LifeDuration/Kb", "Life Duration extending not permitted");
    s->setSaLifetime(params);  // keeps the smaller of old and new
    s->setFlags(IKE1_SA_RESP_LIFETIME_APPLIED, 0);
    // The expiry timing has to follow the new lifetime, so this comes after setSaLifetime.
    s->processEventNR(&reqUpdateLifetime, false);
}

// The Quick Mode counterpart: it changes the proposal slot of one IPsec SA instead of the IKE SA,
// and a value may only shorten the lifetime held there.
void procNtf1_QM_RESP_LIFETIME(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeIPsecSa& ipsec) {
    const Ntf n(pld);
    if (!n.valid) {
        ikeRefusePayload(msg);
        return;
    }
    IkeSa* s = x->sa();
    if (s == nullptr) return;
    const bool mrv = (peerVendorsOf(s) & IKE1_VB_MRV_PEER) != 0;
    if (n.doi > 1) {
        if (!mrv) msg->setError(140, 2, n.doi);
        return;
    }
    const uint8_t protocol = Ike1getProtoNum(msg, n.protocol, n.spiSize);
    if (protocol == 255 || protocol == IKE_PROTO_IKE) return;
    const uint32_t spi = n.childSpi(protocol);
    IkeIPsecSa::Slot& slot = ipsec.slots[protocol];
    // Zero is refused first, because an unfilled SPI in the slot could equal it.
    if (spi == 0 || (spi != slot.spi[0] && spi != slot.spi[1])) {
        ignored(x, ":RESPONDER-LIFETIME", "invalid SPI");
        return;
    }
    CrossDeps deps;
    IkeSaParams params;
    // A peer with IKE1_VB_MRV_PEER has its attributes read by the phase 1 handler, even for an
    // IPsec SA.
    if (!procNtfAttributes(x, pld, deps, &params, mrv ? processAttrIKE : processAttrIPSEC)) return;
    const bool verbose = logLevelOf(s) >= 2;
    const uint32_t seconds = params.lifeSeconds();
    // deps.seen separates a missing attribute from one given as 0; the first is passed over
    // quietly, the second is refused.
    if (deps.seen & IKE1_AB_SECONDS) {
        // A slot value of 0 means no limit yet, so any nonzero time is taken. With 3600 in the
        // slot, 1800 replaces it, while 7200 and 0 are ignored.
        if (seconds == 0 || (slot.words[6] != 0 && seconds > slot.words[6])) {
            if (verbose)
                ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED,
                                    "LifeDuration/Sec", "Life Time extending not permitted");
        } else {
            slot.words[6] = seconds;
        }
    }
    const uint64_t kbytes = params.lifeKbytes();
    // The 64-bit kilobyte count lies in two words, low half in words[7] and high half in words[8]:
    // 0x100000005 is stored as 5 and 1.
    const uint64_t current = (uint64_t)slot.words[8] << 32 | slot.words[7];
    if (deps.seen & IKE1_AB_KBYTES) {
        if (kbytes == 0 || (current != 0 && kbytes > current)) {
            if (verbose)
                ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED,
                                    "LifeDuration/Kb", "Life Duration extending not permitted");
        } else {
            slot.words[7] = (uint32_t)kbytes;
            slot.words[8] = (uint32_t)(kbytes >> 32);
        }
    }
}

void procNtf1_ICONTACT(IkeExchange* x, IkeInMessage* msg) {
    // Anyone could claim a restart in the clear.
    if (!authenticated(msg)) return;
    IkeSa* s = x->sa();
    if (s == nullptr) return;
    uint64_t key;
    {
        Lock lock(*s);
        key = s->peerIdNode;
    }
    // Without a key for the peer's identity there is nothing to find its older SAs by.
    if (key == 0) return;
    bool spared = false;
    const unsigned killed = ikeSaList.killById(s, key, ikeReason(IKE_DEL_INITIAL_CONTACT), &spared);
    if (killed != 0) {
        const uint32_t flags = s->getFlags();
        // Read once, before the status changes below, so both steps judge the state the SA had on
        // entry. An SA at IKE_STATE_WITH_IPSEC can thus fall to configured and then to
        // established.
        const uint8_t progress = ikeSaProgress(s->getState());
        // The IPsec SAs were not created under this SA, so they belong to the peer's life before
        // the restart and go.
        if (!(flags & IKE1_SA_IPSEC_SA_CREATED) && progress == IKE_STATE_WITH_IPSEC) {
            ikeHost().sadbDeleteSaGroup(s->mySpi, IKE_DELSA_INITIAL_CONTACT, s->logIdent(), std::string());
            s->status(IKE_STATE_CONFIGURED);
        }
        // The same reasoning for the configuration: if this SA did not assign it, the old
        // assignment is released.
        if (!(flags & IKE1_SA_CONFIG_ASSIGNED)) {
            IkeId peer;
            {
                Lock lock(*s);
                peer = s->peerIdent;
            }
            ikeHost().lpIkeCfgReleaseParams(peer, s->logIdent());
            if (progress >= IKE_STATE_CONFIGURED) s->status(IKE_STATE_ESTABLISHED);
        }
    }
    // Some SA was left alive by killById, so the check for twins decides about it.
    if (spared) ikeSaList.checkTwins(s);
}

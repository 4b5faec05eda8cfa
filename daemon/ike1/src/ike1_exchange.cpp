// The IKEv1 exchange base.
#include "ike/ike1_exchange.h"

#include <openssl/evp.h>
#include <string.h>

#include "basekit/locks.h"
#include "ike/ike1_fragment.h"
#include "ike/ike1_notify.h"
#include "ike/ike_clock.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_vid.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

const unsigned ike1NatVids[5] = {12, 18, 20, 22, 6};
const unsigned ike1NatMods[5] = {3, 2, 2, 2, 1};

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint32_t vb(unsigned id) { return 1u << (id - 1); }
constexpr uint32_t kNatMask = 0x2A0820;  // ids 6, 12, 18, 20, 22
// The receive log's fragment events.

// Log ids of this base.

// The bytes a copy is compared on: from the header's Length field.
const uint8_t* comparedStart(IkeInMessage* m, uint32_t& n) {
    const uint32_t from = m->headerOffset + 24u;
    n = m->size() > from ? m->size() - from : 0;
    return m->receivedData() + from;
}

void sha256(const uint8_t* p, uint32_t n, uint8_t out[32]) {
    unsigned len = 0;
    EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);
}

uint32_t withoutCleared(uint32_t peer) {
    // This product's id implies the MRV one: id 15 goes when id 1 is there.
    if (peer & vb(1)) peer &= ~vb(15);
    return peer;
}

}  // namespace

void IkeMsgTrace::set(IkeInMessage* m) {
    uint32_t n = 0;
    const uint8_t* p = comparedStart(m, n);
    length = n >= 4 ? ikeGet32(p) : 0;
    // An authenticated message that starts with HASH: its keyed hash tells it.
    if (m->state() == 6 && m->header().nextPayload() == IKE1_PLD_HASH && n > 24) n = 24;
    compared = n;
    sha256(p, n, digest);
    reprocessLeft = m->hasError() ? 5 : 0;
}

bool IkeMsgTrace::equal(IkeInMessage* m) const {
    uint32_t n = 0;
    const uint8_t* p = comparedStart(m, n);
    if (n < compared || n < 4 || ikeGet32(p) != length) return false;
    uint8_t d[32];
    sha256(p, compared, d);
    return memcmp(d, digest, 32) == 0;
}

Ike1Exchange::Ike1Exchange(IkeSa* sa, uint32_t extra, IkeRequest* request) : IkeExchange(sa, extra, request) {
    protect.crypto = sa != nullptr ? dynamic_cast<Ike1Crypto*>(sa->crypto()) : nullptr;
}

Ike1Exchange::~Ike1Exchange() {
    if (stub != nullptr && stub->exchange == this && (result >> 16) != 88) {
        // The linger timer replaces the exchange's own (its deadline or the
        // next retransmission), which would otherwise stay armed for a
        // slot that may be gone when it fires.
        stub->delTimer();
        if (stub->lastMessage.sendCount == 0) {
            stub->addTimer(5);
        } else if (isRequester()) {
            const time_t now = ikeNow(), until = effectiveDeadline();
            stub->addTimer(until > now ? (uint32_t)(until - now) : 5);
        }
        // The slot stays with its message ID and last message until its timer fires.
        stub->exchange = nullptr;
        stub = nullptr;
    }
    delete fragments;
}

uint32_t Ike1Exchange::msgVerdict(IkeInMessage* m) {
    uint32_t n = 0;
    const uint8_t* p = comparedStart(m, n);
    if (n < 4) return 0;
    const uint32_t length = ikeGet32(p);
    // Traces of one kind of message compare the same bytes: the message is
    // hashed once per compared length, not once per trace.
    uint32_t hashed = ~0u;
    uint8_t d[32];
    for (size_t i = 0; i < traces.size(); ++i) {
        const IkeMsgTrace& t = traces[i];
        if (n < t.compared || t.length != length) continue;
        if (t.compared != hashed) {
            sha256(p, t.compared, d);
            hashed = t.compared;
        }
        if (memcmp(d, t.digest, 32) != 0) continue;
        if (i != 0) return 2;
        if (traces[0].reprocessLeft > 0) {
            --traces[0].reprocessLeft;
            m->msgFlags |= IKE_MF_REPROCESSED;
            return 3;
        }
        return 1;
    }
    return 0;
}

void Ike1Exchange::checkIn(IkeInMessage* m) {
    if (m->state() == 1 || (m->msgFlags & IKE_MF_REPROCESSED)) return;
    traces.emplace_front();
    traces.front().set(m);
    if (traces.size() > kMaxTraces) traces.pop_back();
}

bool Ike1Exchange::preprocess(IkeInMessage* m) {
    IkeSa* s = sa();
    const int level = s != nullptr ? s->logLevel() : 0;
    auto inappropriate = [&](const char* reason) {
        if (level < 2) return;
        IkeLogBuffer why(3);
        if (reason != nullptr)
            why << reason;
        else
            m->describeError(why);
        ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_RCVD_INAPPROPRIATE_MESSAGE_REASON, m->addressText, m->log.c_str(), why.c_str());
    };

    auto invalid = [&] {
        if (level < 2) return;
        IkeLogBuffer why(3);
        m->describeError(why);
        ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m->addressText, m->log.c_str(), why.c_str());
    };

    // 1. Fragments, once the extension is agreed.
    const IkePayload first = m->firstPayload();
    if (m->header().nextPayload() == IKE1_PLD_FRAGM && (m->condVids & vb(IKE_VID_FRAGMENTATION))) {
        if (fragments == nullptr) fragments = new Ike1FragmentStore;
        if (s != nullptr) {
            Lock lock(*s);
            ++s->stats.fragmentsReceived;
        }
        const uint32_t body = m->header().length() >= 28 ? m->header().length() - 28 : 0;
        if (!m->checkStructure(IKE1_PLD_FRAGM, first, body, (IkeCheckMsgStage)0, nullptr)) {
            invalid();
            return false;
        }
        const IkePayload fragment = ike1FragmentPayload(m);
        const unsigned number = fragment ? fragment.bytes()[6] : 0;
        const int r = fragments->newFragment(m, number);
        if (r == 4) {
            invalid();
            return false;
        }
        if (r == 3) {
            // More than an exchange's store holds: what it held is gone too.
            if (level >= 2)
                ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                    LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m->addressText, m->log.c_str(),
                                    "too many fragments held");
            return false;
        }
        if (r == 2) {
            if (level >= 2)
                ikeLogger->logEvent(logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4, LOG_MSG_IKE_RCVD_OLD_MESSAGE_FRAGMENT,
                                    number, m->addressText);
            return false;
        }
        if (level >= 2)
            ikeLogger->logEvent(logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                r == 1 ? LOG_MSG_IKE_RCVD_MESSAGE_FRAGMENT_FINAL : LOG_MSG_IKE_RCVD_MESSAGE_FRAGMENT,
                                number, m->addressText, m->log.c_str());
        if (r != 1) return false;
        m->log.clear();
        if (!m->checkHeader() || !isConsistent(m)) {
            inappropriate(nullptr);
            return false;
        }
        if (s != nullptr && !(s->getFlags() & IKE_SA_FRAGMENTING)) {
            if (level >= 1) ikeLogger->logEvent(logIdent(), 0, LOG_MSG_IKE_PEER_ACTIVATED_IKE_FRAGMENTATION);
            s->setFlags(IKE_SA_FRAGMENTING);
        }
    }

    // 2. Copies of messages already seen.
    const uint32_t v = msgVerdict(m);
    if (v == 1 || v == 2) {
        if (s != nullptr) {
            Lock lock(*s);
            ++s->stats.oldReceived;
        }
        if (level >= 2) ikeLogger->logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_RCVD_OLD_MESSAGE, m->addressText);
        if (v == 1 && (flags & IKE_XF_DEADLINE_TIMER) && stub != nullptr && (stub->lastMessage.sendCount & 0x7F) != 0) {
            // A responder answers each copy of the request it answered (the
            // send keeps its limit of one per second), arming no timer.
            stub->lastMessage.send(stub, m->local, m->remote, 0);
        }
        return false;
    }
    if (v == 3) {
        if (s != nullptr) {
            Lock lock(*s);
            ++s->stats.oldReceived;
        }
        if (level >= 2)
            ikeLogger->logEvent(logIdent(), IKE_ARG_STR, LOG_MSG_IKE_RCVD_OLD_INVALID_MESSAGE, m->addressText);
    } else if (pendingQuery != nullptr) {
        inappropriate("Invalid Exchange State");
        return false;
    }

    // 3. Protection against the current step row.
    const IkeScript* row = script != nullptr ? msgScript(script) : nullptr;
    const uint16_t prot = row != nullptr ? (row->flags & 3) : 3;
    if (m->state() == 2) {
        if ((prot & IKE_ROW_PROT_ENCRYPTED) == 0) {
            m->setError(IKE1_ERR_MUST_NOT_ENCRYPT, IKE1_NTF_INVALID_FLAGS);
        } else if (protect.crypto == nullptr || protect.crypto->cipherKey == nullptr || protect.iv.size() == 0) {
            m->setError(IKE1_ERR_UNEXPECTED_ENCRYPTED, IKE1_NTF_INVALID_FLAGS);
        } else {
            const int status = decryptMessage(m);
            if (status != 0) {
                error(ikeReason(IKE_DEL_CRYPTO) | 202u, (uint32_t)status);
                return false;
            }
            m->lookupVids(IKE1_PLD_VID);
        }
    } else if ((prot & IKE_ROW_PROT_PLAIN) == 0) {
        m->setError(IKE1_ERR_MUST_ENCRYPT, IKE1_NTF_INVALID_FLAGS);
    }

    // 4.
    if (!m->hasError()) return true;
    inappropriate(nullptr);
    return false;
}

int Ike1Exchange::decryptMessage(IkeInMessage* m) {
    const uint32_t head = m->headerOffset + IKE_HEADER_SIZE;
    if (m->size() <= head) return 1;
    const uint32_t n = m->size() - head;
    uint8_t* plain = m->prepareDecrypt();
    if (plain == nullptr) return 1;
    const int status = protect.decrypt(const_cast<uint8_t*>(m->receivedData()) + head, plain + head, n);
    if (status != 0) return status;
    IkeSa* s = sa();
    if (s != nullptr) {
        {
            Lock lock(*s);
            s->stats.encBytesReceived += n;
            ++s->stats.encMessagesReceived;
        }
        s->checkTraffic();
    }
    return 0;
}

bool Ike1Exchange::postform(IkeOutMessage* out) {
    IkeHeader h = out->header();
    h.setFlags((uint8_t)(flags & 3));
    if (flags & 1) {
        const int status = encryptMessage(out);
        if (status != 0) {
            error(ikeReason(IKE_DEL_CRYPTO) | 201u, (uint32_t)status);
            return false;
        }
    }
    out->header().setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
    return true;
}

int Ike1Exchange::encryptMessage(IkeOutMessage* out) {
    const uint32_t head = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE;
    if (protect.crypto == nullptr || protect.crypto->blockLen == 0) return 1;
    const unsigned b = protect.crypto->blockLen;
    const uint32_t body = out->size() > head ? out->size() - head : 0;
    const uint32_t pad = (b - body % b) % b;
    if (pad != 0) memset(out->allocate(pad), 0, pad);
    const uint32_t n = out->size() - head;
    const int status = protect.encrypt(out->data() + head, n);
    if (status != 0) return status;
    IkeSa* s = sa();
    if (s != nullptr) {
        {
            Lock lock(*s);
            s->stats.encBytesSent += n;
            ++s->stats.encMessagesSent;
        }
        s->checkTraffic();
    }
    return 0;
}

bool Ike1Exchange::processInvMsg(IkeInMessage* m) {
    IkeSa* s = sa();
    const uint16_t notify = m->errorNotify();
    if (notify != 0 && s != nullptr) {
        IkeRequestNotifyPeer n(notify == 38 ? 18 : notify, 0, IKE_PROTO_IKE);  // the IKE SA itself
        n.errorClass = (uint16_t)m->errorReason();
        n.process(s);
    }
    if (m->state() == 6) error(m->errorReason() << 16 | notify, m->errorDetail);
    return false;
}

void Ike1Exchange::offerVids() {
    uint32_t ids = vb(1) | vb(15) | vb(2);
    if (LPARAMS::server.IKE.DPD_ENABLED.getValue()) ids |= vb(21);
    IkeSa* s = sa();
    if (s != nullptr && s->goal == IKE_GOAL_PMPV2) ids |= vb(16);
    if (LPARAMS::server.IKE.IKE1_FRAGM_ENABLED.getValue()) ids |= vb(9);
    switch (nattPolicy) {
        case 1:
        case 4: ids |= vb(12) | vb(18) | vb(20) | vb(22); break;
        case 2: ids |= vb(6) | vb(12) | vb(18) | vb(20) | vb(22); break;
        case 3: ids |= vb(6); break;
        default: break;
    }
    offeredVids |= ids;
}

bool Ike1Exchange::approveVids(uint32_t ids) {
    if (condBytes[3] == 0) {
        const uint32_t c = ids & offeredVids & kNatMask;
        uint8_t kind = 0;
        if (c == vb(6)) {
            kind = 1;
        } else if (c == vb(18) || c == vb(20) || c == vb(22)) {
            kind = 2;
        } else if (c == (vb(12) | vb(20))) {
            if (!((ids | approvedVids) & vb(4))) return false;
            ids &= ~(vb(20) | vb(22));
            kind = 3;
        } else if (c == 0 || c == vb(12)) {
            kind = 3;
        } else {
            return false;
        }
        condBytes[3] = kind;
    }
    IkeSa* s = sa();
    if (s != nullptr) {
        Lock lock(*s);
        s->peerVendors = withoutCleared(s->peerVendors | ids);
    }
    approvedVids |= ids & offeredVids;
    return true;
}

void Ike1Exchange::selectVids(IkeInMessage* m) {
    offeredVids = 0;
    const uint32_t has = m->vids;
    if (has == 0) return;
    IkeSa* s = sa();
    if (s != nullptr) {
        Lock lock(*s);
        s->peerVendors = withoutCleared(s->peerVendors | has);
    }
    uint32_t sel = has & (vb(15) | vb(1));
    if ((has & kNatMask) && (approvedVids & kNatMask) == 0) {
        int start = -1;
        if (nattPolicy == 1 || nattPolicy == 2 || nattPolicy == 4)
            start = 0;
        else if (nattPolicy == 3)
            start = 4;
        for (int i = 0; start >= 0 && i < 5; ++i) {
            const int at = (start + i) % 5;
            if (has & vb(ike1NatVids[at])) {
                sel |= vb(ike1NatVids[at]);
                break;
            }
        }
    }
    if (has & vb(16)) {
        sel |= vb(16);
        if (s != nullptr) s->saGoal(IKE_GOAL_PMPV2);
    }
    if ((has & vb(9)) && LPARAMS::server.IKE.IKE1_FRAGM_ENABLED.getValue()) sel |= vb(9);
    if ((has & vb(21)) && LPARAMS::server.IKE.DPD_ENABLED.getValue()) sel |= vb(21);
    sel |= has & vb(2);
    offeredVids = sel;
    approvedVids |= sel;
}

unsigned Ike1Exchange::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    if (kind == 8 || kind == 17) return 1;
    return IkeExchange::numQueryParams(kind, slot);
}

// IKEv2 message fragmentation: splitting a protected message into Encrypted
// Fragment messages and rebuilding one from the fragments received.
#include "ike2/ike2_fragment.h"

#include <stdlib.h>
#include <string.h>

#include "cp/cryptofront.h"
#include "ike/ike_exchange.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragments.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "ike2/ike2_window.h"

namespace {

constexpr uint32_t kFragmentHeader = 8;  // generic header, number, total
constexpr uint32_t kMarkerAndHeader = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE;
constexpr uint32_t kFragmentingMask = IKE_SA_V2_FRAG_A | IKE_SA_V2_FRAG_B;
// The same value processInvMsg tests for, so an error found after a verified fragment is treated
// as coming from an authenticated message.
constexpr uint8_t kStageAccepted = 6;
// The rebuilt Encrypted payload has a two-byte length field, which sets this bound on the sum of
// the fragments.
constexpr uint32_t kMaxReassembled = 0xFFFF;

// Null stands both for a missing SA and for one whose crypto object is of another kind, so callers
// need one test.
Ike2Crypto* keysOf(IkeSa* sa) { return sa != nullptr ? dynamic_cast<Ike2Crypto*>(sa->crypto()) : nullptr; }

bool isFragmentType(uint8_t t) { return t == IKE2_PLD_EF || t == IKE2_PLD_EF_PRIVATE; }

uint16_t fragmentNumber(IkePayload p) { return ikeGet16(p.bytes() + 4); }
uint16_t fragmentTotal(IkePayload p) { return ikeGet16(p.bytes() + 6); }

// The largest multiple of block not above room, less one; block - 1 when
// not even one block fits (1 for a stream cipher).
uint32_t sliceFor(uint32_t overhead, unsigned block) {
    // The byte taken off is for Pad Length: a full slice and that byte fill whole blocks and need
    // no padding. With 500 bytes of room and blocks of 16, 500 / 16 * 16 - 1 gives 495.
    const uint32_t b = block != 0 ? block : 1;
    // This test also catches an overhead above the fragment size, for which the subtraction below
    // would wrap. Both returns give at least 1, so ike2PlanFragments can divide by the result.
    if (overhead + b > IKE2_FRAGMENT_SIZE - 1) return b > 1 ? b - 1 : 1;
    return (IKE2_FRAGMENT_SIZE - overhead) / b * b - 1;
}

void logInvalid(IkeSa* sa, IkeInMessage* m) {
    if (sa == nullptr || sa->logLevel() <= 1) return;
    IkeLogBuffer why(3);
    m->describeError(why);
    ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                        LOG_MSG_IKE_RCVD_INVALID_MESSAGE_FRAGMENT, m->addressText, m->log.c_str(), why.c_str());
}

// The flag is set once for an SA, so the event is logged for the first fragment alone. From then
// on fragmentMessage splits large messages while they are being formed.
void peerFragments(IkeSa* sa) {
    if (sa->flags & IKE_SA_FRAGMENTING) return;
    sa->setFlags(IKE_SA_FRAGMENTING);
    if (sa->logLevel() > 0) ikeLogger->logEvent(sa->logIdent(), 0, LOG_MSG_IKE_PEER_ACTIVATED_IKE_FRAGMENTATION);
}

// The fragment's checksum is verified and its slice decrypted in place; the
// Pad Length is checked. 0, IKE2_TAMPERED, or the provider's status.
int openFragment(IkeSa* sa, Ike2Crypto& keys, uint8_t* hdr, uint32_t pldOffset, uint32_t icvOffset, uint8_t& pad) {
    const uint32_t ivOffset = pldOffset + kFragmentHeader;
    const int r = ike2DecryptMessage(sa, keys, hdr, hdr + ivOffset + keys.ivLen, ivOffset, icvOffset);
    if (r != 0) return r;
    pad = hdr[icvOffset - 1];
    const uint32_t data = ikeGet16(hdr + pldOffset + 2) - kFragmentHeader;
    // The padding may not reach back into the IV. For a payload of 72 bytes with a 16-byte IV and
    // checksum, data is 64: a pad of 31 just fits (31 + 16 + 16 + 1 = 64) and 32 is refused.
    if ((uint32_t)pad + keys.ivLen + keys.icvLen + 1 > data) return IKE2_TAMPERED;
    return 0;
}

// The datagram's byte that names the fragment payload at pldOffset (the
// header's next payload, or that of the payload before it).
uint32_t namingByte(const uint8_t* d, uint32_t headerOffset, uint32_t pldOffset) {
    // Offset 16 of the IKE header is its next payload field. With the header at 4 and the fragment
    // payload at 32, the result is 20; if a 12-byte payload stands at 32 and the fragment at 44,
    // it is 32, the first byte of that payload.
    uint32_t at = headerOffset + 16, p = headerOffset + IKE_HEADER_SIZE;
    while (p < pldOffset) {
        at = p;
        const uint16_t len = ikeGet16(d + p + 2);
        // A length below the payload header's size would stall the walk or make it creep, so the
        // search stops there.
        if (len < IKE_PAYLOAD_HEADER_SIZE) break;
        p += len;
    }
    return at;
}

// Exchanges whose messages are always sent whole: liveness checks,
// notifications, deletion of the IKE SA, window size, failover
// synchronisation and QCD token renewal.
bool isUnsplitGoal(unsigned goal) {
    switch (goal) {
        case 11:
        case 12:
        case 13:
        case 17:
        case 18:
        case 20:
        case 21: return true;
        default: return false;
    }
}

// The send path's offer: a message kept for splitting is split now.
bool fragmentOnSend(IkeOutMessage& out, IkeSa* sa) {
    return fragmentMessage(&out, sa, nullptr, IkePayload(), 0, nullptr);
}

}  // namespace

// encOffset counts from the start of the datagram, marker included. The first fragment repeats
// everything before the Encrypted payload, so it can have less room than later ones, which repeat
// the IKE header alone.
Ike2FragmentPlan ike2PlanFragments(uint32_t encOffset, unsigned ivLen, unsigned icvLen, unsigned blockLen,
                                   uint32_t innerLength) {
    Ike2FragmentPlan p;
    p.first = sliceFor(encOffset + kFragmentHeader + ivLen + icvLen, blockLen);
    p.later = sliceFor(kMarkerAndHeader + kFragmentHeader + ivLen + icvLen, blockLen);
    const uint32_t rest = innerLength > p.first ? innerLength - p.first : 0;
    // The rest is divided rounding up. With both slices 495 and 1200 inner bytes, 705 remain after
    // the first, (705 + 494) / 495 is 2 and the total is 3. An empty inner part still gives one
    // fragment.
    p.total = 1 + (rest + p.later - 1) / p.later;
    return p;
}

// plain is the datagram before protection: marker, header, any leading payloads, the Encrypted
// payload's header and IV field, then the inner payloads without padding. Each entry of out
// becomes a complete, encrypted datagram of its own. On failure out is left empty, so a partly
// protected set is never returned.
int ike2SplitMessage(IkeSa* sa, Ike2Crypto& keys, const std::vector<uint8_t>& plain, uint32_t encOffset,
                     uint8_t fragmentType, std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    const unsigned iv = keys.ivLen, icv = keys.icvLen, block = keys.blockLen ? keys.blockLen : 1;
    const uint32_t innerStart = encOffset + IKE_PAYLOAD_HEADER_SIZE + iv;
    const uint32_t inner = plain.size() > innerStart ? (uint32_t)plain.size() - innerStart : 0;
    const Ike2FragmentPlan plan = ike2PlanFragments(encOffset, iv, icv, keys.blockLen, inner);
    const uint8_t firstInner = plain[encOffset];
    uint32_t done = 0;
    for (uint32_t k = 1; k <= plan.total; ++k) {
        const uint32_t cap = k == 1 ? plan.first : plan.later;
        const uint32_t slice = inner - done < cap ? inner - done : cap;
        // Slice, padding and Pad Length byte together fill whole blocks. A last slice of 210 with
        // blocks of 16 gets 13 bytes of padding: 210 + 13 + 1 = 224. A full slice of 495 gets
        // none.
        const uint32_t pad = block - 1 - slice % block;
        const uint32_t head = k == 1 ? encOffset : kMarkerAndHeader;
        std::vector<uint8_t> f(head + kFragmentHeader + iv + slice + pad + 1 + icv, 0);
        memcpy(f.data(), plain.data(), head);
        uint8_t* hdr = f.data() + IKE_NON_ESP_MARKER_SIZE;
        // In the first fragment, payloads may stand before the fragment payload, so the byte that
        // names it has to be looked up. Later fragments carry nothing in between, and the IKE
        // header names it directly.
        if (k == 1)
            f[namingByte(f.data(), IKE_NON_ESP_MARKER_SIZE, encOffset)] = fragmentType;
        else
            hdr[16] = fragmentType;
        uint8_t* p = f.data() + head;
        // The type of the first inner payload travels in fragment 1 alone; ike2RebuildFragments
        // takes it from there. The others carry zero.
        p[0] = k == 1 ? firstInner : 0;
        p[1] = 0;
        ikePut16(p + 2, (uint16_t)(kFragmentHeader + iv + slice + pad + 1 + icv));
        ikePut16(p + 4, (uint16_t)k);
        ikePut16(p + 6, (uint16_t)plan.total);
        uint8_t* s = p + kFragmentHeader + iv;
        memcpy(s, plain.data() + innerStart + done, slice);
        for (uint32_t i = 0; i < pad; ++i) s[slice + i] = (uint8_t)i;
        s[slice + pad] = (uint8_t)pad;
        // The length must be final before encryption, since the checksum covers the header. The
        // marker in front is not part of the message and is left out of the count.
        ikePut32(hdr + 24, (uint32_t)f.size() - IKE_NON_ESP_MARKER_SIZE);
        const uint32_t ivOffset = head - IKE_NON_ESP_MARKER_SIZE + kFragmentHeader;
        const uint32_t icvOffset = (uint32_t)f.size() - IKE_NON_ESP_MARKER_SIZE - icv;
        const int r = sa != nullptr ? ike2EncryptMessage(sa, keys, hdr, hdr, ivOffset, icvOffset)
                                    : keys.encrypt(hdr, hdr, ivOffset, icvOffset);
        if (r != 0) {
            out.clear();
            return r;
        }
        out.push_back(std::move(f));
        done += slice;
    }
    return 0;
}

// Needs each slot filled, decrypted and its payload length already shortened by newFragment,
// because the inner size is worked out from those lengths. The result looks like a message
// received whole, with a zeroed IV and checksum, so procENC can read it without decrypting. False
// means the new datagram could not be had.
bool ike2RebuildFragments(const Ike2Fragments& st, unsigned iv, unsigned icv, unsigned blockLen, IkeInMessage* m) {
    const unsigned total = st.slotCount();
    const unsigned block = blockLen ? blockLen : 1;
    uint32_t inner = 0;
    for (unsigned i = 0; i < total; ++i) {
        const Ike2Fragments::Slot& s = st.slots[i];
        inner += ikeGet16(s.bytes + s.offset + 2) - kFragmentHeader - iv;
    }
    const uint32_t pad = block - 1 - inner % block;
    const Ike2Fragments::Slot& f1 = st.slots[0];
    const uint32_t size = f1.offset + IKE_PAYLOAD_HEADER_SIZE + iv + inner + pad + 1 + icv;
    uint8_t* d = m->replaceDatagram(size);
    if (d == nullptr) return false;
    // Everything in front of the fragment payload comes from fragment 1, the one that may carry
    // leading payloads. The type byte and the length copied with it still describe the fragment
    // and are corrected next.
    memcpy(d, f1.bytes, f1.offset);
    const uint32_t ho = m->headerOffset;
    d[namingByte(d, ho, f1.offset)] = IKE2_PLD_E;
    ikePut32(d + ho + 24, size - ho);
    uint8_t* e = d + f1.offset;
    e[0] = f1.bytes[f1.offset];
    e[1] = 0;
    ikePut16(e + 2, (uint16_t)(size - f1.offset));
    memset(e + 4, 0, iv);
    uint8_t* w = e + 4 + iv;
    for (unsigned i = 0; i < total; ++i) {
        const Ike2Fragments::Slot& s = st.slots[i];
        const uint32_t n = ikeGet16(s.bytes + s.offset + 2) - kFragmentHeader - iv;
        memcpy(w, s.bytes + s.offset + kFragmentHeader + iv, n);
        w += n;
    }
    memset(w, 0, pad);
    w += pad;
    *w++ = (uint8_t)pad;
    memset(w, 0, icv);
    // The short rendering reads the fragment count from here.
    if (icv >= 2) {
        // The count is stored low byte first at the very end of the payload, where the short
        // printPldEF looks for it. A checksum area under two bytes has no room for it.
        w[icv - 2] = (uint8_t)total;
        w[icv - 1] = (uint8_t)(total >> 8);
    }
    return true;
}

// True means out now holds the first fragment and its list the others, all encrypted, so the
// caller has nothing left to protect. With an exchange given, it runs during forming, on plain
// text. Without one, it runs at sending and works from the copy kept earlier, as out itself is
// encrypted by then.
bool fragmentMessage(IkeOutMessage* out, IkeSa* sa, Ike2Exchange* x, IkePayload enc, unsigned int grow,
                     IkeLogBuffer* log) {
    Ike2Crypto* keys = keysOf(sa);
    if (keys == nullptr) return false;
    std::vector<uint8_t> plain;
    uint32_t encOffset = 0;
    if (x != nullptr) {
        encOffset = (uint32_t)(enc.bytes() - out->data());
        if (!(sa->flags & IKE_SA_FRAGMENTING)) {
            // Not fragmenting yet: keep what a later sending may split.
            const unsigned goal = x->stub != nullptr ? x->stub->goal : 0;
            if (isUnsplitGoal(goal) || !(sa->flags & kFragmentingMask)) return false;
            // The copy is taken before padding and encryption, since a split has to start from
            // plain text. False lets the caller go on and protect the message whole.
            out->plainEncOffset = encOffset;
            out->plain.assign(out->data(), out->data() + out->size());
            return false;
        }
        // Size and growth are compared with the marker included, as IKE2_FRAGMENT_SIZE limits the
        // whole datagram.
        if (out->size() + grow <= IKE2_FRAGMENT_SIZE) return false;
        out->wholeLength = out->size() + grow - IKE_NON_ESP_MARKER_SIZE;
        if (!x->postform(out)) return false;  // the error is recorded: the caller sees the exchange aborted
        plain.assign(out->data(), out->data() + out->size());
    } else {
        if (out->plain.empty()) return false;
        plain = std::move(out->plain);
        out->plain.clear();
        encOffset = out->plainEncOffset;
        out->wholeLength = out->size() - IKE_NON_ESP_MARKER_SIZE;
        // The header as sent (message id, flags, length) replaces the unfinished one.
        memcpy(plain.data(), out->data(), kMarkerAndHeader);
    }
    // The Encrypted payload's length in the unsplit message, for the log.
    ikePut16(plain.data() + encOffset + 2, (uint16_t)(grow + plain.size() - encOffset));
    const uint8_t type = (sa->flags & IKE_SA_V2_FRAG_B) ? IKE2_PLD_EF : IKE2_PLD_EF_PRIVATE;
    std::vector<std::vector<uint8_t>> parts;
    const int r = ike2SplitMessage(sa, *keys, plain, encOffset, type, parts);
    if (r != 0) {
        out->fragmentCount = 0;
        out->fragments.clear();
        if (x != nullptr) {
            // An error already held by the exchange is kept. formENC sees the recorded failure
            // through aborted() and stops instead of sending the message whole.
            out->assign(plain.data(), (uint32_t)plain.size());
            if (x->result == 0 || x->result == IKE_RESULT_NOT_STARTED || x->result == IKE2_STATUS_CREATED)
                x->error(IKE2_RESULT_ENCRYPT, (uint32_t)r);
        } else {
            // The plain copy goes back into the message, so a later sending can try the split
            // again.
            out->plain = std::move(plain);
        }
        return false;
    }
    // The first fragment takes the place of the message itself and the others go into the list, so
    // fragmentCount is one more than the list's size.
    out->assign(parts[0].data(), (uint32_t)parts[0].size());
    out->fragments.clear();
    for (size_t i = 1; i < parts.size(); ++i) out->fragments.push_back({std::move(parts[i])});
    out->fragmentCount = (uint16_t)parts.size();
    if (log != nullptr && out->log.on()) {
        IkePayload(plain.data() + encOffset).printHdr("E", out->log, 2);
        out->log.format("->EF[...](:%u){", (unsigned)parts.size());
        out->log << log->text() << "}";
    }
    return true;
}

// Finds the first fragment payload of either type, limited by the smaller of the header's length
// and the bytes received. It promises no more than five bytes of payload, so callers must check
// the length before they read number or total.
IkePayload lookupFragmPld(IkeInMessage* m) {
    const uint8_t* d = m->bytes() + m->headerOffset;
    const uint32_t avail = m->size() - m->headerOffset;
    if (avail < IKE_HEADER_SIZE) return IkePayload();
    uint32_t end = IkeHeader(d).length();
    if (end > avail) end = avail;
    uint8_t t = d[16];
    uint32_t at = IKE_HEADER_SIZE;
    while (t != 0 && at + IKE_PAYLOAD_HEADER_SIZE <= end) {
        const uint16_t len = ikeGet16(d + at + 2);
        if (len < 5 || len > end - at) break;
        if (isFragmentType(t)) return IkePayload(d + at);
        t = d[at];
        at += len;
    }
    return IkePayload();
}

bool checkPldEF(IkeInMessage* m, IkePayload p) {
    if (p.length() < kFragmentHeader) {
        m->setError(IKE2_ERR_PAYLOAD_LENGTH);
        return false;
    }
    const uint16_t n = fragmentNumber(p), total = fragmentTotal(p);
    // A fragment payload numbered above 1 has to follow the IKE header directly, as
    // ike2SplitMessage builds it; fragment 1 may have payloads before it. So 0, 4 of 3, and a
    // fragment 2 behind another payload are all refused.
    const bool first = p.bytes() == m->firstPayload().bytes();
    if (n == 0 || n > total || (n > 1 && !first)) {
        m->setError(IKE2_ERR_FRAGMENT_NUMBER);
        return false;
    }
    return true;
}

// Printing takes two steps. Without an SA it writes the short form, such as (#1:3){...}. The call
// with an SA expects that text at the end of out, cuts its last six characters, the closing
// bracket and {...}, and then adds the IV and checksum before closing the bracket again.
void printPldEF(IkePayload p, IkeLogBuffer& out, unsigned int vids, IkeSa* sa) {
    (void)vids;
    if (sa == nullptr) {
        out.format("(#%u:%u){...}", (unsigned)fragmentNumber(p), (unsigned)fragmentTotal(p));
        return;
    }
    std::string& t = out.text();
    t.erase(t.size() >= 6 ? t.size() - 6 : 0);
    const Ike2Crypto* keys = keysOf(sa);
    if (out.level() > 2 && keys != nullptr && p.length() >= kFragmentHeader + keys->ivLen + keys->icvLen) {
        out.format(", IV[%u]=", (unsigned)keys->ivLen);
        printHexBuffer(p.bytes() + kFragmentHeader, keys->ivLen, out, true);
        out.format(", ICV[%u]=", (unsigned)keys->icvLen);
        printHexBuffer(p.bytes() + p.length() - keys->icvLen, keys->icvLen, out, true);
    }
    out << ")";
}

void printPldEF(IkePayload p, IkeLogBuffer& out) {
    IkePayload(p).printHdr("EF", out, 2);
    const uint16_t len = p.length();
    // Reads the fragment count that ike2RebuildFragments left in the last two bytes, so it makes
    // sense only for a rebuilt payload.
    const unsigned count = len >= 2 ? (unsigned)p.bytes()[len - 2] | (unsigned)p.bytes()[len - 1] << 8 : 0;
    out.format("[...](:%u)->E[%u]", count, (unsigned)len);
}

// True means the fragment was dealt with: stored while others are awaited, or dropped as a
// duplicate. False covers a message without a fragment, a failure, and the last fragment, after
// which m holds the rebuilt message. The caller tells a refused message apart by the error set on
// m.
bool newFragment(Ike2Exchange* x, IkeInMessage* m) {
    IkeSa* sa = x->sa();
    Ike2Fragments& st = x->fragments;
    const IkePayload p = lookupFragmPld(m);
    if (!p) {
        // Once one fragment is stored, a whole message no longer fits this exchange.
        if (st.count != 0) m->setError(IKE2_ERR_UNFRAGMENTED);
        return false;
    }
    Ike2Crypto* keys = keysOf(sa);
    if (keys == nullptr) {
        m->setError(IKE2_ERR_TAMPERED);
        return false;
    }
    // Number and total are read only when the payload holds them.
    if (p.length() < kFragmentHeader) {
        m->setError(IKE2_ERR_PAYLOAD_LENGTH);
        return false;
    }
    const uint16_t n = fragmentNumber(p), total = fragmentTotal(p);
    if (st.count != 0) {
        if (total != st.slotCount()) {
            m->setError(IKE2_ERR_FRAGMENT_TOTAL);
            logInvalid(sa, m);
            return false;
        }
        if (n == 0 || n > total) {
            m->setError(IKE2_ERR_FRAGMENT_NUMBER);
            return false;
        }
        // A duplicate is recognised by its filled slot before any decryption, and the stored
        // fragment stays as it is.
        if (st.slots[n - 1].bytes != nullptr) {
            ++sa->stats.oldReceived;
            if (sa->logLevel() > 1)
                ikeLogger->logEvent(sa->logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4,
                                    LOG_MSG_IKE_RCVD_OLD_MESSAGE_FRAGMENT, (uint32_t)n, m->addressText);
            return true;
        }
    }
    // The smallest content is the IV, the Pad Length byte and the checksum. With an 8-byte IV and
    // a 16-byte checksum, that makes a payload of 8 + 25 = 33 bytes.
    if (p.length() - kFragmentHeader < (uint32_t)keys->ivLen + keys->icvLen + 1) {
        m->setError(IKE2_ERR_PAYLOAD_LENGTH);
        return false;
    }
    const uint32_t ho = m->headerOffset;
    const uint32_t hlen = m->header().length();
    if (!m->checkStructure(m->header().nextPayload(), m->firstPayload(),
                           hlen > IKE_HEADER_SIZE ? hlen - IKE_HEADER_SIZE : 0, IKE_CHECK_ARRIVAL, sa)) {
        logInvalid(sa, m);
        return false;
    }
    if (total > IKE2_MAX_FRAGMENTS) {
        m->setError(IKE2_ERR_FRAGMENT_TOTAL);
        logInvalid(sa, m);
        return false;
    }
    // The datagram joins the store as a copy, decrypted there in place.
    const uint32_t size = m->size();
    const uint32_t pldOffset = (uint32_t)(p.bytes() - m->bytes());
    const uint32_t end = size - m->trailing;
    if (end < pldOffset + p.length() || end - ho < keys->icvLen) {
        m->setError(IKE2_ERR_PAYLOAD_LENGTH);
        return false;
    }
    // The copy belongs to this method until a slot takes it over. A return added before that point
    // must free it, and one added after it must not.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr) {
        x->error(IKE2_RESULT_DECRYPT, CP_NO_MEMORY);
        return false;
    }
    memcpy(copy, m->bytes(), size);
    printPldEF(p, m->log, 0, sa);
    uint8_t pad = 0;
    const int r = openFragment(sa, *keys, copy + ho, pldOffset - ho, end - ho - keys->icvLen, pad);
    if (r != 0) {
        free(copy);
        if (m->log.on()) m->log << "{...}";
        if (r == IKE2_TAMPERED) {
            if (sa->logLevel() > 0)
                ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4,
                                    LOG_MSG_IKE_RCVD_TAMPERED_MESSAGE_INTEGRITY, m->addressText, m->log.c_str());
            m->log.clear();
            m->setError(IKE2_ERR_TAMPERED);
            return false;
        }
        m->logReceived(x);
        if (x->result == 0 || x->result == IKE_RESULT_NOT_STARTED || x->result == IKE2_STATUS_CREATED)
            x->error(IKE2_RESULT_DECRYPT, (uint32_t)r);
        return false;
    }
    // The window, the message's state and the SA's fragmenting flag change only now, after the
    // checksum has been verified.
    if (x->isResponder() && x->window != nullptr) x->window->approveExchange(x);
    m->setState(kStageAccepted);
    peerFragments(sa);
    // The total comes from a verified fragment, because later ones are compared with the slot
    // count it sets.
    if (st.count == 0) st.prepare(total);
    if (st.slotCount() != total) {  // no memory for the slot array
        free(copy);
        x->error(IKE2_RESULT_DECRYPT, CP_NO_MEMORY);
        return false;
    }
    // The slot index is bounded here, not only by the chain's check.
    if (n == 0 || n > total) {
        free(copy);
        m->setError(IKE2_ERR_FRAGMENT_NUMBER);
        return false;
    }
    st.slots[n - 1] = {copy, size, pldOffset};
    ++st.count;
    // The length now covers the fragment header, IV and inner data alone. A payload of 264 bytes
    // with a 16-byte checksum and a pad of 7 becomes 240; with a 16-byte IV, that leaves 216 inner
    // bytes. openFragment's pad check keeps the result from falling below header and IV.
    const uint16_t shortened = (uint16_t)(p.length() - keys->icvLen - 1 - pad);
    ikePut16(copy + pldOffset + 2, shortened);
    // Each fragment's header and IV count too, so the sum runs somewhat ahead of the inner data.
    st.runningTotal += shortened;
    if (st.runningTotal > kMaxReassembled) {
        m->setError(IKE2_ERR_REASSEMBLED_TOO_LARGE, IKE_MSG_N_INVALID_SYNTAX);
        logInvalid(sa, m);
        st.release();
        return false;
    }
    if (st.count < total) {
        if (sa->logLevel() > 1)
            ikeLogger->logEvent(sa->logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                LOG_MSG_IKE_RCVD_MESSAGE_FRAGMENT, (uint32_t)n, m->addressText, m->log.c_str());
        return true;
    }
    if (sa->logLevel() > 1)
        ikeLogger->logEvent(sa->logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_RCVD_MESSAGE_FRAGMENT_FINAL, (uint32_t)n, m->addressText, m->log.c_str());
    m->log.clear();
    if (!ike2RebuildFragments(st, keys->ivLen, keys->icvLen, keys->blockLen, m)) {
        x->error(IKE2_RESULT_DECRYPT, CP_NO_MEMORY);
        return false;
    }
    (void)m->checkHeader();  // a refusal sets the message's error
    // This state makes procENC take the inner payloads as they are instead of decrypting again.
    // The slots stay filled until procENC has accepted the structure and releases them.
    m->setState(IKE_MSG_REASSEMBLED);
    return false;
}

// Handles a fragment that belongs to an exchange already dealt with. True means it was consumed,
// even if malformed; false leaves the message to other handling.
bool oldFragment(const IkeExchangeStub* slot, IkeInMessage* m) {
    IkeSa* sa = slot->sa;
    if (sa == nullptr || !(sa->flags & kFragmentingMask)) return false;
    const IkePayload p = lookupFragmPld(m);
    if (!p) return false;
    if (!checkPldEF(m, p)) return true;
    if (sa->logLevel() > 1)
        ikeLogger->logEvent(sa->logIdent(), IKE_ARG_U32 | IKE_ARG_STR << 4, LOG_MSG_IKE_RCVD_OLD_MESSAGE_FRAGMENT,
                            (uint32_t)fragmentNumber(p), m->addressText);
    peerFragments(sa);
    const bool answered = slot->exchange == nullptr || slot->exchange->isResponder();
    // Only fragment 1 triggers the resend, so a request repeated in several fragments gets the
    // answer once and not once for each. There must also be a stored answer with a nonzero send
    // count.
    if (fragmentNumber(p) == 1 && answered && !slot->lastMessage.empty() && (slot->lastMessage.sendCount & 0x7F) != 0)
        slot->lastMessage.send(slot, m->local, m->remote, 0);
    return true;
}

// Opens a message that consists of one fragment, without touching the exchange's store or the
// message's bytes. length is the capacity of out on entry and the size of the inner data on
// success; on failure it keeps its value.
bool decryptSingleFragment(IkeSa* sa, IkeInMessage* m, IkePayload p, unsigned char* out, unsigned int& length) {
    if (sa == nullptr || !(sa->flags & kFragmentingMask)) return false;
    if (!checkPldEF(m, p)) {
        m->errorWord &= 0x0F;  // a probe: no error stays recorded
        return false;
    }
    Ike2Crypto* keys = keysOf(sa);
    if (keys == nullptr || !keys->keyed()) return false;
    const uint32_t data = p.length() - kFragmentHeader;
    if (fragmentTotal(p) != 1 || data < (uint32_t)keys->ivLen + keys->icvLen + 1 || length < data - keys->icvLen)
        return false;
    const uint32_t ho = m->headerOffset;
    const uint8_t* hdr = m->bytes() + ho;
    const uint32_t pldOffset = (uint32_t)(p.bytes() - hdr);
    const uint32_t end = m->size() - m->trailing - ho;
    if (end < pldOffset + p.length()) return false;
    const uint32_t ivOffset = pldOffset + kFragmentHeader;
    // The checksum closes the fragment payload: bytes behind it are neither
    // checked nor decrypted into out, which holds only the payload's data.
    const uint32_t icvOffset = pldOffset + p.length() - keys->icvLen;
    if (ike2DecryptMessage(sa, *keys, hdr, out, ivOffset, icvOffset) != 0) return false;
    // For a payload of 72 bytes with a 16-byte IV and checksum, data is 64, so length must be at
    // least 48 on entry. 32 bytes are decrypted, and a pad of 5 found in the last of them leaves a
    // length of 26.
    const uint32_t plainLen = data - keys->icvLen - keys->ivLen;
    const uint8_t pad = out[plainLen - 1];
    if ((uint32_t)pad + 1 > plainLen) return false;
    length = plainLen - pad - 1;
    return true;
}

// Both fragment types share the same handlers, so a peer may use either. The assignments pick the
// matching printPldEF overload by its signature. Ike2Exchange::preprocess and formENC reach this
// code through the table, so it must be filled before messages are handled.
void ike2SetFragmentUnit() {
    ikeSetPayloadHandlers(2, IKE2_PLD_EF, checkPldEF, printPldEF);
    ikeSetPayloadHandlers(2, IKE2_PLD_EF_PRIVATE, checkPldEF, printPldEF);
    ikeProtocol.printEFShort = printPldEF;
    ikeProtocol.fragment2 = fragmentOnSend;
    Ike2UnitOps& units = ike2UnitTable();
    units.newFragment = newFragment;
    units.oldFragment = oldFragment;
    units.fragmentMessage = fragmentMessage;
}

// Received message processing: a message that found its IKE SA runs on the
// SA's thread, is bound to its exchange and walked through the payload rows
// of the exchange's current step.
#include "ike/ike_rcvd.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ike/ike_exchange.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike/ike_version.h"
#include "ike/ike_vid.h"

namespace {

// Takes a received message to its SA and through its exchange. receive finds the exchange, checks
// the peer's SPI, copies the exchange's conditions into the message, has the version decrypt it,
// runs the step function and then processPayloads, which matches payloads against the script's
// rows. Errors are recorded in the message, not thrown or returned in detail; receive lets the
// exchange judge them before the script moves on and the SA steps the exchange. IkeRcvdMessage is
// the queued form that owns the bytes, and clone moves that ownership to the copy.
typedef basekit::ObjectLevelLockable::Lock Lock;

std::atomic<long> g_live{0};

// Bits 4 and 5 say what a missing payload means, so flags of 0x20 give kind 2. Kind 0 is mandatory
// and its absence stops the message; kind 1 is tried even when its condition is false and sets the
// condition on success; kind 2 clears its condition when absent; kind 3 is simply optional.
unsigned rowKind(const IkeScript& r) { return (r.flags >> 4) & 3; }

// With the top bit set, the low seven bits index condBytes and the next eight are the value:
// 0x8102 stores 2 in condBytes[2]. An index of 5 or more is ignored. Without the top bit the word
// is a mask of message flags.
void setCondition(IkeInMessage* m, uint16_t cond) {
    if (cond & 0x8000) {
        if ((cond & 0x7F) < 5) m->condBytes[cond & 0x7F] = (uint8_t)(cond >> 7);
    } else {
        m->msgFlags |= cond;
    }
}

void clearCondition(IkeInMessage* m, uint16_t cond) {
    if (cond & 0x8000) {
        if ((cond & 0x7F) < 5) m->condBytes[cond & 0x7F] = 0;
    } else {
        m->msgFlags &= ~(uint32_t)cond;
    }
}

int saLevel(IkeExchange* x) { return x->sa() != nullptr ? x->sa()->logLevel() : 0; }

}  // namespace

// ---- the event ----

IkeRcvdMessage::IkeRcvdMessage(const IkeIpPort& r, const IkeIpPort& l, const uint8_t* data, uint32_t size)
    : IkeInMessage(r, l, nullptr, size), owned_(static_cast<uint8_t*>(malloc(size ? size : 1))) {
    if (owned_ != nullptr && size != 0) memcpy(owned_, data, size);
    data_ = owned_;
    // With no buffer the size must be 0 too; getSa then sees less than a header and returns null.
    if (owned_ == nullptr) size_ = 0;
    ++g_live;
}

IkeRcvdMessage::~IkeRcvdMessage() {
    if (!(msgFlags & IKE_MF_CLONED)) free(owned_);
    --g_live;
}

long IkeRcvdMessage::live() { return g_live.load(); }

IkeEvent* IkeRcvdMessage::clone() {
    auto* c = new IkeRcvdMessage(remote, local, nullptr, 0);
    // The constructor allocates at least one byte even for size 0, which would leak once owned_ is
    // overwritten.
    free(c->owned_);
    c->owned_ = owned_;
    c->data_ = data_;
    c->size_ = size_;
    c->decrypt_ = decrypt_;
    decrypt_ = nullptr;
    c->rebuilt_ = rebuilt_;
    rebuilt_ = nullptr;
    // The copy starts without IKE_MF_CLONED and so frees the shared buffer, while this message
    // gets the flag below and leaves it alone. From then on its bytes are valid only as long as
    // the copy lives, and a second clone would make a second owner.
    c->msgFlags = msgFlags & ~IKE_MF_CLONED;
    c->warnings = warnings;
    c->errorWord = errorWord;
    c->errorDetail = errorDetail;
    c->vids = vids;
    c->condVids = condVids;
    c->payloadCount = payloadCount;
    c->headerOffset = headerOffset;
    memcpy(c->condBytes, condBytes, sizeof condBytes);
    memcpy(c->slots, slots, sizeof slots);
    c->trailing = trailing;
    c->log.setLevel(log.level());
    c->log.text() = log.text();
    memcpy(c->addressText, addressText, sizeof addressText);
    c->cloned_ = true;
    msgFlags |= IKE_MF_CLONED;
    return c;
}

void IkeRcvdMessage::killEvent() {
    if (ikeLogger != nullptr && ikeLogger->level > 1)
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, addressText);
    delete this;
}

IkeSa* IkeRcvdMessage::getSa() {
    if (size_ < (uint32_t)headerOffset + IKE_HEADER_SIZE) return nullptr;
    const IkeVersionOps* version = ikeVersionOps(major());
    return version != nullptr ? version->getSa(this) : nullptr;
}

bool IkeRcvdMessage::equal(IkeEvent* other, IkeSa* sa) {
    if (other == nullptr || !other->comparable()) return false;
    auto* o = static_cast<IkeInMessage*>(other);
    // Lengths and bytes count from each message's own headerOffset, so 304 bytes at offset 4 can
    // equal 300 bytes at offset 0. The length test must come first, as memcmp reads that many
    // bytes from both.
    const uint32_t mine = size() - headerOffset, theirs = o->size() - o->headerOffset;
    if (mine != theirs || memcmp(bytes() + headerOffset, o->bytes() + o->headerOffset, mine) != 0) return false;
    if (sa != nullptr) {
        if (sa->logLevel() > 1) {
            const TLogIdent ident = sa->logIdent();
            ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_IDENTICAL_ONE, addressText);
        }
        sa->countDuplicate();
    }
    return true;
}

// ---- processing ----

void IkeInMessage::logReceived(IkeExchange* x) {
    if (msgFlags & IKE_MF_NO_RCVD_LOG) return;
    // Marked before the level is tested, so later calls for this message return at once whatever
    // the level.
    msgFlags |= IKE_MF_NO_RCVD_LOG;
    const int level = saLevel(x);
    if (level <= 1) return;
    const TLogIdent ident = x->logIdent();
    ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_RCVD_MESSAGE, addressText, log.c_str());
    if (hasError() && describeWarnings(x))
        ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_IGNORED_MESSAGE_FLAWS, log.c_str());
}

// Runs the rows between stepRow and the next step or end row, in passes from order 7 downwards.
// During the passes slots[i] is the 1-based number of the row that claimed payload i, or 0 while
// it is unclaimed. Returns false when an error or an aborted exchange stops the work; the caller
// finds out which from the message and the exchange.
bool IkeInMessage::processPayloads(IkeExchange* x, const IkeScript* stepRow) {
    const unsigned major = this->major();
    const int level = saLevel(x);
    // Taken once up front, so a vendor id that a handler adds during this call does not open
    // further rows.
    const uint32_t rowVids = condVids | vids;

    // The message's payloads in chain order.
    IkePayload pl[IKE_MAX_PAYLOADS];
    uint8_t types[IKE_MAX_PAYLOADS];
    unsigned n = 0;
    auto listPayloads = [&] {
        n = 0;
        const IkeHeader hh = header();
        uint8_t t = hh.nextPayload();
        IkePayload p = firstPayload();
        const uint32_t within = messageLength();
        // Guards the unsigned subtraction: a stated length of 20 against the 28-byte header gives
        // 0, not a huge remainder.
        uint32_t left = within > IKE_HEADER_SIZE ? within - IKE_HEADER_SIZE : 0;
        while (t != 0 && n < IKE_MAX_PAYLOADS && left >= IKE_PAYLOAD_HEADER_SIZE) {
            const uint16_t len = p.length();
            // A length below the payload header could keep the walk from advancing, and one above
            // left would run past the message. Either ends the list with the payloads found so
            // far.
            if (len < IKE_PAYLOAD_HEADER_SIZE || len > left) break;
            pl[n] = p;
            types[n] = t;
            ++n;
            t = p.next();
            left -= len;
            p = p.following();
        }
    };
    listPayloads();
    memset(slots, 0, sizeof slots);
    // An encrypted payload opened by its row leaves the inner payloads behind
    // it in the decrypted copy: the later passes see them.
    bool plainAtStart = (msgFlags & IKE_MF_DECRYPT_COPY) == 0;

    const IkeScript* first = stepRow + 1;
    // The row number is stored in a byte of slots, so a step can have at most 255 payload rows.
    unsigned rows = 0;
    while (!first[rows].isStep() && !first[rows].isEnd()) ++rows;

    auto malformed = [&](unsigned pass, uint8_t type) {
        if (pass == 7 && !log.empty()) logReceived(x);
        if (level > 0) {
            IkeLogBuffer why(3);
            describeError(why);
            ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED,
                                pldNum2Name(type, major, rowVids), why.c_str());
        }
        return false;
    };

    int pass = 7;
    while (pass >= 0) {
        for (unsigned k = 1; k <= rows; ++k) {
            const IkeScript& r = first[k - 1];
            if ((int)(r.flags & IKE_ROW_ORDER_MASK) != pass) continue;
            if (!ikeVariantMatch(r.variant(), x->variant())) continue;
            if (r.vid != 0 && !(rowVids & ikeVidBit(r.vid))) continue;
            const unsigned kind = rowKind(r);
            bool holds = ikeCondition(r.cond, condBytes, msgFlags & 0xFFFF);
            if (r.flags & IKE_ROW_INVERT) holds = !holds;
            if (!holds && kind != 1) continue;
            bool taken = false;
            for (unsigned i = 0; i < n; ++i) {
                if (types[i] != r.pld || slots[i] != 0) continue;
                // A handler that returns false without an error declines the payload, which stays
                // unclaimed for another row of the same type. The error is tested first, because
                // it ends the message whatever the handler returned.
                const bool ok = r.proc(x, this, pl[i], r.param);
                if (hasError()) return malformed((unsigned)pass, r.pld);
                if (!ok) continue;
                slots[i] = (uint8_t)k;
                taken = true;
                if (x->aborted()) return false;
                if (kind == 1 && !holds && !(r.flags & IKE_ROW_INVERT)) {
                    setCondition(this, r.cond);
                    holds = true;
                }
                if (!(r.flags & IKE_ROW_REPEAT)) break;
            }
            // The handler is called with a null payload and must accept one. If it succeeds, the
            // row counts as satisfied and even a mandatory payload may be missing.
            if (!taken && (r.flags & IKE_ROW_CALL_IF_ABSENT)) {
                const bool ok = r.proc(x, this, IkePayload(nullptr), r.param);
                if (hasError()) return malformed((unsigned)pass, r.pld);
                if (ok) {
                    if (x->aborted()) return false;
                    taken = true;
                }
            }
            if (taken) continue;
            if (kind == 2 && !(r.flags & IKE_ROW_INVERT)) clearCondition(this, r.cond);
            if (kind != 0) continue;
            if (pass == 7) logReceived(x);
            setError(142, 16, r.pld);
            if (level > 0) {
                IkeLogBuffer name(3);
                name << pldNum2Name(r.pld, major, rowVids);
                IkeNtf2Name(r.pld, major, IkePayload(nullptr), r.param, rowVids, name);
                ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_NO_MANDATORY_PAYLOAD, name.c_str());
            }
            return false;
        }
        if (pass == 7) logReceived(x);
        // A row has decrypted the message, so the chain is listed again from the decrypted copy.
        // Only the claim on payload 0 is carried over, since other indexes may now name different
        // payloads. Clearing plainAtStart makes this happen once.
        if (plainAtStart && (msgFlags & IKE_MF_DECRYPT_COPY) && n != 0 && slots[0] != 0) {
            const uint8_t opened = slots[0];
            plainAtStart = false;
            listPayloads();
            memset(slots, 0, sizeof slots);
            slots[0] = opened;
        }
        // Finds the highest order below the current one: rows with orders 7, 3 and 0 give passes
        // 7, 3, 0 and then -1, which ends the loop.
        int next = -1;
        for (unsigned k = 0; k < rows; ++k) {
            const int o = (int)(first[k].flags & IKE_ROW_ORDER_MASK);
            if (o < pass && o > next) next = o;
        }
        pass = next;
    }

    // Order and leftovers.
    unsigned highest = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (slots[i] != 0) {
            const IkeScript& r = first[slots[i] - 1];
            // Payloads claimed by rows 1, 3, 2 in chain order raise the warning if row 2 is marked
            // ordered, because highest is already 3. The message is still accepted.
            if ((r.flags & IKE_ROW_ORDERED) && slots[i] < highest) warnings |= IKE_WARN_ORDER;
            if (slots[i] > highest) highest = slots[i];
            // After this loop slots has another meaning: 0 for a claimed payload, the payload type
            // for one that was ignored.
            slots[i] = 0;
            continue;
        }
        if (major == 1 || pl[i].critical()) {
            setError(143, 1, types[i]);
            if (level > 0) {
                IkeLogBuffer name(3);
                name << pldNum2Name(types[i], major, rowVids);
                IkeNtf2Name(types[i], major, pl[i], 0, rowVids, name);
                ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_UNEXPECTED_PAYLOAD, name.c_str());
            }
            return false;
        }
        warnings |= IKE_WARN_UNEXPECTED_PLD;
        slots[i] = types[i];
    }
    if (level > 1 && describeWarnings(x))
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_IGNORED_MESSAGE_FLAWS, log.c_str());
    if (IkeSa* sa = x->sa()) {
        bool own;
        {
            Lock lock(*sa);
            own = sa->local.port == local.port;
        }
        if (own) sa->setFlags(0, IKE_SA_FOREIGN_PORT);
    }
    return true;
}

void IkeInMessage::receive(IkeSa* sa) {
    sa->countReceived(size_ - headerOffset);
    const IkeHeader h = header();
    const int engineLevel = ikeLogger != nullptr ? ikeLogger->level : 0;
    auto invalid = [&](unsigned id, const char* text) {
        IkeLogBuffer why(3);
        describeError(why);
        ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8, id, addressText, text,
                            why.c_str());
    };

    // 2. An initiator's SA that knows the peer's SPI takes no reply without one.
    if (!sa->isResponder() && h.responderSpi64() == 0 && sa->getPeerSpi() != 0) {
        setError(116, 4);
        if (engineLevel >= 2) invalid(LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, "");
        sa->countInvalid();
        return;
    }
    IkeExchange* x = sa->getExchange(this);
    if (x == nullptr) return;
    const uint32_t flagsAtStart = x->flags;
    const IkeScript* stepRow = nullptr;
    bool taught = false;
    bool judged = true;  // reached step 12 (else the exchange dropped the message)

    do {
        if (!x->isConsistent(this)) {
            if (sa->logLevel() >= 2) invalid(LOG_MSG_IKE_RCVD_INAPPROPRIATE_MESSAGE_REASON, log.c_str());
            break;
        }
        // 5. The peer's SPI.
        const uint64_t known = sa->getPeerSpi();
        const uint64_t said = sa->isResponder() ? h.initiatorSpi64() : h.responderSpi64();
        if (known != 0 && known != said) {
            setError(118, 4);
            break;
        }
        if (known == 0 && h.exchange() == x->exchange()) {
            const unsigned cls = x->exchangeType();
            // The SPI is learned only while none is known and the message belongs to this
            // exchange's type. taught remembers it, so that a peer error can take it back below.
            if (cls == 1 || cls == 2 || cls == 7) {
                sa->peerSPI(h.responderSpi64());
                taught = true;
            }
        }
        // 6. The exchange's view of the message.
        condVids |= x->approvedVids;
        memcpy(condBytes, x->condBytes, sizeof condBytes);
        msgFlags |= x->msgFlagsPreset | (x->flags & IKE_XF_CONDITIONS);
        log.setLevel((uint32_t)(sa->logLevel() > 0 ? sa->logLevel() : 0));
        // 7. Decryption by the version, then the whole chain.
        if (!x->preprocess(this)) {
            if (hasError()) break;
            if (!x->aborted()) {
                x->started();
                return;
            }
            goto advance;
        }
        if (state() <= IKE_MSG_ENCRYPTED) {
            log.clear();
            const IkeHeader hh = header();
            const uint32_t chain = hh.length() >= IKE_HEADER_SIZE ? hh.length() - IKE_HEADER_SIZE : 0;
            if (!checkStructure(hh.nextPayload(), firstPayload(), chain,
                                state() == IKE_MSG_REASSEMBLED ? IKE_CHECK_REASSEMBLED : IKE_CHECK_NORMAL, sa)) {
                if (sa->logLevel() >= 2) invalid(LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, log.c_str());
                break;
            }
        }
        // 8. The step function of the message.
        stepRow = x->msgScript(x->script);
        x->script = stepRow;
        if (IkeStepFn fn = stepRow->step[x->isResponder() ? 1 : 0]) fn(x, this, 0);
        if (x->aborted()) {
            logReceived(x);
            break;
        }
        // 9, 10. The payload rows.
        (void)processPayloads(x, stepRow);  // a stop is the exchange's: its error is recorded there
    } while (false);

    // 11. A message that broke the script: the exchange judges it.
    if (hasError()) {
        sa->countInvalid();
        if (!x->processInvMsg(this)) {
            judged = false;
            goto keep;
        }
    }
advance:
    if (judged) {
        if (state() == IKE_MSG_PEER_ERROR) {
            // A peer error restores just the variant bits from when the message arrived; other
            // flags changed since then stay.
            x->flags = (x->flags & ~IKE_XF_VARIANT_MASK) | (flagsAtStart & IKE_XF_VARIANT_MASK);
            if (taught) sa->peerSPI(0);
            sa->step(x);
            return;
        }
        if (!x->aborted()) {
            // Skips the payload rows: from a step at row 4 with payloads in rows 5 to 7, the
            // script moves to row 8. If the message failed before a step was chosen, the search
            // starts at the current row, so a script already on a step stays there.
            const IkeScript* next = stepRow != nullptr ? stepRow + 1 : x->script;
            while (!next->isStep() && !next->isEnd()) ++next;
            x->script = next;
            x->step(this, 0);
        }
    }
keep:
    // Tested again because the step above may have aborted the exchange. Messages with an error
    // are checked in but not saved.
    if (x->result != IKE_RESULT_NOT_STARTED && !x->aborted()) {
        x->checkIn(this);
        if (!hasError() && size_ != 0) x->saveMessage(this);
    }
    sa->step(x);
}

// Forming, sending and retransmitting an outgoing message.
#include "ike/ike_out_message.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_natka.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "ike/ike_vid.h"
#include "settingstore/server.h"

// Seconds to wait after each send, indexed by the sends already made, with the last entry
// repeating. The first ten waits add up to 21 seconds and every later one is 5.
const IkeBackoff ikeBackoffInitiator = {9, {1, 1, 1, 1, 2, 2, 2, 3, 3, 5}};
// The waits double from 1 to 16 seconds, 31 in all, and then stay at 16.
const IkeBackoff ikeBackoffResponder = {4, {1, 2, 4, 8, 16}};

namespace {

// Vendor ids of the NAT traversal variants: formed only once approved.
const uint32_t kNattVids = ikeVidBit(6) | ikeVidBit(12) | ikeVidBit(18) | ikeVidBit(20) | ikeVidBit(22);

bool conditionHolds(const IkeScript& row, const uint8_t* condBytes, uint32_t condWord) {
    const bool holds = ikeCondition(row.cond, condBytes, condWord);
    return (row.flags & IKE_ROW_INVERT) ? !holds : holds;
}

}  // namespace

// Remembers a row whose payload must wait, along with the offset where it belongs in the message.
// Returns false once the table is full.
bool IkeFormOutMessageHelper::save(uint8_t row) {
    if (count >= kMaxDeferred) return false;
    deferred[count].row = row;
    deferred[count].at = end;
    ++count;
    return true;
}

IkeOutMessage& IkeOutMessage::operator=(IkeOutMessage&& o) noexcept {
    // Moving onto itself must stop here, because clear() would free the very buffer that is to be
    // taken over.
    if (this == &o) return *this;
    clear();
    sendCount = o.sendCount;
    fragmentCount = o.fragmentCount;
    currentPld = o.currentPld;
    peerVids = o.peerVids;
    ownVids = o.ownVids;
    lastSend = o.lastSend;
    fragments = std::move(o.fragments);
    plain = std::move(o.plain);
    plainEncOffset = o.plainEncOffset;
    wholeLength = o.wholeLength;
    log = std::move(o.log);
    data_ = o.data_;
    used_ = o.used_;
    capacity_ = o.capacity_;
    slack_ = o.slack_;
    // The buffer now belongs to this message. Without the null, o.clear() would free it.
    o.data_ = nullptr;
    o.clear();
    return *this;
}

// Replaces the content but keeps the capacity. The bytes must not lie in this message's own
// buffer, which allocate may free before they are copied.
void IkeOutMessage::assign(const uint8_t* bytes, uint32_t n) {
    used_ = 0;
    if (n != 0) memcpy(allocate(n), bytes, n);
}

// Extends the message by n bytes and returns where they start, not zeroed. Growing moves the
// buffer, so every earlier pointer, IkePayload or IkeHeader into it is stale after a call; keep
// offsets instead.
uint8_t* IkeOutMessage::allocate(uint32_t n) {
    if (used_ + n > capacity_) {
        // Growth is rounded up to blocks of 64, so n = 100 adds 128 bytes.
        uint32_t grow = (n + 63) / 64 * 64;
        if (n >= 9) {
            slack_ = 0;
        } else {
            grow += slack_;
            // Small appends come in runs (attributes, short payloads): grow
            // by a slack that widens while runs last, so growth stays amortised.
            if (slack_ <= 1023) slack_ += 64u << (slack_ / 64);
        }
        const uint32_t capacity = capacity_ + grow;
        uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
        if (grown == nullptr) throw std::bad_alloc();
        if (used_ != 0) memcpy(grown, data_, used_);
        free(data_);
        data_ = grown;
        capacity_ = capacity;
    }
    uint8_t* p = data_ + used_;
    used_ += n;
    return p;
}

// Opens a gap of n bytes at offset `at` and links a new payload into the chain there. In a chain
// A, B with X inserted at B, X takes over A's next type, which names B, and A now names X. The
// body is left for the caller to fill.
IkePayload IkeOutMessage::insPld(uint8_t type, uint32_t at, uint32_t n) {
    // Find the byte that points at the payload now at `at`: the header's
    // next-payload byte or the previous payload's.
    uint32_t link = IKE_NON_ESP_MARKER_SIZE + 16;
    for (uint32_t o = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE; o < at && o + IKE_PAYLOAD_HEADER_SIZE <= used_;) {
        const uint16_t len = ikeGet16(data_ + o + 2);
        // A length below the header size is invalid, and a length of 0 would keep the walk on the
        // same spot forever.
        if (len < IKE_PAYLOAD_HEADER_SIZE) break;
        link = o;
        o += len;
    }
    // The tail must be measured before allocate raises used_, and pointers are formed after it
    // because the buffer may have moved.
    const uint32_t tail = used_ - at;
    allocate(n);
    memmove(data_ + at + n, data_ + at, tail);
    IkePayload p(data_ + at);
    p.setNext(data_[link]);
    p.setFlags(0);
    p.setLength((uint16_t)n);
    data_[link] = type;
    currentPld = at;
    return p;
}

// The length runs from currentPld to the end of the message, so this fits only the last payload.
// It fails, leaving the old length, when no payload is current or the size does not fit in 16
// bits.
bool IkeOutMessage::updatePldLen() {
    const uint32_t len = used_ - currentPld;
    if (currentPld == 0 || len > 0xFFFF) return false;
    ikePut16(data_ + currentPld + 2, (uint16_t)len);
    return true;
}

// Gives the buffer back as well as resetting the fields, so the destination of a move and a new
// message both start from nothing.
void IkeOutMessage::clear() {
    free(data_);
    data_ = nullptr;
    used_ = capacity_ = slack_ = 0;
    sendCount = 0;
    fragmentCount = 0;
    currentPld = 0;
    peerVids = ownVids = 0;
    lastSend = 0;
    fragments.clear();
    plain.clear();
    plain.shrink_to_fit();
    plainEncOffset = wholeLength = 0;
    log.release();
    log.setLevel(0);
    log.indent = 0;
}

void IkeOutMessage::newMessage(IkeExchange* x, IkeFormOutMessageHelper& fs) {
    clear();
    fs.clear();
    IkeSa* sa = x->sa();
    // A sent message's payload texts are logged from level 2 on: below it,
    // and at -1 (a rule without a level of its own, which the buffer holds
    // as all bits set), they would be made for nothing at every message.
    const int level = (int)x->resultLog.level();
    log.setLevel(level >= 2 ? (uint32_t)level : 0);
    allocate(64);
    // The block of 64 bytes stays allocated, but the used part is cut back to the marker and
    // header, so the first payloads fit without growing.
    used_ = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE;
    memset(data_, 0, used_);
    IkeHeader h = header();
    if (sa != nullptr) {
        const uint64_t peer = sa->getPeerSpi();
        // The header names the SPIs by role, so which of them is ours depends on whether we are
        // the responder.
        h.setInitiatorSpi(sa->isResponder() ? peer : sa->mySpi);
        h.setResponderSpi(sa->isResponder() ? sa->mySpi : peer);
        h.setVersion(sa->version);
    }
    h.setExchange(x->exchange());
    peerVids = x->approvedVids;
    ownVids = x->offeredVids;
    fs.end = used_;
}

// Builds the message from the script rows after the current step. The first walk lets each
// matching row append its payload or defers it; the deferred rows then run in numbered passes, and
// the result is logged, checked and sent. A false return means an abort, a refusal by postform or
// a wait for a query. In the last case a later call with `start` set to the waiting row's marker
// continues with the same fs. Without an event the function ends after the first walk.
bool IkeOutMessage::form(IkeExchange* x, IkeEvent* event, uint16_t start, IkeFormOutMessageHelper& fs) {
    const IkeScript* stepRow = x->script;
    // The NAT traversal ids are first removed from what is offered, then come back through the
    // approved set alone.
    const uint32_t formVids = (x->offeredVids & ~kNattVids) | x->approvedVids;
    const IkeScript* row = stepRow + 1;
    // k counts from the step row, so stepRow[k] is the current row and a deferred row can be found
    // again by its number.
    uint8_t k = 1;
    // Markers 0xE000 + k belong to this walk and 0xF000 + row to the deferred rows. A start of
    // 0xE003 skips rows 1 and 2 and resumes row 3, whose handler sees 0 in place of its marker. A
    // start above 0xEFFF skips the whole walk, but `row` must still move on to the next step.
    if (start <= 0xEFFF) {
        for (; !row->isStep() && !row->isEnd(); ++row, ++k) {
            const uint16_t marker = (uint16_t)(0xE000 + k);
            if (marker < start) continue;
            if (!ikeVariantMatch(row->variant(), x->variant())) continue;
            if (row->vid != 0 && !(formVids & ikeVidBit(row->vid))) continue;
            if (!conditionHolds(*row, x->condBytes, x->flags & IKE_XF_CONDITIONS)) continue;
            // A row resumed after its query answered chains what it appended
            // before it waited too (the walk stopped before chaining it).
            const uint32_t before = marker == start ? fs.end : used_;
            if (!row->form(x, this, 0, event, row->param, marker == start ? 0 : marker))
                (void)fs.save(k);  // no script defers more than the eight rows kept
            if (x->aborted()) return false;
            if (event != nullptr && x->pendingQuery != nullptr) return false;
            if (used_ > before) {
                // Chain what the handler appended under the row's type.
                data_[fs.lastPld] = row->pld;
                uint32_t o = before, last = before;
                while (o + IKE_PAYLOAD_HEADER_SIZE <= used_) {
                    IkePayload p(data_ + o);
                    const uint8_t critical = (row->flags & IKE_ROW_CRITICAL) ? IKE_PAYLOAD_CRITICAL : 0;
                    // The critical bit is set or cleared to suit the row, while the other flag
                    // bits written by the handler are kept.
                    p.setFlags((uint8_t)((p.flags() & ~IKE_PAYLOAD_CRITICAL) | critical));
                    p.setNext(row->pld);
                    last = o;
                    if (p.length() < IKE_PAYLOAD_HEADER_SIZE) break;
                    o += p.length();
                }
                data_[last] = 0;
                fs.lastPld = last;
                fs.end = used_;
            }
        }
        if (event == nullptr) return true;
    } else {
        while (!row->isStep() && !row->isEnd()) ++row;
    }

    const uint32_t mid = x->MID();
    // The id goes in before the deferred rows run, so a handler that reads the header finds it
    // there. It is copied without conversion and so has to be in network order already.
    memcpy(data_ + IKE_NON_ESP_MARKER_SIZE + 20, &mid, 4);

    // The order number in a row's flags decides, not its place in the script: a deferred row 5 of
    // order 1 runs before row 2 of order 2.
    for (unsigned pass = 1; pass <= 7; ++pass) {
        for (unsigned i = 0; i < fs.count; ++i) {
            const IkeScript& r = stepRow[fs.deferred[i].row];
            if ((r.flags & IKE_ROW_ORDER_MASK) != pass) continue;
            const uint16_t marker = (uint16_t)(0xF000 + fs.deferred[i].row);
            if (marker < start) continue;
            // Reset so that a nonzero value afterwards shows that this handler inserted a payload.
            currentPld = 0;
            const uint32_t before = used_;
            r.form(x, this, fs.deferred[i].at, event, r.param, marker == start ? 0 : marker);
            if (x->aborted()) return false;
            if (event != nullptr && x->pendingQuery != nullptr) return false;
            if (used_ > before && currentPld != 0) {
                const uint32_t added = used_ - before;
                IkePayload p(data_ + currentPld);
                const uint8_t critical = (r.flags & IKE_ROW_CRITICAL) ? IKE_PAYLOAD_CRITICAL : 0;
                p.setFlags((uint8_t)((p.flags() & ~IKE_PAYLOAD_CRITICAL) | critical));
                for (unsigned j = 0; j < fs.count; ++j)
                    if (j != i && fs.deferred[j].at >= currentPld) fs.deferred[j].at += added;
                fs.end += added;
            }
        }
    }

    if (log.on()) {
        // The payload list goes in front of whatever the handlers logged.
        IkeLogBuffer list(log.level());
        const uint32_t vids = peerVids | ownVids;
        const unsigned major = header().major();
        uint8_t type = header().nextPayload();
        uint32_t o = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE;
        while (type != 0 && o + IKE_PAYLOAD_HEADER_SIZE <= used_) {
            IkePayload p(data_ + o);
            // A length that is too short or runs past the end stops the listing, so the printer is
            // not given bytes outside the message.
            if (p.length() < IKE_PAYLOAD_HEADER_SIZE || o + p.length() > used_) break;
            // The Encrypted payload's handler renders it with its inner payloads.
            if (major == 2 && (type == IKE2_PLD_E || type == IKE2_PLD_EF ||
                               (type == IKE2_PLD_EF_PRIVATE && (vids & ikeVidBit(IKE_VID_OWN)))))
                break;
            p.printPld(type, list, major, vids, x->sa(), true);
            type = p.next();
            o += p.length();
        }
        log.text().insert(0, list.text());
    }

    if (stepRow->flags & IKE_ROW_POST_FORM) {
        IkeStepFn fn = stepRow->step[x->isResponder() ? 1 : 0];
        if (fn != nullptr) fn(x, nullptr, 2);
    }
    if (x->aborted() || !x->postform(this)) return false;
    x->heldMessage.clear();
    x->heldMessage.shrink_to_fit();
    // Without a stub the message is formed but not sent.
    if (x->stub != nullptr) send(x->stub, x->localIpPort(), x->remoteIpPort(), x->flags & IKE_XF_REQUESTER);
    // The script moves on only now. Every earlier false return leaves it at this step, which is
    // what lets a waiting message be resumed.
    x->script = row;
    return true;
}

void IkeOutMessage::send(const IkeExchangeStub* stub, const IkeIpPort& local, const IkeIpPort& remote,
                         uint32_t expectsReply) {
    const time_t now = ikeNow();
    // The low seven bits count the sends, and the top bit is a separate flag that asks for a fixed
    // short wait.
    const unsigned sent = sendCount & 0x7F;
    // A repeat within the same second is dropped before any timer is touched. The first send is
    // exempt.
    if (sent != 0 && now == lastSend) return;
    const uint16_t natt = LPARAMS::server.IKE.NATT_PORT.getValue();
    // The buffer always begins with the non-ESP marker, but only traffic from the NAT traversal
    // port carries it on the wire.
    const uint32_t skip = local.port == natt ? 0 : IKE_NON_ESP_MARKER_SIZE;
    IkeSa* sa = stub->sa;
    IkeExchange* x = stub->exchange;
    const unsigned major = used_ >= IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE ? header().major() : 0;
    const int level = sa != nullptr ? sa->logLevel() : 0;

    bool switched = false;
    if (sa != nullptr) {
        const uint32_t saFlags = sa->getFlags();
        const bool using_ = (saFlags & IKE_SA_FRAGMENTING) != 0;
        bool made = false;
        // An SA already fragmenting splits each message that is not yet split. Otherwise splitting
        // is tried once more than three sends went unanswered, that is from the fifth on. IKEv1
        // also needs the peer's vendor id for it, and IKEv2 needs one of the SA's fragmentation
        // flags and leaves the switch to the initiator.
        if (major == 1 && ikeProtocol.fragment1 != nullptr) {
            if ((using_ && fragmentCount == 0) ||
                (!using_ && sent > 3 && (peerVids & ikeVidBit(IKE_VID_FRAGMENTATION)))) {
                ikeProtocol.fragment1(*this, false);
                made = fragmentCount != 0;
            }
        } else if (major == 2 && ikeProtocol.fragment2 != nullptr &&
                   (saFlags & (IKE_SA_V2_FRAG_A | IKE_SA_V2_FRAG_B))) {
            if ((using_ && fragmentCount == 0) || (!using_ && x != nullptr && !x->isResponder() && sent > 3))
                made = ikeProtocol.fragment2(*this, sa);
        }
        if (made) {
            if (!using_) {
                if (level >= 1) {
                    const TLogIdent ident = x != nullptr ? x->logIdent() : sa->logIdent();
                    ikeLogger->logEvent(ident, 0, LOG_MSG_IKE_NO_REPLY_PEER_ACTIVATING);
                }
                switched = true;
            }
            sa->setFlags(IKE_SA_FRAGMENTING);
            // The count restarts at 1 with the top bit kept, so 4 sends become 1 and the waits
            // begin near the short end of the table again.
            sendCount = (uint8_t)((sendCount & 0x80) | 1);
        }
    }
    const bool first = (sendCount & 0x7F) == 0;

    // The datagrams: the message itself, then fragments 2..n.
    std::vector<std::pair<const uint8_t*, uint32_t>> grams;
    // These are pointers into data_ and the fragments, so neither may change until the loop below
    // has sent them all.
    grams.emplace_back(data_ + skip, used_ - skip);
    for (const Fragment& f : fragments)
        if (f.bytes.size() > skip) grams.emplace_back(f.bytes.data() + skip, (uint32_t)f.bytes.size() - skip);

    const bool fragmented = fragmentCount != 0;
    const TLogIdent ident = x != nullptr ? x->logIdent() : (sa != nullptr ? sa->logIdent() : IkeLogger::lid);
    char address[160];
    const unsigned an = printIpInfo(address, local, remote, IKE_SENT);
    auto headerLine = [&](const uint8_t* gram) {
        std::string s(address, an);
        char line[128];
        // A datagram sent with the marker has its header after it, and one sent without starts at
        // the header. The offset lands on the header in both cases.
        s.append(line, IkeHeader(gram + (IKE_NON_ESP_MARKER_SIZE - skip))
                           .print(line, skip == 0 ? 4 : 0, peerVids | ownVids, IKE_SENT, 0));
        return s;
    };
    if (fragmented && first && level >= 2)
        ikeLogger->logEvent(ident, IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_SENDING_FRAGMENTED_MESSAGE_FRAGMENTS, (uint32_t)grams.size(),
                            headerLine(grams[0].first).c_str(), log.c_str());
    if (fragmented && !first && switched && level >= 3)
        ikeLogger->logEvent(ident, IKE_ARG_U32 | IKE_ARG_STR << 4, LOG_MSG_IKE_RE_SENDING_FRAGMENTED_MESSAGE,
                            (uint32_t)grams.size(), headerLine(grams[0].first).c_str());

    if (sa != nullptr && !grams.empty()) {
        // The NAT mapping is kept open by this message: no keepalive is due.
        IkeSa::Lock saLock(*sa);
        if (sa->natKa != nullptr) sa->natKa->noteSent(ikeNow());
    }
    for (size_t i = 0; i < grams.size(); ++i) {
        ikeHost().sendOutMessage(local, remote, grams[i].first, grams[i].second);
        if (sa != nullptr) sa->countSent(grams[i].second, fragmented);
        if (!fragmented) {
            if (sa != nullptr) sa->noteSentSize(grams[i].second);
            if (first && level >= 2)
                ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_SENT_MESSAGE,
                                    headerLine(grams[i].first).c_str(), log.c_str());
            else if (!first && level >= 3)
                ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_RE_SENT_MESSAGE,
                                    headerLine(grams[i].first).c_str());
        } else if (first && level >= 2) {
            ikeLogger->logEvent(ident, IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                LOG_MSG_IKE_SENT_MESSAGE_FRAGMENT, (uint32_t)(i + 1),
                                headerLine(grams[i].first).c_str(), log.c_str());
        } else if (!first && level >= 3) {
            ikeLogger->logEvent(ident, IKE_ARG_U32 | IKE_ARG_STR << 4, LOG_MSG_IKE_RE_SENT_MESSAGE_FRAGMENT,
                                (uint32_t)(i + 1), headerLine(grams[i].first).c_str());
        }
    }
    if (sa != nullptr) {
        // `sent` still holds the count from before a switch to fragments, so that send is counted
        // as a retransmission too.
        if (sent != 0) sa->countRetransmission();
        basekit::ObjectLevelLockable::Lock lock(*sa);
        // Our own sending is no sign of the peer's life: the liveness
        // checks keep their idle rule against what the peer sent.
        sa->lastActivity = now;
    }
    lastSend = now;

    if (expectsReply != 0) {
        // A message without an exchange uses the responder's waits.
        const bool responderTable = x == nullptr || x->isResponder();
        const IkeBackoff& table = responderTable ? ikeBackoffResponder : ikeBackoffInitiator;
        const unsigned count = sendCount & 0x7F;
        // For an initiator a count of 0 waits 1 second, 4 waits 2, and 12 is held at the last
        // entry and waits 5.
        long delay = (sendCount & 0x80) ? 1 : table.waits[count < table.lastIndex ? count : table.lastIndex];
        // The tick delivers a timer once its second has begun: armed within a
        // second already under way, a wait of one second could end a moment
        // after this send, so it waits one second more.
        if (ikeNowFraction() != 0) ++delay;
        if (x != nullptr) {
            time_t deadline = x->deadline;
            // Until the SA has reached the acknowledged state, an initiator gives up sooner. With
            // timeouts of 30 and 10 the deadline moves 20 seconds forward, leaving the short
            // timeout in effect.
            if (!x->isResponder() && sa != nullptr && !sa->reached(IKE_STATE_ACKED)) {
                auto& ike = LPARAMS::server.IKE;
                const long et = ike.EXCHANGE_TIMEOUT.getValue(), set = ike.SHORT_EXCHANGE_TIMEOUT.getValue();
                if (et > set) deadline -= et - set;
            }
            // The wait is cut to end at the deadline: 5 seconds with 3 left becomes 3. Once the
            // deadline has passed it is 1, so the timer still fires and the exchange can be ended.
            if (lastSend + delay > deadline) delay = deadline - lastSend > 0 ? (long)(deadline - lastSend) : 1;
        }
        // The old timer is removed first so that a resend does not leave two running for one
        // exchange.
        stub->delTimer();
        stub->addTimer((uint32_t)delay);
    }
    // The count stops at 127, as one more would carry into the flag in the top bit.
    if ((sendCount & 0x7F) != 127) ++sendCount;
    // Only the first send logs the text; a response kept for the peer's
    // resends keeps no copy of it (a kilobyte per SA at detail level).
    log.release();
}

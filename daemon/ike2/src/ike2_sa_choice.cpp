// The choice of one proposal of a received IKEv2 SA payload: proposal
// numbers rated as protocol sets, each protocol's transform combinations
// searched with an odometer that drops refused elements at once.
#include <string.h>

#include "ike2/ike2_sa_payload.h"
#include "journal/log_ids.h"

namespace {

constexpr uint32_t kNone = 0x80000000u;
constexpr uint32_t kLp = 82;  // the policy's reason id of exchange results

const char* protoName(uint16_t bit) { return bit == IKE2_PB_IKE ? "IKE" : bit == IKE2_PB_AH ? "AH" : "ESP"; }

// Types in odometer order (encryption fastest) with their refusal bits.
const uint32_t kElementBit[5] = {IKE2_RB_ENCR, IKE2_RB_PRF, IKE2_RB_INTEG, IKE2_RB_DH, 0};
// A rating without any of them names no element (the policy's usual
// answer), and the search moves on without looking at the types.
constexpr uint32_t kAnyElement = IKE2_RB_ENCR | IKE2_RB_PRF | IKE2_RB_INTEG | IKE2_RB_DH;

// The odometer over one slot's transforms. Each type's positions are
// chained in wire order and refused ones are skipped (and unlinked from
// the chain as they are passed, refusals being final), so a step costs the
// same with 255 transforms as with 5; the candidate is kept up to date in
// place rather than built for every rating.
struct Search {
    Ike2SaSlot& s;
    unsigned n;
    uint16_t nextSame[256];  // the next position of the same type (n: none)
    uint16_t first[5];       // per type: no position before it is a candidate
    IkeSaParams cand;

    explicit Search(Ike2SaSlot& slot) : s(slot), n((unsigned)slot.type.size()), cand(slot.params) {
        uint16_t last[6] = {};
        for (uint16_t& l : last) l = (uint16_t)n;
        for (unsigned pos = n; pos-- > 0;) {
            const uint8_t type = s.type[pos];
            nextSame[pos] = last[type];
            last[type] = (uint16_t)pos;
        }
        for (unsigned t = 0; t < 5; ++t) first[t] = last[t + 1];
        for (unsigned t = 0; t < 5; ++t)
            if (present(t)) cand.transform[kWords[t]] = s.word[s.current[t]];
    }

    static constexpr unsigned kWords[5] = {2, 4, 1, 5, 4};
    bool present(unsigned t) const { return s.current[t] != 0xFF; }
    // The first candidate of type t at or after pos (n none).
    unsigned live(unsigned pos) const {
        while (pos < n && s.isRefused(pos)) pos = nextSame[pos];
        return pos;
    }
    // The first candidate of type t (n none).
    unsigned firstOf(unsigned t) {
        first[t] = (uint16_t)live(first[t]);
        return first[t];
    }
    // The next candidate of pos's type after pos (n none).
    unsigned after(unsigned pos) {
        nextSame[pos] = (uint16_t)live(nextSame[pos]);
        return nextSame[pos];
    }
    void choose(unsigned t, unsigned pos) {
        s.current[t] = (uint8_t)pos;
        cand.transform[kWords[t]] = s.word[pos];
    }
    // Identical transforms of a type count once: later copies are refused,
    // the first candidate in wire order of each (type, word) is kept. A
    // hash set of the words met (at most 256 of them) finds the copies in
    // one pass.
    void mergeDuplicates() {
        constexpr unsigned kSlots = 512;  // twice the most transforms, so probes stay short
        uint64_t met[kSlots];             // type << 32 | word, 0 empty (type is never 0 here)
        memset(met, 0, sizeof met);
        for (unsigned pos = 0; pos < n; ++pos) {
            if (s.type[pos] == 0 || s.isRefused(pos)) continue;
            const uint64_t key = (uint64_t)s.type[pos] << 32 | s.word[pos];
            unsigned h = (unsigned)((key * 0x9E3779B97F4A7C15ull) >> 55) % kSlots;
            while (met[h] != 0 && met[h] != key) h = (h + 1) % kSlots;
            if (met[h] == key)
                s.refuse(pos);
            else
                met[h] = key;
        }
    }
    // Moves type t to its next candidate and restarts every faster type;
    // false when t has none left or a faster type has none.
    bool advance(unsigned t) {
        const unsigned pos = after(s.current[t]);
        if (pos >= n) return false;
        choose(t, pos);
        for (unsigned lower = 0; lower < t; ++lower) {
            if (!present(lower)) continue;
            const unsigned head = firstOf(lower);
            if (head >= n) return false;
            choose(lower, head);
        }
        return true;
    }
    // The next candidate: a type whose current choice was refused moves
    // first (the slowest such type), otherwise the odometer's lowest type
    // that can move. frozen types do not move.
    // refusedNow: the last rating refused some current choice.
    bool step(uint32_t frozen, bool refusedNow) {
        for (int t = 4; refusedNow && t >= 0; --t) {
            if (!present((unsigned)t) || !s.isRefused(s.current[t])) continue;
            // Faster types restart anyway; a refused slower type must move.
            return advance((unsigned)t);
        }
        // Most steps move the fastest type alone.
        if (present(0) && !(frozen & 1u)) {
            const unsigned pos = after(s.current[0]);
            if (pos < n) {
                choose(0, pos);
                return true;
            }
        }
        for (unsigned t = 1; t < 5; ++t) {
            if (!present(t) || (frozen & (1u << t))) continue;
            if (after(s.current[t]) < n) return advance(t);
        }
        return false;
    }
    const IkeSaParams& candidate() const { return cand; }
};

// Equal in the algorithms a rekey must repeat.
bool sameAlgs(const IkeSaParams& a, const IkeSaParams& b) {
    return a.transform[1] == b.transform[1] && a.transform[2] == b.transform[2] && a.transform[4] == b.transform[4] &&
           a.transform[5] == b.transform[5];
}

void logLine(const Ike2SaParseInput& in, unsigned id, const char* text) {
    if (ikeLogger != nullptr) ikeLogger->logEvent(in.ident, IKE_ARG_STR, id, text);
}

}  // namespace

uint32_t ike2ChooseSa(IkePayload pld, const Ike2SaParseInput& in, Ike2SaRater& rater, Ike2SaChoice& out,
                      const IkeSaParams* current) {
    out = Ike2SaChoice();
    uint32_t bestGroup = kNone;
    bool chosen = false, stop = false, noneAtOnce = false;
    const uint32_t code = ike2ParseSa(pld, in, [&](Ike2SaGroup& g) {
        const int32_t setRating = rater.rateProtoSet(g.protocols);
        if (setRating < 0) {
            out.result = kLp << 16 | 199;
            stop = true;
            return false;
        }
        const uint32_t groupRating = (uint32_t)setRating & 0xFFF;
        if (groupRating >= IKE2_RATING_REFUSED || (bestGroup != kNone && groupRating > bestGroup)) return true;
        IkeSaParams found[2];
        for (int i = 0; i < 2; ++i) {
            Ike2SaSlot& s = g.slot[i];
            if (s.protocol == 0) continue;
            Search search(s);
            search.mergeDuplicates();
            uint32_t best = IKE2_RATING_REFUSED, frozen = 0;
            int index = in.responder ? 0 : -1;
            const bool repeatCurrent = current != nullptr && !in.responder && s.protocol == IKE2_PB_IKE;
            for (;;) {
                const IkeSaParams& c = search.candidate();
                bool refusedNow = false;
                uint32_t r;
                if (repeatCurrent) {
                    r = sameAlgs(c, *current) ? 0 : IKE2_RATING_REFUSED;
                } else {
                    if (out.ratingCalls >= IKE2_SA_MAX_RATINGS) {
                        out.limited = true;
                        break;
                    }
                    ++out.ratingCalls;
                    const int32_t rated = rater.rateTransform(index, g.protocols, c);
                    if (rated < 0) {
                        out.result = kLp << 16 | 199;
                        stop = true;
                        return false;
                    }
                    r = (uint32_t)rated;
                }
                const uint32_t value = r & 0xFFF;
                if (value < IKE2_RATING_REFUSED) {
                    if (value < best) {
                        best = value;
                        found[i] = c;
                        if (in.responder) ++index;
                    }
                    if (value == 0) break;
                    // Named elements are settled: their alternatives are not tried.
                    if (r & kAnyElement)
                        for (unsigned t = 0; t < 5; ++t)
                            if (r & kElementBit[t]) frozen |= 1u << t;
                } else {
                    if (!in.responder) {
                        stop = true;
                        return false;  // the responder's answer is not what was offered
                    }
                    if ((r & IKE2_RB_PROTOCOLS) && in.protocols == (IKE2_PB_AH | IKE2_PB_ESP)) {
                        noneAtOnce = true;
                        stop = true;
                        return false;
                    }
                    if (r & kAnyElement)
                        for (unsigned t = 0; t < 5; ++t)
                            if ((r & kElementBit[t]) && search.present(t)) {
                                s.refuse(s.current[t]);
                                refusedNow = true;
                            }
                }
                if (!search.step(frozen, refusedNow)) break;
            }
            if (best >= IKE2_RATING_REFUSED) {
                if (in.logLevel > 0 && ikeLogger != nullptr)
                    ikeLogger->logEvent(in.ident, IKE_ARG_U32 | IKE_ARG_STR << 4,
                                        LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_PROPOSAL_REJECTED_LOCAL,
                                        (uint32_t)g.number, protoName(s.protocol));
                return !out.limited;
            }
        }
        // Every slot found a set: the number is the choice unless a better one stands.
        const uint32_t dh0 = g.slot[0].protocol ? found[0].transform[5] : 0;
        const uint32_t dh1 = g.slot[1].protocol ? found[1].transform[5] : 0;
        if (g.slot[0].protocol && g.slot[1].protocol && dh0 != dh1) {
            out.result = kLp << 16 | 402;
            stop = true;
            return false;
        }
        out.proposalNumber = g.number;
        out.chosen = g.protocols;
        out.dhGroup = g.slot[0].protocol ? dh0 : dh1;
        for (int i = 0; i < 2; ++i) {
            out.params[i] = g.slot[i].protocol ? found[i] : IkeSaParams();
            const Ike2Proposal p(g.slot[i].proposal ? g.slot[i].proposal : pld.bytes());
            out.peerSpi[i] = g.slot[i].protocol ? p.spi() : nullptr;
            out.peerSpiSize[i] = g.slot[i].protocol ? p.spiSize() : 0;
        }
        chosen = true;
        bestGroup = groupRating;
        return groupRating != 0 && !out.limited;
    });
    if (code != 0) return code;
    if (out.limited && in.logLevel > 0)
        logLine(in, LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD,
                chosen ? "rating limit reached, the best choice so far is taken"
                       : "rating limit reached before any acceptable choice");
    if (out.result != 0) return 0;
    if (chosen && !noneAtOnce && (in.responder || !stop)) return 0;
    if (!in.responder) {
        if (in.logLevel > 0) logLine(in, LOG_MSG_IKE_RETURNED_PARAMETERS_DONT_MATCH, "");
        return IKE2_SA_NONE_INITIATOR;
    }
    if (in.logLevel > 0) {
        IkeLogBuffer text(in.logLevel);
        pld.printHdr("SA", text, 2);
        printPldSA2(pld, text, in.flags, nullptr);
        logLine(in, LOG_MSG_IKE_NO_PROPOSAL_CHOSEN_FOLLOWING, text.c_str());
    }
    return IKE2_SA_NONE_RESPONDER;
}

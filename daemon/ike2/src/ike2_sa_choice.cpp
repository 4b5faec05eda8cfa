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
// The bits a refusal that names nothing leaves clear, beside its value.
constexpr uint32_t kPlainRefusal = 0xFFF | kAnyElement | IKE2_RB_PROTOCOLS;
static_assert(IKE2_RATING_REFUSED == 0xFFF, "a refusal's value fills the value bits");

// The odometer over one slot's transforms. Each type's positions are
// chained in wire order and refused ones are skipped (and unlinked from
// the chain as they are passed, refusals being final), so a step costs the
// same with 255 transforms as with 5. The search keeps its own copy of the
// slot's choices and refusals, and the candidate lies outside it: nothing
// the rating call can reach, so that a step reads its state from registers
// and its own arrays rather than again from memory the call may have
// changed.
struct Search {
    const uint8_t* type;
    const uint32_t* word;
    unsigned n;
    uint8_t current[5];
    uint64_t refused[4];
    uint16_t nextSame[256];  // the next position of the same type (n: none)
    uint16_t first[5];       // per type: no position before it is a candidate
    // The fastest type's positions not refused by the time of the first
    // rating, in wire order, and each position's index among them (kOff:
    // none). Most steps move along it by an index the caller holds in a
    // register, without a walk of the chain whose every link hangs on the
    // one before.
    // laneGone: the lane's positions refused since, by lane index, so that
    // a step along the lane tests one byte.
    static constexpr uint16_t kOff = 0xFFFF;
    uint8_t lane[256];
    uint32_t laneWord[256];  // word[lane[k]], one load rather than two in a row
    uint8_t laneGone[256];
    uint16_t laneIndex[256];
    unsigned laneLen = 0;

    // cand: the slot's parameters with each present type's first choice.
    Search(const Ike2SaSlot& slot, IkeSaParams& cand)
        : type(slot.type.data()), word(slot.word.data()), n((unsigned)slot.type.size()) {
        memcpy(current, slot.current, sizeof current);
        memcpy(refused, slot.refused, sizeof refused);
        uint16_t last[6] = {};
        for (uint16_t& l : last) l = (uint16_t)n;
        for (unsigned pos = n; pos-- > 0;) {
            const uint8_t t = type[pos];
            nextSame[pos] = last[t];
            last[t] = (uint16_t)pos;
        }
        for (unsigned t = 0; t < 5; ++t) first[t] = last[t + 1];
        cand = slot.params;
        for (unsigned t = 0; t < 5; ++t)
            if (present(t)) cand.transform[kWords[t]] = word[current[t]];
    }

    static constexpr unsigned kWords[5] = {2, 4, 1, 5, 4};
    bool present(unsigned t) const { return current[t] != 0xFF; }
    bool isRefused(unsigned pos) const { return (refused[pos >> 6] >> (pos & 63)) & 1; }
    void refuseBit(unsigned pos) { refused[pos >> 6] |= 1ull << (pos & 63); }
    // A refusal once the lane is built.
    void refuse(unsigned pos) {
        refuseBit(pos);
        if (laneIndex[pos] != kOff) laneGone[laneIndex[pos]] = 1;
    }
    // The first candidate of type t at or after pos (n none).
    unsigned live(unsigned pos) const {
        while (pos < n && isRefused(pos)) pos = nextSame[pos];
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
    void choose(unsigned t, unsigned pos, IkeSaParams& cand) {
        current[t] = (uint8_t)pos;
        cand.transform[kWords[t]] = word[pos];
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
            if (type[pos] == 0 || isRefused(pos)) continue;
            const uint64_t key = (uint64_t)type[pos] << 32 | word[pos];
            unsigned h = (unsigned)((key * 0x9E3779B97F4A7C15ull) >> 55) % kSlots;
            while (met[h] != 0 && met[h] != key) h = (h + 1) % kSlots;
            if (met[h] == key)
                refuseBit(pos);
            else
                met[h] = key;
        }
    }
    void buildLane() {
        laneLen = 0;
        for (unsigned pos = 0; pos < n; ++pos) {
            laneIndex[pos] = kOff;
            if (type[pos] != 1 || isRefused(pos)) continue;
            laneIndex[pos] = (uint16_t)laneLen;
            laneGone[laneLen] = 0;
            laneWord[laneLen] = word[pos];
            lane[laneLen++] = (uint8_t)pos;
        }
    }
    // The first lane index from k on that is not refused (laneLen: none).
    unsigned laneLive(unsigned k) const {
        while (k < laneLen && laneGone[k]) ++k;
        return k;
    }
    // The fastest type to its lane's next candidate after index at (kOff
    // counts as past the end); false, nothing moved, at the lane's end.
    bool laneNext(unsigned& at, IkeSaParams& cand) {
        const unsigned k = laneLive(at + 1);
        if (k >= laneLen) return false;
        at = k;
        current[0] = lane[k];
        cand.transform[kWords[0]] = laneWord[k];
        return true;
    }
    // The lane index of the fastest type's current choice (kOff: none).
    unsigned laneAt() const { return present(0) ? laneIndex[current[0]] : kOff; }
    // Moves type t to its next candidate and restarts every faster type;
    // false when t has none left or a faster type has none.
    bool advance(unsigned t, IkeSaParams& cand) {
        const unsigned pos = after(current[t]);
        if (pos >= n) return false;
        choose(t, pos, cand);
        return restart(0, t, cand);
    }
    // Types from..to-1 back to their first candidates; false when one has none.
    bool restart(unsigned from, unsigned to, IkeSaParams& cand) {
        for (unsigned lower = from; lower < to; ++lower) {
            if (!present(lower)) continue;
            const unsigned head = firstOf(lower);
            if (head >= n) return false;
            choose(lower, head, cand);
        }
        return true;
    }
    // The next candidate: a type whose current choice was refused moves
    // first (the slowest such type), otherwise the odometer's lowest type
    // that can move. frozen types do not move.
    // refusedNow: the last rating refused some current choice. at: the
    // fastest type's lane index, kept up to date.
    bool step(uint32_t frozen, bool refusedNow, IkeSaParams& cand, unsigned& at) {
        if (!refusedNow && !(frozen & 1u) && at < laneLen) return laneNext(at, cand) || wrap(frozen, cand, at);
        const bool moved = stepAlong(frozen, refusedNow, cand);
        if (moved) at = laneAt();
        return moved;
    }
    // The fastest type at the end of its lane: nothing of it is left after
    // its current choice (every candidate of it is on the lane), so the
    // lowest slower type that can move moves, as stepAlong would move it,
    // and the fastest type starts its lane again.
    bool wrap(uint32_t frozen, IkeSaParams& cand, unsigned& at) {
        for (unsigned t = 1; t < 5; ++t) {
            if (!present(t) || (frozen & (1u << t))) continue;
            const unsigned pos = after(current[t]);
            if (pos >= n) continue;
            choose(t, pos, cand);
            if (!restart(1, t, cand)) return false;
            const unsigned k = laneLive(0);
            if (k >= laneLen) return false;
            at = k;
            choose(0, lane[k], cand);
            return true;
        }
        return false;
    }
    // A step through the chains: every step the lane does not take.
    bool stepAlong(uint32_t frozen, bool refusedNow, IkeSaParams& cand) {
        for (int t = 4; refusedNow && t >= 0; --t) {
            if (!present((unsigned)t) || !isRefused(current[t])) continue;
            // Faster types restart anyway; a refused slower type must move.
            return advance((unsigned)t, cand);
        }
        // Most steps move the fastest type alone.
        if (present(0) && !(frozen & 1u)) {
            const unsigned pos = after(current[0]);
            if (pos < n) {
                choose(0, pos, cand);
                return true;
            }
        }
        for (unsigned t = 1; t < 5; ++t) {
            if (!present(t) || (frozen & (1u << t))) continue;
            if (after(current[t]) < n) return advance(t, cand);
        }
        return false;
    }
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
            IkeSaParams c;
            Search search(s, c);
            search.mergeDuplicates();
            search.buildLane();
            unsigned at = search.laneAt();
            uint32_t best = IKE2_RATING_REFUSED, frozen = 0;
            const bool responder = in.responder;
            const uint16_t protocols = g.protocols;
            int index = responder ? 0 : -1;
            const bool repeatCurrent = current != nullptr && !responder && s.protocol == IKE2_PB_IKE;
            // Counted here and stored at every way out: out is memory the
            // rating call may reach, so its count would be read back after
            // every call.
            unsigned ratings = out.ratingCalls;
            bool laneFree = responder;  // a responder whose fastest type is not frozen
            // The initiator's check of a rekey's answer: its first
            // combination repeats the current algorithms, or the answer is
            // not what was offered.
            if (repeatCurrent) {
                if (!sameAlgs(c, *current)) {
                    stop = true;
                    return false;
                }
                best = 0;
                found[i] = c;
            }
            while (!repeatCurrent) {
                bool refusedNow = false;
                if (ratings >= IKE2_SA_MAX_RATINGS) {
                    out.limited = true;
                    break;
                }
                ++ratings;
                int32_t rated = rater.rateTransform(index, protocols, c);
                // The usual answer of the responder's policy, a refusal that
                // names nothing, moves the fastest type along its lane, and
                // at the lane's end wraps it, in a loop of its own without
                // the checks below (which would come to the same step). A
                // negative answer is no plain refusal. The lane's step is
                // written out rather than taken through step(): through it,
                // the worst case took about 45 % longer.
                if (laneFree) {
                    bool limitedHere = false, ended = false;
                    while (((uint32_t)rated & (kPlainRefusal | 0x80000000u)) == IKE2_RATING_REFUSED) {
                        if (!search.laneNext(at, c)) {
                            if (at >= search.laneLen) break;  // off the lane: the checks' step
                            if (!search.wrap(frozen, c, at)) {
                                ended = true;
                                break;
                            }
                        }
                        if (ratings >= IKE2_SA_MAX_RATINGS) {
                            limitedHere = true;
                            break;
                        }
                        ++ratings;
                        rated = rater.rateTransform(index, protocols, c);
                    }
                    if (limitedHere) {
                        out.limited = true;
                        break;
                    }
                    if (ended) break;
                }
                if (rated < 0) {
                    out.ratingCalls = ratings;
                    out.result = kLp << 16 | 199;
                    stop = true;
                    return false;
                }
                const uint32_t r = (uint32_t)rated;
                const uint32_t value = r & 0xFFF;
                if (value < IKE2_RATING_REFUSED) {
                    if (value < best) {
                        best = value;
                        found[i] = c;
                        if (responder) ++index;
                    }
                    if (value == 0) break;
                    // Named elements are settled: their alternatives are not tried.
                    if (r & kAnyElement) {
                        for (unsigned t = 0; t < 5; ++t)
                            if (r & kElementBit[t]) frozen |= 1u << t;
                        laneFree = responder && !(frozen & 1u);
                    }
                } else {
                    if (!responder) {
                        out.ratingCalls = ratings;
                        stop = true;
                        return false;  // the responder's answer is not what was offered
                    }
                    if ((r & IKE2_RB_PROTOCOLS) && in.protocols == (IKE2_PB_AH | IKE2_PB_ESP)) {
                        out.ratingCalls = ratings;
                        noneAtOnce = true;
                        stop = true;
                        return false;
                    }
                    if (r & kAnyElement)
                        for (unsigned t = 0; t < 5; ++t)
                            if ((r & kElementBit[t]) && search.present(t)) {
                                search.refuse(search.current[t]);
                                refusedNow = true;
                            }
                }
                if (!search.step(frozen, refusedNow, c, at)) break;
            }
            out.ratingCalls = ratings;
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

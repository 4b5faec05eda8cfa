// The walks over the proposals of an SA payload body and over the
// transforms of a proposal, shared by the choice and the dump. Each walk
// holds the end of the bytes that enclose it and reads no header that does
// not fit before that end, whatever checks ran earlier: a proposal or a
// transform that does not fit ends its walk as broken.
#pragma once

#include <stdint.h>

#include "ike/ike1_sa_payload.h"

namespace ike1sa {

inline const char* protoName(uint8_t protocol) {
    static const char* const kNames[] = {"?", "ISAKMP", "AH", "ESP", "IPcomp"};
    return protocol <= 4 ? kNames[protocol] : "?";
}

constexpr uint32_t kProposalHeader = 8, kTransformHeader = 8;

// The proposals of an SA payload body, in order; at is null once done.
struct ProposalWalk {
    const uint8_t* at;
    const uint8_t* end;
    bool broken = false;  // a proposal did not fit the payload

    bool done() const { return at == nullptr; }
    // The end of the current proposal (inside the payload).
    const uint8_t* proposalEnd() const { return at + Ike1PayloadPROPOSAL(at).length(); }
    void advance() {
        const Ike1PayloadPROPOSAL p(at);
        if (p.next() == 0) {
            at = nullptr;
            return;
        }
        at += p.length();
        fit();
    }
    // The header, its length and its SPI within what is left.
    void fit() {
        const uint32_t left = (uint32_t)(end - at);
        if (left < kProposalHeader) return stop();
        const Ike1PayloadPROPOSAL p(at);
        if (p.length() < kProposalHeader + p.spiSize() || p.length() > left) stop();
    }
    void stop() {
        at = nullptr;
        broken = true;
    }
};
inline ProposalWalk proposals(IkePayload pld) {
    const uint8_t* body = pld.body();
    const uint32_t n = pld.bodyLength();
    // DOI and situation come before the first proposal.
    ProposalWalk w{n > 8 ? body + 8 : nullptr, body + n};
    if (w.at != nullptr)
        w.fit();
    else
        w.broken = true;
    return w;
}
// A walk from a proposal whose place was found by another walk.
inline ProposalWalk proposalsFrom(const uint8_t* at, const uint8_t* end) {
    ProposalWalk w{at, end};
    w.fit();
    return w;
}

// The transforms of one proposal as its count gives them, from the one at
// `at` with `count` still to come.
struct TransformWalk {
    const uint8_t* at;
    const uint8_t* end;  // the proposal's end
    unsigned left;
    bool broken = false;  // the count promised more transforms than the proposal holds

    bool done() const { return left == 0 || at == nullptr; }
    void advance() {
        at += Ike1PayloadTRANSFORM(at).length();
        --left;
        fit();
    }
    void fit() {
        if (left == 0) return;
        const uint32_t room = (uint32_t)(end - at);
        const uint16_t length = room >= kTransformHeader ? Ike1PayloadTRANSFORM(at).length() : 0;
        if (length < kTransformHeader || length > room) {
            at = nullptr;
            broken = true;
        }
    }
};
// The transforms of the proposal at `proposal`, which a ProposalWalk found.
inline TransformWalk transforms(const uint8_t* proposal) {
    const Ike1PayloadPROPOSAL p(proposal);
    TransformWalk w{p.firstTransform(), proposal + p.length(), p.transforms()};
    w.fit();
    return w;
}
// The rest of a proposal's transforms from one a TransformWalk found.
inline TransformWalk transformsFrom(const uint8_t* proposal, const uint8_t* at, unsigned left) {
    TransformWalk w{at, proposal + Ike1PayloadPROPOSAL(proposal).length(), left};
    w.fit();
    return w;
}

// Whether every proposal and every transform its count promises fit the
// payload; a payload that fails is refused as malformed.
inline bool walkable(IkePayload pld) {
    ProposalWalk w = proposals(pld);
    for (; !w.done(); w.advance()) {
        TransformWalk t = transforms(w.at);
        while (!t.done()) t.advance();
        if (t.broken) return false;
    }
    return !w.broken;
}

}  // namespace ike1sa

// Forming the IKEv2 SA payload: the initiator's offer from the policy's
// parameter sets and the responder's answer from its choice.
#include <string.h>

#include "ike/ike_alg.h"
#include "ike2/ike2_sa_payload.h"

namespace {

constexpr uint32_t kLp = ikeReason(IKE_DEL_POLICY);
enum : uint32_t {
    kPayloadTooLong = 1,
    kProposalTooLong = 2,
    kTransformTooLong = 3,
    kNumberOverflow = 4,
    kTooManyTransforms = 5,
    kMissingType = 6,
    kNoneInIke = 7,
    kBadKeyLength = 110,
    kNoProposal = 314,
    kMixedProtocols = 401,
};

// Kinds of IkeSaSingleProposal per transform type.
const unsigned kKindOf[5] = {2, 4, 1, 5, 4};
enum CipherKind { kAll = 0, kNormal = 1, kCombined = 2 };

struct Fail {
    uint32_t code;
    uint32_t value;
};

void put16(std::vector<uint8_t>& b, size_t at, size_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

const char* algName(uint8_t type, uint32_t v) {
    switch (type) {
        case IKE2_TT_ENCR: return algnameCipher(v, "?");
        case IKE2_TT_PRF: return algnamePrf(v, "?");
        case IKE2_TT_INTEG: return algnameIntegrity(v, "?");
        case IKE2_TT_DH: return algnameDh(v, "?");
        default: return "?";
    }
}

// One protocol's alternatives per type, in the policy's order.
struct Alternatives {
    std::vector<uint32_t> of[5];
};

// Writes one proposal substructure; false with f filled on a failure.
bool writeProposal(uint8_t number, uint16_t protocol, const Alternatives& alt, const Ike2SaFormInput& in,
                   std::vector<uint8_t>& out, Fail& f) {
    const size_t start = out.size();
    const bool ike = protocol == IKE2_PB_IKE;
    uint8_t protoId = ike ? 1 : protocol == IKE2_PB_AH ? 2 : 3;
    const uint8_t* spi = ike ? in.ikeSpi : in.spi[protocol == IKE2_PB_AH ? 0 : 1];
    const uint8_t spiSize = ike ? (in.ikeSpi ? 8 : 0) : 4;
    out.insert(out.end(), {2, 0, 0, 0, number, protoId, spiSize, 0});
    if (spiSize != 0) {
        if (spi != nullptr)
            out.insert(out.end(), spi, spi + spiSize);
        else
            out.insert(out.end(), spiSize, 0);
    }
    uint32_t allowed, required;
    if (ike) {
        allowed = required = IKE2_TB_ENCR | IKE2_TB_PRF | IKE2_TB_INTEG | IKE2_TB_DH;
    } else if (protocol == IKE2_PB_ESP) {
        allowed = IKE2_TB_ENCR | IKE2_TB_INTEG | IKE2_TB_DH | IKE2_TB_ESN;
        required = IKE2_TB_ENCR | IKE2_TB_ESN;
    } else {
        allowed = IKE2_TB_INTEG | IKE2_TB_DH | IKE2_TB_ESN;
        required = IKE2_TB_INTEG | IKE2_TB_ESN;
    }
    if (!in.dh) allowed &= ~IKE2_TB_DH;
    uint32_t seen = 0;
    unsigned count = 0;
    size_t lastTransform = 0;
    for (uint8_t type = 1; type <= 5; ++type) {
        const uint32_t bit = 1u << (type - 1);
        if (ike && type == IKE2_TT_ESN) continue;
        if (!ike && type == IKE2_TT_PRF) continue;
        if (!(allowed & bit)) {
            if (required & bit) seen |= bit;  // integrity after a combined cipher in IKE
            continue;
        }
        std::vector<uint32_t> values = alt.of[type - 1];
        if (type == IKE2_TT_ESN && values.empty()) values.push_back(1);  // ESN off unless asked for
        for (uint32_t v : values) {
            if ((type == IKE2_TT_INTEG || type == IKE2_TT_DH) && v == 1 && ike) {
                f = {kNoneInIke, v};
                return false;
            }
            const int id = ike2TransformIdOf(type, v, in.vids);
            if (id < 0) {
                if (in.logLevel > 1 && ikeLogger != nullptr)
                    ikeLogger->logEvent(in.ident, IKE_ARG_STR, LOG_MSG_IKE_ALGORITHM_CANNOT_USED_CURRENT,
                                        algName(type, v));
                continue;
            }
            const size_t at = out.size();
            out.insert(out.end(), {3, 0, 0, 8, type, 0, (uint8_t)(id >> 8), (uint8_t)id});
            if (type == IKE2_TT_ENCR) {
                const Ike2TransformRow* row = ike2TransformRow(type, (uint16_t)id);
                const uint32_t code = ikeAlgKeyCode(v);
                const uint32_t bits = code < 0x80 ? code * 8 : (code & 0x7F) * 256;
                const bool keyed = row != nullptr && (row->flags & IKE2_TF_KEYLEN);
                const bool optional = row != nullptr && (row->flags & IKE2_TF_KEYLEN_OPT);
                if ((keyed || optional) && !isKeyLenValid(v)) {
                    f = {kBadKeyLength, (uint32_t)id};
                    return false;
                }
                if (keyed || (optional && bits != 128)) {
                    out.insert(out.end(), {0x80, 14, (uint8_t)(bits >> 8), (uint8_t)bits});
                    put16(out, at + 2, 12);
                }
                if (row != nullptr && (row->flags & IKE2_TF_COMBINED)) allowed &= ~IKE2_TB_INTEG;
            }
            if (type == IKE2_TT_DH && in.candidates != nullptr) {
                bool known = false;
                for (uint16_t g : *in.candidates) known |= g == id;
                if (!known) in.candidates->push_back((uint16_t)id);
            }
            seen |= bit;
            lastTransform = at;
            if (++count > 255) {
                f = {kTooManyTransforms, count};
                return false;
            }
        }
    }
    const uint32_t missing = required & ~seen;
    if (missing != 0) {
        f = {kMissingType, missing};
        return false;
    }
    out[lastTransform] = 0;
    out[start + 7] = (uint8_t)count;
    const size_t length = out.size() - start;
    if (length > 65535) {
        f = {kProposalTooLong, (uint32_t)length};
        return false;
    }
    put16(out, start + 2, length);
    return true;
}

// The alternatives of one parameter set, ciphers of one kind.
Alternatives alternatives(const IkeSaSingleProposal& p, uint32_t protocol, uint32_t set, CipherKind kind) {
    Alternatives a;
    for (unsigned t = 0; t < 5; ++t) {
        if (protocol == IKE2_PB_IKE ? t == 4 : t == 1) continue;  // word 4 is the PRF or the ESN
        for (uint32_t n = 0;; ++n) {
            const uint32_t v = p.getParam(protocol, kKindOf[t], set, n);
            if (v == 0) break;
            if (t == 0 && kind != kAll && (isCombined(v) != 0) != (kind == kCombined)) continue;
            a.of[t].push_back(v);
        }
    }
    return a;
}

// The cipher kinds a set is written with: one pass, or the first
// cipher's kind then the other.
std::vector<CipherKind> kindsOf(const IkeSaSingleProposal& p, uint32_t protocol, uint32_t set) {
    bool normal = false, combined = false;
    CipherKind first = kAll;
    for (uint32_t n = 0;; ++n) {
        const uint32_t v = p.getParam(protocol, kKindOf[0], set, n);
        if (v == 0) break;
        const bool c = isCombined(v) != 0;
        (c ? combined : normal) = true;
        if (first == kAll) first = c ? kCombined : kNormal;
    }
    if (!(normal && combined)) return {kAll};
    return {first, first == kNormal ? kCombined : kNormal};
}

struct Variant {
    uint32_t set;
    CipherKind kind;
};

std::vector<Variant> variants(const IkeSaSingleProposal& p, uint32_t protocol) {
    std::vector<Variant> v;
    for (uint32_t set = 0; set < p.numParamSets(protocol); ++set)
        for (CipherKind k : kindsOf(p, protocol, set)) v.push_back({set, k});
    return v;
}

bool sameProposal(const IkeSaSingleProposal& a, const IkeSaSingleProposal& b) {
    if (a.protocols() != b.protocols()) return false;
    for (uint32_t bit : {1u, 2u, 4u, 256u}) {
        if (!(a.protocols() & bit)) continue;
        if (a.numParamSets(bit) != b.numParamSets(bit)) return false;
        for (uint32_t set = 0; set < a.numParamSets(bit); ++set)
            for (unsigned kind = 0; kind < IkeSaSingleProposal::kKinds; ++kind)
                for (uint32_t n = 0;; ++n) {
                    const uint32_t x = a.getParam(bit, kind, set, n), y = b.getParam(bit, kind, set, n);
                    if (x != y) return false;
                    if (x == 0) break;
                }
    }
    return true;
}

uint32_t finish(std::vector<uint8_t>& out, size_t lastProposal, uint32_t* value) {
    if (out.size() > 65535) {
        if (value) *value = (uint32_t)out.size();
        return kLp | kPayloadTooLong;
    }
    out[lastProposal] = 0;
    put16(out, 2, out.size());
    return 0;
}

}  // namespace

uint32_t ike2FormSaOffer(const std::vector<const IkeSaSingleProposal*>& proposals, const Ike2SaFormInput& in,
                         std::vector<uint8_t>& out, uint32_t* value) {
    out.assign({0, 0, 0, 0});
    if (value) *value = 0;
    if (proposals.empty() || proposals[0] == nullptr || proposals[0]->protocols() == 0) return kLp | kNoProposal;
    unsigned number = 0;
    size_t lastProposal = 4;
    const IkeSaSingleProposal* previous = nullptr;
    for (const IkeSaSingleProposal* p : proposals) {
        if (p == nullptr || p->protocols() == 0) break;
        if (previous != nullptr) {
            const uint32_t joined = previous->protocols() | p->protocols();
            if ((joined & IKE2_PB_IKE) && (joined & (IKE2_PB_AH | IKE2_PB_ESP))) {
                if (value) *value = joined;
                return kLp | kMixedProtocols;
            }
            if (sameProposal(*previous, *p)) continue;
        }
        previous = p;
        const uint32_t protocols = p->protocols() & (IKE2_PB_AH | IKE2_PB_ESP | IKE2_PB_IKE);
        // The first slot (IKE or AH) changes fastest under each ESP variant.
        const uint32_t first = protocols & IKE2_PB_IKE ? IKE2_PB_IKE : protocols & IKE2_PB_AH ? IKE2_PB_AH : 0;
        const std::vector<Variant> firsts = first ? variants(*p, first) : std::vector<Variant>{{0, kAll}};
        const std::vector<Variant> esps =
            (protocols & IKE2_PB_ESP) ? variants(*p, IKE2_PB_ESP) : std::vector<Variant>{{0, kAll}};
        for (const Variant& e : esps) {
            for (const Variant& a : firsts) {
                if (++number > 255) {
                    if (value) *value = number;
                    return kLp | kNumberOverflow;
                }
                Fail f{0, 0};
                if (first) {
                    lastProposal = out.size();
                    if (!writeProposal((uint8_t)number, (uint16_t)first, alternatives(*p, first, a.set, a.kind), in,
                                       out, f)) {
                        if (value) *value = f.value;
                        return kLp | f.code;
                    }
                }
                if (protocols & IKE2_PB_ESP) {
                    lastProposal = out.size();
                    if (!writeProposal((uint8_t)number, IKE2_PB_ESP, alternatives(*p, IKE2_PB_ESP, e.set, e.kind), in,
                                       out, f)) {
                        if (value) *value = f.value;
                        return kLp | f.code;
                    }
                }
            }
        }
    }
    if (number == 0) return kLp | kNoProposal;
    return finish(out, lastProposal, value);
}

uint32_t ike2FormSaAnswer(const Ike2SaChoice& c, const Ike2SaFormInput& in, std::vector<uint8_t>& out,
                          uint32_t* value) {
    out.assign({0, 0, 0, 0});
    if (value) *value = 0;
    size_t lastProposal = 4;
    static const unsigned kWords[5] = {2, 4, 1, 5, 4};
    for (int slot = 0; slot < 2; ++slot) {
        const uint16_t protocol = slot == 1 ? IKE2_PB_ESP : (c.chosen & IKE2_PB_IKE) ? IKE2_PB_IKE : IKE2_PB_AH;
        if (!(c.chosen & protocol)) continue;
        Alternatives alt;
        const IkeSaParams& p = c.params[slot];
        for (unsigned t = 0; t < 5; ++t) {
            const uint32_t v = p.transform[kWords[t]];
            // A received NONE (integrity or DH id 0) is answered with no transform.
            if (v != 0) alt.of[t].push_back(v);
        }
        if (protocol != IKE2_PB_IKE)
            alt.of[1].clear();
        else
            alt.of[4].clear();
        Fail f{0, 0};
        lastProposal = out.size();
        if (!writeProposal(c.proposalNumber, protocol, alt, in, out, f)) {
            if (value) *value = f.value;
            return kLp | f.code;
        }
    }
    if (out.size() == 4) return kLp | kNoProposal;
    return finish(out, lastProposal, value);
}

// The IKEv1 SA payload's transform writers and the checks of what may be
// offered to a peer: the reverse of the readers' tables.
#include <string.h>

#include "ike/ike1_sa_payload.h"
#include "ike/ike_alg.h"
#include "ike/ike_exchange.h"
#include "ike/ike_out_message.h"
#include "ike/ike_query.h"

namespace {

constexpr uint32_t OWN = IKE1_VB_OWN;

// The algorithm table's row of an engine id in a class (ciphers without
// their key code) when it has an IKEv1 code in column for this peer.
const IkeAlgRow* rowOf(uint32_t id, uint32_t cls, uint16_t IkeAlgRow::*column, uint32_t vids) {
    const IkeAlgRow* r = ikeAlgRow(id, cls);
    return r != nullptr && r->*column != 0 && ike1AlgForPeer(*r, vids) ? r : nullptr;
}

// AH by word 1's low 24 bits: a hash or an integrity algorithm of the same
// provider algorithm and key names the transform.
const IkeAlgRow* ahRowOf(uint32_t id, uint32_t vids) {
    unsigned n = 0;
    const IkeAlgRow* rows = ikeAlgTable(&n);
    for (unsigned i = 0; i < n; ++i)
        if (rows[i].v1Ah != 0 && (rows[i].id & 0xFFFFFFu) == (id & 0xFFFFFFu) && ike1AlgForPeer(rows[i], vids))
            return &rows[i];
    return nullptr;
}

constexpr uint32_t kDurations = IKE1_AB_SECONDS | IKE1_AB_KBYTES;
// The key length bit is absent on purpose: whether it may be sent depends on the cipher, and
// formTransformESP() adds it once the row is known.
constexpr uint32_t kIpsecAllowed =
    IPS1_AB_DURATION | IPS1_AB_GROUP | IPS1_AB_ENCAP | IPS1_AB_AUTHALG | IPS1_AB_ESN | kDurations;

// The message being formed; null in a check.
IkeOutMessage* message(IkeExchange* x, unsigned number) {
    if (number == IKE1_CHECK_ONLY) return nullptr;
    return static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1));
}

// Includes what was offered and not only what was approved. The private encapsulation codes in
// attrIPSEC() go by the approved bits alone.
uint32_t formVids(const IkeExchange* x) { return x->approvedVids | x->offeredVids; }

// The first failure wins; kind is kept for the checks.
bool refuse(CrossDeps& d, uint32_t code, uint32_t value, uint8_t kind) {
    if (d.error == 0) {
        d.error = code;
        d.value = value;
        d.table = kind;
    }
    return false;
}

// The bit is marked as seen even when there is no message, so that finish() judges by the
// parameters and not by what was written.
void shortAttr(IkeOutMessage* out, CrossDeps& d, uint32_t bit, uint16_t type, uint16_t value) {
    d.seen |= bit;
    if (out != nullptr) formShortAttr(*out, type, value);
}

// The Key Length in bits of a cipher's key code.
uint32_t keyBits(uint32_t cipher) {
    const uint32_t code = cipher & 0xFF;
    return code < 0x80 ? code * 8 : (code & 0x7F) * 256;
}

// Without the permitted bit the attribute is silently left out, so the cipher's row has to set
// that bit before this is called. Once permitted, a key code of 0 is refused.
bool keyLength(IkeOutMessage* out, CrossDeps& d, uint32_t bit, uint16_t type, uint32_t cipher) {
    if ((d.permitted & bit) == 0) return true;
    if (!isKeyLenValid(cipher) || (cipher & 0xFF) == 0) return refuse(d, IKE1_FE_KEYLEN, keyBits(cipher), IKE1_CK_NONE);
    shortAttr(out, d, bit, type, (uint16_t)keyBits(cipher));
    return true;
}

// A cipher's Key Length attribute: always when required, and when
// optional only for a key other than the one its code implies.
void keySets(const IkeAlgRow& cipher, uint32_t id, CrossDeps& d, uint32_t bit) {
    if (cipher.keyAttr == IKE_KEYATTR_REQUIRED) d.permitted |= bit, d.required |= bit;
    if (cipher.keyAttr == IKE_KEYATTR_OPTIONAL && ikeAlgKeyCode(id) != cipher.wireKey) d.permitted |= bit;
}

// An id of 0 succeeds without marking the bit. The IKE form, which requires a group, then fails in
// finish(), while the IPsec forms go on without one.
bool group(IkeOutMessage* out, CrossDeps& d, uint32_t bit, uint16_t type, uint32_t id, uint32_t vids) {
    if (id == 0) return true;
    const IkeAlgRow* g = rowOf(id, IKE_CLASS_DH, &IkeAlgRow::v1Ike, vids);
    if (g == nullptr) return refuse(d, IKE1_FE_GROUP, id, IKE1_CK_GROUP);
    shortAttr(out, d, bit, type, g->v1Ike);
    return true;
}

// The transform header; the attributes follow.
void header(IkeOutMessage* out, unsigned number, uint8_t id) {
    if (out == nullptr) return;
    uint8_t* p = out->allocate(8);
    memset(p, 0, 8);
    p[4] = (uint8_t)number;
    p[5] = id;
}

// Clears the results of an earlier transform so that one CrossDeps can serve several. The kind is
// 0 for IKE, 1 for AH, 2 for ESP and 3 for IPCOMP, and attrIPSEC() uses it to pick AH's numbers.
void start(CrossDeps& d, uint8_t kind, uint32_t allowed, uint32_t required) {
    d.seen = 0;
    d.error = 0;
    d.errorBits = 0;
    d.value = 0;
    d.kind = kind;
    d.table = 0;
    d.permitted = allowed;
    d.required = required;
}

bool finish(CrossDeps& d) {
    // Only the low 8 bits take part. If an IKE transform has w[5] at 0, the group bit is required
    // but not seen, and it becomes the reported value.
    const uint32_t missing = d.required & ~d.seen & 0xFFu;
    if (missing != 0) return refuse(d, IKE1_FE_MISSING, missing, IKE1_CK_NONE);
    return true;
}

// A word of 0 is skipped here and not refused; whether its attribute may be absent is left to
// finish(). A word that is set but has no code for this peer fails at once.
bool attrIKE(IkeExchange* x, IkeOutMessage* out, CrossDeps& d, IkeSaParams* p) {
    const uint32_t vids = formVids(x);
    const uint32_t* w = p->transform;
    if (d.permitted & IKE1_AB_AUTH) {
        if (w[0] != 0) {
            const uint16_t method = ike1MethodCode(w[0], vids);
            if (method == 0) return refuse(d, IKE1_FE_METHOD, w[0], IKE1_CK_METHOD);
            shortAttr(out, d, IKE1_AB_AUTH, 3, method);
        }
    }
    // The low byte of the word is the key code, so a value below 256 names no cipher.
    if ((d.permitted & IKE1_AB_ENCR) && w[2] >= 256) {
        const IkeAlgRow* c = rowOf(w[2], IKE_CLASS_CIPHER, &IkeAlgRow::v1Ike, vids);
        if (c == nullptr) return refuse(d, IKE1_FE_CIPHER, w[2], IKE1_CK_CIPHER);
        // Has to come before the keyLength() call below, which looks at the permitted bit set
        // here.
        keySets(*c, w[2], d, IKE1_AB_KEYLEN);
        shortAttr(out, d, IKE1_AB_ENCR, 1, c->v1Ike);
    }
    if (!keyLength(out, d, IKE1_AB_KEYLEN, 14, w[2])) return false;
    if ((d.permitted & IKE1_AB_HASH) && w[1] != 0) {
        const IkeAlgRow* h = rowOf(w[1], IKE_CLASS_HASH, &IkeAlgRow::v1Ike, vids);
        if (h == nullptr) return refuse(d, IKE1_FE_INTEGRITY, w[1], IKE1_CK_INTEGRITY);
        shortAttr(out, d, IKE1_AB_HASH, 2, h->v1Ike);
    }
    if ((d.permitted & IKE1_AB_GROUP) && !group(out, d, IKE1_AB_GROUP, 4, w[5], vids)) return false;
    // A null exchange keeps the duration writer from looking up the message during a check, while
    // it still marks the bits.
    if (d.permitted & IKE1_AB_DURATION) formAttrValueDURATION(out == nullptr ? nullptr : x, 12, d, w);
    if (w[4] != 0) return refuse(d, IKE1_FE_PRF, w[4], IKE1_CK_PRF);
    return true;
}

bool attrIPSEC(IkeExchange* x, IkeOutMessage* out, CrossDeps& d, IkeSaParams* p) {
    const uint32_t vids = formVids(x), approved = x->approvedVids;
    const uint32_t* w = p->transform;
    if (d.permitted & IPS1_AB_DURATION) formAttrValueDURATION(out == nullptr ? nullptr : x, 2, d, w);
    if ((d.permitted & IPS1_AB_GROUP) && !group(out, d, IPS1_AB_GROUP, 3, w[5], vids)) return false;
    if ((d.permitted & IPS1_AB_ENCAP) && w[0] != 0) {
        uint16_t v = 0;
        // Values 1 and 2 go out unchanged. 17 and 18 become 3 and 4 for an RFC peer, or 61443 and
        // 61444 for a draft peer, with the RFC bit winning when both are set. 33 and 34 become
        // 61440 and 61441. Without the matching approved bit v stays 0 and the transform is
        // refused.
        switch (w[0]) {
            case 1:
            case 2: v = (uint16_t)w[0]; break;
            case 17:
            case 18:
                if (approved & IKE1_VB_RFC)
                    v = (uint16_t)(w[0] - 14);
                else if (approved & IKE1_VB_DRAFT)
                    v = (uint16_t)(61443 + w[0] - 17);
                break;
            case 33:
            case 34:
                if (approved & IKE1_VB_HUTT) v = (uint16_t)(61440 + w[0] - 33);
                break;
            default: break;
        }
        if (v == 0) return refuse(d, IKE1_FE_METHOD, w[0], IKE1_CK_METHOD);
        shortAttr(out, d, IPS1_AB_ENCAP, 4, v);
    }
    if ((d.permitted & IPS1_AB_AUTHALG) && w[1] != 0) {
        uint16_t v = 0;
        const IkeAlgRow* a = rowOf(w[1], IKE_CLASS_INTEGRITY, &IkeAlgRow::v1Ipsec, vids);
        if (a != nullptr) {
            // AH to a peer that speaks MRV but not ours takes its own numbers.
            const bool ahPrivate = d.kind == 1 && !(vids & OWN);
            v = ahPrivate && a->v1AhMrv != 0 ? a->v1AhMrv : a->v1Ipsec;
        }
        if (v == 0) return refuse(d, IKE1_FE_INTEGRITY, w[1], IKE1_CK_INTEGRITY);
        shortAttr(out, d, IPS1_AB_AUTHALG, 5, v);
    }
    if (!keyLength(out, d, IPS1_AB_KEYLEN, 6, w[2])) return false;
    // Of this word only 0 and 2 pass: 0 writes nothing and 2 adds attribute 11 with the value 1.
    if (w[4] == 2)
        shortAttr(out, d, IPS1_AB_ESN, 11, 1);
    else if (w[4] != 0)
        return refuse(d, IKE1_FE_PRF, w[4], IKE1_CK_PRF);
    return true;
}

}  // namespace

// Each unit is written as a pair, the life type (1 for seconds, 2 for kilobytes) followed by the
// duration. The life type's number is one below the duration's: 11 and 12 for IKE, 1 and 2 for
// IPsec. Both limits give two pairs, and neither gives none. A null exchange only marks the bits.
bool formAttrValueDURATION(IkeExchange* x, unsigned short type, CrossDeps& d, const uint32_t* w) {
    IkeOutMessage* out = x != nullptr ? static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1)) : nullptr;
    const uint16_t lifeType = (uint16_t)(type - 1);
    const uint32_t durationBit = type == 12 ? IKE1_AB_DURATION : IPS1_AB_DURATION;
    if (w[6] != 0) {
        uint8_t v[4];
        ikePut32(v, w[6]);
        if (out != nullptr) {
            formShortAttr(*out, lifeType, 1);
            formLongAttr(*out, type, v, 4);
        }
        d.seen |= durationBit | IKE1_AB_SECONDS;
    }
    if (w[7] != 0 || w[8] != 0) {
        uint8_t v[8];
        // The volume has 64 bits, with the high word in w[8] placed first. The high word is sent
        // only when it is not 0: w[8] = 0 and w[7] = 4096 give a 4-byte value, w[8] = 1 gives 8
        // bytes.
        ikePut32(v, w[8]);
        ikePut32(v + 4, w[7]);
        if (out != nullptr) {
            formShortAttr(*out, lifeType, 2);
            if (w[8] != 0)
                formLongAttr(*out, type, v, 8);
            else
                formLongAttr(*out, type, v + 4, 4);
        }
        d.seen |= durationBit | IKE1_AB_KBYTES;
    }
    return true;
}

// Forms the attributes without a header. The caller must have set the permitted and required bits,
// since start() is not called here, and missing attributes are refused even when there is no
// message.
bool formAttrIKE(IkeExchange* x, CrossDeps& d, IkeSaParams* p) {
    return attrIKE(x, static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1)), d, p) && finish(d);
}

bool formAttrIPSEC(IkeExchange* x, CrossDeps& d, IkeSaParams* p) {
    return attrIPSEC(x, static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1)), d, p) && finish(d);
}

bool formTransformIKE(IkeExchange* x, IkeSaParams* p, unsigned int number, CrossDeps& d) {
    IkeOutMessage* out = message(x, number);
    if (number != IKE1_CHECK_ONLY && out == nullptr) return refuse(d, IKE1_FE_MISSING, 0, IKE1_CK_NONE);
    // The lifetime is allowed but not required. The key length is in neither list and comes in
    // through keySets().
    start(d, 0,
          IKE1_AB_AUTH | IKE1_AB_ENCR | IKE1_AB_HASH | IKE1_AB_GROUP | IKE1_AB_DURATION | IKE1_AB_PRF | kDurations,
          IKE1_AB_AUTH | IKE1_AB_ENCR | IKE1_AB_HASH | IKE1_AB_GROUP);
    header(out, number, 1);
    if (!attrIKE(x, out, d, p)) return false;
    // A check stops short of finish(), so parameters that are only partly filled in pass as long
    // as each one present can be expressed.
    return out == nullptr || finish(d);
}

bool formTransformESP(IkeExchange* x, IkeSaParams* p, unsigned int number, CrossDeps& d) {
    IkeOutMessage* out = message(x, number);
    if (number != IKE1_CHECK_ONLY && out == nullptr) return refuse(d, IKE1_FE_MISSING, 0, IKE1_CK_NONE);
    start(d, 2, kIpsecAllowed, IPS1_AB_ENCAP);
    const uint32_t vids = formVids(x);
    // The cipher supplies the transform id itself, so it is resolved before the header, and a
    // refusal here leaves the message untouched.
    const IkeAlgRow* row = rowOf(p->transform[2], IKE_CLASS_CIPHER, &IkeAlgRow::v1Ipsec, vids);
    if (row == nullptr) return refuse(d, IKE1_FE_CIPHER, p->transform[2], IKE1_CK_CIPHER);
    // A combined cipher protects integrity itself: the key length becomes mandatory, and dropping
    // the permitted bit makes attrIPSEC() skip w[1] without refusing it.
    if (row->combined) {
        d.permitted = (d.permitted | IPS1_AB_KEYLEN) & ~IPS1_AB_AUTHALG;
        d.required |= IPS1_AB_KEYLEN;
    } else {
        // With the null cipher an integrity algorithm is required, or the transform would protect
        // nothing.
        if (row->id == IKE_ALG_NULL_CIPHER) d.required |= IPS1_AB_AUTHALG;
        keySets(*row, p->transform[2], d, IPS1_AB_KEYLEN);
    }
    header(out, number, (uint8_t)row->v1Ipsec);
    if (!attrIPSEC(x, out, d, p)) return false;
    return out == nullptr || finish(d);
}

bool formTransformAH(IkeExchange* x, IkeSaParams* p, unsigned int number, CrossDeps& d) {
    IkeOutMessage* out = message(x, number);
    if (number != IKE1_CHECK_ONLY && out == nullptr) return refuse(d, IKE1_FE_MISSING, 0, IKE1_CK_NONE);
    start(d, 1, kIpsecAllowed, IPS1_AB_ENCAP | IPS1_AB_AUTHALG);
    // The algorithm in w[1] is looked up twice: here for the transform id and in attrIPSEC() for
    // the authentication attribute. It needs a code in both places.
    const IkeAlgRow* row = ahRowOf(p->transform[1], formVids(x));
    if (row == nullptr) return refuse(d, IKE1_FE_INTEGRITY, p->transform[1], IKE1_CK_INTEGRITY);
    header(out, number, (uint8_t)row->v1Ah);
    if (!attrIPSEC(x, out, d, p)) return false;
    return out == nullptr || finish(d);
}

bool formTransformIPCOMP(IkeExchange* x, IkeSaParams* p, unsigned int number, CrossDeps& d) {
    IkeOutMessage* out = message(x, number);
    if (number != IKE1_CHECK_ONLY && out == nullptr) return refuse(d, IKE1_FE_MISSING, 0, IKE1_CK_NONE);
    // The authentication and key length bits are not permitted, so w[1] and w[2] have no effect on
    // an IPCOMP transform.
    start(d, 3, IPS1_AB_DURATION | IPS1_AB_GROUP | IPS1_AB_ENCAP | IPS1_AB_ESN | kDurations, IPS1_AB_ENCAP);
    const IkeAlgRow* row = rowOf(p->transform[3], IKE_CLASS_COMPRESSION, &IkeAlgRow::v1Ipsec, formVids(x));
    if (row == nullptr) return refuse(d, IKE1_FE_COMPRESSION, p->transform[3], IKE1_CK_COMPRESSION);
    header(out, number, (uint8_t)row->v1Ipsec);
    if (!attrIPSEC(x, out, d, p)) return false;
    return out == nullptr || finish(d);
}

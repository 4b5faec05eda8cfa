// The IKEv1 SA payload: structure check, transform and attribute readers,
// parse-error texts and protocol numbers.
#include "ike/ike1_sa_payload.h"

#include <algorithm>
#include <vector>

#include "ike/ike1_notify.h"
#include "ike/ike_alg.h"
#include "ike/ike_in_message.h"

namespace {

// A null msg is accepted: the checks then still return their verdict, and just the reason is lost.
// An error already on the message is kept, so the notify reflects the first problem found.
void record(IkeInMessage* msg, uint32_t reason, uint16_t notify, uint32_t value) {
    if (msg != nullptr && !msg->hasError()) msg->setError(reason, notify, value);
}

// The first error wins.
bool fail(CrossDeps& d, uint32_t code, uint32_t value, const void* ref = nullptr) {
    // The code, value and ref of the first failure stay together; a later failure changes none of
    // them. ref is replaced only when a name is passed, so it may still hold the Life Type bytes
    // stored by lifeType.
    if (d.error == 0) {
        d.error = code;
        d.value = value;
        if (ref != nullptr) d.ref = ref;
    }
    // The constant false lets a reader refuse and record in one statement, as in return fail(...).
    return false;
}

// A dup-checked attribute bit: error 14 when seen already.
bool take(CrossDeps& d, uint32_t bit) {
    if (d.seen & bit) return fail(d, IKE1_PE_DUP_ATTR, 0);
    // The bit is set before the value is judged, so seen also covers an attribute whose value is
    // refused afterwards.
    d.seen |= bit;
    return true;
}

// A code the protocol defines but the engine lacks, by name (the engine's
// own codes are the algorithm table's IKEv1 columns), and the vendor-ID
// bits of which one must be present (0 none).
struct Unsupported {
    uint32_t wire;
    const char* name;
    // Any one of the bits is enough. A row that needs two bits at once can't be expressed here,
    // which is why kIkeAuthGostXauth is a table of its own.
    uint32_t needs;
};

// The row of a value under the vendor-ID set; null when none applies.
template <size_t N>
const Unsupported* lookup(const Unsupported (&table)[N], uint32_t wire, uint32_t vids) {
    for (const Unsupported& u : table)
        if (u.wire == wire && (u.needs == 0 || (u.needs & vids) != 0)) return &u;
    return nullptr;
}

// An engine row sets the word; an unsupported code of the table records
// error us (15 or 6) with its name; neither records the invalid error with
// the value. The table is read only when the engine has no row.
template <size_t N>
bool apply(const IkeAlgRow* row, const Unsupported (&unsupported)[N], uint32_t wire, uint32_t vids, uint32_t& word,
           CrossDeps& d, uint32_t invalid, uint32_t us) {
    if (row != nullptr) {
        // The whole word is overwritten, including the low byte where keyLength puts the key size.
        word = ikeAlgWireId(*row);
        return true;
    }
    const Unsupported* other = lookup(unsupported, wire, vids);
    if (other == nullptr) return fail(d, invalid, wire);
    // The name travels in d.ref, and describeParseError prints that pointer as a string for errors
    // 6 and 15. Each unsupported row therefore needs a non-null name.
    return fail(d, us, wire, other->name);
}

constexpr uint32_t MRV = IKE1_VB_MRV, XA = IKE1_VB_XAUTH;

const Unsupported kGroups[] = {
    {65294, "GOST3410.94", MRV},
    {3, "EC2N-155", 0},
    {4, "EC2N-185", 0},
    {6, "EC2N-GF163", 0},
    {7, "EC2N-GF163", 0},
    {8, "EC2N-GF283", 0},
    {9, "EC2N-GF283", 0},
    {10, "EC2N-GF409", 0},
    {11, "EC2N-GF409", 0},
    {12, "EC2N-GF571", 0},
    {13, "EC2N-GF571", 0},
    {22, "MODP-1024-Subgrp-160", 0},
    {23, "MODP-2048-Subgrp-224", 0},
    {24, "MODP-2048-Subgrp-256", 0},
};

const Unsupported kIkeCiphers[] = {{2, "IDEA", 0}, {3, "Blowfish", 0}, {4, "RC5", 0}, {6, "CAST", 0}};

const Unsupported kIkeHashes[] = {{3, "Tiger", 0}};

// Authentication methods, read and formed: the wire value, the engine's
// method id (0: unsupported with the name), the vendor-ID bits of which one
// must be present.
struct Method {
    uint32_t wire;
    // The low byte is zero in the rows of these tables, because ike1MethodCode masks it off before
    // comparing. algnameAuth shows the layout: 0x3000200 has class 3 and algorithm 2, which reads
    // as RSA with the suffix -Sig.
    uint32_t id;
    const char* name;
    uint32_t needs;
};

template <size_t N>
const Method* lookup(const Method (&table)[N], uint32_t wire, uint32_t vids) {
    for (const Method& m : table)
        if (m.wire == wire && (m.needs == 0 || (m.needs & vids) != 0)) return &m;
    return nullptr;
}

// Read in both directions: processAttrIKE searches by wire value, ike1MethodCode by id. Rows with
// id 0 exist for their error text and are skipped when forming a code.
const Method kIkeAuth[] = {
    {1, 0x2000100, nullptr, 0},
    {2, 0x3000300, nullptr, 0},
    {3, 0x3000200, nullptr, 0},
    {63401, 0x3000500, nullptr, MRV},
    {63402, 0x3000600, nullptr, MRV},
    {65342, 0x3000700, nullptr, IKE1_VB_OWN},
    {65345, 0x3000800, nullptr, IKE1_VB_OWN},
    {4, 0, "RSA-Encryprion", 0},
    {5, 0, "Revised-RSA-Encryprion", 0},
    {6, 0, "ElGamal-Encryprion", 0},
    {7, 0, "Revised-ElGamal-Encryprion", 0},
    {8, 0, "ECDSA-Sig", 0},
    {9, 0, "ECDSA/SHA2(256)-P256-Sig", 0},
    {10, 0, "ECDSA/SHA2(384)-P384-Sig", 0},
    {11, 0, "ECDSA/SHA2(512)-P521-Sig", 0},
    {65001, 0, "XAUTH-Preshared-Key-I", XA},
    {65002, 0, "XAUTH-Preshared-Key-R", XA},
    {65003, 0, "XAUTH-DSS-Sig-I", XA},
    {65004, 0, "XAUTH-DSS-Sig-R", XA},
    {65005, 0, "XAUTH-RSA-Sig-I", XA},
    {65006, 0, "XAUTH-RSA-Sig-R", XA},
    {65007, 0, "XAUTH-RSA-Encryprion-I", XA},
    {65008, 0, "XAUTH-RSA-Encryprion-R", XA},
    {65009, 0, "XAUTH-Revised-RSA-Encryprion-I", XA},
    {65010, 0, "XAUTH-Revised-RSA-Encryprion-R", XA},
};
// Both MRV and XAUTH.
const Method kIkeAuthGostXauth[] = {
    {65020, 0, "XAUTH-GOST3410.94-Sig-I", 0},
    {65021, 0, "XAUTH-GOST3410.94-Sig-R", 0},
    {65022, 0, "XAUTH-GOST3410.2001-Sig-I", 0},
    {65023, 0, "XAUTH-GOST3410.2001-Sig-R", 0},
};

const Unsupported kEspIds[] = {
    {1, "DES.IV64-CBC", 0}, {4, "RC5-CBC", 0},   {5, "IDEA-CBC", 0},     {6, "CAST-CBC", 0},
    {7, "Blowfish-CBC", 0}, {8, "3IDEA-CBC", 0}, {9, "DES.IV32-CBC", 0}, {10, "RC4", 0},
};

const Unsupported kAhIds[] = {{4, "DES", 0}, {8, "RIPEMD", 0}, {9, "AES-XCBC-MAC", 0}};

const Unsupported kIpcompIds[] = {{1, "OUI", 0}, {4, "LZJH", 0}};

const Unsupported kAuthAlgs[] = {{3, "DES-MAC", 0}, {4, "MD5-KPDK", 0}, {8, "RIPEMD-HMAC", 0}, {9, "AES-XCBC", 0}};

// MRV peers send GOST in phase 1 as any value of the private range
// 0xFF00-0xFFFF; the table holds the one we send.
constexpr uint32_t kGostPrivateFirst = 0xFF00, kGostPrivateSent = 0xFFFF;

// Indexed by the position of the attribute's bit in seen, permitted and required, not by its wire
// type: Auth is at 0 here although its attribute type is 3. attrBit2Name depends on this order.
const char* const kIkeAttrNames[] = {"Auth",  "Encryption", "Key.Len",       "Hash",
                                     "Group", "Life.Type",  "Life.Duration", "PRF"};
const char* const kIpsecAttrNames[] = {"Life.Type", "Life.Duration", "Group", "Encapsulation",
                                       "Auth.Alg",  "Key.Len",       "ESN"};

// A short attribute's value; a long one counts as 0.
uint32_t shortValue(IkeAttribute a) { return a.isShort() ? a.word() : 0; }

// Key Length of n bits into the cipher word's low byte.
bool keyLength(IkeAttribute a, CrossDeps& d, IkeSaParams* p) {
    uint32_t code = 0;
    // A long form yields 0 bits and leaves code at 0, so it clears the low byte and isKeyLenValid
    // decides whether that cipher word is acceptable.
    const uint32_t bits = shortValue(a);
    if (a.isShort()) {
        // Since d.error stays 0 here, describeParseError returns false for this refusal and writes
        // nothing.
        if (bits > 2040 || bits % 8 != 0) return false;  // refused without a text
        const uint32_t bytes = bits / 8;
        // Sizes below 1024 bits are stored as bytes, so 256 bits gives 32 (0x20). From 1024 bits
        // on, the top bit marks a count of 256-bit units, so 1024 bits gives 0x84.
        code = bytes < 128 ? bytes : (0x80 | (bits >> 8));
    }
    // Only the low byte changes; the cipher id in the upper bits must survive, since isKeyLenValid
    // judges the two together.
    p->transform[2] = (p->transform[2] & ~0xFFu) | code;
    if (!isKeyLenValid(p->transform[2])) return fail(d, IKE1_PE_INVALID_VALUE, bits);
    return true;
}

// Life Type: dup-checked while not followed by a duration; remembered.
bool lifeType(IkeAttribute a, CrossDeps& d, uint32_t bit) {
    if (!take(d, bit)) return false;
    // ref points into the message itself, and nothing is copied. The type's value is not looked at
    // until the duration arrives.
    d.ref = a.bytes();
    return true;
}

// A lifetime is a pair, Life Type then Life Duration, and may come twice, once in seconds and once
// in kilobytes. The type says which words to fill: transform[6] for seconds, transform[7] and
// transform[8] for the low and high halves of the kilobytes.
bool lifeDuration(IkeAttribute a, CrossDeps& d, IkeSaParams* p, uint32_t typeBit, uint32_t durationBit) {
    // Clearing the type's bit lets another Life Type follow. Without it, a transform with both a
    // seconds and a kilobytes lifetime would fail as a duplicate at its second type.
    d.seen &= ~typeBit;
    // reset nulls ref for each transform, so a duration with no type before it ends here and can't
    // pick up a type from an earlier transform.
    if (d.ref == nullptr) return fail(d, IKE1_PE_UNEXPECTED_ATTR, 0);
    const IkeAttribute type(static_cast<const uint8_t*>(d.ref));
    if (!type.isShort() || (type.word() != 1 && type.word() != 2)) return false;
    const bool seconds = type.word() == 1;
    const uint32_t once = seconds ? IKE1_AB_SECONDS : IKE1_AB_KBYTES;
    // The duplicate check is per unit: seconds followed by kilobytes passes, while seconds twice
    // is refused.
    if (d.seen & once) return fail(d, IKE1_PE_DUP_ATTR, 0);
    d.seen |= once | durationBit;
    uint64_t v = 0;
    if (a.isShort()) {
        v = a.word();
    } else {
        const unsigned n = a.valueLength();
        if (n == 0 || n > (seconds ? 4u : 8u)) return false;  // refused without a text
        // The value is big-endian: the bytes 00 00 70 80 give 28800. The length limits above keep
        // seconds within 32 bits and kilobytes within 64, so nothing is shifted out.
        for (unsigned i = 0; i < n; ++i) v = v << 8 | a.value()[i];
    }
    if (seconds) {
        p->transform[6] = (uint32_t)v;
    } else {
        p->transform[7] = (uint32_t)v;
        p->transform[8] = (uint32_t)(v >> 32);
    }
    return true;
}

bool group(IkeAttribute a, uint32_t vids, CrossDeps& d, IkeSaParams* p, uint32_t bit) {
    if (!take(d, bit)) return false;
    // A long form is never a group of the table.
    if (!a.isShort()) return fail(d, IKE1_PE_INVALID_VALUE, 0);
    // The group word goes to transform[5] for both phase 1 and IPsec attributes, and both look the
    // code up in the v1Ike column.
    return apply(ike1AlgByCode(&IkeAlgRow::v1Ike, IKE_CLASS_DH, a.word(), vids), kGroups, a.word(), vids,
                 p->transform[5], d, IKE1_PE_INVALID_VALUE, IKE1_PE_UNSUPPORTED_VALUE);
}

// Resets the state for one transform of a kind.
void reset(CrossDeps& d, IkeSaParams* p, uint8_t kind, uint32_t allowed, uint32_t required) {
    d.seen = 0;
    d.error = 0;
    d.errorBits = 0;
    d.value = 0;
    d.kind = kind;
    // kind is 0 for IKE, 1 for AH, 2 for ESP and 3 for IPCOMP. The table number picks the names in
    // attrBit2Name: 1 for the IKE attributes, 2 for the three IPsec kinds.
    d.table = kind == 0 ? 1 : 2;
    d.permitted = allowed;
    d.required = required;
    d.name = nullptr;
    d.ref = nullptr;
    // Words left by the previous transform would otherwise pass for values of this one, for
    // example a lifetime that the new transform doesn't carry.
    for (uint32_t& w : p->transform) w = 0;
}

// These two bits are set by lifeDuration according to the unit. They have to be in the permitted
// set next to the plain duration bit, because both are recorded for one attribute.
constexpr uint32_t kDurations = IKE1_AB_SECONDS | IKE1_AB_KBYTES;
constexpr uint32_t kIpsecAllowed =
    IPS1_AB_DURATION | IPS1_AB_GROUP | IPS1_AB_ENCAP | IPS1_AB_AUTHALG | IPS1_AB_ESN | kDurations;

// Runs the handler over the transform's attributes with the sets that reset and the transform's id
// have prepared. The handler may still widen the sets while it runs, as the Encryption attribute
// does for Key Length.
bool attributes(const Ike1PayloadTRANSFORM* t, uint32_t vids, CrossDeps& d, IkeSaParams* p, IkeAttrHandler h) {
    if (!processAttributes(t->attributes(), t->attributesLength(), d, 0xFFFFFFFFu, vids, p, h)) {
        // The engine's dependency checks keep their bits apart.
        if ((d.error == IKE_XDEP_MISSING || d.error == IKE_XDEP_NOT_PERMITTED) && d.value == 0) d.value = d.errorBits;
        return false;
    }
    return true;
}

}  // namespace

bool ike1AlgForPeer(const IkeAlgRow& row, uint32_t vids) {
    // A row not tied to a kind of peer applies to everyone. The other two need the matching
    // vendor-ID bit, so one code can mean different algorithms for different peers.
    switch (row.v1Peers) {
        case IKE_V1_MRV_PEER: return (vids & IKE1_VB_MRV) != 0;
        case IKE_V1_OWN_PEER: return (vids & IKE1_VB_OWN) != 0;
        default: return true;
    }
}

namespace {

// The rows of one IKEv1 code column by (class, code), each run of equal keys
// in table order: a transform's attributes find their rows without a walk
// of the whole table (255 transforms of an MM1 look up a thousand codes).
// A hash of the keys gives each run's first entry in one or two probes.
class CodeIndex {
public:
    explicit CodeIndex(uint16_t IkeAlgRow::*column) {
        unsigned n = 0;
        rows_ = ikeAlgTable(&n);
        // Code 0 means the row has no code in this column. Leaving such rows out also keeps each
        // key non-zero, which the slots need as their empty mark.
        for (unsigned i = 0; i < n; ++i)
            if (rows_[i].*column != 0) entries_.push_back({key(rows_[i].cls, rows_[i].*column), i});
        // A stable sort keeps equal keys in table order, so find returns the same row as a walk of
        // the table would. With an unstable sort, the row chosen for a code shared by several
        // peers could change.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        // The size stays a power of two so that mask_ can replace a division. With 20 entries it
        // grows from 16 to 32 to 64.
        size_t size = 16;
        while (size < 2 * entries_.size()) size *= 2;  // at most half full, so probes stay short
        slots_.assign(size, Slot{});
        mask_ = (unsigned)size - 1;
        for (unsigned i = 0; i < entries_.size(); ++i) {
            // Only the first entry of a run gets a slot; find reaches the rest by walking entries_
            // from there.
            if (i > 0 && entries_[i].key == entries_[i - 1].key) continue;
            unsigned h = slotOf(entries_[i].key);
            while (slots_[h].key != 0) h = (h + 1) & mask_;
            slots_[h] = Slot{entries_[i].key, i};
        }
    }
    // Finds the key's slot, then walks its run until a row suits the peer. A key that exists but
    // has no row for this vendor-ID set gives null, just like an unknown code.
    const IkeAlgRow* find(uint32_t cls, uint32_t code, uint32_t vids) const {
        const uint64_t k = key(cls, code);
        unsigned h = slotOf(k);
        // Linear probing ends at the key or at an empty slot. At least half of the slots are
        // empty, so the loop terminates for unknown keys too.
        while (slots_[h].key != k) {
            if (slots_[h].key == 0) return nullptr;
            h = (h + 1) & mask_;
        }
        for (unsigned i = slots_[h].first; i < entries_.size() && entries_[i].key == k; ++i)
            if (ike1AlgForPeer(rows_[entries_[i].row], vids)) return &rows_[entries_[i].row];
        return nullptr;
    }

private:
    struct Entry {
        uint64_t key;
        unsigned row;
    };
    struct Slot {
        uint64_t key = 0;  // 0: empty (no row has code 0 in the index)
        unsigned first = 0;
    };
    // The class fills the high 32 bits and the code the low 32, so codes of different classes
    // can't collide.
    static uint64_t key(uint32_t cls, uint32_t code) { return (uint64_t)cls << 32 | code; }
    // The product's upper 24 bits are used because every bit of the key's code affects them; the
    // mask then cuts them to the table size.
    unsigned slotOf(uint64_t k) const { return (unsigned)((k * 0x9E3779B97F4A7C15ull) >> 40) & mask_; }
    const IkeAlgRow* rows_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    unsigned mask_ = 0;
};

// The indexes of the four code columns, built together at the first use.
struct CodeIndexes {
    CodeIndex ike{&IkeAlgRow::v1Ike}, ipsec{&IkeAlgRow::v1Ipsec}, ah{&IkeAlgRow::v1Ah}, ahMrv{&IkeAlgRow::v1AhMrv};
};

const CodeIndex* codeIndex(uint16_t IkeAlgRow::*column) {
    // A function-local static is built once, and the language makes concurrent first calls wait
    // for it. The algorithm table must be complete by then, since the indexes are not rebuilt.
    static const CodeIndexes indexes;
    if (column == &IkeAlgRow::v1Ike) return &indexes.ike;
    if (column == &IkeAlgRow::v1Ipsec) return &indexes.ipsec;
    if (column == &IkeAlgRow::v1Ah) return &indexes.ah;
    if (column == &IkeAlgRow::v1AhMrv) return &indexes.ahMrv;
    // Null is not an error here: it sends ike1AlgByCode to the plain walk, so a column without an
    // index still works.
    return nullptr;
}

}  // namespace

const IkeAlgRow* ike1AlgByCode(uint16_t IkeAlgRow::*column, uint32_t cls, uint32_t code, uint32_t vids) {
    // A zero in a column means no code, so the walk below would match the first row of the class
    // without one. Long-form attributes also arrive here as 0 and so find nothing.
    if (code == 0) return nullptr;
    if (const CodeIndex* index = codeIndex(column)) return index->find(cls, code, vids);
    unsigned n = 0;
    const IkeAlgRow* rows = ikeAlgTable(&n);
    for (unsigned i = 0; i < n; ++i)
        if (rows[i].cls == cls && rows[i].*column == code && ike1AlgForPeer(rows[i], vids)) return &rows[i];
    return nullptr;
}

// The reverse of the Auth reader: the wire value for an engine method, or 0 when there is none for
// this peer. The low byte is ignored, so 0x3000302 is looked up as 0x3000300 and gives 2.
uint16_t ike1MethodCode(uint32_t method, uint32_t vids) {
    for (const Method& m : kIkeAuth)
        if (m.id != 0 && m.id == (method & ~0xFFu) && (m.needs == 0 || (m.needs & vids) != 0)) return (uint16_t)m.wire;
    return 0;
}

// What an ESP cipher does to the attribute sets of its transform.
static void ike1EspSets(const IkeAlgRow& cipher, CrossDeps& d) {
    if (cipher.combined) {
        // A combined cipher brings its own integrity, so Auth.Alg becomes prohibited and Key.Len
        // mandatory. The return leaves out the keyAttr rules below.
        d.permitted = (d.permitted | IPS1_AB_KEYLEN) & ~IPS1_AB_AUTHALG;
        d.required |= IPS1_AB_KEYLEN;
        return;
    }
    // With no encryption the transform would protect nothing without an integrity algorithm, so
    // one becomes mandatory.
    if (cipher.id == IKE_ALG_NULL_CIPHER) d.required |= IPS1_AB_AUTHALG;
    if (cipher.keyAttr != IKE_KEYATTR_NONE) d.permitted |= IPS1_AB_KEYLEN;
    // A required attribute must be permitted as well; the line above takes care of that, since
    // REQUIRED is also different from NONE.
    if (cipher.keyAttr == IKE_KEYATTR_REQUIRED) d.required |= IPS1_AB_KEYLEN;
}

// Checks the nested lengths, chain markers and numbering of proposals and transforms, without
// interpreting algorithms. Some refusals record a reason and a notify on the message; plain length
// mismatches just return false.
bool checkPldSA1(IkeInMessage* msg, IkePayload pld) {
    const uint32_t total = pld.length();
    if (total <= 12) return false;
    const uint8_t* b = pld.bytes();
    const uint32_t doi = ikeGet32(b + 4), situation = ikeGet32(b + 8);
    // DOI values 0 and 1 both pass; anything higher is refused with its own notify.
    if (doi > 1) {
        record(msg, 140, IKE1_NTF_DOI_NOT_SUPPORTED, doi);
        return false;
    }
    if (situation != 1) {
        record(msg, 141, IKE1_NTF_SITUATION_NOT_SUPPORTED, situation);
        return false;
    }
    unsigned previous = 0;
    for (uint32_t at = 12;;) {
        // at never exceeds total, because each proposal's length was checked against the bytes
        // left. The subtraction therefore can't wrap.
        const uint32_t left = total - at;
        if (left < 8) return false;
        const Ike1PayloadPROPOSAL prop(b + at);
        // The minimum of 8 also guarantees progress: a length of 0 would keep the loop on the same
        // proposal.
        if (prop.length() < 8 || prop.length() > left) return false;
        if (prop.next() != 2 && prop.next() != 0) {
            record(msg, 129, IKE1_NTF_PAYLOAD_MALFORMED, prop.next());
            return false;
        }
        if (prop.spiSize() > 16) {
            record(msg, 130, IKE1_NTF_PAYLOAD_MALFORMED, prop.spiSize());
            return false;
        }
        if (prop.length() < prop.spiSize() + 8u) return false;
        // Equal numbers may follow each other, but a number may not go down. The recorded value
        // holds both: 2 followed by 1 gives 2 * 256 + 1 = 513.
        if (prop.number() < previous) {
            record(msg, 132, IKE1_NTF_PAYLOAD_MALFORMED, previous * 256u + prop.number());
            return false;
        }
        previous = prop.number();
        if (prop.transforms() == 0) {
            record(msg, 133, IKE1_NTF_PAYLOAD_MALFORMED, 0);
            return false;
        }
        // The transforms fill the proposal after its SPI exactly.
        const uint32_t end = at + prop.length();
        uint32_t tat = at + 8 + prop.spiSize();
        unsigned count = 0, lastNumber = 0;
        for (;;) {
            // tat starts at or before end thanks to the SPI size check above, and each transform
            // length is bounded by tleft, so this can't wrap either.
            const uint32_t tleft = end - tat;
            if (tleft < 8) return false;
            const Ike1PayloadTRANSFORM t(b + tat);
            if (t.length() < 8 || t.length() > tleft) return false;
            ++count;
            // A marker of 3 announces another transform, so it is wrong once the announced count
            // is reached. The 256 added to the value tells a transform's marker from a proposal's:
            // a bad 5 is recorded as 261 here and as 5 above.
            if ((t.next() != 3 && t.next() != 0) || (t.next() == 3 && count >= prop.transforms())) {
                record(msg, 129, IKE1_NTF_PAYLOAD_MALFORMED, t.next() + 256u);
                return false;
            }
            // Unlike proposal numbers, transform numbers must strictly rise. A 3 followed by a 2
            // is recorded as 2 | 3 << 8 = 770.
            if (count > 1 && t.number() <= lastNumber) {
                record(msg, 134, IKE1_NTF_PAYLOAD_MALFORMED, t.number() | (lastNumber > 1 ? lastNumber << 8 : 0));
                return false;
            }
            lastNumber = t.number();
            if (!checkAttrList(t.attributes(), t.attributesLength(), false)) {
                record(msg, 135, IKE1_NTF_PAYLOAD_MALFORMED, t.length());
                return false;
            }
            tat += t.length();
            if (t.next() == 0) {
                // The last transform must agree with both the announced count and the proposal's
                // end, so neither missing transforms nor trailing bytes pass.
                if (count != prop.transforms() || tat != end) return false;
                break;
            }
        }
        at = end;
        // The last proposal must end exactly at the payload's end. If the marker announces another
        // one but no bytes are left, the next round fails on left < 8.
        if (prop.next() == 0) return at == total;
    }
}

// Handles one phase 1 attribute. d.name is set before anything can fail, so that the error text
// can name the attribute.
bool processAttrIKE(IkeAttribute a, uint32_t vids, CrossDeps& d, IkeSaParams* p) {
    const uint16_t type = a.type();
    const uint32_t v = shortValue(a);
    switch (type) {
        case 1:
            d.name = "Encryption";
            if (!take(d, IKE1_AB_ENCR)) return false;
            {
                // The lookup uses the folded code, but apply gets the raw v, so an error shows
                // what the peer sent. From an MRV peer 0xFF05 is looked up as 0xFFFF.
                const uint32_t code = (vids & MRV) && v >= kGostPrivateFirst && v <= 0xFFFF ? kGostPrivateSent : v;
                const IkeAlgRow* row = ike1AlgByCode(&IkeAlgRow::v1Ike, IKE_CLASS_CIPHER, code, vids);
                if (!apply(row, kIkeCiphers, v, vids, p->transform[2], d, IKE1_PE_INVALID_VALUE,
                           IKE1_PE_UNSUPPORTED_VALUE))
                    return false;
                // row is non-null here, as apply returns true for no other case. Key Length is in
                // neither set at the start, so this is where the cipher allows or demands it.
                if (row->keyAttr != IKE_KEYATTR_NONE) d.permitted |= IKE1_AB_KEYLEN;
                if (row->keyAttr == IKE_KEYATTR_REQUIRED) d.required |= IKE1_AB_KEYLEN;
                return true;
            }
        case 2:
            d.name = "Hash";
            if (!take(d, IKE1_AB_HASH)) return false;
            return apply(ike1AlgByCode(&IkeAlgRow::v1Ike, IKE_CLASS_HASH, v, vids), kIkeHashes, v, vids,
                         p->transform[1], d, IKE1_PE_INVALID_VALUE, IKE1_PE_UNSUPPORTED_VALUE);
        case 3: {
            d.name = "Auth";
            if (!take(d, IKE1_AB_AUTH)) return false;
            const Method* row = lookup(kIkeAuth, v, vids);
            // The second table needs both vendor-ID bits, and it is tried after the first so that
            // its rows can't replace a general one.
            if (row == nullptr && (vids & MRV) && (vids & XA)) row = lookup(kIkeAuthGostXauth, v, vids);
            if (row == nullptr) return fail(d, IKE1_PE_INVALID_VALUE, v);
            if (row->id == 0) return fail(d, IKE1_PE_UNSUPPORTED_VALUE, v, row->name);
            p->transform[0] = row->id;
            return true;
        }
        case 4: d.name = "Group"; return group(a, vids, d, p, IKE1_AB_GROUP);
        // Types 5 to 10, 15 and 16 describe a group by its parameters. They are known by name but
        // refused, since a group is accepted by number alone.
        case 5: d.name = "Group.Type"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 6: d.name = "Group.Prime"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 7: d.name = "Group.Generator.1"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 8: d.name = "Group.Generator.2"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 9: d.name = "Group.Curve.A"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 10: d.name = "Group.Curve.B"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 11: d.name = "Life.Type"; return lifeType(a, d, IKE1_AB_LIFETYPE);
        case 12: d.name = "Life.Duration"; return lifeDuration(a, d, p, IKE1_AB_LIFETYPE, IKE1_AB_DURATION);
        case 13:
            d.name = "PRF";
            if (!take(d, IKE1_AB_PRF)) return false;
            // PRF is in the permitted set, yet no value is accepted, so the error gives the value
            // instead of calling the attribute unexpected.
            return fail(d, IKE1_PE_INVALID_VALUE, v);
        case 14:
            d.name = "Key.Len";
            if (!take(d, IKE1_AB_KEYLEN)) return false;
            return keyLength(a, d, p);
        case 15: d.name = "Field.Size"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 16: d.name = "Group.Order"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        default: d.name = nullptr; return fail(d, IKE1_PE_INVALID_ATTR, type);
    }
}

// Shared by AH, ESP and IPCOMP. d.kind matters just for Auth.Alg; the other differences between
// the three come from the permitted and required sets.
bool processAttrIPSEC(IkeAttribute a, uint32_t vids, CrossDeps& d, IkeSaParams* p) {
    const uint16_t type = a.type();
    const uint32_t v = shortValue(a);
    switch (type) {
        case 1: d.name = "Life.Type"; return lifeType(a, d, IPS1_AB_LIFETYPE);
        case 2: d.name = "Life.Duration"; return lifeDuration(a, d, p, IPS1_AB_LIFETYPE, IPS1_AB_DURATION);
        case 3: d.name = "Group"; return group(a, vids, d, p, IPS1_AB_GROUP);
        case 4: {
            d.name = "Encapsulation";
            if (!take(d, IPS1_AB_ENCAP)) return false;
            // Different wire values lead to the same mode: 3 under the RFC bit and 61443 under the
            // draft bit both become 17, and 4 and 61444 become 18. 61440 and 61441 become 33 and
            // 34. A value sent without its vendor-ID bit leaves mode at 0 and is refused.
            uint32_t mode = 0;
            if (v == 1 || v == 2)
                mode = v;
            else if ((v == 3 || v == 4) && (vids & IKE1_VB_RFC))
                mode = v + 14;
            else if ((v == 61443 || v == 61444) && (vids & IKE1_VB_DRAFT))
                mode = v - 61443 + 17;
            else if ((v == 61440 || v == 61441) && (vids & IKE1_VB_HUTT))
                mode = v - 61440 + 33;
            if (mode == 0) return fail(d, IKE1_PE_INVALID_VALUE, v);
            p->transform[0] = mode;
            return true;
        }
        case 5: {
            d.name = "Auth.Alg";
            if (!take(d, IPS1_AB_AUTHALG)) return false;
            const IkeAlgRow* row = ike1AlgByCode(&IkeAlgRow::v1Ipsec, IKE_CLASS_INTEGRITY, v, vids);
            // The named codes come before the AH private values, so a code listed in kAuthAlgs
            // keeps its unsupported error for MRV peers too.
            const Unsupported* other = row == nullptr ? lookup(kAuthAlgs, v, vids) : nullptr;
            // The AH-only private values of peers that speak MRV but not ours.
            if (row == nullptr && other == nullptr && d.kind == 1 && (vids & MRV) && !(vids & IKE1_VB_OWN))
                row = ike1AlgByCode(&IkeAlgRow::v1AhMrv, IKE_CLASS_INTEGRITY, v, vids);
            if (row == nullptr && other == nullptr) return fail(d, IKE1_PE_INVALID_VALUE, v);
            if (row == nullptr) return fail(d, IKE1_PE_UNSUPPORTED_VALUE, v, other->name);
            // For AH the transform id has already put an algorithm into transform[1], and Auth.Alg
            // must name one with the same provider id. If they agree, the attribute's id replaces
            // the earlier one.
            if (d.kind == 1 && ikeAlgProviderId(p->transform[1]) != ikeAlgProviderId(row->id))
                return fail(d, IKE1_PE_CONFLICT, v);
            p->transform[1] = row->id;
            return true;
        }
        case 6:
            d.name = "Key.Len";
            if (!take(d, IPS1_AB_KEYLEN)) return false;
            return keyLength(a, d, p);
        case 7: d.name = "Key.Rounds"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 8: d.name = "Compress.Dictionary.Size"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 9: d.name = "Compress.Private.Alg"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 10: d.name = "ECN.Tunnel"; return fail(d, IKE1_PE_UNEXPECTED_ATTR, type);
        case 11:
            d.name = "ESN";
            if (!take(d, IPS1_AB_ESN)) return false;
            if (!a.isShort() || v != 1) return fail(d, IKE1_PE_INVALID_VALUE, v);
            // Set when ESN is turned on; without the attribute the word keeps the 0 from reset.
            p->transform[4] = 2;
            return true;
        default: d.name = nullptr; return fail(d, IKE1_PE_INVALID_ATTR, type);
    }
}

bool processTransformIKE(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& d, IkeSaParams* p) {
    // Key Length is left out of both sets on purpose of the cipher row, which adds it while the
    // Encryption attribute is read.
    reset(d, p, 0,
          IKE1_AB_AUTH | IKE1_AB_ENCR | IKE1_AB_HASH | IKE1_AB_GROUP | IKE1_AB_DURATION | IKE1_AB_PRF | kDurations,
          IKE1_AB_AUTH | IKE1_AB_ENCR | IKE1_AB_HASH | IKE1_AB_GROUP);
    if (t->id() != 1) return fail(d, IKE1_PE_TRANSFORM_ID, t->id());
    return attributes(t, vids, d, p, processAttrIKE);
}

bool processTransformESP(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& d, IkeSaParams* p) {
    reset(d, p, 2, kIpsecAllowed, IPS1_AB_ENCAP);
    const IkeAlgRow* row = ike1AlgByCode(&IkeAlgRow::v1Ipsec, IKE_CLASS_CIPHER, t->id(), vids);
    if (!apply(row, kEspIds, t->id(), vids, p->transform[2], d, IKE1_PE_TRANSFORM_ID, IKE1_PE_UNSUPPORTED_ID))
        return false;
    // Must run after reset, which sets the base sets, and before the attributes are processed
    // against them.
    ike1EspSets(*row, d);
    return attributes(t, vids, d, p, processAttrIPSEC);
}

bool processTransformAH(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& d, IkeSaParams* p) {
    reset(d, p, 1, kIpsecAllowed, IPS1_AB_ENCAP | IPS1_AB_AUTHALG);
    d.name = nullptr;
    const IkeAlgRow* row = ike1AlgByCode(&IkeAlgRow::v1Ah, IKE_CLASS_HASH, t->id(), vids);
    // An AH id may belong to a hash row or an integrity row; the hash class wins when both carry
    // the code.
    if (row == nullptr) row = ike1AlgByCode(&IkeAlgRow::v1Ah, IKE_CLASS_INTEGRITY, t->id(), vids);
    if (!apply(row, kAhIds, t->id(), vids, p->transform[1], d, IKE1_PE_TRANSFORM_ID, IKE1_PE_UNSUPPORTED_ID))
        return false;
    return attributes(t, vids, d, p, processAttrIPSEC);
}

bool processTransformIPCOMP(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& d, IkeSaParams* p) {
    // The same sets as the other IPsec kinds except for Auth.Alg, which compression doesn't
    // permit.
    reset(d, p, 3, IPS1_AB_DURATION | IPS1_AB_GROUP | IPS1_AB_ENCAP | IPS1_AB_ESN | kDurations, IPS1_AB_ENCAP);
    if (!apply(ike1AlgByCode(&IkeAlgRow::v1Ipsec, IKE_CLASS_COMPRESSION, t->id(), vids), kIpcompIds, t->id(), vids,
               p->transform[3], d, IKE1_PE_TRANSFORM_ID, IKE1_PE_UNSUPPORTED_ID))
        return false;
    return attributes(t, vids, d, p, processAttrIPSEC);
}

// Names the lowest set bit when several are set: in table 1, bits 0x0A give Encryption from bit 1
// and leave out Hash at bit 3.
const char* attrBit2Name(unsigned table, uint32_t bits) {
    for (unsigned i = 0; i < 8; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        if (table == 1) return kIkeAttrNames[i];
        if (table == 2 && i < 7) return kIpsecAttrNames[i];
        return "?";
    }
    return "?";
}

bool describeParseError(IkeLogBuffer& out, const Ike1PayloadPROPOSAL* proposal, unsigned int transform, CrossDeps& d) {
    if (d.error == 0) return false;
    const uint32_t code = d.error;
    // The error is consumed even when logging is off, so a second call returns false. True means
    // there was an error, not that text was written.
    d.error = 0;
    if (!out.on()) return true;
    out.clear();
    out.format("Proposal %u", proposal->number());
    switch (proposal->protocol()) {
        case 1: out << " (ISAKMP)"; break;
        case 2: out << " (AH)"; break;
        case 3: out << " (ESP)"; break;
        case 4: out << " (IPcomp)"; break;
        default: out.format(" (%u)", proposal->protocol()); break;
    }
    // Codes up to 11 get no transform number, although 5 and 6 concern a transform's id: an ESP id
    // of 4 in proposal 1 reads "Proposal 1 (ESP): Unsupported Transform ID <RC5-CBC>. Transform".
    if (code <= 11)
        out << ": ";
    else
        out.format(", Transform %u: ", transform);
    static const char* const kProto[] = {nullptr, "ISAKMP", "AH", "ESP", "IPcomp"};
    const char* proto = proposal->protocol() >= 1 && proposal->protocol() <= 4 ? kProto[proposal->protocol()] : "?";
    const char* attr = d.name != nullptr ? d.name : "?";
    switch (code) {
        case 1: out.format("Invalid Protocol (%u). Proposal", d.value); break;
        case 2: out << "Inappropriate or duplicated Protocol <" << proto << ">. Proposal"; break;
        case 3:
            out.format("Invalid SPI Size (%u) for Protocol <", d.value);
            out << proto << ">. Proposal";
            break;
        case 5: out.format("Invalid Transform ID (%u). Transform", d.value); break;
        case 6: out << "Unsupported Transform ID <" << static_cast<const char*>(d.ref) << ">. Transform"; break;
        case 12: out << "Unexpected Attribute Type <" << attr << ">. Transform"; break;
        case 13: out.format("Invalid Attribute Type (%u). Transform", d.value); break;
        case 14: out << "Multiple Attributes of Type <" << attr << ">. Transform"; break;
        case 15:
            out << "Unsupported Value (" << static_cast<const char*>(d.ref) << ") for Attribute Type <" << attr
                << ">. Transform";
            break;
        case 16:
            out.format("Invalid Value (%u) for Attribute Type <", d.value);
            out << attr << ">. Transform";
            break;
        case 17:
            // Errors 17 and 18 come from the dependency checks, not from one attribute, so the
            // name is taken from errorBits and not from d.name.
            out << "Mandatory Attribute of Type <" << attrBit2Name(d.table, d.errorBits) << "> is not found. Transform";
            break;
        case 18:
            out << "Attribute Type <" << attrBit2Name(d.table, d.errorBits) << "> is prohibited here. Transform";
            break;
        case 19:
            out << "Value for Attribte of Type <" << attr << "> (";
            out.format("%u", d.value);
            out << ") conflicts with Transform ID. Transform";
            break;
        default: break;
    }
    return true;
}

// Splits a method word into class (bits 24 to 28), algorithm (bits 8 to 23) and low byte.
// 0x3000102 gives XAUTH-, Preshared-Key and -Sig. A part out of range gets a null pointer and
// makes the result false, but the other parts are still filled in.
bool algnameAuth(unsigned int method, const char*& name, const char*& suffix, const char*& prefix) {
    static const char* const kNames[] = {nullptr,
                                         "Preshared-Key",
                                         "RSA",
                                         "DSA",
                                         "ECDSA",
                                         "GOST3410.94",
                                         "GOST3410.2001",
                                         "GOST3410.2012(256)",
                                         "GOST3410.2012(512)"};
    static const char* const kSuffixes[] = {nullptr, "-EAP", "", "-Sig", "-PKE", "-RPKE", "-SPF"};
    const unsigned alg = (method >> 8) & 0xFFFF, cls = (method >> 24) & 0x1F, low = method & 0xFF;
    name = alg >= 1 && alg <= 8 ? kNames[alg] : nullptr;
    suffix = cls >= 1 && cls <= 6 ? kSuffixes[cls] : nullptr;
    prefix = low == 0 ? "" : (low == 2 || low == 3) ? "XAUTH-" : nullptr;
    return name != nullptr && suffix != nullptr && prefix != nullptr;
}

// Maps a wire protocol to the engine's number, provided that the SPI size fits it: 4 bytes for AH
// and ESP, 2 or 4 for IPCOMP, up to 16 for IKE. 255 means refused, with the reason recorded when
// msg is given.
uint8_t Ike1getProtoNum(IkeInMessage* msg, uint8_t protocol, uint8_t spiSize) {
    if (protocol >= 5) {
        record(msg, 137, IKE1_NTF_PAYLOAD_MALFORMED, protocol);
        return 255;
    }
    if (protocol == 2 && spiSize == 4) return IKE_PROTO_AH;
    if (protocol == 3 && spiSize == 4) return IKE_PROTO_ESP;
    if (protocol == 4 && (spiSize == 4 || spiSize == 2)) return IKE_PROTO_IPCOMP;
    // Protocol 0 counts as IKE too. An AH, ESP or IPCOMP protocol with the wrong SPI size matches
    // nothing and reaches the SPI error below.
    if (protocol <= 1 && spiSize <= 16) return IKE_PROTO_IKE;
    record(msg, 130, IKE1_NTF_PAYLOAD_MALFORMED, spiSize);
    return 255;
}

// The way back from an engine number to the wire protocol, where 1 is ISAKMP, 2 AH, 3 ESP and 4
// IPcomp. 0 stands for a number without a wire protocol.
uint8_t Ike1ProtoNum2Proto(unsigned int number) {
    switch (number) {
        case 0: return 2;
        case 1: return 3;
        case 2: return 4;
        case 8: return 1;
        default: return 0;
    }
}

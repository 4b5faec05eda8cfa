// The IKEv2 SA payload: transform tables, structure check, transform and
// attribute readers, parse-error texts, the per-number walk and the log
// rendering.
#include "ike2/ike2_sa_payload.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ike/ike_alg.h"
#include "ike/ike_in_message.h"
#include "ike/ike_print.h"

namespace {

// Keeps the first error of a message: once one is set, later calls change nothing, so the recorded
// reason is that of the earliest check that failed. A null msg is accepted, which lets the
// structure check run without a message to report to.
void record(IkeInMessage* msg, uint32_t reason, uint32_t value) {
    if (msg != nullptr && !msg->hasError()) msg->setError(reason, IKE_MSG_N_INVALID_SYNTAX, value);
}

// The first error wins.
bool fail(CrossDeps& d, uint32_t code, uint32_t value, const char* alg = nullptr) {
    if (d.error == 0) {
        d.error = code;
        d.value = value;
        d.ref = alg;
    }
    return false;
}

constexpr uint8_t P = IKE2_TF_PRIVATE;

// Transform ids the protocol defines but the engine lacks, by name (engine
// 0); the engine's own are the algorithm table's IKEv2 column.
const Ike2TransformRow kEncrUnsupported[] = {
    {1, 0, "DES.IV64-CBC", 0}, {4, 0, "RC5-CBC", 0},      {5, 0, "IDEA-CBC", 0},
    {6, 0, "CAST-CBC", 0},     {7, 0, "Blowfish-CBC", 0}, {8, 0, "3IDEA-CBC", 0},
    {9, 0, "DES.IV32-CBC", 0}, {22, 0, "AES-XTS", 0},     {28, 0, "Chacha20-Poly1305", 0},
};

const Ike2TransformRow kPrfUnsupported[] = {
    {3, 0, "Tiger-HMAC", 0}, {4, 0, "AES128-XCBC", 0}, {8, 0, "AES128-CMAC", 0}};

// Integrity id 0 is handled by its reader (engine id 0 when received).
const Ike2TransformRow kIntegUnsupported[] = {
    {3, 0, "DES-MAC", 0},     {4, 0, "MD5-KPDK", 0},     {5, 0, "AES-XCBC96", 0},   {8, 0, "AES-CMAC96", 0},
    {9, 0, "AES128-GMAC", 0}, {10, 0, "AES192-GMAC", 0}, {11, 0, "AES256-GMAC", 0},
};

// The private row at 65294 is known under IKE2_VB_OWN alone. Without that flag the id is refused
// as an unknown id, not as an unsupported one, so its name does not reach the log.
const Ike2TransformRow kDhUnsupported[] = {
    {22, 0, "MODP-1024-Subgrp-160", 0}, {23, 0, "MODP-2048-Subgrp-224", 0}, {24, 0, "MODP-2048-Subgrp-256", 0},
    {27, 0, "brainpoolP224r1", 0},      {28, 0, "brainpoolP256r1", 0},      {29, 0, "brainpoolP384r1", 0},
    {30, 0, "brainpoolP512r1", 0},      {65294, 0, "GOST3410.94", P},
};

// The engine class of a transform type with a table.
uint32_t classOf(uint8_t type) {
    switch (type) {
        case IKE2_TT_ENCR: return IKE_CLASS_CIPHER;
        case IKE2_TT_PRF: return IKE_CLASS_PRF;
        case IKE2_TT_INTEG: return IKE_CLASS_INTEGRITY;
        case IKE2_TT_DH: return IKE_CLASS_DH;
        default: return 0;
    }
}

// The row the algorithm table gives an engine algorithm of IKEv2 id v2Id.
Ike2TransformRow rowFrom(const IkeAlgRow& a) {
    uint8_t flags = 0;
    if (a.v2Flags & IKE_V2_PRIVATE) flags |= IKE2_TF_PRIVATE;
    if (a.v2Flags & IKE_V2_NOT_IKE) flags |= IKE2_TF_NOT_IKE;
    if (a.keyAttr == IKE_KEYATTR_REQUIRED) flags |= IKE2_TF_KEYLEN;
    if (a.keyAttr == IKE_KEYATTR_OPTIONAL) flags |= IKE2_TF_KEYLEN_OPT;
    if (a.cls == IKE_CLASS_CIPHER && a.combined) flags |= IKE2_TF_COMBINED;
    return Ike2TransformRow{a.v2Id, ikeAlgWireId(a), a.name, flags};
}

// One type's rows: the engine's from the algorithm table, then the ids it
// lacks; the standard ids (below kDirect) find their first row at once,
// as every transform of a received proposal looks its id up.
struct TypeRows {
    static constexpr unsigned kDirect = 256;
    std::vector<Ike2TransformRow> rows;
    uint8_t firstById[kDirect];  // index + 1 of the id's first row, 0 none
    template <size_t N>
    TypeRows(uint32_t cls, const Ike2TransformRow (&unsupported)[N]) : firstById() {
        unsigned n = 0;
        const IkeAlgRow* table = ikeAlgTable(&n);
        // A table entry with v2Id 0 has no IKEv2 id and gets no row. Id 0 therefore finds nothing
        // here, and the callers that accept NONE test for it before they look an id up.
        for (unsigned i = 0; i < n; ++i)
            if (table[i].cls == cls && table[i].v2Id != 0) rows.push_back(rowFrom(table[i]));
        rows.insert(rows.end(), unsupported, unsupported + N);
        // Filling from the back lets the lowest row overwrite later ones with the same id, which
        // makes the entry the first match, as in the linear search. The limit of 255 rows keeps r
        // + 1 within a byte: row 0 is stored as 1, row 254 as 255.
        for (size_t r = std::min(rows.size(), (size_t)UINT8_MAX); r-- > 0;)
            if (rows[r].id < kDirect) firstById[rows[r].id] = (uint8_t)(r + 1);
    }
    const Ike2TransformRow* find(uint16_t id) const {
        // The direct index is trusted for a miss just when the rows are few enough that each one
        // was indexed. With a bigger table, or an id of 256 and above such as a private one, the
        // rows are searched in order.
        if (id < kDirect && rows.size() < UINT8_MAX) return firstById[id] != 0 ? &rows[firstById[id] - 1] : nullptr;
        for (const Ike2TransformRow& r : rows)
            if (r.id == id) return &r;
        return nullptr;
    }
};

const TypeRows* typeRows(uint8_t type) {
    // The tables are built on the first call and not changed afterwards, so the row pointers
    // handed out, and the names in them, stay valid while the program runs. An error may thus keep
    // a row's name without copying it.
    static const TypeRows kEncr(IKE_CLASS_CIPHER, kEncrUnsupported), kPrf(IKE_CLASS_PRF, kPrfUnsupported),
        kInteg(IKE_CLASS_INTEGRITY, kIntegUnsupported), kDh(IKE_CLASS_DH, kDhUnsupported);
    switch (classOf(type)) {
        case IKE_CLASS_CIPHER: return &kEncr;
        case IKE_CLASS_PRF: return &kPrf;
        case IKE_CLASS_INTEGRITY: return &kInteg;
        case IKE_CLASS_DH: return &kDh;
        default: return nullptr;
    }
}

const std::vector<Ike2TransformRow>* rowsOf(uint8_t type) {
    const TypeRows* t = typeRows(type);
    return t != nullptr ? &t->rows : nullptr;
}

const Ike2TransformRow* tableFind(uint8_t type, uint16_t id) {
    const TypeRows* t = typeRows(type);
    return t != nullptr ? t->find(id) : nullptr;
}

// The usable row of an id under the flags, with errors 5 and 6 recorded.
const Ike2TransformRow* usable(uint8_t type, uint16_t id, unsigned flags, CrossDeps& d) {
    const Ike2TransformRow* r = tableFind(type, id);
    // A private row without IKE2_VB_OWN is treated as if the id did not exist, so the peer's id is
    // reported by number and not by name.
    if (r == nullptr || ((r->flags & IKE2_TF_PRIVATE) && !(flags & IKE2_VB_OWN))) {
        fail(d, IKE2_PE_TRANSFORM_ID, id);
        return nullptr;
    }
    // Engine 0 marks an id that is known by name but cannot be used. The name goes into the error,
    // so the log can say which algorithm was offered.
    if (r->engine == 0) {
        fail(d, IKE2_PE_UNSUPPORTED_ID, id, r->name);
        return nullptr;
    }
    return r;
}

bool isIke(const CrossDeps& d) { return d.kind == 0; }

// The last step of the five transform readers. A reader must store its engine algorithm in p
// before this call, since the Key Length handler merges the length into the word already there.
bool attributes(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p, IkeAttrHandler h) {
    return processAttributes(t->attributes(), t->attributesLength(), d, IKE2_TB_KEYLEN, flags, p, h);
}

const char* const kTypeNames[] = {"Encryption", "PRF", "Integrity", "Group", "ESN"};

// The name of the first type bit (in type order); "?" for the Key Length bit alone.
const char* bitName(uint32_t bits) {
    for (unsigned i = 0; i < 5; ++i)
        if (bits & (1u << i)) return kTypeNames[i];
    return "?";
}

const char* protoName(uint8_t protocol) {
    switch (protocol) {
        case 1: return "IKE";
        case 2: return "AH";
        case 3: return "ESP";
        default: return nullptr;
    }
}

// Starts a new log line. The top bit of out.indent says that a comma is owed for the entry before;
// it is written once and cleared. The low seven bits are the depth, printed as that many tabs
// after the first one.
void continuation(IkeLogBuffer& out) {
    if (out.indent & 0x80) {
        out << ", ";
        out.indent &= 0x7F;
    }
    out << "\\\n\t";
    for (unsigned i = 0; i < (out.indent & 0x7Fu); ++i) out.push('\t');
}

void logText(const Ike2SaParseInput& in, unsigned id, const IkeLogBuffer& text) {
    if (ikeLogger != nullptr && !text.empty()) ikeLogger->logEvent(in.ident, IKE_ARG_STR, id, text.c_str());
}

// The word of IkeSaParams a transform type writes.
unsigned wordOf(uint8_t type) {
    static const unsigned kWords[] = {2, 4, 1, 5, 4};
    return kWords[type - 1];
}

// What the transform readers made of the transforms of one payload: a
// peer may repeat one transform hundreds of times, so a reading is kept
// and handed back for a byte-identical transform (past its last-
// substructure byte, which no reader looks at) read with the same sets
// and protocol (the flags are the payload's). The reading's CrossDeps are
// kept whole, so that a refusal is described exactly as a fresh one.
class TransformMemo {
public:
    struct Key {
        uint64_t head = 0, tail = 0;  // bytes 4..11 and 12..19, zero past the transform
        uint32_t sets = 0;            // length << 16 | permitted << 8 | required, with the protocol
        bool operator==(const Key& k) const { return head == k.head && tail == k.tail && sets == k.sets; }
    };
    struct Reading {
        bool ok = false;
        uint32_t word = 0;
        CrossDeps after;
    };
    static constexpr unsigned kMaxLength = 20;  // longer transforms are read every time

    // The key of a transform read under d's sets; false when not kept.
    static bool keyOf(const Ike2Transform& t, const CrossDeps& d, Key& k) {
        // Each set gets one byte of the key, so sets above 0xFF cannot be told apart and are not
        // kept. The length must already be checked to be at least 8, which the walk over the
        // transforms does; the copies below then take 4 to 16 bytes and fit b.
        const unsigned length = t.length();
        if (length > kMaxLength || d.permitted > 0xFF || d.required > 0xFF) return false;
        uint8_t b[16] = {};
        // Most transforms carry no attribute or one short one: copies of a
        // fixed size, which need no call.
        if (length == 8)
            memcpy(b, t.bytes() + 4, 4);
        else if (length == 12)
            memcpy(b, t.bytes() + 4, 8);
        else
            memcpy(b, t.bytes() + 4, length - 4);
        memcpy(&k.head, b, 8);
        memcpy(&k.tail, b + 8, 8);
        // The length is in the top byte, then the protocol kind, permitted and required. A 12-byte
        // transform for IKE (kind 0) with both sets 0x0F gives 0x0C000F0F. The length has to be in
        // the key because the padding zeros could otherwise match real zero bytes of a longer
        // transform.
        k.sets = (uint32_t)length << 24 | (uint32_t)d.kind << 16 | d.permitted << 8 | d.required;
        return true;
    }
    const Reading* find(const Key& k) const {
        const unsigned at = slotOf(k);
        // The full key is compared, not just the slot, since two different transforms can hash to
        // the same one.
        return used_[at] && slots_[at].e.key == k ? &slots_[at].e.reading : nullptr;
    }
    void keep(const Key& k, const Reading& r) {
        const unsigned at = slotOf(k);
        // Builds the entry in place over whatever the slot held, without destroying it. Entry must
        // therefore stay trivially destructible; a member that owns memory would also delete the
        // destructor of the union and stop the class from compiling.
        new (&slots_[at].e) Entry{k, r};
        used_[at] = true;
    }

private:
    static constexpr unsigned kSlots = 128;
    struct Entry {
        Key key;
        Reading reading;
    };
    // Slots are written before they are read (used_), so a payload of a
    // few transforms does not pay for clearing them all.
    union Slot {
        Slot() {}
        Entry e;
    };
    static unsigned slotOf(const Key& k) {
        uint64_t h = k.head * 0x9E3779B97F4A7C15ull ^ k.tail * 0xC2B2AE3D27D4EB4Full ^ k.sets;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        // The top seven bits of the hash give 0 to 127, which is exactly kSlots. Changing one
        // means changing the other.
        return (unsigned)(h >> 57);
    }
    bool used_[kSlots] = {};
    Slot slots_[kSlots];
};

// walked: the starts of the proposal's transforms when its walk is done
// already (null: walked here).
bool parseProposal(const Ike2Proposal& p, const Ike2SaParseInput& in, uint16_t met,
                   const std::vector<uint32_t>* firstGroups, Ike2SaSlot& s, IkeLogBuffer& log, TransformMemo& memo,
                   const uint8_t* const* walked = nullptr);

}  // namespace

const Ike2TransformRow* ike2TransformRow(uint8_t type, uint16_t id) { return tableFind(type, id); }

// The reverse of the transform readers: from an engine algorithm to the id to send, or -1 if there
// is none. ESN engine values 1 and 2 become ids 0 and 1, undoing the + 1 in processTransformESN.
int ike2TransformIdOf(uint8_t type, uint32_t engine, uint32_t vids) {
    if (type == IKE2_TT_ESN) return engine == 1 ? 0 : engine == 2 ? 1 : -1;
    // Engine value 1 stands for NONE in these two types and is sent as id 0, for which there is no
    // row.
    if ((type == IKE2_TT_INTEG || type == IKE2_TT_DH) && engine == 1) return 0;
    const std::vector<Ike2TransformRow>* rows = rowsOf(type);
    if (rows == nullptr) return -1;
    for (const Ike2TransformRow& r : *rows) {
        if (r.engine == 0) continue;
        const bool keyed = type == IKE2_TT_ENCR && (r.flags & (IKE2_TF_KEYLEN | IKE2_TF_KEYLEN_OPT));
        // A cipher with a key length carries that length inside its engine value, so both sides
        // are compared with it removed. AES with any key size then finds the same row, and the
        // length has to travel as an attribute.
        const bool match = keyed ? ikeAlgNoKey(r.engine) == ikeAlgNoKey(engine) : r.engine == engine;
        if (!match) continue;
        // The first matching row decides: if it is private and the peer is not known to accept
        // private ids, the answer is -1 and later rows are not tried.
        if ((r.flags & IKE2_TF_PRIVATE) && !(vids & IKE2_VB_OWN)) return -1;
        return r.id;
    }
    return -1;
}

// Returns 1 for group 0 (NONE) and 0 for a group that cannot be used. An unknown group, a private
// one without IKE2_VB_OWN and one known by name alone all give 0, the last because its row has
// engine 0.
uint32_t dhConvertI2L(uint16_t group, uint32_t vids) {
    if (group == 0) return 1;
    const Ike2TransformRow* r = tableFind(IKE2_TT_DH, group);
    if (r == nullptr || ((r->flags & IKE2_TF_PRIVATE) && !(vids & IKE2_VB_OWN))) return 0;
    return r->engine;
}

int dhConvertL2I(uint32_t engine, uint32_t vids) {
    // NONE is answered with -1 here, while ike2TransformIdOf gives id 0 for the same value.
    // Callers that need the id of NONE have to use that function.
    if (engine == 1) return -1;
    return ike2TransformIdOf(IKE2_TT_DH, engine, vids);
}

// Returns null for an id without a name, and callers then print the number. The result may point
// into scratch, so it is valid no longer than the caller's buffer.
const char* ike2TransformName(uint8_t type, uint16_t id, uint32_t flags, char (&scratch)[24]) {
    if (type == IKE2_TT_ESN) return id == 0 ? "Off" : id == 1 ? "On" : nullptr;
    if (id == 0 && (type == IKE2_TT_INTEG || type == IKE2_TT_DH)) return "NONE";
    const Ike2TransformRow* r = tableFind(type, id);
    if (r == nullptr || ((r->flags & IKE2_TF_PRIVATE) && !(flags & IKE2_VB_OWN))) return nullptr;
    if (r->engine != 0) return r->name;
    // Angle brackets mark an algorithm the engine lacks. The longest name in the unsupported
    // tables, MODP-1024-Subgrp-160, has 20 characters; with two brackets and the terminator it
    // needs 23 of the 24 bytes.
    snprintf(scratch, sizeof scratch, "<%s>", r->name);
    return scratch;
}

const char* ike2TypeName(uint8_t type) { return type >= 1 && type <= 5 ? kTypeNames[type - 1] : "?"; }

// Maps protocol and SPI size together, and returns 255 after recording the reason when they do not
// fit. AH and ESP need a 4-byte SPI. Protocol 0 is taken like 1, as IKE, and both need an empty
// SPI, so an IKE proposal with an 8-byte SPI is refused here.
uint8_t Ike2getProtoNum(IkeInMessage* msg, uint8_t protocol, uint8_t spiSize) {
    if (protocol > 3) {
        record(msg, 137, protocol);
        return 255;
    }
    if (protocol == 2 && spiSize == 4) return IKE_PROTO_AH;
    if (protocol == 3 && spiSize == 4) return IKE_PROTO_ESP;
    if (protocol <= 1 && spiSize == 0) return IKE_PROTO_IKE;
    record(msg, 130, spiSize);
    return 255;
}

uint8_t Ike2ProtoNum2Proto(unsigned number) {
    switch (number) {
        case IKE_PROTO_AH: return 2;
        case IKE_PROTO_ESP: return 3;
        case IKE_PROTO_IKE: return 1;
        default: return 0;
    }
}

// Checks structure alone; ids and protocols are left to the parser. Bad values of a field are
// recorded in msg, while lengths that do not add up just return false.
bool checkPldSA2(IkeInMessage* msg, IkePayload pld) {
    const uint32_t total = pld.length();
    // The first test keeps total - 4 from wrapping below zero. The 4 bytes are the payload header
    // and 8 is the smallest proposal, so a payload under 12 bytes is refused.
    if (total <= 4 || total - 4 < 8) return false;
    const bool response = msg != nullptr && (msg->header().flags() & IKE2_FLAG_RESPONSE) != 0;
    const uint8_t* b = pld.bytes();
    unsigned previous = 0;
    for (uint32_t at = 4;;) {
        const uint32_t left = total - at;
        if (left < 8) return false;
        const Ike2Proposal prop(b + at);
        // A length below 8 would let the walk stand still or read a header as something else, and
        // one above left would leave the payload.
        if (prop.length() < 8 || prop.length() > left) return false;
        if (prop.last() != 0 && prop.last() != 2) {
            record(msg, 129, prop.last());
            return false;
        }
        if (prop.spiSize() > 8) {
            record(msg, 130, prop.spiSize());
            return false;
        }
        // Ensures that the transforms start at or before the proposal's end, so the unsigned end -
        // tat below cannot wrap.
        if (prop.length() < prop.spiSize() + 8u) return false;
        if (at == 4) {
            // A request has to start counting at 1. A response repeats the number of the proposal
            // that was chosen, so any number but 0 is accepted there. A null msg is judged as a
            // request.
            if (response ? prop.number() == 0 : prop.number() != 1) {
                record(msg, 132, prop.number());
                return false;
            }
        } else if (prop.number() != previous && prop.number() != previous + 1) {
            // Both numbers go into the value: 1 followed by 3 is recorded as 0x0103. Equal numbers
            // are accepted, since they join several protocols into one proposal.
            record(msg, 132, previous << 8 | prop.number());
            return false;
        }
        previous = prop.number();
        if (prop.transforms() == 0) {
            record(msg, 133, 0);
            return false;
        }
        const uint32_t end = at + prop.length();
        uint32_t tat = at + 8 + prop.spiSize();
        unsigned count = 0;
        for (;;) {
            const uint32_t tleft = end - tat;
            if (tleft < 8) return false;
            const Ike2Transform t(b + tat);
            if (t.length() < 8 || t.length() > tleft) return false;
            ++count;
            // The marker and the count must agree: 3 announces another transform, so it is refused
            // once the count is used up. With a count of 2, the second transform has to carry 0.
            if ((t.last() != 0 && t.last() != 3) || (t.last() == 3 && count >= prop.transforms())) {
                // Adding 256 tells a bad marker in a transform from one in a proposal, which is
                // recorded under the same reason: a 2 here becomes 258.
                record(msg, 129, 256u + t.last());
                return false;
            }
            if (!checkAttrList(t.attributes(), t.attributesLength(), false)) {
                record(msg, 135, t.length());
                return false;
            }
            tat += t.length();
            if (t.last() == 0) {
                // A last transform that comes before the count is reached, or that leaves bytes
                // over before the proposal's end, makes the payload invalid.
                if (count != prop.transforms() || tat != end) return false;
                break;
            }
        }
        at = end;
        // The last proposal must end exactly where the payload does. If more are announced but no
        // bytes remain, the next round fails on left < 8.
        if (prop.last() == 0) return at == total;
    }
}

bool processAttrENCRYPTION(IkeAttribute a, uint32_t, CrossDeps& d, IkeSaParams* p) {
    if (a.type() != 14) return fail(d, IKE2_PE_ATTR_TYPE, a.type());
    d.seen |= IKE2_TB_KEYLEN;
    uint32_t code = 0, bits = 0;
    // A long-form attribute leaves both values at 0, so the cipher is then judged as having no key
    // length, and a refusal reports the value 0.
    if (a.isShort()) {
        bits = a.word();
        if (bits > 2040 || bits % 8 != 0) return false;  // refused without a text
        const uint32_t bytes = bits / 8;
        // Packs the length into one byte. Up to 127 bytes it is the byte count, so 256 bits become
        // 32. From 128 bytes on, the top bit is set and the rest counts units of 256 bits, so 1024
        // bits become 0x84.
        code = bytes < 128 ? bytes : (0x80 | (bits >> 8));
    }
    // The previous length is removed first, so a second Key Length attribute replaces the first
    // instead of mixing bits with it.
    p->transform[2] = ikeAlgNoKey(p->transform[2]) | code;
    if (!isKeyLenValid(p->transform[2])) return fail(d, IKE2_PE_ATTR_VALUE, bits);
    return true;
}

// The handler for transforms that take no attributes: whatever attribute it is given is an error.
bool processAttr0(IkeAttribute a, uint32_t, CrossDeps& d, IkeSaParams*) { return fail(d, IKE2_PE_ATTR_TYPE, a.type()); }

bool processTransformENCRYPTION(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p) {
    d.name = kTypeNames[0];
    const Ike2TransformRow* r = usable(IKE2_TT_ENCR, t->id(), flags, d);
    if (r == nullptr) return false;
    if ((r->flags & IKE2_TF_NOT_IKE) && isIke(d)) return fail(d, IKE2_PE_PROHIBITED_ID, t->id(), r->name);
    p->transform[2] = r->engine;
    if (r->flags & IKE2_TF_KEYLEN) d.required |= IKE2_TB_KEYLEN;
    if (r->flags & (IKE2_TF_KEYLEN | IKE2_TF_KEYLEN_OPT)) d.permitted |= IKE2_TB_KEYLEN;
    // Clearing the integrity bit in the reader's own copy of the sets is also the signal to
    // parseProposal that this cipher is a combined one.
    if (r->flags & IKE2_TF_COMBINED) d.permitted &= ~IKE2_TB_INTEG;
    if (r->engine == IKE_ALG_NULL_CIPHER) d.required |= IKE2_TB_INTEG;  // NULL needs an integrity algorithm
    const bool keyed = (r->flags & (IKE2_TF_KEYLEN | IKE2_TF_KEYLEN_OPT)) != 0;
    return attributes(t, flags, d, p, keyed ? processAttrENCRYPTION : processAttr0);
}

bool processTransformPRF(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p) {
    d.name = kTypeNames[1];
    const Ike2TransformRow* r = usable(IKE2_TT_PRF, t->id(), flags, d);
    if (r == nullptr) return false;
    p->transform[4] = r->engine;
    return attributes(t, flags, d, p, processAttr0);
}

bool processTransformINTEGRITY(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p) {
    d.name = kTypeNames[2];
    if (t->id() == 0) {
        // For IKE, NONE is acceptable just when integrity is no longer permitted, which is the
        // case after a combined cipher was accepted first. This works because parseProposal
        // handles ciphers before integrity, whatever their order on the wire.
        if (isIke(d) && (d.permitted & IKE2_TB_INTEG)) return fail(d, IKE2_PE_PROHIBITED_ID, 0, "NONE");
        p->transform[1] = 0;
    } else {
        const Ike2TransformRow* r = usable(IKE2_TT_INTEG, t->id(), flags, d);
        if (r == nullptr) return false;
        p->transform[1] = r->engine;
    }
    return attributes(t, flags, d, p, processAttr0);
}

bool processTransformDH(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p) {
    d.name = kTypeNames[3];
    if (t->id() == 0) {
        if (isIke(d)) return fail(d, IKE2_PE_PROHIBITED_ID, 0, "NONE");
        p->transform[5] = 0;
    } else {
        const Ike2TransformRow* r = usable(IKE2_TT_DH, t->id(), flags, d);
        if (r == nullptr) return false;
        p->transform[5] = r->engine;
    }
    return attributes(t, flags, d, p, processAttr0);
}

bool processTransformESN(const Ike2Transform* t, unsigned flags, CrossDeps& d, IkeSaParams* p) {
    d.name = kTypeNames[4];
    if (t->id() > 1) return fail(d, IKE2_PE_TRANSFORM_ID, t->id());
    // The id is stored plus one, so that 0 still means that no ESN choice was read: Off becomes 1
    // and On becomes 2.
    p->transform[4] = t->id() + 1u;
    return attributes(t, flags, d, p, processAttr0);
}

void printAttrENCRYPTION(IkeAttribute a, IkeLogBuffer& out, uint32_t flags) {
    if (a.type() == 14)
        printAttrValueKEYLEN("Key.Len", a, out, flags);
    else
        printAttr_(a, out, flags);
}

// Turns the pending error into text and clears it, so an error is described once. It returns true
// for a pending error even when the log is off and out is left untouched; false means there was
// nothing to report.
bool describeParseError(unsigned flags, const Ike2Proposal* proposal, CrossDeps& d, IkeLogBuffer& out) {
    if (d.error == 0) return false;
    const uint32_t code = d.error;
    d.error = 0;
    if (!out.on()) return true;
    out.clear();
    out.format("Proposal %u", proposal->number());
    const char* proto = protoName(proposal->protocol());
    if (proto != nullptr)
        out << " (" << proto << ")";
    else
        out.format(" (%u)", proposal->protocol());
    out << ": ";
    const char* type = d.name != nullptr ? d.name : "?";
    const char* alg = static_cast<const char*>(d.ref) != nullptr ? static_cast<const char*>(d.ref) : "?";
    char scratch[24];
    switch (code) {
        case 1: out.format("Invalid Protocol (%u). Proposal", d.value); break;
        case 2: out << "Inappropriate or duplicated Protocol <" << (proto ? proto : "?") << ">. Proposal"; break;
        case 3:
            out.format("Invalid SPI Size (%u) for Protocol <", d.value);
            out << (proto ? proto : "?") << ">. Proposal";
            break;
        case 4: out.format("Invalid Transform Type (%u). Transform", d.value); break;
        case 5:
            out.format("Invalid Transform ID (%u) for Transform Type <", d.value);
            out << type << ">. Transform";
            break;
        case 6: out << "Unsupported Transform ID <" << alg << "> for Transform Type <" << type << ">. Transform"; break;
        case 7:
            out << "Transform ID <" << alg << "> is prohibited for Transform Type <" << type << "> here. Transform";
            break;
        case 8: out << "Proposed DH Groups differ in bundled Proposals. Proposal"; break;
        case 9: out << "Both Encryption and AEAD algorithms are mixed in one Proposal."; break;
        case 10: {
            // The value packs the type above the id: 0x3000C is type 3, integrity, with id 12.
            const uint8_t ttype = (uint8_t)(d.value >> 16);
            const char* name = ike2TransformName(ttype, (uint16_t)d.value, flags, scratch);
            out << "Unexpected Transform ID <";
            if (name != nullptr)
                out << name;
            else
                out.format("%u", d.value & 0xFFFF);
            out << "> for Transform Type <" << ike2TypeName(ttype)
                << "> when only <NONE> Transform ID is allowed. Proposal";
            break;
        }
        case 13:
            out.format("Invalid Attribute Type (%u) for Transform Type <", d.value);
            out << type << ">. Transform";
            break;
        case 16: out.format("Invalid Value (%u) for Attribute Type <Key.Len>. Transform", d.value); break;
        case 17: out << "Mandatory Transform of Type <" << bitName(d.errorBits) << "> is not found. Proposal"; break;
        case 18: out << "Transform Type <" << bitName(d.errorBits) << "> is prohibited here. Proposal"; break;
        default: out.format("Error %u", code); break;
    }
    return true;
}

namespace {

// Whether a proposal's transforms, as many as its count says, each fit
// inside the proposal's own length; `onEach` sees each transform's start.
template <typename OnEach>
bool walkTransforms(const Ike2Proposal& p, OnEach onEach) {
    const uint32_t length = p.length();
    // Without this test an oversized SPI would put the first transform past the end and make end -
    // t negative.
    if (length < 8u + p.spiSize()) return false;
    const uint8_t* t = p.firstTransform();
    const uint8_t* end = p.bytes() + length;
    for (unsigned pos = 0; pos < p.transforms(); ++pos) {
        if (end - t < 8 || Ike2Transform(t).length() < 8 || Ike2Transform(t).length() > end - t) return false;
        onEach(t);
        t += Ike2Transform(t).length();
    }
    return true;
}

}  // namespace

bool ike2ProposalTransforms(const Ike2Proposal& p, std::vector<const uint8_t*>& at) {
    at.clear();
    at.reserve(p.transforms());
    if (!walkTransforms(p, [&](const uint8_t* t) { at.push_back(t); })) {
        at.clear();
        return false;
    }
    return true;
}

// Parses a single proposal with a memo of its own, so repeated transforms are recognised within
// this proposal but not across calls.
bool ike2ParseProposal(const Ike2Proposal& p, const Ike2SaParseInput& in, uint16_t met,
                       const std::vector<uint32_t>* firstGroups, Ike2SaSlot& s, IkeLogBuffer& log) {
    TransformMemo memo;
    return parseProposal(p, in, met, firstGroups, s, log, memo);
}

namespace {

bool parseProposal(const Ike2Proposal& p, const Ike2SaParseInput& in, uint16_t met,
                   const std::vector<uint32_t>* firstGroups, Ike2SaSlot& s, IkeLogBuffer& log, TransformMemo& memo,
                   const uint8_t* const* walked) {
    // Clears whatever an earlier parse left in the slot. The slot then keeps pointers into the
    // payload, for the proposal and each transform, so the payload bytes must outlive it.
    s = Ike2SaSlot();
    s.proposal = p.bytes();
    CrossDeps d;
    // The single way out: it sets s.ok and logs the pending error, if there is one. A failure
    // without an error code, such as a broken walk, ends silently.
    auto endWith = [&](bool ok) {
        s.ok = ok;
        if (!ok && describeParseError(in.flags, &p, d, log) && in.logLevel > 0)
            logText(in, LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_IGNORED, log);
        return ok;
    };

    // The protocol and its transform sets.
    switch (p.protocol()) {
        case 1:
            // IKE is refused as well when in.dh is off, because its key exchange cannot do without
            // a group. This and a repeated protocol within the same number share one error text.
            if (!(in.protocols & IKE2_PB_IKE) || (met & IKE2_PB_IKE) || !in.dh)
                return endWith(fail(d, IKE2_PE_DUP_PROTOCOL, 0));
            // An IKE proposal carries an 8-byte SPI when an existing IKE SA is rekeyed and none
            // otherwise.
            if (p.spiSize() != (in.rekey ? 8 : 0)) return endWith(fail(d, IKE2_PE_SPI_SIZE, p.spiSize()));
            s.protocol = IKE2_PB_IKE;
            d.kind = 0;
            // Bit type - 1 stands for a transform type. Integrity starts out required for IKE, but
            // a combined cipher later takes it out of the allowed set, which lifts the
            // requirement.
            s.allowed = s.required = IKE2_TB_ENCR | IKE2_TB_PRF | IKE2_TB_INTEG | IKE2_TB_DH;
            break;
        case 2:
        case 3: {
            const uint16_t bit = p.protocol() == 2 ? IKE2_PB_AH : IKE2_PB_ESP;
            if (!(in.protocols & bit) || (met & bit)) return endWith(fail(d, IKE2_PE_DUP_PROTOCOL, 0));
            if (p.spiSize() != 4) return endWith(fail(d, IKE2_PE_SPI_SIZE, p.spiSize()));
            s.protocol = bit;
            d.kind = (uint8_t)bit;
            if (bit == IKE2_PB_ESP) {
                s.allowed = IKE2_TB_ENCR | IKE2_TB_INTEG | IKE2_TB_DH | IKE2_TB_ESN;
                s.required = IKE2_TB_ENCR | IKE2_TB_ESN;
            } else {
                s.allowed = IKE2_TB_INTEG | IKE2_TB_DH | IKE2_TB_ESN;
                s.required = IKE2_TB_INTEG | IKE2_TB_ESN;
            }
            break;
        }
        default: return endWith(fail(d, IKE2_PE_PROTOCOL, p.protocol()));
    }
    // With DH switched off, an AH or ESP proposal that still offers a group is refused as a whole
    // in the type passes below.
    if (!in.dh) s.allowed &= ~IKE2_TB_DH;
    s.params.protocol = s.protocol;

    // Every transform is read through the walk bounded by the proposal's length.
    if (walked != nullptr)
        s.at.assign(walked, walked + p.transforms());
    else if (!ike2ProposalTransforms(p, s.at))
        return endWith(false);
    const unsigned n = (unsigned)s.at.size();
    s.type.assign(n, 0);
    s.word.assign(n, 0);
    std::vector<uint8_t> combinedAt(n, 0);
    // Refuses the transform at pos, logging its text.
    auto refuse = [&](unsigned pos) {
        s.refuse(pos);
        if (describeParseError(in.flags, &p, d, log) && in.logLevel > 0)
            logText(in, LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_IGNORED, log);
        d.error = 0;
    };
    // Transforms of no known type are refused once, before the types.
    for (unsigned pos = 0; pos < n; ++pos) {
        const Ike2Transform tr = s.transform(pos);
        if (tr.type() >= 1 && tr.type() <= 5) s.type[pos] = tr.type();
        if (tr.type() < 1 || tr.type() > 5) {
            fail(d, IKE2_PE_TRANSFORM_TYPE, tr.type());
            refuse(pos);
        }
    }

    // The positions of each type in wire order (a counting sort), so that
    // each type's pass below reads its own transforms only.
    unsigned from[7] = {};
    // Counting one place higher makes from[t] to from[t + 1] the range of type t after the sums.
    // Types 1, 1, 3 and 0 give type 0 the range 0 to 1, type 1 the range 1 to 3, type 2 an empty
    // one and type 3 the range 3 to 4.
    for (unsigned pos = 0; pos < n; ++pos) ++from[s.type[pos] + 1];
    for (unsigned t = 1; t < 7; ++t) from[t] += from[t - 1];
    // The transform count is a single byte on the wire, so positions run from 0 to 254 and fit in
    // a byte. That also leaves 0xFF free to mean no position in s.current.
    uint8_t byType[256];
    {
        unsigned next[6];
        // The fill moves a copy forward, because the passes below still need the original bounds.
        memcpy(next, from, sizeof next);
        for (unsigned pos = 0; pos < n; ++pos) byType[next[s.type[pos]]++] = (uint8_t)pos;
    }

    int firstKind = -1;  // 0 normal, 1 combined: the first accepted cipher
    bool sawNormal = false, sawCombined = false;
    // Encryption has to come first, as its result decides whether integrity is allowed and
    // required. A peer that lists integrity before the cipher is thus judged the same way.
    for (uint8_t type = 1; type <= 5; ++type) {
        const uint32_t bit = 1u << (type - 1);
        for (unsigned k = from[type]; k < from[type + 1]; ++k) {
            const unsigned pos = byType[k];
            const Ike2Transform tr = s.transform(pos);
            // Group ids are collected before the checks, without repeats, so the list holds groups
            // that are refused further down too.
            if (type == IKE2_TT_DH && in.responder && in.candidates != nullptr) {
                bool known = false;
                for (uint16_t g : *in.candidates) known |= g == tr.id();
                if (!known) in.candidates->push_back(tr.id());
            }
            if (type == IKE2_TT_ENCR) s.allowed |= IKE2_TB_INTEG;
            if (!(s.allowed & bit)) {
                // Only NONE may stand for a required type that is not allowed here.
                if (!(s.required & bit)) {
                    fail(d, IKE2_PE_PROHIBITED, 0);
                    d.errorBits = bit;
                    return endWith(false);
                }
                // After a combined cipher in an IKE proposal, integrity is required but not
                // allowed: NONE passes, while a real algorithm ends the whole proposal and not
                // just its own transform.
                if (tr.id() != 0) return endWith(fail(d, IKE2_PE_ONLY_NONE, (uint32_t)type << 16 | tr.id()));
            }
            // The reader's own view of the sets for this transform.
            d.seen = 0;
            d.permitted = s.allowed & ~IKE2_TB_KEYLEN;
            d.required = s.required & ~IKE2_TB_KEYLEN;
            d.errorBits = 0;
            TransformMemo::Key key;
            const bool keyed = TransformMemo::keyOf(tr, d, key);
            bool ok = false;
            uint32_t word = 0;
            if (const TransformMemo::Reading* kept = keyed ? memo.find(key) : nullptr) {
                ok = kept->ok;
                word = kept->word;
                // Restoring d brings back the changed sets as well as the error. The code below
                // reads permitted and required from it to classify a cipher, so a kept reading
                // must leave the same state as a fresh one.
                d = kept->after;
            } else {
                // The reader writes to a scratch copy, so a refused transform leaves nothing
                // behind in s.params.
                IkeSaParams scratch;
                switch (type) {
                    case IKE2_TT_ENCR: ok = processTransformENCRYPTION(&tr, in.flags, d, &scratch); break;
                    case IKE2_TT_PRF: ok = processTransformPRF(&tr, in.flags, d, &scratch); break;
                    case IKE2_TT_INTEG: ok = processTransformINTEGRITY(&tr, in.flags, d, &scratch); break;
                    case IKE2_TT_DH: ok = processTransformDH(&tr, in.flags, d, &scratch); break;
                    default: ok = processTransformESN(&tr, in.flags, d, &scratch); break;
                }
                word = scratch.transform[wordOf(type)];
                if (keyed) memo.keep(key, TransformMemo::Reading{ok, word, d});
            }
            // A refused transform does not end the proposal. The others of its type may still
            // serve, and a required type with none left is caught by the check for missing types.
            if (!ok) {
                if (d.error == IKE_XDEP_MISSING || d.error == IKE_XDEP_NOT_PERMITTED) d.value = d.errorBits;
                refuse(pos);
                continue;
            }
            s.seen |= bit;
            s.word[pos] = word;
            if (type == IKE2_TT_ENCR) {
                const bool combined = (d.permitted & IKE2_TB_INTEG) == 0;
                combinedAt[pos] = combined ? 1 : 0;
                (combined ? sawCombined : sawNormal) = true;
                if (firstKind < 0) firstKind = combined ? 1 : 0;
                // The requirement comes from the NULL cipher and outlasts this transform: the
                // proposal must then offer integrity too, even for ESP, where it is otherwise
                // optional.
                if (d.required & IKE2_TB_INTEG) s.required |= IKE2_TB_INTEG;
            }
            if (type == IKE2_TT_DH) s.groups.push_back(word);
            // The first accepted transform of each type, in wire order, becomes the current one
            // and fills s.params. Later ones are kept in s.word and marked as seen, but do not
            // replace it.
            if (s.current[type - 1] == 0xFF) {
                s.current[type - 1] = (uint8_t)pos;
                const unsigned w = wordOf(type);
                if (s.params.transform[w] == 0) s.params.transform[w] = word;
            }
        }
        if (type == IKE2_TT_ENCR) {
            // Integrity follows the first accepted cipher's kind; a mix is
            // taken as that kind and reported.
            if (firstKind == 1)
                s.allowed &= ~IKE2_TB_INTEG;
            else
                s.allowed |= IKE2_TB_INTEG;
            if (sawNormal && sawCombined) {
                s.mixed = true;
                // The other kind's ciphers cannot pair with this integrity choice.
                for (unsigned pos = 0; pos < n; ++pos)
                    if (s.type[pos] == IKE2_TT_ENCR && !s.isRefused(pos) && combinedAt[pos] != (firstKind == 1 ? 1 : 0))
                        s.refuse(pos);
                if (in.logLevel > 1 && log.on()) {
                    // The mix is a notice and not a failure, so it is described from a separate
                    // CrossDeps and d stays free of errors for the types that follow.
                    CrossDeps mixed;
                    fail(mixed, IKE2_PE_MIXED, 0);
                    if (describeParseError(in.flags, &p, mixed, log))
                        logText(in, LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD, log);
                }
            }
        }
    }
    // A required type that is not allowed here counts as present.
    const uint32_t missing = s.required & s.allowed & ~s.seen;
    if (missing != 0) {
        fail(d, IKE2_PE_MISSING, missing);
        d.errorBits = missing;
        return endWith(false);
    }
    // The lists must match in length, order and repeats: groups A and B in the first protocol do
    // not match B and A in the next.
    if (firstGroups != nullptr && *firstGroups != s.groups) return endWith(fail(d, IKE2_PE_DH_DIFFER, 0));
    return endWith(true);
}

}  // namespace

// Works in two passes. The first checks the whole payload and returns a code before any callback
// has run; the second parses one proposal number at a time and hands each usable group to onGroup.
// The result is 0 from then on, even if no number was usable, so a caller learns of success
// through the callback.
uint32_t ike2ParseSa(IkePayload pld, const Ike2SaParseInput& in, const std::function<bool(Ike2SaGroup&)>& onGroup) {
    const uint8_t* b = pld.bytes();
    const uint32_t total = pld.length();
    // The layout and the numbers first: a refused payload processes nothing.
    // Every proposal the walk below visits is bounded here by the payload,
    // and the starts of its transforms kept for it, in the same order.
    std::vector<const uint8_t*> starts;
    starts.reserve(total / 8);
    {
        int previous = -1, numbers = 0;
        for (uint32_t at = 4; at + 8 <= total;) {
            const Ike2Proposal p(b + at);
            if (p.length() > total - at || !walkTransforms(p, [&](const uint8_t* t) { starts.push_back(t); }))
                return IKE2_SA_MALFORMED;
            if (p.number() == previous) {
                // One number repeated for several protocols is accepted just under IKE2_VB_OWN.
                if (!(in.flags & IKE2_VB_OWN)) return IKE2_SA_SAME_NUMBER;
            } else {
                ++numbers;
                previous = p.number();
            }
            if (p.last() == 0) break;
            at += p.length();
        }
        // An initiator reads the peer's answer, which must be a single choice. Two protocols under
        // one number count as one here.
        if (!in.responder && numbers > 1) return IKE2_SA_AMBITIOUS;
    }
    IkeLogBuffer log(in.logLevel > 0 ? in.logLevel : 0);
    TransformMemo memo;
    size_t walked = 0;  // the first start of the next proposal's transforms
    for (uint32_t at = 4; at + 8 <= total;) {
        Ike2SaGroup g;
        g.number = Ike2Proposal(b + at).number();
        g.ok = true;
        const std::vector<uint32_t>* firstGroups = nullptr;
        bool last = false;
        while (!last && at + 8 <= total) {
            const Ike2Proposal p(b + at);
            if (p.number() != g.number) break;
            last = p.last() == 0;
            at += p.length();
            // Taken after the first pass is complete, when starts no longer grows; a pointer
            // obtained while it was filling could be left dangling.
            const uint8_t* const* mine = starts.data() + walked;
            // Must advance for skipped proposals too, hence its place before the test of g.ok.
            // Otherwise the next proposal would be read with the transforms of this one.
            walked += p.transforms();
            if (!g.ok) continue;  // the number is abandoned: skip its other protocols
            Ike2SaSlot slot;
            const bool ok = parseProposal(p, in, g.protocols, firstGroups, slot, log, memo, mine);
            if (!ok) {
                g.ok = false;
                continue;
            }
            g.protocols |= slot.protocol;
            // ESP goes to slot 1 and the other protocols to slot 0. The index and the protocol bit
            // are taken before the slot is moved from.
            const int idx = slot.protocol == IKE2_PB_ESP ? 1 : 0;
            g.slot[idx] = std::move(slot);
            // The first protocol that offers groups sets the standard for the later ones under
            // this number. The pointer refers to the slot inside g, not to the local slot, which
            // ends with this round.
            if (firstGroups == nullptr && !g.slot[idx].groups.empty()) firstGroups = &g.slot[idx].groups;
        }
        // The callback returns false to stop, and lower-ranked numbers are then not parsed at all.
        // A number with a refused protocol is passed over without a call.
        if (g.ok && g.protocols != 0 && !onGroup(g)) break;
        if (last) break;
    }
    return 0;
}

// Prints as much as is well formed and stops quietly at the first bad length, so it can be used on
// a payload that was not checked before.
void printPldSA2(IkePayload pld, IkeLogBuffer& out, uint32_t flags, IkeSa*) {
    if (!out.on()) return;
    out << "{";
    const uint8_t* b = pld.bytes();
    const uint32_t total = pld.length();
    const uint8_t depth = out.indent & 0x7F;
    for (uint32_t at = 4; at + 8 <= total;) {
        const Ike2Proposal p(b + at);
        if (p.length() < 8 + p.spiSize() || p.length() > total - at) break;
        continuation(out);
        out.format("P[%u](#%u:", p.length(), p.number());
        const char* proto = protoName(p.protocol());
        if (proto != nullptr)
            out << proto;
        else
            out.format("%u", p.protocol());
        out << ":";
        if (p.spiSize() != 0) {
            printSPI(p.spi(), p.spiSize(), out);
            out << ":";
        }
        out.format("%u){", p.transforms());
        // Puts the transforms one tab deeper than their proposal.
        out.indent = (uint8_t)(depth + 1);
        const uint8_t* t = p.firstTransform();
        const uint8_t* end = p.bytes() + p.length();
        int lastType = -1;
        // Goes by the lengths and the last marker, not by the count printed above, so a wrong
        // count shows up in the log next to the transforms really present.
        while (end - t >= 8) {
            const Ike2Transform tr(t);
            if (tr.length() < 8 || tr.length() > end - t) break;
            // Neighbouring transforms of one type share a line, separated by commas; a change of
            // type starts a new one. Starting from -1 makes the first transform open a line
            // whatever its type.
            if (tr.type() != lastType) {
                continuation(out);
                if (tr.type() >= 1 && tr.type() <= 5) out << ike2TypeName(tr.type()) << "=";
                lastType = tr.type();
            } else {
                out << ", ";
            }
            char scratch[24];
            const char* name =
                tr.type() >= 1 && tr.type() <= 5 ? ike2TransformName(tr.type(), tr.id(), flags, scratch) : nullptr;
            // An unknown type has no name to print, so type and id appear as numbers: type 9 with
            // id 3 is shown as 9:3.
            if (tr.type() < 1 || tr.type() > 5)
                out.format("%u:%u", tr.type(), tr.id());
            else if (name != nullptr)
                out << name;
            else
                out.format("%u", tr.id());
            printAttributes(tr.attributes(), tr.attributesLength(), out, flags,
                            tr.type() == IKE2_TT_ENCR ? printAttrENCRYPTION : printAttr_, " {", "}");
            t += tr.length();
            if (tr.last() == 0) break;
        }
        out << "}";
        // Leaves a comma owed, which continuation writes if another proposal follows. After the
        // last one nobody collects it, and restoring depth below drops it.
        out.indent = (uint8_t)(depth | 0x80);
        if (p.last() == 0) break;
        at += p.length();
    }
    out.indent = depth;
    out << "}";
}

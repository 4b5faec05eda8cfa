// The log dump of an IKEv1 SA payload: proposals, SPIs, transforms by
// name and their attributes with the values it can name.
#include "ike/ike1_sa_payload.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_fragment.h"
#include "ike/ike1_id.h"
#include "ike/ike1_attr.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_notify.h"
#include "ike/ike_alg.h"
#include "ike/ike_attributes.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike1_sa_walk.h"

using namespace ike1sa;

namespace {

// Indexed by the wire type, so the order of the names must follow the attribute numbers. Type 0
// and types above 16 give null, which sends printSaAttr to the generic printer.
const char* ikeAttrName(uint16_t type) {
    static const char* const kNames[] = {nullptr,
                                         "Encryption",
                                         "Hash",
                                         "Auth",
                                         "Group",
                                         "Group.Type",
                                         "Group.Prime",
                                         "Group.Generator.1",
                                         "Group.Generator.2",
                                         "Group.Curve.A",
                                         "Group.Curve.B",
                                         "Life.Type",
                                         "Life.Duration",
                                         "PRF",
                                         "Key.Len",
                                         "Field.Size",
                                         "Group.Order"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : nullptr;
}
// The IPsec attributes number the same ideas differently: Group is 3 here and 4 in phase 1.
// Picking the wrong table would give a plausible but false name.
const char* ipsecAttrName(uint16_t type) {
    static const char* const kNames[] = {nullptr,
                                         "Life.Type",
                                         "Life.Duration",
                                         "Group",
                                         "Encapsulation",
                                         "Auth.Alg",
                                         "Key.Len",
                                         "Key.Rounds",
                                         "Compress.Dictionary.Size",
                                         "Compress.Private.Alg",
                                         "ECN.Tunnel",
                                         "ESN"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : nullptr;
}

// Names the value as sent, without looking at vendor IDs, so the log can show a mode that
// processAttrIPSEC refuses for this peer.
const char* encapName(uint16_t v) {
    switch (v) {
        case 1: return "Tunnel";
        case 2: return "Transport";
        case 3: return "UDP-Tunnel";
        case 4: return "UDP-Transport";
        case 61443: return "UDP-Tunnel-draft";
        case 61444: return "UDP-Transport-draft";
        case 61440: return "UDP-Tunnel-Huttunen";
        case 61441: return "UDP-Transport-Huttunen";
        default: return nullptr;
    }
}

// flags: 1 ISAKMP attributes, 2 IPsec attributes.
void printSaAttr(IkeAttribute a, IkeLogBuffer& out, uint32_t flags) {
    // Any flags value other than 1 is read as IPsec attributes.
    const bool ike = flags == 1;
    const uint16_t type = a.type();
    const char* name = ike ? ikeAttrName(type) : ipsecAttrName(type);
    if (name == nullptr) return printAttr_(a, out, flags);
    const uint16_t lifeType = ike ? 11 : 1, duration = ike ? 12 : 2;
    // Only the two known units get a word; any other Life Type falls through to printAttrValue_ at
    // the end.
    if (type == lifeType && a.isShort() && (a.word() == 1 || a.word() == 2)) {
        out << name << "=" << (a.word() == 1 ? "Sec" : "Kb");
        return;
    }
    if (type == duration) {
        out << name << "=";
        if (a.isShort()) {
            out.format("%u", a.word());
        } else if (a.word() >= 1 && a.word() <= 8) {
            // In the long form word() is the length of the value, here 1 to 8 bytes, which fits 64
            // bits. The bytes 00 01 51 80 print as 86400; an empty or longer value prints as a
            // question mark.
            uint64_t v = 0;
            for (unsigned i = 0; i < a.word(); ++i) v = v << 8 | a.value()[i];
            out.format("%llu", (unsigned long long)v);
        } else {
            out << "?";
        }
        return;
    }
    if (!ike && type == 4 && a.isShort() && encapName(a.word()) != nullptr) {
        out << name << "=" << encapName(a.word());
        return;
    }
    if (!ike && type == 11 && a.isShort() && a.word() == 1) {
        out << name << "=On";
        return;
    }
    // Methods above 3 go on to printAttrValue_, as do long forms.
    if (ike && type == 3 && a.isShort()) {
        static const char* const kMethods[] = {nullptr, "Preshared-Key", "DSS-Sig", "RSA-Sig"};
        if (a.word() >= 1 && a.word() <= 3) {
            out << name << "=" << kMethods[a.word()];
            return;
        }
    }
    printAttrValue_(name, a, out, flags);
}

// The display name of a transform id, when the reader accepts the transform
// (or knows the id as unsupported); null prints the number.
void transformName(uint8_t protocol, const Ike1PayloadTRANSFORM& t, uint32_t vids, IkeLogBuffer& out) {
    // An IKE transform needs no reader, as its one accepted id has a fixed name. Any other id
    // under protocol 1 is printed as a number.
    if (protocol == 1 && t.id() == 1) {
        out << "IKE";
        return;
    }
    // The real transform readers run on these scratch objects, so the dump resolves ids by the
    // same vendor-ID rules as the parser and leaves the caller's state alone.
    CrossDeps d;
    IkeSaParams p;
    const char* name = nullptr;
    bool ok = false;
    switch (protocol) {
        case 2:
            // The reader takes in the attributes as well, so for AH this names the algorithm that
            // Auth.Alg selected. A bad attribute makes the whole read fail, and the id is then
            // printed as a number even if it is known.
            ok = processTransformAH(&t, vids, d, &p), name = ok ? algnameIntegrity(p.transform[1], nullptr) : nullptr;
            break;
        case 3:
            ok = processTransformESP(&t, vids, d, &p), name = ok ? algnameCipher(p.transform[2], nullptr) : nullptr;
            break;
        case 4:
            ok = processTransformIPCOMP(&t, vids, d, &p);
            name = ok ? algnameCompression(p.transform[3], nullptr) : nullptr;
            break;
        default: break;
    }
    if (name != nullptr) {
        out << name;
    } else if (d.error == IKE1_PE_UNSUPPORTED_ID && d.ref != nullptr) {
        out << "<" << static_cast<const char*>(d.ref) << ">";
    } else {
        out.format("%u", t.id());
    }
}

void lineBreak(IkeLogBuffer& out, unsigned extra) {
    // Each break is a backslash, a newline and one tab, followed by indent plus extra tabs. With
    // an indent of 1 and an extra of 1 the line starts with three tabs.
    out << "\\\n\t";
    // The mask keeps the low seven bits of indent as the depth; the top bit doesn't count towards
    // it.
    for (unsigned i = 0; i < (out.indent & 0x7Fu) + extra; ++i) out.push('\t');
}

}  // namespace

// Walks the proposals and, inside each, its transforms, one per line with the transforms a tab
// deeper. With the log off or an empty payload it returns before walking anything.
void printPldSA1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)sa;
    if (!out.on() || !pld) return;
    out << "{";
    bool firstProposal = true;
    for (ProposalWalk w = proposals(pld); !w.done(); w.advance()) {
        Ike1PayloadPROPOSAL p(w.at);
        if (!firstProposal) out << ", ";
        firstProposal = false;
        lineBreak(out, 0);
        // The number in brackets is the length in bytes, the one after # the proposal's own
        // number. The SPI, if there is one, and the transform count follow before the brace.
        out.format("P[%u](#%u:%s:", p.length(), p.number(), protoName(p.protocol()));
        if (p.spiSize() != 0) printSPI(p.spi(), p.spiSize(), out);
        out.format(":%u){", p.transforms());
        unsigned i = 0;
        // i just decides whether a comma is needed; the number shown is the one in the transform.
        for (TransformWalk t = transforms(w.at); !t.done(); t.advance(), ++i) {
            Ike1PayloadTRANSFORM tr(t.at);
            if (i != 0) out << ", ";
            lineBreak(out, 1);
            out.format("T[%u](#%u:", tr.length(), tr.number());
            transformName(p.protocol(), tr, vids, out);
            out << ")";
            // Attribute numbers mean different things in the two phases, so the protocol picks the
            // flag: 1 for ISAKMP, 2 for the others. printSaAttr chooses its name table by it.
            printAttributes(tr.attributes(), tr.attributesLength(), out, p.protocol() == 1 ? 1 : 2, printSaAttr, "{",
                            "}");
        }
        out << "}";
    }
    out << "}";
}

// Makes the printer from the unnamed namespace callable from other sources, with the same flags.
void printIke1Attr(IkeAttribute a, IkeLogBuffer& out, uint32_t flags) { printSaAttr(a, out, flags); }

// Registers the check and print functions of the SA and ID payloads directly and leaves the other
// payloads to their own setup functions. A new payload kind needs its entry here to be set up with
// the rest.
void ike1SetPayloadHandlers() {
    ikeSetPayloadHandlers(1, IKE1_PLD_SA, checkPldSA1, printPldSA1);
    ike1SetKeHashHandlers();
    ike1SetNattHandlers();
    ikeSetPayloadHandlers(1, IKE1_PLD_ID, checkPldID1, printPldID1);
    ike1SetNotifyHandlers();
    ike1SetDeleteHandlers();
    ike1SetFragmentHandlers();
    ike1SetAttrHandlers();
}

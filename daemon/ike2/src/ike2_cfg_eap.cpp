// The IKEv2 Configuration and EAP payloads.
#include "ike2/ike2_cfg_eap.h"

#include <stdio.h>

#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_print.h"

namespace {

// Checks, prints and consumes IKEv2 Configuration payloads, and checks and prints EAP payloads.
// The attribute table maps a wire type to a group, an internal id and an expected length.
// ike2ProcCfg walks the received attributes, looks each one up and adds the accepted ones to the
// caller's list. That list carries the state of the exchange: the type awaited, the type received
// and the one group its attributes belong to. Refusals are set on the message, where the first
// error stays.
constexpr uint8_t kNet = 1, kPmp = 3;

// Columns are wire type, log name, group, the id stored in the list, and the value length, where 0
// accepts any length. Wire type and id differ: type 13 is stored as id 7, type 7 as id 4095.
const Ike2CfgAttr kAttrs[] = {
    {1, "IP4.Address", kNet, 1, 4},    {2, "IP4.Netmask", kNet, 2, 4},       {3, "IP4.DNS", kNet, 3, 4},
    {4, "IP4.NBNS", kNet, 4, 4},       {6, "IP4.DHCP", kNet, 6, 4},          {7, "App.Version", kNet, 4095, 0},
    {13, "IP4.Subnet", kNet, 7, 8},    {14, "Supported.Attrs", kNet, 8, 0},  {29996, "JK.Header", kPmp, 11, 0},
    {29997, "PMP.Agent", kPmp, 10, 0}, {29998, "JK.Cookie", kPmp, 8, 0},     {29999, "PMP.Version", kPmp, 9, 2},
    {30000, "LSP.Body", kPmp, 1, 0},   {30001, "LSP.Body.Last", kPmp, 2, 0}, {30002, "LSP.Position", kPmp, 3, 0},
    {30003, "LSP.Hash", kPmp, 4, 0},   {30004, "LSP.Code", kPmp, 5, 0},      {30005, "LSP.Message", kPmp, 6, 0},
    {30006, "Status", kPmp, 7, 0},
};
// These types have no row in the table, so they are ignored on receipt; the names serve the log
// line alone.
const char* unsupportedName(uint16_t type) {
    switch (type) {
        case 8: return "IP6.Address";
        case 10: return "IP6.DNS";
        case 12: return "IP6.DHCP";
        case 15: return "IP6.Subnet";
        default: return nullptr;
    }
}

// An error already on the message is kept, so the first cause is the one reported.
void invalid(IkeInMessage* msg) {
    if (msg != nullptr && !msg->hasError()) msg->setError(136, 16);
}
// The structure check's refusal (127, INVALID_SYNTAX).
void malformed(IkeInMessage* msg, IkePayload pld) {
    if (msg != nullptr && !msg->hasError()) msg->setError(127, 16, pld.length());
}

// Codes 1 to 6 map to index code - 1; for 0 or 7 and up the null makes the caller print the
// number.
const char* eapCode(uint8_t c) {
    static const char* const k[] = {"Request", "Response", "Success", "Failure", "Initiate", "Finish"};
    return c >= 1 && c <= 6 ? k[c - 1] : nullptr;
}
const char* eapType(uint8_t t) {
    switch (t) {
        case 1: return "Identity";
        case 2: return "Notification";
        case 3: return "Nak";
        case 4: return "MD5-Challenge";
        case 5: return "One-Time Password";
        case 6: return "Generic Token Card";
        case 13: return "TLS";
        case 15: return "RSA SecurID";
        case 18: return "SIM";
        case 21: return "TTLS";
        case 23: return "AKA";
        case 25: return "PEAP";
        case 26: return "MS-EAP";
        case 29: return "MSCHAPv2";
        case 47: return "PSK";
        case 48: return "SAKE";
        case 49: return "IKEv2";
        case 50: return "AKA'";
        case 51: return "GPSK";
        case 52: return "PWD";
        case 53: return "EKEv1";
        default: return nullptr;
    }
}
void named(const char* name, unsigned v, IkeLogBuffer& out) {
    if (name != nullptr)
        out << name;
    else
        out.format("%u", v);
}

}  // namespace

// Without the PMP bit in vids a management row is reported as null, just like an unknown type. The
// pointer returned leads into the static table, so it stays valid and must not be freed.
const Ike2CfgAttr* ike2CfgAttr(uint16_t type, uint32_t vids) {
    for (const Ike2CfgAttr& a : kAttrs)
        if (a.type == type) return a.group == kPmp && !(vids & IKE2_VB_PMP2) ? nullptr : &a;
    return nullptr;
}

// The 8 bytes are the generic header (4), the configuration type (1) and reserved bytes (3);
// attributes follow. A null message counts as one without the PMP bit.
bool checkPldCFG(IkeInMessage* msg, IkePayload pld) {
    if (pld.length() < 8) return false;
    const bool pmp = msg != nullptr && (msg->condVids & IKE2_VB_PMP2);
    return checkAttrList(pld.bytes() + 8, pld.length() - 8u, !pmp);
}

void printPldCFG(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    static const char* const kTypes[] = {"REQUEST", "REPLY", "SET", "ACK"};
    const uint8_t t = pld.bytes()[4];
    out << "(";
    // Types 1 to 4 have names, so type 2 prints as "(REPLY){"; others print as a number.
    if (t >= 1 && t <= 4)
        out << kTypes[t - 1];
    else
        out.format("%u", t);
    out << "){";
    printCfgAttributeRun(pld.bytes() + 8, pld.length() - 8u, out, vids, 0x20);
    out << "}";
}

// True means the payload was taken, even if some attributes were ignored. False means an error was
// set on msg when there is one; on a group conflict the list keeps the attributes added before it.
bool ike2ProcCfg(IkeInMessage* msg, IkePayload pld, bool responder, uint32_t vids, IkeAttrList& list,
                 const TLogIdent& ident, unsigned logLevel) {
    // The attributes must fill the payload before any is taken, as the
    // structure check has them, whether or not that ran.
    if (pld.length() < 8 || !checkAttrList(pld.bytes() + 8, pld.length() - 8u, false)) {
        malformed(msg, pld);
        return false;
    }
    const uint8_t type = pld.bytes()[4];
    bool fits;
    // A responder takes only REQUEST and SET. An initiator takes only the counterpart of what it
    // awaits: after a REQUEST a REPLY fits, while an ACK is refused.
    switch (type) {
        case IKE2_CFG_REQUEST:
        case IKE2_CFG_SET: fits = responder; break;
        case IKE2_CFG_REPLY: fits = !responder && list.awaitedType == IKE2_CFG_REQUEST; break;
        case IKE2_CFG_ACK: fits = !responder && list.awaitedType == IKE2_CFG_SET; break;
        default: fits = false; break;
    }
    if (!fits) {
        invalid(msg);
        return false;
    }
    list.receivedType = type;
    // Clearing the awaited type makes a second REPLY or ACK for the same request fail the test
    // above.
    if (!responder) list.awaitedType = 0;
    const uint8_t* d = pld.bytes() + 8;
    const uint32_t n = pld.length() - 8u;
    // A 4-byte attribute header must remain. The length test comes before the offset moves, so the
    // unsigned n - at cannot wrap.
    for (uint32_t at = 0; n - at > 3;) {
        const IkeAttribute a(d + at);
        if (!a.isShort() && 4u + a.word() > n - at) break;
        // The offset moves on before the lookup, so the continue for an ignored attribute still
        // reaches the next one.
        at += a.size();
        const Ike2CfgAttr* row = ike2CfgAttr(a.type(), vids);
        const uint16_t length = a.valueLength();
        // An empty value passes for every row, as a request may name an attribute without a value.
        // IP4.Address thus passes with 0 or 4 bytes, and with 16 it is logged and skipped.
        if (row == nullptr || (row->length != 0 && length != 0 && length != row->length)) {
            if (logLevel > 1 && ikeLogger != nullptr) {
                char name[16], why[64];
                const char* shown = row != nullptr ? row->name : nullptr;
                if (shown == nullptr) {
                    // The second lookup sets the PMP bit so that a management attribute hidden
                    // from this peer is still logged by name.
                    const Ike2CfgAttr* any = ike2CfgAttr(a.type(), IKE2_VB_PMP2);
                    shown = any != nullptr ? any->name : unsupportedName(a.type());
                }
                if (shown == nullptr) {
                    snprintf(name, sizeof name, "<%u>", a.type());
                    shown = name;
                }
                if (row == nullptr)
                    snprintf(why, sizeof why, "unsupported");
                else
                    snprintf(why, sizeof why, "invalid data length (%u, expected %u)", length, row->length);
                ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_ATTRIBUTE_IGNORED, shown, why);
            }
            continue;
        }
        // The first accepted attribute fixes the group unless the list already has one; ignored
        // attributes do not count. IP4.DNS followed by LSP.Body is refused.
        if (list.group == 0) {
            list.group = row->group;
        } else if (list.group != row->group) {
            invalid(msg);
            return false;
        }
        list.add(row->id, a.value(), length);
    }
    return true;
}

// The EAP packet starts after the 4-byte generic header and holds its own length at payload offset
// 6. A payload of 12 bytes must therefore state an EAP length of 8.
bool checkPldEAP(IkeInMessage*, IkePayload pld) {
    return pld.length() >= 8 && pld.length() == ikeGet16(pld.bytes() + 6) + 4u;
}

void printPldEAP(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on()) return;
    out << "{";
    const uint8_t* e = pld.bytes() + 4;
    const uint32_t n = pld.length() > 4 ? pld.length() - 4u : 0u;
    if (n >= 4) {
        const uint16_t length = ikeGet16(e + 2);
        named(eapCode(e[0]), e[0], out);
        out.format(":%u[%u]", e[1], length);
        // Printing does not rely on checkPldEAP having run: the shorter of stated and present
        // length bounds all reads below.
        const uint32_t msgLength = length < n ? length : n;
        // Four bytes are code, identifier and length only, as in Success and Failure; a type byte
        // exists from the fifth on.
        if (msgLength > 4) {
            const uint8_t type = e[4];
            out << " ";
            named(eapType(type), type, out);
            const uint8_t* d = e + 5;
            const uint32_t dn = msgLength - 5;
            // Only an Identity response is shown with its value. Bytes outside 0x20 to 0x7E
            // suggest a binary name, so printDN is tried first and the bytes are appended as they
            // are if it declines.
            if (type == 1 && e[0] == 2) {
                out << "=";
                bool printable = true;
                for (uint32_t i = 0; i < dn; ++i) printable &= d[i] >= 0x20 && d[i] < 0x7F;
                std::string dn_text;
                if (!printable && ikeHost().printDN(d, dn, dn_text))
                    out << dn_text;
                else
                    out.append(reinterpret_cast<const char*>(d), dn);
            } else if (type == 3) {
                out << "=";
                // A Nak carries one byte for each method the peer would accept: 13, 26 prints as
                // "=TLS,MS-EAP".
                for (uint32_t i = 0; i < dn; ++i) {
                    if (i != 0) out << ",";
                    named(eapType(d[i]), d[i], out);
                }
            } else if (type == 26 && dn >= 1) {
                static const char* const kOps[] = {"=Challenge", "=Response", "=Success", "=Failure"};
                // The first data byte is the operation, 1 to 4; any other value adds nothing to
                // the line.
                if (d[0] >= 1 && d[0] <= 4) out << kOps[d[0] - 1];
            }
        }
    }
    out << "}";
}

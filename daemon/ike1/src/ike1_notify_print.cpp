// The IKEv1 Notification payload: names, check and dump (a unit of its own,
// so that the fuzz target runs them without the SA).
#include <string.h>

#include "ike/ike1_notify.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_attributes.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"

namespace {

// Checks the layout of a Notification payload and writes it to a log buffer as
// "(protocol:SPI:name)", followed for some types by the data in braces. The printer runs the check
// itself first, so the offsets it reads lie inside the payload. ike1SetNotifyHandlers makes the
// lookup, check and printer reachable through ikeProtocol and the payload handlers. kHeader is the
// part before the SPI: 4 bytes of payload header, 4 of DOI, then the protocol at offset 8, the SPI
// size at 9 and the type at 10.
constexpr uint32_t kHeader = 12;

// The index is the notify type, so the order is fixed: entry 14 is NO-PROPOSAL-CHOSEN. Entry 0
// fills the gap below type 1, and the last index, 30, is the bound tested in Ike1Ntf2Name.
const char* kErrorNames[] = {nullptr,
                             "INVALID-PAYLOAD-TYPE",
                             "DOI-NOT-SUPPORTED",
                             "SITUATION-NOT-SUPPORTED",
                             "INVALID-COOKIE",
                             "INVALID-MAJOR-VERSION",
                             "INVALID-MINOR-VERSION",
                             "INVALID-EXCHANGE-TYPE",
                             "INVALID-FLAGS",
                             "INVALID-MESSAGE-ID",
                             "INVALID-PROTOCOL-ID",
                             "INVALID-SPI",
                             "INVALID-TRANSFORM-ID",
                             "ATTRIBUTES-NOT-SUPPORTED",
                             "NO-PROPOSAL-CHOSEN",
                             "BAD-PROPOSAL-SYNTAX",
                             "PAYLOAD-MALFORMED",
                             "INVALID-KEY-INFORMATION",
                             "INVALID-ID-INFORMATION",
                             "INVALID-CERT-ENCODING",
                             "INVALID-CERTIFICATE",
                             "CERT-TYPE-UNSUPPORTED",
                             "INVALID-CERT-AUTHORITY",
                             "INVALID-HASH-INFORMATION",
                             "AUTHENTICATION-FAILED",
                             "INVALID-SIGNATURE",
                             "ADDRESS-NOTIFICATION",
                             "NOTIFY-SA-LIFETIME",
                             "CERTIFICATE-UNAVAILABLE",
                             "UNSUPPORTED-EXCHANGE-TYPE",
                             "UNEQUAL-PAYLOAD-LENGTHS"};

void printReplayStatus(const uint8_t* d, uint32_t n, IkeLogBuffer& out) {
    // Data of another length goes out as hex, so the 32-bit read below has its four bytes.
    if (n != 4) return printHexBuffer(d, n, out, true);
    const uint32_t v = ikeGet32(d);
    if (v == 0)
        out << "Disabled";
    else if (v == 1)
        out << "Enabled";
    else
        out.format("%u", v);
}

void printLifetimeAttr(IkeAttribute a, IkeLogBuffer& out, uint32_t flags) {
    // Types 6 and 10 are not lifetime attributes of either table here.
    if (a.type() == 6 || a.type() == 10) return printAttr_(a, out, flags);
    printIke1Attr(a, out, flags);
}

}  // namespace

// Returns null for a type without a name, and callers then print the number.
const char* Ike1Ntf2Name(uint16_t type, uint32_t vids) {
    if (type >= 1 && type <= 30) return kErrorNames[type];
    switch (type) {
        case IKE1_NTF_CONNECTED: return "CONNECTED";
        case IKE1_NTF_RESPONDER_LIFETIME: return "RESPONDER-LIFETIME";
        case IKE1_NTF_REPLAY_STATUS: return "REPLAY-STATUS";
        case IKE1_NTF_INITIAL_CONTACT: return "INITIAL-CONTACT";
        // The DPD types have a meaning only between peers that share the DPD vendor ID; without
        // its bit in vids they stay unnamed.
        case IKE1_NTF_R_U_THERE: return (vids & IKE1_VB_DPD) ? "R-U-THERE" : nullptr;
        case IKE1_NTF_R_U_THERE_ACK: return (vids & IKE1_VB_DPD) ? "R-U-THERE-ACK" : nullptr;
        default: return nullptr;
    }
}

bool checkPldNTF1(IkeInMessage* msg, IkePayload pld) {
    (void)msg;
    const uint32_t n = pld.length();
    // Must come before the read of byte 9, which a shorter payload might not hold.
    if (n < kHeader) return false;
    const uint8_t spiSize = pld.bytes()[9];
    // An SPI is at most 16 bytes, the size of the two IKE cookies together. With an SPI of 4 bytes
    // the payload needs at least 12 + 4 = 16.
    return spiSize <= 16 && n >= kHeader + spiSize;
}

void printPldNTF1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa) {
    (void)sa;
    // The check ignores its message argument, so null will do here.
    if (!out.on() || !checkPldNTF1(nullptr, pld)) return;
    const uint8_t* p = pld.bytes();
    const uint8_t protocol = p[8], spiSize = p[9];
    const uint16_t type = ikeGet16(p + 10);
    static const char* const kProtocols[] = {nullptr, "ISAKMP", "AH", "ESP", "IPcomp"};
    out << "(";
    if (protocol >= 1 && protocol <= 4)
        out << kProtocols[protocol];
    else
        out.format("%u", protocol);
    out << ":";
    if (spiSize != 0) printSPI(p + kHeader, spiSize, out);
    out << ":";
    const char* name = Ike1Ntf2Name(type, vids);
    if (name != nullptr)
        out << name;
    else
        out.format("%u", type);
    out << ")";
    const uint8_t* d = p + kHeader + spiSize;
    // Cannot wrap below zero, since the check has passed: a length of 20 with a 4-byte SPI leaves
    // 20 - 12 - 4 = 4 data bytes.
    const uint32_t n = pld.length() - kHeader - spiSize;
    switch (type) {
        case IKE1_NTF_RESPONDER_LIFETIME:
            out << "{";
            // Protocol 1 (ISAKMP) selects attribute table 1, the others table 2, because the same
            // attribute number differs in meaning between the phases.
            printAttributes(d, n, out, protocol == 1 ? 1 : 2, printLifetimeAttr, nullptr, nullptr);
            out << "}";
            break;
        case IKE1_NTF_REPLAY_STATUS:
            out << "{";
            printReplayStatus(d, n, out);
            out << "}";
            break;
        case 9:
        case IKE1_NTF_INVALID_SPI:
            out << "{";
            printHexBuffer(d, n, out, true);
            out << "}";
            break;
        case IKE1_NTF_R_U_THERE:
        case IKE1_NTF_R_U_THERE_ACK:
            // Without the vendor ID the data has no known format, so the bare type number is all
            // that is printed.
            if (vids & IKE1_VB_DPD) {
                out << "{";
                printDataAsInt(d, n, out, 0);
                out << "}";
            }
            break;
        default: break;
    }
}

void ike1SetNotifyHandlers() {
    ikeProtocol.ike1NtfName = Ike1Ntf2Name;
    ikeSetPayloadHandlers(1, IKE1_PLD_N, checkPldNTF1, printPldNTF1);
}

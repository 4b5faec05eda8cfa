// The English descriptions of received-message errors and warnings.
#include <string.h>

#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"

namespace {

// Fixed texts of the numbers describeError does not compose.
const char* fixedText(uint32_t reason) {
    // Null means that no fixed text exists, and describeMsgError() then prints the bare number.
    switch (reason) {
        case 98:
        case 99: return "No proposal chosen";
        case 154: return "Traffic Selector Unacceptable";
        case 155: return "Single pair required";
        case 156: return "Invalid DH Group";
        case 157: return "Invalid AUTH Method";
        case 161: return "Returned Nonce doesn't match sent one";
        case 162:
            return "Old synchronization message (received \"Expected Send Message ID\" less or equal than seen from "
                   "peer)";
        case 163: return "Invalid fragment number";
        case 164: return "Invalid total number of fragments";
        case 165: return "Unfragmented message unexpected after recieving fragmented one";
        case 166: return "Message would be too large after reassembling";
        default: return nullptr;
    }
}

const char* protocolName(uint32_t p) {
    // These are IP protocol numbers. For any other the caller gets null and prints the number
    // itself.
    switch (p) {
        case 1: return "icmp";
        case 6: return "tcp";
        case 17: return "udp";
        case 132: return "sctp";
        default: return nullptr;
    }
}

}  // namespace

const char* IkeInMessage::describeMsgError(uint32_t shifted, IkeLogBuffer& out) {
    // The argument is an error word already shifted right by four, so the notify type fills the
    // low 16 bits and the reason lies above. Reason 156 with notify 17 arrives as 156 * 65536 +
    // 17, and the shift gives 156 back.
    const uint32_t reason = shifted >> 16;
    const char* text = fixedText(reason);
    if (text != nullptr)
        out << text;
    else
        out.format("Error %u", reason);
    return out.c_str();
}

const char* IkeInMessage::describeError(IkeLogBuffer& out) const {
    const uint32_t reason = errorReason();
    const uint32_t d = errorDetail;
    // Once headerOffset is set, the marker is left out of the figure: a 100-byte datagram with
    // offset 4 is shown as 96, which compares directly with the length in the header.
    const uint32_t shown = size_ - headerOffset;
    // Some errors arise because the datagram is shorter than a header, so the length field is read
    // only if the whole header is there; otherwise L is 0.
    const uint32_t L = size_ >= headerOffset + IKE_HEADER_SIZE ? header().length() : 0;
    switch (reason) {
        case 103: out.format("Message length (%u) is insufficient to hold IKE Header", shown); break;
        case 104:
            out.format("Message length, indicated in IKE Header (%u) is insufficient to hold IKE Header", L);
            break;
        case 105: out.format("Message length (%u) is less than indicated in IKE Header (%u)", shown, L); break;
        case 106: out.format("Message length (%u) is insufficient to hold all Payloads", shown); break;
        case 107:
            out.format("Length indicated in IKE Header (%u) is greater, than sum of all Payloads length", L);
            break;
        case 108: {
            out << "Multiple violations of Message structure after decryption";
            const uint8_t x = size_ >= headerOffset + IKE_HEADER_SIZE ? header().exchange() : 0;
            // Exchange types 2 and 4 are Main and Aggressive Mode in IKEv1. There the preshared
            // key goes into the derived keys, so a wrong one shows up as garbage after decryption
            // rather than as a clear refusal.
            if ((x == 2 || x == 4) && condBytes[1] == 2) out << " (probably caused by Preshared Key mismatch)";
            break;
        }
        case 109: out.format("Number of Payloads in Message exceeds allowed limit (%u)", IKE_MAX_PAYLOADS); break;
        case 110: out << "Non-ESP marker is not present"; break;
        case 113:
            // The version is read only if a full header was received; otherwise 0 is printed.
            out.format("Invalid IKE Major Version (%u)", size_ >= headerOffset + IKE_HEADER_SIZE ? major() : 0);
            break;
        // checkHeader() sets this reason after its length tests, so the version can be read
        // without another one.
        case 114: out.format("Use of IKE Version %u is disabled", major()); break;
        case 115: out << "Zero Initiator IKE SPI"; break;
        case 116: out << "Zero Responder IKE SPI"; break;
        case 117: out << "Non-zero Responder IKE SPI"; break;
        case 118: out << "Peer changed its IKE SPI"; break;
        case 119: out << "Invalid Message ID"; break;
        case 120:
        case 121: out << "Invalid Exchange Type"; break;
        case 122: out << "Message must be encrypted"; break;
        case 123: out << "Message must not be encrypted"; break;
        case 124: out << "Encrypted Message is unexpected"; break;
        case 125: out << "Invalid R (Responce) Flag"; break;
        case 126:
            // The detail is the payload type. Type 200 in an IKEv2 message gives "Unknown critical
            // Payload (200)"; for IKEv1, which has no critical bit, the word is left out.
            out << "Unknown " << (major() >= 2 ? "critical " : "");
            out.format("Payload (%u)", d);
            break;
        case 127:
        case 128: out << "Invalid payload length"; break;
        case 129:
            // The low byte is the offending field and a detail of 256 or more marks a Transform: 5
            // reads as 5 in one of Proposals, 261 as 5 in one of Transforms.
            out.format("Invalid Next Payload field (%u) in one of %s", d & 255, d < 256 ? "Proposals" : "Transforms");
            break;
        case 130: out.format("Invalid SPI Size (%u)", d); break;
        case 132:
            // The low byte is the number found and the next byte the one before it. Detail 259,
            // which is 1 * 256 + 3, prints "3 after 1", while 2 alone means the first Proposal. A
            // setter must therefore pass the previous number in the second byte.
            if (d < 256)
                out.format("Invalid Proposal Number (%u) in the first Proposal", d & 255);
            else
                out.format("Invalid Proposal Number (%u after %u) in one of Proposals", d & 255, (d >> 8) & 255);
            break;
        case 133: out.format("Invalid Number of Transforms (%u) in one of Proposals", d); break;
        case 134:
            // Packed like the Proposal numbers: 516 is 2 * 256 + 4 and prints "4 after 2", while a
            // value up to 255 has no predecessor to name.
            if (d > 255)
                out.format("Invalid Transform Number (%u after %u) in one of Transforms", d & 255, (d >> 8) & 255);
            else
                out.format("Invalid Transform Number (%u) in one of Transforms", d & 255);
            break;
        case 135: out.format("Length of one of Transforms (%u) is insufficient to hold all Attributes", d); break;
        case 136: out << "Payload malformed"; break;
        case 137: out.format("Invalid or inappropriate protocol (%u)", d); break;
        case 138: out << "Multiple Proposals with the same Proposal Number"; break;
        case 139: out << "Responder's reply is ambitious"; break;
        case 140: out.format("DOI (%u) not supported", d); break;
        case 141: out.format("Situation (%u) not supported", d); break;
        case 144: out << "ID unacceptable"; break;
        case 145:
        case 146: out.format("Invalid ID type (%u)", d); break;
        case 147: out << "Responder changed ID information"; break;
        case 148: out << "Responder widened Traffic Selector"; break;
        case 149: out << "Returned Traffic Selector doesn't encompass initial packet Traffic Selector"; break;
        case 150: out << "IPv6 not supported"; break;
        case 151: out.format("Invalid Traffic Selector Type (%u)", d); break;
        case 152: out << "Different Local and Remote Protocols"; break;
        case 153: {
            out << "Invalid Protocol information for protocol ";
            // Detail 6 ends the text with "tcp"; 50 has no name here and is printed as a number.
            const char* name = protocolName(d);
            if (name != nullptr)
                out << name;
            else
                out.format("%u", d);
            break;
        }
        // Reasons without a case, such as 98 or 161 to 166, end up here. Shifting by four drops
        // the low bits that are not part of the error and gives the layout describeMsgError()
        // expects.
        default: describeMsgError(errorWord >> 4, out); break;
    }
    return out.c_str();
}

bool IkeInMessage::describeWarnings(const IkeExchange* x) {
    uint32_t bits = warnings;
    // Unknown and unexpected payloads are mentioned only for an exchange with one of its top four
    // flag bits set. Masked bits stay in warnings, so a later call with such an exchange can still
    // report them.
    if (x == nullptr || (x->flags >> 28) == 0) bits &= ~(IKE_WARN_UNKNOWN_PLD | IKE_WARN_UNEXPECTED_PLD);
    // Leaving before the log is cleared keeps its earlier text when there is nothing to say. The
    // caller learns from false that the log holds no warning text.
    if (bits == 0) return false;
    log.clear();
    const IkeHeader h = header();
    const uint32_t L = h.length();
    const uint32_t A = size_ - headerOffset - trailing;
    // Warnings come out from the lowest bit up, each on a continued line of its own, so the case
    // numbers below are bit positions and not mask values.
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(bits & (1u << bit))) continue;
        log << " \\\n\t";
        switch (bit) {
            case 0: log.format("Invalid IKE minor version (%u)", h.minor()); break;
            case 1: log.format("Message is %u bytes longer than indicated in IKE Header", A - L); break;
            case 2: log << "Message contains extra bytes after last Payload"; break;
            case 3: log << "Some reserved fields are non-zero"; break;
            case 4: log << "Unknown Payload(s)"; break;
            case 5: {
                log << "Unexpected Payload(s) (";
                // Slots hold the payload types no row took; walk the chain beside them.
                IkePayload p = firstPayload();
                const uint32_t within = messageLength();
                // Without the test a message length below the header size would wrap to a huge
                // count and the walk would run far past the data.
                uint32_t left = within > IKE_HEADER_SIZE ? within - IKE_HEADER_SIZE : 0;
                uint8_t type = h.nextPayload();
                bool first = true;
                // Payload i of the walk belongs to slots[i], so both must advance together, also
                // for payloads that are not printed. The count comes from checkStructure(), which
                // has to run first; the type and the remaining bytes can end the walk earlier.
                for (unsigned i = 0; i < payloadCount && type != 0 && left >= IKE_PAYLOAD_HEADER_SIZE; ++i) {
                    const uint16_t len = p.length();
                    // A length below the generic header would not move the walk past this payload,
                    // and one above left would take it out of the message. Either way the list
                    // ends with what has been printed so far.
                    if (len < IKE_PAYLOAD_HEADER_SIZE || len > left) break;
                    // A zero slot is a payload that some row took, so it is passed over without a
                    // name.
                    if (slots[i] != 0) {
                        if (!first) log << ", ";
                        first = false;
                        log << pldNum2Name(slots[i], h.major(), condVids);
                        IkeNtf2Name(slots[i], h.major(), p, 0, condVids, log);
                    }
                    left -= len;
                    type = p.next();
                    p = p.following();
                }
                log << ")";
                break;
            }
            case 6: log << "Non-standard Payloads order"; break;
            case 7: log << "Non-standard encryption padding"; break;
            case 8: log << "Unexpected Protocol in Notification (N) Payload(s) concerning IKE SA"; break;
            case 9: log << "Peer tried to reduce its window size"; break;
            case 10: log << "Both wildcard and specific Protocols in the ID Payloads"; break;
            // A bit without a text is shown as its mask value, so bit 12 appears as 4096.
            default: log.format("%u", 1u << bit); break;
        }
    }
    // Only what was reported is cleared, so a second call does not repeat it and returns false
    // unless new warnings have come up.
    warnings &= ~bits;
    return true;
}

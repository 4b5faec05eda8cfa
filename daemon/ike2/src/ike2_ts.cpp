// The IKEv2 Traffic Selector payloads.
#include "ike2/ike2_ts.h"

#include "ike/ike_in_message.h"
#include "ike/ike_print.h"
#include "ike/ike_sa_state.h"

namespace {

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kSctp = 132, kMh = 135;

// Keeps the first error: a later one does not overwrite the reason already set. A null message is
// accepted.
void record(IkeInMessage* msg, uint32_t reason, uint16_t notify, uint32_t value = 0) {
    if (msg != nullptr && !msg->hasError()) msg->setError(reason, notify, value);
}

bool hasPorts(uint8_t p) { return p == kTcp || p == kUdp || p == kSctp; }

void putAddr(std::vector<uint8_t>& out, uint32_t a) {
    out.insert(out.end(), {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a});
}

void printUnknown(const uint8_t* s, uint16_t length, IkeLogBuffer& out) {
    out.format("(%u:%u)[%u]", s[0], s[1], length);
    if (length > 4) printHexBuffer(s + 4, length - 4u, out, true);
}

// A single address (kind 1, or a range of one address).
bool single(const IkeSingleTrSel& s) {
    return s.kind == IkeSingleTrSel::SINGLE || (s.kind == IkeSingleTrSel::RANGE && s.first == s.second);
}

}  // namespace

// Checks the framing only: the selectors counted in byte 4 must fill the payload exactly. Types
// and the fixed length of each type are left to ike2ProcTs. A count of 0 fails, because at least
// one byte is then left over.
bool checkPldTS(IkeInMessage*, IkePayload pld) {
    if (pld.length() < 9) return false;
    const unsigned count = pld.bytes()[4];
    uint32_t r = pld.length() - 8u;
    const uint8_t* s = pld.bytes() + 8;
    for (unsigned i = 0; i < count; ++i) {
        if (r < 4) return false;
        const uint16_t len = ikeGet16(s + 2);
        // A length below 4 would not cover the selector's own header, and 0 would leave the walk
        // standing still.
        if (len < 4 || len > r) return false;
        r -= len;
        s += len;
    }
    return r == 0;
}

// Writes one side's selectors as address ranges, the first and then the further ones. Returns 0 or
// a reason code, with the offending number in value when that is given. A failure inside the loop
// leaves the bytes already appended in out.
uint32_t ike2FormTsBody(const IkeTrSel& own, unsigned side, std::vector<uint8_t>& out, uint32_t* value) {
    const unsigned n = 1 + own.further[side].size();
    // The count field is one byte and includes the first selector, so at most 254 further ones
    // fit.
    if (n > 255) {
        if (value) *value = n;
        return ikeReason(IKE_DEL_POLICY) | 710;
    }
    out.insert(out.end(), {(uint8_t)n, 0, 0, 0});
    for (unsigned i = 0; i < n; ++i) {
        const IkeSingleTrSel s = i == 0 ? own.first[side] : own.further[side].at(i - 1);
        uint32_t start = s.first, end;
        switch (s.kind) {
            case IkeSingleTrSel::SINGLE: end = s.first; break;
            case IkeSingleTrSel::RANGE: end = s.second; break;
            case IkeSingleTrSel::SUBNET: end = s.first | ~s.second; break;
            default:
                if (value) *value = s.kind;
                return ikeReason(IKE_DEL_POLICY) | (702 + side);
        }
        uint16_t from = s.portFrom, to = s.portTo;
        // A protocol without ports is held as 0-0 but sent as 0-65535, the wire form for any port;
        // ike2ProcTs turns it back. ICMP passes unchanged because its port fields carry type and
        // code.
        if (!hasPorts(s.protocol) && s.protocol != kIcmp) {
            if (from != 0 || to != 0) {
                if (value) *value = s.protocol;
                return ikeReason(IKE_DEL_POLICY) | 708;
            }
            to = 65535;
        }
        // Type 7 is an IPv4 address range; its length 16 is 8 bytes up to and including the ports
        // plus two 4-byte addresses.
        out.insert(out.end(),
                   {7, s.protocol, 0, 16, (uint8_t)(from >> 8), (uint8_t)from, (uint8_t)(to >> 8), (uint8_t)to});
        putAddr(out, start);
        putAddr(out, end);
    }
    return 0;
}

// Adds the payload's IPv4 selectors to peer for one side, and at the first bad one records the
// error in msg and returns false. Selectors stored before that stay in peer.
bool ike2ProcTs(IkeInMessage* msg, IkePayload pld, unsigned side, IkeTrSel& peer) {
    // Every selector is read inside the payload's length, whatever check ran before.
    if (pld.length() < 8) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return false;
    }
    const uint8_t* b = pld.bytes();
    const uint8_t* end = b + pld.length();
    if ((b[5] | b[6] | b[7]) != 0 && msg != nullptr) msg->warnings |= IKE_WARN_RESERVED;
    const unsigned count = b[4];
    const uint8_t* s = b + 8;
    bool stored = false;
    // The step re-reads the length of the selector just handled, also after continue; it is
    // reached only once that length has passed the checks below.
    for (unsigned i = 0; i < count; s += ikeGet16(s + 2), ++i) {
        if (end - s < 4) {
            record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
            return false;
        }
        const uint8_t type = s[0];
        const uint16_t len = ikeGet16(s + 2);
        if (type != 7 && type != 8) {
            record(msg, 151, IKE_MSG_N_TS_UNACCEPTABLE, type);
            return false;
        }
        if (len != (type == 7 ? 16 : 40) || len > end - s) {
            record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, len);
            return false;
        }
        // A well-formed IPv6 selector is skipped, so a payload with nothing else ends in
        // TS_UNACCEPTABLE after the loop.
        if (type == 8) continue;
        IkeSingleTrSel t;
        t.protocol = s[1];
        t.first = ikeGet32(s + 8);
        t.second = ikeGet32(s + 12);
        t.kind = t.first == t.second ? IkeSingleTrSel::SINGLE : IkeSingleTrSel::RANGE;
        if (t.kind == IkeSingleTrSel::SINGLE) t.second = 0;
        t.portFrom = ikeGet16(s + 4);
        t.portTo = ikeGet16(s + 6);
        if (!hasPorts(t.protocol) && t.protocol != kIcmp) {
            if (t.portFrom != 0 || t.portTo != 65535) {
                record(msg, 153, IKE_MSG_N_TS_UNACCEPTABLE, t.protocol);
                return false;
            }
            t.portFrom = t.portTo = 0;
        }
        // NONE marks the first place as free; if it is already filled for this side, the selector
        // is appended to the further ones.
        if (peer.first[side].kind == IkeSingleTrSel::NONE)
            peer.first[side] = t;
        else
            peer.further[side].push_back(t);
        stored = true;
    }
    if (!stored) {
        record(msg, 150, IKE_MSG_N_TS_UNACCEPTABLE);
        return false;
    }
    return true;
}

bool ike2CheckTsAnswer(IkeInMessage* msg, const IkeTrSel& own, IkeTrSel& peer, bool transport, uint32_t localAddress,
                       uint32_t peerAddress) {
    // In transport mode the addresses passed in are put into peer before the comparison, since NAT
    // can make the received ones differ.
    if (transport) {
        peer.singleIP(0, localAddress);
        peer.singleIP(1, peerAddress);
    }
    // The answer may narrow the own selectors but not go beyond them.
    if (!own.encompass(peer)) {
        record(msg, 148, IKE_MSG_N_TS_UNACCEPTABLE);
        return false;
    }
    // The first selectors name the packet that started the exchange when
    // both are one address with a protocol and one port (port 0 only for a
    // protocol that has no ports).
    auto initial = [](const IkeSingleTrSel& s) {
        // TCP 443-443 at a single address qualifies; TCP 0-65535 or protocol 0 does not.
        if (!single(s) || s.protocol == 0 || s.portFrom != s.portTo) return false;
        if (s.portFrom != 0) return true;
        return s.protocol != kIcmp && s.protocol != kTcp && s.protocol != kUdp && s.protocol != kSctp &&
               s.protocol != kMh;
    };
    if (initial(own.first[0]) && initial(own.first[1])) {
        IkeSimpleTrSel pair;
        pair.side[0] = own.first[0];
        pair.side[1] = own.first[1];
        // An answer narrowed so far that this packet no longer fits is refused, though it lies
        // within the own selectors.
        if (!peer.encompass(pair)) {
            record(msg, 149, IKE_MSG_N_TS_UNACCEPTABLE);
            return false;
        }
    }
    return true;
}

void printPldTS(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const unsigned count = pld.bytes()[4];
    out.format("(:%u){", count);
    const uint8_t* s = pld.bytes() + 8;
    const uint8_t* end = pld.bytes() + pld.length();
    for (unsigned i = 0; i < count && end - s >= 4; ++i) {
        const uint16_t len = ikeGet16(s + 2);
        if (len < 4 || len > end - s) break;
        if (i != 0) out << ", ";
        const uint8_t type = s[0];
        if ((type == 7 && len == 16) || (type == 8 && len == 40)) {
            if (type == 7) {
                printIP4(s + 8, out);
                out << "-";
                printIP4(s + 12, out);
            } else {
                printDataAsIP(s + 8, 16, out, 0);
                out << "-";
                printDataAsIP(s + 24, 16, out, 0);
            }
            const uint8_t p = s[1];
            const uint16_t from = ikeGet16(s + 4), to = ikeGet16(s + 6);
            if (p != 0) {
                out << ":";
                if (hasPorts(p) || p == kIcmp) {
                    out << (p == kTcp ? "tcp" : p == kUdp ? "udp" : p == kSctp ? "sctp" : "icmp");
                    // 65535-0 is the OPAQUE port range, tested before ordinary ranges so that it
                    // is not printed as one.
                    if (from == 65535 && to == 0) {
                        out << ":-";
                    } else if (!(from == 0 && to == 65535)) {
                        if (p == kIcmp) {
                            // ICMP has the type in the high byte and the code in the low one:
                            // 0x0800 prints as 8.0.
                            out.format(":%u.%u", from >> 8, from & 0xFF);
                            if (to != from) out.format("-%u.%u", to >> 8, to & 0xFF);
                        } else {
                            out.format(":%u", from);
                            if (to != from) out.format("-%u", to);
                        }
                    }
                } else {
                    out.format("%u:", p);
                    printHexBuffer(s + 4, 4, out, true);
                }
            }
        } else {
            printUnknown(s, len, out);
        }
        s += len;
    }
    out << "}";
}

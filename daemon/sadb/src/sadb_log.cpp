// The SA database's notices: bundle created, pair deleted, bundle deleted.
#include "sadb/sadb_log.h"

#include <string.h>
#include <time.h>

#include "hexcodec.h"
#include "ike/ike_log.h"
#include "iputils.h"

namespace LPSADB {

namespace {

using attr = elog::message_t::attr_t;

// Ends a line with a backslash and opens the next, which keeps a multi-line text together as one
// attribute.
const char kCont[] = " \\\n";

std::string dotted(uint32_t a) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(a, text);
}

// memcpy because the counters lie in a plain byte array with no promise of alignment. The caller
// must make sure that offset + 8 stays inside it.
uint64_t u64_at(const uint8_t* bytes, unsigned offset) {
    uint64_t v;
    memcpy(&v, bytes + offset, 8);
    return v;
}

void add_u32(TLogMessage& m, uint32_t v) { m.append_attr(attr::u32, &v, sizeof v); }
void add_u64(TLogMessage& m, uint64_t v) { m.append_attr(attr::u64, &v, sizeof v); }

// The first selector always prints; further ones follow, each after ", ".
void append_side(std::string& out, const sa_bundle_t& b, unsigned side) {
    IkeLogBuffer buf(1);
    b.trsel.first[side].print(buf);
    for (unsigned i = 0; i < b.trsel.further[side].size(); ++i) {
        buf << ", ";
        b.trsel.further[side].at(i).print(buf);
    }
    out += buf.text();
}

}  // namespace

// Built from bits: 1 is tunnel and 2 transport, plus 16 for UDP encapsulation or 32 for its old
// form, so 17 is 16 + 1. Other values give "?".
const char* mode_name(uint8_t mode) {
    switch (mode) {
        case 1: return "Tunnel";
        case 2: return "Transport";
        case 17: return "Tunnel with UDP-encapsulation";
        case 18: return "Transport with UDP-encapsulation";
        case 33: return "Tunnel with old UDP-encapsulation";
        case 34: return "Transport with old UDP-encapsulation";
        default: return "?";
    }
}

// Reasons count from 1, the table from 0: 1 gives "Forced", 12 "Collision". The range test keeps 0
// and values above 12 from reading outside the table.
const char* delete_reason_name(uint32_t reason) {
    static const char* const names[] = {
        "Forced",       "TimeExpired", "TrafficExceeded", "SnOverflow",     "AuthErrorsExceeded",
        "FailToCreate", "DeleteIkeSa", "DeletePayload",   "InitialContact", "SaOutOfSync",
        "DPD",          "Collision"};
    return reason >= 1 && reason <= 12 ? names[reason - 1] : "Unknown";
}

// With a detail the result has the form "DPD (detail)"; an empty detail adds no brackets.
std::string delete_reason_text(uint32_t reason, const std::string& detail) {
    std::string text = delete_reason_name(reason);
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// A CPI has 16 bits, so the low half of the stored value is printed as 4 digits, an SPI as 8.
// Digits follow memory order: CPI 0xABCD on a little-endian host shows the bytes CD, AB.
std::string spi_text(uint8_t protocol, uint32_t spi) {
    if (protocol == PROTO_IPCOMP) {
        const uint16_t cpi = (uint16_t)spi;
        return hexcodec::encode(&cpi, 2);
    }
    return hexcodec::encode(&spi, 4);
}

// Side 1 is printed first and side 0 last, whatever the direction; flag bit 1 turns just the arrow
// and is the bit that bundle_mode_text shows as Initiator.
std::string bundle_selector_text(const sa_bundle_t& b) {
    std::string out;
    append_side(out, b, 1);
    out += (b.flags & 1) ? " <- " : " -> ";
    append_side(out, b, 0);
    return out;
}

std::string bundle_mode_text(const sa_bundle_t& b) {
    std::string out = mode_name(b.mode);
    // Odd modes are the tunnel ones, so 17 shows the peer and 18 does not.
    if (b.mode & 1) {
        // The IKE SA record is preferred because update_remote_ip_port changes the address there;
        // the bundle's own copy serves when it has no record.
        const IkeIpPort& peer = b.ike_sa != nullptr ? b.ike_sa->remote : b.remote;
        out += " (" + dotted(peer.address);
        if (peer.port != 0) out += ":" + std::to_string(peer.port);
        out += ")";
    }
    out += (b.flags & 1) ? " Initiator" : " Responder";
    if (b.ikecfg_addr != 0) out += ", IKE-CFG server: " + dotted(b.ikecfg_addr);
    if (b.flags & 0x20) out += ", TFC on";
    return out;
}

std::string pair_info_text(const sa_pair_t& p) {
    // Appended in place: a bundle's creation is logged at every level, and
    // the text's pieces as temporaries cost a dozen allocations per pair.
    const uint8_t proto = p.proto();
    std::string out;
    out.reserve(512);
    // The lambdas append straight to out, so they must be called in the order in which the text is
    // to read.
    auto line = [&out](const char* label) {
        out += kCont;
        out += "\t\t";
        out += label;
        out += ": \t";
    };
    auto number = [&out](uint64_t v) { out += std::to_string(v); };
    auto spis = [&out, proto](const char* label, const sa_pair_t& q) {
        out += label;
        out += spi_text(proto, q.in.spi);
        out += '/';
        out += spi_text(proto, q.out.spi);
    };
    out += '\t';
    out += proto_name(proto);
    out += " params (#";
    number(p.index);
    out += "):";
    if (proto == PROTO_IPCOMP) {
        line("CPI(in/out)");
        spis("", p);
        line("Compression");
        out += p.enc_name;
    } else {
        line("SPI(in/out)");
        spis("", p);
    }
    if (proto == PROTO_ESP) {
        line("Encryption");
        out += p.enc_name;
        // No Authentication line when the name is empty, as for a cipher with no separate
        // integrity algorithm.
        if (!p.auth_name.empty()) {
            line("Authentication");
            out += p.auth_name;
        }
    } else if (proto == PROTO_AH) {
        // An AH pair has its algorithm name in enc_name, so that field is printed under the
        // Authentication label.
        line("Authentication");
        out += p.enc_name;
    }
    line("Expire traffic");
    // Hard limit first, soft limit in brackets. The shift turns bytes into kB and rounds down:
    // 1536 bytes show as 1.
    number((uint32_t)(p.in.hard_bytes >> 10));
    out += '(';
    number((uint32_t)(p.in.soft_bytes >> 10));
    out += ") kB";
    line("Life time");
    number(p.in.hard_time);
    out += '(';
    number(p.in.soft_time);
    out += ") sec";
    line("Rule");
    out += p.rule_text;
    if (proto != PROTO_IPCOMP) {
        // Bits 28 and 29 hold the setting: flags of 0x20000000 give 2, "On (ESN)", 0x10000000
        // gives 1, "On", and 0 or 3 read as "Off".
        const uint32_t ar = (p.in.flags >> 28) & 3;
        line("Anti-Replay Service");
        out += ar == 2 ? "On (ESN)" : ar == 1 ? "On" : "Off";
        if (p.in.replay_window != 0) {
            out += ", window size: ";
            number(p.in.replay_window);
        }
    }
    // Reads another pair, so the database lock must still be held. On insertion it finds the old
    // pair because the rekey link is made before the logging.
    if (const sa_pair_t* old = p.rekeyed_from()) {
        out += kCont;
        out += "\t\tRekey from SA: (#";
        number(old->index);
        out += ") ";
        spis(proto == PROTO_IPCOMP ? "CPI(in/out): " : "SPI(in/out): ", *old);
    }
    return out;
}

// The attributes go in by position, so their order and number must stay matched to the message.
// The caller holds the lock, as the text reads the pairs and the IKE SA record.
void lp_sadb_log_sa_bundle_insert_(const sa_bundle_t& b, const TLogIdent& ident) {
    TLogMessage m(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATED, ident);
    add_u32(m, b.index);
    m.addStr(bundle_selector_text(b));
    m.addStr(bundle_mode_text(b));
    m.addStr(b.filter_name);
    m.addStr(b.rule_name);
    m.addStr(b.pfs_text);
    std::string blocks;
    for (const sa_pair_t* p : {b.ah, b.esp, b.ipcomp}) {
        if (p == nullptr) continue;
        // The separator goes between blocks, so a bundle with one pair has none at the front.
        if (!blocks.empty()) blocks += kCont;
        blocks += pair_info_text(*p);
    }
    m.addStr(blocks);
}

// Outbound comes first here, unlike the in/out order of the SPIs. A side without final counters
// shows "-", for example "120 (95000) / -".
std::string pair_packets_text(const sa_pair_t& p) {
    std::string out;
    if (p.out_final == nullptr)
        out += "-";
    else
        out +=
            std::to_string(u64_at(p.out_final->bytes, 0)) + " (" + std::to_string(u64_at(p.out_final->bytes, 48)) + ")";
    out += " / ";
    if (p.in_final == nullptr)
        out += "-";
    else
        out +=
            std::to_string(u64_at(p.in_final->bytes, 0)) + " (" + std::to_string(u64_at(p.in_final->bytes, 64)) + ")";
    return out;
}

// Inbound comes first here, the reverse of pair_packets_text. Inbound counters of 0, 2, 3, 0, 0
// give "5(ae: 2, re: 3)"; a sum of 0 is printed without brackets.
std::string pair_errors_text(const sa_pair_t& p) {
    std::string out;
    if (p.in_final == nullptr) {
        out += "-";
    } else {
        static const char* const labels[] = {"ce: ", "ae: ", "re: ", "le: ", "oe: "};
        uint64_t values[5], sum = 0;
        // Stores each counter and adds it in one step; the five lie at offsets 16, 24, 32, 40 and
        // 48.
        for (int i = 0; i < 5; ++i) sum += values[i] = u64_at(p.in_final->bytes, 16 + 8 * i);
        out += std::to_string(sum);
        if (sum != 0) {
            out += "(";
            bool first = true;
            for (int i = 0; i < 5; ++i) {
                if (values[i] == 0) continue;
                if (!first) out += ", ";
                first = false;
                out += labels[i] + std::to_string(values[i]);
            }
            out += ")";
        }
    }
    out += " / ";
    if (p.out_final == nullptr) {
        out += "-";
    } else {
        out += std::to_string(u64_at(p.out_final->bytes, 16));
        uint32_t pmtu;
        // The outbound block has a 4-byte value at offset 56, and 0 there leaves the PMTU out.
        memcpy(&pmtu, p.out_final->bytes + 56, 4);
        if (pmtu != 0) out += ", PMTU: " + std::to_string(pmtu);
    }
    return out;
}

void lp_sadb_log_sa_pair_delete_(const sa_pair_t& p, uint32_t reason, const std::string& detail,
                                 const TLogIdent& ident) {
    const uint8_t proto = p.proto();
    const bool cpi = proto == PROTO_IPCOMP;
    TLogMessage m(LOG_MSG_LPSADB_IPSEC_SA_DELETED_OUT, ident);
    m.addStr(proto_name(proto));
    add_u32(m, p.index);
    m.addStr(cpi ? "CPI" : "SPI");
    // Narrowed into 16-bit variables because append_attr takes an address and a size; this picks
    // the low half on a host of either byte order.
    const uint16_t in_cpi = (uint16_t)p.in.spi, out_cpi = (uint16_t)p.out.spi;
    if (cpi) {
        m.append_attr(attr::hex, &in_cpi, 2);
        m.append_attr(attr::hex, &out_cpi, 2);
    } else {
        m.append_attr(attr::hex, &p.in.spi, 4);
        m.append_attr(attr::hex, &p.out.spi, 4);
    }
    m.addStr(pair_packets_text(p));
    add_u64(m, p.in.hard_bytes >> 10);
    m.addStr(pair_errors_text(p));
    m.append_attr(attr::time, &p.created, sizeof p.created);
    // The age in seconds, subtracted as signed 64-bit values.
    add_u64(m, (uint64_t)((int64_t)time(nullptr) - (int64_t)p.created));
    add_u32(m, p.in.hard_time);
    m.addStr(delete_reason_text(reason, detail));
}

std::string bundle_pairs_text(const sa_bundle_t& b) {
    std::string out;
    for (const sa_pair_t* p : {b.ah, b.esp, b.ipcomp}) {
        if (p == nullptr) continue;
        const uint8_t proto = p->proto();
        // Each pair starts with the separator, even the first, so the list begins on a line of its
        // own.
        out += kCont + std::string("\t") + proto_name(proto) + " params (#" + std::to_string(p->index) +
               (proto == PROTO_IPCOMP ? "):\tCPI(in/out)=" : "):\tSPI(in/out)=") + spi_text(proto, p->in.spi) + "/" +
               spi_text(proto, p->out.spi);
    }
    return out;
}

void lp_sadb_log_sa_bundle_delete_(const sa_bundle_t& b, const TLogIdent& ident) {
    TLogMessage m(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DELETED, ident);
    add_u32(m, b.index);
    m.addStr(bundle_pairs_text(b));
    m.addStr(b.filter_name);
    m.addStr(b.rule_name);
    // An atomic load, since a deletion request stores the reason while holding just the read lock.
    m.addStr(delete_reason_text(b.delete_reason.load(), b.delete_detail));
}

void log_info(const std::string& text, const TLogIdent& ident) {
    TLogMessage m(LOG_MSG_LP_SADB_INFO_1ARG, ident);
    m.addStr(text);
}

}  // namespace LPSADB

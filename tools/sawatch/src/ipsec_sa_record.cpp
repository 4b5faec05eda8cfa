// Decoding of the IPsec SA bundle reply, its pairs, and their display texts.
#include "sawatch/ipsec_sa_record.h"

#include <stdio.h>

#include <vector>

#include "cmdlink/stream.h"
#include "sawatch/ike_sa_record.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace MON {

namespace {

using sa_detail::en_ru;
using sa_detail::pairText;
using sa_detail::requireBytes;

// Only the byte 1 means present; any other value, 2 as well as 0, counts as absent.
bool readPresence(CommandStreamIn& in) {
    uint8_t present;
    in >> present;
    return present == 1;
}

// A run of traffic selectors into its list text. The count is checked
// against the bytes left before anything is allocated for it.
void readSelectors(CommandStreamIn& in, std::string& out) {
    // The count is widened before it is multiplied. At sixteen bytes a selector, a count of
    // 0x10000000 would come to 0 in 32 bits and pass the check, and reserve would then be asked
    // for all of them.
    uint32_t count;
    in >> count;
    requireBytes(in, static_cast<uint64_t>(count) * IkeSingleTrSel::kWireSize);
    std::vector<IkeSingleTrSel> sels;
    sels.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
        // Four words make one selector of sixteen bytes, so kWireSize has to stay equal to the
        // size of this array: the copy below takes kWireSize bytes out of it.
        uint32_t words[4];
        for (uint32_t& w : words) in >> w;
        uint8_t bytes[IkeSingleTrSel::kWireSize];
        memcpy(bytes, words, sizeof bytes);  // the bytes as sent, host order kept
        sels.push_back(IkeSingleTrSel::decode(bytes));
    }
    print_list_IkeSingleTrSel(sels.data(), sels.size(), out);
}

}  // namespace

// Reads two byte counts and shows them in units of 1024, the second one first: 51200 and then
// 102400 are formatted as 100 and 50, giving "100 (50)". The division drops the remainder, so a
// count under 1024 shows as 0. A second value of 0 means there is no limit, and the first is then
// ignored although it has been read.
template <class Part>
void expire_traffic_FieldInfo<Part>::clientGet(fmt_t& fmt, CommandStreamIn& in, Part& r) {
    uint64_t first, second;
    in >> first >> second;
    if (second == 0) {
        r.expire_traffic_text = en_ru("No limits", "Нет");
        return;
    }
    std::string text = fmt.GetInt64Str_(second / 1024);
    text += " (";
    text += fmt.GetInt64Str_(first / 1024);
    text += ")";
    r.expire_traffic_text.swap(text);
}

// The template's body is in this source file, so these instantiations let other units link against
// it. A further part type used elsewhere needs its own line here.
template struct expire_traffic_FieldInfo<AH::container_t>;
template struct expire_traffic_FieldInfo<ESP::container_t>;
template struct expire_traffic_FieldInfo<IPcomp::container_t>;

namespace IPsec {

// Only the bits under kModeMask choose the name. The same word carries other flags, such as
// kFlagInitiator, which must not disturb the switch.
const char* ModeName(uint32_t mode_flags) {
    switch (mode_flags & kModeMask) {
        case kModeNone: return "None";
        case kModeTunnel: return en_ru("Tunnel", "Туннельный");
        case kModeTransport: return en_ru("Transport", "Транспортный");
        default: return "UNDEFINED";
    }
}

// Takes the value as sent, where 0 stands for copying the bit and not for clearing it; a value
// above 2 shows as UNDEFINED.
const char* DfBitName(uint32_t df) {
    switch (df) {
        case 0: return en_ru("COPY", "Копировать");
        case 1: return en_ru("CLEAR", "Сбросить");
        case 2: return en_ru("SET", "Установить");
        default: return "UNDEFINED";
    }
}

// Used for both directions of a pair, see readTail. A status this tool doesn't know still gets a
// text, so the result is never null.
const char* PairStatusName(uint32_t status) {
    switch (status) {
        case 0: return en_ru("Active", "Активное");
        case 1: return en_ru("Deleting", "Удаление");
        case 2: return en_ru("Deleted", "Удалено");
        default: return "???";
    }
}

}  // namespace IPsec

// Reads the fields that open every pair, in wire order, so a read can't be moved without shifting
// all that follow. spi_bytes is the width at which SPIs are shown: 4 for AH and ESP, 2 for IPcomp,
// whose identifier has 16 bits.
void ipsec_part_t::readHead(CommandStreamIn& in, fmt_t& fmt, unsigned spi_bytes) {
    in >> sa_number >> proto;
    uint32_t in_spi, out_spi, rekey;
    in >> in_spi >> out_spi;
    spi_in = fmt.GetSpiStr_(in_spi, spi_bytes);
    spi_out = fmt.GetSpiStr_(out_spi, spi_bytes);
    in >> rekey;
    // Zero means no rekeyed SA; rekey_spi then keeps the text it had.
    if (rekey != 0) rekey_spi = fmt.GetSpiStr_(rekey, spi_bytes);
    in >> created;
    created_text = fmt.GetTimeStr_(created);
    // soft_lifetime is read only to get past it in the stream.
    uint32_t soft_lifetime, lifetime;
    in >> soft_lifetime >> lifetime;
    // The end time is the creation time plus the lifetime, added as time_t: 1000 and 3600 give
    // 4600. A lifetime of 0 passes 0 as the end instead of a moment equal to the creation time.
    GetLifeTimeStr(created, lifetime != 0 ? static_cast<time_t>(created) + lifetime : 0, lifetime_text);
}

// Reads what follows the byte limits: log level, two optional statistics blocks, both statuses and
// the flags. Each block has its own presence byte, and an absent one takes no further bytes and
// leaves its counters as they were.
void ipsec_part_t::readTail(CommandStreamIn& in) {
    in >> log_level;
    log_level_text = IKE::LogLevelName(log_level);
    if (readPresence(in)) {
        // The whole block is checked before its first counter is read, so a short reply doesn't
        // leave the inbound counters half updated. The size constant must follow the list of
        // fields below.
        requireBytes(in, kInStatsSize);
        in >> pkts_decap >> bytes_decap >> pkts_decap_ce >> pkts_decap_ae >> pkts_decap_re >> pkts_decap_tl >>
            pkts_decap_oe >> bytes_compressed_in >> in_unused;
    }
    if (readPresence(in)) {
        requireBytes(in, kOutStatsSize);
        in >> pkts_encap >> bytes_encap >> pkts_encap_ce >> pkts_compressed >> bytes_before_comp >> bytes_after_comp >>
            out_unused >> pmtu;
    }
    in >> status_in >> status_out;
    std::string text = IPsec::PairStatusName(status_in);
    // One name is enough while both directions agree. Inbound 0 with outbound 1 reads "Active /
    // Deleting" in English.
    if (status_out != status_in) {
        text += " / ";
        text += IPsec::PairStatusName(status_out);
    }
    status.swap(text);
    in >> sa_flags;
}

namespace {

// The steps every pair shares, its own byte limits among them.
template <class Part>
void readParts(CommandStreamIn& in, fmt_t& fmt, unsigned spi_bytes, Part& r) {
    // The byte limits lie between head and tail on the wire, so these three calls can't change
    // places. What only one protocol sends is read by the caller afterwards.
    r.readHead(in, fmt, spi_bytes);
    expire_traffic_FieldInfo<Part>::clientGet(fmt, in, r);
    r.readTail(in);
}

}  // namespace

// Builds the traffic text from the counters, packets first and bytes in brackets, outbound before
// inbound: 10 packets of 1500 bytes out and 8 of 1200 in become "10 (1500) / 8 (1200)". It must
// run after readTail, which fills those counters.
uint32_t ipsec_part_t::finish(fmt_t& fmt) {
    std::string text = fmt.GetInt64Str_(pkts_encap);
    text += " (";
    text += fmt.GetInt64Str_(bytes_encap);
    text += ") / ";
    text += fmt.GetInt64Str_(pkts_decap);
    text += " (";
    text += fmt.GetInt64Str_(bytes_decap);
    text += ")";
    traffic_text.swap(text);
    countDecode();
    return updates;
}

namespace AH {
uint32_t container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    fmt_t fmt;
    readParts(in, fmt, 4, r);
    in >> r.replay_window >> r.auth;
    // The suffix goes on after the name has been read, and relies on sa_flags, which readTail took
    // from the stream earlier.
    if (r.sa_flags & kFlagMulticore) r.auth += en_ru(" (Multicore)", " (Многопоточная)");
    return r.finish(fmt);
}
}  // namespace AH

namespace ESP {
// After the shared steps come the ESP fields: flags, replay window, transform, authentication and
// the encapsulation block. The strings vary in length, so the fixed block behind them is checked
// only once they are consumed.
uint32_t container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    fmt_t fmt;
    readParts(in, fmt, 4, r);
    in >> r.flags_again >> r.replay_window >> r.transform;
    if (r.sa_flags & kFlagMulticore) r.transform += en_ru(" (Multicore)", " (Многопоточное)");
    in >> r.auth;
    // Twenty bytes cover the flags word and two endpoints of eight bytes each: address, port and
    // two bytes of padding. The padding has to be read too, or the peer address would start two
    // bytes early.
    requireBytes(in, 20);
    uint16_t pad;
    in >> r.encap_flags >> r.orig_local_ip >> r.orig_local_port >> pad >> r.orig_peer_ip >> r.orig_peer_port >> pad;
    std::string encap;
    if (r.encap_flags & IPsec::kFlagNatT) encap = "NAT-T";
    // Assigned and not appended, so this name replaces NAT-T when both bits are set. The peer
    // update note below is appended to whichever name stands.
    if (r.encap_flags & IPsec::kFlagHuttunen) encap = "Huttunen";
    if (r.encap_flags & IPsec::kFlagPeerUpdate) encap += " (peer update)";
    r.encap_text.swap(encap);
    // The original addresses are turned into text only for NAT-T; otherwise the two texts keep
    // what they held.
    if (r.encap_flags & IPsec::kFlagNatT) {
        r.orig_peer_ip_text = fmt.GetIpStr_(r.orig_peer_ip);
        r.orig_local_ip_text = fmt.GetIpStr_(r.orig_local_ip);
    }
    return r.finish(fmt);
}
}  // namespace ESP

namespace IPcomp {
uint32_t container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    fmt_t fmt;
    // Two bytes, because IPcomp identifies a pair by a 16-bit CPI instead of a 32-bit SPI.
    readParts(in, fmt, 2, r);
    in >> r.compression;
    if (r.sa_flags & kFlagMulticore) r.compression += en_ru(" (Multicore)", " (Мнгопоточное)");
    r.decomp_text = pairText(r.bytes_compressed_in, r.bytes_decap);
    r.compressed_text = fmt.GetInt64Str_(r.pkts_compressed);
    r.comp_text = pairText(r.bytes_before_comp, r.bytes_after_comp);
    // Both ratios pass the uncompressed size first and the compressed one second. That is why the
    // inbound call starts with bytes_decap, the size after unpacking, and the outbound one with
    // bytes_before_comp.
    r.ratio_in = fmt.GetPercentageStr_(r.bytes_decap, r.bytes_compressed_in);
    r.ratio_out = fmt.GetPercentageStr_(r.bytes_before_comp, r.bytes_after_comp);
    return r.finish(fmt);
}
}  // namespace IPcomp

namespace IPsec {

namespace {

// Decodes one optional protocol part. An absent part costs one byte and leaves the pointer alone;
// a present one is decoded into the object already held, so a repeated decode updates it in place,
// and one is created only the first time.
template <class Part>
void readPart(CommandStreamIn& in, std::unique_ptr<Part>& part) {
    if (!readPresence(in)) return;
    if (!part) part.reset(new Part);
    Part::ClientGet(in, *part);
}

}  // namespace

// Decodes a whole bundle: identity, endpoints, selectors, policy names and then the protocol
// parts, all in wire order. The caller must have set r.id, which is not in the reply and is only
// turned into text here.
uint32_t container_t::ClientGet(CommandStreamIn& in, container_t& r) {
    fmt_t fmt;
    r.idstr = std::to_string(r.id);
    in >> r.ike_saref;
    r.ike_saref_str = fmt.GetCookieStr_(r.ike_saref);
    std::string identity;
    in >> identity;
    AssignShownPeerText(identity, r.ike_id_remote);
    // Twenty bytes again: the mode word and two endpoints of address, port and padding, here with
    // the local one first.
    requireBytes(in, 20);
    uint16_t pad;
    in >> r.mode_flags >> r.local_ip >> r.local_port >> pad >> r.peer_ip >> r.peer_port >> pad;
    r.mode_text = ModeName(r.mode_flags);
    r.role_text = (r.mode_flags & kFlagInitiator) ? en_ru("Initiator", "Инициатор") : en_ru("Responder", "Ответчик");
    // The peer's selectors come before the local ones, the reverse of the endpoints above.
    // Swapping the calls would still decode, but show each list under the wrong side.
    readSelectors(in, r.peer_id);
    readSelectors(in, r.local_id);
    r.peer_ip_text = fmt.GetIpStr_(r.peer_ip);
    // Port 0 means none is set, so it gets no name and the text stays as it was.
    if (r.peer_port != 0) r.peer_port_text = fmt.GetPortName_(r.peer_port);
    r.local_ip_text = fmt.GetIpStr_(r.local_ip);
    if (r.local_port != 0) r.local_port_text = fmt.GetPortName_(r.local_port);
    in >> r.ike_cfg_server >> r.dhgroup >> r.filter >> r.rule;
    uint32_t df;
    in >> df;
    r.df_text = DfBitName(df);
    uint16_t tos;
    in >> tos;
    // kNoTos marks an unset value and gives an empty text, which keeps it apart from a real TOS of
    // 0, shown as "0".
    if (tos == kNoTos)
        r.tos_text.clear();
    else
        r.tos_text = std::to_string(tos);
    // Each part starts with its presence byte, so all three calls are needed in this order even
    // for a bundle that has only ESP.
    readPart(in, r.ah);
    readPart(in, r.esp);
    readPart(in, r.ipcomp);
    r.countDecode();
    return r.updates;
}

}  // namespace IPsec
}  // namespace MON

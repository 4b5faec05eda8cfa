// The monitor's record of one IPsec SA bundle (module 3 command 14) and the
// records of its AH, ESP and IPComp pairs, which the bundle owns. Raw members
// and, beside them, the display texts built once per decode.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "sawatch/sa_record_base.h"

class CommandStreamIn;

namespace MON {

class fmt_t;

// The members every pair record starts with.
struct ipsec_part_t : container_header_t<uint32_t> {
    static constexpr uint32_t kInStatsSize = 72, kOutStatsSize = 60;

    uint32_t sa_number = 0;
    std::string proto;  // the IPsec rule of the pair, shown as "Rule"
    std::string spi_in, spi_out, rekey_spi;
    uint32_t created = 0;
    std::string created_text, lifetime_text, expire_traffic_text;
    uint32_t log_level = 0;
    std::string log_level_text;
    // Inbound statistics.
    uint64_t pkts_decap = 0, bytes_decap = 0, pkts_decap_ce = 0, pkts_decap_ae = 0, pkts_decap_re = 0,
             pkts_decap_tl = 0, pkts_decap_oe = 0, bytes_compressed_in = 0, in_unused = 0;
    // Outbound statistics.
    uint64_t pkts_encap = 0, bytes_encap = 0, pkts_encap_ce = 0, pkts_compressed = 0, bytes_before_comp = 0,
             bytes_after_comp = 0, out_unused = 0;
    uint32_t pmtu = 0;
    uint32_t status_in = 0, status_out = 0;
    std::string status;
    uint32_t sa_flags = 0;
    std::string traffic_text;

    enum : uint32_t { kFlagMulticore = 1u << 14, kFlagAntiReplay = 1u << 28, kFlagAntiReplayEsn = 1u << 29 };

    // The steps every pair shares: up to the lifetimes (spi_bytes is 4 for
    // SPIs, 2 for IPComp CPIs, the bytes of the value shown), then, after the
    // byte limits, from the log level up to and including sa_flags.
    void readHead(CommandStreamIn& in, fmt_t& fmt, unsigned spi_bytes);
    void readTail(CommandStreamIn& in);
    // The traffic text, then the decode is counted.
    uint32_t finish(fmt_t& fmt);
};

namespace AH {
struct container_t : ipsec_part_t {
    uint32_t replay_window = 0;
    std::string auth;

    static uint32_t ClientGet(CommandStreamIn& in, container_t& record);
};
}  // namespace AH

namespace ESP {
struct container_t : ipsec_part_t {
    uint32_t flags_again = 0;
    uint32_t replay_window = 0;
    std::string transform, auth;
    uint32_t encap_flags = 0;
    uint32_t orig_local_ip = 0;
    uint16_t orig_local_port = 0;
    uint32_t orig_peer_ip = 0;
    uint16_t orig_peer_port = 0;
    std::string encap_text, orig_peer_ip_text, orig_local_ip_text;

    static uint32_t ClientGet(CommandStreamIn& in, container_t& record);
};
}  // namespace ESP

namespace IPcomp {
struct container_t : ipsec_part_t {
    std::string compression;
    std::string decomp_text, compressed_text, comp_text, ratio_in, ratio_out;

    static uint32_t ClientGet(CommandStreamIn& in, container_t& record);
};
}  // namespace IPcomp

// Reads a pair's two byte limits and sets its expire_traffic_text; one
// template over the three pair records.
template <class Part>
struct expire_traffic_FieldInfo {
    static void clientGet(fmt_t& fmt, CommandStreamIn& in, Part& record);
};

namespace IPsec {

// Bits of mode_flags (and of an ESP pair's encap_flags).
enum : uint32_t {
    kModeMask = 0x0F,
    kModeNone = 0,
    kModeTunnel = 1,
    kModeTransport = 2,
    kFlagNatT = 1u << 4,
    kFlagHuttunen = 1u << 5,
    kFlagInitiator = 1u << 8,
    kFlagPeerUpdate = 1u << 10,
    kFlagTfc = 1u << 13,
};
enum : uint16_t { kNoTos = 0xFF00 };

struct container_t : container_header_t<uint32_t> {
    std::string idstr;
    uint64_t ike_saref = 0;
    std::string ike_saref_str;
    std::string ike_id_remote;
    uint32_t mode_flags = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;
    std::string mode_text, role_text;
    std::string peer_id, local_id;
    std::string peer_ip_text, peer_port_text, local_ip_text, local_port_text;
    uint32_t ike_cfg_server = 0;
    std::string dhgroup, filter, rule;
    std::string df_text, tos_text;
    std::unique_ptr<AH::container_t> ah;
    std::unique_ptr<ESP::container_t> esp;
    std::unique_ptr<IPcomp::container_t> ipcomp;

    // Decodes a bundle reply, creating and decoding its pair records, and
    // returns the new `updates`. The whole record is read whatever `updates`
    // holds, as the SA database always sends it. A reply shorter than its
    // fields, or a selector count whose entries exceed the bytes left, throws
    // CommandStreamError before anything is allocated for it; members decoded
    // before keep their new values and a pair record made before stays.
    static uint32_t ClientGet(CommandStreamIn& in, container_t& record);
};

const char* ModeName(uint32_t mode_flags);
const char* DfBitName(uint32_t df);
const char* PairStatusName(uint32_t status);

}  // namespace IPsec
}  // namespace MON

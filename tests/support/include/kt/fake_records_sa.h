// The IKE SA information record (module 2 command 11) and the IPsec SA bundle
// record (module 3 command 14) as the stand-in daemon answers them, written
// field by field in wire order by a writer of their own, so that the
// monitor's decoders are checked against the layout and not against the
// daemon's code. Host byte order; texts as a 32-bit length and the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

// Module 2 command 11: the 160-byte block, the 96-byte statistics, five
// identity and rule texts, the cipher's key length and five algorithm
// entries (name, provider's name).
struct IkeSa {
    uint32_t role = 0, version = 2, minor = 0, goal = 1, state = 8, vendor = 0, exchange = 8, created = 0;
    uint64_t unused_ref = 0, spi_i = 0, spi_r = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 500;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 500;
    uint32_t local_sign = 0, peer_sign = 0, local_auth = 2, peer_auth = 2, local_ext = 0, peer_ext = 0;
    uint32_t natt = 0, redirect_ip = 0, sa_flags = 0, features = 0;
    uint32_t engine_ids[5] = {};
    uint32_t rule_id = 0, log_level = 1, expires = 0;
    uint64_t expire_traffic = 0;
    uint32_t expire_children = 0, unused_last = 0;

    uint64_t bytes_sent = 0, bytes_received = 0, bytes_encrypted = 0, bytes_decrypted = 0;
    uint32_t msgs_sent = 0, msgs_received = 0, unused_a = 0, unused_b = 0;
    uint32_t frags_sent = 0, frags_received = 0, exch_initiated = 0, exch_responded = 0;
    uint32_t failed_initiated = 0, failed_responded = 0, child_initiated = 0, child_responded = 0;
    uint32_t retransmitted = 0, old_msgs = 0, invalid_msgs = 0, peer_updates = 0;

    std::string eap_local, id_local, eap_remote, id_remote, rule;
    uint32_t key_length = 0;
    // cipher, hash, DH group, integrity, PRF: the engine's name, the provider's.
    std::string alg[5][2];

    void write(CommandStreamOut& out) const {
        const uint16_t pad = 0;
        out << role << version << minor << goal << state << vendor << exchange << created;
        out << unused_ref << spi_i << spi_r;
        out << local_ip << local_port << pad << peer_ip << peer_port << pad;
        out << local_sign << peer_sign << local_auth << peer_auth << local_ext << peer_ext;
        out << natt << redirect_ip << sa_flags << features;
        for (uint32_t id : engine_ids) out << id;
        out << rule_id << log_level << expires << expire_traffic << expire_children << unused_last;
        out << bytes_sent << bytes_received << bytes_encrypted << bytes_decrypted;
        out << msgs_sent << msgs_received << unused_a << unused_b;
        out << frags_sent << frags_received << exch_initiated << exch_responded;
        out << failed_initiated << failed_responded << child_initiated << child_responded;
        out << retransmitted << old_msgs << invalid_msgs << peer_updates;
        out << eap_local << id_local << eap_remote << id_remote << rule;
        out << key_length;
        for (const auto& entry : alg) out << entry[0] << entry[1];
    }
    std::string bytes() const {
        std::string payload;
        CommandStreamOut out(payload);
        write(out);
        return payload;
    }
};

// One 16-byte traffic selector. For ICMP the ports hold the type in their
// high byte and the code in the low one, and go out as the bytes first type,
// first code, last type, last code.
struct TrafficSelector {
    uint8_t kind = 1, protocol = 0;
    uint32_t first = 0, second = 0;
    uint16_t port_from = 0, port_to = 0;

    void write(CommandStreamOut& out) const {
        out << kind << protocol << uint16_t(0) << first << second;
        if (protocol == 1)
            out << uint8_t(port_from >> 8) << uint8_t(port_from) << uint8_t(port_to >> 8) << uint8_t(port_to);
        else
            out << port_from << port_to;
    }
};

// The 20-byte address block of a bundle (and of its ESP pair).
struct AddressBlock {
    uint32_t flags = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;

    void write(CommandStreamOut& out) const {
        out << flags << local_ip << local_port << uint16_t(0) << peer_ip << peer_port << uint16_t(0);
    }
};

// One pair of a bundle: the members every pair has, then its own.
struct SaPair {
    uint32_t number = 1;
    std::string rule;
    uint32_t spi_in = 0, spi_out = 0, rekey_spi = 0, created = 0, soft_lifetime = 0, lifetime = 0;
    uint64_t soft_bytes = 0, hard_bytes = 0;
    uint32_t log_level = 1;
    bool has_in = true, has_out = true;
    uint64_t in[9] = {};    // packets, bytes, decrypt, auth, replay, limit, other errors, bytes compressed, one more
    uint64_t out_[7] = {};  // packets, bytes, errors, packets compressed, bytes before, after, one more
    uint32_t pmtu = 0;
    uint32_t status_in = 0, status_out = 0, flags = 0;
    // AH: window, integrity. ESP: flags again, window, cipher, integrity, address block. IPComp: compression.
    uint32_t replay_window = 0;
    std::string cipher, integrity, compression;
    AddressBlock esp_addresses;

    void writeCommon(CommandStreamOut& out) const {
        out << number << rule << spi_in << spi_out << rekey_spi << created << soft_lifetime << lifetime << soft_bytes
            << hard_bytes << log_level;
        out << uint8_t(has_in ? 1 : 0);
        if (has_in)
            for (uint64_t v : in) out << v;
        out << uint8_t(has_out ? 1 : 0);
        if (has_out) {
            for (uint64_t v : out_) out << v;
            out << pmtu;
        }
        out << status_in << status_out << flags;
    }
    void writeAh(CommandStreamOut& out) const {
        writeCommon(out);
        out << replay_window << integrity;
    }
    void writeEsp(CommandStreamOut& out) const {
        writeCommon(out);
        out << flags << replay_window << cipher << integrity;
        esp_addresses.write(out);
    }
    void writeIpcomp(CommandStreamOut& out) const {
        writeCommon(out);
        out << compression;
    }
};

// Module 3 command 14.
struct Bundle {
    uint64_t ike_saref = 0;
    std::string ike_id_remote;
    AddressBlock addresses;
    std::vector<TrafficSelector> peer_sels, local_sels;
    uint32_t ike_cfg_server = 0;
    std::string dhgroup, filter, rule;
    uint32_t df = 0;
    uint16_t tos = 0xFF00;
    bool has_ah = false, has_esp = true, has_ipcomp = false;
    SaPair ah, esp, ipcomp;

    void write(CommandStreamOut& out) const {
        out << ike_saref << ike_id_remote;
        addresses.write(out);
        out << uint32_t(peer_sels.size());
        for (const TrafficSelector& s : peer_sels) s.write(out);
        out << uint32_t(local_sels.size());
        for (const TrafficSelector& s : local_sels) s.write(out);
        out << ike_cfg_server << dhgroup << filter << rule << df << tos;
        out << uint8_t(has_ah ? 1 : 0);
        if (has_ah) ah.writeAh(out);
        out << uint8_t(has_esp ? 1 : 0);
        if (has_esp) esp.writeEsp(out);
        out << uint8_t(has_ipcomp ? 1 : 0);
        if (has_ipcomp) ipcomp.writeIpcomp(out);
    }
    std::string bytes() const {
        std::string payload;
        CommandStreamOut out(payload);
        write(out);
        return payload;
    }
};

}  // namespace rec
}  // namespace kt

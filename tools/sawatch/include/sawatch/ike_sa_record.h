// The monitor's record of one IKE SA: the raw members of the IKE engine's
// information reply (module 2 command 11) and, beside them, every display
// text, built once per decode in the monitor's current language.
#pragma once

#include <stdint.h>

#include <string>

#include "sawatch/sa_record_base.h"

class CommandStreamIn;

namespace MON {

class fmt_t;

// Reads one algorithm entry (the engine's name, then the provider's) into out:
// the name, "format" of key_length * 8 right after it when key_length is not
// 0, then " (provider)" when the provider's name is not empty. Throws
// CommandStreamError when the entry is cut; out is then unchanged.
void algnameUnwrap(CommandStreamIn& in, unsigned key_length, const char* format, std::string& out);

namespace IKE {

// The 160-byte information block, field by field in wire order.
struct info_t {
    static constexpr uint32_t kWireSize = 160;
    uint32_t role = 0;  // 0 initiator, 1 responder
    uint32_t ike_version = 0;
    uint32_t ike_version_minor = 0;
    uint32_t goal = 0;  // kGoalPmp: an SA of the policy-management protocol
    uint32_t state_code = 0;
    uint32_t vendor = 0;
    uint32_t mode = 0;  // the exchange that created the SA
    uint32_t created = 0;
    uint64_t unused_ref = 0;
    uint64_t spi_i = 0, spi_r = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;
    uint32_t local_sign_alg = 0, peer_sign_alg = 0;
    uint32_t local_auth = 0, peer_auth = 0;
    uint32_t local_auth_ext = 0, peer_auth_ext = 0;
    uint32_t natt = 0;
    uint32_t redirect_ip = 0;
    uint32_t sa_flags = 0;
    uint32_t feature_flags = 0;
    uint32_t engine_ids[5] = {};  // cipher, hash, integrity, PRF, DH group
    uint32_t ike_rule = 0;
    uint32_t log_level = 0;
    uint32_t expires = 0;  // absolute; 0 without a time limit
    uint64_t expire_traffic = 0;
    uint32_t expire_children = 0;
    uint32_t unused_last = 0;

    // Reads the whole block, or throws CommandStreamError before reading any
    // of it when fewer than kWireSize bytes remain.
    void read(CommandStreamIn& in);
};

// The 96-byte statistics block.
struct stats_t {
    static constexpr uint32_t kWireSize = 96;
    uint64_t bytes_sent = 0, bytes_received = 0, bytes_encrypted = 0, bytes_decrypted = 0;
    uint32_t msgs_sent = 0, msgs_received = 0;
    uint32_t unused[2] = {};
    uint32_t frags_sent = 0, frags_received = 0;
    uint32_t exch_initiated = 0, exch_responded = 0;
    uint32_t exch_failed_initiated = 0, exch_failed_responded = 0;
    uint32_t exch_child_initiated = 0, exch_child_responded = 0;
    uint32_t msgs_retransmitted = 0, msgs_old = 0, msgs_invalid = 0, peer_updates = 0;

    void read(CommandStreamIn& in);
};

enum : uint32_t { kGoalPmp = 3 };
enum : uint32_t { kSaFlagSynchronized = 1u << 0, kSaFlagResumed = 1u << 1 };
enum : uint32_t { kAuthEap = 1, kAuthPsk = 2, kAuthSpm = 6 };
enum : uint32_t { kAuthExtXauth = 1 };

struct container_t : container_header_t<uint64_t> {
    info_t info;
    stats_t stats;

    std::string type, mode_text, role_text, role_mode_text, state;
    std::string eapid_local, ikeid_local, eapid_remote, ikeid_remote, id_remote;
    std::string rule_name;
    std::string algcipher, alghash, dhgroup, algintegrity, algprf;
    std::string vendor_text;
    std::string local_ip_text, local_port_text, local_endpoint;
    std::string peer_ip_text, peer_port_text, peer_endpoint;
    std::string redirect_ip_text;
    std::string peer_auth_method, auth_method, auth_combined;
    std::string cookie, spi;
    std::string created_text, lifetime_text, expire_traffic_text, expire_children_text;
    std::string natt_text, nat_detected_text, log_level_text;
    std::string features;
    std::string bytes_text, crypt_bytes_text, msgs_text, frags_text, retransmitted_text, old_text, invalid_text,
        exch_text, exch_failed_text, exch_child_text, peer_updates_text;

    // Decodes one reply into record and returns its new `updates`. A reply
    // shorter than its fields throws CommandStreamError at the first read that
    // does not fit: members assigned before keep their new values, the rest
    // their old ones, and `updates` is unchanged.
    static uint32_t ClientGet(CommandStreamIn& in, container_t& record);
};

// The short form of both sides' methods ("RSA-Sig", "PSK + XAUTH",
// "EAP-MSCHAPv2 / GOST3410.2001-Sig"), from the raw members alone.
struct auth_combined_FieldInfo {
    static void clientGet(fmt_t& fmt, CommandStreamIn& in, container_t& record);
};

// The name tables behind the texts; values outside a table give its fixed text.
const char* StateName(uint32_t state_code);
const char* ExchangeName(uint32_t mode);
const char* VendorName(uint32_t vendor);
const char* AuthMethodName(uint32_t method);
const char* AuthMethodShortName(uint32_t method);
const char* SignAlgName(uint32_t alg);
const char* AuthSuffix(uint32_t ext);
const char* LogLevelName(uint32_t level);

}  // namespace IKE
}  // namespace MON

// The records of a security policy. Each rule and filter is owned by its
// store in the policy object; cross-references between records are plain
// pointers that stay valid while the records belong to the same policy.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "policy/lp_cfg_ids.h"

// The policy's network peer. The event log reads the address and the port of
// the same record (journal/snmp_writer.h keeps a definition of those two
// behind the same guard): include the policy's records first.
#ifdef LPCFG_NETPEER_DEFINED
#error "policy/lp_cfg_types.h must come before journal/snmp_writer.h"
#endif
#define LPCFG_NETPEER_DEFINED

namespace LPCFG {

// Addresses are IPv4 numbers in host order (the first dotted number most
// significant), so ranges compare as plain integers; 0 means any where a
// peer, tunnel or lookup takes one address.

// One inclusive address range.
struct IPRange_t {
    uint32_t first = 0;
    uint32_t last = 0xFFFFFFFFu;  // never below first
    bool is_subnet = false;       // written with a prefix length or a mask
    uint32_t mask = 0;            // when is_subnet
};

struct PortRange_t {
    uint16_t first = 0;
    uint16_t last = 65535;
};

struct uint8_range_t {
    uint8_t first = 0;
    uint8_t last = 0;
};

// A traffic selector ("netobj" section); an empty list means the item was not given.
struct netobj_t {
    std::vector<IPRange_t> ip;
    std::vector<uint8_t> protocol;  // empty: any protocol
    std::vector<PortRange_t> port;
    std::vector<uint8_range_t> icmp_type;
    std::vector<uint8_range_t> icmp_code;
    std::vector<uint32_t> ipsec_spi;
    std::vector<uint16_t> ipcomp_cpi;
};

// One peer ("netpeer" section): address 0 and port 0 match any.
struct netpeer_t {
    uint32_t address = 0;
    uint16_t port = 0;
    uint8_t protocol = 0;  // kept; no match looks at it
};

// One address ("netip" section); 0 any.
struct netip_t {
    uint32_t address = 0;
};

// An Ethernet address, the bytes in the order written.
struct macaddr_t {
    uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
};

// The outer IPv4 header of an Ethernet filter's encapsulation ("ip4_encap").
struct ip4_encap_t {
    uint32_t local = 0;
    uint32_t peer = 0;
    uint8_t protocol = 0;
    uint8_t tos = 0;
    uint8_t ttl = 0;
};

// An address pool of IKE configuration ("ip_pool" section).
struct cfg_pool_t {
    std::vector<IPRange_t> ip;
    std::vector<uint32_t> dns;
    uint32_t mask = 0;
    uint32_t broadcast = 0;
    bool dhcp = false;         // the pool comes from a DHCP server
    uint32_t dhcp_server = 0;  // the server that filled it
};

// When something is in force ("schedule" section).
struct schedule_t {
    typedef uint8_t day_t;  // Sunday 0x01, Monday 0x02, ... Saturday 0x40
    struct hhmm_t {
        uint8_t hours;
        uint8_t minutes;
    };
    struct yyyymmdd_t {
        uint32_t year;  // 0: not set
        uint8_t month;
        uint8_t day;
    };
    day_t days = 0x7F;
    hhmm_t start = {0, 0};
    hhmm_t end = {24, 0};  // excluded; 24:00 is the end of the day
    yyyymmdd_t start_date = {0, 0, 0};
    yyyymmdd_t end_date = {0, 0, 0};  // included
};

struct alg_t;
struct rule_ipsec_t;
struct cfg_filter_t;

// An IKE parameter set ("params_ike"): algorithms and lifetimes one IKE SA
// proposal may use. The algorithm entries belong to the policy's store.
struct params_ike_t {
    uint32_t expiry_time = 0;     // seconds; 0 no limit of its own
    uint32_t expiry_traffic = 0;  // 0 no limit of its own
    uint32_t expiry_qm = 0;
    std::vector<const alg_t*> cipher;
    std::vector<const alg_t*> hash;
    std::vector<const alg_t*> group;
    bool no_rekeying = false;
};

// An identity pattern ("ipsecid").
struct ipsecid_t {
    enum kind_t : uint32_t { NAME_IP = 0, NAME_HOST = 1, NAME_USER = 2, NAME_DN = 3, NAME_KEYID = 4 };
    uint32_t kind = NAME_DN;
    bool any = false;   // USER_SPECIFIC_DATA: any identity of the kind
    std::string value;  // IPv4: four bytes, most significant first; host, user: the text; DN: DER; key id: bytes
    std::string text;   // DN: the normalised printable form; key id: upper-case hexadecimal
};

// A certificate pattern ("cert"); empty members match anything.
struct cert_t {
    uint32_t key_alg = 0;  // pki_alg_t
    std::string cert_sn;   // upper-case hexadecimal
    std::string cert_md5;
    std::string cert_sha1;
    std::string subject;  // normalised printable DN
    bool subject_exact = true;
    std::string issuer;
    bool issuer_exact = true;
};

// An authentication of one side or both ("auth_ike_key", "auth_ike_sign...").
struct auth_ike_t {
    enum SendOption_t : uint32_t { NEVER = 0, ALWAYS = 1, CHAIN = 2, AUTO = 3 };
    std::string name;
    uint32_t key_alg = 0;  // pki_alg_t required of the certificates; 0 any
    std::vector<ipsecid_t> id_local;
    std::vector<ipsecid_t> id_remote;
    std::vector<cert_t> cert_local;
    std::vector<cert_t> cert_remote;
    std::vector<cert_t> cert_trust;
    bool no_map_id_local = false;
    bool no_map_id_remote = false;
    SendOption_t send_request = AUTO;
    SendOption_t send_cert = AUTO;
    std::string secret;        // the preshared key's name; empty for signatures
    uint32_t cert_handle = 0;  // a local certificate chosen in code; the parser never sets it
};

// "auth_ike_key" for a preshared key, else the signature section type of the
// key algorithm, or "unknown auth alg".
const char* auth_type_str_(const auth_ike_t& auth);

// The IKE settings of an ISAKMP rule ("proto_ike"), held by value.
struct proto_ike_t {
    std::string name;
    std::vector<auth_ike_t> auth_am;
    std::vector<auth_ike_t> auth_mm;
    bool am_priority = false;
    std::vector<params_ike_t> transforms;
    __log_level log_level = {-1};  // -1 not set
};

// An ISAKMP rule: with which peers and IKE settings IKE SAs are negotiated.
struct rule_isakmp_t {
    enum en_peer_type_t : uint32_t { GENERIC = 0, MARLOWTRADE = 2 };
    // usage_flags
    static constexpr uint8_t FROM_PMP = 0x01;
    static constexpr uint8_t SMC_RULE = 0x02;
    static constexpr uint8_t USED_BY_IPSEC = 0x04;

    std::string name;
    IKE_RULE_ID id = IKE_RULE_ID_INVALID;
    std::vector<netpeer_t> remote;
    std::vector<netpeer_t> local;
    bool no_dpd = false;
    uint32_t dpd_idle_time = 60;
    uint32_t dpd_response_time = 5;
    uint32_t dpd_retries = 3;
    proto_ike_t keyman;
    en_peer_type_t peer_type = GENERIC;
    bool autopass = false;
    std::vector<rule_ipsec_t*> bound_ipsec_rules;  // not owned
    uint8_t usage_flags = 0;
    cfg_pool_t* ikecfg_pool = nullptr;  // not owned
};

struct params_esp_t {
    uint32_t expiry_time = 28800;
    uint32_t expiry_traffic = 0;  // kilobytes; 0 none
    std::vector<const alg_t*> cipher;
    std::vector<const alg_t*> integrity;
};

struct params_ah_t {
    uint32_t expiry_time = 28800;
    uint32_t expiry_traffic = 0;
    std::vector<const alg_t*> integrity;
};

struct params_ipcomp_t {
    uint32_t expiry_time = 28800;
    uint32_t expiry_traffic = 0;
    std::vector<const alg_t*> compression;
};

// One pair of tunnel endpoints ("tunnel").
struct tunnel_t {
    enum df_bit_t : uint32_t { COPY = 0, SET = 1, CLEAR = 2 };
    netip_t remote;  // 0 any
    netip_t local;
    df_bit_t df_bit = COPY;
    uint8_t tos = 0;
    bool tos_copy = true;  // the outer header takes the inner type of service
};

// An IPsec rule: how the traffic of a filter is protected.
struct rule_ipsec_t {
    enum en_transport_t : uint32_t { NONE = 0, PREFERRED = 1, ALLOWED = 2 };

    // One protocol bundle; a protocol is part of it when its list is not empty.
    struct cfg_bundle_t {
        std::vector<params_ah_t> ah;
        std::vector<params_esp_t> esp;
        std::vector<params_ipcomp_t> ipcomp;
        __log_level ah_log_level = {0};
        __log_level esp_log_level = {0};
        __log_level ipcomp_log_level = {0};
        std::string ah_name;
        std::string esp_name;
        std::string ipcomp_name;
        bool ah_multicore = false;
        bool esp_multicore = false;
        bool ipcomp_multicore = false;
    };

    rule_ipsec_t() = default;
    ~rule_ipsec_t() {
        for (cfg_bundle_t* b : bundles) delete b;
    }
    rule_ipsec_t(const rule_ipsec_t&) = delete;
    rule_ipsec_t& operator=(const rule_ipsec_t&) = delete;

    std::string name;
    IPSEC_RULE_ID id = IPSEC_RULE_ID_INVALID;
    std::vector<tunnel_t> tunnels;
    en_transport_t transport = NONE;
    rule_isakmp_t* keyman = nullptr;  // not owned; required
    std::vector<const alg_t*> group;
    std::vector<cfg_bundle_t*> bundles;  // owned
    bool randomize_tunnel_order = false;
    cfg_pool_t cfg_pool;
    uint32_t replay_window = 128;
    bool from_pmp = false;
    std::vector<cfg_filter_t*> ref_filters;  // not owned
};

// One chain of a filter's "rules": the parser puts one rule into each.
struct rule_ipsec_chain_t {
    std::vector<rule_ipsec_t*> rules;  // not owned
};

// A filter: which IP traffic is protected by which rules, passed or dropped.
struct cfg_filter_t {
    struct fwproc_t {
        std::string name;
        std::string args;  // from "<" to ">" inclusive, raw
    };

    std::string name;
    FILTER_ID id = FILTER_ID_INVALID;
    std::vector<netobj_t> peer;
    std::vector<netobj_t> local;
    std::vector<uint32_t> interfaces;  // indexes into the policy's interface names
    std::vector<rule_ipsec_chain_t> rules;
    IPSEC_RULE_ID verdict = IPSEC_RULE_ID_INVALID;
    bool has_ipsec_rules = false;
    std::vector<fwproc_t> firewall;
    __log_level log_level = {0};
    std::vector<schedule_t> schedule;  // empty: always active
    bool refuse_tcp = false;
    std::vector<netobj_t> peer_modified;
    std::vector<netobj_t> local_modified;
    void* filtdb_info = nullptr;  // the filter database's record
    std::string comment;          // the "#" block above the section, raw
    cfg_filter_t* ikecfg_filter = nullptr;
    bool ikecfg_generated = false;  // made for an address pool, not written in the text
};

// An Ethernet filter: frames between two Ethernet addresses carried over IPv4.
struct eth_filter_t {
    std::string name;
    ETH_FILTER_ID id = ETH_FILTER_ID_INVALID;
    macaddr_t eth_local;
    macaddr_t eth_peer;
    uint16_t eth_type = 0;
    uint16_t eth_vlan = 4096;  // 4096: any
    ip4_encap_t encap;
    uint32_t encap_interface = 0;
    uint32_t decap_interface = 0;
    std::string comment;
    __log_level log_level = {0};
};

// The policy header.
struct header_t {
    enum update_mode_t : uint32_t {
        NOT_GIVEN = 0,
        IMMEDIATELY = 1,
        ON_SCHEDULE = 2,
        DOWNLOAD_ONLY = 3,
        NOTIFY_ONLY = 4
    };
    std::string title;
    std::string version;
    std::string sn;  // upper-case hexadecimal
    std::vector<netpeer_t> snmp_remote;
    netpeer_t snmp_local;
    bool snmp_autopass = false;
    std::vector<log_msg_id> snmp_traps;
    std::string host_id;
    __log_level log_ldap = {0};
    __log_level log_system = {0};
    __log_level log_policy = {0};
    __log_level log_certs = {0};
    std::vector<rule_isakmp_t*> smc;  // rules of the store, not owned
    std::vector<rule_isakmp_t*> smc_ask;
    update_mode_t update_mode = NOT_GIVEN;
    std::string update_url;
    schedule_t update_schedule;
};

}  // namespace LPCFG

// The three named stores only fix their ranges. IPsec rule ids start at 3:
// 1 and 2 are the pass and drop verdicts of filters.
class IsakmpRulesStorage : public CfgObjStorage<LPCFG::rule_isakmp_t> {
public:
    IsakmpRulesStorage() : CfgObjStorage(1, 0xFFFFFFFEu) {}
};

class IPsecRulesStorage : public CfgObjStorage<LPCFG::rule_ipsec_t> {
public:
    IPsecRulesStorage() : CfgObjStorage(3, 0xFFFFFFFEu) {}
};

class FiltersStorage : public CfgObjStorage<LPCFG::cfg_filter_t> {
public:
    FiltersStorage() : CfgObjStorage(1, 0xFFFFFFFFu) {}
};

class EthFiltersStorage : public CfgObjStorage<LPCFG::eth_filter_t> {
public:
    EthFiltersStorage() : CfgObjStorage(1, 0xFFFFFFFFu) {}
};

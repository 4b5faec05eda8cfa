// The records of a security policy. Each rule and filter is owned by its
// store in the policy object; cross-references between records are plain
// pointers that stay valid while the records belong to the same policy.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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

// An ISAKMP rule: with which peers and IKE settings IKE SAs are negotiated.
struct rule_isakmp_t {
    std::string name;
    IKE_RULE_ID id = IKE_RULE_ID_INVALID;
};

// An IPsec rule: how the traffic of a filter is protected.
struct rule_ipsec_t {
    std::string name;
    IPSEC_RULE_ID id = IPSEC_RULE_ID_INVALID;
};

// A filter: which IP traffic is protected by which rules, passed or dropped.
struct cfg_filter_t {
    std::string name;
    FILTER_ID id = FILTER_ID_INVALID;
};

// An Ethernet filter: frames between two Ethernet addresses carried over IPv4.
struct eth_filter_t {
    std::string name;
    ETH_FILTER_ID id = ETH_FILTER_ID_INVALID;
};

// The policy header.
struct header_t {
    std::string title;
    std::vector<rule_isakmp_t*> smc;  // rules of the store, not owned
    std::vector<rule_isakmp_t*> smc_ask;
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

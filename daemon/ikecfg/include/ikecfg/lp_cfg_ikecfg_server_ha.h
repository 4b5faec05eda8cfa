// The address server's leases across the cluster and across policy changes:
// the three cluster listener messages (one lease's state, one lease gone,
// all leases gone), their senders and their receiving listeners, and the
// checks that decide whether an SA keeps its configuration address when a
// new policy rebinds it.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_types.h"

// The tags of message 1's fields; 9 to 12 only for a lease with a DHCP part.
enum ikecfg_ha_field_t : uint8_t {
    IKECFG_HA_IS_FETCHED = 1,
    IKECFG_HA_FREE_TIME = 2,
    IKECFG_HA_REQUEST_TIME = 3,
    IKECFG_HA_MON_STATUS = 4,
    IKECFG_HA_IKE_IP_REMOTE = 5,
    IKECFG_HA_IKE_ID_REMOTE = 6,
    IKECFG_HA_IKERULE = 7,
    IKECFG_HA_IS_DHCP = 8,
    IKECFG_HA_DHCP_SERVERADDR = 9,
    IKECFG_HA_DHCP_BROADCASTADDR = 10,
    IKECFG_HA_DHCP_SUBNETMASK = 11,
    IKECFG_HA_DHCP_DNSADDRS = 12,
};

// The listener header of messages 1 and 2: idref (8 bytes) and ip (4),
// host order; message 3 has none.
constexpr uint8_t IKECFG_HA_HEADER_SIZE = 12;
// Head, header and the count byte: all of messages 2, the start of 1.
constexpr uint32_t IKECFG_HA_PREFIX_SIZE = 17;
constexpr uint32_t IKECFG_HA_CLEAR_SIZE = 5;

// Message 1 for the lease, as it is sent (the kind byte 0: HA::Send sets
// it). Reads the lease and the policy (the rule's name); the caller holds
// g_ikecfg_params_lock.
std::vector<uint8_t> lp_ikecfg_server_ha_write_params_(const ikecfg_params_t& lease);

// The senders. Each hands its message to HA::Send, which sends nothing while
// the node takes no part in a cluster; the callers hold g_ikecfg_params_lock
// for the lease's copy.
void lp_ikecfg_server_ha_export_params_(const ikecfg_params_t& lease);
void lp_ikecfg_server_ha_delete_params_(const ikecfg_params_t& lease);
void lp_ikecfg_server_ha_clear_params_();
// Message 1 for every lease in ascending idref order, under the lease lock.
void lp_ikecfg_server_ha_export_all_params_();

// Takes a received lease into the tables (its rule's pool decides whether
// it may hold its address). True: the tables own it and `lease` is empty;
// false: the rule has no pool here, the tables are unchanged and the caller
// keeps the lease.
bool lp_ikecfg_server_ha_import_params_(std::unique_ptr<ikecfg_params_t>& lease, const TLogIdent& ident);

// Under the policy's read lock: the first range of the IPsec rule's pool, or
// with IPSEC_RULE_ID_INVALID of the ISAKMP rule's pool, into `range`; false
// when the rule or a range is missing. Appends ", rule: <name>", ", no rule"
// or ", no pool" to `text`.
bool lp_cfg_rule_ipsec_get_cfg_pool_(const IPSEC_RULE_ID& ipsec, const IKE_RULE_ID& ike, LPCFG::IPRange_t& range,
                                     std::string& text);

// The rebind checks of a policy change, with the new policy active. Each
// records the outcome in the lease's mon_status (8 kept, 9 not) and traces
// it. May the IPsec SA bundle of the peer idref keep `address` (host order)
// under the IPsec rule?
bool lp_ikecfg_server_ipsec_rebind_client_addr_(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                                const TLogIdent& ident);
// May the IKE SA of the peer idref be bound to the ISAKMP rule? True for a
// peer without a lease or whose address is not in use. The caller holds the
// policy's read lock (the rule is the active policy's), taken after the
// lease lock (LPCFG::ike_cfg_server_leases_lock); a held lease that still
// names a rule of the former policy takes this one when it fits.
bool lp_ikecfg_server_ike_rebind_client_addr_(uint64_t idref, const LPCFG::rule_isakmp_t& rule, const TLogIdent& ident);

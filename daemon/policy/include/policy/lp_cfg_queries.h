// Read-only questions about the active policy asked by the IKE engine, the
// SA database and the IKE sockets. Each takes the policy read lock for its
// own run and answers with copies, never with pointers into the policy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "journal/log_message.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_types.h"

namespace LPCFG {

// Protocols of an IPsec rule's bundle; a protocol set ORs them.
constexpr uint32_t LP_PROTO_AH = 1, LP_PROTO_ESP = 2, LP_PROTO_IPCOMP = 4;

// The name of the rule or filter as a text attribute, or into the string;
// "unknown" when the id names nothing.
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& message);
void lpGetIkeRuleName(const IKE_RULE_ID& id, std::string& name);
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& message);
void lpGetIPsecRuleName(const IPSEC_RULE_ID& id, std::string* name);
void lpLogFilterName(const FILTER_ID& id, TLogMessage& message);
void lpGetFilterName(const FILTER_ID& id, std::string& name);

// The text and log level of the protocol in the rule's first bundle whose
// protocol set is exactly `set`; false with "undefined" and -1 when there
// is none or the protocol is not AH, ESP or IPcomp.
[[nodiscard]] bool lpGetIPsecRuleProto(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol, std::string* text,
                                       __log_level* level);
// The multicore flag of the same protocol; false when there is none.
bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol);
// The IKE log level for an SA of the rule: 3 in verbose mode, else the
// rule's "log_level" as stored (-1 unset), or LOG_LEVEL when the id names none.
int lpGetLogLevel(const IKE_RULE_ID& id);
// True exactly for the management-protocol rule's id; takes no lock.
bool lpValidIkeRule(const IKE_RULE_ID& id);
// The rule's name, true when it exists (the management-protocol id included).
[[nodiscard]] bool lpGetIkeRuleNameIfExists(const IKE_RULE_ID& id, std::string& name);
// Saves the rule's name into an engine buffer (IkeData: assign(data, length,
// word)) for another cluster node; false and the buffer untouched when the
// rule does not exist.
template <class Buffer>
[[nodiscard]] bool lpSaveIkeRule(Buffer& buffer, const IKE_RULE_ID& id) {
    std::string name;
    if (!lpGetIkeRuleNameIfExists(id, name)) return false;
    buffer.assign(name.data(), static_cast<uint16_t>(name.size()), 0);
    return true;
}
// The first ISAKMP rule of the active policy with exactly this name.
[[nodiscard]] bool lpRestoreIkeRule(const void* name, size_t length, IKE_RULE_ID& id);
// The first IPsec rule of the filter's first chain; invalid when the filter
// does not exist or has no chains.
IPSEC_RULE_ID filter_get_first_rule_id(const FILTER_ID& id);
// Appends the filter's comment; its length, 0 when the filter does not exist.
size_t filter_comment_append(const FILTER_ID& id, std::string& text);
// The rule's tunnel for the address pair: its only tunnel, else the first
// whose remote and local are 0 or equal; else the default tunnel.
tunnel_t get_rule_ipsec_tunnel(const IPSEC_RULE_ID& id, uint32_t local, uint32_t remote);
// Appends every ISAKMP rule's local ports that are not 0 and not present yet.
void get_local_ports_from_all_isakmp_rules(std::vector<uint16_t>& ports);

}  // namespace LPCFG

// Rebinding the SA bundles that survive a policy change: each bundle of an
// IKE SA that the engine kept gets the new policy's filter and IPsec rule and
// is pushed to that filter; what cannot be carried over is killed.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "policy/lp_cfg_ipsec.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

// From IKE SA reference to the new ISAKMP rules it matched.
using rebind_map_t = std::map<uint64_t, std::vector<IKE_RULE_ID>>;

// Runs under the database's write lock; kills after releasing it.
void RebindIPsecSaListRules(const rebind_map_t& rules);

// Gives the bundle (user data) the filter, rule and protocol texts chosen.
void lp_sadb_rebind_ipsec_rule_cb_(const LPCFG::cfg_filter_t& filter, const LPCFG::rule_ipsec_t& rule,
                                   const LPCFG::rule_ipsec_t::cfg_bundle_t& bundle, void* opaque);
// Logs every bundle of the IKE SA records in [first, end) as no longer
// matching ("IKE SA deleted") and collects their live SA indexes.
void lp_sadb_ikesa_to_del_(std::map<uint64_t, ike_sa_t*>::iterator first, std::map<uint64_t, ike_sa_t*>::iterator end,
                           std::vector<uint32_t>& kill);

// The rule lookup and the kernel push; replaceable for tests.
extern bool (*rebind_rule_lookup)(const IkeTrSel& sel, uint32_t ah_integrity, uint32_t esp_cipher,
                                  uint32_t esp_integrity, uint32_t ipcomp, bool transport, uint32_t local,
                                  const std::vector<IKE_RULE_ID>& rules, LPCFG::lp_rebind_ipsec_rule_cb_t cb,
                                  void* opaque, const TLogIdent& ident);
extern bool (*rebind_bundle_push)(const FILTER_ID& filter, const kern_bundle_t* bundle, const TLogIdent& ident);

}  // namespace LPSADB

// Permanent SAs: when the IKE parameter PERSISTENT_SA is on, the engine asks
// the policy, after it has bound its sockets, to request an IPsec SA bundle in
// advance for every filter that IPsec rules protect.
#pragma once

#include "ike/ike_types.h"
#include "policy/lp_cfg_types.h"
#include "reactor.h"

namespace LPCFG {

// The engine's request to negotiate IPsec SAs as initiator for a selector,
// filter and IPsec rule; false when it does not accept it.
typedef bool (*ike_create_sa_t)(const IkeSimpleTrSel& selector, FILTER_ID filter, IPSEC_RULE_ID rule);
// The engine registers its request function when it starts (none removes
// it); without one every request is refused.
void ike_create_sa_register(ike_create_sa_t function);

// Logs the begin line, queues one request per protected filter of the
// active policy (under the read lock), logs the end line.
void create_permanent_sa();

}  // namespace LPCFG

// Queues the filter's request; PASS and DROP filters (and IKE-CFG filters)
// are skipped. False: the walk goes on.
bool lp_cfg_filter_create_sa_(const LPCFG::cfg_filter_t& filter);
// The asynchronous half: asks the engine on a worker thread (logging 384 on
// a refusal); a request the event manager ran on the caller's thread is
// dropped. Frees the request.
void IkeCreateSa_async_(const _em_dest_t* event);
// A selector from the first entries of a net object: address kind 1, 2 or 3
// (all addresses without ranges), protocol, ports or ICMP type and code.
void lp_cfg_netobj_fill_ike_sel_(const LPCFG::netobj_t& object, IkeSingleTrSel& selector);

// Bundle creation: the SAs IKE negotiated become one bundle whose kernel
// contexts are filled from the negotiated values, the policy and the local
// parameters, loaded into the packet module, pushed onto the policy filter,
// given their routes and inserted into the storage. A failed kernel step
// kills what was loaded and throws the bundle away.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"
#include "journal/log_ids.h"
#include "sadb/sadb_storage.h"

struct filtw_bundle_push_t;

namespace LPSADB {

// Context flag bits the daemon sets.
enum : uint32_t {
    CTX_OUTBOUND = 1u << 0,
    CTX_ESP_IN_UDP = 1u << 5,
    CTX_ESP_IN_UDP_OLD = 1u << 6,
    CTX_UDP_ENCAP_FLAG = 1u << 7,
    CTX_HARD_BYTES = 1u << 8,
    CTX_TUNNEL = 1u << 9,
    CTX_ENCAP_FLAG_10 = 1u << 10,
    CTX_IPCOMP = 1u << 11,
    CTX_OUTER = 1u << 12,
    CTX_IPCOMP_TUNNEL = 1u << 13,
    CTX_MULTICORE = 1u << 14,
    CTX_BITS_15_16 = 3u << 15,
    CTX_EXPLICIT_TOS = 1u << 17,
    CTX_TFC = 1u << 24,
    CTX_REPLAY_SHIFT = 28,
    CTX_INTEG_SHIFT = 30,
};
constexpr uint32_t CTX_UDP_BITS = 0x1Fu << 2;
constexpr uint32_t CTX_REPLAY_BITS = 3u << CTX_REPLAY_SHIFT;
constexpr uint32_t CTX_INTEG_BITS = 3u << CTX_INTEG_SHIFT;

// IkeIPsecSa slots and crypto instances, as the IKE engine fills them.
enum : unsigned { SA_SLOT_AH = 0, SA_SLOT_ESP = 1, SA_SLOT_IPCOMP = 2 };
enum : unsigned { DIR_OUT = 0, DIR_IN = 1 };

// Fills the bundle and creates its pairs with their contexts (an IPcomp pair
// of an existing bundle with the same inbound CPI is shared, not created).
// Always true. The caller holds the write lock.
bool lp_sadb_sa_bundle_init_(const write_lock_t& lock, sa_bundle_t* bundle, const FILTER_ID& filter,
                             const IPSEC_RULE_ID& rule, uint64_t idref, uint64_t saref, const IkeIPsecEncap& encap,
                             const IkeTrSel& selectors, const IkeIPsecSa& sas, const TLogIdent& ident);
// The per-protocol fill of one context (direction DIR_IN or DIR_OUT).
void lp_sadb_ah_context_fill_(kern_sa_context_t& context, const IkeIPsecSa::Slot& sa, unsigned direction);
void lp_sadb_esp_context_fill_(kern_sa_context_t& context, const IkeIPsecSa::Slot& sa, unsigned direction);

// The text form of a context in the event log.
std::string context_text(const kern_sa_context_t& context);

// Loads the pair's inbound, then its outbound context; false (371) when the
// module refuses one, whose SA index goes back to 0. The module's SA owns the
// instances of each context it took: their kernel handles in `sa` (the
// engine's record of the pair's protocol) become 0, so that closing them is
// the engine's alone.
[[nodiscard]] bool lp_sadb_sa_pair_load_to_kernel_(sa_pair_t* pair, uint32_t pair_index, const IkeIPsecSa::Slot& sa,
                                                   const TLogIdent& ident);
// The same, with a bundle's push behind the two contexts in their batch,
// which the module runs only when both loaded. *pushed: it ran.
[[nodiscard]] bool lp_sadb_sa_pair_load_to_kernel_(sa_pair_t* pair, uint32_t pair_index, const IkeIPsecSa::Slot& sa,
                                                   const TLogIdent& ident, const filtw_bundle_push_t& push,
                                                   bool* pushed);

// The kernel bundle of a filled bundle: outbound SA indexes (IPcomp, ESP,
// AH), then the inbound ones; the selector view stays valid while `block`
// lives.
struct kbundle_t {
    uint32_t out_sa[3] = {0, 0, 0};
    uint32_t in_sa[3] = {0, 0, 0};
    kern_bundle_t bundle{};
};
void lp_sadb_bundle_to_kbundle_(const sa_bundle_t& bundle, const kern_sel_block_t& selectors, kbundle_t& out);

// The host callback of a completed negotiation: true when the bundle is in
// the kernel, on its filter and in the storage. sas holds one record (AH,
// ESP and IPcomp slots).
[[nodiscard]] bool sadbCreateSaBundle(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                      const uint64_t& ref, const IkeIPsecEncap& encap, const IkeTrSel& selectors,
                                      const std::vector<IkeIPsecSa>& sas, const TLogIdent& ident);

}  // namespace LPSADB

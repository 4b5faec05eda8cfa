// The filter database: the daemon's record of every filter it placed in the
// kernel packet module (the active policy's filters, its Ethernet filters,
// the daemon's own autopass and default-policy filters, and the dynamic
// filters the module's firewall procedures create), and the only code that
// loads, activates and kills them. The module's filter events come here
// (the filtwcb_ receivers below, which tunneld puts in the kernel link's
// table, KernReceiverOps of kernel/kern_receivers.h).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "journal/log_message.h"
#include "kernel/kern_records.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_types.h"

struct filtw_bundle_push_t;

// Stage "filtdb": fills the auxiliary filters and registers bridge modules 4
// and 17; the stop removes every filter of ours from the module (the final
// wait ends after 60 s) and the listeners.
[[nodiscard]] bool lp_filtdb_init();
void lp_filtdb_fini();

// The policy filter id of the static filter the module names by its cookie
// (first word), or FILTER_ID_INVALID when that filter is not live.
FILTER_ID lp_filtdb_get_filter_id(uint32_t cookie1);
// Pushes a bundle onto a live filter; false (silently) for one that is not
// live, false with message 386 when the module refuses. Success is logged
// (385) only with LOG VERBOSE_MODE_ON.
[[nodiscard]] bool lp_filtdb_bundle_push(uint32_t cookie1, const kern_bundle_t* bundle, const TLogIdent& ident);
[[nodiscard]] bool lp_filtdb_bundle_push(const FILTER_ID& id, const kern_bundle_t* bundle, const TLogIdent& ident);
// The same, with the module's call made by send, which may carry it in a
// batch behind calls of its own; send answers 1 when the module ran the
// push, 0 when it refused it, -1 when it was not sent (the calls before it
// failed: nothing is logged). send is not called when the filter is not live.
[[nodiscard]] bool lp_filtdb_bundle_push_with(const FILTER_ID& id, const kern_bundle_t* bundle, const TLogIdent& ident,
                                              const std::function<int(const filtw_bundle_push_t&)>& send);

// Default driver policy: the module's local default policy code (0 drop all,
// 1 drop all but DHCP, 2 pass all; 1 when it cannot be read) chooses the
// default-policy filters; loaded autopass filters are reloaded after them and
// the policy's filters are removed.
[[nodiscard]] bool lp_filtdb_activate_ddp();
// Autopass filters of the daemon's own traffic. Addresses as each says.
[[nodiscard]] bool lp_filtdb_autopass_pmp_reload(const std::vector<LPCFG::netpeer_t>& servers, __log_level level);
void lp_filtdb_autopass_pmp_kill();
[[nodiscard]] bool lp_filtdb_autopass_dns_reload(__log_level level);
void lp_filtdb_autopass_dns_kill();
// Local addresses in network order, the group in host order; an empty list
// only unloads both multicast filters.
[[nodiscard]] bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>& locals, uint16_t port,
                                                       uint32_t group, __log_level& level);
// Broadcast addresses in network order; an empty list only unloads.
[[nodiscard]] bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>& addresses);

// Policy activation: register the new policy's Ethernet filters (the kernel
// is not told yet), load its filters as the module's temporary filters (last
// to first; on any failure every temporary filter is killed and the policy in
// force stays), then make the loaded set the module's main filters.
[[nodiscard]] bool lp_filtdb_fake_push_eth_filters(const std::vector<LPCFG::eth_filter_t*>& filters);
[[nodiscard]] bool lp_filtdb_load_temp_filters(const std::vector<LPCFG::cfg_filter_t*>& filters,
                                               const TLogIdent* ident);
// What an activation could not carry over to the module; the policy is active
// all the same.
struct lp_filtdb_swap_report_t {
    std::vector<std::string> dropped_eth;  // Ethernet filters the module refused, and the ones after them
    bool autopass_ike_failed = false;      // the policy asks for "autopass ike" and the module refused it
};
void lp_filtdb_swap_filters(const TLogIdent* ident, lp_filtdb_swap_report_t* report = nullptr);

// The kernel channel has ended: no destroy event will come, so every wait
// for one ends at once and reports failure. A new channel clears the mark.
void lp_filtdb_channel_ended();
void lp_filtdb_channel_started();

// The module's filter events: a static or Ethernet filter destroyed (by its
// cookies), a dynamic filter created (false refuses it: the module then
// deletes it) or expired (by its two handle words).
void filtwcb_static_filter_destroyed(uint32_t cookie1);
void filtwcb_eth_filter_destroyed(uint32_t cookie1, uint32_t cookie2);
[[nodiscard]] bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t* record);
void filtwcb_dynamic_filter_expired(uint32_t handle1, uint32_t handle2);

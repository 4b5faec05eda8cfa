// What the kernel events are handed to: the SA database's and the filter
// database's receivers, through one table (KernReceiverOps), and the
// packet-event log's handlers, which are the kernel link's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "kernel/app_wrap.h"
#include "kernel/kern_records.h"

// One SA of an SA event: its SPI and IP protocol.
struct _spi_with_proto {
    uint32_t spi;
    uint32_t proto;
};

// The module's record of one destroyed SA, as it sent it.
struct _destroyed_sa_info {
    uint8_t bytes[96];
};

// The shapes of the soft and of the hard expiry receivers.
typedef void (*lpsadb_soft_fn)(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out, uint32_t count,
                               const kern_sel_block_t* sel, uint32_t in_sa_idx);
typedef void (*lpsadb_hard_fn)(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, const _spi_with_proto* in,
                               uint32_t in_count, const _spi_with_proto* out, uint32_t out_count);

// What the kernel link hands the module's SA and filter events to, and where
// the packet-event log finds interface names: one entry per receiver, named
// after the receiver its owner (the SA database, the filter database, the
// interfaces manager) provides. The listener's handlers call them on the
// listener thread; addresses and ports are in network order, as the module
// sent them.
//
// Who fills it: tunneld puts the daemon's receivers in place at the start of
// its "kernel modules" stage, before the link can deliver an event; a test,
// bench or fuzz target sets the entries its doubles play, at static
// start-up. An event whose entry is empty is dropped with a line in the log
// (a dynamic filter is then refused); an interface without a name source
// prints as unnamed (":").
struct KernReceiverOps {
    // The SA database. The module asks whether the peer of the IKE SA
    // (ref) is alive, or stops asking.
    void (*LPSADB_sa_start_dpd)(uint64_t ref);
    void (*LPSADB_sa_stop_dpd)();
    // The peer of the IKE SA's ESP in UDP moved to a new address and port.
    void (*LPSADB_sa_esp_udp_peer_changed)(uint64_t ref, uint32_t address, uint16_t port);
    // The module confirmed an SA reference update (after the queue's own work).
    void (*LPSADB_ike_sa_ref_updated)();
    // Soft expiries: count pairs of inbound and outbound SAs, the group's
    // selector block and the index of the inbound SA that expired.
    lpsadb_soft_fn LPSADB_sa_soft_trf_expired;
    lpsadb_soft_fn LPSADB_sa_soft_seq_number_overflow;
    lpsadb_soft_fn LPSADB_sa_soft_lifetime_expired;
    // Hard expiries, with the peer the group was negotiated with.
    lpsadb_hard_fn LPSADB_sa_hard_trf_expired;
    lpsadb_hard_fn LPSADB_sa_hard_lifetime_expired;
    lpsadb_hard_fn LPSADB_sa_seq_overflow;
    // The module destroyed an SA; the record is the receiver's to read only.
    void (*LPSADB_sa_destroyed_wrapper)(const _destroyed_sa_info* info);
    // A packet arrived for an SPI the module does not know.
    void (*LPSADB_IkeNotifyType_INVALID_SPI)(uint32_t peer_addr, uint16_t peer_port, uint32_t local_addr,
                                             uint16_t local_port, uint8_t protocol, uint32_t spi);
    // The cluster's deletes: an SA named by a packet, and the expired ones.
    void (*LPSADB_ha_del_sa_pkt)(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, uint8_t protocol, uint32_t spi);
    void (*LPSADB_ha_del_sa_expired)();

    // The filter database (the bundle requests go to the SA database); the
    // packet selector is one range (two ends of address and key).
    void (*filtwcb_sfilt_bundle_request)(uint32_t cookie1, uint32_t cookie2, const kern_sel_range_t* packet);
    void (*filtwcb_static_filter_destroyed)(uint32_t cookie1);
    void (*filtwcb_eth_filter_destroyed)(uint32_t cookie1, uint32_t cookie2);
    void (*filtwcb_dfilt_bundle_request)();
    // False when the filter database refuses the new dynamic filter (the
    // module's filter is then deleted).
    bool (*filtwcb_dynamic_filter_created)(const kern_dfilter_info_t* record);
    void (*filtwcb_dynamic_filter_expired)(uint32_t handle1, uint32_t handle2);

    // The interfaces manager: the logical name of an interface number and
    // ":" into buffer; returns the length snprintf would write.
    int (*print_logical_itf_name)(char* buffer, size_t size, unsigned position);
};

// Every entry's name, for a program whose receivers are functions of those
// names (the daemon's own, or a test's doubles): KERN_RECEIVERS(KERN_SET_RECEIVER, table)
// fills the whole table with what those names mean where it is written.
// clang-format off
#define KERN_RECEIVERS(X, table)                                                                                     \
    X(table, LPSADB_sa_start_dpd) X(table, LPSADB_sa_stop_dpd) X(table, LPSADB_sa_esp_udp_peer_changed)              \
    X(table, LPSADB_ike_sa_ref_updated) X(table, LPSADB_sa_soft_trf_expired)                                         \
    X(table, LPSADB_sa_soft_seq_number_overflow) X(table, LPSADB_sa_soft_lifetime_expired)                           \
    X(table, LPSADB_sa_hard_trf_expired) X(table, LPSADB_sa_hard_lifetime_expired) X(table, LPSADB_sa_seq_overflow)  \
    X(table, LPSADB_sa_destroyed_wrapper) X(table, LPSADB_IkeNotifyType_INVALID_SPI) X(table, LPSADB_ha_del_sa_pkt)  \
    X(table, LPSADB_ha_del_sa_expired) X(table, filtwcb_sfilt_bundle_request)                                        \
    X(table, filtwcb_static_filter_destroyed) X(table, filtwcb_eth_filter_destroyed)                                 \
    X(table, filtwcb_dfilt_bundle_request) X(table, filtwcb_dynamic_filter_created)                                  \
    X(table, filtwcb_dynamic_filter_expired) X(table, print_logical_itf_name)
// clang-format on
#define KERN_SET_RECEIVER(table, name) (table).name = name;

// The table the listener's handlers read. Filled at start, before the link
// is up; a change while events flow is not synchronised.
KernReceiverOps& kernReceiverTable();
const KernReceiverOps& kernReceivers();
// Logs that the event (its handler's name) arrived while no receiver was
// in place, and drops it.
void kern_receiver_missing(const char* event);
// Hands the event (its handler's name) to the receiver, or drops it as
// above when the receiver is not in place.
template <typename Receiver, typename... Args>
void kern_hand_on(Receiver receiver, const char* event, Args&&... args) {
    if (receiver)
        receiver(std::forward<Args>(args)...);
    else
        kern_receiver_missing(event);
}

// The packet-event log's handlers of disp_in_log and disp_out_log, in table order.
// Lists of names, one or a few a line: the formatter would read them as calls.
// clang-format off
#define KERN_DISP_IN_LOG_PROCS(X)                                                                                  \
    X(disp_in_log_bad_header_wrapper) X(disp_in_log_bad_pkt_wrapper) X(disp_in_log_wrong_fragment_path_wrapper)    \
    X(disp_in_log_reasm_invalid_wrapper) X(disp_in_log_reasm_dupfrag_wrapper) X(disp_in_log_reasm_nomem_wrapper)   \
    X(disp_in_log_no_flt_wrapper) X(disp_in_log_alien_ipsec_wrapper) X(disp_in_log_cant_get_spi_wrapper)           \
    X(disp_in_log_too_many_contexts_wrapper) X(disp_in_log_tcp_syn_wrapper) X(disp_in_log_wrong_ipsec_wrapper)     \
    X(disp_in_log_fw_action_wrapper) X(disp_in_log_fw_apply_wrapper) X(disp_in_log_fw_err_msg_wrapper)             \
    X(disp_in_log_fw_warn_msg_wrapper) X(disp_in_log_fw_info_msg_wrapper)                                          \
    X(disp_in_log_fw_new_symm_dynfilter_wrapper) X(disp_in_log_fw_new_asymm_dynfilter_wrapper)                     \
    X(disp_in_log_fw_dfilt_create_fail_wrapper) X(disp_in_log_fw_del_dynfilter_wrapper)                            \
    X(disp_in_log_filt_action_wrapper) X(disp_in_log_filt_apply_wrapper) X(disp_in_log_sa_not_found_wrapper)       \
    X(disp_in_log_ipsec_auth_failure_wrapper) X(disp_in_log_ipsec_replay_failure_wrapper)                          \
    X(disp_in_log_ipsec_failure_wrapper) X(disp_in_log_no_tunnel_header_wrapper)                                   \
    X(disp_in_log_unexpected_tunnel_wrapper) X(disp_in_log_middle_tunnel_wrapper)                                  \
    X(disp_in_log_inv_tunnel_inner_wrapper) X(disp_in_log_tunnel_policy_wrapper)                                   \
    X(disp_in_log_inv_tunnel_outer_wrapper) X(disp_in_log_reasm_expired_drop_wrapper)                              \
    X(disp_in_log_bad_esp_udp_wrapper) X(disp_in_log_esp_udp_failed_wrapper) X(disp_in_log_fake_in_sa_wrapper)     \
    X(disp_in_log_optional_tunnel_wrapper) X(disp_in_log_not_leader_wrapper) X(disp_in_log_expired_in_sa_wrapper)  \
    X(disp_in_log_traffic_exceeded_wrapper) X(disp_in_log_soft_traffic_wrapper)                                    \
    X(disp_in_log_bad_icf_client_wrapper) X(disp_in_log_arp_drop_wrapper) X(disp_in_log_arp_send_wrapper)          \
    X(disp_in_log_sa_deleted_wrapper) X(disp_in_log_ipsec_auth_failure_limit_wrapper)
#define KERN_DISP_OUT_LOG_PROCS(X)                                                                                 \
    X(disp_out_log_bad_header_wrapper) X(disp_out_log_bad_pkt_wrapper) X(disp_out_log_reasm_invalid_wrapper)       \
    X(disp_out_log_reasm_dupfrag_wrapper) X(disp_out_log_reasm_nomem_wrapper) X(disp_out_log_no_flt_wrapper)       \
    X(disp_out_log_filt_action_wrapper) X(disp_out_log_filt_apply_wrapper) X(disp_out_log_filt_apply_queue_wrapper) \
    X(disp_out_log_prepend_fail_drop_wrapper) X(disp_out_log_prepend_fail_wrapper)                                 \
    X(disp_out_log_ipsec_failure_drop_wrapper) X(disp_out_log_ipsec_failure_wrapper)                               \
    X(disp_out_log_sa_reduce_mtu_drop_wrapper) X(disp_out_log_sa_reduce_mtu_wrapper)                               \
    X(disp_out_log_sa_cant_reduce_mtu_wrapper) X(disp_out_log_sa_segm_fragm_failed_wrapper)                        \
    X(disp_out_log_sa_too_big_pkt_wrapper) X(disp_out_log_reasm_expired_drop_wrapper)                              \
    X(disp_out_log_traffic_exceeded_wrapper) X(disp_out_log_soft_traffic_wrapper)                                  \
    X(disp_out_log_soft_seq_number_wrapper) X(disp_out_log_filt_qovf_wrapper) X(disp_out_log_filt_dup_pkt_wrapper) \
    X(disp_out_log_fw_action_wrapper) X(disp_out_log_fw_err_msg_wrapper) X(disp_out_log_fw_warn_msg_wrapper)       \
    X(disp_out_log_fw_info_msg_wrapper) X(disp_out_log_fw_new_symm_dynfilter_wrapper)                              \
    X(disp_out_log_fw_new_asymm_dynfilter_wrapper) X(disp_out_log_fw_dfilt_create_fail_wrapper)                    \
    X(disp_out_log_filt_reduce_mtu_wrapper) X(disp_out_log_filt_cant_reduce_mtu_wrapper)                           \
    X(disp_out_log_filt_fragm_failed_wrapper) X(disp_out_log_fw_del_dynfilter_wrapper)                             \
    X(disp_out_log_new_mtu_sa_wrapper)
// clang-format on

#define KERN_DECLARE_HANDLER(name) bool name(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
KERN_DISP_IN_LOG_PROCS(KERN_DECLARE_HANDLER)
KERN_DISP_OUT_LOG_PROCS(KERN_DECLARE_HANDLER)

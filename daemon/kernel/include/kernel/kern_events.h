// The daemon's modules the packet module posts its events to, and their
// handlers: each checks its payload's exact form, refuses a malformed one
// silently and hands the event on (kern_receivers.h).
#pragma once

#include "kernel/app_wrap.h"

// A module's id is its position among the channel's exports, so the order in which these are
// offered decides which link words reach them. The extern matters: a const object at namespace
// scope is otherwise local to its source file.
extern const exported_module_t sa_app_module;        // SA events
extern const exported_module_t fwrap_module;         // filter events
extern const exported_module_t disp_in_log_module;   // inbound packet events
extern const exported_module_t disp_out_log_module;  // outbound packet events
extern const exported_module_t pcap_wrap_module;     // capture losses

// The handlers share the app_wrap_handler_fn signature and run on the listener thread. The payload
// lies in the reader's event buffer, which serves the next event too, so anything needed after the
// return must be copied.
[[nodiscard]] bool mrv_sa_start_dpd_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_sa_stop_dpd_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_sa_esp_udp_peer_changed_wrapper(app_wrap_channel_t* channel, const uint8_t* payload,
                                                       uint32_t length);
// Bears on the reference-update queue in kern_calls.h, which keeps one update per chain
// outstanding and sends the next only once the module has confirmed the old reference.
[[nodiscard]] bool mrv_ike_sa_ref_updated_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_group_soft_trf_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload,
                                                      uint32_t length);
[[nodiscard]] bool mrv_group_soft_seq_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload,
                                                      uint32_t length);
[[nodiscard]] bool mrv_group_soft_lifetime_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload,
                                                           uint32_t length);
// One handler covers hard expiry, while the receivers tell traffic, lifetime and sequence overflow
// apart; the soft events have a handler for each cause.
[[nodiscard]] bool mrv_group_hard_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_sa_destroyed_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_invalid_spi_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_del_sa_pkt_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool mrv_del_sa_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);

// A bundle asked for here is given to the module with filtw_sfilt_push_bundle, or
// filtw_dfilt_push_bundle for a dynamic filter.
[[nodiscard]] bool sfilt_bundle_request_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool sfilt_destroyed_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool efilt_destroyed_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool dfilt_bundle_request_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
// The receiver can refuse the new filter by returning false, and the handler then calls back into
// the module, so this event may lead to a procedure call from the listener thread.
[[nodiscard]] bool dfilt_info_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool dfilt_expired_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool fwproc_load_message_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool fwproc_load_failed_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool fwproc_not_found_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);

// The handlers behind disp_in_log_module and disp_out_log_module are not declared in this header;
// disp_log.h has the functions that build their texts.
[[nodiscard]] bool overflow_packet_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);

// The kernel link's other receivers, for the tests against the real module:
// they hear only destroyed SAs and reference updates (the SA database's own
// handlers) and, where the filter database runs, its filter events and the
// bundle requests.
#include "kernel/kern_receivers.h"

// Test programs that run the SA database's own event handlers leave the
// events to them.
#ifndef ST_RECEIVERS_WITH_SADB_EVENTS
void LPSADB_sa_start_dpd(uint64_t) {}
void LPSADB_sa_stop_dpd() {}
void LPSADB_sa_esp_udp_peer_changed(uint64_t, uint32_t, uint16_t) {}
void LPSADB_sa_soft_trf_expired(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_soft_seq_number_overflow(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                        const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_soft_lifetime_expired(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                     const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_hard_trf_expired(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t, const _spi_with_proto*,
                                uint32_t) {}
void LPSADB_sa_hard_lifetime_expired(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t,
                                     const _spi_with_proto*, uint32_t) {}
void LPSADB_sa_seq_overflow(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t, const _spi_with_proto*,
                            uint32_t) {}
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t, uint16_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_pkt(uint64_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_expired() {}
#endif

// Test programs that run the real filter database leave its events, and the
// bundle requests, to it and to the SA database.
#ifndef ST_RECEIVERS_WITH_FILTDB
void filtwcb_sfilt_bundle_request(uint32_t, uint32_t, const kern_sel_range_t*) {}
void filtwcb_dfilt_bundle_request() {}
void filtwcb_static_filter_destroyed(uint32_t) {}
void filtwcb_eth_filter_destroyed(uint32_t, uint32_t) {}
bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t*) { return true; }
void filtwcb_dynamic_filter_expired(uint32_t, uint32_t) {}
#endif

// Programs that run the kernel link's own packet-event log keep its handlers.
#ifndef ST_RECEIVERS_WITH_DISP_LOG
#define KERN_IGNORE_HANDLER(name) \
    bool name(app_wrap_channel_t*, const uint8_t*, uint32_t) { return true; }
KERN_DISP_IN_LOG_PROCS(KERN_IGNORE_HANDLER)
KERN_DISP_OUT_LOG_PROCS(KERN_IGNORE_HANDLER)
#endif

// The kernel link's other receivers, for the tests against the real module:
// they hear only destroyed SAs and reference updates (the SA database's own
// handlers) and, where the filter database runs, its filter events and the
// bundle requests.
#include "kernel/kern_receivers.h"
#if !defined(ST_RECEIVERS_WITHOUT_SADB) || defined(ST_RECEIVERS_WITH_SADB_EVENTS)
#include "sadb/sadb_delete.h"
#include "sadb/sadb_events.h"
#endif
#ifdef ST_RECEIVERS_WITH_FILTDB
#include "filtdb/filtdb.h"
#endif

namespace {

// What the receivers these programs do not run do: nothing.
[[maybe_unused]] void ignore_soft(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                  const kern_sel_block_t*, uint32_t) {}
[[maybe_unused]] void ignore_hard(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t,
                                  const _spi_with_proto*, uint32_t) {}
[[maybe_unused]] void ignore_ref(uint64_t) {}
[[maybe_unused]] void ignore() {}

}  // namespace

// Programs that run the kernel link's own packet-event log keep its handlers.
#ifndef ST_RECEIVERS_WITH_DISP_LOG
#define KERN_IGNORE_HANDLER(name) \
    bool name(app_wrap_channel_t*, const uint8_t*, uint32_t) { return true; }
KERN_DISP_IN_LOG_PROCS(KERN_IGNORE_HANDLER)
KERN_DISP_OUT_LOG_PROCS(KERN_IGNORE_HANDLER)
#endif

const bool g_kernReceivers = [] {
    KernReceiverOps& table = kernReceiverTable();
#ifdef ST_RECEIVERS_WITH_SADB_EVENTS
    // The SA database's own event handlers.
    table.LPSADB_sa_start_dpd = LPSADB_sa_start_dpd;
    table.LPSADB_sa_stop_dpd = LPSADB_sa_stop_dpd;
    table.LPSADB_sa_esp_udp_peer_changed = LPSADB_sa_esp_udp_peer_changed;
    table.LPSADB_sa_soft_trf_expired = LPSADB_sa_soft_trf_expired;
    table.LPSADB_sa_soft_seq_number_overflow = LPSADB_sa_soft_seq_number_overflow;
    table.LPSADB_sa_soft_lifetime_expired = LPSADB_sa_soft_lifetime_expired;
    table.LPSADB_sa_hard_trf_expired = LPSADB_sa_hard_trf_expired;
    table.LPSADB_sa_hard_lifetime_expired = LPSADB_sa_hard_lifetime_expired;
    table.LPSADB_sa_seq_overflow = LPSADB_sa_seq_overflow;
    table.LPSADB_IkeNotifyType_INVALID_SPI = LPSADB_IkeNotifyType_INVALID_SPI;
    table.LPSADB_ha_del_sa_pkt = LPSADB_ha_del_sa_pkt;
    table.LPSADB_ha_del_sa_expired = LPSADB_ha_del_sa_expired;
#else
    table.LPSADB_sa_start_dpd = ignore_ref;
    table.LPSADB_sa_stop_dpd = ignore;
    table.LPSADB_sa_esp_udp_peer_changed = [](uint64_t, uint32_t, uint16_t) {};
    table.LPSADB_sa_soft_trf_expired = ignore_soft;
    table.LPSADB_sa_soft_seq_number_overflow = ignore_soft;
    table.LPSADB_sa_soft_lifetime_expired = ignore_soft;
    table.LPSADB_sa_hard_trf_expired = ignore_hard;
    table.LPSADB_sa_hard_lifetime_expired = ignore_hard;
    table.LPSADB_sa_seq_overflow = ignore_hard;
    table.LPSADB_IkeNotifyType_INVALID_SPI = [](uint32_t, uint16_t, uint32_t, uint16_t, uint8_t, uint32_t) {};
    table.LPSADB_ha_del_sa_pkt = [](uint64_t, uint32_t, uint16_t, uint8_t, uint32_t) {};
    table.LPSADB_ha_del_sa_expired = ignore;
#endif
    // Programs without the SA database (the kernel-link benchmarks) put
    // their own receivers of destroyed SAs and reference updates in place.
#ifndef ST_RECEIVERS_WITHOUT_SADB
    table.LPSADB_sa_destroyed_wrapper = LPSADB_sa_destroyed_wrapper;
    table.LPSADB_ike_sa_ref_updated = LPSADB_ike_sa_ref_updated;
#endif
#ifdef ST_RECEIVERS_WITH_FILTDB
    // The real filter database's events, and the SA database's bundle requests.
    table.filtwcb_sfilt_bundle_request = filtwcb_sfilt_bundle_request;
    table.filtwcb_dfilt_bundle_request = filtwcb_dfilt_bundle_request;
    table.filtwcb_static_filter_destroyed = filtwcb_static_filter_destroyed;
    table.filtwcb_eth_filter_destroyed = filtwcb_eth_filter_destroyed;
    table.filtwcb_dynamic_filter_created = filtwcb_dynamic_filter_created;
    table.filtwcb_dynamic_filter_expired = filtwcb_dynamic_filter_expired;
#else
    table.filtwcb_sfilt_bundle_request = [](uint32_t, uint32_t, const kern_sel_range_t*) {};
    table.filtwcb_dfilt_bundle_request = ignore;
    table.filtwcb_static_filter_destroyed = [](uint32_t) {};
    table.filtwcb_eth_filter_destroyed = [](uint32_t, uint32_t) {};
    table.filtwcb_dynamic_filter_created = [](const kern_dfilter_info_t*) { return true; };
    table.filtwcb_dynamic_filter_expired = [](uint32_t, uint32_t) {};
#endif
    return true;
}();

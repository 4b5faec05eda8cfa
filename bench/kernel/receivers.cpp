#include "receivers.h"

#include <stdio.h>

#include "kernel/disp_log.h"

void (*bench_on_sa_destroyed)(const _destroyed_sa_info* info);

void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info* info) {
    if (bench_on_sa_destroyed) bench_on_sa_destroyed(info);
}
void LPSADB_sa_start_dpd(uint64_t) {}
void LPSADB_sa_stop_dpd() {}
void LPSADB_sa_esp_udp_peer_changed(uint64_t, uint32_t, uint16_t) {}
void LPSADB_ike_sa_ref_updated() {}
void LPSADB_sa_soft_trf_expired(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_soft_seq_number_overflow(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                        const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_soft_lifetime_expired(uint64_t, const _spi_with_proto*, const _spi_with_proto*, uint32_t,
                                     const kern_sel_block_t*, uint32_t) {}
void LPSADB_sa_hard_trf_expired(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t,
                                const _spi_with_proto*, uint32_t) {}
void LPSADB_sa_hard_lifetime_expired(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t,
                                     const _spi_with_proto*, uint32_t) {}
void LPSADB_sa_seq_overflow(uint64_t, uint32_t, uint16_t, const _spi_with_proto*, uint32_t, const _spi_with_proto*,
                            uint32_t) {}
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t, uint16_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_pkt(uint64_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_expired() {}
void filtwcb_sfilt_bundle_request(uint32_t, uint32_t, const kern_sel_range_t*) {}
void filtwcb_static_filter_destroyed(uint32_t) {}
void filtwcb_eth_filter_destroyed(uint32_t, uint32_t) {}
void filtwcb_dfilt_bundle_request() {}
bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t*) { return true; }
void filtwcb_dynamic_filter_expired(uint32_t, uint32_t) {}
int print_logical_itf_name(char* buffer, size_t size, unsigned position) {
    return snprintf(buffer, size, "%s:", position == 1 ? "lan" : "");
}

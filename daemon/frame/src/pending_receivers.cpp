// What the kernel link hands to the SA database, until it joins the daemon.
// While the "LP" stage loads no SA, the module has none to report on: an
// event that still comes is logged nowhere and changes nothing, and a bundle
// request (which the SA database answers) is left unanswered. The SA
// database (and IKE, below) replaces these when their stages are wired.
#include "ike/ike_socket.h"
#include "kernel/kern_receivers.h"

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
void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info*) {}
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t, uint16_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_pkt(uint64_t, uint32_t, uint16_t, uint8_t, uint32_t) {}
void LPSADB_ha_del_sa_expired() {}

void filtwcb_sfilt_bundle_request(uint32_t, uint32_t, const kern_sel_range_t*) {}
void filtwcb_dfilt_bundle_request() {}

// The IKE socket set's rebind: IKE does not run until its stage is wired (the
// IKE library's own rebind replaces this then).
void IKE_RebindUDPsockets() {}

// The SA database's side of the kernel's SA events: its receivers, which
// tunneld puts in the kernel link's table (KernReceiverOps in
// kernel/kern_receivers.h, which says what each receives), and their shared
// steps.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_types.h"
#include "kernel/kern_receivers.h"

namespace LPSADB {

// Delete reasons the events pass on (the database prints their names).
enum : uint32_t { REASON_TIME_EXPIRED = 2, REASON_TRAFFIC_EXCEEDED = 3, REASON_SN_OVERFLOW = 4, REASON_DPD = 11 };

// The storage's protocol byte to IKE's protocol index: ESP 1, IPcomp 2,
// anything else (AH) 0.
IkeProtocolNumber protocol_index(uint8_t protocol);

// Text helpers: an address and port as "a.b.c.d:port"; two SPI lists as
// " in: esp(XXXXXXXX),ah(...) out: ...".
std::string& operator<<(std::string& out, const IkeIpPort& at);
void log_in_out_spi_with_proto(std::string& out, const _spi_with_proto* in, uint32_t in_count,
                               const _spi_with_proto* outbound, uint32_t out_count);

// The shared steps: ask IKE to rekey the group of the listed inbound SAs, or
// to delete it (killing its SAs directly when IKE cannot).
void LPSADB_sa_soft_expired(uint64_t ref, const _spi_with_proto* in, uint32_t count, const kern_sel_block_t* sel,
                            uint32_t in_sa_idx, uint32_t reason);
void LPSADB_sa_hard_expired(uint64_t ref, const _spi_with_proto* in, uint32_t count, uint32_t reason);

}  // namespace LPSADB

// The receivers (addresses and ports in network order, as the module sent
// them); the bundle requests of the filter events are the SA database's too,
// the destroyed SAs and reference updates are in sadb_delete.h.
void LPSADB_sa_start_dpd(uint64_t ref);
void LPSADB_sa_stop_dpd();
void LPSADB_sa_esp_udp_peer_changed(uint64_t ref, uint32_t address, uint16_t port);
void LPSADB_sa_soft_trf_expired(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out, uint32_t count,
                                const kern_sel_block_t* sel, uint32_t in_sa_idx);
void LPSADB_sa_soft_seq_number_overflow(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out,
                                        uint32_t count, const kern_sel_block_t* sel, uint32_t in_sa_idx);
void LPSADB_sa_soft_lifetime_expired(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out,
                                     uint32_t count, const kern_sel_block_t* sel, uint32_t in_sa_idx);
void LPSADB_sa_hard_trf_expired(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, const _spi_with_proto* in,
                                uint32_t in_count, const _spi_with_proto* out, uint32_t out_count);
void LPSADB_sa_hard_lifetime_expired(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, const _spi_with_proto* in,
                                     uint32_t in_count, const _spi_with_proto* out, uint32_t out_count);
void LPSADB_sa_seq_overflow(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, const _spi_with_proto* in,
                            uint32_t in_count, const _spi_with_proto* out, uint32_t out_count);
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t peer_addr, uint16_t peer_port, uint32_t local_addr, uint16_t local_port,
                                      uint8_t protocol, uint32_t spi);
void LPSADB_ha_del_sa_pkt(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, uint8_t protocol, uint32_t spi);
void LPSADB_ha_del_sa_expired();
void filtwcb_sfilt_bundle_request(uint32_t cookie1, uint32_t cookie2, const kern_sel_range_t* packet);
void filtwcb_dfilt_bundle_request();

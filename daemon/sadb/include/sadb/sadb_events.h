// The SA database's side of the kernel's SA events; the
// receivers themselves are declared by the kernel link (kern_receivers.h).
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

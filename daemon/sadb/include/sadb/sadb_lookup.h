// Read-only questions of the IKE engine about the SAs it negotiated: partner
// SPIs, owners, statuses and whether an IKE SA still carries any SA. Each
// reads the storage under its read lock and logs its answer (364).
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_neighbours.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

struct IkeIPsecSaProposal;

namespace LPSADB {

// The statuses of sadbOutSaStatus and sadbInSaStatus (the IKE host bindings
// carry them as unsigned).
enum SadbSaStatus : unsigned { SADB_SA_NONE = 0, SADB_SA_REKEYED = 1, SADB_SA_ACTIVE = 2 };

// IKE's protocol index to the storage's protocol byte (51, 50, 108); 0 for
// any other.
uint8_t ike_proto_byte(IkeProtocolNumber protocol);
// Log-text forms: the SPI's 4 and the reference's 8 bytes as held, in hex;
// the peer as address:port.
std::string spi4_text(uint32_t value);
std::string saref_text(uint64_t value);
std::string peer_text(const IkeIpPort& at);

// The partner SPI of a live pair, 0 when none; the outbound lookup matches
// the peer of the bundle's IKE SA record (the reference only names the log's
// source).
uint32_t sadbGetInSa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi);
uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t in_spi);
// The IKE SA reference of the bundle whose live outbound SA this is, or 0.
uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi);
unsigned sadbOutSaStatus(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi);
// The IKE host bindings' form carries no peer: of the pairs that share the
// outbound SPI, the best status (active before rekeyed before none).
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t out_spi);
unsigned sadbInSaStatus(IkeProtocolNumber protocol, uint32_t in_spi);
// When ESP-in-UDP traffic last left for the peer, asked of the kernel: 0 no
// SA for the two endpoints (or the kernel call failed), 1 an SA with no
// outbound packet yet, else the newest packet's time in seconds since the
// epoch. No storage lock.
uint32_t sadb_check_for_out_traffic(const IkeIpPort& local, const IkeIpPort& remote);
// The IKE host bindings' form (ike/ike_neighbours.h) carries a bool: true
// when the kernel knows an SA for the endpoints (the time above not 0).
bool sadbCheckForOutTraffic(const IkeIpPort& local, const IkeIpPort& remote);
// True while a bundle of the IKE SA holds a live SA in either direction.
bool sadbExistsAnySa(const uint64_t& saref, const TLogIdent& ident);
// Adds the stored parameters of the bundle being rekeyed to the proposal:
// the pairs named by their inbound SPIs (AH, ESP, IPcomp; 0 for a protocol
// the bundle lacks), their PFS group only while the rule still allows it.
// False when the rule is gone, none of its groups is usable, or a named pair
// has left the storage (what was added stays; the caller drops it). The
// parameter sets are left open for the caller to end.
[[nodiscard]] bool sadbGetIPsecProposal(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal& proposal,
                                        uint32_t unused, const TLogIdent& ident);

}  // namespace LPSADB

// The engine's entry point for received datagrams: a one-byte NAT
// keepalive is dropped, anything else is checked and run on its IKE SA.
#pragma once

#include <stdint.h>

#include "ike/ike_types.h"

// The datagram is copied; the caller keeps (and frees) its buffer.
void IkeProcessInMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);

// Requests on the IKE SA named by its ref (0 names none: false). Each takes
// a reference for the call and gives it back.
// Deletes one IPsec SA of the protocol (not IKE, 8) by its SPI (not 0);
// reasons 2 and 3 only where the version deletes children for them.
bool IkeDeleteSa(uint64_t ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason);
// Deletes the IKE SA ("Request from system").
bool IkeDeleteIkeSa(uint64_t ref);
// Rekeys an established IKEv2 IKE SA; false for IKEv1 or an SA already rekeying.
bool IkeRekeyIkeSa(uint64_t ref);
// Asks an established SA for a liveness check; whether it was established.
bool IkeCheckLiveness(uint64_t ref);

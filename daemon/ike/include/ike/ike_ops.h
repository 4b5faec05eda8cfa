// The engine's entry point for received datagrams: a one-byte NAT
// keepalive is dropped, anything else is checked and run on its IKE SA.
#pragma once

#include <stdint.h>

#include "ike/ike_types.h"

// The datagram is copied; the caller keeps (and frees) its buffer.
void IkeProcessInMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);

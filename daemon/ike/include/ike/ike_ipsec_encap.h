// The encapsulation of an IPsec SA bundle as IKE negotiated it: the mode, the
// negotiation flags and the two tunnel addresses with their ports.
#pragma once

#include <stdint.h>

#include "ike/ike_types.h"

struct IkeIPsecEncap {
    // 1 tunnel, 2 transport; 17 and 18 with UDP encapsulation, 33 and 34 with
    // the old UDP encapsulation.
    uint8_t mode = 0;
    // 0x01 the daemon initiated, 0x10 set instead by IKEv2 when the daemon
    // answered, 0x02 dead-peer detection, 0x04 and 0x08 UDP-encapsulation
    // details, 0x20 TFC padding.
    uint8_t flags = 0;
    uint32_t localAddr = 0;  // host byte order
    uint16_t localPort = 0;
    IkeIpPort remote;
};

// What the exchange-side payload handlers share: the exchange's log level
// and vendor-ID set, and appending a formed payload to the message.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike_exchange.h"
#include "ike/ike_out_message.h"
#include "ike/ike_sa.h"
#include "ike/ike_wire.h"
#include "settingstore/server.h"

namespace ike2rows {

// The protocols a child SA's slots hold, in slot order.
constexpr IkeProtocolNumber kChildProtocols[2] = {IKE_PROTO_AH, IKE_PROTO_ESP};

inline unsigned levelOf(IkeExchange* x) {
    IkeSa* s = x->sa();
    return s != nullptr && s->logLevel() > 0 ? (unsigned)s->logLevel() : 0;
}
inline uint32_t vidsOf(IkeExchange* x) {
    IkeSa* s = x->sa();
    return (s != nullptr ? s->vids : 0) | x->approvedVids;
}
// What a formed payload may use: the vendor IDs this exchange offers count
// too, so an initiator's first message carries the private transforms and
// groups under its own vendor ID.
inline uint32_t formVidsOf(IkeExchange* x) { return vidsOf(x) | x->offeredVids; }
// Appends n bytes at the end as the current payload; their start.
inline uint8_t* appendRaw(IkeOutMessage* out, uint32_t n) {
    out->currentPld = out->size();
    return out->allocate(n);
}
// Appends a notification without SPI of dataLength bytes; its data.
inline uint8_t* appendNotify(IkeOutMessage* out, uint16_t type, uint16_t dataLength) {
    uint8_t* p = appendRaw(out, 8u + dataLength);
    memset(p, 0, 8);
    ikePut16(p + 2, (uint16_t)(8u + dataLength));
    ikePut16(p + 6, type);
    return p + 8;
}
// Appends a payload of these body bytes (generic header: next 0, flags 0).
inline void appendPayload(IkeOutMessage* out, const uint8_t* body, size_t n) {
    uint8_t* p = appendRaw(out, 4u + (uint32_t)n);
    p[0] = 0;
    p[1] = 0;
    ikePut16(p + 2, (uint16_t)(4u + n));
    if (n != 0) memcpy(p + 4, body, n);
}

// The peer of the IKE SA's IPsec SAs: its port only when they are UDP-encapsulated.
inline IkeIpPort ipsecPeer(IkeSa* s) {
    basekit::ObjectLevelLockable::Lock lock(*s);
    IkeIpPort peer = s->remote;
    const bool natt =
        (s->flags & IKE_SA_NATT_PORT) != 0 || s->local.port == (uint16_t)LPARAMS::server.IKE.NATT_PORT.getValue();
    if (!natt) peer.port = 0;
    return peer;
}

// CPIs: the IPComp list keeps them as 16-bit values, the IPsec SA record's
// IPComp slot in a 32-bit one, both with the wire bytes as they lie.
inline uint32_t slotCpi(uint16_t wire) { return wire; }
inline uint16_t wireCpi(uint32_t slot) { return (uint16_t)slot; }

}  // namespace ike2rows

// The Notify payload as the exchange scripts use it: the generic process
// and form handlers of notify rows and of the error rows, over the
// payload-level functions of ike2_notify.h.
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"

class IkeInMessage;
class IkeOutMessage;

// Row params of the generic handlers.
enum : uint16_t { IKE2_NTF_ANY = 0, IKE2_NTF_ERRORS = 0x3FFF };
// Exchange flag: the peer supports childless IKE_AUTH.
constexpr uint32_t IKE2_XF_CHILDLESS_PEER = 0x00800000;
// Exchange result: the peer reported an error in an authenticated message.
constexpr uint32_t IKE2_PEER_REPORTED_ERROR = ikeReason(IKE_DEL_PEER_ERROR);

// Process handler of notify rows: param 0 any type, 0x3FFF error types
// only, else exactly that type. The known error types are claimed only by
// 0x3FFF rows. True when the payload is claimed.
[[nodiscard]] bool procNTF2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
// The error rows: an error notification claimed with param 0 fails the
// exchange (variant 0; at the initiator of an authenticated message the
// result becomes 90).
[[nodiscard]] bool procNTF2E(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
// Form handler of notify rows: param 0 or 0x3FFF the notify request's
// type (nothing without one), 16 INVALID_SYNTAX, else that type.
[[nodiscard]] bool formNTF2(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                            uint16_t resume);
// The exchange's recorded error notifications, newest first; param 0 ends
// the exchange as failed after the message.
[[nodiscard]] bool formNTF2E(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);

// A notification without SPI of dataLength bytes appended to out; its data.
uint8_t* formIke2Ntf(IkeExchange* x, IkeOutMessage* out, uint16_t type, uint16_t dataLength);
// The same with a 4-byte SPI of an AH or ESP SA.
uint8_t* formIke2Ntf(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol, uint32_t spi, uint16_t type,
                     uint16_t dataLength);

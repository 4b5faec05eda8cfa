// Row handlers of the IKE_SA_INIT exchange for the SIGNATURE_HASH_ALGORITHMS
// notify: the own list formed from the digest mechanisms the tokens offer,
// the peer's list checked and kept for the IKE_AUTH exchange.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_exchange.h"
#include "ike/ike_wire.h"

class IkeInMessage;
class IkeOutMessage;

constexpr uint16_t IKE2_SIGNATURE_HASH_ALGORITHMS = 16431;

// Where the own list comes from: the token manager's digest mechanisms
// (pki_alg_t) in its order. The policy's IKE binding sets it at the IKE
// stage's start and takes it back (null) at its stop.
using Ike2TokenDigests = void (*)(std::vector<uint32_t>& out);
void ike2SetTokenDigests(Ike2TokenDigests source);
// The own list as the source gives it; empty without one.
void ike2OwnTokenDigests(std::vector<uint32_t>& out);

// Appends the own SIGNATURE_HASH_ALGORITHMS notify as the current payload:
// the wire numbers of the digest mechanisms (pki_alg_t, in the given order,
// those without a number skipped). A responder forms it only when the
// initiator sent one (peerList not null); nothing is formed when no listed
// mechanism has a number. False with the exchange's result 81/1 when the
// payload would pass 65535 bytes; true otherwise.
[[nodiscard]] bool formHashAlgs(IkeExchange* x, IkeOutMessage* out, const std::vector<uint32_t>& digests,
                                IkePayload peerList);
// A received notify for the row of type rowType: false (not claimed) for
// another type. A notify failing the check of notifies without an SPI is
// claimed and ignored; data of 0, 1 or an odd number of bytes is message
// error 127 (notify 16); otherwise the payload is kept in peerList.
[[nodiscard]] bool procHashAlgs(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t rowType,
                                IkePayload& peerList);

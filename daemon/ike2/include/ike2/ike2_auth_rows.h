// Row handlers of the IKEv2 exchanges for the ID and AUTH payloads, over
// their codecs: identities read and written, the peer's authentication data
// checked against the IKE SA's PRF, and the own AUTH payload formed with the
// shared-key MAC or a signature the credential service makes through the
// engine's make-authentication query (synchronously or later).
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_exchange.h"
#include "ike/ike_query.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"
#include "ike2/ike2_id_ke_auth.h"

class Ike2CryptoAuth;
class IkeInMessage;
class IkeOutMessage;

// Results the AUTH and ID forms record (reason << 16 | detail).
constexpr uint32_t IKE2_AUTH_UNSUPPORTED_CODE = ikeReason(IKE_DEL_POLICY) | 405;   // value: the code
constexpr uint32_t IKE2_AUTH_UNSUPPORTED_CLASS = ikeReason(IKE_DEL_POLICY) | 404;  // value: the class
constexpr uint32_t IKE2_AUTH_MAC_FAILED = ikeReason(IKE_DEL_CRYPTO) | 213;         // value: the crypto status
constexpr uint32_t IKE2_AUTH_ALGID_TOO_LONG = ikeReason(IKE_DEL_INTERNAL) | 8;
constexpr uint32_t IKE2_PAYLOAD_TOO_LONG = ikeReason(IKE_DEL_INTERNAL) | 1;

// A received ID payload into id: its identity kind, 0 with a message error
// (the caller keeps the identity).
uint16_t procPldID2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeId& id);
// Appends the ID payload of the identity as the current payload; null with
// the exchange's result 82/601 (kind) or 82/602 (address length).
IkePayload formPldID2(IkeExchange* x, IkeOutMessage* out, const IkeId& id);

// A received AUTH payload with a classic method: code in (expected, 0 any)
// and out, the data view; a shared-key MAC must be as long as the IKE SA's
// PRF output. False with a message error (157, 127).
[[nodiscard]] bool processPldAUTH(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint32_t& code,
                                  const uint8_t*& data, uint32_t& length);
// A received method-14 AUTH against the peer's hash list (pki_alg_t
// values): the AlgorithmIdentifier and signature views. False with a
// message error (157, 136).
[[nodiscard]] bool processPldAUTH_Sign(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint32_t& code,
                                       Ike2SignedAuth& out, const std::vector<uint32_t>& peerHashes);

// The own AUTH payload for the method code: class 1 and 2 a shared-key MAC
// of the PRF's length written by auth; class 3 the method's header, the
// signature following through the make-authentication query (resume: the
// AUTH row's resume code; the row is not formed again when resumed).
// Failures are the exchange's result. Always true.
bool formPldAUTH(IkeExchange* x, IkeOutMessage* out, Ike2CryptoAuth& auth, uint32_t code, uint16_t resume);
// The RFC 7427 form (method 14) for a class 3 code with the own
// AlgorithmIdentifier (DER); false when it does not apply (no identifier,
// another class) and the classic form is to be used.
[[nodiscard]] bool formPldAUTH_Sign(IkeExchange* x, IkeOutMessage* out, uint32_t code, const uint8_t* algorithm,
                                    uint32_t algorithmLength, uint16_t resume);
// The make-authentication query's delivery: the signature appended to the
// message being formed, the AUTH payload's length set to reach its end
// (over 65535: result 81/1 and false).
[[nodiscard]] bool formSignature(IkeExchange* x, IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                                 uint32_t length);

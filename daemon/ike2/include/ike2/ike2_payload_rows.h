// Row handlers of the IKEv2 exchanges for the KE, INVALID_KE_PAYLOAD, COOKIE and
// traffic-selector payloads, over the payload codecs: what they read from
// and write into the exchange, the DH state and the create-SA exchange.
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"
#include "ike/ike_types.h"

class IkeInMessage;
class IkeOutMessage;
struct IkeKe2;
struct Ike2SaInfo;

// Exchange variant after an INVALID_KE_PAYLOAD (message 1 again with the new group).
constexpr unsigned IKE2_VARIANT_RETRY_KE = 2;
// Exchange variant after a COOKIE (message 1 again, with the cookie).
constexpr unsigned IKE2_VARIANT_RETRY_COOKIE = 2;
// Ending status of a selector lookup that found nothing (LP/604).
constexpr uint32_t IKE2_LP_NO_SELECTORS = ikeReason(IKE_DEL_POLICY) | 604;

// INVALID_KE_PAYLOAD at the initiator: only type 17 is claimed; an offered
// group becomes the DH state's algorithm and the variant becomes 2.
[[nodiscard]] bool procPld_NTFKE(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeKe2& ke);
// The responder's INVALID_KE_PAYLOAD when the chosen group is not the one
// received (variant 2); nothing once the exchange ended. Always true.
bool formPld_NTFKE(IkeExchange* x, IkeOutMessage* out, IkeKe2& ke, const Ike2SaInfo& info);
// A received KE into the DH state (errors in the message's error word). Always true.
bool procPld_KE2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeKe2& ke);
// The own KE payload when a group applies (failures in the exchange's result). Always true.
bool formPld_KE2(IkeExchange* x, IkeOutMessage* out, IkeKe2& ke);
// TSi (which 0) or TSr (which 1) of the create-SA exchange's own set; with
// fetch (TSi only) the set comes from the policy's selector lookup first.
// Failures end the exchange with an LP status. Always true.
bool formPld_TS(IkeExchange* x, IkeOutMessage* out, uint16_t which, bool fetch);
// The peer's selectors of that payload into the peer set; at the initiator
// TSr also checks the answer. Errors go into the message's error word. Always true.
bool procPld_TS(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t which);
// COOKIE in IKE_SA_INIT: only type 16390 is claimed (also when its check
// fails). The initiator keeps the data, whatever its length, as the cookie
// to send; in either role the variant becomes 2.
[[nodiscard]] bool procCookie(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeData<32u>& cookie);
// COOKIE with the cookie as data, counted in the SA table; nothing while the
// cookie is empty. Always true.
bool formCookie(IkeExchange* x, IkeOutMessage* out, IkePayload place, IkeData<32u>& cookie);

// Row handlers of the IKEv2 exchanges for the Configuration payload: a
// received CP into the exchange's attribute list (goal, log, the engine's
// handling of received configuration attributes), and the own CP formed
// from the prepared configuration attributes or by the management query.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_attributes.h"
#include "ike/ike_exchange.h"
#include "ike/ike_log.h"
#include "ike/ike_wire.h"

class IkeInMessage;
class IkeOutMessage;

// Exchange goals a received CP sets.
enum : uint8_t { IKE2_GOAL_CONFIGURE = 8, IKE2_GOAL_GET_LSP = 15 };
// Results the forming records (reason << 16 | detail).
constexpr uint32_t IKE2_CFG_UNKNOWN_CLASS = ikeReason(IKE_DEL_CONFIG) | 801;  // value: the class
constexpr uint32_t IKE2_CFG_NO_TYPE = ikeReason(IKE_DEL_CONFIG) | 802;        // value: the received type

// A received CP (errors in the message's error word; the payload counts as
// accepted). With setGoal the exchange's goal follows the class. Always true.
bool processCfgPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeAttrList& list, bool setGoal,
                       IkeLogBuffer& log);
// The own CP: configuration attributes from prepared (the answer to a
// CFG_REQUEST; none when this side sends first), management ones from the
// management query (resume: the row's resume code). False when the
// payload would pass 65535 bytes (result 81/1); other failures are the
// exchange's result.
[[nodiscard]] bool formCfgPayload(IkeExchange* x, IkeOutMessage* out, uint16_t resume, IkeAttrList& list,
                                  const std::vector<uint8_t>* prepared, IkeLogBuffer& log);

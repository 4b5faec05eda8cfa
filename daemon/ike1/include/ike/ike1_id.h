// The IKEv1 identification payload in phase 1: its structure check and
// dump, this side's ID payload and the peer's, with which a responder
// chooses (Aggressive Mode) or refines (Main Mode) its ISAKMP rule.
#pragma once

#include <stdint.h>

#include "ike/ike1_ke_hash.h"
#include "ike/ike_proposal.h"
#include "ike/ike_wire.h"

class IkeExchange;
class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;
class IkeSa;

// The wire ID type of an engine identity type, 0 when it cannot be sent in
// phase 1; the engine type of a wire ID type, IKE_ID_NONE when phase 1
// does not accept it.
uint8_t ike1IdType(uint16_t identityType);
uint16_t ike1IdentityType(uint8_t idType);

// True when the payload carries at least one byte of identification data.
bool checkPldID1(IkeInMessage* msg, IkePayload pld);
// "(" type ":" protocol ":" port ")" then "{" data "}".
void printPldID1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// Appends the SA's own identity (protocol 0, port 0) and keeps bytes 4-7 as
// the local header word: 82/601 for an identity type phase 1 cannot send,
// 82/602 for an address identity of the wrong length. Always true.
bool formPldID1(IkeExchange* x, IkeOutMessage* out, uint32_t at, Ike1IdBody& body);
// Takes the peer's identity (145/18 for a type phase 1 does not accept,
// 127/16 for an address of the wrong length); a responder then asks the
// policy for its rule (82/310 on failure; no rule: 101/24 and event 100).
bool procPldID1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, Ike1IdBody& body, const IkeSaParams& chosen);

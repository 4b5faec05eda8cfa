// The IKEv1 identification payload in phase 1: its structure check and
// dump, this side's ID payload and the peer's, with which a responder
// chooses (Aggressive Mode) or refines (Main Mode) its ISAKMP rule.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike1_ke_hash.h"
#include "ike/ike_proposal.h"
#include "ike/ike_types.h"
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
[[nodiscard]] bool checkPldID1(IkeInMessage* msg, IkePayload pld);
// "(" type ":" protocol ":" port ")" then "{" data "}".
void printPldID1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// Appends the SA's own identity (protocol 0, port 0) and keeps bytes 4-7 as
// the local header word: 82/601 for an identity type phase 1 cannot send,
// 82/602 for an address identity of the wrong length. Always true.
bool formPldID1(IkeExchange* x, IkeOutMessage* out, uint32_t at, Ike1IdBody& body);
// Takes the peer's identity (145/18 for a type phase 1 does not accept,
// 127/16 for an address of the wrong length); a responder then asks the
// policy for its rule (82/310 on failure; no rule: 101/24 and event 100).
[[nodiscard]] bool procPldID1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, Ike1IdBody& body,
                              const IkeSaParams& chosen);

// What a Quick Mode exchange keeps of its client identities. The
// negotiated selector's first element is always this side's, the second
// the peer's (IDci is the initiator's first, the responder's second).
struct Ike1IdQM {
    std::vector<uint8_t> received[2];  // the peer's IDci and IDcr as received (a responder echoes them)
    IkeSimpleTrSel requested;
    IkeSimpleTrSel negotiated;
    bool transport = false;
};

// Exchange condition under which Quick Mode forms and expects ID payloads.
enum : uint32_t { IKE1_XF_QM_IDS = 0x10 };

// IDci (index 0) or IDcr (index 1). A responder echoes what it received;
// an initiator asks the policy for its selectors at IDci (82/604 when none)
// and refuses what an ID cannot say (82/700..708 + index). Transport mode
// between the two peers with protocol 0 clears IKE1_XF_QM_IDS and sends
// nothing. Always true.
bool formPldIDQM(IkeExchange* x, IkeOutMessage* out, uint32_t at, uint16_t index, Ike1IdQM& ids,
                 const FILTER_ID& filter, const IPSEC_RULE_ID& ipsecRule);
// Takes IDci or IDcr (pld null: the message has none). An initiator's must
// be what it sent (147/18); a responder keeps both, checks their protocols
// against each other and, at IDcr (or without IDs, then the two peers'
// addresses), asks the policy for the filter and IPsec rule (82/313 on a
// failed lookup, 144/18 when no rule fits). Always true.
bool procPldIDQM(IkeExchange* x, IkeInMessage* msg, const uint8_t* pld, uint16_t index, Ike1IdQM& ids,
                 FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule);

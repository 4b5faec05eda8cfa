// The payload table: which (version, type) keys the engine knows, their log
// names, and the per-type check and print handlers. The handlers of CERT,
// CERTREQ, NONCE and VID are the codec's own; those of the other types
// belong to the IKEv1 and IKEv2 protocol code, which fills their slots (a
// known type whose slot is empty is accepted without a per-type check).
// The protocol slots below take the rest of what the codec calls of them.
#pragma once

#include <stdint.h>

#include "ike/ike_wire.h"

class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;
class IkeSa;

// A check handler judges one payload (it may record its own error in the
// message); false fails the message with error 127 unless it recorded one.
typedef bool (*IkeCheckFn)(IkeInMessage* msg, IkePayload pld);
// What a failed check records, for a reader whose payload's bytes do not
// hold what its fields promise: error 127 with the malformed-payload notify
// (16), unless the message has an error already.
void ikeRefusePayload(IkeInMessage* msg);
// A print handler appends the payload's body.
typedef void (*IkePrintFn)(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

struct IkePayloadHandlers {
    IkeCheckFn check = nullptr;
    IkePrintFn print = nullptr;
};

// Payload types the codec names.
enum : uint8_t {
    IKE1_PLD_SA = 1,
    IKE1_PLD_KE = 4,
    IKE1_PLD_ID = 5,
    IKE1_PLD_CERT = 6,
    IKE1_PLD_CERTREQ = 7,
    IKE1_PLD_HASH = 8,
    IKE1_PLD_SIG = 9,
    IKE1_PLD_NONCE = 10,
    IKE1_PLD_N = 11,
    IKE1_PLD_D = 12,
    IKE1_PLD_VID = 13,
    IKE1_PLD_ATTR = 14,
    IKE1_PLD_NATD = 20,
    IKE1_PLD_NATOA = 21,
    IKE1_PLD_NATD_DRAFT = 130,
    IKE1_PLD_NATOA_DRAFT = 131,
    IKE1_PLD_FRAGM = 132,
    IKE2_PLD_SA = 33,
    IKE2_PLD_KE = 34,
    IKE2_PLD_IDI = 35,
    IKE2_PLD_IDR = 36,
    IKE2_PLD_CERT = 37,
    IKE2_PLD_CERTREQ = 38,
    IKE2_PLD_AUTH = 39,
    IKE2_PLD_NONCE = 40,
    IKE2_PLD_N = 41,
    IKE2_PLD_D = 42,
    IKE2_PLD_VID = 43,
    IKE2_PLD_TSI = 44,
    IKE2_PLD_TSR = 45,
    IKE2_PLD_E = 46,
    IKE2_PLD_CP = 47,
    IKE2_PLD_EAP = 48,
    IKE2_PLD_EF = 53,
    IKE2_PLD_EF_PRIVATE = 150,
};

// The name of a payload for the logs; "?" for an unknown key and for the
// vendor-ID dependent types whose vendor id is not in vids.
const char* pldNum2Name(uint32_t type, uint32_t major, uint32_t vids);
// True when the key is in the table under the vendor-ID bits.
bool ikePayloadKnown(uint32_t major, uint32_t type, uint32_t vids);
// The handlers of a known key (null for an unknown one).
const IkePayloadHandlers* ikePayloadHandlers(uint32_t major, uint32_t type);
// Fills a key's slot (the protocol code at start; tests with fakes). False
// for a key the table does not know.
bool ikeSetPayloadHandlers(uint32_t major, uint32_t type, IkeCheckFn check, IkePrintFn print);
// Empties the slots of the protocol code's types (the codec's own stay).
void ikeResetPayloadHandlers();

// What else the codec calls of the protocol code; empty slots do nothing.
struct IkeProtocolSlots {
    // Notify names of each version (null: no name).
    const char* (*ike1NtfName)(uint16_t type, uint32_t vids) = nullptr;
    const char* (*ike2NtfName)(uint16_t type, uint32_t vids) = nullptr;
    // Sends an unprotected IKEv2 notification to a message's sender.
    void (*notifyPeer)(IkeInMessage* msg, uint16_t type) = nullptr;
    // Fragmentation: true when fragments were made into the message.
    bool (*fragment1)(IkeOutMessage& out, bool large) = nullptr;
    bool (*fragment2)(IkeOutMessage& out, IkeSa* sa) = nullptr;
    // The short form of an Encrypted Fragment (number and total).
    void (*printEFShort)(IkePayload pld, IkeLogBuffer& out) = nullptr;
};
extern IkeProtocolSlots ikeProtocol;

// Appends ":" and the notify name (or the decimal type) of a notify payload
// (IKEv1 11, IKEv2 41); the type is read from the payload when one is given.
void IkeNtf2Name(uint32_t type, uint32_t major, IkePayload pld, uint16_t ntf, uint32_t vids, IkeLogBuffer& out);
// Appends the bare name (or the decimal type) of notify type ntf of IKE version major.
void IkeNotifyName(uint32_t major, uint16_t ntf, uint32_t vids, IkeLogBuffer& out);

// The IKEv1 Attribute payload (mode config, XAUTH and the management
// protocol's attributes): structure check, dump, and the reading of a
// received payload into the exchange's attribute list.
#pragma once

#include <stdint.h>

#include "ike/ike_attributes.h"
#include "ike/ike_payloads.h"

class IkeExchange;
class IkeInMessage;
class IkeSa;

enum : uint8_t { IKE1_ATTR_REQUEST = 1, IKE1_ATTR_REPLY = 2, IKE1_ATTR_SET = 3, IKE1_ATTR_ACK = 4 };

// At least 8 bytes and whole attributes of either form after the header.
[[nodiscard]] bool checkPldATTR(IkeInMessage* msg, IkePayload pld);
// "(" type ":" identifier "){" attributes "}".
void printPldATTR(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// What reading the attributes of a checked payload met.
struct Ike1AttrRead {
    // Called for each attribute skipped: its name and why.
    void (*ignored)(void* context, const char* name, const char* why) = nullptr;
    void* context = nullptr;
};
// Appends the supported attributes of a checked payload body (after the
// 8-byte header) to the list, those bound to a vendor ID only when vids
// has it; unsupported ones and wrong lengths are skipped. False when an
// attribute's class differs from the list's (the rest is not read).
[[nodiscard]] bool ike1ReadAttributes(const uint8_t* data, uint32_t length, uint32_t vids, IkeAttrList& list,
                                      const Ike1AttrRead& read);

// A received Attribute payload taken into the exchange's list: the type
// must suit the role (and a reply or acknowledgement the identifier sent),
// else the message gets error 136/16; the class of the first accepted
// attribute sets the exchange's goal. Always true.
bool processAttrPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeAttrList& list);

void ike1SetAttrHandlers();

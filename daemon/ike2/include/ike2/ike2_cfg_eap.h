// The IKEv2 Configuration payload (RFC 7296 section 3.15, with the private
// management attributes behind the PMPv2 vendor ID) and the EAP payload
// (checked and dumped only: no exchange authenticates with EAP).
#pragma once

#include <stdint.h>

#include "ike/ike_attributes.h"
#include "ike/ike_log.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class IkeInMessage;
class IkeSa;

enum : uint8_t { IKE2_CFG_REQUEST = 1, IKE2_CFG_REPLY = 2, IKE2_CFG_SET = 3, IKE2_CFG_ACK = 4 };
// The management protocol's vendor ID (table id 16).
constexpr uint32_t IKE2_VB_PMP2 = 1u << 15;

// Length at least 8 and a well-formed attribute list; 2-byte attributes
// only from a peer with the PMPv2 vendor ID.
[[nodiscard]] bool checkPldCFG(IkeInMessage* msg, IkePayload pld);
void printPldCFG(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// The attribute table: internal id, class (1 configuration, 3 management;
// 0 unsupported) and required length (0 any) of a type under a vendor-ID
// set, with its display name.
struct Ike2CfgAttr {
    uint16_t type;
    const char* name;
    uint8_t group;
    uint16_t id;
    uint16_t length;
};
const Ike2CfgAttr* ike2CfgAttr(uint16_t type, uint32_t vids);

// A received CP into the list: its type against the role (REQUEST and SET
// to a responder, REPLY and ACK to an initiator awaiting them; else message
// error 136/16), attributes looked up (unsupported ones and wrong lengths
// logged with event 72 above log level 1 and skipped), one class per
// payload (another class: 136/16). A payload shorter than its header or
// whose attributes do not fill it exactly gets 127/16 and changes nothing.
// False when the message error was set.
[[nodiscard]] bool ike2ProcCfg(IkeInMessage* msg, IkePayload pld, bool responder, uint32_t vids, IkeAttrList& list,
                               const TLogIdent& ident, unsigned logLevel);

// The payload length is at least 8 and equals the EAP length plus 4.
[[nodiscard]] bool checkPldEAP(IkeInMessage* msg, IkePayload pld);
void printPldEAP(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

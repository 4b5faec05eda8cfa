// The IKEv1 NAT traversal payloads: NAT discovery (NAT-D, types 20 and 130)
// with the standard hash over the cookies and one address and port, the
// Huttunen variant's MD5 over both pairs, and the NAT original address
// (NAT-OA, types 21 and 131) of Quick Mode. The handlers have the script
// rows' shapes; the NAT-D rows carry the NAT-T kind (0x83 RFC, 0x82 the
// drafts) as their parameter, the NAT-OA rows 0 (NAT-OAi), 1 (NAT-OAr) or
// 2 (the single draft payload).
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_wire.h"

class IkeEvent;
class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;
class IkeSa;

// Message flag: the peer sees this host behind NAT.
enum : uint32_t { IKE1_MF_BEHIND_NAT = 0x4000 };
// The NAT-T kind (condition byte 3) of the Huttunen variant once NAT is seen.
enum : uint8_t { IKE1_NATT_HUTTUNEN_DETECTED = 0x81 };

[[nodiscard]] bool checkPldNATD(IkeInMessage* msg, IkePayload pld);
void printPldNATD(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// Length 12 with ID type 1, or 24 with ID type 5.
[[nodiscard]] bool checkPldOA(IkeInMessage* msg, IkePayload pld);
void printPldOA(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// The standard NAT-D hash: the SA's negotiated hash over the 16 cookie
// bytes, the address and the port (host order in, network order hashed).
[[nodiscard]] int ike1NatdHash(IkeSa* sa, const uint8_t* cookies, uint32_t address, uint16_t port, uint8_t* out,
                               unsigned& length);
// The Huttunen hash of the SA's pairs placed by role.
[[nodiscard]] int ike1NatdHashHuttunen(IkeSa* sa, bool responder, uint8_t out[16]);

// The remote pair's hash (sent first) and the local pair's: with forced NAT
// traversal the local one is all zeros and the exchange counts NAT as seen.
[[nodiscard]] bool formNATDR(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);
[[nodiscard]] bool formNATDL(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);
[[nodiscard]] bool formNATDH(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                             uint16_t resume);
// A mismatch sets the message's NAT-T kind; R (this host as the peer sees
// it) also marks the message behind NAT (event 65), L logs event 64.
[[nodiscard]] bool procNATDR(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool procNATDL(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
[[nodiscard]] bool procNATDH(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);

[[nodiscard]] bool formOA(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                          uint16_t resume);
[[nodiscard]] bool procPldOA(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param, IkeIPsecEncap& encap);

// Installs the NAT-D and NAT-OA checks and dumps into the engine's table.
void ike1SetNattHandlers();

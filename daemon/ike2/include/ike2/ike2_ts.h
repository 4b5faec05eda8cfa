// The IKEv2 Traffic Selector payloads TSi and TSr (RFC 7296 section 3.13):
// structure check, forming the own IPv4 selectors of one side, receiving
// the peer's, the initiator's checks of the responder's answer, and the
// log rendering. IPv6 selectors are accepted by the syntax and skipped.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeInMessage;
class IkeSa;

[[nodiscard]] bool checkPldTS(IkeInMessage* msg, IkePayload pld);
void printPldTS(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// The body of a TS payload (count, reserved, 16-byte IPv4 range selectors)
// for one side of the own set, appended to out. 0, or an exchange status
// LP/<code> (82 << 16 | code: 710 more than 255 selectors, 702 + side an
// unknown kind, 708 ports for a protocol without ports) with *value.
uint32_t ike2FormTsBody(const IkeTrSel& own, unsigned side, std::vector<uint8_t>& out, uint32_t* value);
// Stores the received selectors into the peer set's side; false with a
// message error (151 type, 127 length or a selector past the payload's
// length, 153 ports, 150 IPv6 only).
[[nodiscard]] bool ike2ProcTs(IkeInMessage* msg, IkePayload pld, unsigned side, IkeTrSel& peer);
// The initiator's checks of the responder's answer (after both payloads):
// in transport mode the answer's addresses become the IKE SA's; the answer
// must lie within the proposal (else 148) and cover the initial packet
// when the proposal names one (else 149).
[[nodiscard]] bool ike2CheckTsAnswer(IkeInMessage* msg, const IkeTrSel& own, IkeTrSel& peer, bool transport,
                                     uint32_t localAddress, uint32_t peerAddress);

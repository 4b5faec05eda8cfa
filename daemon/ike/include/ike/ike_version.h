// What the SA core asks of the two IKE versions: the exchange type that
// serves a request, a new initiator SA, whether another creation trial
// toward a peer is wanted, and whether Quick Crash Detection is off. The
// IKEv1 and IKEv2 code implement them.
#pragma once

#include <string>

#include "ike/ike_types.h"

class IkeExchange;
class IkeInMessage;
class IkeRequest;
class IkeRequestCreateIkeSa;
class IkeSa;
struct IkeSaTrial;

// Sets the request's exchange type for the SA; false when the version has
// no exchange for it.
[[nodiscard]] bool setExchangeType1(IkeRequest* request, IkeSa* sa);
[[nodiscard]] bool setExchangeType2(IkeRequest* request, IkeSa* sa);
// A new initiator SA of the version (not yet in the table), or null.
IkeSa* createSA1(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote);
IkeSa* createSA2(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote);
// Whether another trial to that peer is wanted (x: the trial that ended,
// null for a first one); fills the trial slot's flags and NAT traversal
// policy and may change the addresses.
[[nodiscard]] bool nextSaTrial1(const IkeExchange* x, IkeRequestCreateIkeSa* request, IkeSaTrial* trial, IkeIpPort& remote,
                  IkeIpPort& local);
[[nodiscard]] bool nextSaTrial2(const IkeExchange* x, IkeRequestCreateIkeSa* request, IkeSaTrial* trial, IkeIpPort& remote,
                  IkeIpPort& local);
// The SA of a received message (found, or made for a first message), with
// a reference taken; null when there is none.
IkeSa* getSA1(IkeInMessage* message);
IkeSa* getSA2(IkeInMessage* message);
// Whether Quick Crash Detection is off; fills secret with the current one
// (with create true, makes and saves one when the setting asks for it).
bool qcdDisabled(std::string& secret, bool create);
// Sends the peer an unprotected INVALID_SPI notification for an SPI it used
// that no IKE SA knows (IKEv2's informational answer outside an SA).
void notifyPeerInvalidSPI(const IkeIpPort& remote, const IkeIpPort& local, IkeProtocolNumber protocol, uint32_t spi);
// An SA of the version rebuilt from a cluster record: only these fields
// are set; its importSa fills the rest. Not yet in the table.
IkeSa* importSa1(uint8_t version, uint64_t ref, IkeExchangeType exchangeType, uint16_t constFlags);
IkeSa* importSa2(uint8_t version, uint64_t ref, IkeExchangeType exchangeType, uint16_t constFlags);
